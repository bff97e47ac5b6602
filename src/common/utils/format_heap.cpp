// SPDX-License-Identifier: Apache-2.0
#include "format_heap.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "tg_log.h"

char *format_heap(size_t size, const char *fmt, ...) {
    if (size == 0 || fmt == nullptr) return nullptr;
    char *out = static_cast<char *>(std::calloc(1, size));
    if (out == nullptr) return nullptr;
    va_list ap;
    va_start(ap, fmt);
    const int written = std::vsnprintf(out, size, fmt, ap);
    va_end(ap);
    if (written < 0 || static_cast<size_t>(written) >= size) {
        // The bound was computed from the template: a miss means the template
        // and its bound drifted apart, and the cut text must not go out.
        if (written < 0) {
            TG_LOGE("format_heap: formatting \"%s\" failed\r\n", fmt);
        } else {
            TG_LOGE("format_heap: \"%s\" needs %d bytes, the bound is %zu\r\n", fmt, written + 1, size);
        }
        std::free(out);
        return nullptr;
    }
    return out;
}
