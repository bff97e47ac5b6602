// SPDX-License-Identifier: Apache-2.0
// File helpers: names, paths, reads, copies, atomic writes and deletes.
#include "file_utils.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "scratch_io.h"

namespace fs = std::filesystem;
using scratch::StderrCapture;

namespace {

// Runs the file helpers on real files in a scratch directory that is made for each fixture test
// and removed after it. The bytes written here repeat the letters a to z, so 3 bytes give "abc"
// and contents can be compared exactly. Failures are brought about with missing files, absent
// parent directories and names already taken by a directory, and the tests then check that earlier
// content has survived.
void write_bytes(const fs::path &p, size_t n) {
    std::ofstream out(p, std::ios::binary);
    for (size_t i = 0; i < n; ++i) out.put(static_cast<char>('a' + i % 26));
}

class FileUtilsTest : public ::testing::Test {
   protected:
    void SetUp() override { dir_ = scratch::make_temp_dir("fileutils"); }
    void TearDown() override { fs::remove_all(dir_); }
    // Returns a temporary: path(...).c_str() is valid until the end of the full expression, so
    // pass it straight to a call and do not store it.
    std::string path(const char *name) const { return (dir_ / name).string(); }
    fs::path dir_;
};

TEST_F(FileUtilsTest, FileIsEmpty) {
    write_bytes(dir_ / "empty", 0);
    write_bytes(dir_ / "full", 5);
    // Null, an empty file and one that cannot be opened all give 1, so that result does not prove
    // that the file exists.
    EXPECT_EQ(file_is_empty(nullptr), 1);
    EXPECT_EQ(file_is_empty(path("empty").c_str()), 1);
    EXPECT_EQ(file_is_empty(path("full").c_str()), 0);
    StderrCapture cap;
    EXPECT_EQ(file_is_empty(path("missing").c_str()), 1);
    EXPECT_NE(cap.text().find("file_is_empty cannot open filepath: " + path("missing") + "\n"),
              std::string::npos);
}

TEST_F(FileUtilsTest, ReadFileContent) {
    write_bytes(dir_ / "three", 3);
    write_bytes(dir_ / "empty", 0);
    // 77 is a marker that shows later whether the call wrote the size.
    uint32_t size = 77;
    char *buf = read_file_content(path("three").c_str(), &size, "r");
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(size, 3u);
    // Four bytes are compared for a size of 3: the buffer carries a terminator that the size
    // leaves out.
    EXPECT_EQ(std::string(buf, 4), std::string("abc\0", 4));
    free(buf);

    size = 77;
    {
        StderrCapture cap;
        // An empty file gives null just as a missing one does; the log text tells them apart.
        EXPECT_EQ(read_file_content(path("empty").c_str(), &size, "r"), nullptr);
        EXPECT_NE(cap.text().find("read_file_content dir is empty: " + path("empty")), std::string::npos);
    }
    EXPECT_EQ(read_file_content(path("missing").c_str(), &size, "r"), nullptr);
    EXPECT_EQ(read_file_content(nullptr, &size, "r"), nullptr);
    EXPECT_EQ(size, 77u);  // written only on success
}

TEST(FileNameTest, LastComponent) {
    struct Case {
        const char *in;
        const char *out;
    };
    // The name is what follows the last slash, so "dir/" gives an empty text and not "dir";
    // without a slash the whole input is returned.
    const Case cases[] = {{"/data/s_group1", "s_group1"}, {"plain", "plain"}, {"dir/", ""}, {"/", ""}};
    for (const Case &c : cases) EXPECT_STREQ(get_file_name_by_path(c.in), c.out) << c.in;
    EXPECT_EQ(get_file_name_by_path(nullptr), nullptr);
}

TEST_F(FileUtilsTest, CopyFileBlockBoundaries) {
    // The sizes lie on and around multiples of 1024: nothing, one byte short of a block, exactly
    // one, one and a part, exactly two. Copying an empty file succeeds.
    for (size_t n : {0u, 1u, 1023u, 1024u, 1500u, 2048u, 5000u}) {
        write_bytes(dir_ / "src", n);
        ASSERT_EQ(copy_file(path("src").c_str(), path("dst").c_str()), 0) << n;
        EXPECT_EQ(scratch::read_all(dir_ / "dst"), scratch::read_all(dir_ / "src")) << n;
    }
}

// Copies and atomic rewrites hold personal data: created owner-only.
TEST_F(FileUtilsTest, AtomicWriteReplacesWholeAndOwnerOnly) {
    // Starts longer than the new text, so any rest of the old 5000 bytes would show in the
    // comparison.
    write_bytes(dir_ / "f", 5000);
    ASSERT_EQ(write_file_atomic(path("f").c_str(), "new", 3), 0);
    EXPECT_EQ(scratch::read_all(dir_ / "f"), "new");
    EXPECT_FALSE(fs::exists(dir_ / "f.tmp"));
    EXPECT_EQ(fs::status(dir_ / "f").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(copy_file(path("f").c_str(), path("g").c_str()), 0);
    EXPECT_EQ(fs::status(dir_ / "g").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    EXPECT_EQ(write_file_atomic(path("no/such/f").c_str(), "x", 1), -1);
    fs::create_directory(dir_ / "f.tmp");  // the temporary cannot be made
    EXPECT_EQ(write_file_atomic(path("f").c_str(), "other", 5), -1);
    // The failed write stopped at its temporary file, before the target was touched.
    EXPECT_EQ(scratch::read_all(dir_ / "f"), "new");
}

TEST_F(FileUtilsTest, CopyFileFailures) {
    // A missing source leaves an existing destination untouched.
    write_bytes(dir_ / "backup", 10);
    EXPECT_EQ(copy_file(path("missing").c_str(), path("backup").c_str()), -1);
    EXPECT_EQ(fs::file_size(dir_ / "backup"), 10u);
    EXPECT_EQ(copy_file(path("backup").c_str(), path("no/such/dir").c_str()), -1);
    // A destination that cannot take the data is a failure, not a copy.
    if (fs::exists("/dev/full")) {
        // Writes to this device fail for lack of space. With buffered output, 10 bytes may fail no
        // sooner than the flush or close, so that result counts too.
        EXPECT_EQ(copy_file(path("backup").c_str(), "/dev/full"), -1);
    }
}

TEST(FilePathTest, JoinsWithOneSlashAndRefusesToCut) {
    char dest[FILE_PATH_BUF_SIZE];
    EXPECT_EQ(get_file_path("/data", "s_1", dest), 0);
    EXPECT_STREQ(dest, "/data/s_1");
    EXPECT_EQ(get_file_path("/data/", "s_1", dest), 0);
    EXPECT_STREQ(dest, "/data/s_1");
    std::string long_dir(251, 'd');
    EXPECT_EQ(get_file_path(long_dir.c_str(), "name", dest), -1);
    // 251 characters, a slash and "name" make 256, with no room left for the terminator. dest is
    // still terminated but holds a cut path, so it must not be used after -1.
    EXPECT_EQ(strlen(dest), FILE_PATH_BUF_SIZE - 1u);
}

TEST_F(FileUtilsTest, DeleteFileEmptiesDirectoryButKeepsIt) {
    fs::create_directories(dir_ / "d" / "sub");
    write_bytes(dir_ / "d" / "f", 4);
    write_bytes(dir_ / "d" / "sub" / "g", 4);
    // A link is never followed: its target outside survives.
    fs::create_directories(dir_ / "outside");
    write_bytes(dir_ / "outside" / "keep", 4);
    fs::create_directory_symlink(dir_ / "outside", dir_ / "d" / "lnk");

    EXPECT_EQ(delete_file(path("d").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(dir_ / "d"));
    EXPECT_FALSE(fs::exists(dir_ / "d" / "f"));
    EXPECT_FALSE(fs::exists(dir_ / "d" / "sub"));
    EXPECT_TRUE(fs::exists(dir_ / "outside" / "keep"));
    // A link passed in directly is left alone as well, yet the result is 0.
    EXPECT_EQ(delete_file(path("d/lnk").c_str()), 0);
    EXPECT_TRUE(fs::is_symlink(dir_ / "d" / "lnk"));

    write_bytes(dir_ / "single", 1);
    EXPECT_EQ(delete_file(path("single").c_str()), 0);
    EXPECT_FALSE(fs::exists(dir_ / "single"));
    // A missing path counts as deleted; null is an error.
    EXPECT_EQ(delete_file(path("missing").c_str()), 0);
    EXPECT_EQ(delete_file(nullptr), -1);
}

// An entry whose joined path does not fit the buffer is skipped. Cut at the
// buffer size, "<dir>/<name>" of a 254-character directory would name the
// directory itself again and recurse without end.
TEST_F(FileUtilsTest, DeleteFileSkipsEntriesWithCutPaths) {
    std::string deep = path("d");
    while (deep.size() + 11 < FILE_PATH_BUF_SIZE - 2) deep += "/nnnnnnnnnn";
    // Tops the path up to exactly 254 characters. From 245, for example, a slash and 8 letters are
    // added.
    deep += "/" + std::string(FILE_PATH_BUF_SIZE - 2 - deep.size() - 1, 'e');
    ASSERT_EQ(deep.size(), FILE_PATH_BUF_SIZE - 2u);
    fs::create_directories(deep);
    write_bytes(fs::path(deep) / "victim", 1);
    // The result is 0 although an entry was skipped, so 0 does not promise an empty directory.
    EXPECT_EQ(delete_file(deep.c_str()), 0);
    EXPECT_TRUE(fs::exists(fs::path(deep) / "victim"));
}

}  // namespace
