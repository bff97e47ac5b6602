// SPDX-License-Identifier: Apache-2.0
// The outbox without a cloud: what upload_match_result promises when it
// returns (a durable entry), the full policy, survival across a restart, and
// damaged entries that are moved aside instead of blocking the queue.
#include "tarsio_outbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pelora_http2.h"
#include "scratch_io.h"
#include "tarsio_internal.h"
#include "tarsio_link.h"
#include "tarsio_sdk.h"
#include "vuro_dm.h"
#include "vuro_mqtt.h"
#include "vuro_sysdep.h"

namespace fs = std::filesystem;

namespace {

class OutboxTest : public ::testing::Test {
   protected:
    void SetUp() override {
        dir_ = scratch::make_temp_dir("tarsio-outbox");
        outbox_ = (dir_ / "outbox").string();
        config_.product_key = pk_;
        config_.device_name = dn_;
        config_.device_secret = ds_;
        config_.http2_url = host_;
        g_ovra_tf_config = &config_;
        g_flag_is_running = 1;
    }
    void TearDown() override {
        tarsio::outbox_stop();
        tarsio::link_detach();
        tarsio::outbox_disable();
        g_flag_is_running = 0;
        g_ovra_tf_config = nullptr;
        fs::remove_all(dir_);
    }

    // A history result with a picture of `size` bytes.
    ovra_match_result_t result(size_t size) {
        picture_.assign(size, 'p');
        ovra_match_result_t r{};
        std::strcpy(r.device_id, "device_id");
        r.time_msec = 1690000000000ull;
        r.is_realtime = 0;
        r.is_matched = 1;
        std::strcpy(r.user_pic_id, "lhbpbph129q3prod");
        r.pic = reinterpret_cast<uint8_t *>(&picture_[0]);
        r.pic_len = static_cast<uint32_t>(size);
        r.pic_name = name_;
        return r;
    }

    std::vector<fs::path> entries() const {
        std::vector<fs::path> out;
        for (const auto &e : fs::directory_iterator(outbox_)) {
            if (e.path().extension() == ".res") out.push_back(e.path());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    static tarsio_outbox_stats_t stats() {
        tarsio_outbox_stats_t s{};
        EXPECT_EQ(tarsio_outbox_stats(&s), 0);
        return s;
    }

    fs::path dir_;
    std::string outbox_;
    std::string picture_;
    char pk_[4] = "pk", dn_[4] = "dn", ds_[8] = "secret", host_[16] = "127.0.0.1";
    char name_[16] = "face.jpg";
    ovra_tg_config_t config_{};
};

TEST_F(OutboxTest, EnableChecksItsArgumentsAndTheTime) {
    tarsio_outbox_stats_t s{};
    EXPECT_EQ(tarsio_outbox_stats(&s), -1);  // not enabled
    EXPECT_EQ(tarsio_outbox_enable(nullptr, 1), -1);
    EXPECT_EQ(tarsio_outbox_enable("", 1), -1);
    EXPECT_EQ(tarsio_outbox_enable(outbox_.c_str(), 0), -1);
    EXPECT_EQ(tarsio_outbox_enable((dir_ / "no" / "such").c_str(), 1), -1);
    EXPECT_EQ(tarsio_outbox_enable(outbox_.c_str(), 1), -1);  // the SDK runs
    g_flag_is_running = 0;
    EXPECT_EQ(tarsio_outbox_enable(outbox_.c_str(), 1), 0);
    EXPECT_EQ(tarsio_outbox_stats(nullptr), -1);
    s = stats();
    EXPECT_EQ(s.queued, 0u);
}

TEST_F(OutboxTest, ResultsAreOnDiskWhenAcknowledgedAndAFullOutboxRefusesNewOnes) {
    g_flag_is_running = 0;
    ASSERT_EQ(tarsio_outbox_enable(outbox_.c_str(), 1), 0);
    g_flag_is_running = 1;

    ovra_match_result_t r = result(300 * 1024);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(upload_match_result(&r), 0);
        EXPECT_EQ(entries().size(), static_cast<size_t>(i + 1));  // on disk when 0 came back
    }
    scratch::StderrCapture cap;
    EXPECT_EQ(upload_match_result(&r), -1);  // a fourth does not fit in 1 MiB
    std::string log = cap.text();
    EXPECT_NE(log.find("<WARN>"), std::string::npos) << log;
    EXPECT_NE(log.find("outbox full"), std::string::npos) << log;
    tarsio_outbox_stats_t s = stats();
    EXPECT_EQ(s.queued, 3u);
    EXPECT_EQ(s.dropped, 1u);
    EXPECT_LE(s.queued_bytes, 1024u * 1024u);
    EXPECT_GT(s.queued_bytes, 3u * 300u * 1024u);

    ovra_match_result_t no_picture = result(0);
    no_picture.pic = nullptr;
    EXPECT_EQ(upload_match_result(&no_picture), -1);  // could never be delivered

    // A restart finds the three, in their order, with the ids they were given.
    std::vector<fs::path> before = entries();
    g_flag_is_running = 0;
    ASSERT_EQ(tarsio_outbox_enable(outbox_.c_str(), 2), 0);
    g_flag_is_running = 1;
    s = stats();
    EXPECT_EQ(s.queued, 3u);
    EXPECT_EQ(s.dropped, 0u);
    EXPECT_EQ(entries(), before);
    ovra_match_result_t small = result(1000);
    ASSERT_EQ(upload_match_result(&small), 0);
    std::vector<fs::path> after = entries();
    ASSERT_EQ(after.size(), 4u);
    EXPECT_GT(after.back().filename().string(), before.back().filename().string());  // ids keep rising
}

TEST_F(OutboxTest, DamagedEntriesAreMovedAsideAndCountedWithoutBlockingTheQueue) {
    g_flag_is_running = 0;
    ASSERT_EQ(tarsio_outbox_enable(outbox_.c_str(), 4), 0);
    g_flag_is_running = 1;
    ovra_match_result_t r = result(5000);
    ASSERT_EQ(upload_match_result(&r), 0);
    std::string whole = scratch::read_all(entries().front());
    ASSERT_FALSE(whole.empty());
    // Older than the good entry, so first in the queue: a cut copy, bytes
    // that are no entry at all, and a write that never finished.
    {
        std::ofstream(fs::path(outbox_) / "0000000000000001.res", std::ios::binary)
            << whole.substr(0, whole.size() - 10);
        std::ofstream(fs::path(outbox_) / "0000000000000002.res", std::ios::binary) << "not an entry";
        std::ofstream(fs::path(outbox_) / ".tmp-0000000000000003.res", std::ios::binary)
            << whole.substr(0, 99);
    }
    g_flag_is_running = 0;
    ASSERT_EQ(tarsio_outbox_enable(outbox_.c_str(), 4), 0);
    g_flag_is_running = 1;
    tarsio_outbox_stats_t s = stats();
    EXPECT_EQ(s.queued, 3u);
    EXPECT_EQ(s.damaged, 1u);  // the unfinished write, at the scan

    // A connection that never connects: the delivery thread gets past the two
    // damaged entries to the good one, whose picture upload then fails (no
    // file store on the port) and is retried later.
    vuro_sysdep_set_portfile(&g_vuro_sysdep_portfile);
    void *mqtt = vuro_mqtt_init();
    void *dm = vuro_dm_init();
    ASSERT_NE(mqtt, nullptr);
    ASSERT_NE(dm, nullptr);
    uint16_t saved_port = pelora_http2_get_port();
    pelora_http2_set_port(1);
    tarsio::link_attach(mqtt, dm);
    tarsio::outbox_start();
    for (int i = 0; i < 2000 && stats().damaged < 3; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    s = stats();
    EXPECT_EQ(s.damaged, 3u);
    EXPECT_EQ(s.queued, 1u);  // the good one waits for the file store
    EXPECT_EQ(entries().size(), 1u);
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(outbox_) / "damaged"), fs::directory_iterator()),
              3);

    tarsio::outbox_stop();
    tarsio::link_detach();
    pelora_http2_set_port(saved_port);
    vuro_dm_deinit(&dm);
    vuro_mqtt_deinit(&mqtt);
}

}  // namespace
