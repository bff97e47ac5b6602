// SPDX-License-Identifier: Apache-2.0
// HTTP/2 client against the file-store server (another HTTP/2 implementation)
// over TLS on loopback: the upload protocol as the server checks it, large
// bodies through flow control, statuses and time-outs, keep-alive, and that
// every allocation of the layer is returned.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "h2_test_env.h"
#include "test_pki.h"
#include "vuro_http2.h"
#include "vuro_sysdep.h"

namespace {

using h2test::LoggedRequest;
using h2test::LoopbackTable;
using h2test::StoreServer;

const std::string kOpenPath = "/stream/open/c/iot/sys/thing/file/upload";
const std::string kSendPath = "/stream/send/c/iot/sys/thing/file/upload";
const std::string kClosePath = "/stream/close/c/iot/sys/thing/file/upload";

std::atomic<int> g_disconnect_events{0};

void count_events(void *, const vuro_http2_event_t *event, void *userdata) {
    if (event->type == VURO_H2EVT_DISCONNECT && userdata == &g_disconnect_events) {
        g_disconnect_events++;
    }
}

// One connected handle; optionally pumped by a thread of its own, as the
// upload worker does.
class Connection {
   public:
    Connection(uint16_t port, bool pings = false, const char *host = "127.0.0.1") {
        handle = vuro_http2_init();
        vuro_tls_credential_t cred = h2test::test_credential();
        uint8_t ping = pings ? 1 : 0;
        vuro_http2_setopt(handle, VURO_H2OPT_HOST, const_cast<char *>(host));
        vuro_http2_setopt(handle, VURO_H2OPT_PORT, &port);
        vuro_http2_setopt(handle, VURO_H2OPT_PRODUCT_KEY, const_cast<char *>(h2test::kProductKey));
        vuro_http2_setopt(handle, VURO_H2OPT_DEVICE_NAME, const_cast<char *>(h2test::kDeviceName));
        vuro_http2_setopt(handle, VURO_H2OPT_DEVICE_SECRET, const_cast<char *>(h2test::kDeviceSecret));
        vuro_http2_setopt(handle, VURO_H2OPT_CRED, &cred);
        vuro_http2_setopt(handle, VURO_H2OPT_PING_ENABLED, &ping);
        vuro_http2_setopt(handle, VURO_H2OPT_EVENT_HANDLER, reinterpret_cast<void *>(count_events));
        vuro_http2_setopt(handle, VURO_H2OPT_USERDATA, &g_disconnect_events);
        connect_result = vuro_http2_connect(handle);
    }
    ~Connection() {
        stop_pump();
        vuro_http2_deinit(&handle);
    }
    void start_pump() {
        pump_ = std::thread([this] {
            int32_t res;
            do {
                res = vuro_http2_recv(handle);
            } while (res >= 0);
            pump_result = res;
        });
    }
    void stop_pump() {
        if (pump_.joinable()) {
            vuro_http2_disconnect(handle);
            pump_.join();
        }
    }

    void *handle = nullptr;
    int32_t connect_result = 0;
    std::atomic<int32_t> pump_result{0};

   private:
    std::thread pump_;
};

struct Upload {
    explicit Upload(void *handle, const char *name = "face.jpg", uint32_t size = 0, uint8_t overwrite = 1) {
        rec = vuro_http2_fileupload_init(handle);
        vuro_http2_fileupload_setopt(rec, VURO_H2FILEOPT_FILE_NAME, const_cast<char *>(name));
        vuro_http2_fileupload_setopt(rec, VURO_H2FILEOPT_FILE_SIZE, &size);
        vuro_http2_fileupload_setopt(rec, VURO_H2FILEOPT_OVERWRITE, &overwrite);
    }
    ~Upload() { vuro_http2_fileupload_deinit(&rec); }
    vuro_http2_stream_t *rec;
};

class Http2Interop : public ::testing::Test {
   protected:
    void SetUp() override { ASSERT_TRUE(tarsio_test::TestPki::get().ok()); }
    void TearDown() override {
        EXPECT_EQ(table_.fake().outstanding_allocations("http2"), 0u);
        EXPECT_EQ(table_.fake().outstanding_allocations(), 0u);
    }
    LoopbackTable table_;
};

TEST_F(Http2Interop, UploadIsAcceptedByTheServerAndAnswersStoreIdAndCrc) {
    StoreServer server;
    ASSERT_TRUE(server.ok());
    std::vector<uint8_t> data = h2test::random_bytes(100000, 1);
    std::string trace;
    {
        testing::internal::CaptureStdout();
        Connection conn(server.port());
        ASSERT_EQ(conn.connect_result, 0);
        conn.start_pump();
        Upload up(conn.handle, "face.jpg", static_cast<uint32_t>(data.size()));
        EXPECT_EQ(vuro_http2_fileupload_open_stream(up.rec), 0);
        ASSERT_NE(up.rec->data_stream_id, nullptr);
        ASSERT_NE(up.rec->upload_id, nullptr);
        EXPECT_GT(up.rec->h2_stream_id, 0);
        EXPECT_EQ(vuro_http2_fileupload_send_data(up.rec, data.data(), static_cast<uint32_t>(data.size())),
                  0);
        EXPECT_EQ(up.rec->next_append_position, data.size());
        EXPECT_EQ(vuro_http2_fileupload_close_stream(up.rec), 0);
        EXPECT_EQ(up.rec->status, 200u);
        ASSERT_NE(up.rec->store_id, nullptr);
        ASSERT_NE(up.rec->crc64, nullptr);
        std::string store_id = up.rec->store_id;
        EXPECT_EQ(server.stored(store_id), std::string(data.begin(), data.end()));
        EXPECT_EQ(server.stored_name(store_id), "face.jpg");
        EXPECT_EQ(std::string(up.rec->crc64), server.stored_crc(store_id));
        conn.stop_pump();
        EXPECT_EQ(conn.pump_result.load(), VURO_STATE_HTTP2_RECV_FAILED);
        trace = testing::internal::GetCapturedStdout();
    }

    std::vector<LoggedRequest> reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    for (const auto &r : reqs) {
        EXPECT_EQ(r.status, 200) << r.path << ": " << r.problems;
    }
    EXPECT_EQ(reqs[0].path, kOpenPath);
    EXPECT_EQ(reqs[1].path, kSendPath);
    EXPECT_EQ(reqs[2].path, kClosePath);
    EXPECT_EQ(reqs[1].body_len, data.size());

    // The open request's headers, in order, as the file store receives them.
    std::vector<std::string> names;
    for (const auto &h : reqs[0].headers) {
        names.push_back(h.first);
    }
    std::vector<std::string> expected = {":scheme",
                                         ":method",
                                         ":path",
                                         ":authority",
                                         "x-auth-name",
                                         "x-auth-param-client-id",
                                         "x-auth-param-signmethod",
                                         "x-auth-param-product-key",
                                         "x-auth-param-device-name",
                                         "x-auth-param-sign",
                                         "x-sdk-version",
                                         "x-sdk-version-name",
                                         "x-sdk-platform",
                                         "content-length",
                                         "x-file-name",
                                         "x-file-overwrite"};
    EXPECT_EQ(names, expected);
    EXPECT_EQ(reqs[0].header(":authority"), "127.0.0.1");
    EXPECT_EQ(reqs[0].header("x-auth-param-client-id"), "pk1.dev1");
    EXPECT_EQ(reqs[0].header("x-file-overwrite"), "1");
    EXPECT_EQ(reqs[1].header("x-file-upload-id"), reqs[2].header("x-file-upload-id"));
    EXPECT_FALSE(reqs[1].has_header("x-auth-param-sign"));

    // Requests are traced, the signature never.
    const std::string sign = reqs[0].header("x-auth-param-sign");
    ASSERT_EQ(sign.size(), 64u);
    EXPECT_NE(trace.find("> x-auth-param-client-id: pk1.dev1"), std::string::npos);
    EXPECT_EQ(trace.find(sign), std::string::npos);
}

// How an open names its target: overwrite, continue an earlier upload, or neither.
TEST_F(Http2Interop, OpenHeadersFollowOverwriteAndUploadId) {
    StoreServer server;
    ASSERT_TRUE(server.ok());
    Connection conn(server.port());
    ASSERT_EQ(conn.connect_result, 0);
    conn.start_pump();
    struct Case {
        uint8_t overwrite;
        const char *upload_id;
        const char *header;
        const char *value;
    } cases[] = {
        {1, "up-old", "x-file-overwrite", "1"},
        {0, "up-old", "x-file-upload-id", "up-old"},
        {0, nullptr, "x-file-overwrite", "0"},
    };
    for (const auto &c : cases) {
        Upload up(conn.handle, "f.bin", 1, c.overwrite);
        if (c.upload_id != nullptr) {
            vuro_http2_fileupload_setopt(up.rec, VURO_H2FILEOPT_UPLOAD_ID, const_cast<char *>(c.upload_id));
        }
        EXPECT_EQ(vuro_http2_fileupload_open_stream(up.rec), 0);
    }
    std::vector<LoggedRequest> reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        const std::string other =
            std::string(cases[i].header) == "x-file-overwrite" ? "x-file-upload-id" : "x-file-overwrite";
        EXPECT_EQ(reqs[i].header(cases[i].header), cases[i].value) << i;
        EXPECT_FALSE(reqs[i].has_header(other)) << i;
        EXPECT_EQ(reqs[i].header("x-file-name"), "f.bin");
    }
}

int32_t read_from_vector(void *, uint8_t *buf, uint32_t size, void *userdata) {
    auto *src = static_cast<std::pair<const std::vector<uint8_t> *, size_t> *>(userdata);
    size_t n = std::min<size_t>(size, src->first->size() - src->second);
    n = std::min<size_t>(n, 7000);  // reads need not fill what the library offers
    std::memcpy(buf, src->first->data() + src->second, n);
    src->second += n;
    return static_cast<int32_t>(n);
}

// Several megabytes in one request: the body only gets through if the
// server's WINDOW_UPDATEs are taken in and the sending resumes.
TEST_F(Http2Interop, MultiMegabyteBodiesArriveByteForByte) {
    StoreServer server;
    ASSERT_TRUE(server.ok());
    Connection conn(server.port());
    ASSERT_EQ(conn.connect_result, 0);
    conn.start_pump();
    const std::vector<uint8_t> data = h2test::random_bytes(2 * 1024 * 1024 + 17, 7);
    for (bool streaming : {false, true}) {
        Upload up(conn.handle, "big.bin", static_cast<uint32_t>(data.size()));
        ASSERT_EQ(vuro_http2_fileupload_open_stream(up.rec), 0);
        std::pair<const std::vector<uint8_t> *, size_t> src{&data, 0};
        int32_t sent = streaming ? vuro_http2_fileupload_send_data2(up.rec, read_from_vector, &src)
                                 : vuro_http2_fileupload_send_data(up.rec, data.data(),
                                                                   static_cast<uint32_t>(data.size()));
        EXPECT_EQ(sent, 0) << "streaming " << streaming;
        ASSERT_EQ(vuro_http2_fileupload_close_stream(up.rec), 0);
        ASSERT_NE(up.rec->store_id, nullptr);
        EXPECT_TRUE(server.stored(up.rec->store_id) == std::string(data.begin(), data.end()))
            << "streaming " << streaming;
    }
}

TEST_F(Http2Interop, ForbiddenOpenGivesStatusError) {
    StoreServer server("forbid");
    ASSERT_TRUE(server.ok());
    Connection conn(server.port());
    ASSERT_EQ(conn.connect_result, 0);
    conn.start_pump();
    Upload up(conn.handle);
    EXPECT_EQ(vuro_http2_fileupload_open_stream(up.rec), VURO_STATE_HTTP2_STATUS_NOT_OK);
    EXPECT_EQ(up.rec->status, 403u);
    EXPECT_EQ(up.rec->data_stream_id, nullptr);
}

// No answer within the response time-out (10 s on the table's clock, passed
// quickly with fast sleep). A record released after the time-out is not
// touched by the answer that comes later (caught by the sanitizer build).
TEST_F(Http2Interop, MissingAnswerTimesOutAndALateAnswerIsIgnored) {
    for (const char *mode : {"silent", "late"}) {
        StoreServer server(mode, 1.5);
        ASSERT_TRUE(server.ok());
        Connection conn(server.port());
        ASSERT_EQ(conn.connect_result, 0);
        conn.start_pump();
        table_.set_fast_sleep(true);
        auto *up = new Upload(conn.handle);
        EXPECT_EQ(vuro_http2_fileupload_open_stream(up->rec), VURO_STATE_HTTP2_RSP_TIMEOUT) << mode;
        delete up;
        table_.set_fast_sleep(false);
        if (std::string(mode) == "late") {
            // The answer arrives while the pump keeps running.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        }
        conn.stop_pump();
    }
}

struct StallCase {
    const char *mode;
    bool read_stops;  // the read function delivers 10 bytes, then nothing
    size_t min_body_bytes, max_body_bytes;
};

int32_t read_some_then_nothing(void *, uint8_t *buf, uint32_t size, void *userdata) {
    auto *left = static_cast<size_t *>(userdata);
    size_t n = std::min<size_t>(size, *left);
    std::memset(buf, 'x', n);
    *left -= n;
    return static_cast<int32_t>(n);
}

// The streaming send resets its stream when the read function runs dry
// early, and when the connection window stays below 2048 bytes for more
// than 5 s; the send then ends at once with the reset, not at its time-out.
TEST_F(Http2Interop, StreamingSendResetsOnEmptyReadAndOnStarvedWindow) {
    const StallCase cases[] = {
        {"normal", true, 10, 10},
        // The first connection window is used up to less than 2048 bytes;
        // the server's later credit of 1000 bytes is never used.
        {"stall", false, 65535 - 2047, 65535},
    };
    for (const auto &c : cases) {
        StoreServer server(c.mode);
        ASSERT_TRUE(server.ok());
        Connection conn(server.port());
        ASSERT_EQ(conn.connect_result, 0);
        conn.start_pump();
        Upload up(conn.handle, "s.bin", 100000);
        ASSERT_EQ(vuro_http2_fileupload_open_stream(up.rec), 0);
        size_t left = c.read_stops ? 10 : 100000;
        table_.set_fast_sleep(true);
        EXPECT_EQ(vuro_http2_fileupload_send_data2(up.rec, read_some_then_nothing, &left),
                  VURO_STATE_HTTP2_STREAM_RESET)
            << c.mode;
        table_.set_fast_sleep(false);
        conn.stop_pump();
        // The server logs the reset once it has read it, which may be a
        // moment after this side closed the connection.
        bool reset_seen = false;
        for (int tries = 0; tries < 200 && !reset_seen; tries++) {
            for (const auto &r : server.requests()) {
                if (r.reset) {
                    reset_seen = true;
                    EXPECT_GE(r.body_bytes, c.min_body_bytes) << c.mode;
                    EXPECT_LE(r.body_bytes, c.max_body_bytes) << c.mode;
                }
            }
            if (!reset_seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(reset_seen) << c.mode;
    }
}

// Pump on the test thread: with pings on, an idle connection pings after the
// interval; three unanswered by SETTINGS end it with the disconnect event.
TEST_F(Http2Interop, KeepAlivePingsAndGivesUpAfterThree) {
    for (bool pings : {false, true}) {
        StoreServer server;
        ASSERT_TRUE(server.ok());
        Connection conn(server.port(), pings);
        ASSERT_EQ(conn.connect_result, 0);
        g_disconnect_events = 0;
        for (int i = 0; i < 5; i++) {  // settings exchange
            ASSERT_EQ(vuro_http2_recv(conn.handle), 0);
        }
        for (int round = 0; round < 3; round++) {
            table_.advance(59000);
            ASSERT_EQ(vuro_http2_recv(conn.handle), 0);
            table_.advance(1001);
            ASSERT_EQ(vuro_http2_recv(conn.handle), 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server logs the last ping
        size_t seen = 0;
        for (const auto &r : server.requests()) {
            seen += r.ping ? 1 : 0;
        }
        if (pings) {
            EXPECT_EQ(seen, 3u);
            EXPECT_EQ(vuro_http2_recv(conn.handle), VURO_STATE_HTTP2_CONN_GONE);
            EXPECT_EQ(g_disconnect_events.load(), 1);
        } else {
            EXPECT_EQ(seen, 0u);
            EXPECT_EQ(vuro_http2_recv(conn.handle), 0);
            EXPECT_EQ(g_disconnect_events.load(), 0);
        }
    }
}

TEST_F(Http2Interop, DisconnectEndsThePump) {
    StoreServer server;
    ASSERT_TRUE(server.ok());
    Connection conn(server.port());
    ASSERT_EQ(conn.connect_result, 0);
    EXPECT_EQ(vuro_http2_recv(conn.handle), 0);
    EXPECT_EQ(vuro_http2_disconnect(conn.handle), 0);
    EXPECT_EQ(vuro_http2_recv(conn.handle), VURO_STATE_HTTP2_RECV_FAILED);
    EXPECT_EQ(table_.fake().outstanding_allocations("TLS"), 0u);
}

// Failures of the network layer come back unchanged and leave no network handle.
TEST_F(Http2Interop, ConnectFailuresReturnTheNetworkCode) {
    int fd_port = h2test::unused_port();
    ASSERT_GT(fd_port, 0);
    struct Case {
        const char *host;
        uint16_t port;
        int32_t expected;
    } cases[] = {
        {"no-such-host.invalid", 8443, VURO_STATE_PORT_NETWORK_DNS_FAILED},
        {"127.0.0.1", static_cast<uint16_t>(fd_port), VURO_STATE_PORT_NETWORK_CONNECT_FAILED},
    };
    for (const auto &c : cases) {
        Connection conn(c.port, false, c.host);
        EXPECT_EQ(conn.connect_result, c.expected) << c.host;
        EXPECT_EQ(table_.fake().outstanding_allocations("TLS"), 0u) << c.host;
        EXPECT_EQ(vuro_http2_recv(conn.handle), VURO_STATE_HTTP2_RECV_FAILED);
    }
}

// The server's certificate is checked: a credential trusting another CA fails the handshake.
TEST_F(Http2Interop, ServerCertificateFromAnotherCaIsRefused) {
    StoreServer server;
    ASSERT_TRUE(server.ok());
    const auto &pki = tarsio_test::TestPki::get();
    void *h = vuro_http2_init();
    vuro_tls_credential_t cred = h2test::test_credential();
    cred.ca_cert_text = pki.other_ca_cert_pem.c_str();
    cred.ca_cert_length = static_cast<uint32_t>(pki.other_ca_cert_pem.size());
    uint16_t port = server.port();
    vuro_http2_setopt(h, VURO_H2OPT_HOST, const_cast<char *>("127.0.0.1"));
    vuro_http2_setopt(h, VURO_H2OPT_PORT, &port);
    vuro_http2_setopt(h, VURO_H2OPT_PRODUCT_KEY, const_cast<char *>(h2test::kProductKey));
    vuro_http2_setopt(h, VURO_H2OPT_DEVICE_NAME, const_cast<char *>(h2test::kDeviceName));
    vuro_http2_setopt(h, VURO_H2OPT_DEVICE_SECRET, const_cast<char *>(h2test::kDeviceSecret));
    vuro_http2_setopt(h, VURO_H2OPT_CRED, &cred);
    EXPECT_LT(vuro_http2_connect(h), 0);
    EXPECT_TRUE(server.requests().empty());
    vuro_http2_deinit(&h);
}

}  // namespace

namespace {

// Whichever allocation fails, connect and upload end with a result and give
// every block back (the library's allocations included).
TEST_F(Http2Interop, EveryAllocationFailureIsHandledWithoutLeak) {
    StoreServer server;
    ASSERT_TRUE(server.ok());
    // A failure that stops the pump turns into a response time-out: let those pass quickly.
    table_.set_fast_sleep(true, 1000);
    uint8_t data[10] = {0};
    // Until the nth allocation is beyond the last one of a whole upload.
    for (uint64_t nth = 1, failed = 0; nth == 1 || table_.fake().failed_allocations() > failed; nth++) {
        failed = table_.fake().failed_allocations();
        table_.fake().fail_allocation(nth);
        {
            Connection conn(server.port());
            if (conn.connect_result == 0) {
                conn.start_pump();
                Upload up(conn.handle, "f.bin", sizeof(data));
                if (vuro_http2_fileupload_open_stream(up.rec) == 0 &&
                    vuro_http2_fileupload_send_data(up.rec, data, sizeof(data)) == 0) {
                    vuro_http2_fileupload_close_stream(up.rec);
                }
            }
        }
        table_.fake().fail_allocation(0);
        EXPECT_EQ(table_.fake().outstanding_allocations(), 0u) << "failing allocation " << nth;
    }
    EXPECT_GT(table_.fake().failed_allocations(), 50u);
}

}  // namespace
