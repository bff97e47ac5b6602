// SPDX-License-Identifier: Apache-2.0
#include "http2_crc64.h"

#include <array>

namespace {

constexpr uint64_t kReflectedPoly = 0xC96C5795D7870F42ull;

// Slicing: kTables[k][b] is the CRC of byte b followed by k zero bytes, so
// that a whole block of bytes is folded in per step with independent table
// look-ups (an upload's whole body is checked as it goes out, so this is on
// every upload's path). Sixteen bytes per step where 64-bit words are native
// (about three times the four-byte form's rate); four on 32-bit targets,
// where the wider forms split every 64-bit step into pairs of instructions
// and measured no faster under emulation, and 32 KiB of tables would crowd
// a small data cache.
constexpr size_t kSlices = sizeof(void *) >= 8 ? 16 : 4;
using Table = std::array<uint64_t, 256>;

constexpr std::array<Table, kSlices> make_tables() {
    std::array<Table, kSlices> t{};
    for (uint64_t i = 0; i < 256; i++) {
        uint64_t c = i;
        for (int k = 0; k < 8; k++) {
            c = (c & 1) != 0 ? (c >> 1) ^ kReflectedPoly : c >> 1;
        }
        t[0][i] = c;
    }
    for (size_t k = 1; k < kSlices; k++) {
        for (size_t i = 0; i < 256; i++) {
            t[k][i] = t[0][t[k - 1][i] & 0xFF] ^ (t[k - 1][i] >> 8);
        }
    }
    return t;
}

constexpr std::array<Table, kSlices> kTables = make_tables();

// Eight bytes as a little-endian word, whatever the host's byte order and
// the address's alignment (compilers make one load of it where they can).
inline uint64_t load_le64(const uint8_t *p) {
    return static_cast<uint64_t>(p[0]) | (static_cast<uint64_t>(p[1]) << 8) |
           (static_cast<uint64_t>(p[2]) << 16) | (static_cast<uint64_t>(p[3]) << 24) |
           (static_cast<uint64_t>(p[4]) << 32) | (static_cast<uint64_t>(p[5]) << 40) |
           (static_cast<uint64_t>(p[6]) << 48) | (static_cast<uint64_t>(p[7]) << 56);
}

// The eight bytes of x, the first of them followed by base + 7 more bytes
// before the block's end, looked up in their tables.
inline uint64_t fold8(uint64_t x, size_t base) {
    return kTables[base + 7][x & 0xFF] ^ kTables[base + 6][(x >> 8) & 0xFF] ^
           kTables[base + 5][(x >> 16) & 0xFF] ^ kTables[base + 4][(x >> 24) & 0xFF] ^
           kTables[base + 3][(x >> 32) & 0xFF] ^ kTables[base + 2][(x >> 40) & 0xFF] ^
           kTables[base + 1][(x >> 48) & 0xFF] ^ kTables[base][x >> 56];
}

}  // namespace

uint64_t http2_crc64_update(uint64_t crc, const uint8_t *data, size_t len) {
    uint64_t c = ~crc;
    if constexpr (kSlices == 16) {
        for (; len >= 16; data += 16, len -= 16) {
            // The second word does not depend on the running CRC: its
            // look-ups overlap the first word's.
            const uint64_t second = fold8(load_le64(data + 8), 0);
            c = second ^ fold8(c ^ load_le64(data), 8);
        }
    } else {
        for (; len >= 4; data += 4, len -= 4) {
            const uint32_t x =
                static_cast<uint32_t>(c) ^
                (static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
                 (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 24));
            c = (c >> 32) ^ kTables[3][x & 0xFF] ^ kTables[2][(x >> 8) & 0xFF] ^
                kTables[1][(x >> 16) & 0xFF] ^ kTables[0][x >> 24];
        }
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
