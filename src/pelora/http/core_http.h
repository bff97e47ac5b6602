/*
 * HTTP/1.1 core under the device client: one connection, request writing and
 * response parsing that hands every status line, header and body piece to a
 * receive handler. Internal to the cloud-connection layers.
 */
#ifndef CORE_HTTP_H
#define CORE_HTTP_H

#include <stdint.h>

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
    void *network_handle; /* null while not connected; guarded by send + recv mutexes */

    /* Settings, guarded by data_mutex. */
    char *host;
    uint16_t port;
    vuro_tls_credential_t *cred;
    uint32_t connect_timeout_ms;
    uint32_t send_timeout_ms;
    uint32_t recv_timeout_ms;
    uint32_t deinit_timeout_ms;
    uint32_t header_line_max_len;
    uint32_t body_buffer_max_len;
    vuro_http_event_handler_t event_handler;
    core_http_recv_handler_t core_recv_handler;
    void *core_userdata;
    uint8_t log_recv_body;

    void *data_mutex;
    void *send_mutex;
    void *recv_mutex;

    /* Guarded by data_mutex. */
    uint8_t exec_enabled;
    uint32_t exec_count;

    core_http_session_t session; /* guarded by recv_mutex */
} core_http_handle_t;

void *core_http_init(void);
int32_t core_http_setopt(void *handle, core_http_option_t option, void *data);
int32_t core_http_connect(void *handle);
/* Drops the connection, if any. */
int32_t core_http_disconnect(void *handle);
/* Returns the bytes of the last send. */
int32_t core_http_send(void *handle, const core_http_request_t *request);
/* One step of reading the response: a body piece's size, or -0x0402 once the body is
 * complete, -0x0412 when the response announced no length, or an error. */
int32_t core_http_recv(void *handle);
int32_t core_http_deinit(void **p_handle);

/* 1 while a connection is open. */
uint8_t core_http_is_connected(void *handle);

#ifdef __cplusplus
}
#endif

#endif /* CORE_HTTP_H */
