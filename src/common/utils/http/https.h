/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Small blocking HTTP/1.1 client over plain TCP or TLS.
 *
 * One context serves one connection and one request at a time. The response
 * body is collected in a heap buffer that the parser resizes from
 * "Content-Length" (or chunk by chunk); callers take the buffer back from the
 * context's body field after a request.
 */
#ifndef TARSIO_HTTPS_H
#define TARSIO_HTTPS_H

#include <stdint.h>

#include "mbedtls/net_sockets.h"
#include "mbedtls/ssl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HTTPS_RECV_BUF_SIZE 2048
#define HTTPS_REQUEST_BUF_SIZE 1024
#define HTTPS_STREAM_HEAD_BUF_SIZE 4096
#define HTTPS_TIMEOUT_MS 5000
/* Largest body the client agrees to hold. A "Content-Length" or a sum of
 * chunk sizes above it fails the request instead of driving an allocation. */
#define HTTPS_MAX_BODY_SIZE (64 * 1024 * 1024)

typedef struct {
    char method[8];
    int32_t status;
    char content_type[512];
    int32_t content_length;
    uint8_t chunked;
    uint8_t close;
    char location[512];
    char referrer[512];
    char cookie[512];
    char boundary[512];
} http_fields_t;

typedef struct {
    uint8_t https;
    char host[256];
    char port[8];
    char path[512];
    http_fields_t request;
    http_fields_t response;
    uint8_t verify;
    mbedtls_net_context ssl_fd;
    mbedtls_ssl_context ssl;
    /* TLS mode: a reference to the process-wide TLS set-up (parsed CA chain,
     * seeded random generator, client configuration, session cache), built
     * once per CA text instead of once per connection. */
    void *tls_shared;
    /* Monotonic time in ms (https_now_ms) after which every wait of this
     * context fails; 0: no deadline. Kept across reconnects of the context. */
    uint64_t deadline_ms;
    int32_t length; /* remaining; -1: chunk-size line expected */
    char r_buf[HTTPS_RECV_BUF_SIZE + 1];
    int32_t r_len;
    uint8_t header_end;
    char *body;
    int32_t body_size; /* capacity of body */
    int32_t body_len;
    /* Outcome of the last response, beyond the status code. */
    uint8_t complete;   /* the whole body has arrived */
    uint8_t truncated;  /* body bytes were dropped (buffer could not grow) */
    uint8_t bad_length; /* invalid Content-Length or chunk size seen */
} https_context_t;

/* Wipes the sessions kept for resuming handshakes with download servers; the
 * next connection to each runs a full handshake. Any thread. */
void https_flush_sessions(void);

int https_init(https_context_t *hi, uint8_t https, uint8_t verify);
int https_close(https_context_t *hi);
int http_init(https_context_t *hi, uint8_t verify);
int http_close(https_context_t *hi);

/* Splits a URL. host holds 256 bytes, port 8 bytes, path 256 bytes. */
int parse_url(const char *url, uint8_t *https, char *host, char *port, char *path);

int https_connect(https_context_t *hi, const char *host, const char *port);
/* Monotonic milliseconds, unaffected by steps of the wall clock. */
uint64_t https_now_ms(void);
/* Gives the context a deadline of ms from now (0: none). Connect, handshake,
 * reads and writes then wait at most until it, and fail once it has passed. */
void https_set_deadline(https_context_t *hi, uint32_t ms);
/* 1 when the context has a deadline and it has passed. */
int https_deadline_passed(const https_context_t *hi);
int https_write(https_context_t *hi, const char *buffer, int len);
int https_read(https_context_t *hi, char *buffer, int len);

/* Both return the HTTP status code, or -1. On failure a text of at most 255
 * characters is written into response, which must hold 256 bytes. */
int http_get(https_context_t *hi, const char *url, char *response, int size);
int http_post(https_context_t *hi, const char *url, const char *data, char *response, int size);

/* Streaming interface. */
int http_open(https_context_t *hi, const char *url);
int http_write_header(https_context_t *hi);
int http_write(https_context_t *hi, const char *data, int len);
int http_write_end(https_context_t *hi);
int http_read_chunked(https_context_t *hi, char *response, int size);
void http_strerror(char *buf, int len);

/* Response parser, run after every read: 0 more input needed, 1 complete,
 * -1 stop. Exposed for tests. */
int http_parse(https_context_t *hi);

#ifdef __cplusplus
}
#endif

#endif /* TARSIO_HTTPS_H */
