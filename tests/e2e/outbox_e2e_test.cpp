// SPDX-License-Identifier: Apache-2.0
// The outbox end to end: the demo with its outbox on, reporting every second
// to the local cloud emulator through fault proxies. Results reported while
// the link is a black hole all arrive once it is back, in the same process
// and after a kill -9 and a restart; duplicates only with the same id.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "demo_process.h"
#include "devcloud_instance.h"
#include "fault_proxy.h"
#include "scratch_io.h"

namespace fs = std::filesystem;
using tarsio_test::DemoProcess;
using tarsio_test::DevcloudInstance;
using tarsio_test::FaultProxy;

namespace {

constexpr char kPk[] = "e2eOutbox";
constexpr char kDn[] = "door-9";

class OutboxE2E : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string why = DevcloudInstance::unavailable_reason();
        if (!why.empty()) GTEST_SKIP() << why;
        run_dir_ = scratch::make_temp_dir("tarsio-outbox-e2e");
        fs::create_directories(run_dir_ / "data");
        fs::create_directories(run_dir_ / "logs");
        for (const char *pic : {"match_success.png", "match_failed.png"}) {
            fs::copy_file(fs::path(TARSIO_SOURCE_DIR) / "sample" / "pictures" / pic, run_dir_ / "data" / pic);
        }
        outbox_ = run_dir_ / "outbox";
        std::string error;
        ASSERT_TRUE(cloud_.start(&error)) << error;
        secret_ = cloud_.add_device(kPk, kDn);
        ASSERT_FALSE(secret_.empty());
        mqtt_proxy_.reset(new FaultProxy(cloud_.mqtt_port()));
        h2_proxy_.reset(new FaultProxy(cloud_.http2_port()));
        ASSERT_TRUE(mqtt_proxy_->start(&error)) << error;
        ASSERT_TRUE(h2_proxy_->start(&error)) << error;
    }

    void TearDown() override {
        if (HasFailure() && !run_dir_.empty()) {
            std::string out = demo_.output();
            if (out.size() > 20000) out = out.substr(out.size() - 20000);
            ADD_FAILURE() << "demo output (tail):\n" << out;
        }
        demo_.kill_now();
        mqtt_proxy_.reset();
        h2_proxy_.reset();
        cloud_.stop();
        if (!run_dir_.empty()) fs::remove_all(run_dir_);
    }

    void start_demo(const std::string &period, const std::string &console) {
        ASSERT_TRUE(demo_.start(
            kPk, kDn, secret_, run_dir_, cloud_.ca_file(), mqtt_proxy_->port(), h2_proxy_->port(),
            {"--outbox", outbox_.string(), "--outbox-mb", "8", "--report-period", period}, console));
        ASSERT_TRUE(demo_.wait_for("tarsio sdk init done\r\n")) << demo_.output();
    }

    void blackhole(bool on) {
        mqtt_proxy_->blackhole(on);
        h2_proxy_->blackhole(on);
    }

    // Waits until the outbox is empty and the emulator holds at least n
    // distinct results.
    bool wait_delivered(size_t n, int seconds) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < until) {
            if (tarsio_test::outbox_entries(outbox_) == 0 &&
                tarsio_test::delivered_result_ids(cloud_).size() >= n) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

    DevcloudInstance cloud_;
    std::unique_ptr<FaultProxy> mqtt_proxy_, h2_proxy_;
    DemoProcess demo_;
    fs::path run_dir_, outbox_;
    std::string secret_;
};

TEST_F(OutboxE2E, ResultsDuringABlackHoleAndAcrossAKillArriveOnceTheLinkIsBack) {
    start_demo("1", "console-1.txt");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(demo_.wait_acknowledged(4, 30));

    // The MQTT link turns into a black hole (the file store stays reachable)
    // for longer than the PUBACK bound: the results go to the outbox, the
    // silent link is noticed by the missing PUBACK and closed, and all arrive
    // after the reconnect.
    mqtt_proxy_->blackhole(true);
    size_t acked = tarsio_test::acknowledged_results(demo_.output());
    ASSERT_TRUE(demo_.wait_for("closing the silent link", 1, 60));
    ASSERT_TRUE(demo_.wait_acknowledged(acked + 12, 60))
        << "results are written, not sent, during the black hole";
    mqtt_proxy_->blackhole(false);
    acked = tarsio_test::acknowledged_results(demo_.output());
    ASSERT_TRUE(wait_delivered(acked, 150))
        << tarsio_test::delivered_result_ids(cloud_).size() << " of " << acked;

    // Both links a black hole, then kill -9 with results waiting in the outbox.
    blackhole(true);
    acked = tarsio_test::acknowledged_results(demo_.output());
    ASSERT_TRUE(demo_.wait_acknowledged(acked + 12, 60));
    demo_.kill_now();
    const size_t acked_total = tarsio_test::acknowledged_results(demo_.output());
    EXPECT_GT(tarsio_test::outbox_entries(outbox_), 0u);
    blackhole(false);

    // The restarted demo delivers what the killed one acknowledged.
    start_demo("3600", "console-2.txt");
    if (HasFatalFailure()) return;
    EXPECT_TRUE(wait_delivered(acked_total, 150))
        << tarsio_test::delivered_result_ids(cloud_).size() << " of " << acked_total;
    demo_.interrupt();
    EXPECT_EQ(demo_.wait_exit(30), 0);  // the last cycle goes to the outbox, the stop is quick
}

// A stop during an outage: the results of the last cycle go to the outbox
// and the stop does not wait for uploads that cannot succeed. (The time it
// took is printed, not asserted.)
TEST_F(OutboxE2E, StopDuringABlackHoleKeepsTheResultsAndEnds) {
    start_demo("2", "console.txt");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(demo_.wait_acknowledged(4, 30));
    blackhole(true);
    size_t acked = tarsio_test::acknowledged_results(demo_.output());
    ASSERT_TRUE(demo_.wait_acknowledged(acked + 8, 60));
    auto began = std::chrono::steady_clock::now();
    demo_.interrupt();
    EXPECT_EQ(demo_.wait_exit(90), 0);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("stop during a black hole took %.1f s\n", took);
    const size_t acked_total = tarsio_test::acknowledged_results(demo_.output());
    EXPECT_EQ(acked_total,
              acked + 8 + 4 * ((acked_total - acked - 8) / 4));  // whole cycles, all acknowledged
    blackhole(false);

    // What the stopped demo held is delivered by the next start.
    start_demo("3600", "console-2.txt");
    if (HasFatalFailure()) return;
    EXPECT_TRUE(wait_delivered(acked_total, 150))
        << tarsio_test::delivered_result_ids(cloud_).size() << " of " << acked_total;
    demo_.interrupt();
    EXPECT_EQ(demo_.wait_exit(30), 0);
}

}  // namespace
