// SPDX-License-Identifier: Apache-2.0
// Adapter-mode cloud connection: the application owns the MQTT and
// thing-model handles, runs their threads, answers the cloud's service calls
// through the SDK, and runs the loop thread the SDK's start/stop waits on.
//
// The SDK's standalone connection (src/sdk/tarsio_standalone.cpp) does the
// same work inside the library, and the two repeat each other on purpose:
// this file is the sample an integrator copies into an application that
// links only the installed SDK, so it uses nothing but the public headers.
#include "pelora_adapter.h"

#include <pthread.h>
#include <semaphore.h>
#include <tarsio/tarsio_log.h>
#include <tarsio/vuro_core.h>
#include <tarsio/vuro_dm.h>
#include <tarsio/vuro_mqtt.h>
#include <tarsio/vuro_sysdep.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#ifndef TARSIO_MQTT_PORT
// Runs a cloud connection made of an MQTT handle and a thing-model handle bound to it.
// pelora_init_inner configures and connects them and starts one thread for vuro_mqtt_process and
// one for vuro_mqtt_recv; pelora_init_adapter then adds a detached loop thread that reports its
// start and end through g_sem_tarsio_loop. Incoming thing-model messages are logged, and
// synchronous service calls also go through service_event_handler and are answered.
// g_flag_is_running both gates those answers and keeps the loop thread alive. Teardown
// disconnects, joins the MQTT threads, and releases the thing-model handle before the MQTT handle.
#define TARSIO_MQTT_PORT 443
#endif

namespace {

// This connection's own state; the SDK keeps separate copies of the handles.
void *g_mqtt_handle = nullptr;
void *g_dm_handle = nullptr;
pthread_t g_mqtt_process_thread;
pthread_t g_mqtt_recv_thread;
// Polled by the threads and cleared by whoever stops them, hence atomic.
std::atomic<uint8_t> g_mqtt_process_thread_running{0};
std::atomic<uint8_t> g_mqtt_recv_thread_running{0};
std::atomic<int32_t> g_flag_is_running{0};
// pthread_t has no portable value for "no thread", so these two flags tell stop_threads which
// threads there are to join.
bool g_process_started = false;
bool g_recv_started = false;

// Static storage keeps the addresses of g_cred and g_host, which are passed to vuro_mqtt_setopt,
// valid after pelora_init_inner returns.
vuro_tls_credential_t g_cred;
char g_host[100];

int32_t pelora_state_logcb_adapter(int32_t code, const char *message) {
    const char *text = message != nullptr ? message : "";
    // The layers' lines end in "\r\n" already: one line each, no blank line
    // behind. Payload hex dumps only at DEBUG.
    size_t len = std::strlen(text);
    // The length check comes first because an empty message has no last character to look at.
    bool ended = len > 0 && text[len - 1] == '\n';
// As a macro, both formats remain string literals at the logging call.
#define ADAPTER_LOG_FMT(ended)                                \
    ((ended) ? "pelora adapter log info code: %d,message: %s" \
             : "pelora adapter log info code: %d,message: %s\r\n")
    if (code == VURO_STATE_MQTT_LOG_HEXDUMP) {
        TG_LOGD(ADAPTER_LOG_FMT(ended), code, text);
    } else {
        TG_LOGI(ADAPTER_LOG_FMT(ended), code, text);
    }
#undef ADAPTER_LOG_FMT
    return 0;
}

// The flag is looked at about once a second, so a join on this thread can take that long on top of
// a running vuro_mqtt_process call.
void *mqtt_process_thread_adapter(void *handle) {
    while (g_mqtt_process_thread_running.load()) {
        if (vuro_mqtt_process(handle) == VURO_STATE_USER_INPUT_EXEC_DISABLED) break;
        sleep(1);
    }
    return nullptr;
}

void *mqtt_recv_thread_adapter(void *handle) {
    while (g_mqtt_recv_thread_running.load()) {
        int32_t res = vuro_mqtt_recv(handle);
        if (res == VURO_STATE_USER_INPUT_EXEC_DISABLED) break;
        // Only errors pause, so that a lost connection does not spin the CPU; after a success the
        // next packet is read at once.
        if (res < 0) sleep(1);
    }
    return nullptr;
}

void *tarsio_loop_adapter(void *) {
    // The first post releases the wait in pelora_init_adapter. The second, below, comes once the
    // flag has left 1, up to about a second later because of the sleep, and marks the end of the
    // loop.
    sem_post(&g_sem_tarsio_loop);
    while (g_flag_is_running.load() == 1) sleep(1);
    TG_LOGI("tarsio_loop_adapter mqtt client exit\r\n");
    sem_post(&g_sem_tarsio_loop);
    return nullptr;
}

void mqtt_event_handler_adapter(void *, const vuro_mqtt_event_info_t *event, void *) {
    switch (event->type) {
        case VURO_MQTTEVT_CONNECT:
            TG_LOGI("mqtt_event_handler_adapter VURO_MQTTEVT_CONNECT\r\n");
            break;
        case VURO_MQTTEVT_RECONNECT:
            TG_LOGI("mqtt_event_handler_adapter VURO_MQTTEVT_RECONNECT\r\n");
            break;
        case VURO_MQTTEVT_DISCONNECT:
            TG_LOGI("mqtt_event_handler_adapter VURO_MQTTEVT_DISCONNECT: %s\r\n",
                    event->disconnect_reason == VURO_MQTT_DISCONNECT_REASON_NETWORK ? "network disconnect"
                                                                                    : "heartbeat disconnect");
            break;
        default:
            TG_LOGE("mqtt_event_handler_adapter event type=%d not exists\r\n", static_cast<int>(event->type));
            break;
    }
}

void answer_service_call(void *dm_handle, const vuro_dm_recv_sync_service_invoke_t &call) {
    // The flag is set only after pelora_init_inner has succeeded; a call that arrives earlier is
    // logged and gets no reply.
    if (g_flag_is_running.load() == 0) {
        TG_LOGE("dm_recv_handler_adapter please init pelora first.\r\n");
        return;
    }
    // The handler allocates the response and this function owns it: every path after the call
    // frees it, and free accepts null when nothing was allocated.
    char *response = nullptr;
    int32_t response_len = 0;
    int32_t res =
        service_event_handler(static_cast<int32_t>(std::strlen(call.service_id)), call.service_id,
                              static_cast<int32_t>(call.params_len), call.params, &response, &response_len);
    if (res != 0) {
        TG_LOGE("dm_recv_handler_adapter service_event_handler failed handler_res: %d\r\n", res);
        std::free(response);
        return;
    }
    vuro_dm_send_msg_t reply{};
    reply.type = VURO_DMSEND_SYNC_SERVICE_REPLY;
    reply.data.sync_service_reply.msg_id = call.msg_id;
    // The reply borrows the ids from the incoming call. The casts only satisfy the non-const
    // fields; the reply does not outlive this function.
    reply.data.sync_service_reply.rrpc_id = const_cast<char *>(call.rrpc_id);
    reply.data.sync_service_reply.service_id = const_cast<char *>(call.service_id);
    // Only calls that the handler completed with 0 get this far, so failures send no reply at all.
    reply.data.sync_service_reply.code = 200;
    reply.data.sync_service_reply.data = response;
    res = vuro_dm_send(dm_handle, &reply);
    if (res < 0) {
        // Codes are negated for printing: a result of -0x0F15 appears as -0x0F15 and not as
        // FFFFF0EB.
        TG_LOGE("dm_recv_handler_adapter vuro_dm_send failed res: -0x%04X\r\n", -res);
        TG_LOGE_STATE(res);
    }
    std::free(response);
}

// Dispatches on the message type. Only the synchronous service call leads to a reply; the other
// types are logged or ignored.
void dm_recv_handler_adapter(void *dm_handle, const vuro_dm_recv_t *recv, void *) {
    TG_LOGI("dm_recv_handler_adapter, type = %d\r\n", static_cast<int>(recv->type));
    switch (recv->type) {
        case VURO_DMRECV_GENERIC_REPLY: {
            const auto &r = recv->data.generic_reply;
            // The explicit lengths bound the output, so data and message need no terminating zero,
            // and null pointers print as empty text.
            TG_LOGI("dm_recv_handler_adapter msg_id = %u, code = %u, data = %.*s, message = %.*s\r\n",
                    r.msg_id, r.code, static_cast<int>(r.data_len), r.data != nullptr ? r.data : "",
                    static_cast<int>(r.message_len), r.message != nullptr ? r.message : "");
            break;
        }
        case VURO_DMRECV_PROPERTY_SET: {
            const auto &r = recv->data.property_set;
            TG_LOGI("dm_recv_handler_adapter msg_id = %" PRIu64 ", params = %.*s\r\n", r.msg_id,
                    static_cast<int>(r.params_len), r.params);
            break;
        }
        case VURO_DMRECV_ASYNC_SERVICE_INVOKE: {
            const auto &r = recv->data.async_service_invoke;
            TG_LOGI("dm_recv_handler_adapter msg_id = %" PRIu64 ", service_id = %s, params = %.*s\r\n",
                    r.msg_id, r.service_id, static_cast<int>(r.params_len), r.params);
            break;
        }
        case VURO_DMRECV_SYNC_SERVICE_INVOKE: {
            const auto &r = recv->data.sync_service_invoke;
            TG_LOGI("dm_recv_handler_adapter msg_id = %" PRIu64
                    ", rrpc_id = %s, service_id = %s, params = %.*s\r\n",
                    r.msg_id, r.rrpc_id, r.service_id, static_cast<int>(r.params_len), r.params);
            answer_service_call(dm_handle, r);
            break;
        }
        case VURO_DMRECV_RAW_DATA_REPLY:
            TG_LOGI("dm_recv_handler_adapter receive reply for up_raw msg, data len = %u\r\n",
                    recv->data.raw_data.data_len);
            break;
        case VURO_DMRECV_RAW_DATA:
            TG_LOGI("dm_recv_handler_adapter raw data len = %u\r\n", recv->data.raw_data.data_len);
            break;
        case VURO_DMRECV_RAW_SYNC_SERVICE_INVOKE:
            TG_LOGI("dm_recv_handler_adapter raw sync service rrpc_id = %s, data_len = %u\r\n",
                    recv->data.raw_service_invoke.rrpc_id, recv->data.raw_service_invoke.data_len);
            break;
        default:
            break;
    }
}

void destroy_handles() {
    // The thing-model handle was given the MQTT handle as an option, so it goes first. The null
    // checks let this run after a partial set-up.
    if (g_dm_handle != nullptr) vuro_dm_deinit(&g_dm_handle);
    if (g_mqtt_handle != nullptr) vuro_mqtt_deinit(&g_mqtt_handle);
}

// The threads get the handle as their argument, so they are stopped and joined
// before the handle is released: a call on a released handle is not safe.
void stop_threads() {
    // Both flags are cleared before the first join, so the two threads wind down together and not
    // one after the other.
    g_mqtt_process_thread_running = 0;
    g_mqtt_recv_thread_running = 0;
    if (g_process_started) pthread_join(g_mqtt_process_thread, nullptr);
    if (g_recv_started) pthread_join(g_mqtt_recv_thread, nullptr);
    // Resetting these makes a further call harmless, as a thread must not be joined twice.
    g_process_started = false;
    g_recv_started = false;
}

}  // namespace

extern "C" int32_t pelora_init_inner(ovra_tg_config_t *config) {
    // The system table and log callback are in place before the first handle is created, so that
    // vuro_mqtt_init already runs with them.
    vuro_sysdep_set_portfile(&g_vuro_sysdep_portfile);
    vuro_state_set_logcb(pelora_state_logcb_adapter);

    g_mqtt_handle = vuro_mqtt_init();
    if (g_mqtt_handle == nullptr) {
        TG_LOGE("pelora_init_inner vuro_mqtt_init failed\r\n");
        return -1;
    }
    std::memset(g_host, 0, sizeof(g_host));
    // At most 99 bytes are copied, so the last byte keeps the zero from memset. A null URL becomes
    // an empty host.
    std::strncpy(g_host, config->mqtt_url != nullptr ? config->mqtt_url : "", sizeof(g_host) - 1);
    uint16_t port = TARSIO_MQTT_PORT;
    std::memset(&g_cred, 0, sizeof(g_cred));
    g_cred.option = VURO_TLS_CRED_X509;
    g_cred.max_tls_fragment = 16384;
    g_cred.reserved_flag = 1;
    g_cred.ca_cert_text = kor_tg_ca_cert;
    g_cred.ca_cert_length = static_cast<uint32_t>(std::strlen(kor_tg_ca_cert));

    vuro_mqtt_setopt(g_mqtt_handle, VURO_MQTTOPT_SERVER_HOST, g_host);
    vuro_mqtt_setopt(g_mqtt_handle, VURO_MQTTOPT_SERVER_PORT, &port);
    vuro_mqtt_setopt(g_mqtt_handle, VURO_MQTTOPT_PRODUCT_KEY, config->product_key);
    vuro_mqtt_setopt(g_mqtt_handle, VURO_MQTTOPT_DEVICE_NAME, config->device_name);
    vuro_mqtt_setopt(g_mqtt_handle, VURO_MQTTOPT_DEVICE_SECRET, config->device_secret);
    vuro_mqtt_setopt(g_mqtt_handle, VURO_MQTTOPT_NETWORK_CREDENTIAL, &g_cred);
    vuro_mqtt_setopt(g_mqtt_handle, VURO_MQTTOPT_EVENT_HANDLER,
                     reinterpret_cast<void *>(mqtt_event_handler_adapter));

    g_dm_handle = vuro_dm_init();
    if (g_dm_handle == nullptr) {
        TG_LOGE("pelora_init_inner vuro_dm_init failed\r\n");
        // Nothing is connected yet and no thread runs, so releasing the MQTT handle undoes
        // everything.
        vuro_mqtt_deinit(&g_mqtt_handle);
        return -1;
    }
    uint8_t post_reply = 1;
    vuro_dm_setopt(g_dm_handle, VURO_DMOPT_MQTT_HANDLE, g_mqtt_handle);
    vuro_dm_setopt(g_dm_handle, VURO_DMOPT_RECV_HANDLER, reinterpret_cast<void *>(dm_recv_handler_adapter));
    vuro_dm_setopt(g_dm_handle, VURO_DMOPT_POST_REPLY, &post_reply);

    // Connecting comes after all options and handlers are set, so events and messages from the
    // first moment on find their handlers.
    int32_t res = vuro_mqtt_connect(g_mqtt_handle);
    if (res < 0) {
        destroy_handles();
        TG_LOGE("pelora_init_inner vuro_mqtt_connect failed: -0x%04X\r\n", -res);
        TG_LOGE_STATE(res);
        return -1;
    }

    // Set before the thread is created; otherwise the thread could read 0 and leave at once.
    g_mqtt_process_thread_running = 1;
    res = pthread_create(&g_mqtt_process_thread, nullptr, mqtt_process_thread_adapter, g_mqtt_handle);
    if (res != 0) {
        TG_LOGE("pelora_init_inner pthread_create mqtt_process_thread_adapter failed: %d\r\n", res);
        vuro_mqtt_disconnect(g_mqtt_handle);
        destroy_handles();
        return -1;
    }
    g_process_started = true;

    g_mqtt_recv_thread_running = 1;
    res = pthread_create(&g_mqtt_recv_thread, nullptr, mqtt_recv_thread_adapter, g_mqtt_handle);
    if (res != 0) {
        TG_LOGE("pelora_init_inner pthread_create mqtt_recv_thread_adapter failed: %d\r\n", res);
        vuro_mqtt_disconnect(g_mqtt_handle);
        // The process thread is already using the handle and must be joined before the handles go.
        // g_recv_started is still false, so only that one thread is joined.
        stop_threads();
        destroy_handles();
        return -1;
    }
    g_recv_started = true;

    // Reached only when every step has succeeded; a failed call leaves both fields of config as
    // they were.
    config->mqtt_handle = g_mqtt_handle;
    config->dm_handle = g_dm_handle;
    return 0;
}

extern "C" int32_t pelora_init_adapter(ovra_tg_config_t *config) {
    if (pelora_init_inner(config) < 0) {
        TG_LOGE("Pelora init failed\r\n");
        return -1;
    }
    // Starts at 0, so the wait below blocks until the loop thread has posted.
    sem_init(&g_sem_tarsio_loop, 0, 0);
    // Must be 1 before the loop thread exists, or its loop would end immediately.
    g_flag_is_running = 1;
    pthread_t loop;
    if (pthread_create(&loop, nullptr, tarsio_loop_adapter, nullptr) == 0) {
        // Nobody joins this thread; its end is announced by the semaphore.
        pthread_detach(loop);
        // A signal can interrupt the wait with EINTR, which does not mean the thread has started,
        // so the wait is repeated.
        while (sem_wait(&g_sem_tarsio_loop) != 0 && errno == EINTR) {
        }
        return 1;
    }
    // The loop thread was never created, so nothing can still post to this semaphore.
    sem_destroy(&g_sem_tarsio_loop);
    g_flag_is_running = 0;
    pelora_destroy_adapter();
    // pelora_init_inner had stored the handles here, and they have just been released; clearing
    // them keeps the caller from using stale pointers.
    config->mqtt_handle = nullptr;
    config->dm_handle = nullptr;
    return -1;
}

extern "C" int32_t pelora_destroy_adapter(void) {
    // Remembers any failure while the remaining steps still run, so one failed step does not leave
    // the others undone.
    int32_t result = 0;
    g_mqtt_process_thread_running = 0;
    g_mqtt_recv_thread_running = 0;

    // A missing handle counts as success, which allows the call when no connection is open.
    int32_t res = g_mqtt_handle != nullptr ? vuro_mqtt_disconnect(g_mqtt_handle) : 0;
    if (res < 0) {
        TG_LOGE("pelora_destroy_adapter vuro_mqtt_disconnect failed: -0x%04X\r\n", -res);
        TG_LOGE_STATE(res);
        result = -1;
    }
    // The join sits between disconnecting and releasing, because both threads hold the MQTT handle
    // as their argument.
    stop_threads();
    if (g_dm_handle != nullptr && (res = vuro_dm_deinit(&g_dm_handle)) < 0) {
        TG_LOGE("pelora_destroy_adapter vuro_dm_deinit failed: -0x%04X\r\n", -res);
        TG_LOGE_STATE(res);
        result = -1;
    }
    if (g_mqtt_handle != nullptr && (res = vuro_mqtt_deinit(&g_mqtt_handle)) < 0) {
        TG_LOGE("pelora_destroy_adapter vuro_mqtt_deinit failed: -0x%04X\r\n", -res);
        TG_LOGE_STATE(res);
        result = -1;
    }
    // Cleared last, so the loop thread's closing post comes only after the threads are joined and
    // both releases have been attempted.
    g_flag_is_running = 0;
    return result;
}
