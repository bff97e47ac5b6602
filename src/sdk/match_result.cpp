// Recognition results: upload the picture, then announce it as an event post
// (realtime) or as a history post carrying the result's own time.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "datetime_utils.h"
#include "json_result_payload.h"
#include "pelora_http2.h"
#include "tarsio_internal.h"
#include "tarsio_sdk.h"
#include "tg_log.h"
#include "vuro_dm.h"
#include "vuro_mqtt.h"

extern "C" int32_t result_trigger_event(const char *event_id, char *event_payload) {
    if (event_id == nullptr || event_payload == nullptr) {
        TG_LOGE("result_trigger_event event_id is NULL or event_payload is NULL return -1\r\n");
        std::free(event_payload);
        return -1;
    }
    vuro_dm_send_msg_t msg{};
    msg.type = VURO_DMSEND_EVENT_POST;
    msg.data.event_post.event_id = const_cast<char *>(event_id);
    msg.data.event_post.params = event_payload;
    int32_t res = vuro_dm_send(g_dm_handle, &msg);
    TG_LOGI("result_trigger_event msg_id: %d content: %s\r\n", res, event_payload);
    std::free(event_payload);
    if (res < 0) {
        TG_LOGE("result_trigger_event vuro_dm_send failed, res = -0x%04x\r\n", -res);
        TG_LOGE_STATE(res);
    }
    return res;
}

extern "C" int32_t history_result_publish(const ovra_match_result_t *result, const char *event_id,
                                          char *event_payload) {
    if (result == nullptr || event_id == nullptr || event_payload == nullptr) {
        TG_LOGE(
            "history_result_publish result is NULL or event_id is NULL or event_payload is NULL return "
            "-1\r\n");
        std::free(event_payload);
        return -1;
    }
    char topic[128] = {0};
    std::snprintf(topic, sizeof(topic), "/sys/%s/%s/thing/event/property/history/post",
                  g_ovra_tf_config->product_key, g_ovra_tf_config->device_name);
    TG_LOGI("history_result_publish pub_topic is %s\r\n", topic);

    char *message =
        history_post_message(static_cast<uint64_t>(current_ms_int()), g_ovra_tf_config->product_key,
                             g_ovra_tf_config->device_name, event_id, event_payload, result->time_msec);
    if (message == nullptr) {
        TG_LOGE("history_result_publish payload is NULL return -1\r\n");
        std::free(event_payload);
        return -1;
    }
    TG_LOGI("history_result_publish payload is %s\r\n", message);
    int32_t res = vuro_mqtt_pub(g_mqtt_handle, topic, reinterpret_cast<const uint8_t *>(message),
                                static_cast<uint32_t>(std::strlen(message)), 0);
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
    if (result->is_realtime == 0 && result->time_msec == 0) {
        TG_LOGE("upload_match_result is_realtime is 0, time_msec must greater than 0 return -1\r\n");
        return -1;
    }
    if (g_flag_is_running.load() != 1) {
        TG_LOGE("upload_match_result sdk is not running return -1\r\n");
        return -1;
    }
    if (g_dm_handle == nullptr || g_mqtt_handle == nullptr) {
        TG_LOGE("upload_match_result dm_handle is NULL or g_mqtt_handle is NULL return -1\r\n");
        return -1;
    }

    const bool matched = result->is_matched == 1;
    pelora_http2_upload_req_t req{};
    req.data = result->pic;
    req.data_len = result->pic_len;
    req.file_name = matched ? filename_on_matched(result) : filename_on_detected(result);
    if (result->pic != nullptr && result->pic_name != nullptr && req.file_name != nullptr) {
        TG_LOGI("upload_match_result uploading.....\r\n");
        pelora_http2_upload(g_ovra_tf_config, &req);
    }
    std::free(req.file_name);
    if (req.store_id == nullptr) {
        TG_LOGE(
            "upload_match_result after http2 upload cloud_store_id is NULL return -1 please check upload "
            "log\r\n");
        return -1;
    }

    char *payload =
        matched ? payload_on_matched(result, req.store_id) : payload_on_detected(result, req.store_id);
    std::free(req.store_id);
    const char *event_id = matched ? "OnMatched" : "OnDetect";
    int32_t res = result->is_realtime == 1 ? result_trigger_event(event_id, payload)
                                           : history_result_publish(result, event_id, payload);
    TG_LOGI("upload_match_result upload_result %d\r\n", res);
    return res < 0 ? -1 : 0;
}
