// SPDX-License-Identifier: Apache-2.0
// Standalone mode against the local cloud emulator, in the sequence that
// tarsio_sdk.h documents: register the callbacks, singleton_tg_init, answer
// the cloud's service calls, report a result with upload_match_result, then
// pelora_deinit and ovra_tg_deinit -- twice, so that a second start after a
// full teardown is shown to work as well.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devcloud_instance.h"
#include "e2e_endpoint.h"
#include "pelora_http2.h"
#include "scoped_test_ca.h"
#include "scratch_io.h"
#include "tarsio_sdk.h"
#include "test_pki.h"
#include "vuro_sysdep.h"

namespace fs = std::filesystem;
using tarsio_test::DevcloudInstance;

namespace {

constexpr char kPk[] = "e2eSolo";
constexpr char kDn[] = "gate-7";

std::mutex g_added_mu;
std::vector<std::string> g_added;  // "face_id:feature,feature"

int on_add(ovra_user_info_t *user) {
    std::string entry = std::string(user->face_id) + ":";
    for (int32_t i = 0; i < user->feature_num; i++) entry += std::string(i ? "," : "") + user->features[i];
    std::lock_guard<std::mutex> g(g_added_mu);
    g_added.push_back(entry);
    return 0;
}
int on_delete(char *) {
    return 0;
}
int on_delete_all(void) {
    return 0;
}

std::vector<std::string> added() {
    std::lock_guard<std::mutex> g(g_added_mu);
    return g_added;
}

struct Json {
    explicit Json(const std::string &text) : doc(cJSON_Parse(text.c_str())) {}
    ~Json() { cJSON_Delete(doc); }
    Json(const Json &) = delete;
    Json &operator=(const Json &) = delete;
    const cJSON *get(std::initializer_list<const char *> path) const {
        const cJSON *n = doc;
        for (const char *k : path) n = cJSON_GetObjectItemCaseSensitive(n, k);
        return n;
    }
    std::string text(std::initializer_list<const char *> path) const {
        const cJSON *n = get(path);
        return cJSON_IsString(n) ? n->valuestring : "";
    }
    cJSON *doc;
};

// The reply JSON of an emulator call printout (the line after "reply").
std::string reply_of(const std::string &printout) {
    size_t at = printout.find("\nreply ");
    if (at == std::string::npos) return "";
    size_t brace = printout.find('{', printout.find('\n', at + 1));
    return brace == std::string::npos ? "" : printout.substr(brace, printout.find('\n', brace) - brace);
}

class StandaloneE2E : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string why = DevcloudInstance::unavailable_reason();
        if (!why.empty()) GTEST_SKIP() << why;
        std::string error;
        ASSERT_TRUE(cloud_.start(&error)) << error;
        secret_ = cloud_.add_device(kPk, kDn);
        ASSERT_FALSE(secret_.empty());
        dir_ = scratch::make_temp_dir("tarsio-standalone");
        fs::create_directories(dir_ / "data");
        data_ = (dir_ / "data").string();
        logs_ = dir_.string();
        // The emulator's endpoints in place of the built-in ones.
        ca_ = tarsio_test::read_file(cloud_.ca_file());
        ASSERT_FALSE(ca_.empty());
        test_ca_.emplace(ca_);
        setenv("TARSIO_E2E_MQTT_PORT", std::to_string(cloud_.mqtt_port()).c_str(), 1);
        saved_http2_port_ = pelora_http2_get_port();
        pelora_http2_set_port(cloud_.http2_port());

        config_ = ovra_tg_config_t{};
        config_.public_instance = 1;
        config_.mqtt_url = host_;
        config_.http2_url = host_;
        config_.product_key = const_cast<char *>(kPk);
        config_.product_credential = credential_;
        config_.device_name = const_cast<char *>(kDn);
        config_.device_secret = secret_.data();
        config_.data_path = data_.data();
        config_.force_resync = 1;
        config_.cfg_log.lvl = 1;
        config_.cfg_log.dst = 1;
        config_.cfg_log.log_path = logs_.data();
        config_.cfg_log.max_size_log_mb = 10;
    }

    void TearDown() override {
        if (saved_http2_port_ != 0) pelora_http2_set_port(saved_http2_port_);
        if (HasFailure()) ADD_FAILURE() << "emulator log:\n" << cloud_.log();
        cloud_.stop();
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    std::string call(const std::string &service, const std::string &params = "{}") {
        return cloud_.run(std::string("call ") + kPk + " " + kDn + " " + service + " " +
                          tarsio_test::shell_quote(params));
    }

    void run_session(int round);

    DevcloudInstance cloud_;
    std::string secret_, data_, logs_, ca_;
    fs::path dir_;
    std::optional<tarsio_test::ScopedTestCa> test_ca_;  // after ca_, whose text it puts in place
    uint16_t saved_http2_port_ = 0;
    char host_[16] = "127.0.0.1";
    char credential_[17] = "0123456789ABCDEF";
    ovra_tg_config_t config_{};
};

// One session in the documented sequence: start, a service call, a feature
// sync through the add callback, a matched result with its upload, then
// pelora_deinit and ovra_tg_deinit. `round` counts the sessions of the process.
void StandaloneE2E::run_session(int round) {
    ASSERT_EQ(singleton_tg_init(&config_), 1);

    Json schedule(reply_of(call("QuerySyncPicSchedule")));
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(schedule.doc, "code")->valueint, 200);
    EXPECT_TRUE(cJSON_IsNumber(schedule.get({"data", "Rate"})));

    // A feature sync runs through the application's add callback.
    const std::string face = "face" + std::to_string(round);
    Json sync(reply_of(cloud_.run(std::string("sync ") + kPk + " " + kDn + " --group solo --feature " + face +
                                  ":feat-" + std::to_string(round))));
    ASSERT_TRUE(cJSON_IsNumber(sync.get({"data", "SyncPicStatus"})));
    EXPECT_EQ(sync.get({"data", "SyncPicStatus"})->valueint, 0);
    const std::string want = face + ":feat-" + std::to_string(round);
    std::string store_id;
    for (int i = 0; i < 200 && store_id.empty(); i++) {
        Json info(reply_of(call("QueryAddedUserInfo", "{\"GroupID\":\"solo\"}")));
        store_id = info.text({"data", "StoreID"});
        if (store_id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(store_id.empty());
    EXPECT_EQ(added().back(), want);

    // A matched realtime result: the picture is uploaded, the event names it;
    // quotes and backslashes of the user information arrive intact.
    std::string pic = "\x89PNG-solo-" + std::to_string(round);
    ovra_match_result_t r{};
    snprintf(r.device_id, sizeof(r.device_id), "cam-%d", round);
    r.is_realtime = 1;
    r.is_matched = 1;
    snprintf(r.user_pic_id, sizeof(r.user_pic_id), "pic-%d", round);
    snprintf(r.user_info, sizeof(r.user_info), "Ann \"A\" \\ %d", round);
    r.similarity = 87;
    r.pic = reinterpret_cast<uint8_t *>(pic.data());
    r.pic_len = static_cast<uint32_t>(pic.size());
    char pic_name[] = "solo.png";
    r.pic_name = pic_name;
    ASSERT_EQ(upload_match_result(&r), 0);

    std::string upload_id;
    for (const std::string &f : cloud_.files()) {
        Json j(f);
        if (j.text({"name"}).rfind(std::string("m_cam-") + std::to_string(round) + "_pic-", 0) == 0) {
            upload_id = j.text({"storeId"});
            EXPECT_EQ(tarsio_test::read_file(cloud_.state_dir() + "/" + j.text({"path"})), pic);
        }
    }
    ASSERT_FALSE(upload_id.empty());
    bool event_seen = false;
    for (int i = 0; i < 100 && !event_seen; i++) {
        for (const std::string &m : cloud_.messages()) {
            Json j(m);
            if (j.text({"kind"}) != "event" ||
                j.text({"payload", "params", "FaceMatchedPicStorID"}) != upload_id) {
                continue;
            }
            event_seen = true;
            EXPECT_EQ(j.text({"name"}), "OnMatched");
            EXPECT_EQ(j.text({"payload", "params", "UserPicID"}), r.user_pic_id);
            EXPECT_EQ(j.text({"payload", "params", "UserInfo"}), r.user_info);
            EXPECT_EQ(j.get({"payload", "params", "Similarity"})->valueint, 87);
        }
        if (!event_seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(event_seen);

    EXPECT_EQ(pelora_deinit(), 0);
    ovra_tg_deinit();
    // The connection ended with a DISCONNECT.
    const std::string gone = std::string("mqtt: ") + kPk + "/" + kDn + " disconnected (DISCONNECT received)";
    size_t seen = 0;
    for (int i = 0; i < 50; i++) {
        std::string log = cloud_.log();
        seen = 0;
        for (size_t at = log.find(gone); at != std::string::npos; at = log.find(gone, at + 1)) seen++;
        if (seen >= static_cast<size_t>(round)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(seen, static_cast<size_t>(round));
    // Nothing can be reported once the SDK is down.
    EXPECT_EQ(upload_match_result(&r), -1);
}

TEST_F(StandaloneE2E, ConnectsAnswersServiceCallsReportsAResultAndTearsDown) {
    register_add_user(on_add);
    register_delete_user(on_delete);
    register_delete_all(on_delete_all);

    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        run_session(round);
        if (HasFatalFailure()) return;
    }
}

// With the process-wide trace switch off, a whole session -- connection,
// sync with its store-file upload, a result upload, teardown -- writes
// nothing on standard output (the SDK's log still goes to stderr and files).
TEST_F(StandaloneE2E, WithTheTraceSwitchOffASessionWritesNothingOnStdout) {
    register_add_user(on_add);
    register_delete_user(on_delete);
    register_delete_all(on_delete_all);
    ASSERT_EQ(vuro_sysdep_get_stdout_trace(), 1);
    vuro_sysdep_set_stdout_trace(0);
    std::string out;
    {
        scratch::StdoutCapture cap;
        std::printf("capture works\n");
        run_session(1);
        out = cap.text();
    }
    vuro_sysdep_set_stdout_trace(1);
    EXPECT_EQ(out, "capture works\n");
    EXPECT_NE(scratch::read_all(fs::path(logs_) / "log" / "log.INFO").find("pelora log info code: "),
              std::string::npos);
}

}  // namespace
