// SPDX-License-Identifier: Apache-2.0
// The blocking upload worker through the fault proxy to the file-store server
// (TLS on loopback), with the network or the server misbehaving in the middle
// of the body. Whatever happens, an upload either stores the whole file (the
// server's bytes equal it) or fails without a store id, and it ends within
// its time-outs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fault_proxy.h"
#include "h2_test_env.h"
#include "pelora_http2.h"
#include "scoped_test_ca.h"
#include "test_pki.h"

namespace {

using tarsio_test::FaultProxy;

// Six times kTrigger, so most of the body is still unsent when a fault strikes.
constexpr size_t kFileSize = 3 * 1024 * 1024;
constexpr size_t kTrigger = 512 * 1024;  // upstream bytes before the fault strikes

// kEither adds no demand of its own: the test then checks only what holds for every outcome, such
// as that a returned store id names the exact bytes sent.
enum class Expect { kStored, kFailed, kEither };

// One row of the table. The trouble comes from the server through server_mode, from the proxy set
// up in advance through arm, or from the proxy during the transfer through fault; an empty
// function means that step is left out.
struct FaultCase {
    // Also becomes the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char *what;
    const char *server_mode;
    std::function<void(FaultProxy &)> arm;    // before the upload starts
    std::function<void(FaultProxy &)> fault;  // once kTrigger bytes went up
    Expect expect;
    int max_seconds;
    const char *log;  // expected in the log, or null
};

// GoogleTest finds this by argument-dependent lookup and prints the case by name instead of
// dumping the bytes of the struct.
void PrintTo(const FaultCase &c, std::ostream *os) {
    *os << c.what;
}

class UploadFaults : public ::testing::TestWithParam<FaultCase> {
   protected:
    void SetUp() override {
        ASSERT_TRUE(tarsio_test::TestPki::get().ok());
        saved_port_ = pelora_http2_get_port();
    }
    // The port outlives a single test, so it is put back for whatever runs next in the process.
    void TearDown() override { pelora_http2_set_port(saved_port_); }
    tarsio_test::ScopedTestCa test_ca_{tarsio_test::TestPki::get().ca_cert_pem};
    uint16_t saved_port_ = 0;
};

TEST_P(UploadFaults, StoresTheWholeFileOrFailsWithoutStoreId) {
    const FaultCase &c = GetParam();
    h2test::StoreServer server(c.server_mode, 0.5, kTrigger);
    ASSERT_TRUE(server.ok());
    FaultProxy proxy(server.port());
    std::string error;
    ASSERT_TRUE(proxy.start(&error)) << error;
    // The worker is pointed at the proxy, which forwards to the server; with the server's own port
    // no proxy fault could reach the connection.
    pelora_http2_set_port(proxy.port());
    if (c.arm) c.arm(proxy);

    ovra_tg_config_t config;
    std::memset(&config, 0, sizeof(config));
    config.http2_url = const_cast<char *>("127.0.0.1");
    config.product_key = const_cast<char *>(h2test::kProductKey);
    config.device_name = const_cast<char *>(h2test::kDeviceName);
    config.device_secret = const_cast<char *>(h2test::kDeviceSecret);
    std::vector<uint8_t> data = h2test::random_bytes(kFileSize, 5);
    // A copy taken before the upload, since the request hands the worker a writable pointer to
    // data.
    const std::string expected(data.begin(), data.end());
    pelora_http2_upload_req_t req;
    std::memset(&req, 0, sizeof(req));
    req.data = data.data();
    req.data_len = static_cast<uint32_t>(data.size());
    req.file_name = const_cast<char *>("faulty.bin");

    // Capturing begins before the uploader starts and ends after it is joined, so its whole log is
    // included.
    testing::internal::CaptureStderr();
    auto start = std::chrono::steady_clock::now();
    std::atomic<bool> done{false};
    int32_t res = -2;
    // The upload blocks, so it runs on its own thread while this one watches the byte count. res
    // is a plain integer: it is read only after the join.
    std::thread uploader([&] {
        res = pelora_http2_upload(&config, &req);
        done = true;
    });
    bool struck = false;
    while (!done) {
        // struck makes the fault fire once. Polling each millisecond means it lands at or somewhat
        // beyond 512 KiB, not exactly there.
        if (!struck && c.fault && proxy.bytes(FaultProxy::kUp) >= kTrigger) {
            c.fault(proxy);
            struck = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    uploader.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string log = testing::internal::GetCapturedStderr();

    // Even a failed transfer gives 0 here; only the missing store id tells failure from success.
    EXPECT_EQ(res, 0);
    EXPECT_LE(seconds, c.max_seconds);
    if (c.fault) {
        // Without this check, an upload that finished before the fault could pass a kStored row
        // untested.
        EXPECT_TRUE(struck) << "the upload ended before the fault";
    }
    std::string store_id = req.store_id != nullptr ? req.store_id : "";
    std::free(req.store_id);
    if (!store_id.empty()) {
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
        EXPECT_TRUE(server.stored(store_id) == expected) << "a store id for a file that is not the one sent";
    }
    if (c.expect == Expect::kStored) {
        EXPECT_FALSE(store_id.empty());
    } else if (c.expect == Expect::kFailed) {
        EXPECT_TRUE(store_id.empty());
    }
    if (c.log != nullptr) {
        EXPECT_NE(log.find(c.log), std::string::npos) << c.log;
    }
}

// Rows with a fault strike after 512 KiB; cut_up_mid_body is armed beforehand and cuts at 1 MiB, a
// third of the 3 MiB body. In the two CRC rows the failure is a checksum mismatch, and a missing
// checksum counts as one, so no store id is handed out.
const FaultCase kCases[] = {
    {"pause_up_shorter_than_the_timeouts", "normal", nullptr,
     [](FaultProxy &p) { p.pause(FaultProxy::kUp, 2000); }, Expect::kStored, 20, nullptr},
    {"pause_down_shorter_than_the_timeouts", "normal", nullptr,
     [](FaultProxy &p) { p.pause(FaultProxy::kDown, 3000); }, Expect::kStored, 20, nullptr},
    // Longer than the 5 s send time-out: either outcome is sound, a wrong one is not.
    {"pause_up_longer_than_the_send_timeout", "normal", nullptr,
     [](FaultProxy &p) { p.pause(FaultProxy::kUp, 7000); }, Expect::kEither, 30, nullptr},
    {"cut_up_mid_body", "normal", [](FaultProxy &p) { p.cut_after(FaultProxy::kUp, 1024 * 1024); }, nullptr,
     Expect::kFailed, 5, nullptr},
    {"cut_down_mid_body", "normal", nullptr, [](FaultProxy &p) { p.cut_after(FaultProxy::kDown, 10); },
     Expect::kFailed, 5, nullptr},
    {"reset_mid_body", "normal", nullptr, [](FaultProxy &p) { p.reset_all(); }, Expect::kFailed, 5, nullptr},
    {"server_rst_stream_mid_body", "rst-mid", nullptr, nullptr, Expect::kFailed, 5,
     "vuro_http2_fileupload_send_data failed, res = -0x1e0c"},
    {"server_goaway_mid_body", "goaway-mid", nullptr, nullptr, Expect::kFailed, 5,
     "vuro_http2_fileupload_send_data failed"},
    {"server_answers_200_early_then_resets", "early-200", nullptr, nullptr, Expect::kFailed, 5,
     "vuro_http2_fileupload_send_data failed, res = -0x1e0c"},
    {"server_crc_differs", "badcrc", nullptr, nullptr, Expect::kFailed, 10, "file upload crc64 mismatch"},
    {"server_crc_missing", "nocrc", nullptr, nullptr, Expect::kFailed, 10, "file upload crc64 mismatch"},
};

INSTANTIATE_TEST_SUITE_P(Faults, UploadFaults, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaultCase> &p) { return p.param.what; });

}  // namespace
