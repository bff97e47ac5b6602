// SPDX-License-Identifier: Apache-2.0
// The CRC-64 of uploaded files and the parser of the store's decimal text.
#include "http2_crc64.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

// CRC-64/XZ as the file store computes it, and the server's decimal text.
TEST(Http2Crc64, MatchesTheStandardCheckValueAndParsesOnlyDecimalText) {
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(http2_crc64_update(0, check, sizeof(check)), 0x995DC9BBDF1939FAull);
    EXPECT_EQ(http2_crc64_update(http2_crc64_update(0, check, 4), check + 4, 5), 0x995DC9BBDF1939FAull);
    EXPECT_EQ(http2_crc64_update(0, nullptr, 0), 0u);
    // Continuing from any split point gives the CRC of the whole, whatever
    // the pieces' lengths and alignment.
    std::vector<uint8_t> bytes(67);
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
    const uint64_t whole = http2_crc64_update(0, bytes.data(), bytes.size());
    // The sliced tables (and, on processors that have it, the folding by
    // carry-less multiplication, 64 bytes a step) agree with the polynomial
    // computed a bit at a time, for every length through several steps of
    // each and at every alignment.
    std::vector<uint8_t> longer(1100);
    for (size_t i = 0; i < longer.size(); i++) longer[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    for (size_t start = 0; start < 8; start++) {
        uint64_t bitwise = ~0ull;
        for (size_t len = 0; start + len <= longer.size(); len++) {
            ASSERT_EQ(http2_crc64_update(0, longer.data() + start, len), ~bitwise) << start << " " << len;
            if (start + len == longer.size()) break;
            bitwise ^= longer[start + len];
            for (int k = 0; k < 8; k++)
                bitwise = (bitwise & 1) != 0 ? (bitwise >> 1) ^ 0xC96C5795D7870F42ull : bitwise >> 1;
        }
    }
    for (size_t cut = 0; cut <= 9; cut++) {
        for (size_t start = 0; start < 3; start++) {
            uint64_t c = http2_crc64_update(0, bytes.data(), start);
            c = http2_crc64_update(c, bytes.data() + start, cut);
            EXPECT_EQ(http2_crc64_update(c, bytes.data() + start + cut, bytes.size() - start - cut), whole)
                << "cut " << cut << " start " << start;
        }
    }

    struct Case {
        const char *text;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"11051210869376104954", true, 0x995DC9BBDF1939FAull},
        {"0", true, 0},
        {"18446744073709551615", true, UINT64_MAX},
        {"18446744073709551616", false, 0},
        {"", false, 0},
        {"12a", false, 0},
        {"-1", false, 0},
        {" 1", false, 0},
    };
    for (const auto &c : cases) {
        uint64_t v = 7;
        EXPECT_EQ(http2_crc64_parse(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    EXPECT_FALSE(http2_crc64_parse(nullptr, nullptr));
}

}  // namespace
