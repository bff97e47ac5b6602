// SPDX-License-Identifier: Apache-2.0
#include "string_utils.h"

#include <cstring>

// Checks the lengths first, so memcmp never reads past the end of a shorter str.
extern "C" int32_t start_with(const char *prefix, const char *str) {
    if (prefix == nullptr || str == nullptr) return 0;
    size_t plen = strlen(prefix);
    if (plen > strlen(str)) return 0;
    return memcmp(prefix, str, plen) == 0 ? 1 : 0;
}
