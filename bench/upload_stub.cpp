// SPDX-License-Identifier: Apache-2.0
// Stands in for the HTTP/2 upload worker in the sync benchmark, which measures
// the job's own work: defines exactly the functions of pelora_http2.cpp, so
// the library's worker is not linked. The upload benchmark measures uploads.
#include <stdio.h>

#include "pelora_http2.h"

extern "C" int32_t pelora_http2_upload(ovra_tg_config_t *, pelora_http2_upload_req_t *) {
    return -1;
}

extern "C" int32_t pelora_http2_upload_by_path(ovra_tg_config_t *, const char *, char *result) {
    snprintf(result, PELORA_HTTP2_STORE_ID_BUF_LEN, "%s", "bench-store-id");
    return 0;
}

extern "C" void *http2_fileupload_thread(void *) {
    return nullptr;
}

extern "C" void http2_event_handler(void *, const vuro_http2_event_t *, void *) {}
