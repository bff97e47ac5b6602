// SPDX-License-Identifier: Apache-2.0
// The HTTP transport's masking of secrets in logged request bodies.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "http_common.h"

namespace {

// The mask covers the whole value: an escaped quote or backslash inside it
// does not end it early, so no tail of the secret leaks.
TEST(MaskJsonValue, CoversTheWholeValue) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {R"({"token":"abc"})", R"({"token":"***"})"},
        {R"({"token":"ab\"SECRET"})", R"({"token":"**********"})"},
        {R"({"token":"a\\","x":"keep"})", R"({"token":"***","x":"keep"})"},
        {R"({"token" : 12345,"x":1})", R"({"token" : *****,"x":1})"},
        {R"({"token":"ab\)", R"({"token":"***)"},  // cut short at the end of the buffer
    };
    for (auto &c : cases) {
        std::string text = c.in;
        vuro_http_detail::mask_json_value(text.data(), static_cast<uint32_t>(text.size()), "token");
        EXPECT_EQ(text, c.out) << c.in;
    }
}

}  // namespace
