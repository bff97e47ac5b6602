/* SPDX-License-Identifier: Apache-2.0 */
/*
 * vuro_dm.h - thing-model messages over an MQTT handle.
 *
 * A thing-model handle is bound to one MQTT handle. vuro_dm_send() turns a
 * typed record into a topic and a JSON envelope and publishes it at QoS 0;
 * incoming publications on the ten thing-model topic patterns are parsed into
 * typed records and handed to one receive handler on the MQTT receive thread.
 * No SUBSCRIBE is ever sent: the cloud subscribes the device by itself.
 * Destroy the thing-model handle before the MQTT handle it is bound to.
 *
 * Threads: the handle has no lock of its own. Set its options before the MQTT
 * receive thread runs; vuro_dm_send may then be called from any thread (the
 * MQTT client serialises the publications). Results: 0 or a positive count,
 * or a negative state code: the shared codes of vuro_core.h, this layer's
 * -0x0Axx below, or the MQTT client's codes (vuro_mqtt.h) passed through.
 */
#ifndef VURO_DM_H
#define VURO_DM_H

#include <stdint.h>

#include "vuro_core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- state codes of this layer, -0x0Axx (_LOG_: core-log codes only) ---- */
#define VURO_STATE_DM_DIAG (-0x0A00)
#define VURO_STATE_DM_NO_EVENT_ID (-0x0A01)
#define VURO_STATE_DM_NO_SERVICE_ID (-0x0A02)
#define VURO_STATE_DM_NO_RRPC_ID (-0x0A03)
#define VURO_STATE_DM_NO_PARAMS (-0x0A04)
#define VURO_STATE_DM_NO_DATA (-0x0A05)
#define VURO_STATE_DM_TOPIC_LEVEL (-0x0A06)
#define VURO_STATE_DM_NO_MQTT_HANDLE (-0x0A07)
#define VURO_STATE_DM_LOG_RECV (-0x0A08)
#define VURO_STATE_DM_LOG_PARSE_FAILED (-0x0A09)

/* ---- options (vuro_dm_setopt) ------------------------------------------ */
typedef enum {
    VURO_DMOPT_MQTT_HANDLE = 0,  /* the MQTT handle itself; registers the receive topics */
    VURO_DMOPT_RECV_HANDLER = 1, /* vuro_dm_recv_handler_t itself */
    VURO_DMOPT_USERDATA = 2,     /* void * itself */
    VURO_DMOPT_POST_REPLY = 3,   /* uint8_t *: "ack" of requests, default 1 */
    VURO_DMOPT_MAX
} vuro_dm_option_t;

/* ---- messages sent ----------------------------------------------------- */
typedef enum {
    VURO_DMSEND_PROPERTY_POST = 0,
    VURO_DMSEND_EVENT_POST = 1,
    VURO_DMSEND_PROPERTY_SET_REPLY = 2,
    VURO_DMSEND_ASYNC_SERVICE_REPLY = 3,
    VURO_DMSEND_SYNC_SERVICE_REPLY = 4,
    VURO_DMSEND_RAW_DATA = 5,
    VURO_DMSEND_RAW_SERVICE_REPLY = 6,
    VURO_DMSEND_GET_DESIRED = 7,
    VURO_DMSEND_DELETE_DESIRED = 8,
    VURO_DMSEND_PROPERTY_BATCH_POST = 9,
    VURO_DMSEND_MAX
} vuro_dm_send_type_t;

typedef struct {
    char *params; /* JSON text */
} vuro_dm_msg_params_t;

typedef struct {
    char *event_id;
    char *params; /* JSON text */
} vuro_dm_msg_event_post_t;

typedef struct {
    uint64_t msg_id;
    uint32_t code;
    char *data; /* JSON text */
} vuro_dm_msg_property_set_reply_t;

typedef struct {
    uint64_t msg_id;
    char *service_id;
    uint32_t code;
    char *data; /* JSON text */
} vuro_dm_msg_async_service_reply_t;

typedef struct {
    uint64_t msg_id;
    char *rrpc_id;
    char *service_id;
    uint32_t code;
    char *data; /* JSON text */
} vuro_dm_msg_sync_service_reply_t;

typedef struct {
    uint8_t *data;
    uint32_t data_len;
} vuro_dm_msg_raw_data_t;

typedef struct {
    char *rrpc_id;
    uint8_t *data;
    uint32_t data_len;
} vuro_dm_msg_raw_service_reply_t;

typedef struct {
    char *product_key; /* null: the MQTT handle's */
    char *device_name; /* null: the MQTT handle's */
    uint32_t type;     /* vuro_dm_send_type_t */
    union {
        vuro_dm_msg_params_t property_post;
        vuro_dm_msg_event_post_t event_post;
        vuro_dm_msg_property_set_reply_t property_set_reply;
        vuro_dm_msg_async_service_reply_t async_service_reply;
        vuro_dm_msg_sync_service_reply_t sync_service_reply;
        vuro_dm_msg_raw_data_t raw_data;
        vuro_dm_msg_raw_service_reply_t raw_service_reply;
        vuro_dm_msg_params_t get_desired;
        vuro_dm_msg_params_t delete_desired;
        vuro_dm_msg_params_t property_batch_post;
    } data;
} vuro_dm_send_msg_t;

/* ---- messages received ------------------------------------------------- */
typedef enum {
    VURO_DMRECV_GENERIC_REPLY = 0,
    VURO_DMRECV_PROPERTY_SET = 1,
    VURO_DMRECV_ASYNC_SERVICE_INVOKE = 2,
    VURO_DMRECV_SYNC_SERVICE_INVOKE = 3,
    VURO_DMRECV_RAW_DATA_REPLY = 4,
    VURO_DMRECV_RAW_DATA = 5,
    VURO_DMRECV_RAW_SYNC_SERVICE_INVOKE = 6,
    VURO_DMRECV_MAX
} vuro_dm_recv_type_t;

/* Pointers into the payload (params, data, message) are not terminated;
 * their lengths bound them. Everything is valid only during the handler. */
typedef struct {
    uint32_t msg_id;
    uint32_t code;
    const char *data;
    uint32_t data_len;
    const char *message; /* null and 0 when the reply has none */
    uint32_t message_len;
} vuro_dm_recv_generic_reply_t;

typedef struct {
    uint64_t msg_id;
    const char *params;
    uint32_t params_len;
} vuro_dm_recv_property_set_t;

typedef struct {
    uint64_t msg_id;
    const char *service_id;
    const char *params;
    uint32_t params_len;
} vuro_dm_recv_async_service_invoke_t;

typedef struct {
    uint64_t msg_id;
    const char *rrpc_id;
    const char *service_id;
    const char *params;
    uint32_t params_len;
} vuro_dm_recv_sync_service_invoke_t;

typedef struct {
    const uint8_t *data;
    uint32_t data_len;
} vuro_dm_recv_raw_data_t;

typedef struct {
    const char *rrpc_id;
    const uint8_t *data;
    uint32_t data_len;
} vuro_dm_recv_raw_service_invoke_t;

typedef struct {
    const char *product_key;
    const char *device_name;
    uint32_t type; /* vuro_dm_recv_type_t */
    union {
        vuro_dm_recv_generic_reply_t generic_reply;
        vuro_dm_recv_property_set_t property_set;
        vuro_dm_recv_async_service_invoke_t async_service_invoke;
        vuro_dm_recv_sync_service_invoke_t sync_service_invoke;
        vuro_dm_recv_raw_data_t raw_data;
        vuro_dm_recv_raw_service_invoke_t raw_service_invoke;
    } data;
} vuro_dm_recv_t;

typedef void (*vuro_dm_recv_handler_t)(void *dm_handle, const vuro_dm_recv_t *recv, void *userdata);

/* ---- API ---------------------------------------------------------------- */

/* New handle on the system table in force; null without a table or memory.
 * Does not block. */
void *vuro_dm_init(void);

/* Sets one option; pointers are kept, not copied (the MQTT handle, the
 * handler and user data stay the caller's). Call before the MQTT receive
 * thread runs. 0, VURO_STATE_USER_INPUT_NULL_POINTER (null handle or data),
 * VURO_STATE_USER_INPUT_OUT_RANGE (unknown option), or the MQTT client's
 * result of registering a topic handler or the process hook. */
int32_t vuro_dm_setopt(void *dm_handle, vuro_dm_option_t option, void *data);

/* Publishes one message at QoS 0; blocks for the MQTT send (up to its send
 * time-out). The record and its texts stay the caller's. Requests (kinds 0,
 * 1, 7, 8, 9) return their message id (positive); replies and raw data the
 * publish result (0). Errors: VURO_STATE_USER_INPUT_NULL_POINTER (null handle
 * or message), VURO_STATE_USER_INPUT_OUT_RANGE (unknown kind),
 * VURO_STATE_USER_INPUT_MISSING_PRODUCT_KEY,
 * VURO_STATE_USER_INPUT_MISSING_DEVICE_NAME,
 * VURO_STATE_SYS_DEPEND_MALLOC_FAILED, VURO_STATE_DM_NO_EVENT_ID,
 * VURO_STATE_DM_NO_SERVICE_ID, VURO_STATE_DM_NO_RRPC_ID,
 * VURO_STATE_DM_NO_PARAMS, VURO_STATE_DM_NO_DATA,
 * VURO_STATE_DM_NO_MQTT_HANDLE (not bound to an MQTT handle), or the MQTT
 * client's publish code. */
int32_t vuro_dm_send(void *dm_handle, const vuro_dm_send_msg_t *msg);

/* Unbinds from the MQTT handle (if still there), releases the handle and sets
 * *dm_handle to null. Must not run while a handler of this handle runs.
 * 0, or VURO_STATE_USER_INPUT_NULL_POINTER. */
int32_t vuro_dm_deinit(void **dm_handle);

/* ---- Deprecated names of the codes above, kept so that existing
 * applications compile; new code uses the VURO_STATE_DM_* names. ---- */
#define VURO_DM_DIAG VURO_STATE_DM_DIAG
#define VURO_DM_ERR_NO_EVENT_ID VURO_STATE_DM_NO_EVENT_ID
#define VURO_DM_ERR_NO_SERVICE_ID VURO_STATE_DM_NO_SERVICE_ID
#define VURO_DM_ERR_NO_RRPC_ID VURO_STATE_DM_NO_RRPC_ID
#define VURO_DM_ERR_NO_PARAMS VURO_STATE_DM_NO_PARAMS
#define VURO_DM_ERR_NO_DATA VURO_STATE_DM_NO_DATA
#define VURO_DM_ERR_TOPIC_LEVEL VURO_STATE_DM_TOPIC_LEVEL
#define VURO_DM_ERR_NO_MQTT_HANDLE VURO_STATE_DM_NO_MQTT_HANDLE
#define VURO_DM_LOG_RECV VURO_STATE_DM_LOG_RECV
#define VURO_DM_LOG_PARSE_FAILED VURO_STATE_DM_LOG_PARSE_FAILED

#ifdef __cplusplus
}
#endif

#endif /* VURO_DM_H */
