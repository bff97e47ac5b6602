// SPDX-License-Identifier: Apache-2.0
// HTTP/2 client without a peer: handle lifecycle, options, the checks that
// must fail before any network activity, and the request-path limits.
#include "vuro_http2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core_string.h"
#include "fake_sysdep.h"
#include "http2_internal.h"
#include "vuro_sysdep.h"

namespace {

using tarsio_test::FakeSysdep;

class Http2Unit : public ::testing::Test {
   protected:
    void SetUp() override { vuro_sysdep_set_portfile(fake_.table()); }
    void TearDown() override {
        if (handle_ != nullptr) {
            vuro_http2_deinit(&handle_);
        }
        EXPECT_EQ(fake_.outstanding_allocations("http2"), 0u);
        EXPECT_EQ(fake_.outstanding_mutexes(), 0u);
        vuro_sysdep_set_portfile(nullptr);
    }

    // A handle with identity and credential, not connected.
    void *configured(const char *pk = "pk1", const char *dn = "dev1") {
        handle_ = vuro_http2_init();
        EXPECT_NE(handle_, nullptr);
        vuro_tls_credential_t cred{};
        cred.option = VURO_TLS_CRED_X509;
        cred.max_tls_fragment = 16384;
        EXPECT_EQ(vuro_http2_setopt(handle_, VURO_H2OPT_CRED, &cred), 0);
        EXPECT_EQ(vuro_http2_setopt(handle_, VURO_H2OPT_PRODUCT_KEY, const_cast<char *>(pk)), 0);
        EXPECT_EQ(vuro_http2_setopt(handle_, VURO_H2OPT_DEVICE_NAME, const_cast<char *>(dn)), 0);
        EXPECT_EQ(vuro_http2_setopt(handle_, VURO_H2OPT_DEVICE_SECRET, const_cast<char *>("secret")), 0);
        return handle_;
    }

    FakeSysdep fake_;
    void *handle_ = nullptr;
};

TEST_F(Http2Unit, InitNeedsAnInstalledTable) {
    vuro_sysdep_set_portfile(nullptr);
    EXPECT_EQ(vuro_http2_init(), nullptr);
}

TEST_F(Http2Unit, InitSurvivesEveryAllocationAndMutexFailure) {
    for (uint64_t nth = 1; nth <= 6; nth++) {
        fake_.fail_allocation(nth);
        void *h = vuro_http2_init();
        if (h != nullptr) {
            EXPECT_EQ(vuro_http2_deinit(&h), 0);
        }
        fake_.fail_allocation(0);
        EXPECT_EQ(fake_.outstanding_allocations("http2"), 0u) << "allocation " << nth;
        EXPECT_EQ(fake_.outstanding_mutexes(), 0u) << "allocation " << nth;
    }
    fake_.fail_mutex_init(1);
    EXPECT_EQ(vuro_http2_init(), nullptr);
    EXPECT_EQ(fake_.outstanding_mutexes(), 0u);
}

TEST_F(Http2Unit, SetoptChecksArgumentsAndCopiesTexts) {
    handle_ = vuro_http2_init();
    ASSERT_NE(handle_, nullptr);
    uint32_t value = 1;
    EXPECT_EQ(vuro_http2_setopt(nullptr, VURO_H2OPT_PORT, &value), VURO_STATE_USER_INPUT_NULL_POINTER);
    EXPECT_EQ(vuro_http2_setopt(handle_, VURO_H2OPT_PORT, nullptr), VURO_STATE_USER_INPUT_NULL_POINTER);
    EXPECT_EQ(vuro_http2_setopt(handle_, VURO_H2OPT_MAX + 1, &value), VURO_STATE_USER_INPUT_OUT_RANGE);
    EXPECT_EQ(vuro_http2_setopt(handle_, VURO_H2OPT_RESERVED, &value), 0);

    // A failed copy reports -0x0201 and leaks nothing.
    fake_.fail_allocation(1);
    EXPECT_EQ(vuro_http2_setopt(handle_, VURO_H2OPT_HOST, const_cast<char *>("h")),
              VURO_STATE_SYS_DEPEND_MALLOC_FAILED);
    fake_.fail_allocation(1);
    vuro_tls_credential_t cred{};
    EXPECT_EQ(vuro_http2_setopt(handle_, VURO_H2OPT_CRED, &cred), VURO_STATE_SYS_DEPEND_MALLOC_FAILED);

    // Texts are copied: the caller's buffer may change afterwards; replacing
    // a text or the credential releases the earlier copy (checked at teardown).
    char host[] = "first.example";
    EXPECT_EQ(vuro_http2_setopt(handle_, VURO_H2OPT_HOST, host), 0);
    EXPECT_EQ(vuro_http2_setopt(handle_, VURO_H2OPT_HOST, const_cast<char *>("second.example")), 0);
    EXPECT_EQ(vuro_http2_setopt(handle_, VURO_H2OPT_CRED, &cred), 0);
    EXPECT_EQ(vuro_http2_setopt(handle_, VURO_H2OPT_CRED, &cred), 0);
}

TEST_F(Http2Unit, ConnectRefusesIncompleteSetupWithoutNetworkActivity) {
    struct Case {
        const char *what;
        bool cred;
        uint32_t cred_option;
        const char *pk, *dn, *secret;
        int32_t expected;
    } cases[] = {
        {"no credential", false, 0, "pk", "dn", "s", VURO_STATE_HTTP2_MISSING_CRED},
        {"pre-shared key", true, VURO_TLS_CRED_PSK, "pk", "dn", "s", VURO_STATE_HTTP2_UNSUPPORT_CRED},
        {"plain", true, VURO_TLS_CRED_NONE, "pk", "dn", "s", VURO_STATE_HTTP2_UNSUPPORT_CRED},
        {"no secret", true, VURO_TLS_CRED_X509, "pk", "dn", nullptr, VURO_STATE_HTTP2_MISSING_CONFIG},
        {"no product key", true, VURO_TLS_CRED_X509, nullptr, "dn", "s", VURO_STATE_HTTP2_MISSING_CONFIG},
        {"no device name", true, VURO_TLS_CRED_X509, "pk", nullptr, "s", VURO_STATE_HTTP2_MISSING_CONFIG},
    };
    EXPECT_EQ(vuro_http2_connect(nullptr), VURO_STATE_USER_INPUT_NULL_POINTER);
    for (const auto &c : cases) {
        void *h = vuro_http2_init();
        ASSERT_NE(h, nullptr);
        if (c.cred) {
            vuro_tls_credential_t cred{};
            cred.option = c.cred_option;
            cred.max_tls_fragment = 16384;
            vuro_http2_setopt(h, VURO_H2OPT_CRED, &cred);
        }
        if (c.pk) vuro_http2_setopt(h, VURO_H2OPT_PRODUCT_KEY, const_cast<char *>(c.pk));
        if (c.dn) vuro_http2_setopt(h, VURO_H2OPT_DEVICE_NAME, const_cast<char *>(c.dn));
        if (c.secret) vuro_http2_setopt(h, VURO_H2OPT_DEVICE_SECRET, const_cast<char *>(c.secret));
        EXPECT_EQ(vuro_http2_connect(h), c.expected) << c.what;
        EXPECT_EQ(fake_.connection_count(), 0u) << c.what;
        EXPECT_EQ(vuro_http2_deinit(&h), 0);
        EXPECT_EQ(h, nullptr);
    }
}

TEST_F(Http2Unit, NullArgumentsAndUnconnectedHandle) {
    EXPECT_EQ(vuro_http2_recv(nullptr), VURO_STATE_USER_INPUT_NULL_POINTER);
    EXPECT_EQ(vuro_http2_disconnect(nullptr), VURO_STATE_USER_INPUT_NULL_POINTER);
    EXPECT_EQ(vuro_http2_deinit(nullptr), VURO_STATE_USER_INPUT_NULL_POINTER);
    void *none = nullptr;
    EXPECT_EQ(vuro_http2_deinit(&none), VURO_STATE_USER_INPUT_NULL_POINTER);

    configured();
    EXPECT_EQ(vuro_http2_recv(handle_), VURO_STATE_HTTP2_RECV_FAILED);
    EXPECT_EQ(vuro_http2_disconnect(handle_), 0);
}

TEST_F(Http2Unit, FileUploadChecksBeforeSending) {
    configured();
    EXPECT_EQ(vuro_http2_fileupload_init(nullptr), nullptr);
    vuro_http2_stream_t *up = vuro_http2_fileupload_init(handle_);
    ASSERT_NE(up, nullptr);
    EXPECT_STREQ(up->path, "c/iot/sys/thing/file/upload");
    uint8_t byte = 0;
    uint32_t size = 1;

    EXPECT_EQ(vuro_http2_fileupload_setopt(nullptr, VURO_H2FILEOPT_FILE_SIZE, &size),
              VURO_STATE_USER_INPUT_NULL_POINTER);
    EXPECT_EQ(vuro_http2_fileupload_setopt(up, VURO_H2FILEOPT_FILE_SIZE, nullptr),
              VURO_STATE_USER_INPUT_NULL_POINTER);
    EXPECT_EQ(vuro_http2_fileupload_setopt(up, VURO_H2FILEOPT_MAX + 1, &size),
              VURO_STATE_USER_INPUT_OUT_RANGE);

    EXPECT_EQ(vuro_http2_fileupload_open_stream(up), VURO_STATE_HTTP2_FILE_PARAM_MISSING);
    EXPECT_EQ(vuro_http2_fileupload_send_data(up, &byte, 1), VURO_STATE_HTTP2_FILE_PARAM_MISSING);
    EXPECT_EQ(vuro_http2_fileupload_send_data(up, &byte, 0), VURO_STATE_USER_INPUT_OUT_RANGE);
    EXPECT_EQ(vuro_http2_fileupload_send_data(up, nullptr, 1), VURO_STATE_USER_INPUT_NULL_POINTER);
    EXPECT_EQ(vuro_http2_fileupload_close_stream(up), VURO_STATE_HTTP2_FILE_PARAM_MISSING);
    auto never = [](void *, uint8_t *, uint32_t, void *) -> int32_t { return 0; };
    EXPECT_EQ(vuro_http2_fileupload_send_data2(up, never, nullptr), VURO_STATE_USER_INPUT_OUT_RANGE);
    EXPECT_EQ(vuro_http2_fileupload_setopt(up, VURO_H2FILEOPT_FILE_SIZE, &size), 0);
    EXPECT_EQ(vuro_http2_fileupload_send_data2(up, never, nullptr), VURO_STATE_USER_INPUT_NULL_POINTER);
    EXPECT_EQ(fake_.connection_count(), 0u);

    // Options are copies, released with the record (checked at teardown).
    EXPECT_EQ(vuro_http2_fileupload_setopt(up, VURO_H2FILEOPT_FILE_NAME, const_cast<char *>("a.bin")), 0);
    EXPECT_EQ(vuro_http2_fileupload_setopt(up, VURO_H2FILEOPT_FILE_NAME, const_cast<char *>("b.bin")), 0);
    EXPECT_EQ(vuro_http2_fileupload_setopt(up, VURO_H2FILEOPT_UPLOAD_ID, const_cast<char *>("up-1")), 0);
    EXPECT_STREQ(up->file_name, "b.bin");
    fake_.fail_allocation(1);
    EXPECT_EQ(vuro_http2_fileupload_setopt(up, VURO_H2FILEOPT_FILE_NAME, const_cast<char *>("c")),
              VURO_STATE_SYS_DEPEND_MALLOC_FAILED);
    EXPECT_EQ(vuro_http2_fileupload_deinit(&up), 0);
    EXPECT_EQ(up, nullptr);
    EXPECT_EQ(vuro_http2_fileupload_deinit(&up), VURO_STATE_USER_INPUT_NULL_POINTER);
}

// "/stream/open/" + path and "/stream/send/" + path may be 64 characters, not 65;
// "/stream/close/" is one longer. An unconnected handle gets past the length
// checks and only then fails for want of a session.
TEST_F(Http2Unit, RequestPathsOf65CharactersAreRefused) {
    configured();
    const std::string path51(51, 'p'), path52(52, 'p');
    vuro_http2_stream_t rec{};
    rec.http2_handle = handle_;
    char ds[] = "ds-1";
    rec.data_stream_id = ds;
    uint8_t byte = 1;

    rec.path = path52.c_str();  // 13 + 52 = 65
    EXPECT_EQ(vuro_http2_open_stream(&rec, nullptr), VURO_STATE_HTTP2_PATH_TOO_LONG);
    EXPECT_EQ(vuro_http2_send_data(&rec, &byte, 1, nullptr), VURO_STATE_USER_INPUT_OUT_RANGE);
    rec.path = path51.c_str();  // open/send 64, close 65
    EXPECT_EQ(vuro_http2_close_stream(&rec, nullptr), VURO_STATE_USER_INPUT_OUT_RANGE);
    EXPECT_EQ(vuro_http2_open_stream(&rec, nullptr), VURO_STATE_SYS_DEPEND_NWK_CLOSED);
    EXPECT_EQ(vuro_http2_send_data(&rec, &byte, 1, nullptr), VURO_STATE_SYS_DEPEND_NWK_CLOSED);
    rec.path = "p";
    EXPECT_EQ(vuro_http2_close_stream(&rec, nullptr), VURO_STATE_SYS_DEPEND_NWK_CLOSED);
    EXPECT_EQ(fake_.connection_count(), 0u);
}

TEST_F(Http2Unit, ClientIdLongerThan126CharactersIsRefused) {
    const std::string pk(63, 'k'), dn63(63, 'd'), dn64(64, 'd');
    configured(pk.c_str(), dn64.c_str());  // 127
    vuro_http2_stream_t rec{};
    rec.http2_handle = handle_;
    rec.path = "p";
    EXPECT_EQ(vuro_http2_open_stream(&rec, nullptr), VURO_STATE_HTTP2_PATH_TOO_LONG);
    vuro_http2_setopt(handle_, VURO_H2OPT_DEVICE_NAME, const_cast<char *>(dn63.c_str()));  // 126
    EXPECT_EQ(vuro_http2_open_stream(&rec, nullptr), VURO_STATE_SYS_DEPEND_NWK_CLOSED);
    vuro_http2_stream_t bare{};
    EXPECT_EQ(vuro_http2_open_stream(&bare, nullptr), VURO_STATE_USER_INPUT_NULL_POINTER);
}

}  // namespace

// ---- Stream waits on the scripted network ----
//
// The handle talks to the fake network directly (no TLS underneath), and the
// test plays the server with raw HTTP/2 frames. The pump runs on the test's
// own thread: after every poll's sleep, as the upload worker's pump thread
// would between two polls.
namespace {

std::vector<uint8_t> frame(uint8_t type, uint8_t flags, uint32_t stream, std::vector<uint8_t> payload = {}) {
    size_t len = payload.size();
    std::vector<uint8_t> f = {static_cast<uint8_t>(len >> 16),
                              static_cast<uint8_t>(len >> 8),
                              static_cast<uint8_t>(len),
                              type,
                              flags,
                              static_cast<uint8_t>(stream >> 24),
                              static_cast<uint8_t>(stream >> 16),
                              static_cast<uint8_t>(stream >> 8),
                              static_cast<uint8_t>(stream)};
    for (uint8_t b : payload) f.push_back(b);  // (insert trips a false array-bounds warning)
    return f;
}

std::vector<uint8_t> u32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto &p : parts)
        for (uint8_t b : p) out.push_back(b);
    return out;
}

const std::vector<uint8_t> kServerSettings = frame(4, 0, 0);
// ":status: 200" (static table entry 8), ending the stream.
std::vector<uint8_t> status200(uint32_t stream) {
    return frame(1, 0x05, stream, {0x88});
}
std::vector<uint8_t> rst(uint32_t stream, uint32_t code) {
    return frame(3, 0, stream, u32(code));
}
std::vector<uint8_t> goaway(uint32_t last_stream) {
    return frame(7, 0, 0, cat({u32(last_stream), u32(0)}));
}
std::vector<uint8_t> window_update(uint32_t stream, uint32_t inc) {
    return frame(8, 0, stream, u32(inc));
}

constexpr uint64_t kHour = 3600000;

class Http2Waits : public Http2Unit {
   protected:
    void SetUp() override {
        Http2Unit::SetUp();
        fake_.set_idle_recv_advances_clock(false);
        fake_.set_now(10 * kHour);
    }
    void TearDown() override {
        fake_.set_on_sleep(nullptr);
        Http2Unit::TearDown();
    }

    // Connects straight onto the scripted connection and pumps after every sleep.
    void connect() {
        configured();
        vuro_http2_setopt(handle_, VURO_H2OPT_HOST, const_cast<char *>("store.example"));
        static_cast<Http2Handle *>(handle_)->sysdep = fake_.table();
        ASSERT_EQ(vuro_http2_connect(handle_), 0);
        fake_.set_on_sleep([this](uint64_t) {
            sleeps_++;
            if (on_poll_) on_poll_(sleeps_);
            vuro_http2_recv(handle_);
        });
    }

    // A record as after a successful open.
    vuro_http2_stream_t *record(uint32_t file_size) {
        vuro_http2_stream_t *rec = vuro_http2_fileupload_init(handle_);
        uint8_t overwrite = 1;
        vuro_http2_fileupload_setopt(rec, VURO_H2FILEOPT_FILE_NAME, const_cast<char *>("f.bin"));
        vuro_http2_fileupload_setopt(rec, VURO_H2FILEOPT_UPLOAD_ID, const_cast<char *>("up-1"));
        vuro_http2_fileupload_setopt(rec, VURO_H2FILEOPT_FILE_SIZE, &file_size);
        vuro_http2_fileupload_setopt(rec, VURO_H2FILEOPT_OVERWRITE, &overwrite);
        core_strdup(vuro_sysdep_get_portfile(), &rec->data_stream_id, "ds-1", "http2");
        return rec;
    }

    // Steps the clock by `by` ms after `after` polls; an unbounded wait is
    // ended after a long while by a reset of the stream, so a fault fails the
    // test instead of hanging it.
    void step_clock_after(size_t after, int64_t by) {
        on_poll_ = [this, after, by](size_t n) {
            if (n == after) fake_.set_now(fake_.now() + static_cast<uint64_t>(by));
            if (n == 3000) fake_.last_connection()->push_data(rst(1, 8));
        };
    }

    bool answered_ = false;
    size_t sleeps_ = 0;
    std::function<void(size_t)> on_poll_;
};

// A reset, a GOAWAY that excludes the stream, or a lost connection ends the
// waiting operation at its next poll, not after the 10 s response time-out.
TEST_F(Http2Waits, ResetGoawayAndLostConnectionEndTheWaitAtOnce) {
    struct Case {
        const char *what;
        std::function<void(tarsio_test::FakeConnection &)> script;
        int32_t expected;
    } cases[] = {
        {"RST_STREAM",
         [](auto &c) {
             c.push_data(cat({kServerSettings, rst(1, 8)}));
         },
         VURO_STATE_HTTP2_STREAM_RESET},
        {"GOAWAY",
         [](auto &c) {
             c.push_data(cat({kServerSettings, goaway(0)}));
         },
         VURO_STATE_HTTP2_STREAM_RESET},
        {"peer close",
         [](auto &c) {
             c.push_data(kServerSettings);
             c.push_peer_close();
         },
         VURO_STATE_HTTP2_RECV_FAILED},
        {"receive error", [](auto &c) { c.push_error(VURO_STATE_PORT_NETWORK_RECV_CLOSED); },
         VURO_STATE_HTTP2_RECV_FAILED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.script(fake_.script_connection());
        if (handle_ == nullptr) {
            connect();
        } else {
            ASSERT_EQ(vuro_http2_connect(handle_), 0);  // a fresh session on the next scripted connection
        }
        vuro_http2_stream_t *rec = record(1);
        uint64_t slept = fake_.slept_ms();
        EXPECT_EQ(vuro_http2_fileupload_open_stream(rec), c.expected);
        EXPECT_LE(fake_.slept_ms() - slept, 100u);
        vuro_http2_fileupload_deinit(&rec);
    }
}

// The server answers 200 to the send while the body is still held back by
// flow control. Only a body that then goes out whole is a success; a reset
// that cuts it short, or a network that fails the frames still held for
// sending, is an error, not a stored upload.
TEST_F(Http2Waits, EarlyAnswerCountsOnlyOnceTheWholeBodyWentOut) {
    const uint32_t size = 100000;  // more than the initial windows of 65535
    std::vector<uint8_t> body(size, 'b');
    enum class After { kReset, kWindow, kWindowThenSendFails };
    for (After after : {After::kReset, After::kWindow, After::kWindowThenSendFails}) {
        const bool reset = after == After::kReset;
        SCOPED_TRACE(reset                     ? "reset after the answer"
                     : after == After::kWindow ? "window opened after the answer"
                                               : "window opened, the rest of the body fails to go out");
        fake_.script_connection().push_data(kServerSettings);
        if (handle_ == nullptr) {
            connect();
        } else {
            ASSERT_EQ(vuro_http2_connect(handle_), 0);
        }
        // Once the first window is spent, the server answers.
        on_poll_ = [this, reset, after](size_t) {
            auto *c = fake_.last_connection();
            if (c->inbound.empty() && c->sent.size() > 65535 && !answered_) {
                answered_ = true;
                c->push_data(reset ? cat({status200(1), rst(1, 0)})
                                   : cat({status200(1), window_update(0, 65535), window_update(1, 65535)}));
                if (after == After::kWindowThenSendFails) {
                    c->send_script.push_back(VURO_STATE_PORT_NETWORK_SEND_FAILED);
                }
            }
        };
        answered_ = false;
        vuro_http2_stream_t *rec = record(size);
        EXPECT_EQ(vuro_http2_fileupload_send_data(rec, body.data(), size),
                  after == After::kWindow ? VURO_STATE_SUCCESS
                  : reset                 ? VURO_STATE_HTTP2_STREAM_RESET
                                          : VURO_STATE_HTTP2_RECV_FAILED);
        EXPECT_TRUE(answered_);
        EXPECT_EQ(fake_.last_connection()->sent.size() > size, after == After::kWindow);
        vuro_http2_fileupload_deinit(&rec);
    }
}

// The frames one flush produces reach the network together, up to 64 KiB
// per send, not one send per 16 KB DATA frame.
TEST_F(Http2Waits, FramesOfOneFlushGoToTheNetworkTogether) {
    fake_.script_connection().push_data(cat({kServerSettings, window_update(0, 1 << 20)}));
    connect();
    const uint32_t size = 200000;
    std::vector<uint8_t> body(size, 'b');
    on_poll_ = [this](size_t) {
        auto *c = fake_.last_connection();
        if (c->inbound.empty() && c->sent.size() > 65535 && !answered_) {
            answered_ = true;
            c->push_data(cat({window_update(1, 1 << 20), status200(1)}));
        }
    };
    vuro_http2_stream_t *rec = record(size);
    const uint8_t traced_before = vuro_sysdep_get_stdout_trace();
    vuro_sysdep_set_stdout_trace(1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(vuro_http2_fileupload_send_data(rec, body.data(), size), VURO_STATE_SUCCESS);
    vuro_sysdep_set_stdout_trace(traced_before);
    // Each DATA frame still has its trace line, though a batch's are written together.
    const std::string trace = testing::internal::GetCapturedStdout();
    size_t traced = 0, traced_bytes = 0;
    for (size_t at = trace.find("C ---------> S (DATA) len = "); at != std::string::npos;
         at = trace.find("C ---------> S (DATA) len = ", at + 1)) {
        traced++;
        traced_bytes += std::stoul(trace.substr(at + 28));
    }
    EXPECT_EQ(traced_bytes, size);
    EXPECT_GE(traced, size / 16384);
    const auto &sizes = fake_.last_connection()->send_sizes;
    EXPECT_GE(fake_.last_connection()->sent.size(), size);
    EXPECT_LE(sizes.size(), size / 65536 + 4);  // the preface and settings, the request, the body
    EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), 65536u);
    vuro_http2_fileupload_deinit(&rec);
}

// The DATA payloads of a stream in what the client sent (after the preface).
std::vector<uint8_t> data_payloads(const std::vector<uint8_t> &sent, uint32_t stream) {
    std::vector<uint8_t> out;
    for (size_t at = 24; at + 9 <= sent.size();) {
        const size_t len = (size_t{sent[at]} << 16) | (size_t{sent[at + 1]} << 8) | sent[at + 2];
        const uint32_t id = (uint32_t{sent[at + 5]} << 24 | uint32_t{sent[at + 6]} << 16 |
                             uint32_t{sent[at + 7]} << 8 | sent[at + 8]) &
                            0x7fffffffu;
        if (sent[at + 3] == 0 && id == stream && at + 9 + len <= sent.size()) {
            out.insert(out.end(), sent.begin() + static_cast<std::ptrdiff_t>(at + 9),
                       sent.begin() + static_cast<std::ptrdiff_t>(at + 9 + len));
        }
        at += 9 + len;
    }
    return out;
}

// A socket that takes nothing for a send time-out in the middle of the body
// holds the frames back; they go out later whole and in order.
TEST_F(Http2Waits, BodyHeldBackByAStalledSocketGoesOutWholeAndInOrder) {
    fake_.script_connection().push_data(cat({kServerSettings, window_update(0, 1 << 20)}));
    connect();
    const uint32_t size = 200000;
    std::vector<uint8_t> body(size);
    for (uint32_t i = 0; i < size; i++) body[i] = static_cast<uint8_t>(i % 251);
    bool stalled = false;
    on_poll_ = [this, &stalled](size_t) {
        auto *c = fake_.last_connection();
        if (!stalled && c->sent.size() > 30000) {
            stalled = true;
            c->send_script.push_back(0);  // the next send takes nothing within its time-out
            c->push_data(window_update(1, 1 << 20));
        }
        if (c->inbound.empty() && c->sent.size() > size && !answered_) {
            answered_ = true;
            c->push_data(status200(1));
        }
    };
    vuro_http2_stream_t *rec = record(size);
    EXPECT_EQ(vuro_http2_fileupload_send_data(rec, body.data(), size), VURO_STATE_SUCCESS);
    EXPECT_TRUE(stalled);
    EXPECT_EQ(data_payloads(fake_.last_connection()->sent, 1), body);
    vuro_http2_fileupload_deinit(&rec);
}

// Answers usually come within a millisecond or two: the first poll after a
// request is short, so an answer that is already in costs 1 ms, not 20.
TEST_F(Http2Waits, AnAnswerAlreadyInIsSeenAtTheFirstShortPoll) {
    fake_.script_connection().push_data(kServerSettings);
    connect();
    ASSERT_EQ(vuro_http2_recv(handle_), 0);
    fake_.last_connection()->push_data(status200(1));
    vuro_http2_stream_t *rec = record(1);
    uint64_t slept = fake_.slept_ms();
    EXPECT_EQ(vuro_http2_fileupload_open_stream(rec), VURO_STATE_SUCCESS);
    EXPECT_EQ(fake_.slept_ms() - slept, 1u);
    vuro_http2_fileupload_deinit(&rec);
}

// Clock steps during the response wait (set back an hour; set forward three
// days, as the first time sync of a terminal without a real-time clock does):
// the open still times out after its 10 s (counted in polls), give or take
// two polls.
constexpr int64_t kStepsOfTheClock[] = {-static_cast<int64_t>(kHour), 72 * static_cast<int64_t>(kHour)};

TEST_F(Http2Waits, ResponseWaitSurvivesClockSteps) {
    for (int64_t by : kStepsOfTheClock) {
        SCOPED_TRACE(by);
        fake_.script_connection().push_data(kServerSettings);
        if (handle_ == nullptr) {
            connect();
        } else {
            ASSERT_EQ(vuro_http2_connect(handle_), 0);
        }
        sleeps_ = 0;
        step_clock_after(100, by);
        vuro_http2_stream_t *rec = record(1);
        uint64_t slept = fake_.slept_ms();
        EXPECT_EQ(vuro_http2_fileupload_open_stream(rec), VURO_STATE_HTTP2_RSP_TIMEOUT);
        EXPECT_GE(fake_.slept_ms() - slept, 10000u - 2 * 20);
        EXPECT_LE(fake_.slept_ms() - slept, 10000u + 2 * 20);
        vuro_http2_fileupload_deinit(&rec);
    }
}

// A server that opens the window by 16 KiB every 3 s keeps the response
// time-out from running out with every DATA frame; the total deadline, 30 s
// and 1 s more per 16 KiB of body by default, ends the upload all the same.
// The setting changes it.
TEST_F(Http2Waits, DrippingWindowEndsAtTheUploadDeadline) {
    const uint32_t size = 1024 * 1024;
    std::vector<uint8_t> body(size, 'd');
    for (uint32_t rate : {0u, 16384u, 65536u}) {
        SCOPED_TRACE(rate);
        fake_.script_connection().push_data(kServerSettings);
        if (handle_ == nullptr) {
            connect();
        } else {
            ASSERT_EQ(vuro_http2_connect(handle_), 0);
        }
        if (rate != 0) {
            EXPECT_EQ(vuro_http2_setopt(handle_, VURO_H2OPT_UPLOAD_MIN_RATE, &rate), 0);
        }
        sleeps_ = 0;
        on_poll_ = [this](size_t n) {
            if (n % 150 == 0) {
                fake_.last_connection()->push_data(cat({window_update(0, 16384), window_update(1, 16384)}));
            }
        };
        vuro_http2_stream_t *rec = record(size);
        uint64_t slept = fake_.slept_ms();
        EXPECT_EQ(vuro_http2_fileupload_send_data(rec, body.data(), size), VURO_STATE_HTTP2_UPLOAD_DEADLINE);
        const uint64_t deadline = 30000u + uint64_t(size) * 1000u / (rate == 0 ? 16384u : rate);
        EXPECT_GE(fake_.slept_ms() - slept, deadline - 20);
        EXPECT_LE(fake_.slept_ms() - slept, deadline + 20);
        vuro_http2_fileupload_deinit(&rec);
    }
}

// A failure of the HTTP/2 library (here: the network refuses its output) is
// one of the layer's codes, with a text, never the library's own number.
TEST_F(Http2Waits, LibraryFailuresComeAsTheLayersCodes) {
    fake_.script_connection().push_data(kServerSettings);
    connect();
    fake_.last_connection()->send_script.push_back(VURO_STATE_PORT_NETWORK_SEND_FAILED);
    vuro_http2_stream_t *rec = record(1);
    const int32_t res = vuro_http2_fileupload_open_stream(rec);
    EXPECT_EQ(res, VURO_STATE_SYS_DEPEND_NWK_SEND_ERR);
    EXPECT_STRNE(vuro_state_str(VURO_STATE_HTTP2_SESSION_FAILED), vuro_state_str(-0x0386));
    vuro_http2_fileupload_deinit(&rec);
}

// The streaming send waits at most 5 s for a send window of 2048 bytes, then
// resets its stream and ends; the clock set back an hour in between changes
// that by a poll at most.
TEST_F(Http2Waits, SendWindowWaitSurvivesClockSteps) {
    for (int64_t by : kStepsOfTheClock) {
        SCOPED_TRACE(by);
        fake_.script_connection().push_data(kServerSettings);
        if (handle_ == nullptr) {
            connect();
        } else {
            ASSERT_EQ(vuro_http2_connect(handle_), 0);
        }
        sleeps_ = 0;
        step_clock_after(50, by);
        uint64_t slept = fake_.slept_ms();
        // Reads of 16375, 16375, 16375 and then 15410 bytes leave 1000 bytes of
        // the first window: below 2048, and the server never adds to it.
        auto read = [](void *, uint8_t *buf, uint32_t size, void *ud) -> int32_t {
            auto *left_in_window = static_cast<uint32_t *>(ud);
            uint32_t n = std::min<uint32_t>(size, *left_in_window - 1000);
            std::memset(buf, 'w', n);
            *left_in_window -= n;
            return static_cast<int32_t>(n);
        };
        uint32_t left_in_window = 65535;
        vuro_http2_stream_t *rec = record(100000);
        EXPECT_EQ(vuro_http2_fileupload_send_data2(rec, read, &left_in_window),
                  VURO_STATE_HTTP2_STREAM_RESET);
        EXPECT_EQ(left_in_window, 1000u);
        EXPECT_GE(fake_.slept_ms() - slept, 5000u - 2 * 20);
        EXPECT_LE(fake_.slept_ms() - slept, 5000u + 3 * 20);
        vuro_http2_fileupload_deinit(&rec);
    }
}

// A streaming body that deferred itself for want of window goes on as soon
// as the pump takes in the server's WINDOW_UPDATE, not at the sender's next
// poll 20 ms later.
TEST_F(Http2Waits, WindowUpdateResumesADeferredBodyAtOnce) {
    fake_.script_connection().push_data(kServerSettings);
    connect();
    size_t sent_by_pump = 0;
    fake_.set_on_sleep([&](uint64_t) {
        auto *c = fake_.last_connection();
        size_t before = c->sent.size();
        if (++sleeps_ == 1) {
            c->push_data(cat({window_update(0, 65535), window_update(1, 65535)}));
        } else if (sleeps_ == 2) {
            c->push_data(status200(1));
        }
        for (int frames = 0; frames < 3; frames++) {  // the pump takes a frame per call
            vuro_http2_recv(handle_);
        }
        if (sleeps_ == 1) {
            sent_by_pump = c->sent.size() - before;
        }
    });
    auto read = [](void *, uint8_t *buf, uint32_t size, void *ud) -> int32_t {
        auto *left = static_cast<uint32_t *>(ud);  // as above: 1000 bytes of window stay unused
        uint32_t n = std::min<uint32_t>(size, *left > 1000 ? *left - 1000 : size);
        std::memset(buf, 'w', n);
        *left = *left > n ? *left - n : 0;
        return static_cast<int32_t>(n);
    };
    uint32_t left = 65535;
    vuro_http2_stream_t *rec = record(100000);
    EXPECT_EQ(vuro_http2_fileupload_send_data2(rec, read, &left), VURO_STATE_SUCCESS);
    EXPECT_GT(sent_by_pump, 100000u - 64535u);  // the rest of the body
    vuro_http2_fileupload_deinit(&rec);
}

}  // namespace
