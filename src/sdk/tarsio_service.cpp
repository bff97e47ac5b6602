// SPDX-License-Identifier: Apache-2.0
// The cloud's four synchronous services and the standalone receive handler.
#include "tarsio_service.h"

#include <cjson/cJSON.h>
#include <pthread.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>

#include "format_heap.h"
#include "json_escape.h"
#include "tarsio_internal.h"
#include "tarsio_sdk.h"
#include "tarsio_store.h"
#include "tarsio_sync.h"
#include "tg_log.h"

namespace {

// Answers the cloud's service calls. service_event_handler checks and parses the request, looks
// its name up in kServices, and then builds a JSON answer on the heap, starting a sync job as well
// where one is asked for. dm_recv_handler logs incoming messages and passes synchronous calls to
// answer_sync_service, which sends the answer and frees it. The deploy status decides whether a
// new job may start. The job's thread is tracked under g_job_mutex: sync_jobs_stop bars further
// jobs and joins the live one, and sync_jobs_allow lifts that bar for a new start.
enum class Service { kSyncPictures, kSyncFeatures, kQueryAdded, kQuerySchedule, kUnknown };

struct ServiceName {
    std::string_view name;  // its length comes from the text
    Service service;
};

// A new service needs an entry here and a case in the switch of service_event_handler; a name
// without an entry becomes kUnknown.
constexpr ServiceName kServices[] = {
    {"SyncFacePictures", Service::kSyncPictures},
    {"SyncFaceFeatures", Service::kSyncFeatures},
    {"QueryAddedUserInfo", Service::kQueryAdded},
    {"QuerySyncPicSchedule", Service::kQuerySchedule},
};

// Compares the whole name, case included, so a prefix such as "SyncFace" finds nothing. The id
// need not end in a zero byte, but len must not be negative, as the cast would turn it into a huge
// size; service_event_handler rejects such a length beforehand.
Service find_service(const char *id, int32_t len) {
    const std::string_view wanted(id, static_cast<size_t>(len));
    for (const auto &s : kServices) {
        if (s.name == wanted) return s.service;
    }
    return Service::kUnknown;
}

// The answers; each one's bound is sizeof its template plus what it fills in.
constexpr char kAddedInfoFormat[] = "{\"StoreID\": \"%s\", \"Type\": 0, \"SyncPicStatus\": %d}";
// A progress of 0.5 is answered as {"Rate": 50.000000}. sizeof also counts the "%f" and the
// closing zero byte, so with a largest decimal exponent of 38 the bound is 13 + 49 = 62 bytes.
constexpr char kScheduleFormat[] = "{\"Rate\": %f}";
constexpr char kSyncStatusFormat[] = "{\"SyncPicStatus\": %d}";
// "%f" of the progress (a float) times 100: a sign, the digits of the largest
// float times 100 (two more than its exponent allows, plus one), the point and
// six decimals.
constexpr size_t kRateTextMax =
    1 + static_cast<size_t>(std::numeric_limits<float>::max_exponent10 + 3) + 1 + 6;

// Hands a formatted answer to the caller: false (nothing handed) when it could
// not be built whole.
bool hand_out(char *out, char **response, int32_t *response_len) {
    // On success the buffer belongs to the caller, who releases it with free; the length leaves
    // out the closing zero byte.
    if (out == nullptr) return false;
    *response = out;
    *response_len = static_cast<int32_t>(std::strlen(out));
    return true;
}

// Deletes the parsed request on each way out of service_event_handler. cJSON_Delete accepts null,
// so a failed parse needs no case of its own.
struct JsonOwner {
    cJSON *root;
    ~JsonOwner() { cJSON_Delete(root); }
};

// The sync job's thread: joined by the stop of the SDK, so that no job calls
// the application, or reads its configuration record, after that stop.
std::mutex g_job_mutex;
bool g_jobs_stopped = false; /* under g_job_mutex */
bool g_job_live = false;     /* a thread started and not yet joined */
// Names a joinable thread only while g_job_live is true.
pthread_t g_job_thread;
// Atomic so that it can be polled without g_job_mutex, which start_sync_job may hold while it
// joins the previous job.
std::atomic<bool> g_job_stop{false};

// Starts the sync job on its own thread. Returns -1 only when the params copy
// cannot be made; a thread that cannot start resets the status.
int32_t start_sync_job(const char *request, int32_t request_len) {
    // The job outlives this call, so it gets its own copy of the request, closed with a zero byte
    // because the original is known only by its length.
    char *copy = static_cast<char *>(std::malloc(static_cast<size_t>(request_len) + 1));
    if (copy == nullptr) {
        TG_LOGE("service_event_handler malloc error!\r\n");
        return -1;
    }
    std::memcpy(copy, request, static_cast<size_t>(request_len));
    copy[request_len] = '\0';

    // Held from the check to the record of the new thread, so that a concurrent sync_jobs_stop
    // either finds the thread to join or has already barred it.
    std::lock_guard<std::mutex> lock(g_job_mutex);
    if (g_jobs_stopped) {
        // The SDK is stopping: no job may outlive it.
        TG_LOGW("service_event_handler sdk stopping, sync not started\r\n");
        // No thread takes the copy on this path. Returning 0 lets the caller still send the status
        // answer it has stored.
        std::free(copy);
        return 0;
    }
    if (g_job_live) {
        // The previous job has ended (the deploy status said so): its thread
        // is at its very last step.
        pthread_join(g_job_thread, nullptr);
        g_job_live = false;
    }
    // Set before the thread exists, so that a request arriving meanwhile is told a sync runs, and
    // a job that ends quickly does not have its final status overwritten by a late 1.
    set_deploy_status(1);
    if (pthread_create(&g_job_thread, nullptr, proc_sync_cloud_data, copy) != 0) {
        TG_LOGE("service_event_handler pthread_create proc_sync_cloud_data error!\r\n");
        // Without a thread the copy has no other owner, and a status left at 1 would turn away
        // later syncs.
        std::free(copy);
        set_deploy_status(0);
        return 0;
    }
    g_job_live = true;
    return 0;
}

// False when the answer could not be built (it is then not sent).
bool query_added_user_info(cJSON *params, char **response, int32_t *response_len) {
    // A request without a GroupID string, or a caller with nowhere to put the answer, counts as
    // handled: the result is true and nothing is built.
    cJSON *group = cJSON_GetObjectItem(params, "GroupID");
    if (!cJSON_IsString(group) || group->valuestring == nullptr || response == nullptr ||
        response_len == nullptr) {
        return true;
    }
    // Read once, so that the store id and the status within one answer agree: the table is
    // consulted only when this value is 0.
    int32_t deploying = get_deploy_status();
    TG_LOGI("query added info:  g_is_deploying=[%d]\n", deploying);
    const char *store_id = deploying == 0 ? store_table_lookup(group->valuestring) : "";
    if (store_id == nullptr) store_id = "";

    // The store id comes from the cloud: keep it a JSON string whatever it holds.
    std::string escaped(json_escaped_len(store_id), '\0');
    // store_table_lookup returns a per-thread buffer that the next lookup on this thread
    // overwrites; from here on the answer uses the escaped copy.
    json_escape(store_id, &escaped[0]);
    // The bound takes the escaped length, not the raw one, because escaping can lengthen the id: a
    // quote becomes two characters.
    if (!hand_out(format_heap(sizeof(kAddedInfoFormat) + escaped.size() + kDecimalTextMax<int32_t>,
                              kAddedInfoFormat, escaped.c_str(), deploying),
                  response, response_len)) {
        return false;
    }
    TG_LOGI("proc_query_added_userinfo response: %s,response_len: %d\n", *response, *response_len);
    return true;
}

// Scales the progress from a fraction to percent: the 1.0 that the store code sets once the
// completing upload succeeds reads 100.000000 here.
bool query_schedule(char **response, int32_t *response_len) {
    if (response == nullptr || response_len == nullptr) return true;
    if (!hand_out(format_heap(sizeof(kScheduleFormat) + kRateTextMax, kScheduleFormat,
                              static_cast<double>(get_deploy_process()) * 100.0),
                  response, response_len)) {
        return false;
    }
    TG_LOGI("proc_query_schedule response: %s\n", *response);
    return true;
}

// Reports status 1, the same value as for a running sync, without changing the deploy status
// itself. Only an answer that cannot be built gives false.
bool answer_not_running(char **response, int32_t *response_len) {
    TG_LOGW("service_event_handler sdk not running, sync not started\r\n");
    if (response == nullptr || response_len == nullptr) return true;
    return hand_out(format_heap(sizeof(kSyncStatusFormat) + kDecimalTextMax<int32_t>, kSyncStatusFormat, 1),
                    response, response_len);
}

}  // namespace

bool sync_job_should_stop(void) {
    return g_job_stop.load();
}

// Undoes sync_jobs_stop for a new start. That stop must have returned first: it joins g_job_thread
// outside the mutex, and a job started meanwhile would overwrite the variable.
void sync_jobs_allow(void) {
    std::lock_guard<std::mutex> lock(g_job_mutex);
    g_jobs_stopped = false;
    g_job_stop = false;
}

void sync_jobs_stop(void) {
    bool join;
    {
        std::lock_guard<std::mutex> lock(g_job_mutex);
        g_jobs_stopped = true;
        g_job_stop = true;
        join = g_job_live;
        // Cleared under the lock, so that just one caller joins the thread and a repeated stop
        // joins nothing.
        g_job_live = false;
    }
    // Joined without the mutex, so that a service call arriving meanwhile is refused at once
    // instead of waiting for the job to end.
    if (join) {
        pthread_join(g_job_thread, nullptr);
    }
}

extern "C" int32_t pre_sync_cloud_pic(char **response, int32_t *response_len) {
    int32_t deploying = get_deploy_status();
    char *out =
        format_heap(sizeof(kSyncStatusFormat) + kDecimalTextMax<int32_t>, kSyncStatusFormat, deploying);
    if (out == nullptr) return -1;
    if (response != nullptr && response_len != nullptr) {
        *response = out;
        *response_len = static_cast<int32_t>(std::strlen(out));
    } else {
        // With nowhere to store the answer it is dropped here; the return value still tells
        // whether a sync may start.
        std::free(out);
    }
    if (deploying == 1) {
        TG_LOGI("pre sync cloud pic current is deploying, do nothing..\n");
        return -1;
    }
    return 0;
}

// Returns 0 when the call was dealt with, a busy answer included, and -1 otherwise. An answer may
// already be stored when -1 comes back, so the caller sets *response to null beforehand and frees
// it in both cases.
extern "C" int32_t service_event_handler(int32_t service_id_len, const char *service_id, int32_t request_len,
                                         const char *request, char **response, int32_t *response_len) {
    // Runs before the arguments are checked, hence its own test for a null id or a length of 0 or
    // less.
    TG_LOGI("service_event_handler service request received, service_id: %s, request len: %d\r\n",
            (service_id != nullptr && service_id_len > 0 ? log_escape(service_id, (size_t)service_id_len)
                                                         : std::string())
                .c_str(),
            request_len);
    if (service_id == nullptr || service_id_len <= 0) {
        TG_LOGE("service_event_handler is null or service_id_len le 0.\r\n");
        return -1;
    }
    JsonOwner params{request != nullptr && request_len > 0
                         ? cJSON_ParseWithLength(request, static_cast<size_t>(request_len))
                         : nullptr};
    // Also refuses valid JSON that is not an object, such as an array; the test is false for the
    // null root of a failed parse too.
    if (!cJSON_IsObject(params.root)) {
        TG_LOGE("service_event_handler JSON parse error.\r\n");
        return -1;
    }

    switch (find_service(service_id, service_id_len)) {
        case Service::kSyncPictures:
        case Service::kSyncFeatures:
            if (g_flag_is_running.load() != 1) {
                // Before a successful start (or after the stop) the callbacks,
                // the store and the data directory are not the SDK's to use:
                // answer busy and start nothing.
                return answer_not_running(response, response_len) ? 0 : -1;
            }
            // A running job gives -1 with the status 1 answer already stored, so 0 is returned to
            // have it sent. Otherwise the stored answer says 0, the status from before the job
            // starts.
            if (pre_sync_cloud_pic(response, response_len) == -1) return 0;
            // The job receives the raw text, since the parsed tree is deleted when this function
            // returns.
            if (start_sync_job(request, request_len) < 0) return -1;
            break;
        case Service::kQueryAdded:
            if (!query_added_user_info(params.root, response, response_len)) return -1;
            break;
        case Service::kQuerySchedule:
            if (!query_schedule(response, response_len)) return -1;
            break;
        // A name not in the table still returns 0 and leaves *response as the caller set it.
        case Service::kUnknown:
            break;
    }
    TG_LOGI("service_event_handler invoke end\r\n");
    return 0;
}

namespace {

void answer_sync_service(void *dm_handle, const vuro_dm_recv_sync_service_invoke_t &call) {
    // Before the start the call gets no reply at all, whereas service_event_handler itself would
    // answer a sync request as busy.
    if (g_flag_is_running.load() == 0) {
        TG_LOGI("dm_recv_handler please init pelora first\r\n");
        return;
    }
    // Starts as null because several paths store no answer, and free accepts null.
    char *response = nullptr;
    int32_t response_len = 0;
    int32_t res =
        service_event_handler(static_cast<int32_t>(std::strlen(call.service_id)), call.service_id,
                              static_cast<int32_t>(call.params_len), call.params, &response, &response_len);
    if (res != 0) {
        TG_LOGE("dm_recv_handler service_event_handler failed handler_res: %d\r\n", res);
        std::free(response);
        return;
    }
    vuro_dm_send_msg_t reply{};
    reply.type = VURO_DMSEND_SYNC_SERVICE_REPLY;
    // The ids are taken over from the call, which ties the reply to it.
    reply.data.sync_service_reply.msg_id = call.msg_id;
    reply.data.sync_service_reply.rrpc_id = const_cast<char *>(call.rrpc_id);
    reply.data.sync_service_reply.service_id = const_cast<char *>(call.service_id);
    reply.data.sync_service_reply.code = 200;
    reply.data.sync_service_reply.data = response;
    res = vuro_dm_send(dm_handle, &reply);
    if (res < 0) TG_LOGE("dm_recv_handler vuro_dm_send failed res: %d\r\n", res);
    // The answer stays this function's own, so it is freed whether or not the send succeeded.
    std::free(response);
}

}  // namespace

extern "C" void dm_recv_handler(void *dm_handle, const vuro_dm_recv_t *recv, void *userdata) {
    (void)userdata;
    if (recv == nullptr) return;
    TG_LOGI("dm_recv_handler, type = %d\r\n", static_cast<int>(recv->type));
    switch (recv->type) {
        case VURO_DMRECV_GENERIC_REPLY: {
            const auto &r = recv->data.generic_reply;
            // A null data or message is logged as empty text with length 0, whatever length came
            // with it.
            TG_LOGI(
                "dm_recv_handler msg_id = %u, code = %u, data = %s, message = %s\r\n", r.msg_id, r.code,
                log_escape(r.data != nullptr ? r.data : "", r.data != nullptr ? r.data_len : 0).c_str(),
                log_escape(r.message != nullptr ? r.message : "", r.message != nullptr ? r.message_len : 0)
                    .c_str());
            break;
        }
        case VURO_DMRECV_PROPERTY_SET: {
            const auto &r = recv->data.property_set;
            TG_LOGI("dm_recv_handler msg_id = %" PRIu64 ", params = %s\r\n", r.msg_id,
                    log_escape(r.params, r.params_len).c_str());
            break;
        }
        case VURO_DMRECV_ASYNC_SERVICE_INVOKE: {
            const auto &r = recv->data.async_service_invoke;
            TG_LOGI("dm_recv_handler msg_id = %" PRIu64 ", service_id = %s, params = %s\r\n", r.msg_id,
                    LOG_SAFE(r.service_id), log_escape(r.params, r.params_len).c_str());
            break;
        }
        case VURO_DMRECV_SYNC_SERVICE_INVOKE: {
            const auto &r = recv->data.sync_service_invoke;
            TG_LOGI("dm_recv_handler msg_id = %" PRIu64 ", rrpc_id = %s, service_id = %s, params = %s\r\n",
                    r.msg_id, LOG_SAFE(r.rrpc_id), LOG_SAFE(r.service_id),
                    log_escape(r.params, r.params_len).c_str());
            // The reply is sent before this handler returns, while a sync job it started goes on
            // in its own thread.
            answer_sync_service(dm_handle, r);
            break;
        }
        case VURO_DMRECV_RAW_DATA_REPLY:
            TG_LOGI("dm_recv_handler receive reply for up_raw msg, data len = %u\r\n",
                    recv->data.raw_data.data_len);
            break;
        case VURO_DMRECV_RAW_DATA:
            TG_LOGI("dm_recv_handler raw data len = %u\r\n", recv->data.raw_data.data_len);
            break;
        case VURO_DMRECV_RAW_SYNC_SERVICE_INVOKE:
            TG_LOGI("dm_recv_handler raw sync service rrpc_id = %s, data_len = %u\r\n",
                    LOG_SAFE(recv->data.raw_service_invoke.rrpc_id), recv->data.raw_service_invoke.data_len);
            break;
        default:
            break;
    }
}
