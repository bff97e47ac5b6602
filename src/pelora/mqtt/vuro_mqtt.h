/* SPDX-License-Identifier: Apache-2.0 */
/*
 * vuro_mqtt.h - MQTT 3.1.1 / 5.0 client of the cloud-connection layers.
 *
 * Threads. The client starts no thread. The application drives it from two
 * loops: one thread (the receive thread) calls vuro_mqtt_recv() again and
 * again (it reconnects when the connection is down, reads one packet and
 * dispatches it), another (the process thread) calls vuro_mqtt_process()
 * about once a second (keep-alive, QoS 1 resend, hooks). Call
 * vuro_mqtt_recv() from one thread only and vuro_mqtt_process() from one
 * thread only. Any thread may call setopt, connect, disconnect, publish,
 * subscribe and unsubscribe; none of these waits for an acknowledgement.
 *
 * Handlers. Every receive, topic and event handler runs on the thread whose
 * call produced it (packets and automatic-reconnect events on the receive
 * thread; the CONNACK and events of vuro_mqtt_connect and vuro_mqtt_disconnect
 * on the caller's thread) with no lock of the client held. Inside a handler
 * the application may call vuro_mqtt_setopt, vuro_mqtt_pub, vuro_mqtt_sub,
 * vuro_mqtt_unsub (and their _with_prop forms), vuro_mqtt_disconnect,
 * vuro_mqtt_heartbeat and the thing-model send functions. It must not call
 * vuro_mqtt_recv, vuro_mqtt_process, vuro_mqtt_connect (in a handler of the
 * receive thread it would read that thread's packets) or vuro_mqtt_deinit (it
 * waits for the handler's own call and times out with
 * VURO_STATE_MQTT_DEINIT_TIMEOUT). A handler that blocks stops the receive
 * loop, and with it PUBACKs and keep-alive.
 *
 * Blocking. Calls that touch the network block at most for the send
 * time-out (VURO_MQTTOPT_SEND_TIMEOUT) per write or the receive time-out
 * (VURO_MQTTOPT_RECV_TIMEOUT) per read; a connect for up to the connect
 * time-out (VURO_MQTTOPT_CONNECT_TIMEOUT) plus both.
 * While a connect or an automatic reconnect runs (up to those limits), every
 * other call on the handle waits for it: a publish, a subscribe or an option
 * set during a reconnect returns only after the reconnect ended.
 *
 * Pointers. Texts passed by option are copied. The credential record of
 * VURO_MQTTOPT_NETWORK_CREDENTIAL is copied shallowly: the CA, certificate and key texts it points
 * to are not copied and must stay valid until vuro_mqtt_deinit returned.
 * Property records and payloads passed to a call are read during the call
 * only. Records handed to a handler (packets, events) and everything they
 * point to are valid only until the handler returns; copy what you keep. The
 * user context (VURO_MQTTOPT_USER_CONTEXT) and the topic handlers' contexts are passed
 * through untouched and remain the application's.
 *
 * Sessions. Subscriptions are not sent again after a reconnect: with a clean
 * session (the default) the server has forgotten them, so re-subscribe in
 * the RECONNECT event (or use server-side subscriptions with VURO_MQTTOPT_ADD_TOPIC_HANDLER).
 * Unacknowledged QoS 1 publishes are written again after a reconnect.
 *
 * Return values. 0 (or a positive packet identifier) on success, a negative
 * state code on failure; each function lists its codes by name (the number
 * follows where a log line shows it). Codes of the network layer
 * (VURO_STATE_PORT_*, -0x0F01 ... -0x0FFF, and
 * VURO_STATE_PORT_NETWORK_CONNECT_TIMEOUT) pass through unchanged wherever
 * the network is used: they are the "network codes" of the lists below.
 */
#ifndef VURO_MQTT_H
#define VURO_MQTT_H

#include <stdint.h>

#include "vuro_core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- state codes of this layer, -0x03xx (the shared -0x01xx and -0x02xx
 * codes, and the two of this range other layers use too, -0x0313
 * VURO_STATE_MQTT_LOG_CONNECT and -0x0315 VURO_STATE_PORT_NETWORK_CONNECT_TIMEOUT,
 * are in vuro_core.h; -0x0F03 is the port's VURO_STATE_PORT_MALLOC_FAILED).
 * Codes named _LOG_ are core-log codes only, never a result. ---- */
#define VURO_STATE_MQTT_DIAG (-0x0300) /* diagnostic record */
#define VURO_STATE_MQTT_CONNACK_MALFORMED (-0x0301)
#define VURO_STATE_MQTT_CONNACK_PROTOCOL (-0x0302)
#define VURO_STATE_MQTT_CONNACK_UNAVAILABLE (-0x0303)
#define VURO_STATE_MQTT_CONNACK_BAD_LOGIN (-0x0304)
#define VURO_STATE_MQTT_CONNACK_NOT_AUTHORIZED (-0x0305)
#define VURO_STATE_MQTT_CONNACK_REFUSED (-0x0306)
#define VURO_STATE_MQTT_PACKET_ID_PENDING (-0x0307)
#define VURO_STATE_MQTT_TOPIC_INVALID (-0x0308)
#define VURO_STATE_MQTT_LOG_TOPIC (-0x0309)
#define VURO_STATE_MQTT_LOG_HEXDUMP (-0x030A)
#define VURO_STATE_MQTT_CONNECT_SUCCESS (-0x030B) /* log: connected */
#define VURO_STATE_MQTT_MALFORMED_LENGTH (-0x030C)
#define VURO_STATE_MQTT_BODY_TIMEOUT (-0x030D)
#define VURO_STATE_MQTT_PACKET_TYPE (-0x030E)
#define VURO_STATE_MQTT_SUBACK_REFUSED (-0x030F)
#define VURO_STATE_MQTT_SUBACK_OTHER (-0x0310)
#define VURO_STATE_MQTT_DEINIT_TIMEOUT (-0x0312)
#define VURO_STATE_MQTT_LOG_RECONNECTING (-0x0314)
/* Log: a send or receive time-out. The value is the port's connect time-out code. */
#define VURO_STATE_MQTT_LOG_TIMEOUT VURO_STATE_PORT_NETWORK_CONNECT_TIMEOUT
#define VURO_STATE_MQTT_LOG_DISCONNECT (-0x0316)
#define VURO_STATE_MQTT_LOG_USERNAME (-0x0317)
#define VURO_STATE_MQTT_LOG_PSK_ID (-0x031A)
#define VURO_STATE_MQTT_TOPIC_TOO_LONG (-0x031B)
#define VURO_STATE_MQTT_PAYLOAD_TOO_LONG (-0x031C)
#define VURO_STATE_MQTT_LOG_BACKUP_IP (-0x031D)
#define VURO_STATE_MQTT_PINGRESP_MALFORMED (-0x031E)
#define VURO_STATE_MQTT_PUBLISH_MALFORMED (-0x031F)
#define VURO_STATE_MQTT_PUBACK_MALFORMED (-0x0320)
#define VURO_STATE_MQTT_PROP_UNKNOWN (-0x0321)
#define VURO_STATE_MQTT_NOT_V5 (-0x0322)
#define VURO_STATE_MQTT_USER_PROP_NO_DATA (-0x0324)
#define VURO_STATE_MQTT_USER_PROP_TOO_LONG (-0x0325)
#define VURO_STATE_MQTT_PACKET_TOO_LARGE (-0x0326)
#define VURO_STATE_MQTT_NO_SEND_QUOTA (-0x0327)
#define VURO_STATE_MQTT_SUB_ID_TOO_LARGE (-0x0328)
#define VURO_STATE_MQTT_PROP_TOO_LONG (-0x0329)
#define VURO_STATE_MQTT_LOG_HOST (-0x032A)
/* A packet from the server above the handle's receive maximum
 * (VURO_MQTTOPT_RECV_PACKET_MAX): refused before any of it is held; the
 * connection is closed (MQTT 5.0: with DISCONNECT 0x95) and reconnected as
 * after any other loss. */
#define VURO_STATE_MQTT_RECV_PACKET_TOO_LARGE (-0x032B)

/* ---- MQTT 5.0 properties ----------------------------------------------- */
#define VURO_MQTT_USER_PROP_MAX 20
#define VURO_MQTT_USER_PROP_LEN_MAX 128

typedef struct {
    uint16_t len;
    uint8_t *value;
} vuro_mqtt_bytes_t;

typedef struct {
    vuro_mqtt_bytes_t key;
    vuro_mqtt_bytes_t value;
} vuro_mqtt_user_prop_t;

typedef struct {
    uint16_t topic_alias_max;
    vuro_mqtt_user_prop_t *user_property[VURO_MQTT_USER_PROP_MAX];
} vuro_mqtt_connect_props_t;

typedef struct {
    uint32_t message_expire_interval;
    uint16_t topic_alias;
    vuro_mqtt_bytes_t response_topic;
    vuro_mqtt_bytes_t correlation_data;
    uint32_t subscription_identifier;
    vuro_mqtt_user_prop_t *user_property[VURO_MQTT_USER_PROP_MAX];
} vuro_mqtt_pub_props_t;

typedef struct {
    vuro_mqtt_user_prop_t *user_property[VURO_MQTT_USER_PROP_MAX];
} vuro_mqtt_sub_props_t;

typedef struct {
    vuro_mqtt_bytes_t *reason_string;
    vuro_mqtt_user_prop_t *user_property[VURO_MQTT_USER_PROP_MAX];
} vuro_mqtt_disconnect_props_t;

typedef struct {
    uint8_t max_qos;
    uint16_t topic_alias_max;
    char *assigned_clientid;
    uint32_t max_packet_size;
    uint16_t server_receive_max;
    uint8_t wildcard_subscription_available;
    uint8_t subscription_identifier_available;
    uint8_t shared_subscription_available;
    vuro_mqtt_user_prop_t *user_property[VURO_MQTT_USER_PROP_MAX];
} vuro_mqtt_connack_props_t;

/* ---- events ------------------------------------------------------------ */
typedef enum {
    VURO_MQTTEVT_CONNECT = 0,   /* first successful connection of the handle */
    VURO_MQTTEVT_RECONNECT = 1, /* every later successful connection */
    VURO_MQTTEVT_DISCONNECT = 2 /* once per loss of the connection */
} vuro_mqtt_event_type_t;

typedef enum {
    VURO_MQTT_DISCONNECT_REASON_NETWORK = 0,
    VURO_MQTT_DISCONNECT_REASON_HEARTBEAT = 1
} vuro_mqtt_disconnect_reason_t;

typedef struct {
    uint32_t type;              /* vuro_mqtt_event_type_t */
    uint32_t disconnect_reason; /* vuro_mqtt_disconnect_reason_t, DISCONNECT only */
} vuro_mqtt_event_info_t;

/* ---- received packets ------------------------------------------------- */
typedef enum {
    VURO_MQTTPKT_PUBLISH = 0,
    VURO_MQTTPKT_PINGRESP = 1,
    VURO_MQTTPKT_SUBACK = 2,
    VURO_MQTTPKT_UNSUBACK = 3,
    VURO_MQTTPKT_PUBACK = 4,
    VURO_MQTTPKT_CONNACK = 5,
    VURO_MQTTPKT_SERVER_DISCONNECT = 6
} vuro_mqtt_packet_type_t;

/* Pointers refer to receive buffers valid only during the handler call.
 * CONNACK (MQTT 5.0 only) is delivered after the connect has released its
 * locks, before the CONNECT or RECONNECT event. SERVER_DISCONNECT is followed
 * by the connection's close and the DISCONNECT event. */
typedef struct {
    uint32_t type; /* vuro_mqtt_packet_type_t */
    union {
        struct {
            uint8_t qos;
            const char *topic; /* not terminated */
            uint16_t topic_len;
            const uint8_t *payload;
            uint32_t payload_len;
            vuro_mqtt_pub_props_t *pub_prop; /* null under MQTT 3.1.1 */
        } pub;
        struct {
            int32_t res; /* 0 granted, VURO_STATE_MQTT_SUBACK_REFUSED or VURO_STATE_MQTT_SUBACK_OTHER */
            uint8_t max_qos;
            uint16_t packet_id;
        } sub_ack;
        struct {
            uint16_t packet_id;
        } unsub_ack;
        struct {
            uint16_t packet_id;
        } pub_ack;
        struct {
            uint8_t reason_code;
            vuro_mqtt_connack_props_t prop;
        } con_ack;
        struct {
            uint8_t reason_code;
        } server_disconnect;
    } data;
} vuro_mqtt_packet_t;

/* Receive and topic handler; see "Handlers" at the top for the calls it may make. */
typedef void (*vuro_mqtt_recv_handler_t)(void *handle, const vuro_mqtt_packet_t *packet, void *userdata);
/* Event handler; the same rules. */
typedef void (*vuro_mqtt_event_handler_t)(void *handle, const vuro_mqtt_event_info_t *event, void *userdata);

/* VURO_MQTTOPT_ADD_TOPIC_HANDLER, VURO_MQTTOPT_REMOVE_TOPIC_HANDLER: a topic
 * handler entered without SUBSCRIBE (for topics the
 * server subscribes the device to by itself). */
typedef struct {
    const char *topic;
    vuro_mqtt_recv_handler_t handler;
    void *userdata;
} vuro_mqtt_topic_handler_t;

/* ---- options (vuro_mqtt_setopt) ---------------------------------------- */
typedef enum {
    VURO_MQTTOPT_SERVER_HOST = 0,    /* const char * */
    VURO_MQTTOPT_SERVER_PORT = 1,    /* uint16_t * */
    VURO_MQTTOPT_PRODUCT_KEY = 2,    /* const char * */
    VURO_MQTTOPT_DEVICE_NAME = 3,    /* const char * */
    VURO_MQTTOPT_DEVICE_SECRET = 4,  /* const char * */
    VURO_MQTTOPT_CLIENTID_EXT = 5,   /* const char * */
    VURO_MQTTOPT_SECURE_MODE = 6,    /* const char * */
    VURO_MQTTOPT_LOGIN_USERNAME = 7, /* const char * */
    VURO_MQTTOPT_LOGIN_PASSWORD = 8, /* const char * */
    VURO_MQTTOPT_LOGIN_CLIENTID = 9, /* const char * */
    VURO_MQTTOPT_KEEPALIVE_S = 10,   /* uint16_t * */
    VURO_MQTTOPT_CLEAN_SESSION = 11, /* uint8_t *, 0 or 1 */
    VURO_MQTTOPT_NETWORK_CREDENTIAL =
        12, /* vuro_tls_credential_t *, copied shallowly: its texts must outlive the handle */
    VURO_MQTTOPT_CONNECT_TIMEOUT = 13,      /* uint32_t *, ms */
    VURO_MQTTOPT_PING_INTERVAL = 14,        /* uint32_t *, ms */
    VURO_MQTTOPT_PING_MAX_MISSED = 15,      /* uint8_t * */
    VURO_MQTTOPT_AUTO_RECONNECT = 16,       /* uint8_t *, 0 or 1 */
    VURO_MQTTOPT_RECONNECT_INTERVAL = 17,   /* uint32_t *, ms; switches back-off off */
    VURO_MQTTOPT_SEND_TIMEOUT = 18,         /* uint32_t *, ms */
    VURO_MQTTOPT_RECV_TIMEOUT = 19,         /* uint32_t *, ms */
    VURO_MQTTOPT_RESEND_INTERVAL = 20,      /* uint32_t *, ms */
    VURO_MQTTOPT_DEINIT_TIMEOUT = 21,       /* uint32_t *, ms */
    VURO_MQTTOPT_DEFAULT_RECV_HANDLER = 22, /* vuro_mqtt_recv_handler_t */
    VURO_MQTTOPT_EVENT_HANDLER = 23,        /* vuro_mqtt_event_handler_t */
    VURO_MQTTOPT_ADD_TOPIC_HANDLER = 24,    /* vuro_mqtt_topic_handler_t * */
    VURO_MQTTOPT_REMOVE_TOPIC_HANDLER = 25, /* vuro_mqtt_topic_handler_t * */
    VURO_MQTTOPT_TOPIC_REQUEST_ID = 26,     /* uint8_t * */
    VURO_MQTTOPT_USER_CONTEXT = 27,         /* void * */
    VURO_MQTTOPT_PROTOCOL_V5 = 28,          /* uint8_t *, 1 selects MQTT 5.0 */
    VURO_MQTTOPT_BARE_CLIENTID = 29,        /* uint8_t * */
    VURO_MQTTOPT_FLOW_CONTROL = 30,         /* uint8_t *, MQTT 5.0 only: at most ten QoS 1 unacknowledged */
    VURO_MQTTOPT_RECV_PACKET_MAX = 31,      /* uint32_t *, bytes: largest packet taken from the server
                                             * (0: the default, 1 MiB); MQTT 5.0 announces it in
                                             * CONNECT as Maximum Packet Size. Set before connecting. */
    VURO_MQTTOPT_MAX
} vuro_mqtt_option_t;

/* ---- API ----------------------------------------------------------------
 * The handle is opaque (void *). Functions taking a handle return
 * VURO_STATE_USER_INPUT_NULL_POINTER (-0x0101) for a null handle and
 * VURO_STATE_USER_INPUT_EXEC_DISABLED (-0x0109) once destruction has begun;
 * they are listed with the other codes below. */

/* Creates a handle on the system table in force; null when no table is set
 * or memory or a mutex could not be had. Any thread. */
void *vuro_mqtt_init(void);

/* Disables the handle, waits (bounded by VURO_MQTTOPT_DEINIT_TIMEOUT) for
 * calls in progress, releases everything and sets *handle to null. Sends no
 * DISCONNECT (call vuro_mqtt_disconnect first). Stop the loops before: clear
 * their flags and join the receive and process threads (or let them end on
 * VURO_STATE_USER_INPUT_EXEC_DISABLED, which every call returns once
 * destruction began), then call this from a thread that is not in a handler.
 * Any call on the handle after this returned is undefined behaviour.
 * Codes: VURO_STATE_USER_INPUT_NULL_POINTER,
 * VURO_STATE_USER_INPUT_EXEC_DISABLED (already being destroyed),
 * VURO_STATE_MQTT_DEINIT_TIMEOUT (-0x0312: calls were still running after
 * the time-out; the handle then stays allocated and disabled). */
int32_t vuro_mqtt_deinit(void **handle);

/* Sets one option; data points to the value (texts, handlers and the user
 * context are passed as the pointer itself). Any thread, also in a handler;
 * waits while a connect or reconnect runs. Codes:
 * VURO_STATE_USER_INPUT_NULL_POINTER, VURO_STATE_USER_INPUT_OUT_RANGE
 * (unknown option or value out of range), VURO_STATE_USER_INPUT_EXEC_DISABLED,
 * VURO_STATE_SYS_DEPEND_MALLOC_FAILED; VURO_MQTTOPT_ADD_TOPIC_HANDLER and
 * VURO_MQTTOPT_REMOVE_TOPIC_HANDLER also VURO_STATE_MQTT_TOPIC_INVALID and
 * VURO_STATE_MQTT_TOPIC_TOO_LONG. */
int32_t vuro_mqtt_setopt(void *handle, vuro_mqtt_option_t option, void *data);

/* Opens the connection (derives the login texts, TLS when a credential is
 * set, CONNECT/CONNACK); replaces an open one. Blocks up to the connect
 * time-out plus the send and receive time-outs. Delivers the MQTT 5.0
 * CONNACK to the receive handler, then CONNECT or RECONNECT, on the calling
 * thread. Not from a handler of the receive thread. Codes:
 * VURO_STATE_USER_INPUT_NULL_POINTER,
 * VURO_STATE_USER_INPUT_MISSING_PRODUCT_KEY,
 * VURO_STATE_USER_INPUT_MISSING_DEVICE_NAME,
 * VURO_STATE_USER_INPUT_MISSING_DEVICE_SECRET,
 * VURO_STATE_USER_INPUT_MISSING_HOST, VURO_STATE_USER_INPUT_EXEC_DISABLED,
 * VURO_STATE_SYS_DEPEND_MALLOC_FAILED, VURO_STATE_SYS_DEPEND_NWK_INVALID_OPTION,
 * VURO_STATE_SYS_DEPEND_NWK_EST_FAILED, VURO_STATE_SYS_DEPEND_NWK_READ_LESSDATA,
 * VURO_STATE_SYS_DEPEND_NWK_WRITE_LESSDATA, VURO_STATE_SYS_DEPEND_NWK_SEND_ERR,
 * VURO_STATE_SYS_DEPEND_NWK_RECV_ERR, VURO_STATE_MQTT_CONNACK_MALFORMED ...
 * VURO_STATE_MQTT_CONNACK_REFUSED (-0x0301 ... -0x0306),
 * VURO_STATE_MQTT_MALFORMED_LENGTH, VURO_STATE_MQTT_PROP_UNKNOWN,
 * VURO_STATE_MQTT_PROP_TOO_LONG, network codes. */
int32_t vuro_mqtt_connect(void *handle);
/* MQTT 5.0 connect with CONNECT properties, which replace the cached ones
 * (their Topic Alias Maximum bounds the aliases the server may use); the
 * record is read during the call only. The codes of vuro_mqtt_connect, and
 * VURO_STATE_MQTT_NOT_V5 on an MQTT 3.1.1 handle,
 * VURO_STATE_MQTT_USER_PROP_NO_DATA, VURO_STATE_MQTT_USER_PROP_TOO_LONG. */
int32_t vuro_mqtt_connect_with_prop(void *handle, vuro_mqtt_connect_props_t *connect_props);

/* Sends DISCONNECT, closes the connection and stops automatic reconnection
 * until the next vuro_mqtt_connect(). Any thread, also in a handler.
 * Codes: VURO_STATE_USER_INPUT_NULL_POINTER,
 * VURO_STATE_USER_INPUT_EXEC_DISABLED (0 otherwise, also when not
 * connected). */
int32_t vuro_mqtt_disconnect(void *handle);
/* MQTT 5.0 form with a reason code and properties (read during the call).
 * Codes: VURO_STATE_USER_INPUT_NULL_POINTER,
 * VURO_STATE_USER_INPUT_EXEC_DISABLED, VURO_STATE_MQTT_NOT_V5,
 * VURO_STATE_MQTT_USER_PROP_NO_DATA, VURO_STATE_MQTT_USER_PROP_TOO_LONG,
 * VURO_STATE_PORT_MALLOC_FAILED, and a failed send's code (the connection
 * then stays as it was). */
int32_t vuro_mqtt_disconnect_with_prop(void *handle, uint8_t reason_code,
                                       vuro_mqtt_disconnect_props_t *disconnect_props);

/* Sends a PINGREQ at once (no enabled check, no activity count: not after
 * destruction began). Any thread. Codes: VURO_STATE_USER_INPUT_NULL_POINTER,
 * VURO_STATE_SYS_DEPEND_NWK_CLOSED, VURO_STATE_SYS_DEPEND_NWK_WRITE_LESSDATA,
 * VURO_STATE_SYS_DEPEND_NWK_SEND_ERR, network codes. */
int32_t vuro_mqtt_heartbeat(void *handle);

/* Keep-alive, QoS 1 resend and process hooks; call about once a second from
 * the process thread only. Blocks at most for the send time-out per write.
 * Returns the PINGREQ's result: 0, VURO_STATE_SYS_DEPEND_NWK_CLOSED while not
 * connected, VURO_STATE_SYS_DEPEND_NWK_WRITE_LESSDATA,
 * VURO_STATE_SYS_DEPEND_NWK_SEND_ERR, network codes;
 * VURO_STATE_USER_INPUT_NULL_POINTER, VURO_STATE_USER_INPUT_EXEC_DISABLED
 * (leave the loop). */
int32_t vuro_mqtt_process(void *handle);

/* Connection supervision (reconnect, heartbeat loss), then reads and
 * dispatches at most one packet; handlers run inside this call. From the
 * receive thread only. Blocks up to the receive time-out when nothing
 * arrives, longer while reconnecting. 0 when nothing arrived in time or a
 * packet was handled. Codes: VURO_STATE_USER_INPUT_NULL_POINTER,
 * VURO_STATE_USER_INPUT_EXEC_DISABLED (leave the loop),
 * VURO_STATE_SYS_DEPEND_MALLOC_FAILED, VURO_STATE_SYS_DEPEND_NWK_CLOSED (not
 * connected, or the reconnect wait is not over),
 * VURO_STATE_SYS_DEPEND_NWK_RECV_ERR, VURO_STATE_MQTT_MALFORMED_LENGTH,
 * VURO_STATE_MQTT_BODY_TIMEOUT, VURO_STATE_MQTT_PACKET_TYPE,
 * VURO_STATE_MQTT_PINGRESP_MALFORMED, VURO_STATE_MQTT_PUBLISH_MALFORMED
 * (also a topic alias above the announced maximum),
 * VURO_STATE_MQTT_PUBACK_MALFORMED, VURO_STATE_MQTT_PROP_UNKNOWN,
 * VURO_STATE_MQTT_PROP_TOO_LONG, the codes of a failed reconnect (see
 * vuro_mqtt_connect), network codes. A negative result other than
 * VURO_STATE_USER_INPUT_EXEC_DISABLED means: wait a moment and call again. */
int32_t vuro_mqtt_recv(void *handle);

/* QoS 0 returns 0, QoS 1 the packet identifier; never waits for PUBACK.
 * Any thread, also in a handler; waits while a connect or reconnect runs.
 * The topic (at most 127 characters) and payload are copied into the packet
 * during the call. A QoS 1 publish that could not be sent
 * (VURO_STATE_SYS_DEPEND_NWK_CLOSED, a send failure) stays stored and is
 * written again after the next connect. Codes:
 * VURO_STATE_USER_INPUT_NULL_POINTER, VURO_STATE_USER_INPUT_OUT_RANGE,
 * VURO_STATE_USER_INPUT_EXEC_DISABLED, VURO_STATE_SYS_DEPEND_MALLOC_FAILED,
 * VURO_STATE_SYS_DEPEND_NWK_CLOSED, VURO_STATE_SYS_DEPEND_NWK_WRITE_LESSDATA,
 * VURO_STATE_SYS_DEPEND_NWK_SEND_ERR, VURO_STATE_MQTT_PACKET_ID_PENDING,
 * VURO_STATE_MQTT_TOPIC_TOO_LONG, VURO_STATE_MQTT_PAYLOAD_TOO_LONG,
 * VURO_STATE_MQTT_PACKET_TOO_LARGE, VURO_STATE_MQTT_NO_SEND_QUOTA (MQTT 5.0
 * flow control: ten publishes unacknowledged), VURO_STATE_PORT_MALLOC_FAILED,
 * network codes. */
int32_t vuro_mqtt_pub(void *handle, const char *topic, const uint8_t *payload, uint32_t payload_len,
                      uint8_t qos);
/* MQTT 5.0 form; the property record and the bytes it points to are read
 * during the call only. The codes of vuro_mqtt_pub and
 * VURO_STATE_MQTT_NOT_V5, VURO_STATE_MQTT_USER_PROP_NO_DATA,
 * VURO_STATE_MQTT_USER_PROP_TOO_LONG, VURO_STATE_MQTT_SUB_ID_TOO_LARGE. */
int32_t vuro_mqtt_pub_with_prop(void *handle, const char *topic, const uint8_t *payload, uint32_t payload_len,
                                uint8_t qos, vuro_mqtt_pub_props_t *pub_prop);

/* Whether the QoS 1 publish with this packet identifier (the result of
 * vuro_mqtt_pub) still waits for its PUBACK: 1 waiting (it is written again
 * until acknowledged, also after a reconnect), 0 acknowledged or never
 * stored. Any thread; does not block beyond the resend lock. Codes:
 * VURO_STATE_USER_INPUT_NULL_POINTER, VURO_STATE_USER_INPUT_EXEC_DISABLED. */
int32_t vuro_mqtt_pub_pending(void *handle, uint16_t packet_id);

/* Closes the network connection as a network loss would: the receive loop
 * reports DISCONNECT and reconnects (automatic reconnect permitting), and
 * unacknowledged QoS 1 publishes are written again on the new connection.
 * For a caller that found the link silent (no PUBACK within its bound).
 * Any thread, not in a handler of the receive thread; waits for a write or
 * read in progress (bounded by their time-outs). 0; codes:
 * VURO_STATE_USER_INPUT_NULL_POINTER, VURO_STATE_USER_INPUT_EXEC_DISABLED. */
int32_t vuro_mqtt_drop_link(void *handle);

/* Registers the handler for the filter and sends SUBSCRIBE; returns its
 * packet identifier. Filters begin with "/" and use "+" and "#" as levels.
 * Any thread, also in a handler. The handler stays registered when the send
 * fails, and across reconnects (the server's subscription does not, see
 * Sessions above). Codes: VURO_STATE_USER_INPUT_NULL_POINTER,
 * VURO_STATE_USER_INPUT_OUT_RANGE, VURO_STATE_USER_INPUT_EXEC_DISABLED,
 * VURO_STATE_SYS_DEPEND_MALLOC_FAILED, VURO_STATE_SYS_DEPEND_NWK_CLOSED,
 * VURO_STATE_SYS_DEPEND_NWK_WRITE_LESSDATA, VURO_STATE_SYS_DEPEND_NWK_SEND_ERR,
 * VURO_STATE_MQTT_TOPIC_INVALID, VURO_STATE_MQTT_TOPIC_TOO_LONG, network
 * codes. */
int32_t vuro_mqtt_sub(void *handle, const char *topic, vuro_mqtt_recv_handler_t handler, uint8_t qos,
                      void *userdata);
/* MQTT 5.0 form; the codes of vuro_mqtt_sub and VURO_STATE_MQTT_NOT_V5,
 * VURO_STATE_MQTT_USER_PROP_NO_DATA, VURO_STATE_MQTT_USER_PROP_TOO_LONG. */
int32_t vuro_mqtt_sub_with_prop(void *handle, const char *topic, vuro_mqtt_recv_handler_t handler,
                                uint8_t qos, void *userdata, vuro_mqtt_sub_props_t *sub_prop);

/* Removes the filter's handlers at once and sends UNSUBSCRIBE; returns its
 * packet identifier. Any thread, also in a handler (also the handler being
 * removed). Codes: those of vuro_mqtt_sub. */
int32_t vuro_mqtt_unsub(void *handle, const char *topic);
/* MQTT 5.0 form; the codes of vuro_mqtt_unsub and VURO_STATE_MQTT_NOT_V5,
 * VURO_STATE_MQTT_USER_PROP_NO_DATA, VURO_STATE_MQTT_USER_PROP_TOO_LONG. */
int32_t vuro_mqtt_unsub_with_prop(void *handle, const char *topic, vuro_mqtt_sub_props_t *unsub_prop);

/* ---- Deprecated names of the codes above, kept so that existing
 * applications compile; new code uses the VURO_STATE_MQTT_* names. ---- */
#define VURO_MQTT_ERR_CONNACK_MALFORMED VURO_STATE_MQTT_CONNACK_MALFORMED
#define VURO_MQTT_ERR_CONNACK_PROTOCOL VURO_STATE_MQTT_CONNACK_PROTOCOL
#define VURO_MQTT_ERR_CONNACK_UNAVAILABLE VURO_STATE_MQTT_CONNACK_UNAVAILABLE
#define VURO_MQTT_ERR_CONNACK_BAD_LOGIN VURO_STATE_MQTT_CONNACK_BAD_LOGIN
#define VURO_MQTT_ERR_CONNACK_NOT_AUTHORIZED VURO_STATE_MQTT_CONNACK_NOT_AUTHORIZED
#define VURO_MQTT_ERR_CONNACK_REFUSED VURO_STATE_MQTT_CONNACK_REFUSED
#define VURO_MQTT_ERR_PACKET_ID_PENDING VURO_STATE_MQTT_PACKET_ID_PENDING
#define VURO_MQTT_ERR_TOPIC_INVALID VURO_STATE_MQTT_TOPIC_INVALID
#define VURO_MQTT_LOG_TOPIC VURO_STATE_MQTT_LOG_TOPIC
#define VURO_MQTT_LOG_HEXDUMP VURO_STATE_MQTT_LOG_HEXDUMP
#define VURO_MQTT_CONNECT_SUCCESS VURO_STATE_MQTT_CONNECT_SUCCESS
#define VURO_MQTT_ERR_MALFORMED_LENGTH VURO_STATE_MQTT_MALFORMED_LENGTH
#define VURO_MQTT_ERR_BODY_TIMEOUT VURO_STATE_MQTT_BODY_TIMEOUT
#define VURO_MQTT_ERR_PACKET_TYPE VURO_STATE_MQTT_PACKET_TYPE
#define VURO_MQTT_SUBACK_REFUSED VURO_STATE_MQTT_SUBACK_REFUSED
#define VURO_MQTT_SUBACK_OTHER VURO_STATE_MQTT_SUBACK_OTHER
#define VURO_MQTT_ERR_DEINIT_TIMEOUT VURO_STATE_MQTT_DEINIT_TIMEOUT
#define VURO_MQTT_LOG_CONNECT VURO_STATE_MQTT_LOG_CONNECT
#define VURO_MQTT_LOG_RECONNECTING VURO_STATE_MQTT_LOG_RECONNECTING
#define VURO_MQTT_LOG_TIMEOUT VURO_STATE_MQTT_LOG_TIMEOUT
#define VURO_MQTT_LOG_DISCONNECT VURO_STATE_MQTT_LOG_DISCONNECT
#define VURO_MQTT_LOG_USERNAME VURO_STATE_MQTT_LOG_USERNAME
#define VURO_MQTT_LOG_PSK_ID VURO_STATE_MQTT_LOG_PSK_ID
#define VURO_MQTT_ERR_TOPIC_TOO_LONG VURO_STATE_MQTT_TOPIC_TOO_LONG
#define VURO_MQTT_ERR_PAYLOAD_TOO_LONG VURO_STATE_MQTT_PAYLOAD_TOO_LONG
#define VURO_MQTT_LOG_BACKUP_IP VURO_STATE_MQTT_LOG_BACKUP_IP
#define VURO_MQTT_ERR_PINGRESP_MALFORMED VURO_STATE_MQTT_PINGRESP_MALFORMED
#define VURO_MQTT_ERR_PUBLISH_MALFORMED VURO_STATE_MQTT_PUBLISH_MALFORMED
#define VURO_MQTT_ERR_PUBACK_MALFORMED VURO_STATE_MQTT_PUBACK_MALFORMED
#define VURO_MQTT_ERR_PROP_UNKNOWN VURO_STATE_MQTT_PROP_UNKNOWN
#define VURO_MQTT_ERR_NOT_V5 VURO_STATE_MQTT_NOT_V5
#define VURO_MQTT_ERR_USER_PROP_NO_DATA VURO_STATE_MQTT_USER_PROP_NO_DATA
#define VURO_MQTT_ERR_USER_PROP_TOO_LONG VURO_STATE_MQTT_USER_PROP_TOO_LONG
#define VURO_MQTT_ERR_PACKET_TOO_LARGE VURO_STATE_MQTT_PACKET_TOO_LARGE
#define VURO_MQTT_ERR_NO_SEND_QUOTA VURO_STATE_MQTT_NO_SEND_QUOTA
#define VURO_MQTT_ERR_SUB_ID_TOO_LARGE VURO_STATE_MQTT_SUB_ID_TOO_LARGE
#define VURO_MQTT_ERR_PROP_TOO_LONG VURO_STATE_MQTT_PROP_TOO_LONG
#define VURO_MQTT_LOG_HOST VURO_STATE_MQTT_LOG_HOST
#define VURO_MQTT_ERR_RECV_PACKET_TOO_LARGE VURO_STATE_MQTT_RECV_PACKET_TOO_LARGE

#ifdef __cplusplus
}
#endif

#endif /* VURO_MQTT_H */
