/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Blocking file upload to the cloud's file store over HTTP/2.
 *
 * Each call opens its own TLS connection to the configured HTTP/2 host,
 * sends one file on one stream from a worker thread while the calling thread
 * pumps the connection's receive side, joins the worker and closes the
 * connection. Uploads from several threads may run at the same time.
 */
#ifndef PELORA_HTTP2_H
#define PELORA_HTTP2_H

#include <stdint.h>

#include "tarsio_sdk.h"
#include "vuro_http2.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Space for a store id in the result buffer of pelora_http2_upload_by_path. */
#define PELORA_HTTP2_STORE_ID_BUF_LEN 128

/* One upload: filled by the caller, completed by the worker. */
typedef struct {
    void *http2_handle; /* worker: the connection of this upload */
    uint8_t *data;      /* caller: the file content */
    char *file_name;    /* caller: name under which the file is stored */
    uint32_t data_len;  /* caller: bytes in data */
    char *store_id;     /* worker: the cloud's id of the stored file (malloc'ed copy the
                           caller frees), null unless the upload succeeded */
} pelora_http2_upload_req_t;

/*
 * Uploads req->data under req->file_name. 0 when the connection was made and
 * closed in order (the file was stored only if req->store_id is set); -1 when
 * the connection could not be made, the worker could not be started or the
 * connection could not be released.
 */
int32_t pelora_http2_upload(ovra_tg_config_t *config, pelora_http2_upload_req_t *req);

/*
 * Uploads the file at path under its base name. On success copies the store
 * id into result (at least PELORA_HTTP2_STORE_ID_BUF_LEN bytes; cut at 127
 * characters); otherwise result is left as it was. The result of
 * pelora_http2_upload, or -1 when the file cannot be read.
 */
int32_t pelora_http2_upload_by_path(ovra_tg_config_t *config, const char *path, char *result);

/* Worker thread of pelora_http2_upload (argument: the request); returns null. */
void *http2_fileupload_thread(void *req);

/* Event handler of the upload connections: logs the disconnect event. */
void http2_event_handler(void *handle, const vuro_http2_event_t *event, void *userdata);

/*
 * While on, uploads end early: a new one fails before it connects, and one in
 * progress closes its connection at its next receive (no store id). The
 * SDK's stop switches it on so that it does not wait for uploads during an
 * outage; a start switches it off. Any thread.
 */
void pelora_http2_abort_uploads(int on);
int pelora_http2_uploads_aborted(void);

/*
 * Port of the HTTP/2 host used by the uploads: TARSIO_HTTP2_PORT (8443)
 * unless changed, e.g. to reach a local test server or a field proxy.
 * Set it before uploads run.
 */
void pelora_http2_set_port(uint16_t port);
uint16_t pelora_http2_get_port(void);

#ifdef __cplusplus
}
#endif

#endif /* PELORA_HTTP2_H */
