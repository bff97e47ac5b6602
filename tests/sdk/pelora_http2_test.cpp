// SPDX-License-Identifier: Apache-2.0
// The blocking upload worker against the file-store server over TLS on
// loopback: it connects through the POSIX table to the configured host and
// port, trusting the built-in root CA (pointed at the test CA here).
#include "pelora_http2.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "h2_test_env.h"
#include "scoped_test_ca.h"
#include "test_pki.h"

namespace {

using h2test::StoreServer;

// Each test starts its own server, or picks a dead port, and points the worker there; config_
// stays the same throughout. The previous port is restored afterwards, which also keeps
// DefaultPortIsTheConfiguredOne independent of test order.
class UploadWorker : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(tarsio_test::TestPki::get().ok());
        saved_port_ = pelora_http2_get_port();
        // Fields not set below stay null or zero.
        std::memset(&config_, 0, sizeof(config_));
        config_.http2_url = const_cast<char *>("127.0.0.1");
        config_.product_key = const_cast<char *>(h2test::kProductKey);
        config_.device_name = const_cast<char *>(h2test::kDeviceName);
        config_.device_secret = const_cast<char *>(h2test::kDeviceSecret);
    }
    void TearDown() override { pelora_http2_set_port(saved_port_); }

    // Uploads data and returns (result, store id or "").
    std::pair<int32_t, std::string> upload(const std::vector<uint8_t> &data, const char *name) {
        pelora_http2_upload_req_t req;
        std::memset(&req, 0, sizeof(req));
        // The request needs a writable pointer, and the copy lives until the blocking call
        // returns. Every call has its own copy and request, so two threads can use this helper at
        // once.
        std::vector<uint8_t> copy = data;
        req.data = copy.data();
        req.data_len = static_cast<uint32_t>(copy.size());
        req.file_name = const_cast<char *>(name);
        int32_t res = pelora_http2_upload(&config_, &req);
        std::string id = req.store_id != nullptr ? req.store_id : "";
        // Releasing null is allowed, so a failed upload needs no branch here.
        std::free(req.store_id);
        return {res, id};
    }

    ovra_tg_config_t config_;
    tarsio_test::ScopedTestCa test_ca_{tarsio_test::TestPki::get().ca_cert_pem};
    uint16_t saved_port_ = 0;
};

TEST_F(UploadWorker, DefaultPortIsTheConfiguredOne) {
    // SetUp read this value before the test could change the port.
    EXPECT_EQ(saved_port_, TARSIO_TEST_HTTP2_PORT);
}

TEST_F(UploadWorker, WholeFileIsStoredAndItsStoreIdReturned) {
    StoreServer server;
    ASSERT_TRUE(server.ok());
    pelora_http2_set_port(server.port());
    // 3145731 bytes is an odd length, so no even chunk size divides it and the last piece is a
    // short one.
    const std::vector<uint8_t> data = h2test::random_bytes(3 * 1024 * 1024 + 3, 11);
    auto [res, store_id] = upload(data, "m_dev_pic_1.jpg");
    EXPECT_EQ(res, 0);
    ASSERT_FALSE(store_id.empty());
    EXPECT_TRUE(server.stored(store_id) == std::string(data.begin(), data.end()));
    EXPECT_EQ(server.stored_name(store_id), "m_dev_pic_1.jpg");
    // Each request the server recorded must have been answered with 200, not just the one that
    // yields the store id.
    for (const auto &r : server.requests()) {
        EXPECT_EQ(r.status, 200) << r.path << ": " << r.problems;
    }
}

TEST_F(UploadWorker, RefusedConnectionFailsWithoutStartingTheWorker) {
    int port = h2test::unused_port();
    ASSERT_GT(port, 0);
    pelora_http2_set_port(static_cast<uint16_t>(port));
    // Built by hand instead of through upload(), because the test also inspects http2_handle after
    // the call.
    pelora_http2_upload_req_t req;
    std::memset(&req, 0, sizeof(req));
    uint8_t byte = 'x';
    req.data = &byte;
    req.data_len = 1;
    req.file_name = const_cast<char *>("a.bin");
    testing::internal::CaptureStderr();
    // A connection that cannot be made gives -1, unlike a failure inside the worker, which gives 0
    // without a store id.
    EXPECT_EQ(pelora_http2_upload(&config_, &req), -1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(req.store_id, nullptr);
    EXPECT_EQ(req.http2_handle, nullptr);
    EXPECT_NE(log.find("vuro_http2_connect failed: -0x0F10"), std::string::npos) << log;
    // The log carries the same code twice: once in the connect message and once with its text from
    // vuro_state_str.
    EXPECT_NE(log.find(std::string("state -0x0F10: ") + vuro_state_str(-0x0F10)), std::string::npos) << log;
    // The worker would have logged its failing open.
    EXPECT_EQ(log.find("vuro_http2_fileupload_open_stream"), std::string::npos) << log;
}

TEST_F(UploadWorker, RejectedOpenGivesZeroWithoutStoreId) {
    StoreServer server("forbid");
    ASSERT_TRUE(server.ok());
    pelora_http2_set_port(server.port());
    // The server accepts the connection but refuses the open, so the worker does run: the result
    // is 0 and only the empty id shows the failure.
    auto [res, store_id] = upload({1, 2, 3}, "a.bin");
    EXPECT_EQ(res, 0);
    EXPECT_TRUE(store_id.empty());
}

TEST_F(UploadWorker, UploadByPathUsesTheBaseNameAndFillsTheBuffer) {
    StoreServer server;
    ASSERT_TRUE(server.ok());
    pelora_http2_set_port(server.port());
    // mkdtemp overwrites the six X characters in place, so this must be a writable array.
    char dir[] = "/tmp/h2path.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/s_group7";
    const std::string content = "{\"success\":[\"face1\"],\"failed\":[]}";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the upload reads it.
    std::ofstream(path) << content;

    char result[PELORA_HTTP2_STORE_ID_BUF_LEN];
    std::memset(result, 0, sizeof(result));
    EXPECT_EQ(pelora_http2_upload_by_path(&config_, path.c_str(), result), 0);
    EXPECT_EQ(server.stored(result), content);
    // Only the last path component reaches the server; the directory is dropped.
    EXPECT_EQ(server.stored_name(result), "s_group7");

    // A marker text shows that a failed call leaves the caller's buffer untouched, first for a
    // missing file and then for a null path.
    std::strcpy(result, "kept");
    EXPECT_EQ(pelora_http2_upload_by_path(&config_, (std::string(dir) + "/missing").c_str(), result), -1);
    EXPECT_STREQ(result, "kept");
    EXPECT_EQ(pelora_http2_upload_by_path(&config_, nullptr, result), -1);
    EXPECT_STREQ(result, "kept");
    // The file goes first, since rmdir removes only an empty directory.
    unlink(path.c_str());
    rmdir(dir);
}

TEST_F(UploadWorker, ConcurrentUploadsEachGetTheirOwnStoreId) {
    StoreServer server;
    ASSERT_TRUE(server.ok());
    pelora_http2_set_port(server.port());
    // Different lengths and contents, so swapped or mixed bodies would fail the comparisons below.
    const std::vector<uint8_t> a = h2test::random_bytes(300000, 21), b = h2test::random_bytes(200000, 22);
    // Each pair is written by one thread and read only after both joins, so no lock is needed.
    std::pair<int32_t, std::string> ra, rb;
    std::thread ta([&] { ra = upload(a, "a.bin"); });
    std::thread tb([&] { rb = upload(b, "b.bin"); });
    ta.join();
    tb.join();
    EXPECT_EQ(ra.first, 0);
    EXPECT_EQ(rb.first, 0);
    // Fatal on an empty id, as the lookups below need a real one.
    ASSERT_FALSE(ra.second.empty());
    ASSERT_FALSE(rb.second.empty());
    EXPECT_NE(ra.second, rb.second);
    EXPECT_TRUE(server.stored(ra.second) == std::string(a.begin(), a.end()));
    EXPECT_TRUE(server.stored(rb.second) == std::string(b.begin(), b.end()));
}

}  // namespace
