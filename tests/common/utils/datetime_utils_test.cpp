// SPDX-License-Identifier: Apache-2.0
// The clock helpers: the current time in milliseconds, as a number and as text.
#include "datetime_utils.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

TEST(DatetimeTest, MillisecondsAsNumberAndText) {
    struct timeval before;
    gettimeofday(&before, nullptr);
    int64_t ms = current_ms_int();
    int64_t lower = static_cast<int64_t>(before.tv_sec) * 1000 + before.tv_usec / 1000;
    EXPECT_GE(ms, lower);
    EXPECT_LT(ms, lower + 1000);

    char buf[CURRENT_MS_STR_SIZE];
    EXPECT_EQ(current_ms_str(buf), buf);
    ASSERT_EQ(strlen(buf), 13u);  // until the year 2286
    int64_t parsed = strtoll(buf, nullptr, 10);
    EXPECT_GE(parsed, ms);
    EXPECT_LT(parsed, ms + 1000);
}

}  // namespace
