/* SPDX-License-Identifier: Apache-2.0 */
/*
 * core_mqtt.h - what the other cloud-connection layers (thing-model layer,
 * HTTP/2 client) may use of an MQTT handle: process hooks, accessors and the
 * network statistics.
 */
#ifndef CORE_MQTT_H
#define CORE_MQTT_H

#include <stdint.h>

#include "vuro_mqtt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Notice handed to a process hook; type 0: the MQTT handle is being
 * destroyed and must be forgotten. */
typedef enum { CORE_MQTTPROCESS_MQTT_HANDLE_DEINIT = 0 } core_mqtt_process_data_type_t;

typedef struct {
    uint32_t type; /* core_mqtt_process_data_type_t */
} core_mqtt_process_data_t;

/* Called with (context, event, null) for every event, (context, null, null)
 * once per vuro_mqtt_process() call and (context, null, notice) when the
 * handle is destroyed. Runs under the hook lock: must not add or remove hooks. */
typedef void (*core_mqtt_process_handler_t)(void *context, vuro_mqtt_event_info_t *event,
                                            core_mqtt_process_data_t *data);

typedef struct {
    core_mqtt_process_handler_t handler;
    void *context;
} core_mqtt_process_hook_t;

typedef enum {
    CORE_MQTTOPT_ADD_PROCESS_HOOK = 0,    /* core_mqtt_process_hook_t * */
    CORE_MQTTOPT_REMOVE_PROCESS_HOOK = 1, /* core_mqtt_process_hook_t * */
    CORE_MQTTOPT_MAX
} core_mqtt_option_t;

typedef struct {
    uint8_t nwk_security;       /* credential option at the last connect */
    uint64_t connect_timestamp; /* when the last connect attempt began, ms */
    uint32_t connect_time_used; /* duration of the last successful establishment, ms */
    uint64_t failed_timestamp;  /* time of the last failed establishment, ms */
    int32_t failed_error_code;  /* that failure's code */
    uint64_t rtt;               /* smoothed PINGRESP round trip, ms */
} core_mqtt_nwkstats_rec_t;

/* The layers' own option call: no enabled check, no activity count. */
int32_t core_mqtt_setopt(void *handle, core_mqtt_option_t option, void *data);

/* The handle's own texts (not copies); null for a null handle. */
const char *core_mqtt_get_product_key(void *handle);
const char *core_mqtt_get_device_name(void *handle);
uint16_t core_mqtt_get_port(void *handle);

/* Copies the statistics, then zeroes the stored establishment duration and
 * failure code. */
int32_t core_mqtt_get_nwkstats(void *handle, core_mqtt_nwkstats_rec_t *nwk_stats);

#ifdef __cplusplus
}
#endif

#endif /* CORE_MQTT_H */
