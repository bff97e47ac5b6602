// SPDX-License-Identifier: Apache-2.0
#include "json_escape.h"

#include <cstdio>

namespace {

// Escape sequence for c, or null when c stands for itself.
const char *short_escape(unsigned char c) {
    // Each sequence is exactly two characters long: json_escaped_len adds 2 for it and json_escape
    // copies e[0] and e[1].
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\b':
            return "\\b";
        case '\f':
            return "\\f";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        default:
            return nullptr;
    }
}

}  // namespace

// Must sort bytes into the same three cases as json_escape, or the buffer size is wrong. The
// letter a, a newline and byte 0x01 give 1 + 2 + 6 = 9.
extern "C" size_t json_escaped_len(const char *text) {
    size_t n = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; ++p) {
        if (short_escape(*p) != nullptr) {
            n += 2;
        } else if (*p < 0x20) {
            n += 6;
        } else {
            n += 1;
        }
    }
    return n;
}

extern "C" char *json_escape(const char *text, char *out) {
    char *o = out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; ++p) {
        if (const char *e = short_escape(*p)) {
            *o++ = e[0];
            *o++ = e[1];
        } else if (*p < 0x20) {
            std::snprintf(o, 7, "\\u%04x", *p);
            o += 6;
        } else {
            *o++ = static_cast<char>(*p);
        }
    }
    *o = '\0';
    return out;
}
