/* SPDX-License-Identifier: Apache-2.0 */
/*
 * HTTP/2 client of the cloud's file store: one TLS connection (through the
 * system table's network entries) carrying one client session, the receive
 * pump the owner calls in a loop, keep-alive pings, the request signature, and
 * the stream protocol the file store speaks (open, send, close) with the
 * file-upload API built on it.
 *
 * A handle is used by two threads: one pumps vuro_http2_recv(), the other runs
 * the stream operations, which wait for their responses while the pump
 * processes them. Every call into the session is made under the handle's
 * session mutex.
 *
 * All memory comes from the system table with the tag "http2".
 */
#ifndef VURO_HTTP2_H
#define VURO_HTTP2_H

#include <stdint.h>

#include "vuro_core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- State codes of the HTTP/2 client (negative, 32-bit) ---- */
#define VURO_STATE_HTTP2_BASE (-0x1E00)
#define VURO_STATE_HTTP2_MISSING_CONFIG (-0x1E01) /* product key, device name or device secret missing */
#define VURO_STATE_HTTP2_MISSING_CRED (-0x1E02)   /* no credential set */
#define VURO_STATE_HTTP2_UNSUPPORT_CRED (-0x1E03) /* credential not in certificate mode */
#define VURO_STATE_HTTP2_RSP_TIMEOUT (-0x1E05)    /* no response within the response time-out */
#define VURO_STATE_HTTP2_STATUS_NOT_OK (-0x1E06)  /* response status other than 200 */
/* No file name (open) or no upload id (send, close). */
#define VURO_STATE_HTTP2_FILE_PARAM_MISSING (-0x1E07)
#define VURO_STATE_HTTP2_RECV_FAILED (-0x1E09)   /* receive processing failed, also after disconnect */
#define VURO_STATE_HTTP2_CONN_GONE (-0x1E0A)     /* 3 pings outstanding or session done; event delivered */
#define VURO_STATE_HTTP2_PATH_TOO_LONG (-0x1E0B) /* opening path or client id too long */
/* The stream closed before it was answered and its body sent: reset by either side,
   or refused by a GOAWAY. */
#define VURO_STATE_HTTP2_STREAM_RESET (-0x1E0C)
/* The HTTP/2 library refused the request or failed the session (its own error codes stay inside). */
#define VURO_STATE_HTTP2_SESSION_FAILED (-0x1E0D)
/* A body was not sent and answered within its total deadline (VURO_H2OPT_UPLOAD_*). */
#define VURO_STATE_HTTP2_UPLOAD_DEADLINE (-0x1E0E)

/* Core-log code of the connecting message: the MQTT client's connect log code (vuro_core.h). */
#define VURO_STATE_HTTP2_CONNECTING VURO_STATE_MQTT_LOG_CONNECT

/* ---- Handle options (vuro_http2_setopt); data points to a value of the given type ---- */
typedef uint32_t vuro_http2_option_t;
#define VURO_H2OPT_CRED 0u             /* vuro_tls_credential_t: copied whole */
#define VURO_H2OPT_HOST 1u             /* text: copied */
#define VURO_H2OPT_PORT 2u             /* uint16_t */
#define VURO_H2OPT_SEND_TIMEOUT_MS 3u  /* uint32_t, default 5000 */
#define VURO_H2OPT_RECV_TIMEOUT_MS 4u  /* uint32_t, default 20 */
#define VURO_H2OPT_RESERVED 5u         /* accepted and ignored */
#define VURO_H2OPT_PING_ENABLED 6u     /* uint8_t, default 1; 0 turns keep-alive pings off */
#define VURO_H2OPT_PING_INTERVAL_MS 7u /* uint32_t, default 60000 */
#define VURO_H2OPT_PRODUCT_KEY 8u      /* text: copied */
#define VURO_H2OPT_DEVICE_NAME 9u      /* text: copied */
#define VURO_H2OPT_DEVICE_SECRET 10u   /* text: copied */
#define VURO_H2OPT_EVENT_HANDLER 11u   /* the vuro_http2_event_handler_t itself, not a pointer to it */
#define VURO_H2OPT_USERDATA 12u        /* the user pointer itself */
/* Total deadline of a send with a body, from its request to its answer:
 * UPLOAD_BASE_MS plus the body's size at UPLOAD_MIN_RATE bytes per second.
 * A peer that acknowledges a little now and then keeps the response time-out
 * from running out, but not this one. */
#define VURO_H2OPT_UPLOAD_BASE_MS 13u  /* uint32_t, default 30000 */
#define VURO_H2OPT_UPLOAD_MIN_RATE 14u /* uint32_t bytes per second, default 16384; 0: no total deadline */
#define VURO_H2OPT_MAX 14u

/* ---- Events ---- */
typedef uint32_t vuro_http2_event_type_t;
#define VURO_H2EVT_DISCONNECT 0u /* the connection is no longer usable */

typedef struct {
    vuro_http2_event_type_t type;
} vuro_http2_event_t;

/* Called by the pump when the connection is gone; the result is ignored. */
typedef void (*vuro_http2_event_handler_t)(void *handle, const vuro_http2_event_t *event, void *userdata);

/* New handle with defaults, or null when no system table is installed or memory is short. */
void *vuro_http2_init(void);

/* 0; VURO_STATE_USER_INPUT_NULL_POINTER (null handle or data); VURO_STATE_USER_INPUT_OUT_RANGE (option
 * above VURO_H2OPT_MAX); VURO_STATE_SYS_DEPEND_MALLOC_FAILED (a copy could not be allocated). */
int32_t vuro_http2_setopt(void *handle, vuro_http2_option_t option, void *data);

/*
 * Establishes TLS to host:port and starts the session with a SETTINGS frame.
 * VURO_STATE_HTTP2_MISSING_CRED (no credential), VURO_STATE_HTTP2_UNSUPPORT_CRED
 * (credential not in certificate mode), VURO_STATE_HTTP2_MISSING_CONFIG
 * (identity incomplete), all three before any network activity; network and
 * TLS codes are returned unchanged.
 */
int32_t vuro_http2_connect(void *handle);

/*
 * The pump: receives and processes what the network delivers (waiting at most
 * the receive time-out), then sends a keep-alive ping when due. 0 while the
 * connection lives; VURO_STATE_HTTP2_RECV_FAILED when receiving failed (also
 * after disconnect); VURO_STATE_HTTP2_CONN_GONE when the connection is gone
 * (the disconnect event was delivered).
 */
int32_t vuro_http2_recv(void *handle);

/* Closes the network connection; the session stays until deinit. 0;
 * VURO_STATE_USER_INPUT_NULL_POINTER for null. */
int32_t vuro_http2_disconnect(void *handle);

/* Releases everything and sets *handle to null. 0;
 * VURO_STATE_USER_INPUT_NULL_POINTER for a null pointer or handle. */
int32_t vuro_http2_deinit(void **handle);

/* ---- Streams of the file store ---- */

/* Stream record; the file-upload API allocates and owns one per file. */
typedef struct {
    void *http2_handle;            /* connection carrying the requests */
    const char *path;              /* resource path appended to "/stream/open/" etc. */
    char *data_stream_id;          /* from "x-data-stream-id" */
    int32_t h2_stream_id;          /* HTTP/2 stream id of the last opening request */
    uint8_t response_arrived;      /* response HEADERS of the current request received */
    uint32_t status;               /* from ":status" */
    uint32_t file_size;            /* total length of the file */
    uint32_t bytes_provided;       /* bytes handed to the library by the streaming send */
    char *file_name;               /* VURO_H2FILEOPT_FILE_NAME */
    char *upload_id;               /* VURO_H2FILEOPT_UPLOAD_ID, or from "x-file-upload-id" */
    uint32_t next_append_position; /* from "x-next-append-position" */
    char *store_id;                /* from "x-file-store-id": id of the stored file */
    char *crc64;                   /* from "x-file-crc64ecma": the server's CRC-64/ECMA text */
    uint8_t file_overwrite;        /* VURO_H2FILEOPT_OVERWRITE */
    uint64_t response_timer;       /* start of the current wait, ms of the table's clock */
} vuro_http2_stream_t;

/* Extra request headers (may be passed as null). */
typedef struct {
    const char *key;
    const char *value;
} vuro_http2_header_kv_t;

typedef struct {
    const vuro_http2_header_kv_t *kv;
    uint8_t count;
} vuro_http2_headers_t;

/*
 * Read function of the streaming send: writes at most size bytes into buf and
 * returns their count.
 */
typedef int32_t (*vuro_http2_read_fn_t)(void *handle, uint8_t *buf, uint32_t size, void *userdata);

/* Resource path of the file upload. */
#define VURO_HTTP2_FILEUPLOAD_PATH "c/iot/sys/thing/file/upload"
/* Longest request path ("/stream/open/" + path). */
#define VURO_HTTP2_PATH_MAXLEN 64

/*
 * The three requests of a data stream. Each submits one POST and waits for its
 * response (polls of 20 ms, at most the response time-out of 10 s counted from
 * the last DATA frame sent): 0 for status 200 once the whole body went out,
 * VURO_STATE_HTTP2_STATUS_NOT_OK for another status, VURO_STATE_HTTP2_RSP_TIMEOUT
 * without a response; at once VURO_STATE_HTTP2_STREAM_RESET when the stream is
 * reset or refused by a GOAWAY, and the pump's code
 * (VURO_STATE_HTTP2_RECV_FAILED, VURO_STATE_HTTP2_CONN_GONE) when the
 * connection is lost; library errors are returned unchanged. Before anything
 * is sent: VURO_STATE_USER_INPUT_NULL_POINTER (a required pointer or text is
 * null; open: also no product key or device name),
 * VURO_STATE_USER_INPUT_OUT_RANGE (empty data or a path too long: send,
 * close), VURO_STATE_HTTP2_PATH_TOO_LONG (path or client id too long: open),
 * VURO_STATE_SYS_DEPEND_NWK_CLOSED (no session, not connected),
 * VURO_STATE_SYS_DEPEND_MALLOC_FAILED.
 * Called from the stream thread while another thread pumps vuro_http2_recv;
 * opens from several threads run one at a time. The record, data and extra
 * headers stay the caller's and are used only during the call.
 */
int32_t vuro_http2_open_stream(vuro_http2_stream_t *stream, const vuro_http2_headers_t *extra);
int32_t vuro_http2_send_data(vuro_http2_stream_t *stream, const uint8_t *data, uint32_t data_len,
                             const vuro_http2_headers_t *extra);
int32_t vuro_http2_close_stream(vuro_http2_stream_t *stream, const vuro_http2_headers_t *extra);

/* ---- File upload ---- */
typedef uint32_t vuro_http2_fileupload_option_t;
#define VURO_H2FILEOPT_FILE_NAME 0u /* text: copied */
#define VURO_H2FILEOPT_UPLOAD_ID 1u /* text: copied; an earlier upload to continue */
#define VURO_H2FILEOPT_OVERWRITE 2u /* uint8_t: 1 replaces a stored file of the same name */
#define VURO_H2FILEOPT_FILE_SIZE 3u /* uint32_t: total length */
#define VURO_H2FILEOPT_MAX 3u

/* New zeroed record on a connected handle, with the upload path; null when memory is short. */
vuro_http2_stream_t *vuro_http2_fileupload_init(void *handle);
/* 0; VURO_STATE_USER_INPUT_NULL_POINTER (null record or data); VURO_STATE_USER_INPUT_OUT_RANGE (option
 * above VURO_H2FILEOPT_MAX); VURO_STATE_SYS_DEPEND_MALLOC_FAILED (a copy failed). */
int32_t vuro_http2_fileupload_setopt(vuro_http2_stream_t *stream, vuro_http2_fileupload_option_t option,
                                     void *data);
/* Opens the upload stream: VURO_STATE_HTTP2_FILE_PARAM_MISSING without a file name. */
int32_t vuro_http2_fileupload_open_stream(vuro_http2_stream_t *stream);
/* Sends data_len bytes from memory (not copied): VURO_STATE_HTTP2_FILE_PARAM_MISSING without an
 * upload id. */
int32_t vuro_http2_fileupload_send_data(vuro_http2_stream_t *stream, const uint8_t *data, uint32_t data_len);
/*
 * Sends file_size bytes pulled from read_fn as the library asks for them;
 * small reads first wait (at most 5 s) for the connection's send window.
 */
int32_t vuro_http2_fileupload_send_data2(vuro_http2_stream_t *stream, vuro_http2_read_fn_t read_fn,
                                         void *userdata);
/* Closes the upload; afterwards store_id and crc64 hold the server's answer. */
int32_t vuro_http2_fileupload_close_stream(vuro_http2_stream_t *stream);
/* Releases the record and its texts; *stream becomes null. 0;
 * VURO_STATE_USER_INPUT_NULL_POINTER for null. */
int32_t vuro_http2_fileupload_deinit(vuro_http2_stream_t **stream);

#ifdef __cplusplus
}
#endif

#endif /* VURO_HTTP2_H */
