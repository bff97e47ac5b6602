// SPDX-License-Identifier: Apache-2.0
// core_json_value on any text and key: a found value lies inside the input.
#include <cstdlib>
#include <vector>

#include "core_string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const size_t key_len = data[0] % 16;
    if (size < 1 + key_len) return 0;
    // Exact-size copies, not terminated, so any read past the end is caught.
    std::vector<char> key(data + 1, data + 1 + key_len);
    std::vector<char> text(data + 1 + key_len, data + size);
    const char *value = nullptr;
    uint32_t value_len = 0;
    if (core_json_value(text.data(), static_cast<uint32_t>(text.size()), key.data(),
                        static_cast<uint32_t>(key.size()), &value, &value_len) == 0) {
        const char *begin = text.data();
        const char *end = begin + text.size();
        if (value < begin || value > end || value_len > static_cast<size_t>(end - value)) abort();
    }
    return 0;
}
