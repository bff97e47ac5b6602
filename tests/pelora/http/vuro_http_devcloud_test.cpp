// SPDX-License-Identifier: Apache-2.0
// HTTP device client against the local cloud emulator over TLS: token exchange,
// posts to device topics, revoked and expired tokens, connection reuse.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "devcloud_instance.h"
#include "http_test_util.h"
#include "test_pki.h"
#include "vuro_core.h"
#include "vuro_http.h"
#include "vuro_sysdep.h"

namespace {

using namespace http_test;

// The same identity is registered with the emulator and set on the client. kTopic spells out both
// names, so they have to change together.
constexpr char kPk[] = "pkHttpDev";
constexpr char kDn[] = "gate-3";
constexpr char kDs[] = "Xq7s0mE1dEv1cEs3cr3t";
constexpr char kTopic[] = "/sys/pkHttpDev/gate-3/thing/event/property/post";

// The number after "key": in a JSON text, from position from on; 0 when absent.
long json_number(const std::string &json, const std::string &key, size_t from = 0) {
    // The quotes and the colon are part of the search, so looking for "code" does not stop at a
    // longer key that merely ends in it.
    size_t at = json.find("\"" + key + "\":", from);
    if (at == std::string::npos) return 0;
    // The 3 covers two quotes and the colon. In {"code":20003} the match is at 1, so parsing
    // starts at 1 + 4 + 3 = 8, the digit 2, and strtol stops at the brace.
    return std::strtol(json.c_str() + at + key.size() + 3, nullptr, 10);
}

// Counts connections opened through the POSIX table under the TLS adapter.
std::atomic<int> g_establishes{0};
// Counts before calling through, so a failed attempt is counted too.
int32_t counting_establish(void *handle) {
    g_establishes++;
    return core_sysdep_network_establish(handle);
}

// Starts one cloud emulator for the whole suite and gives each test a fresh client handle. A
// problem while starting is kept in setup_error_, and the tests are then skipped rather than
// failed.
class DevcloudHttp : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        cloud_ = new tarsio_test::DevcloudInstance();
        if (!cloud_->start(&setup_error_)) return;
        if (cloud_->add_device(kPk, kDn, kDs).empty()) {
            setup_error_ = "add-device failed";
            return;
        }
        port_ = cloud_->http_port();
        ca_pem_ = read_file_text(cloud_->ca_file());
        if (ca_pem_.empty()) setup_error_ = "no CA certificate in " + cloud_->state_dir();
    }

    static void TearDownTestSuite() {
        delete cloud_;
        cloud_ = nullptr;
    }

    static std::string read_file_text(const std::string &path) { return tarsio_test::read_file(path); }

    void SetUp() override {
        // The skip returns from SetUp at once, but gtest still runs TearDown, which is why that
        // checks handle_ for null.
        if (!setup_error_.empty()) GTEST_SKIP() << setup_error_;
        // Copies the default table and swaps one entry, so everything else behaves as usual. The
        // copy is a member because its address is registered; it has to last until TearDown
        // unregisters it.
        table_ = g_vuro_sysdep_portfile;
        table_.core_sysdep_network_establish = counting_establish;
        vuro_sysdep_set_portfile(&table_);
        LogCapture::clear();
        vuro_state_set_logcb(&LogCapture::hook);
        g_establishes = 0;
        handle_ = vuro_http_init();
        ASSERT_NE(handle_, nullptr);
        vuro_tls_credential_t cred{};
        cred.option = VURO_TLS_CRED_X509;
        cred.max_tls_fragment = 16384;
        cred.reserved_flag = 1;
        cred.ca_cert_text = ca_pem_.c_str();
        cred.ca_cert_length = static_cast<uint32_t>(ca_pem_.size());
        ASSERT_EQ(vuro_http_setopt(handle_, VURO_HTTPOPT_HOST, const_cast<char *>("localhost")), 0);
        ASSERT_EQ(vuro_http_setopt(handle_, VURO_HTTPOPT_PORT, &port_), 0);
        ASSERT_EQ(vuro_http_setopt(handle_, VURO_HTTPOPT_NETWORK_CRED, &cred), 0);
        ASSERT_EQ(vuro_http_setopt(handle_, VURO_HTTPOPT_PRODUCT_KEY, const_cast<char *>(kPk)), 0);
        ASSERT_EQ(vuro_http_setopt(handle_, VURO_HTTPOPT_DEVICE_NAME, const_cast<char *>(kDn)), 0);
        ASSERT_EQ(vuro_http_setopt(handle_, VURO_HTTPOPT_DEVICE_SECRET, const_cast<char *>(kDs)), 0);
        ASSERT_EQ(vuro_http_setopt(handle_, VURO_HTTPOPT_RECV_HANDLER, reinterpret_cast<void *>(&on_recv)),
                  0);
        ASSERT_EQ(vuro_http_setopt(handle_, VURO_HTTPOPT_EVENT_HANDLER, reinterpret_cast<void *>(&on_event)),
                  0);
        ASSERT_EQ(vuro_http_setopt(handle_, VURO_HTTPOPT_USERDATA, &received_), 0);
    }

    void TearDown() override {
        if (handle_ != nullptr) {
            EXPECT_EQ(vuro_http_deinit(&handle_), 0);
        }
        vuro_state_set_logcb(nullptr);
        vuro_sysdep_set_portfile(nullptr);
    }

    // Posts one message and reads the reply; returns the reply body.
    std::string post(const std::string &payload) {
        // Emptied first, so the entries, and the body taken from the end, belong to this reply
        // alone.
        received_.order.clear();
        int32_t sent = vuro_http_send(handle_, kTopic, reinterpret_cast<const uint8_t *>(payload.data()),
                                      static_cast<uint32_t>(payload.size()));
        EXPECT_GT(sent, 0);
        EXPECT_EQ(vuro_http_recv(handle_), 0);
        // rfind with position 0 is a prefix test. The reply counts as empty unless the last
        // callback was a body, and the 5 below is the length of "body:".
        if (received_.order.empty() || received_.order.back().rfind("body:", 0) != 0) return "";
        return received_.order.back().substr(5);
    }

    // Asks the emulator for this device's events and counts those that came over HTTP, by looking
    // for the transport member in the JSON text.
    int http_messages_recorded() {
        std::string events = cloud_->run(std::string("events --json --device ") + kPk + "/" + kDn);
        int n = 0;
        for (size_t at = events.find("\"transport\":\"http\""); at != std::string::npos;
             at = events.find("\"transport\":\"http\"", at + 1)) {
            n++;
        }
        return n;
    }

    static std::string setup_error_;
    static tarsio_test::DevcloudInstance *cloud_;
    static std::string ca_pem_;
    static uint16_t port_;

    vuro_sysdep_portfile_t table_{};
    void *handle_ = nullptr;
    Received received_;
};

std::string DevcloudHttp::setup_error_;
tarsio_test::DevcloudInstance *DevcloudHttp::cloud_ = nullptr;
std::string DevcloudHttp::ca_pem_;
uint16_t DevcloudHttp::port_ = 0;

TEST_F(DevcloudHttp, AuthThenPostsReuseOneConnection) {
    // The emulator keeps its events across the suite, so messages from other tests may be there
    // already; the test compares the difference.
    const int before = http_messages_recorded();
    ASSERT_EQ(vuro_http_auth(handle_), 0);
    for (int i = 0; i < 3; i++) {
        std::string reply =
            post("{\"id\":\"" + std::to_string(i) + "\",\"params\":{\"n\":" + std::to_string(i) + "}}");
        EXPECT_EQ(json_number(reply, "code"), 0) << reply;
        EXPECT_NE(reply.find("\"messageId\":"), std::string::npos) << reply;
    }
    // The auth request and the three posts share one connection, so the count is 1 and not 4.
    EXPECT_EQ(g_establishes.load(), 1);
    EXPECT_NE(LogCapture::all().find("success to establish mbedtls connection"), std::string::npos);
    EXPECT_EQ(http_messages_recorded() - before, 3);
    // The token the cloud issued never shows in the log.
    EXPECT_NE(LogCapture::all().find("\"token\":\"*"), std::string::npos);
}

// The cloud stops accepting the token: the application hears of it before it sees the
// reply, and a new auth lets it post again.
TEST_F(DevcloudHttp, InvalidatedTokenRaisesTheEventAndANewAuthWorks) {
    // Pairs an emulator command with the reply code expected for a post that still uses the old
    // token.
    struct Case {
        const char *command;
        long code;
    } cases[] = {{"revoke-token", 20003}, {"expire-token", 20001}};
    // The emulator's command line may take longer than the server's keep-alive time on a
    // loaded machine; fresh connections keep the idle close out of this test.
    uint8_t long_connection = 0;
    ASSERT_EQ(vuro_http_setopt(handle_, VURO_HTTPOPT_LONG_CONNECTION, &long_connection), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_EQ(vuro_http_auth(handle_), 0);
        EXPECT_EQ(json_number(post("{\"n\":1}"), "code"), 0);
        int rc = 0;
        // The exit status is checked as well, since a command that failed would leave the token
        // valid and make the next post succeed.
        std::string out = cloud_->run(std::string(c.command) + " " + kPk + " " + kDn, &rc);
        ASSERT_EQ(rc, 0) << out;

        std::string reply = post("{\"n\":2}");
        EXPECT_EQ(json_number(reply, "code"), c.code) << reply;
        // Keeps the unsigned index below from wrapping when fewer than two entries arrived. With
        // the body last, size() - 2 is the callback just before it, which must be the event.
        ASSERT_GE(received_.order.size(), 2u);
        EXPECT_EQ(received_.order[received_.order.size() - 2], "event:0");

        ASSERT_EQ(vuro_http_auth(handle_), 0);
        EXPECT_EQ(json_number(post("{\"n\":3}"), "code"), 0);
    }
}

TEST_F(DevcloudHttp, WithoutLongConnectionEveryRequestOpensAFreshConnection) {
    uint8_t long_connection = 0;
    ASSERT_EQ(vuro_http_setopt(handle_, VURO_HTTPOPT_LONG_CONNECTION, &long_connection), 0);
    ASSERT_EQ(vuro_http_auth(handle_), 0);
    EXPECT_EQ(json_number(post("{\"n\":1}"), "code"), 0);
    EXPECT_EQ(json_number(post("{\"n\":2}"), "code"), 0);
    // One connection for the auth request and one for each of the two posts.
    EXPECT_EQ(g_establishes.load(), 3);
}

// A refused auth leaves the handle without a token, so the send that follows returns
// STATE_HTTP_NEED_AUTH and not a reply from the cloud.
TEST_F(DevcloudHttp, WrongSecretIsRefused) {
    ASSERT_EQ(vuro_http_setopt(handle_, VURO_HTTPOPT_DEVICE_SECRET, const_cast<char *>("not-the-secret")), 0);
    EXPECT_EQ(vuro_http_auth(handle_), STATE_HTTP_AUTH_CODE_FAILED);
    const uint8_t payload[] = {'x'};
    EXPECT_EQ(vuro_http_send(handle_, kTopic, payload, 1), STATE_HTTP_NEED_AUTH);
}

}  // namespace
