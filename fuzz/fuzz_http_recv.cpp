// SPDX-License-Identifier: Apache-2.0
// The HTTP device client's response parsing with any byte sequence as the server's
// side. Byte 0 picks whether the input answers the auth request itself or follows
// a valid auth reply and answers a post; byte 1 sets the body buffer size.
#include <cstdlib>
#include <string>

#include "fuzz_sysdep.h"
#include "vuro_http.h"

namespace {

volatile uint32_t g_sink;

void touch(void *, const vuro_http_recv_t *p, void *) {
    uint32_t sum = p->type;
    if (p->type == VURO_HTTPRECV_HEADER) {
        for (const char *c = p->data.header.key; *c != '\0'; c++) sum += static_cast<uint8_t>(*c);
        for (const char *c = p->data.header.value; *c != '\0'; c++) sum += static_cast<uint8_t>(*c);
    } else if (p->type == VURO_HTTPRECV_BODY) {
        for (uint32_t i = 0; i < p->data.body.len; i++) sum += p->data.body.buffer[i];
    } else {
        sum += p->data.status_code.code;
    }
    g_sink = sum;
}

void on_event(void *, const vuro_http_event_t *e, void *) {
    g_sink = e->type;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::install();
    if (size < 2) return 0;
    std::string stream;
    if ((data[0] & 1) != 0) {
        stream = "HTTP/1.1 200 OK\r\nContent-Length: 19\r\n\r\n{\"token\":\"abcdefg\"}";
    }
    stream.append(reinterpret_cast<const char *>(data) + 2, size - 2);
    fuzz::script(reinterpret_cast<const uint8_t *>(stream.data()), stream.size());

    const long before = fuzz::outstanding();
    void *h = vuro_http_init();
    if (h == nullptr) abort();
    uint16_t port = 443;
    uint32_t body_buffer = 1u + data[1];
    vuro_http_setopt(h, VURO_HTTPOPT_HOST, const_cast<char *>("fuzz.example"));
    vuro_http_setopt(h, VURO_HTTPOPT_PORT, &port);
    vuro_http_setopt(h, VURO_HTTPOPT_BODY_BUFFER_LEN, &body_buffer);
    vuro_http_setopt(h, VURO_HTTPOPT_PRODUCT_KEY, const_cast<char *>("pk"));
    vuro_http_setopt(h, VURO_HTTPOPT_DEVICE_NAME, const_cast<char *>("dn"));
    vuro_http_setopt(h, VURO_HTTPOPT_DEVICE_SECRET, const_cast<char *>("ds"));
    vuro_http_setopt(h, VURO_HTTPOPT_RECV_HANDLER, reinterpret_cast<void *>(&touch));
    vuro_http_setopt(h, VURO_HTTPOPT_EVENT_HANDLER, reinterpret_cast<void *>(&on_event));
    if (vuro_http_auth(h) == 0) {
        const uint8_t payload[] = {'{', '}'};
        for (int i = 0; i < 2 && vuro_http_send(h, "/sys/pk/dn/thing/event/property/post", payload, 2) > 0;
             i++) {
            vuro_http_recv(h);
        }
    }
    if (vuro_http_deinit(&h) != 0 || h != nullptr) abort();
    if (fuzz::outstanding() != before) abort();  // every response path releases what it took
    return 0;
}
