/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Device-core state shared by the SDK's own units (entry, services, sync job,
 * store files, result reporting) and the connection that owns the loop thread.
 * C++ only; applications use tarsio_sdk.h.
 */
#ifndef TARSIO_INTERNAL_H
#define TARSIO_INTERNAL_H

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>

#include "tarsio_sdk.h"
#include "vuro_sysdep.h"

/* 1 while the SDK runs; 0 asks the loop thread to end. Polled across threads. */
extern std::atomic<int32_t> g_flag_is_running;
/* The application's record; valid until ovra_tg_deinit returns. */
extern ovra_tg_config_t *g_ovra_tf_config;
/* MQTT and thing-model handles the SDK publishes with; changed only by
 * tarsio_link.cpp, read through a tarsio::LinkUse. */
extern void *g_mqtt_handle;
extern void *g_dm_handle;

/* Sync status: g_is_deploying only under g_lock_is_deploying, g_schedule only
 * under g_lock_schedule; never hold both. */
extern int32_t g_is_deploying;
extern float g_schedule;
extern pthread_mutex_t g_lock_is_deploying;
extern pthread_mutex_t g_lock_schedule;

/* Start/stop hand-shake: the loop thread posts once at start, once at end. */
extern sem_t g_sem_tarsio_loop;

/* Application callbacks; null until registered. */
extern ovra_add_user_cb_t g_add_user_info_callback;
extern ovra_delete_user_cb_t g_delete_user_info_callback;
extern ovra_delete_all_cb_t g_delete_all_callback;

/* Credential of the SDK's own TLS connections (MQTT, HTTP/2): the server's
 * certificate is checked against the built-in root CA. */
vuro_tls_credential_t tarsio_builtin_credential(void);

extern "C" {
void set_deploy_status(int32_t status);
void set_deploy_process(float process);
/* Readers of the sync status, each under its own lock. */
int32_t get_deploy_status(void);
float get_deploy_process(void);
/* Creates both deploy mutexes unless they exist already. */
void init_all_lock(void);
/* Destroys both deploy mutexes (no effect when they do not exist). */
void destroy_all_lock(void);
/* Waits until no upload_match_result call is in progress. */
void result_calls_wait_idle(void);
/* Waits on g_sem_tarsio_loop, repeating the wait when a signal interrupts it. */
void tg_sem_wait(void);
/* Validates the record and prepares the mutexes, the logger and the group
 * store (ovra_tg_init without taking over handles): 0, -1 or -2. */
int32_t tg_prepare(ovra_tg_config_t *config);

/* Sync job thread (tarsio_service.cpp). The job polls sync_job_should_stop
 * between faces and before its downloads and upload; once it is true the job
 * calls the application no more, keeps what it did in the store and ends.
 * sync_jobs_allow: jobs may start (a start of the SDK succeeded).
 * sync_jobs_stop: no job starts any more; asks the running one to stop and
 * joins it. */
bool sync_job_should_stop(void);
/* After a successful start: lets sync jobs and store retries run. */
void tg_start_background(void);
/* The start got as far as a loop thread that will post its end. */
void tg_arm_loop(void);
void sync_jobs_allow(void);
void sync_jobs_stop(void);
}

#endif /* TARSIO_INTERNAL_H */
