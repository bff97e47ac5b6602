// SPDX-License-Identifier: Apache-2.0
#include "tarsio_sdk.h"

#include <cerrno>
#include <cstring>

#include "https.h"
#include "pelora_http2.h"
#include "tarsio_internal.h"
#include "tarsio_link.h"
#include "tarsio_outbox.h"
#include "tarsio_store.h"
#include "tg_log.h"

std::atomic<int32_t> g_flag_is_running{0};
ovra_tg_config_t *g_ovra_tf_config = nullptr;
void *g_mqtt_handle = nullptr;
void *g_dm_handle = nullptr;

int32_t g_is_deploying = 0;
float g_schedule = 0.0f;
// Valid for the whole process: service calls and a detached sync job may use
// them before a start has succeeded, after a failed one and after the stop.
pthread_mutex_t g_lock_is_deploying = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_lock_schedule = PTHREAD_MUTEX_INITIALIZER;
sem_t g_sem_tarsio_loop;

ovra_add_user_cb_t g_add_user_info_callback = nullptr;
ovra_delete_user_cb_t g_delete_user_info_callback = nullptr;
ovra_delete_all_cb_t g_delete_all_callback = nullptr;

// Whether a loop thread is known to post its end on g_sem_tarsio_loop: set by
// a start that got that far, taken by the stop. A stop after a start that
// failed or was refused has no loop thread to wait for.
std::atomic<bool> g_loop_armed{false};

namespace {

bool config_has_required_texts(const ovra_tg_config_t *c) {
    // The logger needs a directory whatever the level, so log_path is required too.
    return c != nullptr && c->mqtt_url != nullptr && c->http2_url != nullptr && c->product_key != nullptr &&
           c->device_name != nullptr && c->device_secret != nullptr && c->data_path != nullptr &&
           c->cfg_log.log_path != nullptr;
}

}  // namespace

// The two locks are initialised statically and never destroyed: a call that
// arrives while a start fails, or a sync job still ending after the stop,
// must never find them destroyed.
extern "C" void init_all_lock(void) {}

extern "C" void destroy_all_lock(void) {}

vuro_tls_credential_t tarsio_builtin_credential(void) {
    vuro_tls_credential_t cred;
    memset(&cred, 0, sizeof(cred));
    cred.option = VURO_TLS_CRED_X509;
    cred.max_tls_fragment = 16384;
    cred.reserved_flag = 1;
    cred.ca_cert_text = kor_tg_ca_cert;
    cred.ca_cert_length = kor_tg_ca_cert != nullptr ? static_cast<uint32_t>(strlen(kor_tg_ca_cert)) : 0;
    return cred;
}

extern "C" void set_deploy_status(int32_t status) {
    pthread_mutex_lock(&g_lock_is_deploying);
    g_is_deploying = status;
    pthread_mutex_unlock(&g_lock_is_deploying);
}

extern "C" void set_deploy_process(float process) {
    pthread_mutex_lock(&g_lock_schedule);
    g_schedule = process;
    pthread_mutex_unlock(&g_lock_schedule);
}

extern "C" int32_t get_deploy_status(void) {
    pthread_mutex_lock(&g_lock_is_deploying);
    int32_t status = g_is_deploying;
    pthread_mutex_unlock(&g_lock_is_deploying);
    return status;
}

extern "C" float get_deploy_process(void) {
    pthread_mutex_lock(&g_lock_schedule);
    float process = g_schedule;
    pthread_mutex_unlock(&g_lock_schedule);
    return process;
}

extern "C" void tg_sem_wait(void) {
    while (sem_wait(&g_sem_tarsio_loop) != 0 && errno == EINTR) {
    }
}

extern "C" void register_add_user(ovra_add_user_cb_t callback) {
    g_add_user_info_callback = callback;
}

extern "C" void register_delete_user(ovra_delete_user_cb_t callback) {
    g_delete_user_info_callback = callback;
}

extern "C" void register_delete_all(ovra_delete_all_cb_t callback) {
    g_delete_all_callback = callback;
}

extern "C" int32_t adapter_tg_init(ovra_tg_config_t *config) {
    TG_LOGI("adapter_tg_init start adapter init...\r\n");
    if (config == nullptr || config->mqtt_handle == nullptr || config->dm_handle == nullptr) {
        TG_LOGE("adapter_tg_init adapter mode mqtt_handle or dm_handle can not be NULL\r\n");
        return -1;
    }
    tarsio::link_attach(config->mqtt_handle, config->dm_handle);
    g_flag_is_running = 1;
    tarsio::outbox_start();
    return 1;
}

extern "C" int32_t tg_prepare(ovra_tg_config_t *config) {
    if (!config_has_required_texts(config)) {
        TG_LOGE(
            "param invalid please check "
            "mqtt_url,http2_url,product_key,device_name,device_secret,data_path,cfg_log,log_path is "
            "not NULL\r\n");
        return -2;
    }
    if (config->public_instance > 1) {
        TG_LOGE("param invalid public_instance must be 0 and 1\r\n");
        return -2;
    }

    init_all_lock();
    g_ovra_tf_config = config;

    const ovra_tg_log_config_t &lc = config->cfg_log;
    TG_LOGI("log init param log_path:%s dst:%d lvl:%d max_size_log_mb:%dMB\r\n", lc.log_path,
            static_cast<int>(lc.dst), static_cast<int>(lc.lvl), static_cast<int>(lc.max_size_log_mb));
    if (log_init("log", lc.log_path, lc.dst, static_cast<uint8_t>(lc.lvl), 2, lc.max_size_log_mb, 1) != 0) {
        TG_LOGE("init log failed\r\n");
        destroy_all_lock();
        return -1;
    }

    TG_LOGI("start init diff store path...\r\n");
    if (init_diff_file(config->data_path) != 0) {
        TG_LOGI("init diff file failed\r\n");
        destroy_all_lock();
        return -1;
    }
    return 0;
}

void tg_start_background(void) {
    sync_jobs_allow();
    store_retry_start();
}

void tg_arm_loop(void) {
    g_loop_armed = true;
}

extern "C" int32_t ovra_tg_init(ovra_tg_config_t *config) {
    TG_LOGI(">>>>>> tarsio version: %s_v1, time: %s %s\r\n", TARSIO_SDK_VERSION, __DATE__, __TIME__);
    if (g_flag_is_running == 1) {
        TG_LOGI("ovra_tg_init sdk already done\r\n");
        return 1;
    }
    pelora_http2_abort_uploads(0);
    int32_t res = tg_prepare(config);
    if (res == -2) return res;
    // With both handles the application's connection, and so its loop
    // thread, runs (it starts them before this call): the stop waits for it.
    if (config->mqtt_handle != nullptr && config->dm_handle != nullptr) tg_arm_loop();
    if (res != 0) return res;
    res = adapter_tg_init(config);
    if (res == 1) tg_start_background();
    return res;
}

extern "C" void ovra_tg_flush_tls_sessions(void) {
    vuro_sysdep_flush_tls_sessions();
    https_flush_sessions();
}

extern "C" void ovra_tg_deinit(void) {
    g_flag_is_running = 0;
    // Nothing of the SDK's own may run on, or call the application, once this
    // returns. Uploads in progress are aborted; the store retries are told
    // first (a job ending now must not begin an upload), then the sync job is
    // stopped between two faces and joined. New result calls are refused from
    // here on; the delivery thread ends after its step in progress and the
    // calls in progress finish, before the record, the handles and the logger
    // they use go away.
    pelora_http2_abort_uploads(1);
    store_retry_stop();
    sync_jobs_stop();
    tarsio::outbox_stop();
    result_calls_wait_idle();
    tarsio::link_detach();
    if (g_loop_armed.exchange(false)) {
        tg_sem_wait();
        sem_destroy(&g_sem_tarsio_loop);
    }
    /* Saved sessions hold master secrets: none outlives the SDK's run. */
    ovra_tg_flush_tls_sessions();
    TG_LOGI("deinit tarsio done...\r\n");
    log_destroy();
}
