// Group store files, the store table and the JSON list operations.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "json_data_processor.h"
#include "server_fixture.h"
#include "tarsio_internal.h"
#include "tarsio_store.h"
#include "tg_log.h"
#include "upload_double.h"

using synctest::read_file;
using synctest::TempDir;
using synctest::write_file;

namespace {

// Checks how group store files on disk, the global table g_tag_file_name and the upload double
// stay in step. The list tests work on parsed JSON alone. The Store tests put files in a temporary
// directory, run the start-up scan, an upload, a save or a clean, and then compare file contents,
// recorded uploads and table lookups. Table and double are process-wide, so the fixture resets
// both before each test, and clearing the table within a test stands for a restart.
bool exists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// Gives an empty string when cJSON can't print the tree. The printed text is freed here, while the
// tree still belongs to the caller.
std::string render(cJSON *j)
{
    char *t = cJSON_PrintUnformatted(j);
    std::string s = t ? t : "";
    cJSON_free(t);
    return s;
}

class Store : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *lvl = getenv("SYNC_TEST_LOG");
        // Without SYNC_TEST_LOG the level is set one above LOG_LEVEL_ERROR; a number in that
        // variable replaces it.
        log_set_level(lvl ? (uint8_t)atoi(lvl) : (uint8_t)(LOG_LEVEL_ERROR + 1));
        upload_double::reset();
        memset(g_tag_file_name, 0, sizeof(g_tag_file_name));
        memset(&cfg_, 0, sizeof(cfg_));
        data_ = dir_.path();
        // The config borrows the buffer of data_, so data_ must not be modified or destroyed while
        // the config is in use.
        cfg_.data_path = const_cast<char *>(data_.c_str());
        g_ovra_tf_config = &cfg_;
    }
    // cfg_ is a member of the fixture, so the global pointer is cleared before the object goes
    // away.
    void TearDown() override { g_ovra_tf_config = nullptr; }

    std::set<std::string> uploaded_names() const
    {
        std::set<std::string> s;
        for (auto &u : upload_double::uploads) {
            // Keeps what follows the last slash: "/tmp/x/s_g1" becomes "s_g1".
            s.insert(u.path.substr(u.path.rfind('/') + 1));
        }
        return s;
    }

    TempDir dir_;
    std::string data_;
    ovra_tg_config_t cfg_;
};

// Compared as exact text, so a change in key order or spacing in the empty store fails these
// tests.
const char *kEmptyG1 =
    "{\"failedFaceInfos\":[],\"addFaceInfos\":[],\"currentFaceInfos\":[],\"groupId\":\"g1\",\"isCleanAll\":\"\","
    "\"isCleanAllGroup\":\"\"}";

// ------------------------------------------------------------------ lists

TEST(JsonLists, EmptyStoreText)
{
    cJSON *j = create_empty_json("g1");
    EXPECT_EQ(kEmptyG1, render(j));
    cJSON_Delete(j);
}

TEST(JsonLists, ItemLookupAndDeletionMatchBothTexts)
{
    cJSON *list = cJSON_Parse(
        "[{\"faceId\":\"a\",\"faceMd5\":\"1\"},{\"faceId\":\"a\",\"faceMd5\":\"2\"},{\"faceId\":\"a\",\"faceMd5\":\"1\"},"
        "{\"faceId\":\"a\"},{\"faceId\":\"a\",\"faceMd5\":1},{\"FACEID\":\"a\",\"faceMd5\":\"1\"}]");
    EXPECT_EQ(1, is_item_in_list("a", "2", list));
    EXPECT_EQ(0, is_item_in_list("a", "3", list));
    // The id's value is matched with regard to case, even though the key itself may be spelled
    // FACEID.
    EXPECT_EQ(0, is_item_in_list("A", "1", list));
    EXPECT_EQ(0, is_item_in_list("a", "1", nullptr));
    EXPECT_EQ(0, is_item_in_list("a", nullptr, list));

    EXPECT_EQ(0, delete_item_in_list("a", "1", list));  // all three equal entries, the case-folded key too
    // The first, third and sixth entries are gone. The one without faceMd5 stays, and so does the
    // one whose faceMd5 is the number 1, which doesn't equal the text "1".
    EXPECT_EQ("[{\"faceId\":\"a\",\"faceMd5\":\"2\"},{\"faceId\":\"a\"},{\"faceId\":\"a\",\"faceMd5\":1}]",
              render(list));
    cJSON_Delete(list);

    // An 80-character id must match in full; its first 63 characters alone must not, which catches
    // a comparison that cuts ids to a fixed buffer.
    const std::string long_id(80, 'L');
    list = cJSON_Parse(("[{\"faceId\":\"" + long_id + "\",\"faceMd5\":\"m\"}]").c_str());
    EXPECT_EQ(1, is_item_in_list(long_id.c_str(), "m", list));
    EXPECT_EQ(0, is_item_in_list(long_id.substr(0, 63).c_str(), "m", list));
    cJSON_Delete(list);
}

TEST(JsonLists, DeletedListLookup)
{
    cJSON *list = cJSON_Parse("[{\"faceId\":\"x\"},{\"faceId\":\"y\",\"faceMd5\":\"1\"}]");
    // -1 means found. The last argument chooses whether the match is also removed: with 0 the list
    // keeps both entries, with 1 it drops to one.
    EXPECT_EQ(-1, is_in_deleted_list("y", list, 0));
    EXPECT_EQ(2, cJSON_GetArraySize(list));
    // For an absent id the expected result is the number of elements visited, here 2.
    EXPECT_EQ(2, is_in_deleted_list("z", list, 0));
    EXPECT_EQ(-1, is_in_deleted_list("y", list, 1));
    EXPECT_EQ(1, cJSON_GetArraySize(list));
    EXPECT_EQ(0, is_in_deleted_list(nullptr, list, 0));
    cJSON_Delete(list);

    // The walk stops at the first element without a face id.
    list = cJSON_Parse("[{\"faceMd5\":\"1\"},{\"faceId\":\"y\"}]");
    // One element was visited, so the result is 1; "y" behind it is not reached, and nothing is
    // removed despite the delete flag.
    EXPECT_EQ(1, is_in_deleted_list("y", list, 1));
    EXPECT_EQ(2, cJSON_GetArraySize(list));
    cJSON_Delete(list);
    list = cJSON_Parse("[]");
    EXPECT_EQ(0, is_in_deleted_list("y", list, 0));
    cJSON_Delete(list);
    // An object in place of an array gives 0, the same as an empty list, even though it holds the
    // wanted faceId.
    list = cJSON_Parse("{\"faceId\":\"y\"}");
    EXPECT_EQ(0, is_in_deleted_list("y", list, 0));
    cJSON_Delete(list);
}

// ------------------------------------------------------------ start-up scan

TEST_F(Store, StartupScanRepairsDeletesUploadsAndRegisters)
{
    // An empty store file with a backup is the state a broken rewrite leaves: the scan must put
    // the backup's text back and remove the .bak file. s_g2.bak has no store file beside it and
    // must stay untouched.
    write_file(dir_.file("s_g1"), "");
    write_file(dir_.file("s_g1.bak"), kEmptyG1);
    write_file(dir_.file("s_g2.bak"), "orphan backup");
    write_file(dir_.file("notes.txt"), "");
    write_file(dir_.file("keep.txt"), "data");
    write_file(dir_.file("s_g3"), "{\"g\":3}");
    // Empty and without a backup, so there is nothing to restore and the file is expected to be
    // deleted, like notes.txt.
    write_file(dir_.file("s_g4"), "");
    // A directory with a store-like name must neither fail the scan nor be uploaded.
    mkdir(dir_.file("s_dir").c_str(), 0700);

    ASSERT_EQ(0, init_diff_file(data_.c_str()));

    EXPECT_EQ(kEmptyG1, read_file(dir_.file("s_g1")));
    EXPECT_FALSE(exists(dir_.file("s_g1.bak")));
    EXPECT_EQ("orphan backup", read_file(dir_.file("s_g2.bak")));
    EXPECT_FALSE(exists(dir_.file("s_g2")));
    EXPECT_FALSE(exists(dir_.file("notes.txt")));
    EXPECT_EQ("data", read_file(dir_.file("keep.txt")));
    EXPECT_FALSE(exists(dir_.file("s_g4")));
    EXPECT_EQ((std::set<std::string>{"s_g1", "s_g3"}), uploaded_names());
    for (auto &u : upload_double::uploads) {
        if (u.path == dir_.file("s_g1")) {
            // The upload must carry the restored text, which proves that the repair comes before
            // the upload.
            EXPECT_EQ(kEmptyG1, u.content);
        }
    }
    EXPECT_NE("", std::string(store_table_lookup("g1")));
    EXPECT_NE(std::string::npos, std::string(store_table_lookup("g3")).find("s_g3"));
    EXPECT_STREQ("", store_table_lookup("g2"));
    EXPECT_STREQ("", store_table_lookup("keep.txt"));
}

TEST_F(Store, SixtyFiveStoreFilesFillSixtyFourSlots)
{
    for (int i = 0; i < 65; i++) {
        write_file(dir_.file("s_grp" + std::to_string(i)), "{}");
    }
    ASSERT_EQ(0, init_diff_file(data_.c_str()));
    EXPECT_EQ(64u, upload_double::uploads.size());
    int registered = 0;
    for (int i = 0; i < 65; i++) {
        // Adds 1 for a non-empty lookup. Directory order isn't fixed, so the test counts the
        // registered groups and doesn't say which of the 65 is left out.
        registered += store_table_lookup(("grp" + std::to_string(i)).c_str())[0] != '\0';
    }
    EXPECT_EQ(64, registered);
    for (auto &slot : g_tag_file_name) {
        EXPECT_NE('\0', slot.tag_name[0]);
    }

    // A new group finds no slot: written elsewhere, but not uploaded.
    upload_double::reset();
    write_file(dir_.file("s_new"), "{}");
    upload_local_file_by_http2("new", dir_.file("s_new").c_str());
    EXPECT_TRUE(upload_double::uploads.empty());
    EXPECT_STREQ("", store_table_lookup("new"));
}

TEST_F(Store, StartupFailsWithoutDirectoryOrStoreId)
{
    EXPECT_EQ(-1, init_diff_file(dir_.file("missing").c_str()));
    write_file(dir_.file("s_g1"), "{}");
    // An empty id from the double stands for a failed upload; the scan must then return -1 and
    // leave the group unregistered.
    upload_double::next_id = [](const std::string &) { return std::string(); };
    EXPECT_EQ(-1, init_diff_file(data_.c_str()));
    EXPECT_STREQ("", store_table_lookup("g1"));
}

// A long group id keeps its store-table name across a restart.
TEST_F(Store, LongGroupIdIsFoundBeforeAndAfterRestart)
{
    const std::string gid(64, 'G');
    const std::string path = dir_.file("s_" + gid);
    write_file(path, kEmptyG1);
    upload_local_file_by_http2(gid.c_str(), path.c_str());
    // "s_" plus 64 letters is 66 characters, of which the table keeps 63. Lookup gets the full
    // group id, so it has to shorten the name in the same way to find the slot.
    EXPECT_EQ(63u, strlen(g_tag_file_name[0].tag_name));
    const std::string before = store_table_lookup(gid.c_str());
    EXPECT_NE("", before);

    memset(g_tag_file_name, 0, sizeof(g_tag_file_name));
    // A distinct id shows that the lookup below finds the entry made by the new scan and not a
    // leftover.
    upload_double::next_id = [](const std::string &) { return std::string("after-restart"); };
    ASSERT_EQ(0, init_diff_file(data_.c_str()));
    EXPECT_STREQ("after-restart", store_table_lookup(gid.c_str()));
    EXPECT_EQ(63u, strlen(g_tag_file_name[0].tag_name));
}

TEST_F(Store, UploadReusesTheGroupsSlotAndKeepsOldIdOnFailure)
{
    const std::string path = dir_.file("s_g1");
    write_file(path, kEmptyG1);
    upload_local_file_by_http2("g1", path.c_str());
    upload_local_file_by_http2("g2", path.c_str());
    upload_local_file_by_http2("g1", path.c_str());
    EXPECT_STREQ("s_g1", g_tag_file_name[0].tag_name);
    // The third upload belongs to g1 again, so it overwrites slot 0 with the third id, and slot 2
    // stays empty.
    EXPECT_STREQ("id-3-s_g1", g_tag_file_name[0].file_name);
    EXPECT_STREQ("s_g2", g_tag_file_name[1].tag_name);
    EXPECT_EQ('\0', g_tag_file_name[2].tag_name[0]);
    // From here uploads yield no id, and the slot must keep the last good one.
    upload_double::next_id = [](const std::string &) { return std::string(); };
    upload_local_file_by_http2("g1", path.c_str());
    EXPECT_STREQ("id-3-s_g1", store_table_lookup("g1"));
}

// ------------------------------------------------------------ rewriting

TEST_F(Store, SaveWritesCompactTextAndDropsTheBackup)
{
    const std::string path = dir_.file("s_g1");
    write_file(path, "{\"old\":1}");
    cJSON *j = create_empty_json("g1");
    save_local_file(path.c_str(), j);
    cJSON_Delete(j);
    EXPECT_EQ(kEmptyG1, read_file(path));
    EXPECT_FALSE(exists(path + ".bak"));
}

TEST_F(Store, InterruptedRewriteIsRestoredAtNextStart)
{
    const std::string path = dir_.file("s_g1");
    write_file(path, kEmptyG1);
    cJSON *j = create_empty_json("g1");
    cJSON *bad = cJSON_CreateNull();
    // A node of this type makes cJSON printing fail, so the save stops after the backup was made
    // and the store file emptied, as an interruption would.
    bad->type = cJSON_Invalid;  // cannot be rendered
    // The tree now owns bad, so deleting j frees it as well.
    cJSON_AddItemToObject(j, "bad", bad);
    save_local_file(path.c_str(), j);
    cJSON_Delete(j);
    EXPECT_EQ("", read_file(path));
    EXPECT_EQ(kEmptyG1, read_file(path + ".bak"));

    ASSERT_EQ(0, init_diff_file(data_.c_str()));
    EXPECT_EQ(kEmptyG1, read_file(path));
    EXPECT_FALSE(exists(path + ".bak"));
    // The id is number 1 because the failed save uploaded nothing; the scan made the first upload.
    EXPECT_STREQ("id-1-s_g1", store_table_lookup("g1"));

    // A store path that cannot be opened leaves the old content alone.
    j = create_empty_json("g1");
    save_local_file(dir_.file("no/such/dir").c_str(), j);
    cJSON_Delete(j);
    EXPECT_EQ(kEmptyG1, read_file(path));
}

TEST_F(Store, CleanGroupWritesAnEmptyStoreAndUploadsIt)
{
    const std::string path = dir_.file("s_g1");
    // Starts with a non-empty list, so the comparison below shows that the old entries were really
    // replaced.
    write_file(path, "{\"failedFaceInfos\":[{\"faceId\":\"x\"}]}");
    clean_group_data("g1", path.c_str());
    EXPECT_EQ(kEmptyG1, read_file(path));
    ASSERT_EQ(1u, upload_double::uploads.size());
    EXPECT_EQ(kEmptyG1, upload_double::uploads[0].content);
    EXPECT_STREQ("id-1-s_g1", store_table_lookup("g1"));
    // A null group id must be ignored: the upload count stays at 1.
    clean_group_data(nullptr, path.c_str());
    EXPECT_EQ(1u, upload_double::uploads.size());
}

}  // namespace
