// SPDX-License-Identifier: Apache-2.0
#include "datetime_utils.h"

#include <sys/time.h>

#include <cinttypes>
#include <cstdio>

// Turns the wall clock into whole milliseconds, dropping the leftover microseconds (5 s and 1999
// us give 5001); the text form prints that same number.
extern "C" int64_t current_ms_int(void) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000 + static_cast<int64_t>(tv.tv_usec) / 1000;
}

extern "C" char *current_ms_str(char *buf) {
    if (buf == nullptr) return nullptr;
    snprintf(buf, CURRENT_MS_STR_SIZE, "%" PRIu64, static_cast<uint64_t>(current_ms_int()));
    return buf;
}
