// SPDX-License-Identifier: Apache-2.0
#include "http2_crc64.h"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// The table steps on the register c (the CRC before its final inversion).
uint64_t table_update(uint64_t c, const uint8_t *data, size_t len) {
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
    return c;
}

#if defined(__x86_64__)
// Folding with carry-less multiplication (x86-64 processors with PCLMULQDQ):
// a 128-bit block A followed by n bits equals, modulo the polynomial, A's
// upper half times x^(n+64) plus its lower half times x^n, each product 128
// bits wide; so blocks are folded forward into the next ones and only the
// last 16 bytes go through the tables. Bit-reflected like the CRC itself, so
// each constant is x^(n-1) mod P, reflected (the product of two reflected
// 64-bit values comes out shifted by one).
constexpr size_t kFoldBlock = 16;
constexpr size_t kFoldLanes = 4;  // blocks folded side by side (64 bytes per step)
constexpr long long kFold128Hi = static_cast<long long>(0xe05dd497ca393ae4ull);  // x^191 mod P
constexpr long long kFold128Lo = static_cast<long long>(0xdabe95afc7875f40ull);  // x^127 mod P
constexpr long long kFold512Hi = static_cast<long long>(0x6ae3efbb9dd441f3ull);  // x^575 mod P
constexpr long long kFold512Lo = static_cast<long long>(0x081f6054a7842df4ull);  // x^511 mod P

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i a, __m128i k, __m128i next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11)),
                         next);
}

// The register after len bytes (len at least 2 * kFoldBlock).
__attribute__((target("pclmul,sse2"))) uint64_t clmul_update(uint64_t c, const uint8_t *data, size_t len) {
    auto load = [](const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); };
    __m128i x0 = _mm_xor_si128(load(data), _mm_cvtsi64_si128(static_cast<long long>(c)));
    data += kFoldBlock;
    len -= kFoldBlock;
    if (len >= kFoldBlock * kFoldLanes) {
        const __m128i k512 = _mm_set_epi64x(kFold512Lo, kFold512Hi);
        __m128i x1 = load(data);
        __m128i x2 = load(data + kFoldBlock);
        __m128i x3 = load(data + 2 * kFoldBlock);
        data += 3 * kFoldBlock;
        len -= 3 * kFoldBlock;
        for (; len >= kFoldBlock * kFoldLanes;
             data += kFoldBlock * kFoldLanes, len -= kFoldBlock * kFoldLanes) {
            x0 = fold(x0, k512, load(data));
            x1 = fold(x1, k512, load(data + kFoldBlock));
            x2 = fold(x2, k512, load(data + 2 * kFoldBlock));
            x3 = fold(x3, k512, load(data + 3 * kFoldBlock));
        }
        const __m128i k128 = _mm_set_epi64x(kFold128Lo, kFold128Hi);
        x0 = fold(fold(fold(x0, k128, x1), k128, x2), k128, x3);
    }
    const __m128i k128 = _mm_set_epi64x(kFold128Lo, kFold128Hi);
    for (; len >= kFoldBlock; data += kFoldBlock, len -= kFoldBlock) {
        x0 = fold(x0, k128, load(data));
    }
    // The last block (its CRC from a zero register) and the tail.
    alignas(16) uint8_t last[kFoldBlock];
    _mm_store_si128(reinterpret_cast<__m128i *>(last), x0);
    return table_update(table_update(0, last, kFoldBlock), data, len);
}

bool has_clmul() {
    static const bool yes = __builtin_cpu_supports("pclmul") != 0 && __builtin_cpu_supports("sse2") != 0;
    return yes;
}
#endif

}  // namespace

uint64_t http2_crc64_update(uint64_t crc, const uint8_t *data, size_t len) {
    const uint64_t c = ~crc;
#if defined(__x86_64__)
    if (len >= 2 * kFoldBlock && has_clmul()) {
        return ~clmul_update(c, data, len);
    }
#endif
    return ~table_update(c, data, len);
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
