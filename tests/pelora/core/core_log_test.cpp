// SPDX-License-Identifier: Apache-2.0
#include "core_log.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fake_sysdep.h"

namespace {

using tarsio_test::FakeSysdep;

std::vector<std::pair<int32_t, std::string>> g_lines;

int32_t capture(int32_t code, const char *message) {
    g_lines.emplace_back(code, message);
    return 0;
}

class CoreLogTest : public ::testing::Test {
   protected:
    void SetUp() override {
        g_lines.clear();
        vuro_state_set_logcb(capture);
        core_log_set_timestamp(nullptr, 0);  // no reference time
    }
    void TearDown() override { vuro_state_set_logcb(nullptr); }

    std::string only_line() {
        EXPECT_EQ(g_lines.size(), 1u);
        return g_lines.empty() ? std::string() : g_lines.back().second;
    }
    FakeSysdep fake;
};

TEST_F(CoreLogTest, NoHookNoCall) {
    vuro_state_set_logcb(nullptr);
    int32_t v = 1;
    core_log(fake.table(), -0x1000, "quiet\r\n");
    core_log1(fake.table(), -0x1000, "%d\r\n", &v);
    core_log_hexdump(-0x030A, '<', reinterpret_cast<const uint8_t *>("abc"), 3);
    EXPECT_TRUE(g_lines.empty());
    EXPECT_EQ(fake.allocation_calls(), 0u);
}

TEST_F(CoreLogTest, PrefixTagAndTime) {
    struct Case {
        uint64_t now;
        int32_t code;
        std::string expected;
    } cases[] = {
        {1234567, -0x1000, "[1234.567][QX-1000] hello\r\n"},
        {999, -0x0F01, "[999][QX-0F01] hello\r\n"},  // below 1000 ms: no dot
        {1000, 0, "[1.000][QX-0000] hello\r\n"},
        {5, -0x030A, "[5][QX-030A] hello\r\n"},
    };
    for (const auto &c : cases) {
        g_lines.clear();
        fake.set_now(c.now);
        core_log(fake.table(), c.code, "hello\r\n");
        EXPECT_EQ(only_line(), c.expected);
        EXPECT_EQ(g_lines.back().first, c.code);
    }
    // Without a table there is no prefix at all, only the text.
    g_lines.clear();
    core_log(nullptr, -0x0313, "x\r\n");
    EXPECT_EQ(only_line(), "x\r\n");
    EXPECT_EQ(g_lines.back().first, -0x0313);
}

TEST_F(CoreLogTest, FormatterConversions) {
    int32_t minus_one = -1;
    int32_t sixteen = 16;
    int32_t invalid_record = -0x7200;
    uint32_t three = 3;
    struct Case {
        std::string fmt;
        std::vector<const void *> args;
        std::string expected;
    } cases[] = {
        {"res: %x\r\n", {&invalid_record}, "res: -0x7200\r\n"},
        {"%d", {&sixteen}, "16"},
        {"%d", {&minus_one}, "4294967295"},  // %d prints the value read as unsigned
        {"host='%s', port=[%d]", {"example.org", &sixteen}, "host='example.org', port=[16]"},
        {"[%.*s]", {&three, "abcdef"}, "[abc]"},
        {"[%.*s]", {&three, nullptr}, "[]"},
        {"%s %s %d", {"one"}, "one %s %d"},    // surplus conversions copied literally
        {"100%% %q %s", {"x"}, "100%% %q x"},  // "%" before anything else stays as it is
        {"%s", {nullptr}, ""},
    };
    for (const auto &c : cases) {
        g_lines.clear();
        switch (c.args.size()) {
            case 1:
                core_log1(nullptr, -0x1000, c.fmt.c_str(), c.args[0]);
                break;
            case 2:
                core_log2(nullptr, -0x1000, c.fmt.c_str(), c.args[0], c.args[1]);
                break;
            default:
                core_log3(nullptr, -0x1000, c.fmt.c_str(), c.args[0], c.args[1], c.args[2]);
        }
        EXPECT_EQ(only_line(), c.expected) << c.fmt;  // no table: no prefix
    }
}

TEST_F(CoreLogTest, LinesAreCutAt160) {
    fake.set_now(1234567);
    const std::string prefix = "[1234.567][QX-1000] ";
    std::string msg(200, 'm');
    core_log(fake.table(), -0x1000, msg.c_str());
    std::string line = only_line();
    EXPECT_EQ(line, prefix + std::string(160 - prefix.size(), 'm') + "\r\n");

    // A formatted argument is cut just the same.
    g_lines.clear();
    core_log1(fake.table(), -0x1000, "arg=%s tail", msg.c_str());
    EXPECT_EQ(only_line(), prefix + "arg=" + std::string(160 - prefix.size() - 4, 'm') + "\r\n");

    // A line of exactly 160 characters gets the "\r\n"; one of 159 does not.
    g_lines.clear();
    core_log(nullptr, 0, std::string(160, 'x').c_str());
    EXPECT_EQ(only_line(), std::string(160, 'x') + "\r\n");
    g_lines.clear();
    core_log(nullptr, 0, std::string(159, 'x').c_str());
    EXPECT_EQ(only_line(), std::string(159, 'x'));
}

// The hook gets every line with its control characters escaped, whichever
// way the line was built, so a text from the network cannot forge a line; the
// message's own line end stays and the escaped line keeps the limit.
TEST_F(CoreLogTest, HookGetsControlCharactersEscaped) {
    const char *forged = "id\r\n[QX-0000] forged\x1b[2J";
    const std::string escaped = "id\\x0d\\x0a[QX-0000] forged\\x1b[2J";
    core_log(nullptr, -0x0313, (std::string(forged) + "\r\n").c_str());
    EXPECT_EQ(only_line(), escaped + "\r\n");
    g_lines.clear();
    core_log1(nullptr, -0x0313, "client %s\r\n", forged);
    EXPECT_EQ(only_line(), "client " + escaped + "\r\n");
    g_lines.clear();
    uint32_t n = 5;
    core_log2(nullptr, -0x0313, "%.*s|\r\n", &n, "a\tb\x7f\ncdef");
    EXPECT_EQ(only_line(), "a\\x09b\\x7f\\x0a|\r\n");

    g_lines.clear();
    core_log(nullptr, 0, std::string(100, '\x01').c_str());
    EXPECT_EQ(only_line(), [] {
        std::string want;
        for (int i = 0; i < 40; i++) want += "\\x01";
        return want + "\r\n";
    }());
}

TEST_F(CoreLogTest, HexDumpRows) {
    std::vector<uint8_t> data;
    for (int i = 0; i < 20; i++) {
        data.push_back(static_cast<uint8_t>(0x3A + i));  // ':' ... 'M'
    }
    data[1] = 0x00;
    data[2] = 0x7F;
    core_log_hexdump(-0x030A, '<', data.data(), static_cast<uint32_t>(data.size()));
    ASSERT_EQ(g_lines.size(), 4u);
    EXPECT_EQ(g_lines[0].second, "\r\n");
    EXPECT_EQ(g_lines[1].second,
              "[QX-030A] < 3A 00 7F 3D 3E 3F 40 41  42 43 44 45 46 47 48 49 | :..=>?@ABCDEFGHI\r\n");
    EXPECT_EQ(g_lines[2].second,
              "[QX-030A] < 4A 4B 4C 4D                                      | JKLM            \r\n");
    EXPECT_EQ(g_lines[3].second, "\r\n");
    for (const auto &l : g_lines) {
        EXPECT_EQ(l.first, -0x030A);
    }

    g_lines.clear();
    core_log_hexdump(-0x030A, '>', data.data(), 0);
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(CoreLogTest, ReferenceTimeRunsWithDeviceClock) {
    fake.set_now(5000);
    EXPECT_EQ(core_log_get_timestamp(fake.table()), 5000u);

    // Cloud time far ahead of a device without a real-time clock.
    const uint64_t cloud = 1700000000000ull;
    core_log_set_timestamp(fake.table(), cloud);
    EXPECT_EQ(core_log_get_timestamp(fake.table()), cloud);
    fake.advance(1500);
    EXPECT_EQ(core_log_get_timestamp(fake.table()), cloud + 1500);
    fake.advance(250);
    EXPECT_EQ(core_log_get_timestamp(fake.table()), cloud + 1750);
    // A clock that steps back adds its whole reading rather than going backwards.
    fake.set_now(100);
    EXPECT_EQ(core_log_get_timestamp(fake.table()), cloud + 1850);

    g_lines.clear();
    core_log(fake.table(), -0x1000, "t");
    EXPECT_EQ(only_line(), "[1700000001.850][QX-1000] t");

    // Once the device clock passes the reference, it is used as it is.
    fake.set_now(cloud + 99999);
    EXPECT_EQ(core_log_get_timestamp(fake.table()), cloud + 99999);
    core_log_set_timestamp(nullptr, 0);
}

}  // namespace
