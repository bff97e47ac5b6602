#include "http2_crc64.h"

#include <array>

namespace {

constexpr uint64_t kReflectedPoly = 0xC96C5795D7870F42ull;

constexpr std::array<uint64_t, 256> make_table() {
    std::array<uint64_t, 256> t{};
    for (uint64_t i = 0; i < 256; i++) {
        uint64_t c = i;
        for (int k = 0; k < 8; k++) {
            c = (c & 1) != 0 ? (c >> 1) ^ kReflectedPoly : c >> 1;
        }
        t[i] = c;
    }
    return t;
}

constexpr std::array<uint64_t, 256> kTable = make_table();

}  // namespace

uint64_t http2_crc64_update(uint64_t crc, const uint8_t *data, size_t len) {
    uint64_t c = ~crc;
    for (size_t i = 0; i < len; i++) {
        c = kTable[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    }
    return ~c;
}

bool http2_crc64_parse(const char *text, uint64_t *out) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    uint64_t v = 0;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        uint64_t d = static_cast<uint64_t>(*p - '0');
        if (v > (UINT64_MAX - d) / 10) {
            return false;
        }
        v = v * 10 + d;
    }
    *out = v;
    return true;
}
