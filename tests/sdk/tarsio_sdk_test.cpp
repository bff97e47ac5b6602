// SPDX-License-Identifier: Apache-2.0
// SDK start/stop: record validation, adapter hand-over, and the semaphore
// hand-shake with the connection's loop thread.
#include "tarsio_sdk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "scratch_io.h"
#include "tarsio_internal.h"
#include "vuro_dm.h"
#include "vuro_mqtt.h"
#include "vuro_sysdep.h"

namespace fs = std::filesystem;

namespace {

// Plays the connection's loop thread: posts once at start, once at its end.
class FakeLoopThread {
   public:
    // The count is set to 0 before the thread exists, so the wait at the end of the constructor is
    // met by the thread's start post. That wait uses the post up, which leaves the end post for
    // ovra_tg_deinit to take.
    FakeLoopThread() {
        sem_init(&g_sem_tarsio_loop, 0, 0);
        thread_ = std::thread([this] {
            sem_post(&g_sem_tarsio_loop);
            while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Set ahead of the end post, so whoever that post releases already reads ended() as
            // true.
            ended_ = true;
            sem_post(&g_sem_tarsio_loop);
        });
        tg_sem_wait();  // the start post, as the connection's own start waits for it
    }
    ~FakeLoopThread() { stop(); }
    // Returns after the join, so the end post has been made by then. A second call finds the
    // thread no longer joinable and does nothing, which lets the destructor follow an explicit
    // stop().
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool ended() const { return ended_; }

   private:
    // Atomic because the test thread writes it while the loop thread polls it; ended_ crosses the
    // other way.
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

class TarsioSdkTest : public ::testing::Test {
   protected:
    void SetUp() override {
        dir_ = scratch::make_temp_dir("tarsiosdk");
        data_ = (dir_ / "data").string();
        logs_ = (dir_ / "logs").string();
        // Only the data directory is made here. The log directory is left out, so its presence
        // later shows that the logger was started.
        fs::create_directories(data_);
        cfg_ = ovra_tg_config_t{};
        cfg_.public_instance = 1;
        cfg_.mqtt_url = mqtt_;
        cfg_.http2_url = http2_;
        cfg_.product_key = pk_;
        cfg_.device_name = dn_;
        cfg_.device_secret = ds_;
        cfg_.data_path = data_.data();
        cfg_.cfg_log.lvl = 1;
        cfg_.cfg_log.dst = 1;
        cfg_.cfg_log.log_path = logs_.data();
        cfg_.cfg_log.max_size_log_mb = 10;
        // Real handles, never connected: the SDK registers itself on the MQTT handle.
        vuro_sysdep_set_portfile(&g_vuro_sysdep_portfile);
        mqtt_handle_ = vuro_mqtt_init();
        dm_handle_ = vuro_dm_init();
        // A failed ASSERT here skips the test body but not TearDown, which is why TearDown checks
        // both handles for null.
        ASSERT_NE(mqtt_handle_, nullptr);
        ASSERT_NE(dm_handle_, nullptr);
        cfg_.mqtt_handle = mqtt_handle_;
        cfg_.dm_handle = dm_handle_;
    }
    void TearDown() override {
        // The flag is global to the process. A test that aborts before ovra_tg_deinit would
        // otherwise leave the next ovra_tg_init on its already-running path.
        g_flag_is_running = 0;
        if (dm_handle_ != nullptr) vuro_dm_deinit(&dm_handle_);
        if (mqtt_handle_ != nullptr) vuro_mqtt_deinit(&mqtt_handle_);
        fs::remove_all(dir_);
    }

    fs::path dir_;
    std::string data_, logs_;
    // The record points straight into these arrays and into data_ and logs_, so copies of cfg_
    // share the same text and are valid only as long as the fixture.
    char mqtt_[16] = "mqtt.local", http2_[16] = "h2.local", pk_[8] = "pk", dn_[8] = "dn", ds_[8] = "secret";
    void *mqtt_handle_ = nullptr;
    void *dm_handle_ = nullptr;
    ovra_tg_config_t cfg_{};
};

TEST_F(TarsioSdkTest, InvalidRecordsAreRejectedWithMinusTwo) {
    struct Case {
        const char *what;
        // A plain function pointer is enough, as the lambdas in the table capture nothing.
        void (*spoil)(ovra_tg_config_t *);
    };
    const Case cases[] = {
        {"mqtt_url", [](ovra_tg_config_t *c) { c->mqtt_url = nullptr; }},
        {"http2_url", [](ovra_tg_config_t *c) { c->http2_url = nullptr; }},
        {"product_key", [](ovra_tg_config_t *c) { c->product_key = nullptr; }},
        {"device_name", [](ovra_tg_config_t *c) { c->device_name = nullptr; }},
        {"device_secret", [](ovra_tg_config_t *c) { c->device_secret = nullptr; }},
        {"data_path", [](ovra_tg_config_t *c) { c->data_path = nullptr; }},
        {"log_path", [](ovra_tg_config_t *c) { c->cfg_log.log_path = nullptr; }},
        {"public_instance 2", [](ovra_tg_config_t *c) { c->public_instance = 2; }},
    };
    for (const Case &c : cases) {
        // Each case spoils a fresh copy of the valid record, so exactly one field is wrong and the
        // result can be put down to it.
        ovra_tg_config_t bad = cfg_;
        c.spoil(&bad);
        scratch::StderrCapture cap;
        EXPECT_EQ(ovra_tg_init(&bad), -2) << c.what;
        std::string out = cap.text();
        // The range fault has its own message; the seven null pointers share the other one, which
        // lists every field.
        const char *msg = bad.public_instance == 2 ? "param invalid public_instance must be 0 and 1\r\n"
                                                   : "param invalid please check mqtt_url,http2_url,"
                                                     "product_key,device_name,device_secret,data_path,"
                                                     "cfg_log,log_path is not NULL\r\n";
        EXPECT_NE(out.find(msg), std::string::npos) << c.what;
        EXPECT_EQ(g_flag_is_running, 0) << c.what;
    }
    EXPECT_EQ(ovra_tg_init(nullptr), -2);
    EXPECT_FALSE(fs::exists(logs_));  // nothing was started
}

TEST_F(TarsioSdkTest, MissingHandlesFailAfterLoggerStarted) {
    // The record itself is valid, so the result is -1 from the adapter step and not the -2 of a
    // rejected record.
    cfg_.dm_handle = nullptr;
    EXPECT_EQ(ovra_tg_init(&cfg_), -1);
    EXPECT_EQ(g_flag_is_running, 0);
    // The global holds the caller's own address, not a copy, and is set even though this start
    // failed.
    EXPECT_EQ(g_ovra_tf_config, &cfg_);
    EXPECT_TRUE(fs::is_symlink(fs::path(logs_) / "log" / "log.INFO"));
    std::string file_log = scratch::read_all(fs::path(logs_) / "log" / "log.INFO");
    EXPECT_NE(file_log.find("adapter_tg_init adapter mode mqtt_handle or dm_handle can not be NULL"),
              std::string::npos);
    // Clean-up path of the caller: the connection stops, then ovra_tg_deinit.
    FakeLoopThread loop;
    // The loop has to end first: ovra_tg_deinit waits for its end post and would block without it.
    loop.stop();
    ovra_tg_deinit();
}

TEST_F(TarsioSdkTest, StartsTakesHandlesAndAnswersOneWhenRunning) {
    FakeLoopThread loop;
    ASSERT_EQ(ovra_tg_init(&cfg_), 1);
    EXPECT_EQ(g_flag_is_running, 1);
    EXPECT_EQ(g_mqtt_handle, mqtt_handle_);
    EXPECT_EQ(g_dm_handle, dm_handle_);

    ovra_tg_config_t other = cfg_;
    // A null handle would fail a fresh start, so the answer 1 shows that the running check comes
    // first and that the second record is ignored.
    other.mqtt_handle = nullptr;
    EXPECT_EQ(ovra_tg_init(&other), 1);
    EXPECT_EQ(g_ovra_tf_config, &cfg_);
    EXPECT_EQ(g_mqtt_handle, mqtt_handle_);

    set_deploy_status(1);
    set_deploy_process(0.5f);
    EXPECT_EQ(get_deploy_status(), 1);
    EXPECT_FLOAT_EQ(get_deploy_process(), 0.5f);
    // The deploy status is shared by the whole process, so it goes back to idle before the SDK
    // stops.
    set_deploy_status(0);

    loop.stop();
    ovra_tg_deinit();
    EXPECT_EQ(g_flag_is_running, 0);
}

TEST_F(TarsioSdkTest, DeinitReturnsOnlyAfterLoopThreadEnds) {
    FakeLoopThread loop;
    ASSERT_EQ(ovra_tg_init(&cfg_), 1);
    // The async policy forces a thread of its own. A deferred call would not run until
    // done.wait(), and wait_for would report deferred instead of timeout.
    auto done = std::async(std::launch::async, [] { ovra_tg_deinit(); });
    // Still blocked after 100 ms, while the loop thread has made only its start post, which the
    // FakeLoopThread constructor already took.
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_FALSE(loop.ended());
    loop.stop();
    done.wait();
    EXPECT_TRUE(loop.ended());
}

// The built-in root CA is one PEM certificate with CR LF line ends and no line
// end after its last line, as the TLS layers are handed it with its length.
TEST(RootCaTest, PemTextWithCrLfLines) {
    ASSERT_NE(kor_tg_ca_cert, nullptr);
    std::string pem(kor_tg_ca_cert);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test: the result is 0 or npos.
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\r\n", 0), 0u);
    const std::string end = "\r\n-----END CERTIFICATE-----";
    // Stops the test on a text shorter than the end line, where the unsigned subtraction below
    // would wrap.
    ASSERT_GE(pem.size(), end.size());
    EXPECT_EQ(pem.substr(pem.size() - end.size()), end);
    for (size_t i = 0; i < pem.size(); ++i) {
        if (pem[i] == '\n') {
            EXPECT_EQ(pem[i - 1], '\r') << "at " << i;
        }
    }
}

}  // namespace
