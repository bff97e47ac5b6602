// SPDX-License-Identifier: Apache-2.0
// Standalone mode: the SDK opens and runs the cloud connection itself. The
// adapter-mode sample (sample/pelora_adapter.cpp) repeats this on purpose,
// with the public headers only.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "pelora_http2.h"
#include "tarsio_internal.h"
#include "tarsio_link.h"
#include "tarsio_outbox.h"
#include "tarsio_sdk.h"
#include "tarsio_service.h"
#include "tg_log.h"
#include "vuro_core.h"
#include "vuro_dm.h"
#include "vuro_mqtt.h"
#include "vuro_sysdep.h"

#ifndef TARSIO_MQTT_PORT
// Opens the cloud connection, keeps it running and takes it down again. singleton_tg_init prepares
// the SDK, then pelora_init sets up the MQTT and device-model handles, connects, starts a
// processing and a receiving thread and attaches the handles to the link. Incoming messages go to
// dm_recv_handler. The loop thread then raises g_flag_is_running and stays until the flag leaves
// 1. Teardown runs the other way: detach the link, disconnect, join both threads, and only then
// release the handles. The port can be set at build time.
#define TARSIO_MQTT_PORT 443
#endif

namespace {

pthread_t g_mqtt_process_thread;
pthread_t g_mqtt_recv_thread;
// Cleared to ask a thread to leave; each loop looks at its flag once per round, so a join may wait
// for a sleep or a receive to finish.
std::atomic<uint8_t> g_mqtt_process_thread_running{0};
std::atomic<uint8_t> g_mqtt_recv_thread_running{0};
// These tell stop_threads which thread ids are valid, as joining one that was never created is
// undefined.
bool g_process_started = false;
bool g_recv_started = false;

// Static, so the addresses given to vuro_mqtt_setopt stay valid after pelora_init has returned.
vuro_tls_credential_t g_cred;
char g_host[100];

// The connection's own handles. The device core holds copies through its
// link (tarsio_link.h), which this connection detaches before releasing them.
void *g_own_mqtt = nullptr;
void *g_own_dm = nullptr;

void *mqtt_process_thread(void *handle) {
    while (g_mqtt_process_thread_running.load()) {
        if (vuro_mqtt_process(handle) == VURO_STATE_USER_INPUT_EXEC_DISABLED) break;
        sleep(1);
    }
    return nullptr;
}

void *mqtt_recv_thread(void *handle) {
    while (g_mqtt_recv_thread_running.load()) {
        int32_t res = vuro_mqtt_recv(handle);
        if (res == VURO_STATE_USER_INPUT_EXEC_DISABLED) break;
        // Only a failed receive pauses: waiting messages are read back to back, while a broken
        // connection is not polled in a tight loop.
        if (res < 0) sleep(1);
    }
    return nullptr;
}

void *tarsio_loop(void *) {
    // Set before the post, so that whoever the semaphore wakes already finds the SDK running.
    g_flag_is_running = 1;
    sem_post(&g_sem_tarsio_loop);
    while (g_flag_is_running.load() == 1) sleep(1);
    TG_LOGI("tarsio_loop mqtt client exit\r\n");
    // The second post marks the end of the loop; the thread is detached, so nobody can join it to
    // learn that.
    sem_post(&g_sem_tarsio_loop);
    return nullptr;
}

// The device-model handle was given the MQTT handle, so it goes first.
void destroy_handles() {
    if (g_own_dm != nullptr) vuro_dm_deinit(&g_own_dm);
    if (g_own_mqtt != nullptr) vuro_mqtt_deinit(&g_own_mqtt);
}

// The threads hold the handle, so they end before it is released.
void stop_threads() {
    g_mqtt_process_thread_running = 0;
    g_mqtt_recv_thread_running = 0;
    if (g_process_started) pthread_join(g_mqtt_process_thread, nullptr);
    if (g_recv_started) pthread_join(g_mqtt_recv_thread, nullptr);
    // Reset so that a second call joins nothing.
    g_process_started = false;
    g_recv_started = false;
}

}  // namespace

// Only logs and changes no state. A disconnect for a reason other than the network is logged as a
// heartbeat one.
extern "C" void mqtt_event_handler(void *handle, const vuro_mqtt_event_info_t *event, void *userdata) {
    (void)handle;
    (void)userdata;
    switch (event->type) {
        case VURO_MQTTEVT_CONNECT:
            TG_LOGI("mqtt_event_handler VURO_MQTTEVT_CONNECT\n");
            break;
        case VURO_MQTTEVT_RECONNECT:
            TG_LOGI("mqtt_event_handler VURO_MQTTEVT_RECONNECT\n");
            break;
        case VURO_MQTTEVT_DISCONNECT:
            TG_LOGI("mqtt_event_handler VURO_MQTTEVT_DISCONNECT: %s\n",
                    event->disconnect_reason == VURO_MQTT_DISCONNECT_REASON_NETWORK ? "network disconnect"
                                                                                    : "heartbeat disconnect");
            break;
        default:
            TG_LOGE("mqtt_event_handler event type=%d not exists\n", static_cast<int>(event->type));
            break;
    }
}

// Returns 0 with the connection up and both threads running, or -1. When vuro_dm_init fails the
// MQTT handle is still allocated, and the caller releases it through destroy_handles.
extern "C" int32_t pelora_init(ovra_tg_config_t *config) {
    vuro_sysdep_set_portfile(&g_vuro_sysdep_portfile);
    vuro_state_set_logcb(pelora_state_logcb);

    g_cred = tarsio_builtin_credential();

    g_own_mqtt = vuro_mqtt_init();
    if (g_own_mqtt == nullptr) {
        TG_LOGE("pelora_init vuro_mqtt_init failed\r\n");
        return -1;
    }
    std::memset(g_host, 0, sizeof(g_host));
    // strncpy does not close a text it cuts; the zeroed buffer and the bound of 99 characters keep
    // the last byte zero.
    std::strncpy(g_host, config->mqtt_url != nullptr ? config->mqtt_url : "", sizeof(g_host) - 1);
    uint16_t port = TARSIO_MQTT_PORT;
    vuro_mqtt_setopt(g_own_mqtt, VURO_MQTTOPT_SERVER_HOST, g_host);
    vuro_mqtt_setopt(g_own_mqtt, VURO_MQTTOPT_SERVER_PORT, &port);
    vuro_mqtt_setopt(g_own_mqtt, VURO_MQTTOPT_PRODUCT_KEY, config->product_key);
    vuro_mqtt_setopt(g_own_mqtt, VURO_MQTTOPT_DEVICE_NAME, config->device_name);
    vuro_mqtt_setopt(g_own_mqtt, VURO_MQTTOPT_DEVICE_SECRET, config->device_secret);
    vuro_mqtt_setopt(g_own_mqtt, VURO_MQTTOPT_NETWORK_CREDENTIAL, &g_cred);
    vuro_mqtt_setopt(g_own_mqtt, VURO_MQTTOPT_EVENT_HANDLER, reinterpret_cast<void *>(mqtt_event_handler));

    g_own_dm = vuro_dm_init();
    if (g_own_dm == nullptr) {
        TG_LOGE("pelora_init vuro_dm_init failed\r\n");
        return -1;
    }
    uint8_t post_reply = 1;
    vuro_dm_setopt(g_own_dm, VURO_DMOPT_MQTT_HANDLE, g_own_mqtt);
    // Registered before the connect, so that no message can arrive without a handler.
    vuro_dm_setopt(g_own_dm, VURO_DMOPT_RECV_HANDLER, reinterpret_cast<void *>(dm_recv_handler));
    vuro_dm_setopt(g_own_dm, VURO_DMOPT_POST_REPLY, &post_reply);

    int32_t res = vuro_mqtt_connect(g_own_mqtt);
    if (res < 0) {
        destroy_handles();
        TG_LOGE("pelora_init vuro_mqtt_connect failed: -0x%04X\r\n", -res);
        TG_LOGE_STATE(res);
        return -1;
    }

    // Set before the thread is created, because the loop tests it first and would otherwise end at
    // once.
    g_mqtt_process_thread_running = 1;
    res = pthread_create(&g_mqtt_process_thread, nullptr, mqtt_process_thread, g_own_mqtt);
    if (res != 0) {
        TG_LOGE("pelora_init pthread_create mqtt_process_thread failed: %d\r\n", res);
        vuro_mqtt_disconnect(g_own_mqtt);
        destroy_handles();
        return -1;
    }
    g_process_started = true;
    g_mqtt_recv_thread_running = 1;
    res = pthread_create(&g_mqtt_recv_thread, nullptr, mqtt_recv_thread, g_own_mqtt);
    if (res != 0) {
        TG_LOGE("pelora_init pthread_create mqtt_recv_thread failed: %d\r\n", res);
        vuro_mqtt_disconnect(g_own_mqtt);
        // The processing thread already uses the handle, so it must be joined before the release;
        // g_recv_started is still false, so only that one is joined.
        stop_threads();
        destroy_handles();
        return -1;
    }
    g_recv_started = true;
    // Attached last, so that result calls see only a complete connection and the failure paths
    // above have nothing to detach.
    tarsio::link_attach(g_own_mqtt, g_own_dm);
    return 0;
}

// Goes on after a failed step so that the rest is still released, and returns -1 if one of them
// failed.
extern "C" int32_t pelora_deinit(void) {
    int32_t result = 0;
    // Result calls in progress finish their publish first; later ones fail
    // at once (or go to the outbox) instead of touching released handles.
    tarsio::link_detach();
    // Cleared before the disconnect, so that the loops end instead of going another round on a
    // closed connection.
    g_mqtt_process_thread_running = 0;
    g_mqtt_recv_thread_running = 0;
    int32_t res = g_own_mqtt != nullptr ? vuro_mqtt_disconnect(g_own_mqtt) : 0;
    if (res < 0) {
        // The code is negated for printing: a res of -257 appears as -0x0101.
        TG_LOGE("pelora_deinit vuro_mqtt_disconnect failed: -0x%04X\r\n", -res);
        TG_LOGE_STATE(res);
        result = -1;
    }
    stop_threads();
    if (g_own_dm != nullptr && (res = vuro_dm_deinit(&g_own_dm)) < 0) {
        TG_LOGE("pelora_deinit vuro_dm_deinit failed: -0x%04X\r\n", -res);
        TG_LOGE_STATE(res);
        result = -1;
    }
    if (g_own_mqtt != nullptr && (res = vuro_mqtt_deinit(&g_own_mqtt)) < 0) {
        TG_LOGE("pelora_deinit vuro_mqtt_deinit failed: -0x%04X\r\n", -res);
        TG_LOGE_STATE(res);
        result = -1;
    }
    return result;
}

// Returns 1 when the SDK runs, also if it already did, and -1 after a failure.
extern "C" int32_t singleton_tg_init(ovra_tg_config_t *config) {
    TG_LOGI("singleton_tg_init start init Pelora...\r\n");
    // The SDK prepares itself (record, mutexes, logger, store) as ovra_tg_init
    // does, so an application needs only this one call to start.
    if (g_flag_is_running.load() == 1) {
        TG_LOGI("ovra_tg_init sdk already done\r\n");
        return 1;
    }
    pelora_http2_abort_uploads(0);
    if (tg_prepare(config) != 0) return -1;
    if (pelora_init(config) != 0) {
        TG_LOGI("singleton_tg_init Pelora init failed\r\n");
        // Releases what pelora_init left allocated; the next two calls undo the logger and the
        // mutexes.
        destroy_handles();
        log_destroy();
        destroy_all_lock();
        return -1;
    }
    // Starts at 0, so a wait on it blocks until tarsio_loop posts.
    sem_init(&g_sem_tarsio_loop, 0, 0);
    pthread_t loop;
    if (pthread_create(&loop, nullptr, tarsio_loop, nullptr) == 0) {
        pthread_detach(loop);
        // Keeps the background work below from starting before the loop has raised the running
        // flag.
        tg_sem_wait();
        tg_arm_loop();
        tg_start_background();
        tarsio::outbox_start();
        return 1;
    }
    sem_destroy(&g_sem_tarsio_loop);
    // The link is attached and both threads run by now, so the full teardown is needed, not just
    // destroy_handles.
    pelora_deinit();
    log_destroy();
    destroy_all_lock();
    return -1;
}
