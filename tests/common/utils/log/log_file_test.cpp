// SPDX-License-Identifier: Apache-2.0
#include "log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "scratch_io.h"

namespace fs = std::filesystem;

namespace {

void write_file(const fs::path &p, size_t bytes) {
    std::ofstream out(p, std::ios::binary);
    out << std::string(bytes, 'x');
}

std::vector<std::string> log_files(const fs::path &dir) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) {
        if (e.is_regular_file() && !e.is_symlink()) names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class LogFileTest : public ::testing::Test {
   protected:
    void SetUp() override { dir_ = scratch::make_temp_dir("logfile"); }
    void TearDown() override {
        log_file_destroy();
        fs::remove_all(dir_);
    }
    fs::path dir_;
};

TEST_F(LogFileTest, InitArgumentCodes) {
    EXPECT_EQ(log_file_init(nullptr, 10, 1), 255);
    EXPECT_EQ(log_file_init(dir_.c_str(), 1, 2), 254);
    EXPECT_TRUE(log_files(dir_).empty());
    // 0 and 0 pass and fall back to the defaults; missing parents are created.
    fs::path nested = dir_ / "a" / "b";
    EXPECT_EQ(log_file_init(nested.c_str(), 0, 0), 0);
    EXPECT_TRUE(fs::is_symlink(nested / "log.INFO"));
}

// Rotation happens before the line that would pass 1 MiB, and the link moves on.
TEST_F(LogFileTest, RotatesBeforeSingleSizeAndLinkFollows) {
    ASSERT_EQ(log_file_init(dir_.c_str(), 10, 1), 0);
    const std::string line(1000, 'L');
    const size_t per_file = (1u << 20) / line.size();  // 1048 lines fit
    for (size_t i = 0; i < per_file; ++i) log_file_print(1, line.c_str());
    ASSERT_EQ(log_files(dir_).size(), 1u);
    const std::string first = (dir_ / log_files(dir_)[0]).string();
    EXPECT_EQ(fs::read_symlink(dir_ / "log.INFO").string(), first);
    EXPECT_EQ(fs::file_size(first), per_file * line.size());

    log_file_print(1, line.c_str());
    std::vector<std::string> files = log_files(dir_);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(fs::file_size(first), per_file * line.size());
    fs::path target = fs::read_symlink(dir_ / "log.INFO");
    EXPECT_NE(target.string(), first);
    EXPECT_EQ(fs::file_size(target), line.size());
    // Names: log_<local time>-<epoch>-<index>.txt, index counting per process.
    EXPECT_EQ(target.filename().string().rfind("log_", 0), 0u);
    auto index_of = [](const std::string &name) { return std::stoi(name.substr(name.rfind('-') + 1)); };
    EXPECT_EQ(index_of(target.filename().string()), index_of(fs::path(first).filename().string()) + 1);
    EXPECT_EQ(target.string().find("//"), std::string::npos);
}

TEST_F(LogFileTest, DeletesOldestByTimeThenIndexOnlyLogFiles) {
    struct Case {
        std::vector<std::string> files;
        std::string deleted;  // empty: nothing may go
    };
    const Case cases[] = {
        {{"log_2021-11-09-15-07-22-1636441642-3.txt", "log_2021-11-09-15-07-21-1636441641-9.txt"},
         "log_2021-11-09-15-07-21-1636441641-9.txt"},
        {{"log_2021-11-09-15-07-22-1636441642-10.txt", "log_2021-11-09-15-07-22-1636441642-2.txt"},
         "log_2021-11-09-15-07-22-1636441642-2.txt"},
        // Too few dashes: time counts as 0, so it is the oldest.
        {{"log_2021-11-09-15-07-22-1636441642-1.txt", "log_broken.txt"}, "log_broken.txt"},
        {{"other.txt", "notes-1-2-3-4-5-6-7.txt"}, ""},
    };
    for (const Case &c : cases) {
        fs::path d = dir_ / "case";
        fs::create_directories(d / "log_subdir");
        fs::create_symlink(d / c.files[0], d / "log_link");
        uint64_t total = 0;
        for (size_t i = 0; i < c.files.size(); ++i) {
            write_file(d / c.files[i], 100 * (i + 1));
            total += 100 * (i + 1);
        }
        uint64_t left = log_delete_oldest(d.c_str());
        uint64_t removed_size = 0;
        for (size_t i = 0; i < c.files.size(); ++i) {
            bool exists = fs::exists(d / c.files[i]);
            EXPECT_EQ(exists, c.files[i] != c.deleted) << c.files[i];
            if (!exists) removed_size = 100 * (i + 1);
        }
        EXPECT_EQ(left, total - removed_size);
        EXPECT_TRUE(fs::is_directory(d / "log_subdir"));
        EXPECT_TRUE(fs::is_symlink(d / "log_link"));
        fs::remove_all(d);
    }
}

// Foreign files over budget: the loop deletes what it may, then stops; the
// file being written is never deleted.
TEST_F(LogFileTest, BudgetLoopStopsWhenOnlyForeignFilesRemain) {
    write_file(dir_ / "foreign.bin", 2u << 20);
    ASSERT_EQ(log_file_init(dir_.c_str(), 1, 1), 0);
    log_file_print(1, "one line\n");
    log_file_print(1, "two\n");
    EXPECT_TRUE(fs::exists(dir_ / "foreign.bin"));
    std::vector<std::string> files = log_files(dir_);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(scratch::read_all(dir_ / "log.INFO"), "one line\ntwo\n");
}

// A clock set back makes the current file's name the oldest: the budget still
// deletes the others, and the lines keep landing in a file that exists.
TEST_F(LogFileTest, BudgetNeverDeletesTheCurrentFile) {
    const fs::path future = dir_ / "log_2100-01-01-00-00-00-4102444800-1.txt";
    write_file(future, 1536u << 10);
    ASSERT_EQ(log_file_init(dir_.c_str(), 1, 1), 0);
    log_file_print(1, "a\n");
    log_file_print(1, "b\n");
    EXPECT_FALSE(fs::exists(future));
    EXPECT_EQ(scratch::read_all(dir_ / "log.INFO"), "a\nb\n");
}

// Lines only add to the running total of the directory; the budget holds
// after every line all the same, across rotations and deletions.
TEST_F(LogFileTest, BudgetHoldsAfterEveryLine) {
    ASSERT_EQ(log_file_init(dir_.c_str(), 2, 1), 0);
    const std::string line(4000, 'r');
    for (int i = 0; i < 1200; ++i) {
        log_file_print(1, line.c_str());
        ASSERT_LT(tarsio_du_sb(dir_.c_str()), 2u << 20) << "line " << i;
    }
    EXPECT_GE(log_files(dir_).size(), 2u);
}

// The link names the current file also for a relative directory; a directory
// removed while running is made again by the next line.
TEST_F(LogFileTest, LinkAndDirectorySurviveRelativePathsAndRemoval) {
    const fs::path cwd = fs::current_path();
    fs::current_path(dir_);
    uint8_t r = log_file_init("rel/logs", 10, 1);
    fs::current_path(cwd);
    ASSERT_EQ(r, 0);
    const fs::path logs = dir_ / "rel" / "logs";
    log_file_print(1, "first\n");
    EXPECT_EQ(scratch::read_all(logs / "log.INFO"), "first\n");
    struct stat st;
    ASSERT_EQ(stat((logs / "log.INFO").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    fs::remove_all(logs);
    log_file_print(1, "second\n");
    EXPECT_EQ(scratch::read_all(logs / "log.INFO"), "second\n");
}

// Log lines name faces and devices: directories made for the log and the log
// directory itself are the owner's alone (0700), and so is every file (0600),
// whatever the umask says.
TEST_F(LogFileTest, LogDirectoriesAndFilesAreTheOwnersAlone) {
    const mode_t saved = umask(0);
    fs::create_directories(dir_ / "old");
    chmod((dir_ / "old").c_str(), 0755);  // left by an older version
    struct Case {
        fs::path logs;
        std::vector<fs::path> made;  // directories the logger created
    } cases[] = {{dir_ / "new" / "log", {dir_ / "new", dir_ / "new" / "log"}},
                 {dir_ / "old", {dir_ / "old"}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.logs);
        ASSERT_EQ(log_file_init(c.logs.c_str(), 10, 1), 0);
        log_file_print(1, "line\n");
        log_file_destroy();
        for (const auto &d : c.made) {
            struct stat st;
            ASSERT_EQ(stat(d.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
        }
        ASSERT_FALSE(log_files(c.logs).empty());
        for (const auto &f : log_files(c.logs)) {
            struct stat st;
            ASSERT_EQ(stat((c.logs / f).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
        }
    }
    umask(saved);
}

TEST_F(LogFileTest, BudgetRemovesOldestLogFirst) {
    write_file(dir_ / "log_2000-01-01-00-00-00-946684800-1.txt", 600u << 10);
    write_file(dir_ / "log_2000-01-01-00-00-01-946684801-1.txt", 300u << 10);
    ASSERT_EQ(log_file_init(dir_.c_str(), 1, 1), 0);
    log_file_print(1, std::string(200u << 10, 'z').c_str());
    EXPECT_FALSE(fs::exists(dir_ / "log_2000-01-01-00-00-00-946684800-1.txt"));
    EXPECT_TRUE(fs::exists(dir_ / "log_2000-01-01-00-00-01-946684801-1.txt"));
    EXPECT_LT(tarsio_du_sb(dir_.c_str()), 1u << 20);
}

// Lines from several threads stay whole across rotations, and shutting the
// store down while threads still log neither crashes nor writes afterwards.
TEST_F(LogFileTest, ConcurrentLinesStayWholeAndShutdownIsSafe) {
    ASSERT_EQ(log_file_init(dir_.c_str(), 50, 1), 0);
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    const size_t kLen = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, kLen] {
            for (int i = 0; i < kLines; ++i) {
                std::string line(kLen - 1, static_cast<char>('a' + t));
                line += '\n';
                log_file_print(1, line.c_str());
            }
        });
    }
    for (auto &th : threads) th.join();

    size_t lines = 0;
    for (const std::string &f : log_files(dir_)) {
        std::string content = scratch::read_all(dir_ / f);
        EXPECT_LE(content.size(), 1u << 20) << f;
        ASSERT_EQ(content.size() % kLen, 0u) << f;
        for (size_t off = 0; off < content.size(); off += kLen) {
            std::string line = content.substr(off, kLen);
            EXPECT_EQ(line, std::string(kLen - 1, line[0]) + "\n") << f << " @" << off;
            ++lines;
        }
    }
    EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));

    std::atomic<bool> stop{false};
    std::thread writer([&stop] {
        while (!stop) log_file_print(1, "late line\n");
    });
    log_file_destroy();
    stop = true;
    writer.join();
    for (const std::string &f : log_files(dir_)) {
        std::string content = scratch::read_all(dir_ / f);
        size_t n = content.size();
        EXPECT_TRUE(n == 0 || content[n - 1] == '\n') << f;
    }
}

// A budget beyond what 32 bits of bytes can hold keeps the files instead of
// wrapping around to a budget of almost nothing.
TEST_F(LogFileTest, HugeBudgetDoesNotWrap) {
    ASSERT_EQ(log_file_init(dir_.c_str(), 4096, 1), 0);
    log_file_print(1, "kept\n");
    EXPECT_EQ(log_files(dir_).size(), 1u);
}

TEST_F(LogFileTest, SizeProbeCountsEntriesRecursively) {
    fs::create_directories(dir_ / "sub");
    write_file(dir_ / "a", 10);
    write_file(dir_ / "sub" / ".hidden", 20);
    fs::create_symlink("/nonexistent/target", dir_ / "lnk");
    struct stat st;
    lstat(dir_.c_str(), &st);
    uint64_t dirs = static_cast<uint64_t>(st.st_size);
    lstat((dir_ / "sub").c_str(), &st);
    dirs += static_cast<uint64_t>(st.st_size);
    lstat((dir_ / "lnk").c_str(), &st);
    EXPECT_EQ(tarsio_du_sb(dir_.c_str()), dirs + 30 + static_cast<uint64_t>(st.st_size));
    EXPECT_EQ(tarsio_du_sb((dir_ / "missing").c_str()), 0u);
}

}  // namespace
