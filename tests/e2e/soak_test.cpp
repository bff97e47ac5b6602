// SPDX-License-Identifier: Apache-2.0
// Chaos soak: the demo (outbox on; the soak stage builds it with ASan) against
// the local cloud emulator through fault proxies on its MQTT and HTTP/2
// links, which inject pauses, resets, cuts, drips, throttling and black holes,
// and with name look-ups that fail or hang (the demo connects to "localhost"
// with tests/support/resolve_fault_shim.c preloaded, switched through a
// control file), while sync orders, group clears and service calls are
// driven. Runs for
// TARSIO_SOAK_MINUTES minutes (skipped when unset; the soak stage of
// scripts/test.sh sets 3). It fails when
//   - a result acknowledged with 0 never reached the cloud,
//   - a sync job never ended once the faults stopped,
//   - the group's StoreID and store file disagree with the last sync,
//   - memory, descriptors or threads of the demo grew over the last two
//     thirds of the run,
//   - the demo did not stop cleanly in time, or a sanitizer reported.
// It prints its figures (results, faults, samples) at the end.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "demo_process.h"
#include "devcloud_instance.h"
#include "fault_proxy.h"
#include "scratch_io.h"
#include "test_pki.h"

namespace fs = std::filesystem;
using tarsio_test::DemoProcess;
using tarsio_test::DevcloudInstance;
using tarsio_test::FaultProxy;
using tarsio_test::shell_quote;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kPk[] = "soakProduct";
constexpr char kDn[] = "gate-soak";
constexpr char kGroup[] = "soak";

struct Sample {
    double t;  // seconds since start
    long rss_kb;
    int fds;
    int threads;
};

Sample sample_of(pid_t pid, double t) {
    Sample s{t, -1, -1, -1};
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") status >> s.rss_kb;
        if (key == "Threads:") status >> s.threads;
        std::string rest;
        std::getline(status, rest);
    }
    std::error_code ec;
    int n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
        n++;
    }
    s.fds = ec ? -1 : n;
    return s;
}

template <typename F>
double median_of(const std::vector<Sample> &v, size_t from, size_t to, F field) {
    std::vector<double> xs;
    for (size_t i = from; i < to && i < v.size(); i++) xs.push_back(field(v[i]));
    if (xs.empty()) return 0;
    std::sort(xs.begin(), xs.end());
    return xs[xs.size() / 2];
}

// The reply JSON of an emulator "call" printout (the line after "reply").
std::string reply_of(const std::string &printout) {
    size_t at = printout.find("\nreply ");
    if (at == std::string::npos) return "";
    size_t brace = printout.find('{', printout.find('\n', at + 1));
    return brace == std::string::npos ? "" : printout.substr(brace, printout.find('\n', brace) - brace);
}

std::string json_text(const std::string &doc_text, const char *a, const char *b = nullptr) {
    cJSON *doc = cJSON_Parse(doc_text.c_str());
    const cJSON *n = cJSON_GetObjectItemCaseSensitive(doc, a);
    if (b != nullptr) n = cJSON_GetObjectItemCaseSensitive(n, b);
    std::string out = cJSON_IsString(n)   ? n->valuestring
                      : cJSON_IsNumber(n) ? std::to_string(n->valueint)
                                          : "";
    cJSON_Delete(doc);
    return out;
}

class Soak : public ::testing::Test {
   protected:
    void SetUp() override {
        const char *minutes = std::getenv("TARSIO_SOAK_MINUTES");
        if (minutes == nullptr || std::atof(minutes) <= 0) GTEST_SKIP() << "TARSIO_SOAK_MINUTES not set";
        minutes_ = std::atof(minutes);
        std::string why = DevcloudInstance::unavailable_reason();
        if (!why.empty()) GTEST_SKIP() << why;
        run_dir_ = scratch::make_temp_dir("tarsio-soak");
        fs::create_directories(run_dir_ / "data");
        fs::create_directories(run_dir_ / "logs");
        for (const char *pic : {"match_success.png", "match_failed.png"}) {
            fs::copy_file(pictures() / pic, run_dir_ / "data" / pic);
        }
        std::string error;
        ASSERT_TRUE(cloud_.start(&error)) << error;
        secret_ = cloud_.add_device(kPk, kDn);
        ASSERT_FALSE(secret_.empty());
        mqtt_.reset(new FaultProxy(cloud_.mqtt_port()));
        h2_.reset(new FaultProxy(cloud_.http2_port()));
        ASSERT_TRUE(mqtt_->start(&error)) << error;
        ASSERT_TRUE(h2_->start(&error)) << error;
    }

    void TearDown() override {
        if (HasFailure() && !run_dir_.empty()) {
            std::string out = demo_.output();
            if (out.size() > 30000) out = out.substr(out.size() - 30000);
            ADD_FAILURE() << "demo output (tail):\n" << out;
        }
        demo_.kill_now();
        mqtt_.reset();
        h2_.reset();
        cloud_.stop();
        if (!run_dir_.empty() && !HasFailure()) fs::remove_all(run_dir_);
    }

    static fs::path pictures() { return fs::path(TARSIO_SOURCE_DIR) / "sample" / "pictures"; }

    std::string call(const std::string &service, const std::string &params = "{}") {
        return cloud_.run(std::string("call ") + kPk + " " + kDn + " " + service + " " + shell_quote(params) +
                          " --timeout 8000");
    }

    // The group's StoreID and sync status as the device answers them ("" when no answer).
    bool query_added(std::string *store_id, std::string *status) {
        std::string reply =
            reply_of(call("QueryAddedUserInfo", std::string("{\"GroupID\":\"") + kGroup + "\"}"));
        if (reply.empty()) return false;
        *store_id = json_text(reply, "data", "StoreID");
        *status = json_text(reply, "data", "SyncPicStatus");
        return true;
    }

    // The demo's name look-ups: "fail", "hang" or "" (as usual).
    void resolve_fault(const char *mode) {
        std::ofstream(run_dir_ / "resolve_fault", std::ios::trunc) << mode << "\n";
    }
    // Look-ups the shim failed or held so far, by mode.
    size_t resolve_hits(const std::string &mode) {
        return tarsio_test::count_text(scratch::read_all(run_dir_ / "resolve_fault.hits"), mode + "\n");
    }

    // The demo's environment: the look-up shim preloaded, and the sanitizer
    // runtime (the soak stage's ASan build) told that it need not come first.
    std::vector<std::pair<std::string, std::string>> demo_environment() {
        std::string preload = TARSIO_RESOLVE_FAULT_SHIM;
        if (const char *more = std::getenv("LD_PRELOAD")) preload += std::string(" ") + more;
        std::string asan = "verify_asan_link_order=0";
        if (const char *given = std::getenv("ASAN_OPTIONS")) asan = std::string(given) + ":" + asan;
        return {{"LD_PRELOAD", preload},
                {"TARSIO_RESOLVE_FAULT_FILE", (run_dir_ / "resolve_fault").string()},
                {"ASAN_OPTIONS", asan}};
    }

    void faults_off() {
        resolve_fault("");
        for (FaultProxy *p : {mqtt_.get(), h2_.get()}) {
            p->blackhole(false);
            for (auto d : {FaultProxy::kUp, FaultProxy::kDown}) {
                p->throttle(d, 0);
                p->drip(d, 0);
                p->stop_reading(d, false);
            }
        }
    }

    double minutes_ = 0;
    DevcloudInstance cloud_;
    std::unique_ptr<FaultProxy> mqtt_, h2_;
    DemoProcess demo_;
    fs::path run_dir_;
    std::string secret_;
};

TEST_F(Soak, NothingAcknowledgedIsLostAndNothingGrows) {
    const fs::path outbox = run_dir_ / "outbox";
    ASSERT_TRUE(demo_.start(kPk, kDn, secret_, run_dir_, cloud_.ca_file(), mqtt_->port(), h2_->port(),
                            {"--outbox", outbox.string(), "--outbox-mb", "16", "--report-period", "2"},
                            "console.txt", demo_environment()));
    ASSERT_TRUE(demo_.wait_for("tarsio sdk init done\r\n", 1, 60)) << demo_.output();
    const auto start = Clock::now();
    const auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    const double total = minutes_ * 60;

    std::mutex mu;
    std::vector<Sample> samples;
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling.load()) {
            Sample s = sample_of(demo_.pid(), seconds());
            if (s.rss_kb >= 0) {
                std::lock_guard<std::mutex> lk(mu);
                samples.push_back(s);
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    });

    // One fault and one piece of cloud traffic per step, then a clean pause.
    int step = 0, syncs = 0, clears = 0, calls = 0;
    const char *const kFaults[] = {"pause-down", "reset",    "cut",          "blackhole",   "throttle",
                                   "drip",       "pause-up", "resolve-fail", "resolve-hang"};
    constexpr int kFaultKinds = static_cast<int>(sizeof(kFaults) / sizeof(kFaults[0]));
    int fault_count[kFaultKinds] = {0};
    while (seconds() < total && demo_.running()) {
        int f = step % kFaultKinds;
        fault_count[f]++;
        switch (f) {
            case 0:
                mqtt_->pause(FaultProxy::kDown, 8000);
                break;
            case 1:
                mqtt_->reset_all();
                h2_->reset_all();
                break;
            case 2:
                mqtt_->cut_after(FaultProxy::kUp, 3000);
                h2_->cut_after(FaultProxy::kUp, 20000);
                break;
            case 3:
                mqtt_->blackhole(true);
                h2_->blackhole(true);
                break;
            case 4:
                h2_->throttle(FaultProxy::kUp, 16 * 1024);
                mqtt_->throttle(FaultProxy::kDown, 512);
                break;
            case 5:
                mqtt_->drip(FaultProxy::kDown, 40);
                h2_->drip(FaultProxy::kDown, 20);
                break;
            case 6:
                h2_->pause(FaultProxy::kUp, 8000);
                break;
            case 7:
            case 8:
                // The name server unreachable or silent; the links dropped so
                // that both connections look the name up again meanwhile.
                resolve_fault(f == 7 ? "fail" : "hang");
                mqtt_->reset_all();
                h2_->reset_all();
                break;
        }
        switch (step % 4) {
            case 0:
                cloud_.run(std::string("sync ") + kPk + " " + kDn + " --group " + kGroup + " --pictures " +
                           shell_quote(pictures().string()) + " --timeout 8000");
                syncs++;
                break;
            case 1:
                call("QuerySyncPicSchedule");
                calls++;
                break;
            case 2:
                cloud_.run(std::string("clear-group ") + kPk + " " + kDn + " --group " + kGroup);
                clears++;
                break;
            case 3:
                call("QueryAddedUserInfo", std::string("{\"GroupID\":\"") + kGroup + "\"}");
                calls++;
                break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(f == 3 ? 15 : 8));
        faults_off();
        std::this_thread::sleep_for(std::chrono::seconds(4));
        step++;
    }
    faults_off();
    ASSERT_TRUE(demo_.running()) << "the demo ended during the soak";
    // The shim took part: a look-up was failed or held during those steps.
    const size_t failed_lookups = resolve_hits("fail"), held_lookups = resolve_hits("hang");
    if (fault_count[7] + fault_count[8] > 0) {
        EXPECT_GT(failed_lookups + held_lookups, 0u) << "no name look-up met a resolve fault";
    }

    // Faults off: a running job must end, then a last sync must leave the
    // group's StoreID and store file as the cloud has them.
    std::string store_id, status;
    bool idle = false;
    for (auto until = Clock::now() + std::chrono::seconds(180); Clock::now() < until && !idle;) {
        idle = query_added(&store_id, &status) && status == "0";
        if (!idle) std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    EXPECT_TRUE(idle) << "a sync job never ended";
    const size_t done_before = tarsio_test::count_text(demo_.output(), "sync cloud data file done\r\n");
    cloud_.run(std::string("sync ") + kPk + " " + kDn + " --group " + kGroup + " --pictures " +
               shell_quote(pictures().string()) + " --timeout 8000");
    EXPECT_TRUE(demo_.wait_for("sync cloud data file done\r\n", done_before + 1, 180))
        << "the last sync never ended";
    idle = false;
    for (auto until = Clock::now() + std::chrono::seconds(180); Clock::now() < until && !idle;) {
        idle = query_added(&store_id, &status) && status == "0" && !store_id.empty();
        if (!idle) std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    std::string cloud_store_id, cloud_store_text;
    for (const std::string &f : cloud_.files()) {
        if (json_text(f, "name") == std::string("s_") + kGroup) {
            cloud_store_id = json_text(f, "storeId");
            cloud_store_text = tarsio_test::read_file(cloud_.state_dir() + "/" + json_text(f, "path"));
        }
    }
    EXPECT_EQ(store_id, cloud_store_id) << "StoreID answered vs the last store upload";
    EXPECT_EQ(scratch::read_all(run_dir_ / "data" / (std::string("s_") + kGroup)), cloud_store_text)
        << "store file on the device vs the one in the cloud";

    // Everything acknowledged so far reaches the cloud.
    size_t acked = tarsio_test::acknowledged_results(demo_.output());
    bool drained = false;
    for (auto until = Clock::now() + std::chrono::seconds(240); Clock::now() < until && !drained;) {
        drained = tarsio_test::outbox_entries(outbox) == 0 &&
                  tarsio_test::delivered_result_ids(cloud_).size() >= acked;
        if (!drained) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    size_t delivered = tarsio_test::delivered_result_ids(cloud_).size();
    EXPECT_TRUE(drained) << delivered << " of " << acked << " acknowledged results arrived";
    sampling = false;
    sampler.join();

    auto stop_began = Clock::now();
    demo_.interrupt();
    int exit_code = demo_.wait_exit(60);
    double stop_s = std::chrono::duration<double>(Clock::now() - stop_began).count();
    EXPECT_EQ(exit_code, 0) << "the demo did not stop cleanly within 60 s";
    std::string out = demo_.output();
    EXPECT_EQ(out.find("Sanitizer"), std::string::npos);
    EXPECT_EQ(out.find("runtime error"), std::string::npos);

    // Growth over the last two thirds: the median of the final sixth against
    // the median of the sixth that starts a third into the run.
    std::lock_guard<std::mutex> lk(mu);
    const size_t n = samples.size();
    ASSERT_GE(n, 12u);
    const size_t a = n / 3, b = n / 3 + n / 6, c = n - n / 6;
    auto rss = [](const Sample &s) { return static_cast<double>(s.rss_kb); };
    auto fds = [](const Sample &s) { return static_cast<double>(s.fds); };
    auto thr = [](const Sample &s) { return static_cast<double>(s.threads); };
    double rss0 = median_of(samples, a, b, rss), rss1 = median_of(samples, c, n, rss);
    double fd0 = median_of(samples, a, b, fds), fd1 = median_of(samples, c, n, fds);
    double th0 = median_of(samples, a, b, thr), th1 = median_of(samples, c, n, thr);
    // Allowances: a few descriptors and threads for connections and uploads
    // in flight at the sampled moments; RSS 15 % plus 8 MiB for the
    // sanitizer's allocator and quarantine.
    EXPECT_LE(fd1, fd0 + 3) << "descriptors grew";
    EXPECT_LE(th1, th0 + 2) << "threads grew";
    EXPECT_LE(rss1, rss0 * 1.15 + 8192) << "memory grew";

    std::printf("soak figures: %.1f min of faults, %d steps", seconds() / 60.0, step);
    for (int i = 0; i < kFaultKinds; i++) std::printf(", %s %d", kFaults[i], fault_count[i]);
    std::printf("\nsoak figures: %d sync orders, %d clears, %d service calls during faults\n", syncs, clears,
                calls);
    std::printf("soak figures: name look-ups failed %zu, held %zu\n", failed_lookups, held_lookups);
    std::printf("soak figures: results acknowledged %zu, distinct delivered %zu, stop took %.1f s\n", acked,
                delivered, stop_s);
    std::printf("soak figures: rss %.0f -> %.0f KiB, fds %.0f -> %.0f, threads %.0f -> %.0f (%zu samples)\n",
                rss0, rss1, fd0, fd1, th0, th1, n);
}

}  // namespace
