#include "http2_crc64.h"

#include <array>

namespace {

constexpr uint64_t kReflectedPoly = 0xC96C5795D7870F42ull;

// Four tables: kTables[k][b] is the CRC of byte b followed by k zero bytes,
// so that four bytes are folded in per step (an upload's whole body is
// checked after its last answer, so this is on every upload's critical path).
using Table = std::array<uint64_t, 256>;

constexpr std::array<Table, 4> make_tables() {
    std::array<Table, 4> t{};
    for (uint64_t i = 0; i < 256; i++) {
        uint64_t c = i;
        for (int k = 0; k < 8; k++) {
            c = (c & 1) != 0 ? (c >> 1) ^ kReflectedPoly : c >> 1;
        }
        t[0][i] = c;
    }
    for (size_t k = 1; k < 4; k++) {
        for (size_t i = 0; i < 256; i++) {
            t[k][i] = t[0][t[k - 1][i] & 0xFF] ^ (t[k - 1][i] >> 8);
        }
    }
    return t;
}

constexpr std::array<Table, 4> kTables = make_tables();

}  // namespace

uint64_t http2_crc64_update(uint64_t crc, const uint8_t *data, size_t len) {
    uint64_t c = ~crc;
    for (; len >= 4; data += 4, len -= 4) {
        uint32_t x = static_cast<uint32_t>(c) ^
                     (static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
                      (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 24));
        c = (c >> 32) ^ kTables[3][x & 0xFF] ^ kTables[2][(x >> 8) & 0xFF] ^ kTables[1][(x >> 16) & 0xFF] ^
            kTables[0][x >> 24];
    }
    for (; len > 0; data++, len--) {
        c = kTables[0][(c ^ *data) & 0xFF] ^ (c >> 8);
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
