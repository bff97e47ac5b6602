// SPDX-License-Identifier: Apache-2.0
// Heap texts are handed on whole or not at all.
#include "format_heap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

struct FreeText {
    void operator()(char *p) const { std::free(p); }
};
using Text = std::unique_ptr<char, FreeText>;

TEST(FormatHeapTest, TextThatFitsComesOutWholeAndTooSmallABoundGivesNone) {
    const std::string whole = R"({"StoreID": "abc", "SyncPicStatus": 1})";
    struct Case {
        size_t size;
        bool whole;
    };
    // One byte more than the text holds its terminator; one less would cut the JSON.
    const Case cases[] = {
        {whole.size() + 1, true}, {whole.size() + 64, true}, {whole.size(), false}, {1, false}, {0, false}};
    for (const Case &c : cases) {
        Text out(format_heap(c.size, R"({"StoreID": "%s", "SyncPicStatus": %d})", "abc", 1));
        if (c.whole) {
            ASSERT_NE(out, nullptr) << c.size;
            EXPECT_EQ(std::string(out.get()), whole) << c.size;
        } else {
            EXPECT_EQ(out, nullptr) << c.size;
        }
    }
}

TEST(FormatHeapTest, EncodingErrorGivesNone) {
    // A wide character the C locale cannot represent.
    const wchar_t wide[] = {static_cast<wchar_t>(0x00E9), 0};
    EXPECT_EQ(Text(format_heap(64, "%ls", wide)), nullptr);
}

TEST(FormatHeapTest, DecimalRoomHoldsTheLongestNumber) {
    char text[64];
    EXPECT_EQ(static_cast<size_t>(std::snprintf(text, sizeof(text), "%d", INT32_MIN)),
              kDecimalTextMax<int32_t>);
    EXPECT_EQ(static_cast<size_t>(
                  std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(UINT64_MAX))),
              kDecimalTextMax<uint64_t>);
}

}  // namespace
