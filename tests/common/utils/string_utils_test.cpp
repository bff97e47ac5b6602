// SPDX-License-Identifier: Apache-2.0
// The string helpers.
#include "string_utils.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// Runs start_with over a table of prefix and text pairs, printing both strings when a row fails.
TEST(StringTest, StartWith) {
    struct Case {
        const char *prefix;
        const char *text;
        int32_t expected;
    };
    // An empty prefix matches even empty text, case counts, and a null on either side expects 0.
    const Case cases[] = {{"s_", "s_", 1},   {"s_", "s", 0},    {"s_", "s_group", 1},
                          {"", "", 1},       {"", "abc", 1},    {"S_", "s_group", 0},
                          {"s_g", "s_x", 0}, {nullptr, "a", 0}, {"a", nullptr, 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(start_with(c.prefix, c.text), c.expected)
            << (c.prefix ? c.prefix : "(null)") << " / " << (c.text ? c.text : "(null)");
    }
}

}  // namespace
