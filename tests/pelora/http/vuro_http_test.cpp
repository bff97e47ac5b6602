// SPDX-License-Identifier: Apache-2.0
// HTTP device client on the fake system table: request texts, response parsing,
// the token exchange, connection reuse, failure paths and teardown.
#include "vuro_http.h"

#include <gtest/gtest.h>
#include <mbedtls/md.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core_http.h"
#include "fake_sysdep.h"
#include "http_common.h"
#include "http_test_util.h"
#include "vuro_core.h"
#include "vuro_sysdep.h"

namespace {

using tarsio_test::FakeConnection;
using tarsio_test::FakeSysdep;
using namespace http_test;

// Drives the client through a table of fake system functions, so connections, allocations and
// sleeps are simulated and each can be scripted or counted. The fixture creates and configures one
// handle. A typical test queues the peer's reply on a fake connection, then calls auth, send and
// recv in that order, because a post needs the token that auth obtained. It compares the bytes
// sent, the callbacks recorded in the shared Received object and the captured log. TearDown
// releases the handle and checks that nothing is still held.
constexpr char kHost[] = "dev.example.test";
constexpr char kPk[] = "a1PrOdUcT";
constexpr char kDn[] = "door-7";
constexpr char kDs[] = "s3cr3tDeviceSecretValue";
constexpr char kToken[] = "TOKEN-4f1a9c";

std::string response(const std::string &status_line, const std::string &headers, const std::string &body) {
    return status_line + "\r\n" + headers + "\r\n" + body;
}

// Content-Length is derived from the body, so a reply built here is complete by construction;
// tests that need a wrong or absent length call response() directly.
std::string ok_with_body(const std::string &body) {
    return response("HTTP/1.1 200 OK", "Content-Length: " + std::to_string(body.size()) + "\r\n", body);
}

std::string auth_reply(const std::string &token) {
    return ok_with_body("{\"code\":0,\"message\":\"success\",\"info\":{\"token\":\"" + token + "\"}}");
}

// The bytes of hex-dump rows, parsed from their hex columns.
std::string hexdump_bytes(const std::vector<std::string> &rows) {
    std::string bytes;
    // The tag's text does not matter, its length of 10 does: the hex columns are taken as the 49
    // characters from offset 12, and a row needs at least 61 characters to be decoded.
    const size_t tag = std::strlen("[QX-0000] ");
    for (const std::string &row : rows) {
        if (row.size() < tag + 51) continue;  // the framing "\r\n" calls
        const std::string hex = row.substr(tag + 2, 49);
        for (size_t i = 0; i + 1 < hex.size(); i++) {
            // Two adjacent non-blanks are one byte, high digit first; otherwise the scan moves on
            // by one character, so gaps of any width are passed over. "68 65" gives 'h' and 'e'.
            // The extra i++ steps over the second digit, which would otherwise be tested as the
            // start of another pair.
            if (hex[i] != ' ' && hex[i + 1] != ' ') {
                bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
                i++;
            }
        }
    }
    return bytes;
}

std::string sent_text(const FakeConnection &c) {
    return std::string(c.sent.begin(), c.sent.end());
}

// Upper-case hex HMAC-SHA256, computed independently of the SDK's own implementation.
std::string hmac_hex(const std::string &key, const std::string &msg) {
    unsigned char out[32];
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256),
                    reinterpret_cast<const unsigned char *>(key.data()), key.size(),
                    reinterpret_cast<const unsigned char *>(msg.data()), msg.size(), out);
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char b : out) {
        // The high half of the byte comes first, so 0xAF becomes "AF" and the 32-byte digest
        // becomes 64 characters, the length the log test expects for the masked signature.
        hex += digits[b >> 4];
        hex += digits[b & 0x0F];
    }
    return hex;
}

class HttpClient : public ::testing::Test {
   protected:
    void SetUp() override {
        // The table must be installed before the handle is created, since the handle's own memory
        // is taken from it and is counted by the fake.
        vuro_sysdep_set_portfile(fake.table());
        LogCapture::clear();
        vuro_state_set_logcb(&LogCapture::hook);
        handle = vuro_http_init();
        ASSERT_NE(handle, nullptr);
        configure(handle);
    }

    // A failing ASSERT in this helper leaves only the helper, not the calling SetUp, so the test
    // body would still run with a partly configured handle.
    void configure(void *h) {
        // The port is passed by address and this local ends with the call, so the tests depend on
        // setopt taking the value at once: the later check for port 443 on the connection confirms
        // it.
        uint16_t port = 443;
        ASSERT_EQ(vuro_http_setopt(h, VURO_HTTPOPT_HOST, const_cast<char *>(kHost)), 0);
        ASSERT_EQ(vuro_http_setopt(h, VURO_HTTPOPT_PORT, &port), 0);
        ASSERT_EQ(vuro_http_setopt(h, VURO_HTTPOPT_PRODUCT_KEY, const_cast<char *>(kPk)), 0);
        ASSERT_EQ(vuro_http_setopt(h, VURO_HTTPOPT_DEVICE_NAME, const_cast<char *>(kDn)), 0);
        ASSERT_EQ(vuro_http_setopt(h, VURO_HTTPOPT_DEVICE_SECRET, const_cast<char *>(kDs)), 0);
        // The handler itself is converted to void *, not the address of a variable holding it. The
        // same goes for the event handler, and the userdata is the pointer to received.
        ASSERT_EQ(vuro_http_setopt(h, VURO_HTTPOPT_RECV_HANDLER, reinterpret_cast<void *>(&on_recv)), 0);
        ASSERT_EQ(vuro_http_setopt(h, VURO_HTTPOPT_EVENT_HANDLER, reinterpret_cast<void *>(&on_event)), 0);
        ASSERT_EQ(vuro_http_setopt(h, VURO_HTTPOPT_USERDATA, &received), 0);
    }

    void TearDown() override {
        // A test that tears the handle down itself leaves it null, as a successful deinit clears
        // the caller's pointer.
        if (handle != nullptr) {
            EXPECT_EQ(vuro_http_deinit(&handle), 0);
            EXPECT_EQ(handle, nullptr);
        }
        vuro_state_set_logcb(nullptr);
        // These counts are meaningful only after deinit, because the handle and a connection kept
        // open for reuse are still held until then. The table is removed last, as deinit needs it
        // to give them back.
        EXPECT_EQ(fake.outstanding_allocations(), 0u) << "leak";
        EXPECT_EQ(fake.outstanding_mutexes(), 0u);
        EXPECT_EQ(fake.open_connections(), 0u);
        EXPECT_EQ(fake.bad_frees(), 0u);
        vuro_sysdep_set_portfile(nullptr);
    }

    // Authenticates against a scripted reply on the given connection.
    void authenticate(FakeConnection &conn, const std::string &token = kToken) {
        // The reply is queued first because auth sends its request and reads the answer within one
        // call. With long connections on, which is the default, conn stays open and carries the
        // posts that follow.
        conn.push_data(auth_reply(token));
        ASSERT_EQ(vuro_http_auth(handle), 0);
    }

    int32_t send_hello(const char *topic = "/sys/a1PrOdUcT/door-7/thing/event/post") {
        const uint8_t payload[] = {'h', 'e', 'l', 'l', 'o'};
        // The array has no terminating zero, so the length is 5. A successful send returns a
        // positive number, unlike the other calls, where success is 0; the tests therefore compare
        // with ASSERT_GT.
        return vuro_http_send(handle, topic, payload, sizeof(payload));
    }

    FakeSysdep fake;
    void *handle = nullptr;
    Received received;
};

TEST_F(HttpClient, AuthThenPostWritesExactRequestsOnOneConnection) {
    FakeConnection &conn = fake.script_connection();
    authenticate(conn);
    conn.push_data(ok_with_body("{\"code\":0,\"info\":{}}"));
    ASSERT_GT(send_hello(), 0);
    ASSERT_EQ(vuro_http_recv(handle), 0);

    // The signature is keyed with the device secret and covers names and values joined without
    // separators, here "clientIda1PrOdUcT.door-7deviceNamedoor-7productKeya1PrOdUcT". The order of
    // the signed fields differs from nothing a reader can see in the JSON, so a change to either
    // text must be made in both places.
    const std::string body =
        std::string("{\"clientId\":\"") + kPk + "." + kDn +
        "\",\"signmethod\":\"hmacsha256\",\"deviceName\":\"" + kDn + "\",\"productKey\":\"" + kPk +
        "\",\"sign\":\"" +
        hmac_hex(kDs, std::string("clientId") + kPk + "." + kDn + "deviceName" + kDn + "productKey" + kPk) +
        "\"}";
    const std::string auth_request =
        std::string("POST /auth?_v=vad-i-4.1.0& HTTP/1.1\r\nHost: ") + kHost +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
        body;
    // The topic is appended to "/topic" as it stands, with its own leading slash. The token from
    // the auth reply travels in the Password header.
    const std::string post_request =
        std::string("POST /topic/sys/a1PrOdUcT/door-7/thing/event/post HTTP/1.1\r\nHost: ") + kHost +
        "\r\nContent-Type: application/octet-stream\r\nPassword: " + kToken +
        "\r\nContent-Length: 5\r\n\r\nhello";
    // Comparing the whole stream also proves that nothing is sent between or after the two
    // requests.
    EXPECT_EQ(sent_text(conn), auth_request + post_request);
    EXPECT_EQ(fake.connection_count(), 1u);
    EXPECT_EQ(conn.host, kHost);
    EXPECT_EQ(conn.port, 443);
    // configure() sets no connect time-out, so 10000 ms is the client's default.
    EXPECT_EQ(conn.connect_timeout_ms, 10000u);
    EXPECT_FALSE(conn.has_cred);
    // The auth reply is consumed inside the client and never reaches the receive handler, so the
    // record holds the post's reply alone. Its body is 20 bytes long, hence the header value.
    EXPECT_EQ(received.order, (std::vector<std::string>{"status:200", "header:Content-Length=20",
                                                        "body:{\"code\":0,\"info\":{}}"}));
}

TEST_F(HttpClient, ExtensionTextAndCredentialsReachTheRequestAndNetwork) {
    vuro_tls_credential_t cred{};
    cred.option = VURO_TLS_CRED_NONE;
    cred.max_tls_fragment = 16384;
    // Credentials, extension text and time-out have to be set before auth, which is the call that
    // builds the auth path and opens the connection.
    ASSERT_EQ(vuro_http_setopt(handle, VURO_HTTPOPT_NETWORK_CRED, &cred), 0);
    ASSERT_EQ(vuro_http_setopt(handle, VURO_HTTPOPT_EXTEND_DEVINFO, const_cast<char *>("ext=1")), 0);
    uint32_t connect_timeout = 3000;
    ASSERT_EQ(vuro_http_setopt(handle, VURO_HTTPOPT_CONNECT_TIMEOUT_MS, &connect_timeout), 0);
    FakeConnection &conn = fake.script_connection();
    authenticate(conn);
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(sent_text(conn).rfind("POST /auth?_v=vad-i-4.1.0&ext=1 HTTP/1.1\r\n", 0), 0u);
    EXPECT_TRUE(conn.has_cred);
    EXPECT_EQ(conn.cred.max_tls_fragment, 16384u);
    EXPECT_EQ(conn.connect_timeout_ms, 3000u);
}

TEST_F(HttpClient, WithoutLongConnectionEveryRequestOpensAFreshConnection) {
    uint8_t long_connection = 0;
    ASSERT_EQ(vuro_http_setopt(handle, VURO_HTTPOPT_LONG_CONNECTION, &long_connection), 0);
    // Each request needs a connection scripted in advance: one for the auth and one for each of
    // the two posts, three in all.
    authenticate(fake.script_connection());
    for (int i = 0; i < 2; i++) {
        fake.script_connection().push_data(ok_with_body("{\"code\":0}"));
        ASSERT_GT(send_hello(), 0);
        ASSERT_EQ(vuro_http_recv(handle), 0);
    }
    ASSERT_EQ(fake.connection_count(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_NE(sent_text(fake.connection(i)).find("Connection: close\r\n"), std::string::npos) << i;
        EXPECT_EQ(fake.connection(i).establish_calls, 1);
    }
    // A finished connection has been released by the time the next request has opened its own. The
    // third has no successor, so its release is left to deinit and checked in TearDown.
    EXPECT_TRUE(fake.connection(0).released);
    EXPECT_TRUE(fake.connection(1).released);
}

TEST_F(HttpClient, SendBeforeAuthOpensNoConnection) {
    // The missing token is detected before any network work, and a receive without a connection
    // reports a closed network instead of trying to connect.
    EXPECT_EQ(send_hello(), STATE_HTTP_NEED_AUTH);
    EXPECT_EQ(fake.connection_count(), 0u);
    EXPECT_EQ(vuro_http_recv(handle), VURO_STATE_SYS_DEPEND_NWK_CLOSED);
}

TEST_F(HttpClient, ArgumentChecks) {
    const uint8_t payload[] = {1};
    // This handle has no token yet, so these results also show that send checks its arguments
    // before it looks for one; otherwise the answer would be STATE_HTTP_NEED_AUTH.
    EXPECT_EQ(vuro_http_send(handle, nullptr, payload, 1), VURO_STATE_USER_INPUT_NULL_POINTER);
    EXPECT_EQ(vuro_http_send(handle, "/t", nullptr, 1), VURO_STATE_USER_INPUT_NULL_POINTER);
    EXPECT_EQ(vuro_http_send(handle, "/t", payload, 0), VURO_STATE_USER_INPUT_OUT_RANGE);
    EXPECT_EQ(vuro_http_setopt(handle, VURO_HTTPOPT_MAX, &received), VURO_STATE_USER_INPUT_OUT_RANGE);
    EXPECT_EQ(vuro_http_setopt(handle, VURO_HTTPOPT_HOST, nullptr), VURO_STATE_USER_INPUT_NULL_POINTER);
    EXPECT_EQ(vuro_http_auth(nullptr), VURO_STATE_USER_INPUT_NULL_POINTER);
    EXPECT_EQ(vuro_http_recv(nullptr), VURO_STATE_USER_INPUT_NULL_POINTER);
    EXPECT_EQ(vuro_http_deinit(nullptr), VURO_STATE_USER_INPUT_NULL_POINTER);
}

TEST_F(HttpClient, AuthNeedsTheWholeIdentityAndAHost) {
    struct Case {
        vuro_http_option_t missing;
        int32_t code;
    } cases[] = {
        {VURO_HTTPOPT_PRODUCT_KEY, VURO_STATE_USER_INPUT_MISSING_PRODUCT_KEY},
        {VURO_HTTPOPT_DEVICE_NAME, VURO_STATE_USER_INPUT_MISSING_DEVICE_NAME},
        {VURO_HTTPOPT_DEVICE_SECRET, VURO_STATE_USER_INPUT_MISSING_DEVICE_SECRET},
        {VURO_HTTPOPT_HOST, VURO_STATE_USER_INPUT_MISSING_HOST},
    };
    for (const Case &c : cases) {
        // Every case gets a new handle, because an option cannot be unset: setopt refuses a null
        // value.
        void *h = vuro_http_init();
        ASSERT_NE(h, nullptr);
        uint16_t port = 443;
        if (c.missing != VURO_HTTPOPT_HOST) vuro_http_setopt(h, VURO_HTTPOPT_HOST, const_cast<char *>(kHost));
        vuro_http_setopt(h, VURO_HTTPOPT_PORT, &port);
        if (c.missing != VURO_HTTPOPT_PRODUCT_KEY)
            vuro_http_setopt(h, VURO_HTTPOPT_PRODUCT_KEY, const_cast<char *>(kPk));
        if (c.missing != VURO_HTTPOPT_DEVICE_NAME)
            vuro_http_setopt(h, VURO_HTTPOPT_DEVICE_NAME, const_cast<char *>(kDn));
        if (c.missing != VURO_HTTPOPT_DEVICE_SECRET)
            vuro_http_setopt(h, VURO_HTTPOPT_DEVICE_SECRET, const_cast<char *>(kDs));
        EXPECT_EQ(vuro_http_auth(h), c.code) << c.missing;
        EXPECT_EQ(vuro_http_deinit(&h), 0);
    }
    // All four cases fail before a connection is attempted.
    EXPECT_EQ(fake.connection_count(), 0u);
}

// A failed auth keeps the token obtained before: the next post still carries it.
TEST_F(HttpClient, FailedAuthKeepsTheOldToken) {
    // Two of the broken replies contain a token "x", which must not be adopted. In the "body cut
    // short" case 13 bytes arrive of the 40 announced, so a complete-looking token still counts
    // for nothing.
    struct Case {
        const char *what;
        std::string reply;
        int32_t code;
    } cases[] = {
        {"no token", ok_with_body("{\"code\":0,\"message\":\"success\"}"), STATE_HTTP_AUTH_TOKEN_FAILED},
        {"status 403", response("HTTP/1.1 403 Forbidden", "Content-Length: 2\r\n", "{}"),
         STATE_HTTP_AUTH_CODE_FAILED},
        {"empty body", response("HTTP/1.1 200 OK", "Content-Length: 0\r\n", ""),
         STATE_HTTP_AUTH_NOT_EXPECTED},
        {"body cut short", response("HTTP/1.1 200 OK", "Content-Length: 40\r\n", "{\"token\":\"x\"}"),
         STATE_HTTP_AUTH_NOT_FINISHED},
        {"no length", response("HTTP/1.1 200 OK", "", "{\"token\":\"x\"}"), STATE_HTTP_NO_BODY_LENGTH},
        {"peer closes", "HTTP/1.1 200 OK\r\n", VURO_STATE_PORT_NETWORK_RECV_CLOSED},
    };
    authenticate(fake.script_connection());
    for (const Case &c : cases) {
        // Each failure leaves the connection unusable or closed by the peer: reconnect each time.
        uint8_t long_connection = 0;
        vuro_http_setopt(handle, VURO_HTTPOPT_LONG_CONNECTION, &long_connection);
        FakeConnection &conn = fake.script_connection();
        conn.push_data(c.reply);
        // The close is queued behind the partial reply, so the client first reads the status line
        // and then meets the end of the stream while expecting more headers.
        if (c.code == VURO_STATE_PORT_NETWORK_RECV_CLOSED) conn.push_peer_close();
        EXPECT_EQ(vuro_http_auth(handle), c.code) << c.what;

        FakeConnection &post = fake.script_connection();
        post.push_data(ok_with_body("{\"code\":0}"));
        // A positive result already shows that some token is still held, as send is refused
        // without one; the header check below shows that it is the old one.
        ASSERT_GT(send_hello(), 0) << c.what;
        EXPECT_NE(sent_text(post).find(std::string("Password: ") + kToken + "\r\n"), std::string::npos)
            << c.what;
        EXPECT_EQ(vuro_http_recv(handle), 0) << c.what;
    }
}

TEST_F(HttpClient, NewAuthReplacesTheToken) {
    FakeConnection &conn = fake.script_connection();
    authenticate(conn, "first");
    authenticate(conn, "second");
    conn.push_data(ok_with_body("{\"code\":0}"));
    ASSERT_GT(send_hello(), 0);
    EXPECT_NE(sent_text(conn).find("Password: second\r\n"), std::string::npos);
    // The search covers everything sent on the connection, including both auth requests, which
    // carry no Password header.
    EXPECT_EQ(sent_text(conn).find("Password: first"), std::string::npos);
}

// Replies to a post: the code says whether the token is still accepted.
TEST_F(HttpClient, InvalidTokenRaisesTheEventBeforeTheBodyArrives) {
    // Codes 20001 and 20003 raise the event while 20002, which lies between them, does not, so the
    // client must compare single values and not a range. A reply without a code raises nothing.
    struct Case {
        const char *body;
        bool event;
    } cases[] = {
        {"{\"code\":20001,\"message\":\"token is expired\"}", true},
        {"{\"code\":20003,\"message\":\"token is invalid\"}", true},
        {"{\"code\":20002,\"message\":\"other\"}", false},
        {"{\"code\":0,\"message\":\"success\"}", false},
        {"{\"message\":\"no code\"}", false},
    };
    // All cases share one connection and one token: a reply that raises the event neither drops
    // the connection nor discards the token, so the next send still goes out.
    FakeConnection &conn = fake.script_connection();
    authenticate(conn);
    for (const Case &c : cases) {
        // The record accumulates across calls, and the comparison below expects one exchange only.
        received.order.clear();
        conn.push_data(ok_with_body(c.body));
        ASSERT_GT(send_hello(), 0);
        ASSERT_EQ(vuro_http_recv(handle), 0);
        std::vector<std::string> expected = {"status:200",
                                             "header:Content-Length=" + std::to_string(std::strlen(c.body))};
        if (c.event) expected.push_back("event:0");
        expected.push_back(std::string("body:") + c.body);
        EXPECT_EQ(received.order, expected) << c.body;
    }
}

TEST_F(HttpClient, BodyLargerThanTheBufferArrivesAsOnePacket) {
    FakeConnection &conn = fake.script_connection();
    authenticate(conn);
    // 18 characters before the filler, 300 of filler and 2 after it make 320 bytes. The handler
    // must still get them in one call, which is why exactly four entries are expected: status, two
    // headers and body.
    std::string body = "{\"code\":0,\"data\":\"" + std::string(300, 'x') + "\"}";
    conn.push_data(response("HTTP/1.1 200 OK",
                            "Server: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n", body));
    ASSERT_GT(send_hello(), 0);
    ASSERT_EQ(vuro_http_recv(handle), 0);
    ASSERT_EQ(received.order.size(), 4u);
    EXPECT_EQ(received.order[1], "header:Server=t");
    EXPECT_EQ(received.order[3], "body:" + body);
}

// Responses that cannot be read to their end. The connection is dropped each time, so
// the rest of a broken response is never taken for the next one.
TEST_F(HttpClient, MalformedResponsesEndTheReceiveAndDropTheConnection) {
    // "X-Long: " is 8 characters, so 119 and 117 letters give lines of 127 and 125. The second is
    // the shortest that fails with the default buffer; 124 is accepted in the header limit test.
    // In the last case 4294967295 + 1 would wrap to 0 in 32 bits, so the length must be rejected
    // before a buffer is sized from it.
    struct Case {
        const char *what;
        std::string reply;
        int32_t code;
    } cases[] = {
        {"no Content-Length", response("HTTP/1.1 200 OK", "Server: t\r\n", "{\"code\":0}"),
         STATE_HTTP_NO_BODY_LENGTH},
        {"127-char header line", response("HTTP/1.1 200 OK", "X-Long: " + std::string(119, 'a') + "\r\n", ""),
         STATE_HTTP_HEADER_BUFFER_TOO_SHORT},
        {"125-char header line", response("HTTP/1.1 200 OK", "X-Long: " + std::string(117, 'a') + "\r\n", ""),
         STATE_HTTP_HEADER_BUFFER_TOO_SHORT},
        {"status without digits", response("HTTP/1.1 OK OK OK", "Content-Length: 0\r\n", ""),
         STATE_HTTP_STATUS_LINE_INVALID},
        {"header never ends", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", STATE_HTTP_HEADER_INVALID},
        {"body never completes", response("HTTP/1.1 200 OK", "Content-Length: 10\r\n", "{}"),
         STATE_HTTP_RECV_NOT_FINISHED},
        {"receive error", "HTTP/1.1 2", VURO_STATE_PORT_NETWORK_RECV_FAILED},
        // A length whose buffer (plus its zero byte) can't be sized in 32 bits.
        {"length 2^32-1", response("HTTP/1.1 200 OK", "Content-Length: 4294967295\r\n", "{\"code\":0}"),
         STATE_HTTP_RECV_NOT_FINISHED},
    };
    // One token serves all cases, since dropping a connection does not discard it.
    authenticate(fake.script_connection());
    bool first = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The first case reuses the auth connection; the others reconnect, since each
        // case drops the connection.
        FakeConnection &conn = first ? *fake.last_connection() : fake.script_connection();
        first = false;
        conn.push_data(c.reply);
        if (c.code == VURO_STATE_PORT_NETWORK_RECV_FAILED)
            conn.push_error(VURO_STATE_PORT_NETWORK_RECV_FAILED);
        // The send succeeds in every case because the fault lies in the reply, which is first read
        // by recv.
        ASSERT_GT(send_hello(), 0);
        EXPECT_EQ(vuro_http_recv(handle), c.code);
        EXPECT_TRUE(fake.last_connection()->released);
        // A second receive must not pick up leftover bytes of the broken reply: the connection is
        // gone, and recv does not reconnect by itself.
        EXPECT_EQ(vuro_http_recv(handle), VURO_STATE_SYS_DEPEND_NWK_CLOSED);
    }
    // Eight connections are dropped but this line is logged once, so most malformed replies end
    // without it.
    auto lines = LogCapture::with_code(STATE_HTTP_LOG_DISCONNECT);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(ends_with(lines[0], "] HTTP network error when receving data, disconnect\r\n")) << lines[0];
}

TEST_F(HttpClient, HeaderLineLimitFollowsTheBufferSize) {
    FakeConnection &conn = fake.script_connection();
    authenticate(conn);
    // 124 characters + "\r\n" fit the default 128-byte buffer with two bytes to spare.
    conn.push_data(
        response("HTTP/1.1 200 OK", "X-Long: " + std::string(116, 'a') + "\r\nContent-Length: 2\r\n", "{}"));
    ASSERT_GT(send_hello(), 0);
    EXPECT_EQ(vuro_http_recv(handle), 0);
    // The second line is 8 + 200 = 208 characters, too long for the default buffer but within 300.
    // The new size applies to the next response on the connection already open, as the final count
    // of 1 shows.
    uint32_t line = 300;
    ASSERT_EQ(vuro_http_setopt(handle, VURO_HTTPOPT_HEADER_BUFFER_LEN, &line), 0);
    conn.push_data(
        response("HTTP/1.1 200 OK", "X-Long: " + std::string(200, 'a') + "\r\nContent-Length: 2\r\n", "{}"));
    ASSERT_GT(send_hello(), 0);
    EXPECT_EQ(vuro_http_recv(handle), 0);
    EXPECT_EQ(fake.connection_count(), 1u);
}

TEST_F(HttpClient, SendFailuresDropTheConnection) {
    // step is what the fake's next send call returns: a negative code for an error, or 10 for a
    // send that took just 10 bytes. The client turns the short count into an error of its own.
    struct Case {
        const char *what;
        int32_t step;
        int32_t code;
    } cases[] = {
        {"error", VURO_STATE_PORT_NETWORK_SEND_FAILED, VURO_STATE_PORT_NETWORK_SEND_FAILED},
        {"short send", 10, VURO_STATE_SYS_DEPEND_NWK_WRITE_LESSDATA},
    };
    authenticate(fake.script_connection());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // For the first case this is the auth connection, for the second the one that the first
        // case's recovery post opened. The pointer stays usable after the release, as the fake
        // keeps its record.
        FakeConnection *conn = fake.last_connection();
        conn->send_script.push_back(c.step);
        EXPECT_EQ(send_hello(), c.code);
        EXPECT_TRUE(conn->released);
        // The next post connects again.
        fake.script_connection().push_data(ok_with_body("{}"));
        ASSERT_GT(send_hello(), 0);
        EXPECT_EQ(vuro_http_recv(handle), 0);
    }
    auto lines = LogCapture::with_code(STATE_HTTP_LOG_DISCONNECT);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(ends_with(lines[0], "] HTTP network error when sending data, disconnect\r\n")) << lines[0];
}

TEST_F(HttpClient, ConnectFailures) {
    // The port's specific connect error is reported to the caller as the general "establish
    // failed" code. The network handle is released even though it never connected, and the same
    // handle can authenticate afterwards.
    fake.script_connection().establish_result = VURO_STATE_PORT_NETWORK_CONNECT_FAILED;
    EXPECT_EQ(vuro_http_auth(handle), VURO_STATE_SYS_DEPEND_NWK_EST_FAILED);
    EXPECT_TRUE(fake.last_connection()->released);
    authenticate(fake.script_connection());
}

// Secrets never reach the log: the token (auth reply and Password header) and the
// replayable signature of the auth body are masked; the rest stays readable.
TEST_F(HttpClient, LogMasksTokenAndSignature) {
    FakeConnection &conn = fake.script_connection();
    authenticate(conn);
    conn.push_data(ok_with_body("{\"code\":0}"));
    ASSERT_GT(send_hello(), 0);
    ASSERT_EQ(vuro_http_recv(handle), 0);

    const std::string all = LogCapture::all();
    EXPECT_EQ(all.find(kToken), std::string::npos);
    EXPECT_EQ(all.find(kDs), std::string::npos);
    auto auth = LogCapture::with_code(STATE_HTTP_LOG_AUTH);
    ASSERT_EQ(auth.size(), 1u);
    // In the auth reply the mask is as long as the token, 12 characters here, so the JSON keeps
    // its shape.
    EXPECT_TRUE(ends_with(auth[0], "[QX-0410] {\"code\":0,\"message\":\"success\",\"info\":{\"token\":\"" +
                                       std::string(std::strlen(kToken), '*') + "\"}}\r\n"))
        << auth[0];

    auto sent = LogCapture::with_code(STATE_HTTP_LOG_SEND_HEADER);
    ASSERT_EQ(sent.size(), 11u);  // 5 lines for the auth, 6 for the post
    EXPECT_TRUE(ends_with(sent[0], "] > POST /auth?_v=vad-i-4.1.0& HTTP/1.1\r\n")) << sent[0];
    EXPECT_TRUE(ends_with(sent[8], "] > Password: ********\r\n")) << sent[8];
    auto got = LogCapture::with_code(STATE_HTTP_LOG_RECV_HEADER);
    // Each of the two replies gives three lines: status, Content-Length and the blank line that
    // ends the headers.
    ASSERT_EQ(got.size(), 6u);
    EXPECT_TRUE(ends_with(got[0], "] < HTTP/1.1 200 OK\r\n")) << got[0];

    // Body dumps, read back from their hex columns: the auth body with its signature
    // masked, the post's body; of the replies only the post's (the auth reply is
    // logged masked above instead).
    const std::string body_prefix = std::string("{\"clientId\":\"") + kPk + "." + kDn +
                                    "\",\"signmethod\":\"hmacsha256\",\"deviceName\":\"" + kDn +
                                    "\",\"productKey\":\"" + kPk + "\",\"sign\":\"";
    EXPECT_EQ(hexdump_bytes(LogCapture::with_code(STATE_HTTP_LOG_SEND_CONTENT)),
              body_prefix + std::string(64, '*') + "\"}" + "hello");
    EXPECT_EQ(hexdump_bytes(LogCapture::with_code(STATE_HTTP_LOG_RECV_CONTENT)), "{\"code\":0}");
}

// Every allocation failure is a result, and nothing leaks whatever fails.
TEST_F(HttpClient, AllocationFailuresAreHandledWithoutLeaks) {
    const size_t baseline = fake.outstanding_allocations();  // the fixture's own handle
    bool completed = false;
    // Each round makes a later allocation fail, from the first one upwards, until a round finishes
    // without hitting the chosen one. The bound of 200 only stops a runaway loop; completed tells
    // the two endings apart.
    for (uint64_t nth = 1; nth < 200; nth++) {
        SCOPED_TRACE(nth);
        fake.fail_allocation(nth);
        const uint64_t failed_before = fake.failed_allocations();
        void *h = vuro_http_init();
        if (h != nullptr) {
            uint16_t port = 443;
            // Results are ignored on purpose here: any of these calls may be the one that runs out
            // of memory, and the calls after it must cope with the option being absent.
            vuro_http_setopt(h, VURO_HTTPOPT_HOST, const_cast<char *>(kHost));
            vuro_http_setopt(h, VURO_HTTPOPT_PORT, &port);
            vuro_http_setopt(h, VURO_HTTPOPT_PRODUCT_KEY, const_cast<char *>(kPk));
            vuro_http_setopt(h, VURO_HTTPOPT_DEVICE_NAME, const_cast<char *>(kDn));
            vuro_http_setopt(h, VURO_HTTPOPT_DEVICE_SECRET, const_cast<char *>(kDs));
            vuro_http_setopt(h, VURO_HTTPOPT_RECV_HANDLER, reinterpret_cast<void *>(&on_recv));
            vuro_http_setopt(h, VURO_HTTPOPT_EVENT_HANDLER, reinterpret_cast<void *>(&on_event));
            vuro_http_setopt(h, VURO_HTTPOPT_USERDATA, &received);
            FakeConnection &conn = fake.script_connection();
            conn.push_data(auth_reply(kToken));
            // Code 20003 makes the reply take the invalid-token path too, so its allocations are
            // also among those made to fail.
            conn.push_data(ok_with_body("{\"code\":20003}"));
            const uint8_t payload[] = {'x'};
            if (vuro_http_auth(h) == 0 && vuro_http_send(h, "/t", payload, 1) > 0) {
                vuro_http_recv(h);
            }
            // Deinit has to succeed whatever failed before it, and must come before the leak count
            // below.
            EXPECT_EQ(vuro_http_deinit(&h), 0);
        }
        EXPECT_EQ(fake.outstanding_allocations(), baseline);
        const bool failed = fake.failed_allocations() > failed_before;
        fake.fail_allocation(0);
        if (!failed) {  // the whole exchange ran without reaching the nth allocation
            completed = true;
            break;
        }
    }
    EXPECT_TRUE(completed);
}

// Teardown waits for a call in progress on another thread, refuses new calls meanwhile,
// and completes once the call has returned.
TEST_F(HttpClient, DeinitWaitsForACallInProgress) {
    FakeConnection &conn = fake.script_connection();
    authenticate(conn);
    conn.push_data(ok_with_body("{\"code\":0}"));
    ASSERT_GT(send_hello(), 0);

    // The receive handler waits on this gate inside vuro_http_recv, which keeps that call in
    // progress for as long as the test wants. release stays true once set, so later callbacks of
    // the same receive pass straight through.
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        bool inside = false;
        bool release = false;
    } gate;
    // A lambda converts to a plain function pointer only if it captures nothing, so the handler
    // reaches the gate through a static pointer.
    static Gate *g_gate;
    g_gate = &gate;
    auto blocking_handler = [](void *, const vuro_http_recv_t *, void *) {
        std::unique_lock<std::mutex> l(g_gate->mu);
        g_gate->inside = true;
        g_gate->cv.notify_all();
        g_gate->cv.wait(l, [] { return g_gate->release; });
    };
    vuro_http_recv_handler_t handler = blocking_handler;
    ASSERT_EQ(vuro_http_setopt(handle, VURO_HTTPOPT_RECV_HANDLER, reinterpret_cast<void *>(handler)), 0);

    int32_t recv_result = 1;
    std::thread caller([&] { recv_result = vuro_http_recv(handle); });
    {
        std::unique_lock<std::mutex> l(gate.mu);
        // Without this wait deinit could run before the receive has begun, and there would be no
        // call in progress to wait for.
        gate.cv.wait(l, [&] { return gate.inside; });
    }
    int32_t during_teardown = 1;
    // The hook runs inside deinit's own waiting sleep, which makes the order fixed: the send is
    // refused first, then the receive is let go and joined. The initial value 1 marks the first
    // sleep; the send's result replaces it, so a further sleep does not join the thread twice.
    fake.set_on_sleep([&](uint64_t) {
        if (during_teardown == 1) {
            during_teardown = send_hello();
            {
                // The lock is dropped before join, because the handler must take the mutex again
                // to leave its wait.
                std::lock_guard<std::mutex> l(gate.mu);
                gate.release = true;
            }
            gate.cv.notify_all();
            caller.join();
        }
    });
    EXPECT_EQ(vuro_http_deinit(&handle), 0);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(during_teardown, VURO_STATE_USER_INPUT_EXEC_DISABLED);
    EXPECT_EQ(recv_result, 0);
    EXPECT_GE(fake.slept_ms(), 100u);
    // The hook refers to locals of this test, so it is removed before they go out of scope.
    fake.set_on_sleep(nullptr);
}

TEST_F(HttpClient, DeinitGivesUpAfterTheTeardownTimeout) {
    FakeConnection &conn = fake.script_connection();
    authenticate(conn);
    conn.push_data(ok_with_body("{\"code\":0}"));
    ASSERT_GT(send_hello(), 0);
    uint32_t teardown = 500;
    ASSERT_EQ(vuro_http_setopt(handle, VURO_HTTPOPT_DEINIT_TIMEOUT_MS, &teardown), 0);

    static std::mutex mu;
    static std::condition_variable cv;
    static bool inside, release;
    // Statics keep their values if the test is run again in the same process, so both flags are
    // reset here.
    inside = release = false;
    vuro_http_recv_handler_t handler = [](void *, const vuro_http_recv_t *, void *) {
        std::unique_lock<std::mutex> l(mu);
        inside = true;
        cv.notify_all();
        cv.wait(l, [] { return release; });
    };
    ASSERT_EQ(vuro_http_setopt(handle, VURO_HTTPOPT_RECV_HANDLER, reinterpret_cast<void *>(handler)), 0);
    std::thread caller([&] { vuro_http_recv(handle); });
    {
        std::unique_lock<std::mutex> l(mu);
        cv.wait(l, [] { return inside; });
    }
    EXPECT_EQ(vuro_http_deinit(&handle), STATE_HTTP_DEINIT_TIMEOUT);
    // After a time-out the caller keeps its handle, because the running receive still uses it and
    // deinit has to be called again.
    EXPECT_NE(handle, nullptr);
    // Time passes through the fake's sleeps, so the total matches the configured 500 ms exactly
    // while the handler stays blocked.
    EXPECT_EQ(fake.slept_ms(), 500u);
    {
        std::lock_guard<std::mutex> l(mu);
        release = true;
    }
    cv.notify_all();
    caller.join();
    // Once the call is over, teardown completes.
    EXPECT_EQ(vuro_http_deinit(&handle), 0);
}

}  // namespace
