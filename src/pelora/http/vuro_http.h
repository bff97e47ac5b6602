/* SPDX-License-Identifier: Apache-2.0 */
/*
 * HTTP device client: a token-authenticated HTTP/1.1 client for posting device
 * messages to the cloud's HTTP endpoint.
 *
 * Usage: vuro_http_init, set host, port, credentials and the device identity with
 * vuro_http_setopt, vuro_http_auth once (and again whenever the event handler
 * reports VURO_HTTPEVT_TOKEN_INVALID), then vuro_http_send + vuro_http_recv per
 * message, and finally vuro_http_deinit.
 *
 * All functions return 0 (or a positive byte count) on success and a negative
 * state code otherwise: the shared codes of vuro_core.h, this layer's -0x04xx
 * below (VURO_STATE_HTTP_*), and network-layer codes (VURO_STATE_PORT_*, -0x0F01..-0x0FFF, and
 * VURO_STATE_PORT_NETWORK_CONNECT_TIMEOUT), which pass through.
 *
 * Threads: every call may come from any thread; sends, receives and settings
 * are serialised inside the handle. A call blocks at most for its time-outs
 * (connect, send, receive, auth). Texts given to setopt are copied; the
 * handle keeps only the handler and user-data pointers.
 */
#ifndef VURO_HTTP_H
#define VURO_HTTP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* State codes of the HTTP layer, -0x04xx (_LOG_: core-log codes only, never a result). */
#define VURO_STATE_HTTP_STATUS_LINE_INVALID (-0x0401) /* malformed status line */
#define VURO_STATE_HTTP_READ_BODY_FINISHED (-0x0402)  /* body complete: end marker, not an error */
#define VURO_STATE_HTTP_DEINIT_TIMEOUT (-0x0403)      /* teardown timed out, calls still in progress */
#define VURO_STATE_HTTP_AUTH_CODE_FAILED (-0x0404)    /* auth answered with a status other than 200 */
#define VURO_STATE_HTTP_AUTH_NOT_FINISHED (-0x0405)   /* auth response incomplete within the auth timeout */
#define VURO_STATE_HTTP_AUTH_TOKEN_FAILED (-0x0406)   /* auth response has no "token" */
#define VURO_STATE_HTTP_NEED_AUTH (-0x0407)           /* send before a token was obtained */
#define VURO_STATE_HTTP_RECV_NOT_FINISHED (-0x0408)   /* response incomplete within the receive timeout */
#define VURO_STATE_HTTP_HEADER_BUFFER_TOO_SHORT (-0x0409) /* header line longer than the line buffer */
#define VURO_STATE_HTTP_HEADER_INVALID (-0x040A)          /* header incomplete within the receive timeout */
#define VURO_STATE_HTTP_LOG_SEND_HEADER (-0x040B)         /* log: request header line */
#define VURO_STATE_HTTP_LOG_SEND_CONTENT (-0x040C)        /* log: request body dump */
#define VURO_STATE_HTTP_LOG_RECV_HEADER (-0x040D)         /* log: response header line */
#define VURO_STATE_HTTP_LOG_RECV_CONTENT (-0x040E)        /* log: response body dump */
#define VURO_STATE_HTTP_LOG_DISCONNECT (-0x040F)          /* log: network error, connection dropped */
#define VURO_STATE_HTTP_LOG_AUTH (-0x0410)                /* log: auth response body (token masked) */
#define VURO_STATE_HTTP_AUTH_NOT_EXPECTED (-0x0411)       /* auth response body incomplete or missing */
#define VURO_STATE_HTTP_NO_BODY_LENGTH (-0x0412)          /* response carries no body length */

/* Options of vuro_http_setopt; `data` points to a value of the type given. */
typedef enum {
    VURO_HTTPOPT_HOST = 0,               /* char *, copied */
    VURO_HTTPOPT_PORT = 1,               /* uint16_t */
    VURO_HTTPOPT_NETWORK_CRED = 2,       /* vuro_tls_credential_t, copied whole */
    VURO_HTTPOPT_CONNECT_TIMEOUT_MS = 3, /* uint32_t, default 10000 */
    VURO_HTTPOPT_SEND_TIMEOUT_MS = 4,    /* uint32_t, default 5000 */
    VURO_HTTPOPT_RECV_TIMEOUT_MS = 5,    /* uint32_t, default 5000 */
    VURO_HTTPOPT_DEINIT_TIMEOUT_MS = 6,  /* uint32_t, default 2000 */
    VURO_HTTPOPT_HEADER_BUFFER_LEN = 7,  /* uint32_t, default 128: longest header line incl. "\r\n" */
    VURO_HTTPOPT_BODY_BUFFER_LEN = 8,    /* uint32_t, default 128: largest body piece per read */
    VURO_HTTPOPT_EVENT_HANDLER = 9,      /* vuro_http_event_handler_t */
    VURO_HTTPOPT_USERDATA = 10,          /* void *, passed to both handlers */
    VURO_HTTPOPT_RECV_HANDLER = 11,      /* vuro_http_recv_handler_t */
    VURO_HTTPOPT_PRODUCT_KEY = 12,       /* char *, copied */
    VURO_HTTPOPT_DEVICE_NAME = 13,       /* char *, copied */
    VURO_HTTPOPT_DEVICE_SECRET = 14,     /* char *, copied */
    VURO_HTTPOPT_EXTEND_DEVINFO = 15,    /* char *, copied: appended to the auth path */
    VURO_HTTPOPT_AUTH_TIMEOUT_MS = 16,   /* uint32_t, default 5000 */
    VURO_HTTPOPT_LONG_CONNECTION = 17,   /* uint8_t, default 1: keep the connection */
    VURO_HTTPOPT_MAX
} vuro_http_option_t;

/* Kinds of packet handed to a receive handler. */
typedef enum {
    VURO_HTTPRECV_STATUS_CODE = 0,
    VURO_HTTPRECV_HEADER = 1,
    VURO_HTTPRECV_BODY = 2
} vuro_http_recv_type_t;

/* A received packet; texts and buffers are valid only during the handler call. */
typedef struct {
    vuro_http_recv_type_t type;
    union {
        struct {
            uint32_t code;
        } status_code;
        struct {
            char *key;
            char *value;
        } header;
        struct {
            uint8_t *buffer;
            uint32_t len;
        } body;
    } data;
} vuro_http_recv_t;

typedef enum {
    /* The cloud no longer accepts the token (expired or revoked): call vuro_http_auth again. */
    VURO_HTTPEVT_TOKEN_INVALID = 0
} vuro_http_event_type_t;

typedef struct {
    vuro_http_event_type_t type;
} vuro_http_event_t;

/* Called by vuro_http_recv after the whole reply has arrived, outside any lock of the
 * handle: it may call vuro_http_auth on the same handle. */
typedef void (*vuro_http_event_handler_t)(void *handle, const vuro_http_event_t *event, void *userdata);
/* Status and header packets arrive while the handle's receive lock is held: the handler
 * must not call vuro_http_send, vuro_http_recv or vuro_http_auth on the same handle. */
typedef void (*vuro_http_recv_handler_t)(void *handle, const vuro_http_recv_t *packet, void *userdata);

/* Creates a device handle; null when no system table is installed or memory runs out.
 * Does not block. */
void *vuro_http_init(void);

/* Sets one option (table above). VURO_STATE_USER_INPUT_NULL_POINTER, VURO_STATE_USER_INPUT_OUT_RANGE
 * (unknown option), VURO_STATE_USER_INPUT_EXEC_DISABLED (handle being destroyed),
 * VURO_STATE_SYS_DEPEND_MALLOC_FAILED. */
int32_t vuro_http_setopt(void *handle, vuro_http_option_t option, void *data);

/* Authenticates with the device identity and keeps the token the cloud returns; blocks for the
 * connect, the send and up to the auth time-out for the answer. On failure an earlier token
 * stays in place. VURO_STATE_USER_INPUT_NULL_POINTER, VURO_STATE_USER_INPUT_EXEC_DISABLED,
 * VURO_STATE_USER_INPUT_MISSING_PRODUCT_KEY, VURO_STATE_USER_INPUT_MISSING_DEVICE_NAME,
 * VURO_STATE_USER_INPUT_MISSING_DEVICE_SECRET, VURO_STATE_USER_INPUT_MISSING_HOST,
 * VURO_STATE_SYS_DEPEND_MALLOC_FAILED, a connect or send code of vuro_http_send,
 * VURO_STATE_HTTP_AUTH_NOT_FINISHED (answer incomplete in time), VURO_STATE_HTTP_AUTH_CODE_FAILED
 * (status not 200), VURO_STATE_HTTP_AUTH_NOT_EXPECTED (body incomplete or missing),
 * VURO_STATE_HTTP_AUTH_TOKEN_FAILED (no token in the body), or a receive code of vuro_http_recv. */
int32_t vuro_http_auth(void *handle);

/* Posts a message to "/topic" + topic with the token; returns the bytes of the last send.
 * Connects first when no connection is open (or long connections are off); blocks up to the
 * connect and send time-outs. VURO_STATE_USER_INPUT_NULL_POINTER, VURO_STATE_USER_INPUT_OUT_RANGE
 * (empty payload), VURO_STATE_USER_INPUT_EXEC_DISABLED, VURO_STATE_HTTP_NEED_AUTH (before a token
 * was obtained; no connection is opened then), VURO_STATE_SYS_DEPEND_MALLOC_FAILED,
 * VURO_STATE_USER_INPUT_MISSING_HOST, VURO_STATE_SYS_DEPEND_NWK_INVALID_OPTION,
 * VURO_STATE_SYS_DEPEND_NWK_INVALID_CRED, VURO_STATE_SYS_DEPEND_NWK_EST_FAILED (connection not
 * established), VURO_STATE_SYS_DEPEND_NWK_CLOSED (not connected),
 * VURO_STATE_SYS_DEPEND_NWK_WRITE_LESSDATA (short send), VURO_STATE_SYS_DEPEND_NWK_SEND_ERR, or a
 * network code. */
int32_t vuro_http_send(void *handle, const char *topic, const uint8_t *payload, uint32_t payload_len);

/* Reads the response of the last send: status and headers reach the receive handler at
 * once, the whole body afterwards as one packet. A reply code of 20001 or 20003 first
 * raises VURO_HTTPEVT_TOKEN_INVALID. Blocks up to the receive time-out for the whole
 * response. VURO_STATE_USER_INPUT_NULL_POINTER, VURO_STATE_USER_INPUT_EXEC_DISABLED,
 * VURO_STATE_SYS_DEPEND_NWK_CLOSED (not connected), VURO_STATE_SYS_DEPEND_MALLOC_FAILED,
 * VURO_STATE_HTTP_RECV_NOT_FINISHED (response incomplete in time), VURO_STATE_HTTP_STATUS_LINE_INVALID,
 * VURO_STATE_HTTP_HEADER_BUFFER_TOO_SHORT, VURO_STATE_HTTP_HEADER_INVALID,
 * VURO_STATE_HTTP_NO_BODY_LENGTH, VURO_STATE_SYS_DEPEND_NWK_RECV_ERR, or a network code. */
int32_t vuro_http_recv(void *handle);

/* Stops accepting calls, waits (up to the teardown timeout) for calls in progress, releases
 * everything and sets *p_handle to null. VURO_STATE_USER_INPUT_NULL_POINTER;
 * VURO_STATE_HTTP_DEINIT_TIMEOUT when calls are still running: the handle is then left disabled
 * but allocated, and *p_handle is kept. */
int32_t vuro_http_deinit(void **p_handle);

/* ---- Deprecated names of the codes above, kept so that existing
 * applications compile; new code uses the VURO_STATE_HTTP_* names. ---- */
#define STATE_HTTP_STATUS_LINE_INVALID VURO_STATE_HTTP_STATUS_LINE_INVALID
#define STATE_HTTP_READ_BODY_FINISHED VURO_STATE_HTTP_READ_BODY_FINISHED
#define STATE_HTTP_DEINIT_TIMEOUT VURO_STATE_HTTP_DEINIT_TIMEOUT
#define STATE_HTTP_AUTH_CODE_FAILED VURO_STATE_HTTP_AUTH_CODE_FAILED
#define STATE_HTTP_AUTH_NOT_FINISHED VURO_STATE_HTTP_AUTH_NOT_FINISHED
#define STATE_HTTP_AUTH_TOKEN_FAILED VURO_STATE_HTTP_AUTH_TOKEN_FAILED
#define STATE_HTTP_NEED_AUTH VURO_STATE_HTTP_NEED_AUTH
#define STATE_HTTP_RECV_NOT_FINISHED VURO_STATE_HTTP_RECV_NOT_FINISHED
#define STATE_HTTP_HEADER_BUFFER_TOO_SHORT VURO_STATE_HTTP_HEADER_BUFFER_TOO_SHORT
#define STATE_HTTP_HEADER_INVALID VURO_STATE_HTTP_HEADER_INVALID
#define STATE_HTTP_LOG_SEND_HEADER VURO_STATE_HTTP_LOG_SEND_HEADER
#define STATE_HTTP_LOG_SEND_CONTENT VURO_STATE_HTTP_LOG_SEND_CONTENT
#define STATE_HTTP_LOG_RECV_HEADER VURO_STATE_HTTP_LOG_RECV_HEADER
#define STATE_HTTP_LOG_RECV_CONTENT VURO_STATE_HTTP_LOG_RECV_CONTENT
#define STATE_HTTP_LOG_DISCONNECT VURO_STATE_HTTP_LOG_DISCONNECT
#define STATE_HTTP_LOG_AUTH VURO_STATE_HTTP_LOG_AUTH
#define STATE_HTTP_AUTH_NOT_EXPECTED VURO_STATE_HTTP_AUTH_NOT_EXPECTED
#define STATE_HTTP_NO_BODY_LENGTH VURO_STATE_HTTP_NO_BODY_LENGTH

#ifdef __cplusplus
}
#endif

#endif /* VURO_HTTP_H */
