// SPDX-License-Identifier: Apache-2.0
#include "tarsio_link.h"

#include <pthread.h>

#include "core_mqtt.h"
#include "tarsio_internal.h"
#include "tg_log.h"
#include "vuro_mqtt.h"

namespace tarsio {

namespace {

// Guards g_mqtt_handle, g_dm_handle and the fields below; the handles change
// only under it, and only once no LinkUse holds them.
pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_idle = PTHREAD_COND_INITIALIZER;
uint32_t g_users = 0;
uint32_t g_generation = 0;
bool g_up = false;
void (*g_listener)() = nullptr;

void notify() {
    pthread_mutex_lock(&g_mu);
    void (*listener)() = g_listener;
    pthread_mutex_unlock(&g_mu);
    if (listener != nullptr) listener();
}

// Caller holds g_mu. Returns the MQTT handle that was attached.
void *forget_locked() {
    void *old = g_mqtt_handle;
    g_mqtt_handle = nullptr;
    g_dm_handle = nullptr;
    g_up = false;
    while (g_users > 0) pthread_cond_wait(&g_idle, &g_mu);
    return old;
}

void on_mqtt(void *context, vuro_mqtt_event_info_t *event, core_mqtt_process_data_t *data) {
    if (data != nullptr && data->type == CORE_MQTTPROCESS_MQTT_HANDLE_DEINIT) {
        // The handle has drained its own calls and is about to be released;
        // calls of ours that still hold it get -0x0109 from it and end.
        pthread_mutex_lock(&g_mu);
        if (g_mqtt_handle == context) {
            forget_locked();
            TG_LOGI("cloud connection released, results no longer sent on it\r\n");
        }
        pthread_mutex_unlock(&g_mu);
        notify();
        return;
    }
    if (event == nullptr) return;
    pthread_mutex_lock(&g_mu);
    bool mine = g_mqtt_handle == context;
    if (mine) g_up = event->type != VURO_MQTTEVT_DISCONNECT;
    pthread_mutex_unlock(&g_mu);
    if (mine) notify();
}

}  // namespace

void link_attach(void *mqtt_handle, void *dm_handle) {
    link_detach();
    pthread_mutex_lock(&g_mu);
    g_mqtt_handle = mqtt_handle;
    g_dm_handle = dm_handle;
    g_up = true;
    g_generation++;
    pthread_mutex_unlock(&g_mu);
    core_mqtt_process_hook_t hook = {on_mqtt, mqtt_handle};
    int32_t res = core_mqtt_setopt(mqtt_handle, CORE_MQTTOPT_ADD_PROCESS_HOOK, &hook);
    if (res < 0) {
        // Without the notice the SDK could not tell when the handle goes away.
        TG_LOGE("link_attach hook not registered, res: -0x%04X\r\n", static_cast<unsigned>(-res));
    }
    notify();
}

void link_detach() {
    pthread_mutex_lock(&g_mu);
    void *old = forget_locked();
    pthread_mutex_unlock(&g_mu);
    if (old == nullptr) return;
    // Still attached, so the handle has not been destroyed: take the hook back.
    core_mqtt_process_hook_t hook = {on_mqtt, old};
    core_mqtt_setopt(old, CORE_MQTTOPT_REMOVE_PROCESS_HOOK, &hook);
    notify();
}

bool link_up() {
    pthread_mutex_lock(&g_mu);
    bool up = g_up && g_mqtt_handle != nullptr;
    pthread_mutex_unlock(&g_mu);
    return up;
}

void link_set_listener(void (*listener)()) {
    pthread_mutex_lock(&g_mu);
    g_listener = listener;
    pthread_mutex_unlock(&g_mu);
}

LinkUse::LinkUse() {
    pthread_mutex_lock(&g_mu);
    if (g_mqtt_handle != nullptr && g_dm_handle != nullptr) {
        mqtt_ = g_mqtt_handle;
        dm_ = g_dm_handle;
        generation_ = g_generation;
        g_users++;
    }
    pthread_mutex_unlock(&g_mu);
}

LinkUse::~LinkUse() {
    if (mqtt_ == nullptr) return;
    pthread_mutex_lock(&g_mu);
    if (--g_users == 0) pthread_cond_broadcast(&g_idle);
    pthread_mutex_unlock(&g_mu);
}

}  // namespace tarsio
