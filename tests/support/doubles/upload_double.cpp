// SPDX-License-Identifier: Apache-2.0
// Defines exactly the functions of pelora_http2.cpp, so the library's worker
// is never linked into these tests.
#include "upload_double.h"

#include <string.h>

#include "pelora_http2.h"
#include "server_fixture.h"

namespace upload_double {

std::vector<Upload> uploads;
std::function<std::string(const std::string &)> next_id;

void reset() {
    uploads.clear();
    next_id = nullptr;
}

}  // namespace upload_double

extern "C" int32_t pelora_http2_upload(ovra_tg_config_t *, pelora_http2_upload_req_t *) {
    return -1;
}

extern "C" int32_t pelora_http2_upload_by_path(ovra_tg_config_t *, const char *path, char *result) {
    using namespace upload_double;
    // Recorded before the outcome is decided, so a failing upload is listed too and the first
    // default id counts 1.
    uploads.push_back({path, synctest::read_file(path)});
    // "/tmp/a.log" gives "a.log"; a path without a slash is used whole. As the first upload its
    // default id is "id-1-a.log".
    std::string base = strrchr(path, '/') ? strrchr(path, '/') + 1 : path;
    std::string id = next_id ? next_id(path) : "id-" + std::to_string(uploads.size()) + "-" + base;
    if (id.empty()) {
        return -1;
    }
    // An id longer than the buffer is cut to fit, with its terminating zero.
    snprintf(result, PELORA_HTTP2_STORE_ID_BUF_LEN, "%s", id.c_str());
    return 0;
}

extern "C" void *http2_fileupload_thread(void *) {
    return nullptr;
}

extern "C" void http2_event_handler(void *, const vuro_http2_event_t *, void *) {}
