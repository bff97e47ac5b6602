// SPDX-License-Identifier: Apache-2.0
#include "tg_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "log_file.h"
#include "scratch_io.h"
#include "vuro_mqtt.h"

namespace fs = std::filesystem;
using scratch::StderrCapture;

namespace {

// Every digit becomes '9', so time stamps and line numbers compare as a shape.
std::string digits_masked(std::string s) {
    for (char &ch : s) {
        if (ch >= '0' && ch <= '9') ch = '9';
    }
    return s;
}

class TgLogTest : public ::testing::Test {
   protected:
    void SetUp() override { reset(); }
    void TearDown() override {
        log_destroy();
        reset();
    }
    static void reset() {
        g_log_lvl = LOG_LEVEL_DEBUG;
        g_store_type = LOG_STORE_CONSOLE;
        g_out_mode = 2;
    }
};

TEST_F(TgLogTest, PrefixFormatsOfTheThreeModes) {
    struct Case {
        int32_t mode;
        const char *file;
        std::string expected;  // without the mode-2 time stamp
    };
    const Case cases[] = {
        {1, "/a/b/unit.cpp", "[TG-SDK] unit.cpp-\b:42 hello 7\n"},
        {1, "plain.cpp", "[TG-SDK] plain.cpp-\b:42 hello 7\n"},
        {1, nullptr, "[TG-SDK] \b-\b:42 hello 7\n"},
        {0, "/a/b/unit.cpp", "[TG-SDK] \b:42 hello 7\n"},
        {5, "/a/b/unit.cpp", "hello 7\n"},
    };
    for (const Case &c : cases) {
        g_out_mode = c.mode;
        StderrCapture cap;
        log_print(LOG_LEVEL_INFO, nullptr, c.file, "fn", 42, "hello %d\n", 7);
        EXPECT_EQ(cap.text(), c.expected) << "mode " << c.mode;
    }

    g_out_mode = 2;
    StderrCapture cap;
    log_print(LOG_LEVEL_WARN, LOG_COLOR_CYAN, "/x/y/demo.cpp", "main", 9, "usage\r\n");
    EXPECT_EQ(digits_masked(cap.text()),
              "\033[99m[TG-SDK] 99-99-99 99:99:99.999 <WARN> demo.cpp-\b:9 usage\r\n\033[9m");
}

TEST_F(TgLogTest, LevelNamesInFullMode) {
    const char *names[] = {"DEBUG", "INFO", "WARN", "ERROR"};
    for (uint8_t lvl = 0; lvl < 4; ++lvl) {
        StderrCapture cap;
        log_print(lvl, nullptr, "f.c", "fn", 1, "x\n");
        EXPECT_NE(cap.text().find(std::string("<") + names[lvl] + "> f.c-\b:1 x\n"), std::string::npos);
    }
}

TEST_F(TgLogTest, BelowThresholdWritesNothing) {
    log_set_level(LOG_LEVEL_WARN);
    StderrCapture cap;
    log_print(LOG_LEVEL_INFO, LOG_COLOR_GREEN, "f.c", "fn", 1, "dropped\n");
    log_print(LOG_LEVEL_ERROR, nullptr, "f.c", "fn", 2, "kept\n");
    std::string out = cap.text();
    EXPECT_EQ(out.find("dropped"), std::string::npos);
    EXPECT_NE(out.find("kept"), std::string::npos);
}

TEST_F(TgLogTest, OverlongMessageIsCutAndMarked) {
    std::string big(20000, 'a');
    for (const char *color : {static_cast<const char *>(nullptr), LOG_COLOR_YELLOW}) {
        StderrCapture cap;
        log_print(LOG_LEVEL_ERROR, color, "f.c", "fn", 1, "%s", big.c_str());
        std::string out = cap.text();
        EXPECT_LE(out.size(), static_cast<size_t>(LOG_LINE_MAX));
        std::string tail = color != nullptr ? "aaa...\n\033[0m" : "aaa...\n";
        ASSERT_GE(out.size(), tail.size());
        EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    }
}

// An absurdly long source path still leaves room for the marker and reset.
TEST_F(TgLogTest, OverlongSourcePathStaysWithinTheLine) {
    std::string path(20000, 'p');
    StderrCapture cap;
    log_print(LOG_LEVEL_INFO, LOG_COLOR_GREEN, path.c_str(), "fn", 1, "msg\n");
    std::string out = cap.text();
    EXPECT_LE(out.size(), static_cast<size_t>(LOG_LINE_MAX));
    EXPECT_EQ(out.substr(out.size() - 8), "...\n\033[0m");
}

TEST_F(TgLogTest, InitRejectsBadArgumentsAndKeepsDefaults) {
    struct Case {
        const char *name;
        const char *dir;
        int32_t store;
        int32_t mode;
        int32_t total;
        int32_t single;
        uint8_t expected;
    };
    const Case cases[] = {
        {nullptr, "/tmp", 0, 2, 10, 1, 255}, {"log", nullptr, 0, 2, 10, 1, 255},
        {"log", "", 0, 2, 10, 1, 255},       {"log", "/tmp", 0, 3, 10, 1, 254},
        {"log", "/tmp", 2, 2, 10, 1, 254},   {"log", "/tmp", 1, 2, 0, 1, 254},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(log_init(c.name, c.dir, c.store, 3, c.mode, c.total, c.single), c.expected);
        EXPECT_EQ(g_log_lvl, 0);
        EXPECT_EQ(g_store_type, 0);
        EXPECT_EQ(g_out_mode, 2);
    }
    EXPECT_EQ(log_init("log", "/tmp", 0, 1, 0, 0, 0), 0);
    EXPECT_EQ(g_log_lvl, 1);
    EXPECT_EQ(g_out_mode, 0);
}

// The file copy is the console line without colour and reset sequence; the
// trailing "/" of the directory does not double.
TEST_F(TgLogTest, FileCopyLeavesColourOut) {
    fs::path dir = scratch::make_temp_dir("tglog");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(log_init("log", (dir.string() + "/").c_str(), 1, 0, 1, 10, 1), 0);
    {
        StderrCapture cap;
        log_print(LOG_LEVEL_INFO, LOG_COLOR_GREEN, "/s/a.cpp", "fn", 3, "to file %s\n", "ok");
        log_print(LOG_LEVEL_DEBUG, nullptr, "/s/a.cpp", "fn", 4, "plain\n");
        EXPECT_EQ(cap.text(), "\033[32m[TG-SDK] a.cpp-\b:3 to file ok\n\033[0m[TG-SDK] a.cpp-\b:4 plain\n");
    }
    fs::path link = dir / "log" / "log.INFO";
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link).string().find("//"), std::string::npos);
    EXPECT_EQ(scratch::read_all(link), "[TG-SDK] a.cpp-\b:3 to file ok\n[TG-SDK] a.cpp-\b:4 plain\n");

    // Below the threshold nothing reaches the file either.
    log_set_level(LOG_LEVEL_ERROR);
    log_print(LOG_LEVEL_WARN, LOG_COLOR_CYAN, "/s/a.cpp", "fn", 5, "not stored\n");
    EXPECT_EQ(scratch::read_all(link).find("not stored"), std::string::npos);
    log_destroy();
    fs::remove_all(dir);
}

TEST_F(TgLogTest, DotDirectoryResolvesBesideTheProgram) {
    fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
    struct Case {
        const char *dir;
        fs::path made;  // the directory that must hold the files
    };
    const Case cases[] = {
        {"./logs-dot-test", exe_dir / "logs-dot-test"},
        {"../logs-dotdot-test", exe_dir.parent_path() / "logs-dotdot-test"},
    };
    for (const Case &c : cases) {
        fs::remove_all(c.made);
        ASSERT_EQ(log_init("log", c.dir, 1, 0, 2, 5, 1), 0) << c.dir;
        EXPECT_TRUE(fs::is_symlink(c.made / "log" / "log.INFO")) << c.dir;
        log_destroy();
        fs::remove_all(c.made);
    }
}

// One line per message: the message's own line end ends it (no blank line
// behind), a message without one gets the newline.
TEST_F(TgLogTest, StateCallbackLogsAtInfoInGreenOneLinePerMessage) {
    g_out_mode = 1;
    struct Case {
        const char *msg;
        const char *tail;
    };
    const Case cases[] = {
        {"[QX-0F01] tls fail\r\n", " pelora log info code: -3841,message: [QX-0F01] tls fail\r\n\033[0m"},
        {"[QX-0F01] no end", " pelora log info code: -3841,message: [QX-0F01] no end\n\033[0m"},
        {"\r\n", " pelora log info code: -3841,message: \r\n\033[0m"},
    };
    for (const Case &c : cases) {
        StderrCapture cap;
        EXPECT_EQ(pelora_state_logcb(-0x0F01, c.msg), 0);
        std::string out = cap.text();
        EXPECT_EQ(out.rfind("\033[32m[TG-SDK] tg_log.cpp-\b:", 0), 0u) << out;
        EXPECT_EQ(out.size() - out.find(" pelora"), std::string(c.tail).size()) << out;
        EXPECT_NE(out.find(c.tail), std::string::npos) << out;
    }
}

// MQTT payload dumps are DEBUG: gone at the INFO threshold, where the other
// layer lines stay.
TEST_F(TgLogTest, StateCallbackPutsPayloadDumpsAtDebug) {
    g_out_mode = 1;
    log_set_level(LOG_LEVEL_INFO);
    {
        StderrCapture cap;
        pelora_state_logcb(VURO_MQTT_LOG_HEXDUMP, "[QX-030A] > 7B 7D    |{}\r\n");
        pelora_state_logcb(-0x0309, "[QX-0309] pub: /a/b\r\n");
        std::string out = cap.text();
        EXPECT_EQ(out.find("QX-030A"), std::string::npos) << out;
        EXPECT_NE(out.find("QX-0309"), std::string::npos) << out;
    }
    log_set_level(LOG_LEVEL_DEBUG);
    g_out_mode = 2;
    StderrCapture cap;
    pelora_state_logcb(VURO_MQTT_LOG_HEXDUMP, "[QX-030A] > 7B 7D    |{}\r\n");
    EXPECT_NE(cap.text().find("<DEBUG>"), std::string::npos) << cap.text();
}

// Texts from outside cannot end a log line or forge another; ordinary texts,
// UTF-8 and backslashes included, come out byte for byte.
TEST_F(TgLogTest, EscapesControlCharactersOfOutsideTexts) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"group-1 \xe4\xb8\xad\\n \"q\" %s", "group-1 \xe4\xb8\xad\\n \"q\" %s"},
        {"g1\r\n[TG-SDK] forged", "g1\\x0d\\x0a[TG-SDK] forged"},
        {"\x1b[31mred\x7f\t", "\\x1b[31mred\\x7f\\x09"},
        {"", ""},
    };
    for (const Case &c : cases) EXPECT_EQ(log_escape(c.in.c_str()), c.out) << c.in;
    EXPECT_EQ(log_escape(nullptr), "(null)");
    EXPECT_EQ(log_escape("ab\ncd", 3), "ab\\x0a");
    EXPECT_EQ(log_escape("ab\0cd", 5), "ab");

    StderrCapture cap;
    log_print(LOG_LEVEL_INFO, nullptr, "f.c", "fn", 1, "id=%s\n", LOG_SAFE("x\n[TG-SDK] y"));
    std::string out = cap.text();
    EXPECT_NE(out.find(" id=x\\x0a[TG-SDK] y\n"), std::string::npos) << out;
    EXPECT_EQ(out.find('\n'), out.size() - 1);
}

// The sink escapes whatever a caller passes, escaped or not: a raw text from
// outside cannot forge a line on the console or in the file, a text escaped
// before comes out once escaped, and the message's own line end stays.
TEST_F(TgLogTest, SinkEscapesEveryMessageOnce) {
    fs::path dir = scratch::make_temp_dir("tglog-esc");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(log_init("log", dir.c_str(), 1, 0, 1, 10, 1), 0);
    struct Case {
        std::string arg;
        const char *fmt;
        std::string message;  // what follows the prefix
    };
    const Case cases[] = {
        {"x\r\n[TG-SDK] a.cpp-\b:9 forged", "id=%s\r\n", "id=x\\x0d\\x0a[TG-SDK] a.cpp-\\x08:9 forged\r\n"},
        {"\x1b[2J\x1b]0;t\x07", "%s\n", "\\x1b[2J\\x1b]0;t\\x07\n"},
        {log_escape("x\n[TG-SDK] y"), "id=%s\n", "id=x\\x0a[TG-SDK] y\n"},  // escaped before: not again
        {"tail\r\n", "message: %s\n", "message: tail\r\n\n"},               // line ends stay
        {"tab\there", "%s", "tab\\x09here"},
    };
    std::string file_want;
    for (const Case &c : cases) {
        StderrCapture cap;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        log_print(LOG_LEVEL_INFO, LOG_COLOR_GREEN, "/s/a.cpp", "fn", 3, c.fmt, c.arg.c_str());
#pragma GCC diagnostic pop
        EXPECT_EQ(cap.text(), "\033[32m[TG-SDK] a.cpp-\b:3 " + c.message + "\033[0m") << c.arg;
        file_want += "[TG-SDK] a.cpp-\b:3 " + c.message;
    }
    EXPECT_EQ(scratch::read_all(dir / "log" / "log.INFO"), file_want);

    // Escaping never takes the line past its limit: it is cut and marked.
    StderrCapture cap;
    const std::string many(LOG_LINE_MAX, '\x01');
    log_print(LOG_LEVEL_INFO, LOG_COLOR_GREEN, "/s/a.cpp", "fn", 3, "%s\n", many.c_str());
    const std::string out = cap.text();
    EXPECT_LE(out.size(), (size_t)LOG_LINE_MAX);
    EXPECT_NE(out.find("\\x01...\n\033[0m"), std::string::npos);
    EXPECT_EQ(out.find('\x01'), std::string::npos);
    log_destroy();
    fs::remove_all(dir);
}

// Every thread reads the settings while log_init/log_set_level/log_destroy
// change them (run under ThreadSanitizer with the threads label). The lines
// stay below the threshold, so nothing hides a sanitizer report.
TEST_F(TgLogTest, SettingsChangeWhileThreadsLog) {
    fs::path dir = scratch::make_temp_dir("tglog-race");
    ASSERT_FALSE(dir.empty());
    log_set_level(LOG_LEVEL_INFO);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&stop] {
            while (!stop) log_print(LOG_LEVEL_DEBUG, LOG_COLOR_WHITE, "f.c", "fn", 1, "line\n");
        });
    }
    for (int i = 0; i < 50; ++i) {
        const uint8_t level = static_cast<uint8_t>(1 + i % 3);
        ASSERT_EQ(log_init("log", dir.c_str(), i % 2, level, i % 3, 10, 1), 0);
        log_set_level(static_cast<uint8_t>(1 + (i + 1) % 3));
        log_destroy();
    }
    stop = true;
    for (auto &th : threads) th.join();
    fs::remove_all(dir);
}

}  // namespace
