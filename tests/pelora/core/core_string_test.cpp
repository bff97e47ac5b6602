// SPDX-License-Identifier: Apache-2.0
#include "core_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_sysdep.h"

namespace {

using tarsio_test::FakeSysdep;

// Checks the conversions, text builders and parsers of core_string, mostly with tables of inputs
// and expected results. Many of these functions take or return a length instead of relying on a
// terminator, so the tests pass sizes explicitly and cut outputs to the reported length. Some
// outputs are preset to a marker value, which tells an untouched result from a written one. The
// two functions that allocate get a FakeSysdep, which counts live buffers by module name and can
// make an allocation fail.
TEST(CoreStringTest, DecimalParsing) {
    struct Case {
        std::string text;
        int32_t result;
        uint32_t value;
    } cases[] = {
        {"0", 0, 0},
        {"200", 0, 200},
        {"4294967295", 0, 4294967295u},
        {"4294967296", 0, 0},  // wraps modulo 2^32, no overflow check
        {"", 0, 0},
        {"12a4", VURO_STATE_USER_INPUT_OUT_RANGE, 77},  // output untouched
        {"-1", VURO_STATE_USER_INPUT_OUT_RANGE, 77},
    };
    for (const auto &c : cases) {
        // 77 marks an output that was not written. "12a4" fails only at its third character, and
        // the 12 read so far must not show up here.
        uint32_t out = 77;
        EXPECT_EQ(core_str2uint(c.text.data(), static_cast<uint32_t>(c.text.size()), &out), c.result)
            << c.text;
        EXPECT_EQ(out, c.value) << c.text;
    }
    uint64_t out64 = 0;
    // The largest 64-bit value, 20 digits long, must come through without wrapping.
    EXPECT_EQ(core_str2uint64("18446744073709551615", 20, &out64), 0);
    EXPECT_EQ(out64, UINT64_MAX);
    // Only the given length is read.
    EXPECT_EQ(core_str2uint64("123456", 3, &out64), 0);
    EXPECT_EQ(out64, 123u);
}

TEST(CoreStringTest, NumberToText) {
    char buf[32];
    uint8_t len = 0;
    // Captures by reference, so each call sees the current buffer and length; the length is needed
    // because the functions write no terminator.
    auto text = [&]() { return std::string(buf, len); };

    core_uint2str(0, buf, &len);
    EXPECT_EQ(text(), "0");
    core_uint2str(4294967295u, buf, &len);
    EXPECT_EQ(text(), "4294967295");
    core_uint642str(UINT64_MAX, buf, &len);
    EXPECT_EQ(text(), "18446744073709551615");
    // The magnitude 2147483648 does not fit in int32_t, so simply negating the value would
    // overflow. Ten digits and the sign give the length 11.
    core_int2str(INT32_MIN, buf, &len);
    EXPECT_EQ(text(), "-2147483648");
    EXPECT_EQ(len, 11);
    core_int2str(-7, buf, &len);
    EXPECT_EQ(text(), "-7");

    // Negative values are written as a sign and a magnitude, not in two's complement: -26 is
    // "-0x1a", not "0xffffffe6".
    struct {
        int32_t value;
        const char *text;
    } hex[] = {{0, "0x0"},
               {255, "0xff"},
               {-1, "-0x1"},
               {-26, "-0x1a"},
               {-0x7200, "-0x7200"},
               {INT32_MIN, "-0x80000000"},
               {INT32_MAX, "0x7fffffff"}};
    for (const auto &h : hex) {
        core_int2hexstr(h.value, buf, &len);
        EXPECT_EQ(text(), h.text);
    }
    // The length pointer is optional and nothing is terminated.
    std::memset(buf, 'z', sizeof(buf));
    EXPECT_EQ(core_uint2str(42, buf, nullptr), 0);
    // Reads one character past the two digits; the 'z' there shows that no terminator was written.
    EXPECT_EQ(std::string(buf, 3), "42z");
}

TEST(CoreStringTest, HexConversions) {
    const uint8_t bytes[] = {0x0A, 0xFF};
    // Four digits and a zero from the initialiser, which ends the string for EXPECT_STREQ.
    char out[5] = {0};
    core_hex2str(bytes, 2, out, 0);
    EXPECT_STREQ(out, "0AFF");
    core_hex2str(bytes, 2, out, 1);
    EXPECT_STREQ(out, "0aff");

    uint8_t back[3] = {0};
    // Upper and lower case digits may be mixed; six characters give three bytes.
    EXPECT_EQ(core_str2hex("0aFF7c", 6, back), 0);
    EXPECT_EQ(back[0], 0x0A);
    EXPECT_EQ(back[1], 0xFF);
    EXPECT_EQ(back[2], 0x7C);
    // An odd number of digits would leave half a byte, so it is refused.
    EXPECT_EQ(core_str2hex("abc", 3, back), VURO_STATE_USER_INPUT_OUT_RANGE);
}

// Only "%s" is a placeholder; other percent signs are copied as they are, even at the end of the
// format. A null text counts as empty, so "a%sb%sc" with null and "X" gives "abXc".
TEST(CoreStringTest, SprintfFillsOnlyPercentS) {
    FakeSysdep fake;
    struct Case {
        const char *fmt;
        std::vector<const char *> args;
        std::string expected;
    } cases[] = {
        {"/sys/%s/%s/thing/event/property/post", {"pk1", "dev1"}, "/sys/pk1/dev1/thing/event/property/post"},
        {"a%sb%sc", {nullptr, "X"}, "abXc"},
        {"100% sure %s", {"yes"}, "100% sure yes"},
        {"%d stays %s", {"put"}, "%d stays put"},
        {"tail %", {}, "tail %"},
        // More "%s" than texts: the surplus stays as it stands.
        {"%s and %s", {"one"}, "one and %s"},
    };
    for (const auto &c : cases) {
        char *out = nullptr;
        ASSERT_EQ(core_sprintf(fake.table(), &out, c.fmt, c.args.data(), static_cast<uint8_t>(c.args.size()),
                               "MQTT"),
                  0)
            << c.fmt;
        EXPECT_EQ(std::string(out), c.expected);
        // The result is a single buffer, filed under the module name passed in, and the caller has
        // to free it.
        EXPECT_EQ(fake.outstanding_allocations("MQTT"), 1u);
        fake.table()->core_sysdep_free(out);
    }

    // With the only allocation failing, the output pointer stays null and there is nothing to
    // free.
    fake.fail_allocation(1);
    char *out = nullptr;
    const char *args[] = {"x"};
    EXPECT_EQ(core_sprintf(fake.table(), &out, "%s", args, 1, "MQTT"), VURO_STATE_SYS_DEPEND_MALLOC_FAILED);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(fake.outstanding_allocations(), 0u);
}

TEST(CoreStringTest, StrdupReplacesAndHandlesFailure) {
    FakeSysdep fake;
    // Has to start as null, because core_strdup releases the text that dest already points to.
    char *dest = nullptr;
    ASSERT_EQ(core_strdup(fake.table(), &dest, "first", "http2"), 0);
    ASSERT_EQ(core_strdup(fake.table(), &dest, "second", "http2"), 0);
    EXPECT_STREQ(dest, "second");
    EXPECT_EQ(fake.outstanding_allocations("http2"), 1u);  // the first copy was released

    fake.fail_allocation(1);
    EXPECT_EQ(core_strdup(fake.table(), &dest, "third", "http2"), VURO_STATE_SYS_DEPEND_MALLOC_FAILED);
    // The old text is lost on failure too: "second" has been released and dest is null. A caller
    // that still needs the old value must keep its own copy.
    EXPECT_EQ(dest, nullptr);
    EXPECT_EQ(fake.outstanding_allocations(), 0u);
}

// The scanner returns a pointer into the JSON text and a length, so the value is copied out before
// a temporary argument can go away. A failed lookup also gives an empty string; only res tells it
// from an empty value.
std::string json_value(const std::string &json, const std::string &key, int32_t *res) {
    const char *value = nullptr;
    uint32_t len = 0;
    *res = core_json_value(json.data(), static_cast<uint32_t>(json.size()), key.data(),
                           static_cast<uint32_t>(key.size()), &value, &len);
    return *res == 0 ? std::string(value, len) : std::string();
}

// Strings come back without their quotes, while objects, arrays and bare words come back exactly
// as written. Nested brackets must be matched: "data" ends at its own closing brace, not at the
// one that ends "inner".
TEST(CoreStringTest, JsonValueScanner) {
    const std::string json =
        R"({"code":200,"data":{"inner":{"a":[1,2]},"b":"x"},"id":"abc-1","list":[[1],[2]],"flag":true})";
    struct Case {
        const char *key;
        int32_t result;
        const char *value;
    } cases[] = {
        {"code", 0, "200"},
        {"data", 0, R"({"inner":{"a":[1,2]},"b":"x"})"},
        {"id", 0, "abc-1"},
        {"list", 0, "[[1],[2]]"},
        {"flag", 0, "true"},
        {"de", VURO_STATE_USER_INPUT_JSON_VALUE_NOT_FOUND, ""},  // end of "code": no quote before
        {"missing", VURO_STATE_USER_INPUT_JSON_VALUE_NOT_FOUND, ""},
    };
    for (const auto &c : cases) {
        int32_t res = 0;
        EXPECT_EQ(json_value(json, c.key, &res), c.value) << c.key;
        EXPECT_EQ(res, c.result) << c.key;
    }

    int32_t res = 0;
    // The first quoted occurrence decides: a string value equal to the key fails the lookup.
    json_value(R"({"a":"id","id":"7"})", "id", &res);
    EXPECT_EQ(res, VURO_STATE_USER_INPUT_JSON_VALUE_NOT_FOUND);
    // Unterminated values fail instead of running past the text.
    for (const char *bad : {R"({"id":"abc)", R"({"id":{"a":1)", R"({"id":12)", R"({"id":)"}) {
        // The four texts end inside a string, inside an object, in a number with no delimiter
        // after it, and right after the colon.
        json_value(bad, "id", &res);
        EXPECT_EQ(res, VURO_STATE_USER_INPUT_JSON_VALUE_NOT_FOUND) << bad;
    }
}

// The zone is a signed number of hours added before the date is split up: 1704067199000 is
// 23:59:59 on 31 Dec 2023 in UTC, and with zone 8 it becomes 07:59:59 on 1 Jan 2024. The year 2000
// is divisible by 400 and so has a 29 February.
TEST(CoreStringTest, Utc2Date) {
    struct Case {
        uint64_t ms;
        int8_t zone;
        core_date_t expected;
    } cases[] = {
        {0, 8, {1970, 1, 1, 8, 0, 0, 0}},
        {951782400000ull, 0, {2000, 2, 29, 0, 0, 0, 0}},  // first ms of 29 Feb 2000
        {951782400000ull + 86400000ull, 0, {2000, 3, 1, 0, 0, 0, 0}},
        {4102444799999ull, 0, {2099, 12, 31, 23, 59, 59, 999}},
        {1700000000123ull, 8, {2023, 11, 15, 6, 13, 20, 123}},
        {1704067199000ull, 8, {2024, 1, 1, 7, 59, 59, 0}},  // year rolls over with the zone
    };
    for (const auto &c : cases) {
        core_date_t d{};
        EXPECT_EQ(core_utc2date(c.ms, c.zone, &d), 0);
        // Fields are compared one by one, so a failure names the wrong field and the input time.
        EXPECT_EQ(d.year, c.expected.year) << c.ms;
        EXPECT_EQ(d.mon, c.expected.mon) << c.ms;
        EXPECT_EQ(d.day, c.expected.day) << c.ms;
        EXPECT_EQ(d.hour, c.expected.hour) << c.ms;
        EXPECT_EQ(d.min, c.expected.min) << c.ms;
        EXPECT_EQ(d.sec, c.expected.sec) << c.ms;
        EXPECT_EQ(d.msec, c.expected.msec) << c.ms;
    }
}

}  // namespace
