// SPDX-License-Identifier: Apache-2.0
// The sync job end to end: orders and pictures from a local TLS server, a
// temporary data directory, recording callbacks and the upload test double.
#include "tarsio_sync.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mbedtls/md5.h"
#include "scoped_test_ca.h"
#include "scratch_io.h"
#include "server_fixture.h"
#include "tarsio_internal.h"
#include "tarsio_store.h"
#include "tg_log.h"
#include "upload_double.h"

using synctest::Pki;
using synctest::read_file;
using synctest::ScriptServer;
using synctest::TempDir;
using synctest::write_file;

namespace {

struct AddCall {
    std::string face_id, user_info, pic;
    int32_t pic_flag, pic_len;
    bool pic_null, features_null;
    std::vector<std::string> features;
    float progress;
};
struct DelCall {
    std::string face_id;
    float progress;
};

std::vector<AddCall> g_adds;
std::vector<DelCall> g_dels;
int g_delete_all_calls;
std::function<int(const std::string &)> g_add_result;
std::function<int(const std::string &)> g_del_result;

int record_add(ovra_user_info_t *u) {
    AddCall c;
    c.face_id = u->face_id;
    c.user_info = u->user_info;
    c.pic_flag = u->pic_flag;
    c.pic_len = u->pic_len;
    c.pic_null = u->pic == nullptr;
    if (u->pic) {
        EXPECT_EQ(0, u->pic[u->pic_len]);
        c.pic.assign((const char *)u->pic, (size_t)u->pic_len);
    }
    c.features_null = u->features == nullptr;
    for (int i = 0; i < u->feature_num; i++) {
        c.features.push_back(u->features[i]);
    }
    c.progress = get_deploy_process();
    g_adds.push_back(c);
    return g_add_result ? g_add_result(c.face_id) : 0;
}

int record_delete(char *face_id) {
    g_dels.push_back({face_id, get_deploy_process()});
    return g_del_result ? g_del_result(face_id) : 0;
}

int record_delete_all(void) {
    g_delete_all_calls++;
    return 0;
}

// The "faceMd5" of a picture: its MD5 in lower-case hexadecimal.
std::string md5_hex(const std::string &data) {
    unsigned char sum[16];
    mbedtls_md5_ret(reinterpret_cast<const unsigned char *>(data.data()), data.size(), sum);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : sum) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

bool exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

std::string empty_store(const std::string &gid) {
    return "{\"failedFaceInfos\":[],\"addFaceInfos\":[],\"currentFaceInfos\":[],\"groupId\":\"" + gid +
           "\",\"isCleanAll\":\"\",\"isCleanAllGroup\":\"\"}";
}

std::string store(const std::string &failed, const std::string &current, const std::string &gid) {
    return "{\"failedFaceInfos\":[" + failed + "],\"addFaceInfos\":[],\"currentFaceInfos\":[" + current +
           "],\"groupId\":\"" + gid + "\",\"isCleanAll\":\"\",\"isCleanAllGroup\":\"\"}";
}

class SyncJob : public ::testing::Test {
   protected:
    void SetUp() override {
        const char *lvl = getenv("SYNC_TEST_LOG");
        log_set_level(lvl ? (uint8_t)atoi(lvl) : (uint8_t)(LOG_LEVEL_ERROR + 1));
        ASSERT_TRUE(Pki::get().ok());
        ASSERT_TRUE(server_.ok());
        init_all_lock();
        upload_double::reset();
        memset(g_tag_file_name, 0, sizeof(g_tag_file_name));
        memset(&cfg_, 0, sizeof(cfg_));
        data_ = dir_.path();
        cfg_.data_path = const_cast<char *>(data_.c_str());
        g_ovra_tf_config = &cfg_;
        g_adds.clear();
        g_dels.clear();
        g_delete_all_calls = 0;
        g_add_result = nullptr;
        g_del_result = nullptr;
        register_add_user(record_add);
        register_delete_user(record_delete);
        register_delete_all(record_delete_all);
        set_deploy_process(0.0f);
    }
    void TearDown() override {
        g_ovra_tf_config = nullptr;
        register_add_user(nullptr);
        register_delete_user(nullptr);
        register_delete_all(nullptr);
    }

    // Serves the order and runs one job on this thread with its params.
    void run_order(const std::string &order, const std::string &key = "FacePicURL") {
        server_.put("/order.json", order);
        run_params("{\"" + key + "\": \"" + server_.url("/order.json") + "\"}");
    }
    void run_params(const std::string &params) {
        set_deploy_status(1);
        proc_sync_cloud_data(strdup(params.c_str()));
        EXPECT_EQ(0, get_deploy_status());
    }
    std::string store_file(const std::string &gid) const { return read_file(dir_.file("s_" + gid)); }
    std::string pic_url(const std::string &name) const { return server_.url("/" + name); }

    tarsio_test::ScopedTestCa test_ca_{Pki::get().ca_pem};
    ScriptServer server_{true};
    TempDir dir_;
    std::string data_;
    ovra_tg_config_t cfg_;
};

TEST_F(SyncJob, FirstOrderForANewGroupCreatesItsStore) {
    const std::string pic("\xff\xd8\x00jpeg-bytes", 13);
    server_.put("/p1.jpg", pic);
    const std::string m1 = md5_hex(pic);
    run_order(
        "{\"groupId\":\"g1\",\"deleteFaceInfos\":[],\"addFaceInfos\":[{\"faceId\":\"f1\",\"faceMd5\":\"" +
        m1 + "\",\"faceUrl\":\"" + pic_url("p1.jpg") +
        "\",\"userInfo\":\"u1\",\"clientTag\":\"t1\",\"index\":3.7}]}");

    ASSERT_EQ(1u, g_adds.size());
    EXPECT_EQ("f1", g_adds[0].face_id);
    EXPECT_EQ("u1", g_adds[0].user_info);
    EXPECT_EQ(1, g_adds[0].pic_flag);
    EXPECT_EQ(13, g_adds[0].pic_len);
    EXPECT_TRUE(pic == g_adds[0].pic);
    EXPECT_TRUE(g_adds[0].features_null);
    EXPECT_FLOAT_EQ(0.99f, g_adds[0].progress);  // 100 only once the store is saved and uploaded
    const std::string expected = store(
        "",
        "{\"userInfo\":\"u1\",\"faceId\":\"f1\",\"clientTag\":\"t1\",\"index\":3,\"faceMd5\":\"" + m1 + "\"}",
        "g1");
    EXPECT_EQ(expected, store_file("g1"));
    EXPECT_FALSE(exists(dir_.file("s_g1.bak")));
    ASSERT_EQ(1u, upload_double::uploads.size());
    EXPECT_EQ(dir_.file("s_g1"), upload_double::uploads[0].path);
    EXPECT_EQ(expected, upload_double::uploads[0].content);
    EXPECT_STREQ("id-1-s_g1", store_table_lookup("g1"));
    EXPECT_FLOAT_EQ(1.0f, get_deploy_process());
}

TEST_F(SyncJob, NormalSyncDeletesAddsAndRecordsExactly) {
    write_file(dir_.file("s_g2"),
               store("{\"faceId\":\"fd\",\"faceMd5\":\"md\"}",
                     "{\"faceId\":\"fa\",\"faceMd5\":\"ma\"},{\"faceId\":\"fb\",\"faceMd5\":\"mb\"},"
                     "{\"faceId\":\"fc\",\"faceMd5\":\"mc\"}",
                     "g2"));
    server_.put("/pe.jpg", "EEE");
    const std::string me = md5_hex("EEE");
    g_del_result = [](const std::string &id) { return id == "fb" ? 7 : 0; };
    run_order(
        "{\"groupId\":\"g2\",\"deleteFaceInfos\":[{\"faceId\":\"fa\",\"faceMd5\":\"ma\"},"
        "{\"faceId\":\"fb\",\"faceMd5\":\"mb\"},{\"faceId\":\"fd\",\"faceMd5\":\"md\"}],"
        "\"addFaceInfos\":[{\"faceId\":\"fe\",\"faceMd5\":\"" +
            me + "\",\"faceUrl\":\"" + pic_url("pe.jpg") +
            "\",\"userInfo\":\"ue\"},{\"faceId\":\"ff\",\"faceMd5\":\"mf\",\"features\":[\"x1\",\"x2\"],"
            "\"faceUrl\":\"" +
            pic_url("never.jpg") + "\"},{\"faceId\":\"fg\",\"faceMd5\":\"mg\",\"faceUrl\":\"" +
            pic_url("missing.jpg") + "\"},{\"faceId\":\"fc\",\"faceMd5\":\"mc\",\"faceUrl\":\"" +
            pic_url("pe.jpg") + "\"}]}",
        "FacePicFeaturesURL");

    ASSERT_EQ(3u, g_dels.size());
    EXPECT_EQ("fa", g_dels[0].face_id);
    EXPECT_EQ("fb", g_dels[1].face_id);
    EXPECT_EQ("fd", g_dels[2].face_id);
    ASSERT_EQ(2u, g_adds.size());
    EXPECT_EQ("fe", g_adds[0].face_id);
    EXPECT_EQ("EEE", g_adds[0].pic);
    EXPECT_EQ("ff", g_adds[1].face_id);
    EXPECT_TRUE(g_adds[1].pic_null);
    EXPECT_EQ(0, g_adds[1].pic_len);
    EXPECT_EQ((std::vector<std::string>{"x1", "x2"}), g_adds[1].features);
    const float expected_progress[] = {1 / 7.0f, 2 / 7.0f, 3 / 7.0f, 4 / 7.0f, 5 / 7.0f};
    const float seen[] = {g_dels[0].progress, g_dels[1].progress, g_dels[2].progress, g_adds[0].progress,
                          g_adds[1].progress};
    for (int i = 0; i < 5; i++) {
        EXPECT_FLOAT_EQ(expected_progress[i], seen[i]) << i;
    }
    EXPECT_FLOAT_EQ(1.0f, get_deploy_process());
    EXPECT_EQ(store("{\"faceId\":\"fg\",\"faceMd5\":\"mg\"}",
                    "{\"faceId\":\"fb\",\"faceMd5\":\"mb\"},{\"faceId\":\"fc\",\"faceMd5\":\"mc\"},"
                    "{\"userInfo\":\"ue\",\"faceId\":\"fe\",\"faceMd5\":\"" +
                        me +
                        "\"},{\"faceId\":\"ff\","
                        "\"faceMd5\":\"mf\"}",
                    "g2"),
              store_file("g2"));
    EXPECT_EQ(std::string::npos, server_.requests().find("never.jpg"));
    EXPECT_STREQ("id-1-s_g2", store_table_lookup("g2"));
}

TEST_F(SyncJob, ForceResyncHandsStoredFacesOverAgain) {
    const std::string mc = md5_hex("C");
    const std::string before = store("", "{\"faceId\":\"fc\",\"faceMd5\":\"" + mc + "\"}", "g3");
    write_file(dir_.file("s_g3"), before);
    server_.put("/pc.jpg", "C");
    const std::string order =
        "{\"groupId\":\"g3\",\"deleteFaceInfos\":[],\"addFaceInfos\":[{\"faceId\":\"fc\","
        "\"faceMd5\":\"" +
        mc + "\",\"faceUrl\":\"" + pic_url("pc.jpg") + "\"}]}";
    run_order(order);
    EXPECT_TRUE(g_adds.empty());
    EXPECT_EQ(before, store_file("g3"));

    cfg_.force_resync = 1;
    run_order(order);
    ASSERT_EQ(1u, g_adds.size());
    EXPECT_EQ("C", g_adds[0].pic);
    EXPECT_EQ(before, store_file("g3"));  // filtered: no second entry
}

TEST_F(SyncJob, FailedPictureIsRetriedAndLeavesTheFailedListOnSuccess) {
    const std::string mh = md5_hex("H");
    const std::string order =
        "{\"groupId\":\"g4\",\"deleteFaceInfos\":[],\"addFaceInfos\":[{\"faceId\":\"fh\","
        "\"faceMd5\":\"" +
        mh + "\",\"faceUrl\":\"" + pic_url("ph.jpg") + "\"}]}";
    const std::string entry = "{\"faceId\":\"fh\",\"faceMd5\":\"" + mh + "\"}";
    run_order(order);
    run_order(order);
    EXPECT_EQ(store(entry + "," + entry, "", "g4"), store_file("g4"));
    EXPECT_TRUE(g_adds.empty());

    server_.put("/ph.jpg", "H");
    run_order(order);
    ASSERT_EQ(1u, g_adds.size());
    EXPECT_EQ(store("", entry, "g4"), store_file("g4"));

    // A refused face is recorded once, however often it is refused.
    g_add_result = [](const std::string &) { return 3; };
    const std::string order2 =
        "{\"groupId\":\"g4b\",\"deleteFaceInfos\":[],\"addFaceInfos\":[{\"faceId\":\"fr\","
        "\"faceMd5\":\"mr\",\"features\":[]}]}";
    run_order(order2);
    run_order(order2);
    EXPECT_EQ(store("{\"faceId\":\"fr\",\"faceMd5\":\"mr\"}", "", "g4b"), store_file("g4b"));
    ASSERT_EQ(3u, g_adds.size());
    EXPECT_TRUE(g_adds[1].features_null);
    EXPECT_TRUE(g_adds[1].pic_null);
}

// The size limits: a picture above its limit is a failed download (its face
// goes to the failed list, the next one is taken); an order above its limit
// is not run at all.
TEST_F(SyncJob, PicturesAndOrdersAboveTheirLimitsAreRefused) {
    const std::string small(900, 's'), big(1001, 'b');
    server_.put("/small.jpg", small);
    server_.put("/big.jpg", big);
    ovra_tg_limits_t limits = {1000, 4096, 1};
    ovra_tg_set_limits(&limits);
    const std::string order =
        "{\"groupId\":\"gz\",\"deleteFaceInfos\":[],\"addFaceInfos\":[{\"faceId\":\"b\",\"faceMd5\":\"" +
        md5_hex(big) + "\",\"faceUrl\":\"" + pic_url("big.jpg") + "\"},{\"faceId\":\"s\",\"faceMd5\":\"" +
        md5_hex(small) + "\",\"faceUrl\":\"" + pic_url("small.jpg") + "\"}]}";
    log_set_level(LOG_LEVEL_ERROR);
    std::string out;
    {
        scratch::StderrCapture cap;
        run_order(order);
        out = cap.text();
    }
    ASSERT_EQ(1u, g_adds.size());
    EXPECT_EQ("s", g_adds[0].face_id);
    EXPECT_EQ(small, g_adds[0].pic);
    EXPECT_NE(std::string::npos, out.find("exceeds the limit of 1000 bytes")) << out;
    EXPECT_NE(std::string::npos, out.find("download failed: pic_id = b")) << out;
    EXPECT_EQ(store("{\"faceId\":\"b\",\"faceMd5\":\"" + md5_hex(big) + "\"}",
                    "{\"faceId\":\"s\",\"faceMd5\":\"" + md5_hex(small) + "\"}", "gz"),
              store_file("gz"));

    // An order of more than 4096 bytes: nothing of it runs.
    g_adds.clear();
    std::string adds;
    for (int i = 0; i < 100; i++) {
        adds += std::string(i ? "," : "") + "{\"faceId\":\"n" + std::to_string(i) +
                "\",\"faceMd5\":\"m\",\"features\":[\"f\"]}";
    }
    const std::string large = "{\"groupId\":\"gy\",\"deleteFaceInfos\":[],\"addFaceInfos\":[" + adds + "]}";
    ASSERT_GT(large.size(), 4096u);
    {
        scratch::StderrCapture cap;
        run_order(large);
        out = cap.text();
    }
    EXPECT_TRUE(g_adds.empty());
    EXPECT_FALSE(exists(data_ + "/s_gy"));
    EXPECT_NE(std::string::npos, out.find("exceeds the limit of 4096 bytes")) << out;
    EXPECT_NE(std::string::npos, out.find("sync cloud pic http_download cloud_pic_url err return -1")) << out;

    log_set_level(LOG_LEVEL_ERROR + 1);
    limits = {0, 0, 0};
    ovra_tg_set_limits(&limits);
}

TEST_F(SyncJob, LongFaceIdIsMatchedByItsWholeText) {
    const std::string long_id(70, 'F');
    server_.put("/pl.jpg", "L");
    const std::string ml = md5_hex("L");
    const std::string order = "{\"groupId\":\"g6\",\"deleteFaceInfos\":[],\"addFaceInfos\":[{\"faceId\":\"" +
                              long_id + "\",\"faceMd5\":\"" + ml + "\",\"faceUrl\":\"" + pic_url("pl.jpg") +
                              "\"}]}";
    run_order(order);
    ASSERT_EQ(1u, g_adds.size());
    EXPECT_EQ(long_id.substr(0, 63), g_adds[0].face_id);
    const std::string expected =
        store("", "{\"faceId\":\"" + long_id + "\",\"faceMd5\":\"" + ml + "\"}", "g6");
    EXPECT_EQ(expected, store_file("g6"));
    run_order(order);  // already stored: skipped
    EXPECT_EQ(1u, g_adds.size());
    EXPECT_EQ(expected, store_file("g6"));
}

// Every decision of the add pass on a store that holds duplicates, an
// incomplete entry and a key in another case: the file must come out with
// exactly these bytes, members and entries in this order.
TEST_F(SyncJob, AddPassKeepsStoreBytesAndOrderThroughEveryListDecision) {
    const std::string r1 = "{\"faceId\":\"r1\",\"faceMd5\":\"m1\"}";
    const std::string x = "{\"faceId\":\"x\"}", q = "{\"faceId\":\"q\",\"faceMd5\":\"mq\"}",
                      n = "{\"faceId\":\"n\",\"faceMd5\":\"mn\"}",
                      s1 = "{\"faceId\":\"s1\",\"faceMd5\":\"ms1\"}",
                      s2 = "{\"faceId\":\"s2\",\"faceMd5\":\"old\"}";
    write_file(dir_.file("s_g7"), "{\"groupId\":\"g7\",\"failedFaceInfos\":[" + r1 + "," + x +
                                      ",{\"FACEID\":\"r1\",\"faceMd5\":\"m1\"}," + q + "," + r1 + "," + n +
                                      "],\"currentFaceInfos\":[" + s1 + "," + s2 + "],\"isCleanAll\":\"\"}");
    auto item = [](const std::string &id, const std::string &md5, bool features = true) {
        return "{\"faceId\":\"" + id + "\"" + (md5.empty() ? "" : ",\"faceMd5\":\"" + md5 + "\"") +
               (features ? ",\"features\":[\"v\"]}" : "}");
    };
    const std::vector<std::string> items = {
        item("s1", "ms1"),       // stored: skipped
        item("r1", "m1"),        // retried, accepted: all three r1 leave the failed list
        item("q", "mq"),         // refused again: recorded once only
        item("s2", "new"),       // same face, new picture: a second entry
        item("n", "mn", false),  // nothing to fetch: appended again
        item("d", "md"),         // accepted
        item("d", "md"),         // stored by now: skipped
        item("z", ""),           // no MD5: recorded nowhere
        item("w", "mw"),         // refused, new: appended
        item("r1", "m1"),        // stored by now: skipped
        item("s1", "ms1"),       // stored: skipped
    };
    std::string adds;
    for (const auto &i : items) {
        adds += (adds.empty() ? "" : ",") + i;
    }
    // q and w are refused; everything else is accepted.
    g_add_result = [](const std::string &id) { return id == "q" || id == "w" ? 5 : 0; };
    run_order("{\"groupId\":\"g7\",\"deleteFaceInfos\":[],\"addFaceInfos\":[" + adds + "]}");

    std::vector<std::string> called;
    for (const auto &a : g_adds) {
        called.push_back(a.face_id);
    }
    EXPECT_EQ((std::vector<std::string>{"r1", "q", "s2", "d", "z", "w"}), called);
    EXPECT_EQ("{\"groupId\":\"g7\",\"failedFaceInfos\":[" + x + "," + q + "," + n + "," + n +
                  ",{\"faceId\":\"w\",\"faceMd5\":\"mw\"}],\"currentFaceInfos\":[" + s1 + "," + s2 + "," +
                  r1 +
                  ",{\"faceId\":\"s2\",\"faceMd5\":\"new\"},{\"faceId\":\"d\",\"faceMd5\":\"md\"}],"
                  "\"isCleanAll\":\"\"}",
              store_file("g7"));
}

TEST_F(SyncJob, ClearOneGroup) {
    write_file(dir_.file("s_g5"), store("{\"faceId\":\"x\",\"faceMd5\":\"1\"}",
                                        "{\"faceId\":\"a\"},{\"faceId\":\"b\"},{\"faceMd5\":\"no-id\"},"
                                        "{\"faceId\":\"c\"},{\"faceId\":\"d\"}",
                                        "g5"));
    strcpy(g_tag_file_name[0].tag_name, "s_g5");
    strcpy(g_tag_file_name[0].file_name, "old-id");
    run_order("{\"groupId\":\"g5\",\"isCleanAll\":true,\"addFaceInfos\":[],\"deleteFaceInfos\":[]}");
    ASSERT_EQ(4u, g_dels.size());
    const char *ids[] = {"a", "b", "c", "d"};
    // Each callback sees the progress set after the one before: i/n of the
    // previous face, the element without an id moving nothing.
    const float progress[] = {0.0f, 0.2f, 0.4f, 0.8f};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(ids[i], g_dels[i].face_id);
        EXPECT_FLOAT_EQ(progress[i], g_dels[i].progress);
    }
    EXPECT_EQ(empty_store("g5"), store_file("g5"));
    EXPECT_STREQ("id-1-s_g5", store_table_lookup("g5"));
    EXPECT_FLOAT_EQ(1.0f, get_deploy_process());

    // "1" as a string is no clear order: a normal (empty) sync runs instead.
    write_file(dir_.file("s_g5"), store("", "{\"faceId\":\"a\"}", "g5"));
    run_order("{\"groupId\":\"g5\",\"isCleanAll\":\"1\",\"addFaceInfos\":[],\"deleteFaceInfos\":[]}");
    EXPECT_EQ(4u, g_dels.size());
    EXPECT_EQ(store("", "{\"faceId\":\"a\"}", "g5"), store_file("g5"));
}

TEST_F(SyncJob, ClearAllGroups) {
    write_file(dir_.file("s_a"), store("", "{\"faceId\":\"1\"}", "a"));
    write_file(dir_.file("s_b"), "{}");
    write_file(dir_.file("notes.txt"), "keep");
    strcpy(g_tag_file_name[5].tag_name, "s_zz");
    set_deploy_process(0.0f);
    run_order("{\"isCleanAllGroup\":1,\"groupId\":\"../x\"}");
    EXPECT_EQ(1, g_delete_all_calls);
    EXPECT_EQ(empty_store("a"), store_file("a"));
    EXPECT_EQ(empty_store("b"), store_file("b"));
    EXPECT_EQ("keep", read_file(dir_.file("notes.txt")));
    EXPECT_EQ(2u, upload_double::uploads.size());
    EXPECT_STREQ("", store_table_lookup("zz"));
    EXPECT_NE('\0', store_table_lookup("a")[0]);
    EXPECT_FLOAT_EQ(0.0f, get_deploy_process());

    register_delete_all(nullptr);  // still clears
    write_file(dir_.file("s_a"), "{}");
    run_order("{\"isCleanAllGroup\":true}");
    EXPECT_EQ(empty_store("a"), store_file("a"));
}

// Every way a job can fail: status back to 0, no callback, no upload, and the
// store file kept or deleted as stated.
TEST_F(SyncJob, FailuresEndTheJobAndTouchOnlyWhatTheyMust) {
    const std::string kept = store("", "{\"faceId\":\"k\",\"faceMd5\":\"1\"}", "g9");
    const std::string add_one =
        "\"addFaceInfos\":[{\"faceId\":\"n\",\"faceMd5\":\"2\",\"features\":[\"f\"]}]";
    struct Case {
        const char *name;
        std::string params;     // empty: FacePicURL of /order.json
        std::string order;      // served as /order.json unless empty
        std::string store_now;  // content of s_g9 before the job ("-": none)
        bool store_deleted;
    };
    const Case cases[] = {
        {"params not JSON", "not json", "", kept, false},
        {"no URL string", "{\"FacePicFeaturesURL\":5,\"FacePicURL\":null}", "", kept, false},
        {"download fails", "{\"FacePicURL\":\"" + server_.url("/missing.json") + "\"}", "", kept, false},
        {"empty body", "", "", kept, false},
        {"order not JSON", "", "{\"groupId\":", kept, false},
        {"no groupId", "", "{\"deleteFaceInfos\":[]," + add_one + "}", kept, false},
        {"no addFaceInfos", "", "{\"groupId\":\"g9\",\"isCleanAll\":1,\"deleteFaceInfos\":[]}", kept, false},
        {"no deleteFaceInfos", "", "{\"groupId\":\"g9\"," + add_one + "}", kept, false},
        {"store not JSON", "", "{\"groupId\":\"g9\",\"deleteFaceInfos\":[]," + add_one + "}", "garbage",
         true},
        {"store lacks list", "", "{\"groupId\":\"g9\",\"deleteFaceInfos\":[]," + add_one + "}",
         "{\"failedFaceInfos\":[]}", true},
        {"empty store file", "", "{\"groupId\":\"g9\",\"deleteFaceInfos\":[]," + add_one + "}", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir_.file("s_g9"), c.store_now);
        server_.remove("/order.json");
        if (!c.order.empty() || std::string(c.name) == "empty body") {
            server_.put("/order.json", c.order);
        }
        set_deploy_process(0.25f);
        run_params(c.params.empty() ? "{\"FacePicURL\":\"" + server_.url("/order.json") + "\"}" : c.params);
        EXPECT_TRUE(g_adds.empty());
        EXPECT_TRUE(upload_double::uploads.empty());
        EXPECT_EQ(c.store_deleted, !exists(dir_.file("s_g9")));
        if (!c.store_deleted) {
            EXPECT_EQ(c.store_now, store_file("g9"));
        }
        EXPECT_FLOAT_EQ(0.0f, get_deploy_process());
    }
}

// A group id names a file in the data directory; ids that would leave it, or
// name another group, end the job like an order without "groupId".
TEST_F(SyncJob, GroupIdsThatAreNoPlainFileNameAreRefused) {
    const std::string kept = store("", "{\"faceId\":\"k\",\"faceMd5\":\"1\"}", "a");
    write_file(dir_.file("s_a"), kept);
    mkdir(dir_.file("sub").c_str(), 0700);
    // Also ids that collide with the store's own files (backups, temporaries)
    // or carry control characters.
    const char *ids[] = {"",         ".",     "..",      "a/b",   "../s_a",         "a\\u0000b",
                         "a\\u0000", "a.bak", "x.bak.y", "a.tmp", "a\\n[TG-SDK] x", "a\\u001f",
                         "a\\u007f"};
    for (const char *id : ids) {
        SCOPED_TRACE(id);
        run_order(std::string("{\"groupId\":\"") + id +
                  "\",\"deleteFaceInfos\":[{\"faceId\":\"k\",\"faceMd5\":\"1\"}],\"addFaceInfos\":[{"
                  "\"faceId\":\"n\","
                  "\"faceMd5\":\"2\",\"features\":[\"f\"]}]}");
        EXPECT_TRUE(g_adds.empty());
        EXPECT_TRUE(g_dels.empty());
        EXPECT_TRUE(upload_double::uploads.empty());
        EXPECT_EQ(kept, store_file("a"));
    }
    EXPECT_FALSE(exists(dir_.file("s_")));
    EXPECT_FALSE(exists(dir_.file("s_.")));
    EXPECT_FALSE(exists(dir_.file("s_..")));
    EXPECT_FALSE(exists(dir_.path() + "/../s_a"));
    EXPECT_FALSE(exists(dir_.file("s_a.bak")));
    EXPECT_FALSE(exists(dir_.file("s_a.tmp")));

    // An escaped NUL elsewhere in the order does not matter.
    run_order(
        "{\"groupId\":\"a\",\"deleteFaceInfos\":[],\"addFaceInfos\":[{\"faceId\":\"n\",\"faceMd5\":\"2\","
        "\"userInfo\":\"x\\u0000y\",\"features\":[\"f\"]}]}");
    EXPECT_EQ(1u, g_adds.size());
}

// Cloud texts reach the log with their control characters escaped, so a face
// id cannot start a line of its own.
TEST_F(SyncJob, CloudTextsCannotForgeLogLines) {
    log_set_level(LOG_LEVEL_INFO);
    scratch::StderrCapture cap;
    run_order(
        "{\"groupId\":\"g1\",\"deleteFaceInfos\":[],\"addFaceInfos\":[{\"faceId\":\"f\\r\\n[TG-SDK] forged\","
        "\"faceMd5\":\"m\",\"features\":[\"x\"]}]}");
    const std::string out = cap.text();
    log_set_level(LOG_LEVEL_ERROR + 1);
    ASSERT_EQ(1u, g_adds.size());
    EXPECT_EQ("f\r\n[TG-SDK] forged", g_adds[0].face_id);
    EXPECT_EQ(std::string::npos, out.find("\n[TG-SDK] forged"));
    EXPECT_NE(std::string::npos, out.find("pic_id = f\\x0d\\x0a[TG-SDK] forged"));
}

// Orders and pictures are fetched only over verified TLS unless the
// application allows plain http for a lab: an http or scheme-less URL is a
// failed download, and nothing is requested from its server.
TEST_F(SyncJob, UrlsThatAreNotHttpsAreRefusedUnlessPlainHttpIsAllowed) {
    ScriptServer plain(false);
    ASSERT_TRUE(plain.ok());
    const std::string http_order = plain.url("/o.json");
    const std::string bare_order = http_order.substr(strlen("http://"));
    const std::string picture = "PIC";
    server_.put("/p.jpg", picture);
    plain.put("/p.jpg", picture);
    const std::string http_pic = plain.url("/p.jpg");
    auto order_with = [&](const std::string &pic_url) {
        return "{\"groupId\":\"gu\",\"deleteFaceInfos\":[],\"addFaceInfos\":[{\"faceId\":\"f\",\"faceMd5\":"
               "\"" +
               md5_hex(picture) + "\",\"faceUrl\":\"" + pic_url + "\"}]}";
    };
    plain.put("/o.json", order_with(pic_url("p.jpg")));
    struct Case {
        const char *name;
        std::string order_url;  // empty: the TLS server's /order.json
        std::string pic_url;
        bool allow_plain;
        bool added;
        const char *refusal;  // ERROR line expected, or null
    };
    const std::string upper = "HTTPS" + server_.url("/order.json").substr(strlen("https"));
    const Case cases[] = {
        {"http order", http_order, "", false, false,
         "sync cloud pic order url refused: only https:// is allowed"},
        {"order without scheme", bare_order, "", false, false,
         "sync cloud pic order url refused: only https:// is allowed"},
        {"http picture", "", http_pic, false, false, "picture url refused: only https:// is allowed"},
        {"picture without scheme", "", http_pic.substr(strlen("http://")), false, false,
         "picture url refused: only https:// is allowed"},
        {"scheme in capitals", upper, pic_url("p.jpg"), false, true, nullptr},
        {"lab: http order", http_order, "", true, true, nullptr},
        {"lab: order without scheme", bare_order, "", true, true, nullptr},
        {"lab: http picture", "", http_pic, true, true, nullptr},
        {"lab: picture without scheme", "", http_pic.substr(strlen("http://")), true, true, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_adds.clear();
        unlink(dir_.file("s_gu").c_str());
        server_.put("/order.json", order_with(c.pic_url.empty() ? pic_url("p.jpg") : c.pic_url));
        const std::string before = plain.requests();
        ovra_tg_set_plain_http(c.allow_plain ? 1 : 0);
        log_set_level(LOG_LEVEL_ERROR);
        std::string out;
        {
            scratch::StderrCapture cap;
            run_params("{\"FacePicURL\":\"" +
                       (c.order_url.empty() ? server_.url("/order.json") : c.order_url) + "\"}");
            out = cap.text();
        }
        log_set_level(LOG_LEVEL_ERROR + 1);
        ovra_tg_set_plain_http(0);
        EXPECT_EQ(c.added ? 1u : 0u, g_adds.size());
        if (c.refusal != nullptr) {
            EXPECT_NE(std::string::npos, out.find(c.refusal)) << out;
            EXPECT_EQ(before, plain.requests()) << "a refused URL was fetched";
        } else {
            EXPECT_EQ(std::string::npos, out.find("refused")) << out;
        }
    }
    // A refused picture is a failed download: the face goes to the failed list.
    server_.put("/order.json", order_with(http_pic));
    unlink(dir_.file("s_gu").c_str());
    run_params("{\"FacePicURL\":\"" + server_.url("/order.json") + "\"}");
    EXPECT_EQ(store("{\"faceId\":\"f\",\"faceMd5\":\"" + md5_hex(picture) + "\"}", "", "gu"),
              store_file("gu"));
}

// A picture is handed over only when its bytes are the ones its item names by
// "faceMd5" (in either case); one swapped on the way or on the server goes to
// the failed list with a line of its own.
TEST_F(SyncJob, PictureThatDoesNotMatchItsMd5IsNotHandedOver) {
    server_.put("/swapped.jpg", "someone else");
    server_.put("/right.jpg", "the face");
    std::string upper = md5_hex("the face");
    for (char &ch : upper) ch = (char)toupper((unsigned char)ch);
    const std::string wanted = md5_hex("the face");
    log_set_level(LOG_LEVEL_ERROR);
    std::string out;
    {
        scratch::StderrCapture cap;
        run_order(
            "{\"groupId\":\"gm\",\"deleteFaceInfos\":[],\"addFaceInfos\":["
            "{\"faceId\":\"swapped\",\"faceMd5\":\"" +
            wanted + "\",\"faceUrl\":\"" + pic_url("swapped.jpg") +
            "\"},"
            "{\"faceId\":\"short\",\"faceMd5\":\"" +
            wanted.substr(0, 31) + "\",\"faceUrl\":\"" + pic_url("right.jpg") +
            "\"},"
            "{\"faceId\":\"upper\",\"faceMd5\":\"" +
            upper + "\",\"faceUrl\":\"" + pic_url("right.jpg") +
            "\"},"
            "{\"faceId\":\"none\",\"faceUrl\":\"" +
            pic_url("swapped.jpg") + "\"}]}");
        out = cap.text();
    }
    log_set_level(LOG_LEVEL_ERROR + 1);
    std::vector<std::string> called;
    for (const auto &a : g_adds) called.push_back(a.face_id);
    EXPECT_EQ((std::vector<std::string>{"upper", "none"}), called);
    EXPECT_NE(std::string::npos, out.find("picture does not match its faceMd5: pic_id = swapped \r\n"))
        << out;
    EXPECT_NE(std::string::npos, out.find("picture does not match its faceMd5: pic_id = short \r\n")) << out;
    EXPECT_EQ(store("{\"faceId\":\"swapped\",\"faceMd5\":\"" + wanted +
                        "\"},{\"faceId\":\"short\",\"faceMd5\":\"" + wanted.substr(0, 31) + "\"}",
                    "{\"faceId\":\"upper\",\"faceMd5\":\"" + upper + "\"}", "gm"),
              store_file("gm"));
}

// The order carries every face's user data and features: at INFO the log
// names it by size and SHA-256 only; the body is shown at DEBUG.
TEST_F(SyncJob, OrderBodyIsLoggedAtInfoOnlyBySizeAndDigest) {
    const std::string order =
        "{\"groupId\":\"gb\",\"deleteFaceInfos\":[],\"addFaceInfos\":[{\"faceId\":\"f\",\"faceMd5\":\"m\","
        "\"userInfo\":\"Jane Personal\",\"features\":[\"BIOMETRIC-FEATURE\"]}]}";
    const std::string digest_line =
        "sync cloud pic download done. file_size: " + std::to_string(order.size()) + " sha256: ";
    for (uint8_t level : {LOG_LEVEL_INFO, LOG_LEVEL_DEBUG}) {
        SCOPED_TRACE(level);
        log_set_level(level);
        std::string out;
        {
            scratch::StderrCapture cap;
            run_order(order);
            out = cap.text();
        }
        log_set_level(LOG_LEVEL_ERROR + 1);
        EXPECT_NE(std::string::npos, out.find(digest_line)) << out;
        const bool body_shown = out.find("BIOMETRIC-FEATURE") != std::string::npos;
        EXPECT_EQ(level == LOG_LEVEL_DEBUG, body_shown) << out;
        EXPECT_EQ(level == LOG_LEVEL_DEBUG, out.find("Jane Personal") != std::string::npos) << out;
        EXPECT_NE(std::string::npos, out.find("http_download url: " + server_.url("/order.json") +
                                              " size: " + std::to_string(order.size()) + " sha256: "))
            << out;
    }
}

// A data directory that can be filled up: a 64 KiB tmpfs when the test may
// mount one (CI runs as root), else a file-size limit on this process.
class SmallDisk {
   public:
    explicit SmallDisk(const std::string &path) : path_(path) {
        mkdir(path.c_str(), 0700);
        if (geteuid() == 0 && mount("tmpfs", path.c_str(), "tmpfs", 0, "size=256k,mode=0700") == 0) {
            mounted_ = true;
        } else {
            signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG
            getrlimit(RLIMIT_FSIZE, &saved_);
        }
    }
    ~SmallDisk() {
        room();
        if (mounted_) {
            umount2(path_.c_str(), MNT_DETACH);
        }
    }
    const char *how() const { return mounted_ ? "tmpfs" : "file-size limit"; }
    // No room for more than a few KiB.
    void fill() {
        if (!mounted_) {
            struct rlimit low = saved_;
            low.rlim_cur = 16384;
            setrlimit(RLIMIT_FSIZE, &low);
            return;
        }
        int fd = open((path_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::string block(4096, 'f');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
    }
    void room() {
        if (mounted_) {
            unlink((path_ + "/filler").c_str());
        } else {
            setrlimit(RLIMIT_FSIZE, &saved_);
        }
    }

   private:
    std::string path_;
    bool mounted_ = false;
    struct rlimit saved_ = {};
};

// A rewrite that runs out of space leaves the previous store byte for byte and
// the job ends as on other store failures: nothing uploaded, store id kept.
// The next order, with space again, succeeds. (The order itself is kept in
// the data directory: the disk fills up once it is there, during the passes.)
TEST_F(SyncJob, FullDiskKeepsThePreviousStore) {
    SmallDisk disk(dir_.file("disk"));
    SCOPED_TRACE(disk.how());
    const std::string data = dir_.file("disk");
    cfg_.data_path = const_cast<char *>(data.c_str());
    const std::string path = data + "/s_gd";
    const std::string before = store("", "{\"faceId\":\"k\",\"faceMd5\":\"1\"}", "gd");
    write_file(path, before);
    upload_local_file_by_http2("gd", path.c_str());
    upload_double::uploads.clear();
    const std::string registered = store_table_lookup("gd");

    std::string adds;
    for (int i = 0; i < 300; i++) {
        adds += std::string(i ? "," : "") + "{\"faceId\":\"face-" + std::to_string(i) +
                "\",\"faceMd5\":\"0123456789abcdef0123456789abcdef\",\"userInfo\":\"" +
                std::string(100, 'u') + "\",\"features\":[\"x\"]}";
    }
    const std::string order = "{\"groupId\":\"gd\",\"deleteFaceInfos\":[],\"addFaceInfos\":[" + adds + "]}";

    server_.put("/order.json", order);
    ovra_tg_limits_t limits = {0, 0, 1};
    ovra_tg_set_limits(&limits);
    g_add_result = [&](const std::string &) {
        if (g_adds.size() == 1) disk.fill();
        return 0;
    };
    log_set_level(LOG_LEVEL_ERROR);
    std::string out;
    {
        scratch::StderrCapture cap;
        run_params("{\"FacePicURL\": \"" + server_.url("/order.json") + "\"}");
        out = cap.text();
    }
    disk.room();
    g_add_result = nullptr;
    log_set_level(LOG_LEVEL_ERROR + 1);
    EXPECT_EQ(300u, g_adds.size());
    EXPECT_EQ(before, read_file(path));
    EXPECT_FALSE(exists(path + ".tmp"));
    EXPECT_TRUE(upload_double::uploads.empty());
    EXPECT_EQ(registered, store_table_lookup("gd"));
    EXPECT_FALSE(exists(path + ".bak"));
    EXPECT_NE(std::string::npos, out.find("sync cloud pic save store file failed")) << out;

    run_order(order);
    cJSON *saved = cJSON_Parse(read_file(path).c_str());
    ASSERT_NE(nullptr, saved);
    EXPECT_EQ(301, cJSON_GetArraySize(cJSON_GetObjectItem(saved, "currentFaceInfos")));
    cJSON_Delete(saved);
    ASSERT_EQ(1u, upload_double::uploads.size());
    EXPECT_EQ(read_file(path), upload_double::uploads[0].content);
    EXPECT_FALSE(exists(path + ".bak"));
    EXPECT_FLOAT_EQ(1.0f, get_deploy_process());
    limits = {0, 0, 0};
    ovra_tg_set_limits(&limits);
}

// A store that exists but cannot be opened at the moment still holds the
// group's faces: the job ends without replacing it by an empty list.
TEST_F(SyncJob, StoreThatCannotBeOpenedIsNotReplaced) {
    const std::string path = dir_.file("s_gl");
    ASSERT_EQ(0, symlink("s_gl", path.c_str()));  // opening it fails with ELOOP
    server_.put("/order.json",
                "{\"groupId\":\"gl\",\"deleteFaceInfos\":[],"
                "\"addFaceInfos\":[{\"faceId\":\"n\",\"faceMd5\":\"2\",\"features\":[\"f\"]}]}");
    run_params("{\"FacePicURL\":\"" + server_.url("/order.json") + "\"}");
    EXPECT_TRUE(g_adds.empty());
    EXPECT_TRUE(upload_double::uploads.empty());
    struct stat st;
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(0, get_deploy_status());
}

}  // namespace
