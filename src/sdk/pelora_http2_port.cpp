// SPDX-License-Identifier: Apache-2.0
// Settings of the uploads: the HTTP/2 host's port and the stop's abort. Kept apart from
// pelora_http2.cpp so that a test double of the upload worker links alone.
#include <atomic>

#include "pelora_http2.h"

#ifndef TARSIO_HTTP2_PORT
#define TARSIO_HTTP2_PORT 8443
#endif

namespace {
std::atomic<uint16_t> g_pelora_http2_port{TARSIO_HTTP2_PORT};
}

extern "C" void pelora_http2_set_port(uint16_t port) {
    g_pelora_http2_port.store(port);
}

extern "C" uint16_t pelora_http2_get_port(void) {
    return g_pelora_http2_port.load();
}

namespace {
std::atomic<bool> g_abort_uploads{false};
}

extern "C" void pelora_http2_abort_uploads(int on) {
    g_abort_uploads.store(on != 0);
}

extern "C" int pelora_http2_uploads_aborted(void) {
    return g_abort_uploads.load() ? 1 : 0;
}
