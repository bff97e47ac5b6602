/* SPDX-License-Identifier: Apache-2.0 */
/*
 * HTTP/1.1 core under the device client: one connection, request writing and
 * response parsing that hands every status line, header and body piece to a
 * receive handler. Internal to the cloud-connection layers (C++ only).
 *
 * Threads: any thread may call any function; sends are serialised by the send
 * mutex, receives by the receive mutex, settings by the data mutex (lock order:
 * send, receive, data). Calls block at most for their time-out (connect, send
 * or receive). Results: 0 or a positive count, or a negative state code
 * (vuro_core.h, vuro_http.h); network-layer codes (-0x0F01..-0x0FFF) pass
 * through.
 */
#ifndef CORE_HTTP_H
#define CORE_HTTP_H

#include <stdint.h>

#include "core_sync.h"
#include "vuro_http.h"
#include "vuro_sysdep.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    CORE_HTTPOPT_HOST = 0,
    CORE_HTTPOPT_PORT = 1,
    CORE_HTTPOPT_NETWORK_CRED = 2,
    CORE_HTTPOPT_CONNECT_TIMEOUT_MS = 3,
    CORE_HTTPOPT_SEND_TIMEOUT_MS = 4,
    CORE_HTTPOPT_RECV_TIMEOUT_MS = 5,
    CORE_HTTPOPT_DEINIT_TIMEOUT_MS = 6,
    CORE_HTTPOPT_HEADER_BUFFER_LEN = 7,
    CORE_HTTPOPT_BODY_BUFFER_LEN = 8,
    CORE_HTTPOPT_EVENT_HANDLER = 9,
    CORE_HTTPOPT_RECV_HANDLER = 10, /* core_http_recv_handler_t */
    CORE_HTTPOPT_USERDATA = 11,     /* void *, passed to the receive handler */
    /* uint8_t, default 1; 0 keeps body pieces out of the log (bodies carrying secrets). */
    CORE_HTTPOPT_LOG_RECV_BODY = 12,
    CORE_HTTPOPT_MAX
} core_http_option_t;

/* handle is the core handle. */
typedef void (*core_http_recv_handler_t)(void *handle, const vuro_http_recv_t *packet, void *userdata);

typedef struct {
    const char *method;
    const char *path;
    const char *header;     /* extra header lines, each ending in "\r\n"; may be null */
    const uint8_t *content; /* may be null */
    uint32_t content_len;
    /* When set, the value of this JSON key is masked in the logged body. */
    const char *log_mask_key;
} core_http_request_t;

typedef struct {
    uint8_t header_finished;
    uint8_t content_length_known;
    uint32_t content_total_len;
    uint32_t content_read_len;
} core_http_session_t;

typedef struct {
    vuro_sysdep_portfile_t *sysdep;

    vuro_core::TableMutex data_mutex;
    vuro_core::TableMutex send_mutex;
    vuro_core::TableMutex recv_mutex;

    /* Null while not connected. Written holding the send and receive mutexes, read
     * holding either (a guard Clang cannot express). */
    void *network_handle;

    char *host VURO_GUARDED_BY(data_mutex);
    uint16_t port VURO_GUARDED_BY(data_mutex);
    vuro_tls_credential_t *cred VURO_GUARDED_BY(data_mutex);
    uint32_t connect_timeout_ms VURO_GUARDED_BY(data_mutex);
    uint32_t send_timeout_ms VURO_GUARDED_BY(data_mutex);
    uint32_t recv_timeout_ms VURO_GUARDED_BY(data_mutex);
    uint32_t deinit_timeout_ms VURO_GUARDED_BY(data_mutex);
    uint32_t header_line_max_len VURO_GUARDED_BY(data_mutex);
    uint32_t body_buffer_max_len VURO_GUARDED_BY(data_mutex);
    vuro_http_event_handler_t event_handler VURO_GUARDED_BY(data_mutex);
    core_http_recv_handler_t core_recv_handler VURO_GUARDED_BY(data_mutex);
    void *core_userdata VURO_GUARDED_BY(data_mutex);
    uint8_t log_recv_body VURO_GUARDED_BY(data_mutex);

    /* Counted in and out by its own calls. */
    vuro_core::CallCount calls;

    core_http_session_t session VURO_GUARDED_BY(recv_mutex);
} core_http_handle_t;

/* A handle on the table in force; null when no table is installed or memory runs out. */
void *core_http_init(void);

/* Sets one option; texts and the credential are copied. -0x0101 null argument, -0x0102
 * unknown option, -0x0109 handle being destroyed, -0x0201 out of memory. */
int32_t core_http_setopt(void *handle, core_http_option_t option, void *data);

/* Opens a new connection in place of any open one; blocks up to the connect time-out.
 * -0x0101, -0x0109, -0x0108 no host, -0x0201, -0x0202 option refused by the network,
 * -0x0208 credential refused, -0x0203 connection not established. */
int32_t core_http_connect(void *handle);

/* Drops the connection, if any. -0x0101, -0x0109. */
int32_t core_http_disconnect(void *handle);

/* Writes one request; returns the bytes of its last send. Blocks up to the send time-out
 * per send. A failed or short send drops the connection. -0x0101, -0x0109, -0x0108,
 * -0x0204 not connected, -0x0201, -0x0206 short send, -0x0209 send failed, or a network
 * code. */
int32_t core_http_send(void *handle, const core_http_request_t *request);

/* One step of reading the response: a body piece's size, or -0x0402 once the body is
 * complete. Blocks up to the receive time-out. -0x0101, -0x0109, -0x0204, -0x0201,
 * -0x0401, -0x0409, -0x040A, -0x0412 no body length, -0x020A receive failed, or a
 * network code; all but -0x0201 drop the connection. */
int32_t core_http_recv(void *handle);

/* Stops taking calls, waits up to the teardown time-out for calls in progress, releases
 * the handle and sets *p_handle to null. -0x0101, -0x0403 calls still running (the
 * handle stays allocated and disabled). */
int32_t core_http_deinit(void **p_handle);

/* 1 while a connection is open; 0 for a null handle. */
uint8_t core_http_is_connected(void *handle);

#ifdef __cplusplus
}
#endif

#endif /* CORE_HTTP_H */
