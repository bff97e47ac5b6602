// SPDX-License-Identifier: Apache-2.0
// Recognition results: upload the picture, then announce it as an event post
// (realtime) or as a history post carrying the result's own time. With the
// outbox on, the result is written to it and its delivery thread does both.
#include <pthread.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core_global.h"
#include "core_mqtt.h"
#include "datetime_utils.h"
#include "json_result_payload.h"
#include "pelora_http2.h"
#include "result_post.h"
#include "tarsio_internal.h"
#include "tarsio_link.h"
#include "tarsio_outbox.h"
#include "tarsio_sdk.h"
#include "tg_log.h"
#include "vuro_mqtt.h"

namespace {

// Calls of upload_match_result in progress: the stop waits for them, since
// they use the configuration record and the logger that it releases.
pthread_mutex_t g_calls_mu = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_calls_idle = PTHREAD_COND_INITIALIZER;
// Read and written only under g_calls_mu; it equals the number of live CallCount objects.
uint32_t g_calls = 0;

// Counts one call for as long as the object lives, so each early return of upload_match_result
// gives its count back without code of its own.
class CallCount {
   public:
    CallCount() {
        pthread_mutex_lock(&g_calls_mu);
        g_calls++;
        pthread_mutex_unlock(&g_calls_mu);
    }
    ~CallCount() {
        pthread_mutex_lock(&g_calls_mu);
        // Only the last call to end wakes the waiters: going from 2 to 1 is silent, from 1 to 0
        // broadcasts.
        if (--g_calls == 0) pthread_cond_broadcast(&g_calls_idle);
        pthread_mutex_unlock(&g_calls_mu);
    }
    // A copy would be counted down without having been counted up, and the unsigned count could
    // wrap below zero.
    CallCount(const CallCount &) = delete;
    CallCount &operator=(const CallCount &) = delete;
};

// The fixed text of the envelope is 51 characters, 52 with the NUL, so the 64 leaves 12 to spare.
// snprintf would cut a longer one without notice, so raise the margin if the envelope grows. The
// caller frees the result.
char *event_post_message(const char *id_text, const char *event_payload) {
    size_t size = std::strlen(id_text) + std::strlen(event_payload) + 64;
    char *out = static_cast<char *>(std::calloc(1, size));
    if (out == nullptr) return nullptr;
    std::snprintf(out, size, "{\"id\":\"%s\",\"version\":\"1.0\",\"params\":%s,\"sys\":{\"ack\":1}}", id_text,
                  event_payload);
    return out;
}

}  // namespace

// Blocks until no call is counted. The condition is tested again after each wake-up, because a
// wake-up can be spurious or a new call may have started. It does not keep new calls out;
// g_flag_is_running does that. Calling it from inside a counted call would wait forever.
extern "C" void result_calls_wait_idle(void) {
    pthread_mutex_lock(&g_calls_mu);
    while (g_calls > 0) pthread_cond_wait(&g_calls_idle, &g_calls_mu);
    pthread_mutex_unlock(&g_calls_mu);
}

namespace tarsio {

// Borrows event_payload and leaves it to the caller, unlike result_trigger_event and
// history_result_publish, which free theirs. The handle must stay alive throughout, so
// result_trigger_event holds a LinkUse around the call. time_msec matters only for the history
// form.
int32_t publish_result(void *mqtt_handle, PostForm form, const char *event_id, const char *event_payload,
                       uint64_t msg_id, uint64_t time_msec, uint8_t qos) {
    const char *pk = core_mqtt_get_product_key(mqtt_handle);
    const char *dn = core_mqtt_get_device_name(mqtt_handle);
    if (pk == nullptr || dn == nullptr) return -1;
    const std::string topic = result_topic(form, pk, dn, event_id);
    char *message = nullptr;
    if (form == PostForm::kHistory) {
        message = history_post_message(msg_id, pk, dn, event_id, event_payload, time_msec);
    } else {
        // The largest uint64_t has 20 digits, so 21 bytes with the NUL fit in 24.
        char id_text[24];
        std::snprintf(id_text, sizeof(id_text), "%" PRIu64, msg_id);
        message = event_post_message(id_text, event_payload);
    }
    if (message == nullptr) return -1;
    int32_t res = vuro_mqtt_pub(mqtt_handle, topic.c_str(), reinterpret_cast<const uint8_t *>(message),
                                static_cast<uint32_t>(std::strlen(message)), qos);
    std::free(message);
    return res;
}

// For product "pk1", device "cam1" and event "OnMatched" the event form gives
// /sys/pk1/cam1/thing/event/OnMatched/post. The history form leaves event_id out of the topic;
// history_post_message puts it in the body.
std::string result_topic(PostForm form, const char *product_key, const char *device_name,
                         const char *event_id) {
    std::string topic = "/sys/";
    topic += product_key;
    topic += '/';
    topic += device_name;
    topic += form == PostForm::kHistory ? std::string("/thing/event/property/history/post")
                                        : std::string("/thing/event/") + event_id + "/post";
    return topic;
}

// Exactly 1 means matched; 0 or 2 both give OnDetect. result_payload and upload_result_picture
// make the same test, and the three must agree or the event id, its members and the file name
// would describe different kinds of result.
const char *result_event_id(const ovra_match_result_t *result) {
    return result->is_matched == 1 ? "OnMatched" : "OnDetect";
}

char *result_payload(const ovra_match_result_t *result, const char *store_id) {
    return result->is_matched == 1 ? payload_on_matched(result, store_id)
                                   : payload_on_detected(result, store_id);
}

// Success is judged by the store id and not by the return value of pelora_http2_upload, which can
// be 0 although the worker failed: the worker sets store_id only after the checksums match. An
// empty string means that the picture was not stored or not sent.
std::string upload_result_picture(const ovra_match_result_t *result) {
    // Zeroing the request keeps store_id null when the upload is skipped or fails, which the test
    // and the free below rely on.
    pelora_http2_upload_req_t req{};
    req.data = result->pic;
    req.data_len = result->pic_len;
    req.file_name = result->is_matched == 1 ? filename_on_matched(result) : filename_on_detected(result);
    if (result->pic != nullptr && result->pic_name != nullptr && req.file_name != nullptr) {
        TG_LOGI("upload_match_result uploading.....\r\n");
        pelora_http2_upload(g_ovra_tf_config, &req);
    }
    // The upload joins its worker before returning, so no thread still reads the name here. When
    // the upload was skipped this frees an unused name or null.
    std::free(req.file_name);
    std::string store_id = req.store_id != nullptr ? req.store_id : "";
    std::free(req.store_id);
    return store_id;
}

}  // namespace tarsio

// The event post goes straight to the MQTT handle the SDK holds through its
// link, in the thing-model request envelope with the next thing-model id:
// the MQTT handle tells the SDK when it is destroyed, the thing-model handle
// does not, and an application may release that one first.
extern "C" int32_t result_trigger_event(const char *event_id, char *event_payload) {
    // Takes over event_payload, which must come from the heap, and frees it on every path, also
    // when event_id is null.
    if (event_id == nullptr || event_payload == nullptr) {
        TG_LOGE("result_trigger_event event_id is NULL or event_payload is NULL return -1\r\n");
        std::free(event_payload);
        return -1;
    }
    // Stays the result when there is no link. With one, the outcome of fetching the id replaces
    // it, and nothing is published unless an id was had.
    int32_t res = VURO_STATE_USER_INPUT_EXEC_DISABLED;
    {
        tarsio::LinkUse link;
        int32_t id = 0;
        if (link && (res = core_global_rilo_id_next(vuro_sysdep_get_portfile(), &id)) >= 0) {
            res = tarsio::publish_result(link.mqtt(), tarsio::PostForm::kEvent, event_id, event_payload,
                                         static_cast<uint64_t>(id), 0, 0);
            // Success hands back the message id in place of 0, so a publish under id 7 returns 7.
            if (res == 0) res = id;
        }
    }
    TG_LOGI("result_trigger_event msg_id: %d content: %s\r\n", res, event_payload);
    std::free(event_payload);
    if (res < 0) {
        TG_LOGE("result_trigger_event vuro_dm_send failed, res = -0x%04x\r\n", -res);
        TG_LOGE_STATE(res);
    }
    return res;
}

// Frees event_payload on every path, as result_trigger_event does, but turns every failure into
// -1. The message id is the current time in milliseconds, while the event carries the record's own
// time_msec.
extern "C" int32_t history_result_publish(const ovra_match_result_t *result, const char *event_id,
                                          char *event_payload) {
    if (result == nullptr || event_id == nullptr || event_payload == nullptr) {
        TG_LOGE(
            "history_result_publish result is NULL or event_id is NULL or event_payload is NULL return "
            "-1\r\n");
        std::free(event_payload);
        return -1;
    }
    const std::string topic = tarsio::result_topic(tarsio::PostForm::kHistory, g_ovra_tf_config->product_key,
                                                   g_ovra_tf_config->device_name, event_id);
    TG_LOGI("history_result_publish pub_topic is %s\r\n", topic.c_str());

    char *message =
        history_post_message(static_cast<uint64_t>(current_ms_int()), g_ovra_tf_config->product_key,
                             g_ovra_tf_config->device_name, event_id, event_payload, result->time_msec);
    if (message == nullptr) {
        TG_LOGE("history_result_publish payload is NULL return -1\r\n");
        std::free(event_payload);
        return -1;
    }
    TG_LOGI("history_result_publish payload is %s\r\n", message);
    // The message is built before the link is taken, so the link is held for the publish alone.
    int32_t res = VURO_STATE_USER_INPUT_EXEC_DISABLED;
    {
        tarsio::LinkUse link;
        if (link) {
            res = vuro_mqtt_pub(link.mqtt(), topic.c_str(), reinterpret_cast<const uint8_t *>(message),
                                static_cast<uint32_t>(std::strlen(message)), 0);
        }
    }
    std::free(event_payload);
    std::free(message);
    if (res < 0) {
        TG_LOGE("history_result_publish vuro_mqtt_pub failed, res: -0x%04X\n", -res);
        TG_LOGE_STATE(res);
        return -1;
    }
    return res;
}

extern "C" int32_t upload_match_result(ovra_match_result_t *result) {
    if (result == nullptr) {
        TG_LOGE("upload_match_result param is invalid\r\n");
        return -1;
    }
    if (result->is_realtime > 1) {
        TG_LOGE("upload_match_result param is_realtime is invalid return -1\r\n");
        return -1;
    }
    // A history post needs the time of the result, so 0 is refused there; a realtime result may
    // leave it 0.
    if (result->is_realtime == 0 && result->time_msec == 0) {
        TG_LOGE("upload_match_result is_realtime is 0, time_msec must greater than 0 return -1\r\n");
        return -1;
    }
    // Counted before the flag is read: a stop that clears the flag and then waits for idle cannot
    // miss a call that still saw 1.
    CallCount call;
    if (g_flag_is_running.load() != 1) {
        TG_LOGE("upload_match_result sdk is not running return -1\r\n");
        return -1;
    }
    if (tarsio::outbox_enabled()) {
        // Durable once written: the delivery thread sends it when it can,
        // whether or not a connection exists right now.
        return tarsio::outbox_put(result) == 0 ? 0 : -1;
    }
    {
        // An early test that spares a useless upload. The link is let go again before the slow
        // transfer, so the publishing function takes its own and copes with its loss.
        tarsio::LinkUse link;
        if (!link) {
            TG_LOGE("upload_match_result dm_handle is NULL or g_mqtt_handle is NULL return -1\r\n");
            return -1;
        }
    }

    std::string store_id = tarsio::upload_result_picture(result);
    if (store_id.empty()) {
        TG_LOGE(
            "upload_match_result after http2 upload cloud_store_id is NULL return -1 please check upload "
            "log\r\n");
        return -1;
    }

    // The payload may be null when memory is short; both functions below check for that and return
    // -1. They also free it, so it must not be used or freed after the call.
    char *payload = tarsio::result_payload(result, store_id.c_str());
    const char *event_id = tarsio::result_event_id(result);
    int32_t res = result->is_realtime == 1 ? result_trigger_event(event_id, payload)
                                           : history_result_publish(result, event_id, payload);
    TG_LOGI("upload_match_result upload_result %d\r\n", res);
    // Folds a positive message id from the realtime path into 0.
    return res < 0 ? -1 : 0;
}
