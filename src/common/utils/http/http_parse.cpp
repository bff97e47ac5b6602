// SPDX-License-Identifier: Apache-2.0
// The HTTP/1.1 response parser of the HTTPS client: takes the bytes the read
// loop put into the context's receive buffer and turns them into the status,
// the header fields the client uses and the body (Content-Length or chunked).
// It does no I/O, so it can be fed any bytes (fuzz/fuzz_http_parse.cpp).
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "https_internal.h"
#include "tg_log.h"

namespace {

/* Largest status code: a status line with more is read as no status (0). */
constexpr long kStatusMax = 999;
/* Room for one token of a header line (name or value); longer ones are cut. */
constexpr size_t kTokenRoom = 256;

char *_find_crlf(char *p, char *end) {
    for (; p + 1 < end; p++) {
        if (p[0] == '\r' && p[1] == '\n') {
            return p;
        }
    }
    return nullptr;
}

/* Moves the bytes not parsed yet to the start of the receive buffer. */
void _keep_unparsed(https_context_t *hi, const char *p1) {
    long len = (hi->r_buf + hi->r_len) - p1;
    if (len < 0) {
        len = 0;
    }
    if (len > 0 && p1 != hi->r_buf) {
        std::memmove(hi->r_buf, p1, static_cast<size_t>(len));
    }
    hi->r_buf[len] = '\0';
    hi->r_len = static_cast<int32_t>(len);
}

/* Largest body the context accepts. */
int32_t _body_limit(const https_context_t *hi) {
    return hi->max_body > 0 ? hi->max_body : HTTPS_MAX_BODY_SIZE;
}

/* Strict decimal: digits only, at most `limit`. */
bool _parse_length(const char *s, int32_t limit, int32_t *out) {
    if (*s == '\0') {
        return false;
    }
    int64_t v = 0;
    for (; *s; s++) {
        if (*s < '0' || *s > '9') {
            return false;
        }
        v = v * 10 + (*s - '0');
        if (v > limit) {
            return false;
        }
    }
    *out = static_cast<int32_t>(v);
    return true;
}

int _hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Chunk-size line [p, end): hexadecimal, optionally followed by blanks or a
 * chunk extension. Sizes that do not fit a body length are refused; the
 * context's own limit is checked against the running total. */
bool _parse_chunk_size(const char *p, const char *end, int32_t *out) {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) {
        p++;
    }
    int64_t v = 0;
    int digits = 0;
    for (; p < end && _hex_digit(*p) >= 0; p++, digits++) {
        v = v * 16 + _hex_digit(*p);
        if (v > INT32_MAX - 1) {
            return false;
        }
    }
    if (digits == 0) {
        return false;
    }
    while (p < end && (*p == ' ' || *p == '\t')) {
        p++;
    }
    if (p < end && *p != ';') {
        return false;
    }
    *out = static_cast<int32_t>(v);
    return true;
}

/* Grows (or shrinks) the body buffer to content_length + 1 bytes. */
bool _resize_body(https_context_t *hi, int32_t content_length) {
    if (hi->sink != nullptr) {
        return true; /* nothing is held: the sink takes the bytes */
    }
    const size_t want = static_cast<size_t>(content_length) + 1;
    auto *p = static_cast<char *>(std::realloc(hi->body, want));
    if (p == nullptr) {
        TG_LOGE("http_parse realloc failed break loop\r\n");
        return false;
    }
    hi->body = p;
    hi->body_size = static_cast<int32_t>(want);
    if (hi->body_len > hi->body_size - 1) {
        hi->body_len = hi->body_size - 1;
    }
    hi->body[hi->body_len] = '\0';
    return true;
}

void _append_body(https_context_t *hi, const char *src, int32_t n) {
    if (hi->sink != nullptr) {
        if (n > 0 && hi->sink(hi->sink_arg, src, n) != 0) {
            hi->truncated = 1;
            return;
        }
        hi->body_len += n;
        return;
    }
    int32_t room = hi->body_size - 1 - hi->body_len;
    if (room < 0) {
        room = 0;
    }
    int32_t k = n < room ? n : room;
    if (k > 0) {
        std::memcpy(hi->body + hi->body_len, src, static_cast<size_t>(k));
        hi->body_len += k;
    }
    if (hi->body_size > 0) {
        hi->body[hi->body_len] = '\0';
    }
    if (k < n) {
        hi->truncated = 1;
    }
}

/* Whether text starts with prefix, letters in any case. */
template <size_t N>
bool _starts_with(const char *text, const char (&prefix)[N]) {
    return strncasecmp(text, prefix, N - 1) == 0;
}

/* Returns the position after the token, or null when there is none. */
const char *_strtoken(const char *src, char *dst, int size) {
    while (*src == ' ' || *src == '\t') {
        src++;
    }
    if (*src == '\0' || *src == '\n') {
        return nullptr;
    }
    const char *p = src;
    while (*p != '\0' && *p != ' ' && *p != '\n') {
        p++;
    }
    const char *e = p;
    while (e > src && e[-1] == '\t') {
        e--;
    }
    http1::copy_text(dst, static_cast<size_t>(size), src, static_cast<size_t>(e - src));
    return *p == ' ' ? p + 1 : p;
}

void _http_header(https_context_t *hi, const char *line) {
    char t1[kTokenRoom];
    char t2[kTokenRoom];
    const char *p = _strtoken(line, t1, sizeof(t1));
    if (p == nullptr || _strtoken(p, t2, sizeof(t2)) == nullptr) {
        return;
    }
    if (_starts_with(t1, "HTTP")) {
        const long v = std::strtol(t2, nullptr, 10);
        hi->response.status = (v < 0 || v > kStatusMax) ? 0 : static_cast<int32_t>(v);
    } else if (_starts_with(t1, "set-cookie:")) {
        http1::copy_text(hi->response.cookie, sizeof(hi->response.cookie), t2, std::strlen(t2));
    } else if (_starts_with(t1, "location:")) {
        http1::copy_text(hi->response.location, sizeof(hi->response.location), t2, std::strlen(t2));
    } else if (_starts_with(t1, "content-length:")) {
        int32_t v = 0;
        if (_parse_length(t2, INT32_MAX - 1, &v)) {
            hi->response.content_length = v;
            if (v > _body_limit(hi)) {
                /* Refused before a byte of it is held. */
                TG_LOGE("http_parse body of %ld bytes exceeds the limit of %ld bytes\r\n",
                        static_cast<long>(v), static_cast<long>(_body_limit(hi)));
                hi->bad_length = 1;
            }
        } else {
            TG_LOGE("http_parse invalid content-length: %s\r\n", t2);
            hi->bad_length = 1;
        }
    } else if (_starts_with(t1, "transfer-encoding:")) {
        if (_starts_with(t2, "chunked")) {
            hi->response.chunked = 1;
        }
    } else if (_starts_with(t1, "connection:")) {
        if (_starts_with(t2, "close")) {
            hi->response.close = 1;
        }
    }
}

}  // namespace

namespace http1 {

void copy_text(char *dst, size_t room, const char *src, size_t len) {
    if (room == 0) {
        return;
    }
    if (len > room - 1) {
        len = room - 1;
    }
    std::memcpy(dst, src, len);
    dst[len] = '\0';
}

}  // namespace http1

extern "C" int http_parse(https_context_t *hi) {
    if (hi->r_len <= 0) {
        return -1;
    }
    char *p1 = hi->r_buf;
    char *end = hi->r_buf + hi->r_len;
    for (;;) {
        if (!hi->header_end) {
            char *p2 = _find_crlf(p1, end);
            if (p2 == nullptr) {
                _keep_unparsed(hi, p1);
                return 0;
            }
            long len = p2 - p1;
            if (len > 0) {
                *p2 = '\0';
                TG_LOGD("header: %s(%ld)\r\n", p1, len);
                _http_header(hi, p1);
                p1 = p2 + 2;
                if (hi->bad_length) {
                    return -1;
                }
                continue;
            }
            p1 = p2 + 2;
            hi->header_end = 1;
            TG_LOGD("header_end .... \r\n");
            if (hi->response.chunked) {
                /* Chunk sizes alone make up the body length. */
                hi->response.content_length = 0;
                hi->length = -1;
            } else {
                hi->length = hi->response.content_length;
                if (!_resize_body(hi, hi->response.content_length) &&
                    hi->response.content_length > hi->body_size - 1) {
                    hi->truncated = 1; /* the body cannot be held whole */
                    return -1;
                }
            }
            continue;
        }

        if (hi->response.chunked && hi->length == -1) {
            if (p1 >= end) {
                hi->r_len = 0;
                hi->r_buf[0] = '\0';
                return 0;
            }
            char *p2 = _find_crlf(p1, end);
            if (p2 == nullptr) {
                _keep_unparsed(hi, p1);
                return 0;
            }
            int32_t size = 0;
            if (!_parse_chunk_size(p1, p2, &size)) {
                TG_LOGE("http_parse invalid chunk size\r\n");
                hi->bad_length = 1;
                return -1;
            }
            p1 = p2 + 2;
            if (size == 0) {
                hi->response.chunked = 0;
                hi->length = 0;
                continue;
            }
            if (size > _body_limit(hi) - hi->response.content_length) {
                TG_LOGE("http_parse chunked body exceeds %d bytes\r\n", static_cast<int>(_body_limit(hi)));
                hi->bad_length = 1;
                return -1;
            }
            hi->response.content_length += size;
            if (!_resize_body(hi, hi->response.content_length)) {
                hi->truncated = 1;
                return -1;
            }
            hi->length = size;
            continue;
        }

        if (hi->length > 0) {
            const auto avail = static_cast<int32_t>(end - p1);
            int32_t n = avail < hi->length ? avail : hi->length;
            _append_body(hi, p1, n);
            if (hi->truncated && hi->sink != nullptr) {
                return -1; /* the sink could not take them: nothing more to read for */
            }
            if (avail <= hi->length) {
                hi->length -= avail;
                hi->r_len = 0;
                hi->r_buf[0] = '\0';
                if (!hi->response.chunked && hi->length <= 0) {
                    hi->complete = 1;
                    return 1;
                }
                return 0;
            }
            p1 += n;
            hi->length = 0;
            if (!hi->response.chunked) {
                hi->complete = 1; /* the body is whole; what follows it is not ours */
                return -1;
            }
            continue;
        }

        /* remaining 0 or less */
        if (!hi->response.chunked) {
            hi->complete = 1;
            return 1;
        }
        long unparsed = end - p1;
        if (unparsed < 2) {
            _keep_unparsed(hi, p1);
            return 0;
        }
        if (p1[0] != '\r' || p1[1] != '\n') {
            TG_LOGE("http_parse chunk not followed by CRLF\r\n");
            hi->bad_length = 1;
            return -1;
        }
        p1 += 2;
        hi->length = -1;
    }
}
