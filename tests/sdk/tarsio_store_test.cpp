// SPDX-License-Identifier: Apache-2.0
// Group store files and the store table.
#include "tarsio_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fake_sysdep.h"
#include "json_data_processor.h"
#include "server_fixture.h"
#include "tarsio_internal.h"
#include "tg_log.h"
#include "upload_double.h"

using synctest::read_file;
using synctest::TempDir;
using synctest::write_file;

namespace {

bool exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

unsigned mode_of(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? (unsigned)(st.st_mode & 0777) : 0u;
}

std::string render(cJSON *j) {
    char *t = cJSON_PrintUnformatted(j);
    std::string s = t ? t : "";
    cJSON_free(t);
    return s;
}

class Store : public ::testing::Test {
   protected:
    void SetUp() override {
        const char *lvl = getenv("SYNC_TEST_LOG");
        log_set_level(lvl ? (uint8_t)atoi(lvl) : (uint8_t)(LOG_LEVEL_ERROR + 1));
        upload_double::reset();
        memset(g_tag_file_name, 0, sizeof(g_tag_file_name));
        memset(&cfg_, 0, sizeof(cfg_));
        data_ = dir_.path();
        cfg_.data_path = const_cast<char *>(data_.c_str());
        g_ovra_tf_config = &cfg_;
    }
    void TearDown() override { g_ovra_tf_config = nullptr; }

    std::set<std::string> entries() const { return entries(data_); }
    static std::set<std::string> entries(const std::string &dir) {
        std::set<std::string> names;
        for (auto &e : std::filesystem::directory_iterator(dir)) {
            names.insert(e.path().filename().string());
        }
        return names;
    }

    std::set<std::string> uploaded_names() const {
        std::set<std::string> s;
        for (auto &u : upload_double::uploads) {
            s.insert(u.path.substr(u.path.rfind('/') + 1));
        }
        return s;
    }

    TempDir dir_;
    std::string data_;
    ovra_tg_config_t cfg_;
};

const char *kEmptyG1 =
    "{\"failedFaceInfos\":[],\"addFaceInfos\":[],\"currentFaceInfos\":[],\"groupId\":\"g1\",\"isCleanAll\":"
    "\"\","
    "\"isCleanAllGroup\":\"\"}";

// ------------------------------------------------------------ start-up scan

TEST_F(Store, StartupScanRepairsDeletesUploadsAndRegisters) {
    write_file(dir_.file("s_g1"), "");
    write_file(dir_.file("s_g1.bak"), kEmptyG1);
    write_file(dir_.file("s_g2.bak"), "orphan backup");
    write_file(dir_.file("notes.txt"), "");
    write_file(dir_.file("keep.txt"), "data");
    write_file(dir_.file("s_g3"), "{\"g\":3}");
    write_file(dir_.file("s_g4"), "");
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
            EXPECT_EQ(kEmptyG1, u.content);
        }
    }
    EXPECT_NE("", std::string(store_table_lookup("g1")));
    EXPECT_NE(std::string::npos, std::string(store_table_lookup("g3")).find("s_g3"));
    EXPECT_STREQ("", store_table_lookup("g2"));
    EXPECT_STREQ("", store_table_lookup("keep.txt"));
}

TEST_F(Store, SixtyFiveStoreFilesFillSixtyFourSlots) {
    for (int i = 0; i < 65; i++) {
        write_file(dir_.file("s_grp" + std::to_string(i)), "{}");
    }
    ASSERT_EQ(0, init_diff_file(data_.c_str()));
    EXPECT_EQ(64u, upload_double::uploads.size());
    int registered = 0;
    for (int i = 0; i < 65; i++) {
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

// Only a missing directory fails the start. A failed upload (file store
// unreachable, wrong checksum) leaves its store and those after it without an
// id, owed to the background retries, instead of costing each its time-outs.
TEST_F(Store, StartupFailsOnlyWithoutDirectory) {
    EXPECT_EQ(-1, init_diff_file(dir_.file("missing").c_str()));
    write_file(dir_.file("s_g1"), "{}");
    write_file(dir_.file("s_g2"), "{}");
    upload_double::next_id = [](const std::string &) { return std::string(); };
    EXPECT_EQ(0, init_diff_file(data_.c_str()));
    EXPECT_EQ(1u, upload_double::uploads.size());
    EXPECT_STREQ("", store_table_lookup("g1"));
    EXPECT_STREQ("", store_table_lookup("g2"));
    EXPECT_NE('\0', g_tag_file_name[1].tag_name[0]);
}

// A failed upload is retried with back-off (5 s, then doubling) until it
// succeeds, and only a success gives the group its id. The waits are counted
// on the table's clock.
TEST_F(Store, FailedUploadIsRetriedWithBackoffUntilItSucceeds) {
    tarsio_test::FakeSysdep fake;
    vuro_sysdep_set_portfile(fake.table());
    std::vector<uint64_t> tries;
    upload_double::next_id = [&](const std::string &) {
        tries.push_back(fake.now());
        return tries.size() < 4 ? std::string() : std::string("stored");
    };
    const std::string path = dir_.file("s_g1");
    write_file(path, kEmptyG1);
    EXPECT_EQ(-1, upload_local_file_by_http2("g1", path.c_str()));
    EXPECT_STREQ("", store_table_lookup("g1"));
    store_retry_start();
    for (int i = 0; i < 20000 && store_table_lookup("g1")[0] == '\0'; i++) {
        usleep(1000);
    }
    store_retry_stop();
    vuro_sysdep_set_portfile(&g_vuro_sysdep_portfile);
    EXPECT_STREQ("stored", store_table_lookup("g1"));
    ASSERT_EQ(4u, tries.size());
    EXPECT_EQ(5000u, tries[1] - tries[0]);
    EXPECT_EQ(10000u, tries[2] - tries[1]);
    EXPECT_EQ(20000u, tries[3] - tries[2]);
}

// A long group id keeps its store-table name across a restart.
TEST_F(Store, LongGroupIdIsFoundBeforeAndAfterRestart) {
    const std::string gid(64, 'G');
    const std::string path = dir_.file("s_" + gid);
    write_file(path, kEmptyG1);
    upload_local_file_by_http2(gid.c_str(), path.c_str());
    EXPECT_EQ(63u, strlen(g_tag_file_name[0].tag_name));
    const std::string before = store_table_lookup(gid.c_str());
    EXPECT_NE("", before);

    memset(g_tag_file_name, 0, sizeof(g_tag_file_name));
    upload_double::next_id = [](const std::string &) { return std::string("after-restart"); };
    ASSERT_EQ(0, init_diff_file(data_.c_str()));
    EXPECT_STREQ("after-restart", store_table_lookup(gid.c_str()));
    EXPECT_EQ(63u, strlen(g_tag_file_name[0].tag_name));
}

TEST_F(Store, UploadReusesTheGroupsSlotAndDropsTheOldIdOnFailure) {
    const std::string path = dir_.file("s_g1");
    write_file(path, kEmptyG1);
    upload_local_file_by_http2("g1", path.c_str());
    upload_local_file_by_http2("g2", path.c_str());
    upload_local_file_by_http2("g1", path.c_str());
    EXPECT_STREQ("s_g1", g_tag_file_name[0].tag_name);
    EXPECT_STREQ("id-3-s_g1", g_tag_file_name[0].file_name);
    EXPECT_STREQ("s_g2", g_tag_file_name[1].tag_name);
    EXPECT_EQ('\0', g_tag_file_name[2].tag_name[0]);
    // The old id describes the store before this rewrite: it goes.
    upload_double::next_id = [](const std::string &) { return std::string(); };
    EXPECT_EQ(-1, upload_local_file_by_http2("g1", path.c_str()));
    EXPECT_STREQ("", store_table_lookup("g1"));
}

// ------------------------------------------------------------ rewriting

TEST_F(Store, SaveWritesCompactTextAndDropsTheBackup) {
    const std::string path = dir_.file("s_g1");
    write_file(path, "{\"old\":1}");
    cJSON *j = create_empty_json("g1");
    save_local_file(path.c_str(), j);
    cJSON_Delete(j);
    EXPECT_EQ(kEmptyG1, read_file(path));
    EXPECT_FALSE(exists(path + ".bak"));
}

// A rewrite that fails leaves the previous store whole and reports it.
TEST_F(Store, FailedRewriteKeepsThePreviousStore) {
    const std::string path = dir_.file("s_g1");
    write_file(path, kEmptyG1);
    cJSON *j = create_empty_json("g1");
    cJSON *bad = cJSON_CreateNull();
    bad->type = cJSON_Invalid;  // cannot be rendered
    cJSON_AddItemToObject(j, "bad", bad);
    EXPECT_EQ(-1, save_local_file(path.c_str(), j));
    cJSON_Delete(j);
    EXPECT_EQ(kEmptyG1, read_file(path));

    // The temporary cannot be created: nothing changes either.
    mkdir((path + ".tmp").c_str(), 0700);
    j = create_empty_json("g2");
    EXPECT_EQ(-1, save_local_file(path.c_str(), j));
    cJSON_Delete(j);
    EXPECT_EQ(kEmptyG1, read_file(path));
    EXPECT_EQ((std::set<std::string>{"s_g1", "s_g1.tmp"}), entries());
}

// What a crash, an older version's interrupted rewrite or a damaged disk can
// leave, and what the start-up scan makes of it. Nothing that may hold the
// only good copy is deleted, and only stores that parse are uploaded.
TEST_F(Store, StartupScanRepairsWhatACrashLeft) {
    const std::string good = kEmptyG1;
    const std::string cut = good.substr(0, good.size() / 2);
    struct Case {
        const char *name;
        std::map<std::string, std::string> before;
        std::map<std::string, std::string> after;
        std::string uploaded;  // content uploaded as s_g1; "" for none
    };
    const Case cases[] = {
        {"store cut short, good backup", {{"s_g1", cut}, {"s_g1.bak", good}}, {{"s_g1", good}}, good},
        {"store empty, good backup", {{"s_g1", ""}, {"s_g1.bak", good}}, {{"s_g1", good}}, good},
        {"good store, stale backup", {{"s_g1", good}, {"s_g1.bak", "{}"}}, {{"s_g1", good}}, good},
        {"store cut short, no backup", {{"s_g1", cut}}, {{"corrupt_s_g1", cut}}, ""},
        {"trailing bytes", {{"s_g1", good + "x"}}, {{"corrupt_s_g1", good + "x"}}, ""},
        {"no good copy",
         {{"s_g1", cut}, {"s_g1.bak", "{\"a\""}},
         {{"corrupt_s_g1", cut}, {"s_g1.bak", "{\"a\""}},
         ""},
        {"earlier one moved aside",
         {{"s_g1", "[1"}, {"corrupt_s_g1", "old"}},
         {{"corrupt_s_g1", "old"}, {"corrupt_s_g1.1", "[1"}},
         ""},
        {"temporary of a cut rewrite", {{"s_g1", good}, {"s_g1.tmp", cut}}, {{"s_g1", good}}, good},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        for (auto &f : c.before) {
            write_file(d.file(f.first), f.second);
        }
        upload_double::reset();
        ASSERT_EQ(0, init_diff_file(d.path().c_str()));
        std::map<std::string, std::string> after;
        for (auto &name : entries(d.path())) {
            after[name] = read_file(d.file(name));
        }
        EXPECT_EQ(c.after, after);
        if (c.uploaded.empty()) {
            EXPECT_TRUE(upload_double::uploads.empty());
            EXPECT_STREQ("", store_table_lookup("g1"));
        } else {
            ASSERT_EQ(1u, upload_double::uploads.size());
            EXPECT_EQ(d.file("s_g1"), upload_double::uploads[0].path);
            EXPECT_EQ(c.uploaded, upload_double::uploads[0].content);
        }
    }
}

// A store that cannot be opened (here: no descriptor left) says nothing about
// its content: it is kept and not uploaded, not deleted as empty.
TEST_F(Store, UnopenableStoreIsKept) {
    write_file(dir_.file("s_g1"), kEmptyG1);
    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    struct rlimit low = saved;
    low.rlim_cur = 64;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    std::vector<int> fds;
    for (int fd; (fd = dup(0)) >= 0;) {
        fds.push_back(fd);
    }
    ASSERT_FALSE(fds.empty());
    close(fds.back());  // one left: the scan's directory takes it
    fds.pop_back();
    int32_t r = init_diff_file(data_.c_str());
    for (int fd : fds) {
        close(fd);
    }
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
    EXPECT_EQ(0, r);
    EXPECT_EQ(kEmptyG1, read_file(dir_.file("s_g1")));
    EXPECT_TRUE(upload_double::uploads.empty());
}

// Store files are owner-only, and so is the data directory after the scan.
TEST_F(Store, PersonalDataIsOwnerOnly) {
    ASSERT_EQ(0, chmod(data_.c_str(), 0755));
    const std::string path = dir_.file("s_g1");
    cJSON *j = create_empty_json("g1");
    ASSERT_EQ(0, save_local_file(path.c_str(), j));
    cJSON_Delete(j);
    write_file(dir_.file("s_g2"), "");
    write_file(dir_.file("s_g2.bak"), kEmptyG1);
    ASSERT_EQ(0, init_diff_file(data_.c_str()));
    EXPECT_EQ(0600u, mode_of(path));
    EXPECT_EQ(0600u, mode_of(dir_.file("s_g2")));  // restored from the backup
    EXPECT_EQ(0700u, mode_of(data_));
}

// A child process rewrites a large store over and over and is killed at
// random moments; after every kill the start-up scan must find either the
// previous or the new content, whole. TARSIO_CRASH_KILLS sets the number of
// kills (default 200) for a longer run.
TEST_F(Store, KilledRewritesLeaveAWholeStore) {
    const char *env = getenv("TARSIO_CRASH_KILLS");
    const int kills = env != nullptr && atoi(env) > 0 ? atoi(env) : 200;
    cJSON *docs[2];
    std::string texts[2];
    for (int v = 0; v < 2; v++) {
        docs[v] = create_empty_json("big");
        cJSON *list = cJSON_GetObjectItem(docs[v], "currentFaceInfos");
        for (int i = 0; i < 5000 + v * 500; i++) {
            cJSON *e = cJSON_CreateObject();
            cJSON_AddStringToObject(e, "userInfo", ("user " + std::to_string(i)).c_str());
            cJSON_AddStringToObject(e, "faceId",
                                    ("face-" + std::to_string(v) + "-" + std::to_string(i)).c_str());
            cJSON_AddNumberToObject(e, "index", i);
            cJSON_AddStringToObject(e, "faceMd5", "0123456789abcdef0123456789abcdef");
            cJSON_AddItemToArray(list, e);
        }
        texts[v] = render(docs[v]);
    }
    const std::string path = dir_.file("s_big");
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(0, save_local_file(path.c_str(), docs[0]));
    const auto one =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    // Kills spread over about three rewrites, so most land inside one.
    const long spread_us = std::max(1000L, 3L * (long)one.count());
    std::mt19937 rng(12345);
    int inside = 0;
    // A slow machine (sanitizers, qemu) spends more of each child's life
    // forking than rewriting: go on past the planned kills, within a bound,
    // until enough of them have hit a rewrite in progress.
    for (int k = 0; k < kills || (inside <= kills / 10 && k < 4 * kills); k++) {
        int ready[2];
        ASSERT_EQ(0, pipe(ready));
        const std::string before = read_file(path);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(ready[0]);
            int v = before == texts[0] ? 1 : 0;
            if (write(ready[1], "r", 1) != 1) {
                _exit(1);
            }
            for (;;) {
                save_local_file(path.c_str(), docs[v]);
                v ^= 1;
            }
        }
        close(ready[1]);
        char c;
        ASSERT_EQ(1, read(ready[0], &c, 1));
        close(ready[0]);
        usleep((useconds_t)(rng() % (unsigned long)spread_us));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFSIGNALED(status));
        // Inside a rewrite: during its backup copy or its temporary file.
        inside += exists(path + ".bak") || exists(path + ".tmp");

        upload_double::reset();
        ASSERT_EQ(0, init_diff_file(data_.c_str()));
        const std::string now = read_file(path);
        ASSERT_TRUE(now == texts[0] || now == texts[1]) << "kill " << k << ": " << now.size() << " bytes";
        EXPECT_EQ((std::set<std::string>{"s_big"}), entries());
        ASSERT_EQ(1u, upload_double::uploads.size());
        EXPECT_EQ(now, upload_double::uploads[0].content);
    }
    // The kills did hit rewrites in progress.
    EXPECT_GT(inside, kills / 10);
    cJSON_Delete(docs[0]);
    cJSON_Delete(docs[1]);
}

TEST_F(Store, CleanGroupWritesAnEmptyStoreAndUploadsIt) {
    const std::string path = dir_.file("s_g1");
    write_file(path, "{\"failedFaceInfos\":[{\"faceId\":\"x\"}]}");
    clean_group_data("g1", path.c_str());
    EXPECT_EQ(kEmptyG1, read_file(path));
    ASSERT_EQ(1u, upload_double::uploads.size());
    EXPECT_EQ(kEmptyG1, upload_double::uploads[0].content);
    EXPECT_STREQ("id-1-s_g1", store_table_lookup("g1"));
    clean_group_data(nullptr, path.c_str());
    EXPECT_EQ(1u, upload_double::uploads.size());
}

}  // namespace
