// SPDX-License-Identifier: Apache-2.0
// The HTTP response parser on arbitrary server bytes, split into reads the
// way the client's read loop delivers them. Checks that the body stays inside
// its buffer and stays terminated, and that a size past its bound is flagged.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "https.h"
#include "tg_log.h"

extern "C" const char *kor_tg_ca_cert = "";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = (log_set_level(LOG_LEVEL_ERROR + 1), true);
    (void)quiet;
    if (size < 1) {
        return 0;
    }
    // First byte: read size (1..64); the rest: what the server sends.
    const size_t step = (size_t)(data[0] % 64) + 1;
    data++;
    size--;

    static https_context_t hi;
    http_init(&hi, 1);
    hi.body = (char *)malloc(16);
    hi.body_size = 16;
    hi.body[0] = '\0';
    size_t off = 0;
    while (off < size) {
        size_t room = (size_t)(HTTPS_RECV_BUF_SIZE - hi.r_len);
        size_t n = size - off < step ? size - off : step;
        if (n > room) {
            n = room;
        }
        if (n == 0) {
            break;  // no room left: the client ends as if the peer closed
        }
        memcpy(hi.r_buf + hi.r_len, data + off, n);
        off += n;
        hi.r_len += (int32_t)n;
        hi.r_buf[hi.r_len] = '\0';
        int r = http_parse(&hi);
        if (hi.r_len < 0 || hi.r_len > HTTPS_RECV_BUF_SIZE || hi.body_len < 0 ||
            hi.body_len >= hi.body_size || hi.body[hi.body_len] != '\0' || hi.response.content_length < 0 ||
            (hi.response.content_length > HTTPS_MAX_BODY_SIZE && !hi.bad_length)) {
            abort();
        }
        if (r != 0) {
            break;
        }
    }
    free(hi.body);
    return 0;
}
