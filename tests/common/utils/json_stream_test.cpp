// SPDX-License-Identifier: Apache-2.0
// The streaming JSON pass: the texts it accepts.
#include "json_stream.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>

namespace {

// Whether a text is refused does not depend on the reader: the streaming pass
// takes exactly what cJSON_Parse takes, for texts cut and changed at random.
TEST(JsonStream, AcceptsExactlyWhatCjsonAccepts) {
    const char *const bases[] = {
        "{\"a\":[1,2,{\"b\":\"x\\u00e9\\ud83d\\ude00\"}],\"c\":-1.5e3,\"d\":true,\"e\":null}",
        "[\"s\\n\\t\\/\",0,01,-0.5,1.,2e+5,{}]",
        "{\"k\":\"\\ud800\\udc00\",\"l\":\"\\udc00\"}",
        " \x01{\"raw\":\"a\x02b\"}\x05 ",
        "\xef\xbb\xbf{\"bom\":1}",
        "{\"x\":-}",
        "{\"num\":1e400,\"neg\":-.5}",
        "\"just a string\" trailing",
    };
    // The fixed seed yields the same texts on every run, so a mismatch can be reproduced.
    std::mt19937 rng(7);
    int accepted = 0, refused = 0;
    for (const char *base : bases) {
        for (int i = 0; i < 400; i++) {
            std::string t = base;
            // Pass 0 tests the base as it stands; each later pass starts from a fresh copy and
            // makes one change at an existing position, so no base may be empty.
            if (i > 0) {
                int k = static_cast<int>(rng() % 4);
                size_t at = rng() % t.size();
                if (k == 0) t = t.substr(0, at);
                // The literal has 19 characters, so index 19 picks its terminating NUL:
                // cJSON_Parse then reads only what precedes that byte, while scan is handed the
                // std::string.
                if (k == 1) t.insert(at, 1, "\"\\{}[],:-.0eE+u\x01 x\xff"[rng() % 20]);
                if (k == 2) t.erase(at, 1);
                if (k == 3) t[at] = "\"\\{}[],:-.0eE+u\x01 x\xff"[rng() % 20];
            }
            cJSON *doc = cJSON_Parse(t.c_str());
            const bool want = doc != nullptr;
            // Freed before the assertion, which leaves the test at the first mismatch.
            cJSON_Delete(doc);
            json_stream::Kind root;
            const bool got =
                json_stream::scan(json_stream::Source::text(t), nullptr, 0, nullptr, &root, nullptr);
            ASSERT_EQ(want, got) << "text: " << t;
            (want ? accepted : refused)++;
        }
    }
    // Of 3200 texts (8 bases, 400 passes each), both outcomes must be frequent, or agreement would
    // prove little.
    EXPECT_GT(accepted, 100);
    EXPECT_GT(refused, 100);
    // Nesting: cJSON's own limit.
    for (int depth : {CJSON_NESTING_LIMIT, CJSON_NESTING_LIMIT + 1}) {
        // The brackets balance, so only the depth can decide between acceptance and refusal.
        std::string t =
            std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
        cJSON *doc = cJSON_Parse(t.c_str());
        EXPECT_EQ(doc != nullptr,
                  json_stream::scan(json_stream::Source::text(t), nullptr, 0, nullptr, nullptr))
            << depth;
        cJSON_Delete(doc);
    }
}

}  // namespace
