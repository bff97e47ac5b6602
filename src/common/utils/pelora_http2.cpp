/*
 * Placeholder of the HTTP/2 upload worker so that the library links while the
 * worker is being built: every upload fails and leaves its result untouched.
 */
#include "pelora_http2.h"

#include "tg_log.h"

static uint16_t s_http2_port = TARSIO_HTTP2_PORT;

extern "C" int32_t pelora_http2_upload(ovra_tg_config_t *config, pelora_http2_upload_req_t *req)
{
    (void)config;
    (void)req;
    TG_LOGE("pelora_http2_upload not available\r\n");
    return -1;
}

extern "C" int32_t pelora_http2_upload_by_path(ovra_tg_config_t *config, const char *path, char *result)
{
    (void)config;
    (void)result;
    TG_LOGE("pelora_http2_upload_by_path not available: %s\r\n", path ? path : "");
    return -1;
}

extern "C" void *http2_fileupload_thread(void *req)
{
    (void)req;
    return nullptr;
}

extern "C" void http2_event_handler(void *handle, const vuro_http2_event_t *event, void *userdata)
{
    (void)handle;
    (void)event;
    (void)userdata;
}

extern "C" void pelora_http2_set_port(uint16_t port)
{
    s_http2_port = port;
}

extern "C" uint16_t pelora_http2_get_port(void)
{
    return s_http2_port;
}
