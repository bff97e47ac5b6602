// SPDX-License-Identifier: Apache-2.0
// HTTPS downloads through the fault proxy to the local TLS server: whatever
// the network does, a picture arrives whole or the download fails, within
// the download's deadline; a sync job hit by it ends and the next order runs.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "download.h"
#include "fault_proxy.h"
#include "mbedtls/md5.h"
#include "scoped_test_ca.h"
#include "server_fixture.h"
#include "tarsio_internal.h"
#include "tarsio_service.h"
#include "tarsio_store.h"
#include "tg_log.h"
#include "upload_double.h"

using synctest::Pki;
using synctest::ScriptServer;
using synctest::TempDir;
using tarsio_test::FaultProxy;
using Clock = std::chrono::steady_clock;

namespace {

// Puts a fault proxy between http_download and a local TLS server, then checks both the result and
// the time it took. DownloadFaults owns the picture, the server and the proxy and shortens the
// process-wide download deadline to this value, on which the time limits below are built.
// SyncThroughFaults adds a data directory and configuration, starts a job through
// service_event_handler and polls the deploy status until the job has ended. The job's thread
// hands its picture back through static members, which the test reads after that wait.
const uint32_t kDeadlineMs = 3000;

long ms_since(Clock::time_point start) {
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Fills the picture with a fixed pattern. i * 131 alone repeats every 256 bytes; i / 977 shifts it
// as it goes on, so a lost or doubled block changes the content. Byte 977 is 244, not the 243 the
// first term alone would give.
std::string make_picture(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        s[i] = (char)((i * 131 + i / 977) & 0xff);
    }
    return s;
}

class DownloadFaults : public ::testing::Test {
   protected:
    void SetUp() override {
        const char *lvl = getenv("SYNC_TEST_LOG");
        log_set_level(lvl ? (uint8_t)atoi(lvl) : (uint8_t)(LOG_LEVEL_ERROR + 1));
        ASSERT_TRUE(Pki::get().ok());
        ASSERT_TRUE(server_.ok());
        std::string error;
        ASSERT_TRUE(proxy_.start(&error)) << error;
        http_download_set_deadline_ms(kDeadlineMs);
        server_.put("/p.jpg", picture_);
    }
    // Zero brings back the default deadline, so the short one does not reach later tests of the
    // same process.
    void TearDown() override { http_download_set_deadline_ms(0); }

    // The host has to be localhost: the server's certificate is checked against the name in the
    // URL, even when the bytes pass through the proxy.
    std::string proxied(const std::string &path) const {
        return "https://localhost:" + std::to_string(proxy_.port()) + path;
    }

    // 0 with the body, or -1 with nothing handed out.
    static int download(const std::string &url, std::string *body) {
        download_chunk_t chunk = {nullptr, 0};
        int r = http_download(url.c_str(), &chunk);
        if (r == 0) {
            body->assign(chunk.memory, (size_t)chunk.size);
            free(chunk.memory);
        } else {
            // A failed download must leave the chunk null, because callers free it on success
            // alone and a partial body would leak.
            EXPECT_EQ(nullptr, chunk.memory);
        }
        return r;
    }

    tarsio_test::ScopedTestCa test_ca_{Pki::get().ca_pem};
    const std::string picture_ = make_picture(200 * 1024);
    ScriptServer server_{true};
    FaultProxy proxy_{(uint16_t)server_.port()};
};

TEST_F(DownloadFaults, PictureArrivesWholeOrTheDownloadFailsInTime) {
    enum Outcome { kWhole, kFails };
    struct Case {
        const char *what;
        std::function<void(FaultProxy &)> before;  // applied before the download starts
        std::function<void(FaultProxy &)> during;  // applied 300 ms into it
        Outcome outcome;
    };
    // The rates are chosen against 200 KB and 3 s. At 256 KB/s the body takes about 0.8 s, so a
    // fault at 300 ms lands inside it, and a pause of 1.2 s still ends near 2 s. At 160 KB/s it
    // takes 1.25 s. One byte every 20 ms gives some 150 bytes by the deadline.
    const Case cases[] = {
        {"pause below the read time-out, mid-body",
         [](FaultProxy &p) { p.throttle(FaultProxy::kDown, 256 * 1024); },
         [](FaultProxy &p) { p.pause(FaultProxy::kDown, 1200); }, kWhole},
        {"request held up for a second", [](FaultProxy &p) { p.pause(FaultProxy::kUp, 1000); }, nullptr,
         kWhole},
        {"throttled to 160 KB/s", [](FaultProxy &p) { p.throttle(FaultProxy::kDown, 160 * 1024); }, nullptr,
         kWhole},
        {"pause beyond the deadline", [](FaultProxy &p) { p.throttle(FaultProxy::kDown, 256 * 1024); },
         [](FaultProxy &p) { p.pause(FaultProxy::kDown, 60000); }, kFails},
        {"drip, one byte every 20 ms", [](FaultProxy &p) { p.drip(FaultProxy::kDown, 20); }, nullptr, kFails},
        {"cut after 100 KB", [](FaultProxy &p) { p.cut_after(FaultProxy::kDown, 100 * 1024); }, nullptr,
         kFails},
        {"cut during the handshake", [](FaultProxy &p) { p.cut_after(FaultProxy::kDown, 200); }, nullptr,
         kFails},
        {"reset mid-body", [](FaultProxy &p) { p.throttle(FaultProxy::kDown, 256 * 1024); },
         [](FaultProxy &p) { p.reset_all(); }, kFails},
        {"black hole", [](FaultProxy &p) { p.blackhole(true); }, nullptr, kFails},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new proxy for every case keeps one case's throttle or cut out of the next.
        std::unique_ptr<FaultProxy> proxy(new FaultProxy((uint16_t)server_.port()));
        std::string error;
        ASSERT_TRUE(proxy->start(&error)) << error;
        if (c.before) {
            c.before(*proxy);
        }
        std::thread fault;
        if (c.during) {
            // The thread holds references to this round's case and proxy, so it must be joined
            // before the proxy is reset.
            fault = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                c.during(*proxy);
            });
        }
        const auto start = Clock::now();
        std::string body;
        int r = download("https://localhost:" + std::to_string(proxy->port()) + "/p.jpg", &body);
        // Taken before the join, so the fault thread's own 300 ms sleep is not counted when a
        // download ends sooner.
        const long ms = ms_since(start);
        if (fault.joinable()) {
            fault.join();
        }
        if (c.outcome == kWhole) {
            EXPECT_EQ(0, r);
            EXPECT_TRUE(body == picture_) << body.size() << " bytes";
        } else {
            EXPECT_EQ(-1, r);
        }
        // Holds for both outcomes: the call must return within 4500 ms, the deadline plus some
        // slack.
        EXPECT_LT(ms, (long)kDeadlineMs + 1500);
        proxy.reset();  // closes what is left before the next case
    }
}

// The sync job as the cloud starts it: a service call on this thread, the
// job on its own. Its picture server drips; the job must still end, and the
// next order must run.
class SyncThroughFaults : public DownloadFaults {
   protected:
    void SetUp() override {
        DownloadFaults::SetUp();
        // An ASSERT in the base SetUp leaves just that function, so its failure has to be checked
        // here before going on.
        if (HasFatalFailure()) {
            return;
        }
        upload_double::reset();
        memset(g_tag_file_name, 0, sizeof(g_tag_file_name));
        memset(&cfg_, 0, sizeof(cfg_));
        data_ = dir_.path();
        // The configuration points into data_, so that string must stay unchanged while a job can
        // run.
        cfg_.data_path = const_cast<char *>(data_.c_str());
        g_ovra_tf_config = &cfg_;
        adds_ = 0;
        added_.clear();
        register_add_user(record_add);
        set_deploy_status(0);
        g_flag_is_running = 1;
    }
    void TearDown() override {
        // The job thread is joined, as the SDK's stop does, before the
        // fixture's state goes away.
        sync_jobs_stop();
        sync_jobs_allow();
        g_flag_is_running = 0;
        register_add_user(nullptr);
        g_ovra_tf_config = nullptr;
        DownloadFaults::TearDown();
    }

    // Runs on the job's thread. The callback type is a plain function pointer, hence the static
    // members; the bytes are copied out during the call.
    static int record_add(ovra_user_info_t *u) {
        adds_++;
        added_.assign((const char *)u->pic, (size_t)u->pic_len);
        return 0;
    }

    // Builds an order with one face to add and none to delete. The picture URL goes through the
    // proxy, while run_order serves the order itself directly, so a fault hits the picture alone.
    // face_id is inserted unescaped and must be plain text.
    std::string order(const std::string &face_id) const {
        return "{\"groupId\":\"g\",\"deleteFaceInfos\":[],\"addFaceInfos\":[{\"faceId\":\"" + face_id +
               "\",\"faceMd5\":\"" + md5_of_picture() + "\",\"faceUrl\":\"" + proxied("/p.jpg") + "\"}]}";
    }
    // The picture is handed over only when it matches the item's "faceMd5".
    std::string md5_of_picture() const {
        unsigned char sum[16];
        mbedtls_md5_ret(reinterpret_cast<const unsigned char *>(picture_.data()), picture_.size(), sum);
        static const char kHex[] = "0123456789abcdef";
        std::string out;
        for (unsigned char b : sum) {
            // High half first, in lower case: byte 0x3f becomes "3f".
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
        return out;
    }

    // Sends the order as the cloud does and waits for its job to end.
    std::string run_order(const std::string &name, long *job_ms) {
        server_.put("/" + name, order(name));
        const std::string params = "{\"FacePicURL\": \"" + server_.url("/" + name) + "\"}";
        const std::string service = "SyncFacePictures";
        char *response = nullptr;
        int32_t len = 0;
        const auto start = Clock::now();
        EXPECT_EQ(0, service_event_handler((int32_t)service.size(), service.c_str(), (int32_t)params.size(),
                                           params.c_str(), &response, &len));
        // The answer is taken by its length, not by a terminator, and the caller frees it.
        std::string answer = response != nullptr ? std::string(response, (size_t)len) : "";
        free(response);
        // The service call must have set a nonzero status before it returns, or this wait would
        // end at once. After 20 s it gives up, and the caller's status check then fails.
        while (get_deploy_status() != 0 && ms_since(start) < 20000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        *job_ms = ms_since(start);
        return answer;
    }

    static int adds_;
    static std::string added_;
    TempDir dir_;
    std::string data_;
    ovra_tg_config_t cfg_;
};

int SyncThroughFaults::adds_;
std::string SyncThroughFaults::added_;

TEST_F(SyncThroughFaults, JobHitByADrippingPictureServerEndsAndTheNextOrderRuns) {
    proxy_.drip(FaultProxy::kDown, 20);
    long ms = 0;
    EXPECT_EQ("{\"SyncPicStatus\": 0}", run_order("order1", &ms));
    EXPECT_EQ(0, get_deploy_status());
    // The limit of 6000 ms covers the service call, fetching the order and the picture's deadline.
    EXPECT_LT(ms, (long)kDeadlineMs + 3000);
    EXPECT_EQ(0, adds_);  // the picture never arrived whole, so nothing was added

    // An interval of zero ends the drip on the same proxy, so the second order differs from the
    // first in its name and network alone.
    proxy_.drip(FaultProxy::kDown, 0);
    EXPECT_EQ("{\"SyncPicStatus\": 0}", run_order("order2", &ms));
    EXPECT_EQ(0, get_deploy_status());
    // The counter is not reset between the orders: 0 from the first plus 1 from the second.
    EXPECT_EQ(1, adds_);
    EXPECT_TRUE(added_ == picture_);
}

}  // namespace
