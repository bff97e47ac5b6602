// SPDX-License-Identifier: Apache-2.0
// The TLS adapter over the POSIX table against real TLS peers on loopback:
// `openssl s_server` for handshakes and data, and a raw listener that
// captures the ClientHello to check what the client asks for.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core_log.h"
#include "loopback.h"
#include "mbedtls/ssl.h"
#include "test_pki.h"
#include "tls_peer.h"
#include "vuro_sysdep.h"

// Mbed TLS allows one call at a time on a context. The test binary puts its
// own mbedtls_ssl_read/mbedtls_ssl_write in front of the library's (resolved
// at link time, the library's reached through dlsym) and records the most
// calls ever in flight on one context at once; ThreadSanitizer cannot see
// inside the uninstrumented library.
namespace {
std::mutex g_ctx_mu;
std::map<const void *, int> g_ctx_in_flight;
std::atomic<int> g_ctx_max_in_flight{0};

struct ContextCall {
    explicit ContextCall(const void *ssl) : ssl_(ssl) {
        std::lock_guard<std::mutex> g(g_ctx_mu);
        int now = ++g_ctx_in_flight[ssl_];
        if (now > g_ctx_max_in_flight) g_ctx_max_in_flight = now;
    }
    ~ContextCall() {
        std::lock_guard<std::mutex> g(g_ctx_mu);
        if (--g_ctx_in_flight[ssl_] == 0) g_ctx_in_flight.erase(ssl_);
    }
    const void *ssl_;
};

template <typename Fn>
Fn next_symbol(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" int mbedtls_ssl_read(mbedtls_ssl_context *ssl, unsigned char *buf, size_t len) {
    static auto real =
        next_symbol<int (*)(mbedtls_ssl_context *, unsigned char *, size_t)>("mbedtls_ssl_read");
    ContextCall call(ssl);
    return real(ssl, buf, len);
}

extern "C" int mbedtls_ssl_write(mbedtls_ssl_context *ssl, const unsigned char *buf, size_t len) {
    static auto real =
        next_symbol<int (*)(mbedtls_ssl_context *, const unsigned char *, size_t)>("mbedtls_ssl_write");
    ContextCall call(ssl);
    return real(ssl, buf, len);
}

namespace {

using tarsio_test::TestPki;

std::mutex g_log_mu;
std::vector<std::string> g_log;

int32_t capture(int32_t, const char *message) {
    std::lock_guard<std::mutex> g(g_log_mu);
    g_log.emplace_back(message);
    return 0;
}

std::string all_log() {
    std::lock_guard<std::mutex> g(g_log_mu);
    std::string out;
    for (const auto &l : g_log) out += l;
    return out;
}

using SServer = tarsio_test::OpensslServer;

class TlsInteropTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(pki.ok()) << "openssl could not generate the test certificates";
        {
            std::lock_guard<std::mutex> g(g_log_mu);
            g_log.clear();
        }
        vuro_state_set_logcb(capture);
        vuro_sysdep_set_portfile(&g_vuro_sysdep_portfile);
        sys = vuro_sysdep_get_portfile();
    }
    void TearDown() override {
        if (handle != nullptr) sys->core_sysdep_network_deinit(&handle);
        EXPECT_EQ(g_mbedtls_total_mem_used, 0u);
        EXPECT_EQ(g_mbedtls_max_mem_used, 0u);
        vuro_state_set_logcb(nullptr);
    }

    int32_t connect(const char *host, uint16_t port, const vuro_tls_credential_t &cred,
                    const vuro_psk_pair_t *psk = nullptr) {
        handle = sys->core_sysdep_network_init();
        uint32_t type = CORE_SOCKET_TCP_CLIENT;
        uint32_t timeout = 5000;
        sys->core_sysdep_network_setopt(handle, CORE_NETOPT_SOCKET_TYPE, &type);
        sys->core_sysdep_network_setopt(handle, CORE_NETOPT_HOST, const_cast<char *>(host));
        sys->core_sysdep_network_setopt(handle, CORE_NETOPT_PORT, &port);
        sys->core_sysdep_network_setopt(handle, CORE_NETOPT_CONNECT_TIMEOUT_MS, &timeout);
        sys->core_sysdep_network_setopt(handle, CORE_NETOPT_CRED, const_cast<vuro_tls_credential_t *>(&cred));
        if (psk != nullptr) {
            sys->core_sysdep_network_setopt(handle, CORE_NETOPT_PSK, const_cast<vuro_psk_pair_t *>(psk));
        }
        return sys->core_sysdep_network_establish(handle);
    }
    int32_t recv(std::string *out, uint32_t len, uint32_t timeout_ms) {
        std::string buf(len, '\0');
        int32_t n = sys->core_sysdep_network_recv(handle, reinterpret_cast<uint8_t *>(buf.data()), len,
                                                  timeout_ms, nullptr);
        *out = n > 0 ? buf.substr(0, static_cast<size_t>(n)) : std::string();
        return n;
    }
    int32_t send(const std::string &data) {
        return sys->core_sysdep_network_send(handle, reinterpret_cast<const uint8_t *>(data.data()),
                                             static_cast<uint32_t>(data.size()), 2000, nullptr);
    }
    vuro_tls_credential_t x509(const std::string &ca_pem) {
        vuro_tls_credential_t cred{};
        cred.option = VURO_TLS_CRED_X509;
        cred.max_tls_fragment = 16384;
        cred.reserved_flag = 1;
        cred.ca_cert_text = ca_pem.c_str();
        cred.ca_cert_length = static_cast<uint32_t>(ca_pem.size());
        return cred;
    }

    const TestPki &pki = TestPki::get();
    vuro_sysdep_portfile_t *sys = nullptr;
    void *handle = nullptr;
};

TEST_F(TlsInteropTest, VerifiedHandshakeAndData) {
    SServer server({"-cert", pki.server_cert, "-key", pki.server_key});
    ASSERT_NE(server.port(), 0);
    ASSERT_EQ(connect("localhost", server.port(), x509(pki.ca_cert_pem)), 0) << all_log();
    EXPECT_NE(all_log().find("establish mbedtls connection with server(host='localhost', port=["),
              std::string::npos);
    EXPECT_NE(all_log().find("success to establish mbedtls connection, (cost "), std::string::npos);

    EXPECT_EQ(send("from device\n"), 12);
    EXPECT_TRUE(server.wait_for("from device", 5000));

    std::string got;
    EXPECT_EQ(recv(&got, 16, 200), 0);  // nothing sent yet: time-out returns 0
    server.type("from server\n");
    EXPECT_EQ(recv(&got, 12, 5000), 12);
    EXPECT_EQ(got, "from server\n");
    server.type("abc\n");
    EXPECT_EQ(recv(&got, 100, 500), 4);  // a short read returns what arrived
    EXPECT_EQ(got, "abc\n");
}

TEST_F(TlsInteropTest, DroppedConnectionIsAReceiveFailure) {
    SServer server({"-cert", pki.server_cert, "-key", pki.server_key});
    ASSERT_EQ(connect("localhost", server.port(), x509(pki.ca_cert_pem)), 0) << all_log();
    server.kill_now();  // the socket goes away without a TLS close
    std::string got;
    EXPECT_EQ(recv(&got, 8, 5000), VURO_STATE_PORT_TLS_RECV_FAILED);
    EXPECT_NE(all_log().find("mbedtls_ssl_recv error, res: -0x4c"), std::string::npos) << all_log();
}

// The send and receive threads of one connection: a receive idling on a quiet
// connection does not hold a send up, and lines sent while the other thread
// reads all come back intact and in order, and no two calls ever run on the
// context at once.
TEST_F(TlsInteropTest, SendAndReceiveFromTwoThreads) {
    SServer server({"-cert", pki.server_cert, "-key", pki.server_key, "-rev"});
    ASSERT_NE(server.port(), 0);
    ASSERT_EQ(connect("localhost", server.port(), x509(pki.ca_cert_pem)), 0) << all_log();
    g_ctx_max_in_flight = 0;

    constexpr int kLines = 200;
    std::string expected;
    for (int i = 0; i < kLines; i++) {
        std::string line = "line-" + std::to_string(1000 + i);
        expected += std::string(line.rbegin(), line.rend()) + "\n";
    }
    std::atomic<bool> reading{false};
    std::string echoed;
    std::thread receiver([&] {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (echoed.size() < expected.size() && std::chrono::steady_clock::now() < give_up) {
            std::string part;
            reading = true;
            if (recv(&part, static_cast<uint32_t>(std::min<size_t>(256, expected.size() - echoed.size())),
                     4000) < 0)
                break;
            echoed += part;
        }
    });
    while (!reading) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the receive now waits on a quiet socket

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(send("line-1000\n"), 10);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000))
        << "the send waited for the idle receive";
    for (int i = 1; i < kLines; i++) {
        std::string line = "line-" + std::to_string(1000 + i) + "\n";
        ASSERT_EQ(send(line), static_cast<int32_t>(line.size()));
    }
    receiver.join();
    EXPECT_EQ(echoed, expected);
    EXPECT_EQ(g_ctx_max_in_flight.load(), 1) << "reads and writes ran at once on one TLS context";
}

TEST_F(TlsInteropTest, SilentServerBoundsTheHandshake) {
    // A peer that accepts TCP but never answers: the handshake gives up after
    // the connect time-out instead of hanging.
    tarsio_test::TcpListener listener;
    std::thread holder([&] {
        int fd = listener.accept_one(5000);
        tarsio_test::read_some(fd, 1 << 16, 3000);
        if (fd >= 0) close(fd);
    });
    handle = sys->core_sysdep_network_init();
    uint32_t type = CORE_SOCKET_TCP_CLIENT;
    uint32_t timeout = 300;
    uint16_t port = listener.port();
    vuro_tls_credential_t cred = x509(pki.ca_cert_pem);
    sys->core_sysdep_network_setopt(handle, CORE_NETOPT_SOCKET_TYPE, &type);
    sys->core_sysdep_network_setopt(handle, CORE_NETOPT_HOST, const_cast<char *>("localhost"));
    sys->core_sysdep_network_setopt(handle, CORE_NETOPT_PORT, &port);
    sys->core_sysdep_network_setopt(handle, CORE_NETOPT_CONNECT_TIMEOUT_MS, &timeout);
    sys->core_sysdep_network_setopt(handle, CORE_NETOPT_CRED, &cred);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sys->core_sysdep_network_establish(handle), VURO_STATE_PORT_TLS_HANDSHAKE_FAILED);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(280));
    EXPECT_LT(waited, std::chrono::milliseconds(2500));
    sys->core_sysdep_network_deinit(&handle);
    holder.join();
}

TEST_F(TlsInteropTest, AddressHostIsCheckedAgainstCertificateAddress) {
    SServer server({"-cert", pki.server_cert, "-key", pki.server_key});
    EXPECT_EQ(connect("127.0.0.1", server.port(), x509(pki.ca_cert_pem)), 0) << all_log();
}

TEST_F(TlsInteropTest, CertificateFromAnotherCaFails) {
    SServer server({"-cert", pki.server_cert, "-key", pki.server_key});
    EXPECT_EQ(connect("localhost", server.port(), x509(pki.other_ca_cert_pem)),
              VURO_STATE_PORT_TLS_HANDSHAKE_FAILED);
    EXPECT_NE(all_log().find("mbedtls_ssl_handshake error, res: -0x2700"), std::string::npos) << all_log();
}

TEST_F(TlsInteropTest, WrongHostNameFails) {
    SServer server({"-cert", pki.wrong_name_cert, "-key", pki.wrong_name_key});
    EXPECT_EQ(connect("localhost", server.port(), x509(pki.ca_cert_pem)),
              VURO_STATE_PORT_TLS_HANDSHAKE_FAILED);
}

TEST_F(TlsInteropTest, AddressNotInCertificateFails) {
    // No server name is sent for an address, but the peer is still checked.
    SServer server({"-cert", pki.wrong_name_cert, "-key", pki.wrong_name_key});
    EXPECT_EQ(connect("127.0.0.1", server.port(), x509(pki.ca_cert_pem)),
              VURO_STATE_PORT_TLS_HANDSHAKE_FAILED);
}

// Session resumption. Each server takes two connections; "Reused session-id"
// in its output tells a resumed handshake from a full one.
int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

TEST_F(TlsInteropTest, SecondConnectionResumesTheSession) {
    struct Case {
        const char *name;
        std::vector<std::string> resumption;  // s_server options: by ticket or by session id
    } cases[] = {{"ticket", {}}, {"session id", {"-no_ticket"}}};
    for (const auto &c : cases) {
        std::vector<std::string> args = {"-cert", pki.server_cert, "-key", pki.server_key, "-naccept", "2"};
        args.insert(args.end(), c.resumption.begin(), c.resumption.end());
        SServer server(args);
        ASSERT_NE(server.port(), 0);
        for (int i = 0; i < 2; i++) {
            ASSERT_EQ(connect("localhost", server.port(), x509(pki.ca_cert_pem)), 0) << c.name << all_log();
            std::string line = "conn" + std::to_string(i) + "\n";
            EXPECT_EQ(send(line), 6);
            EXPECT_TRUE(server.wait_for("conn" + std::to_string(i), 5000)) << c.name;
            sys->core_sysdep_network_deinit(&handle);
        }
        EXPECT_EQ(count_of(server.output(), "Reused session-id"), 1) << c.name << server.output();
    }
}

// The saved session belongs to the trust anchor it was verified against:
// a connection with another CA neither resumes nor gets past verification.
TEST_F(TlsInteropTest, SessionIsNotOfferedUnderAnotherCa) {
    SServer server({"-cert", pki.server_cert, "-key", pki.server_key, "-naccept", "2"});
    ASSERT_NE(server.port(), 0);
    ASSERT_EQ(connect("localhost", server.port(), x509(pki.ca_cert_pem)), 0) << all_log();
    sys->core_sysdep_network_deinit(&handle);
    EXPECT_EQ(connect("localhost", server.port(), x509(pki.other_ca_cert_pem)),
              VURO_STATE_PORT_TLS_HANDSHAKE_FAILED);
    EXPECT_NE(all_log().find("mbedtls_ssl_handshake error, res: -0x2700"), std::string::npos) << all_log();
    EXPECT_EQ(count_of(server.output(), "Reused session-id"), 0) << server.output();
}

// After a flush no saved session is offered: the next connection runs a full
// handshake (and its session is the one kept from then on).
TEST_F(TlsInteropTest, FlushedSessionsAreNotOfferedAgain) {
    SServer server({"-cert", pki.server_cert, "-key", pki.server_key, "-naccept", "3"});
    ASSERT_NE(server.port(), 0);
    for (int i = 0; i < 3; i++) {
        if (i == 1) vuro_sysdep_flush_tls_sessions();
        ASSERT_EQ(connect("localhost", server.port(), x509(pki.ca_cert_pem)), 0) << i << all_log();
        EXPECT_EQ(send("conn" + std::to_string(i) + "\n"), 6);
        EXPECT_TRUE(server.wait_for("conn" + std::to_string(i), 5000));
        sys->core_sysdep_network_deinit(&handle);
    }
    EXPECT_EQ(count_of(server.output(), "Reused session-id"), 1) << server.output();
}

// A server that no longer knows the session (restarted on the same port, new
// ticket key and empty cache) gets a full handshake, and the session it gives
// then is the one resumed next.
TEST_F(TlsInteropTest, RefusedResumptionFallsBackToFullHandshake) {
    uint16_t port = 0;
    {
        SServer first({"-cert", pki.server_cert, "-key", pki.server_key});
        ASSERT_NE(first.port(), 0);
        port = first.port();
        ASSERT_EQ(connect("localhost", port, x509(pki.ca_cert_pem)), 0) << all_log();
        sys->core_sysdep_network_deinit(&handle);
    }
    SServer second({"-cert", pki.server_cert, "-key", pki.server_key, "-naccept", "2"}, port);
    ASSERT_EQ(second.port(), port);
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(connect("localhost", port, x509(pki.ca_cert_pem)), 0) << i << all_log();
        EXPECT_EQ(send("again\n"), 6);
        sys->core_sysdep_network_deinit(&handle);
    }
    EXPECT_TRUE(second.wait_for("Reused session-id", 5000)) << second.output();
    EXPECT_EQ(count_of(second.output(), "Reused session-id"), 1) << second.output();
}

std::string hex_of(const std::string &text) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

TEST_F(TlsInteropTest, PreSharedKey) {
    // The key text's own characters are the key.
    const std::string id = "devicename|hmacsha256|pk01&dev01|2524608000000";
    // 32 characters: the most this Mbed TLS build accepts (MBEDTLS_PSK_MAX_LEN).
    const std::string key = "3A5F00C1D2E3F4051627384950617283";
    SServer server(
        {"-nocert", "-psk", hex_of(key), "-psk_identity", id, "-cipher", "PSK-AES128-CBC-SHA:@SECLEVEL=0"});
    ASSERT_NE(server.port(), 0);
    vuro_tls_credential_t cred{};
    cred.option = VURO_TLS_CRED_PSK;
    cred.max_tls_fragment = 16384;
    vuro_psk_pair_t psk{id.c_str(), key.c_str()};
    ASSERT_EQ(connect("localhost", server.port(), cred, &psk), 0) << all_log();
    EXPECT_EQ(send("psk ok\n"), 7);
    EXPECT_TRUE(server.wait_for("psk ok", 5000));
    server.type("back\n");
    std::string got;
    EXPECT_EQ(recv(&got, 5, 5000), 5);
    EXPECT_EQ(got, "back\n");
    sys->core_sysdep_network_deinit(&handle);
    EXPECT_EQ(all_log().find(key), std::string::npos) << "the pre-shared key must never be logged";
}

TEST_F(TlsInteropTest, KeyLongerThanTheLibraryTakesIsRefusedBeforeHandshake) {
    // The credential layer makes 64-character keys; a library built with the
    // default 32-byte PSK limit refuses them when the key is configured.
    const std::string key(64, 'A');
    SServer server(
        {"-nocert", "-psk", hex_of(key), "-psk_identity", "id", "-cipher", "PSK-AES128-CBC-SHA:@SECLEVEL=0"});
    vuro_tls_credential_t cred{};
    cred.option = VURO_TLS_CRED_PSK;
    cred.max_tls_fragment = 16384;
    vuro_psk_pair_t psk{"id", key.c_str()};
    EXPECT_EQ(connect("localhost", server.port(), cred, &psk),
              MBEDTLS_PSK_MAX_LEN < 64 ? VURO_STATE_PORT_TLS_CONFIG_PSK_FAILED : 0);
}

TEST_F(TlsInteropTest, WrongPreSharedKeyFails) {
    const std::string id = "id";
    SServer server({"-nocert", "-psk", hex_of("right-key"), "-psk_identity", id, "-cipher",
                    "PSK-AES128-CBC-SHA:@SECLEVEL=0"});
    vuro_tls_credential_t cred{};
    cred.option = VURO_TLS_CRED_PSK;
    cred.max_tls_fragment = 16384;
    vuro_psk_pair_t psk{id.c_str(), "wrong-key"};
    EXPECT_EQ(connect("localhost", server.port(), cred, &psk), VURO_STATE_PORT_TLS_HANDSHAKE_FAILED);
}

using tarsio_test::ClientHello;

// Connects to a listener that reads the ClientHello and hangs up.
ClientHello capture_hello(vuro_sysdep_portfile_t *sys, const char *host, const vuro_tls_credential_t &cred,
                          const vuro_psk_pair_t *psk = nullptr) {
    return tarsio_test::parse_client_hello(tarsio_test::capture_client_hello([&](uint16_t port) {
        void *h = sys->core_sysdep_network_init();
        uint32_t type = CORE_SOCKET_TCP_CLIENT;
        sys->core_sysdep_network_setopt(h, CORE_NETOPT_SOCKET_TYPE, &type);
        sys->core_sysdep_network_setopt(h, CORE_NETOPT_HOST, const_cast<char *>(host));
        sys->core_sysdep_network_setopt(h, CORE_NETOPT_PORT, &port);
        sys->core_sysdep_network_setopt(h, CORE_NETOPT_CRED, const_cast<vuro_tls_credential_t *>(&cred));
        if (psk != nullptr)
            sys->core_sysdep_network_setopt(h, CORE_NETOPT_PSK, const_cast<vuro_psk_pair_t *>(psk));
        EXPECT_LT(sys->core_sysdep_network_establish(h), 0);  // the peer hangs up mid-handshake
        sys->core_sysdep_network_deinit(&h);
    }));
}

TEST_F(TlsInteropTest, MaximumFragmentClassRequested) {
    struct Case {
        uint32_t max_fragment;
        int expected_class;  // RFC 6066 codes: 1=512, 2=1024, 3=2048, 4=4096; -1 none
    } cases[] = {{512, 1}, {513, 2}, {1024, 2}, {2048, 3}, {4096, 4}, {4097, -1}, {16384, -1}};
    for (const auto &c : cases) {
        vuro_tls_credential_t cred = x509(pki.ca_cert_pem);
        cred.max_tls_fragment = c.max_fragment;
        ClientHello ch = capture_hello(sys, "localhost", cred);
        ASSERT_TRUE(ch.ok) << c.max_fragment;
        EXPECT_EQ(ch.max_fragment_class, c.expected_class) << c.max_fragment;
    }
}

TEST_F(TlsInteropTest, ServerNameOnlyForHostNames) {
    struct Case {
        const char *host;
        bool sni;
    } cases[] = {{"localhost", true}, {"127.0.0.1", false}};
    for (const auto &c : cases) {
        ClientHello ch = capture_hello(sys, c.host, x509(pki.ca_cert_pem));
        ASSERT_TRUE(ch.ok) << c.host;
        EXPECT_EQ(ch.has_server_name, c.sni) << c.host;
        if (c.sni) {
            EXPECT_EQ(ch.server_name, c.host);
        }
    }
}

// Only ECDHE with an AEAD cipher is offered, ChaCha20-Poly1305 first: on a
// terminal without AES instructions a large upload costs what its cipher costs.
TEST_F(TlsInteropTest, X509OffersOnlyTheAllowedSuitesChaChaFirst) {
    ClientHello ch = capture_hello(sys, "localhost", x509(pki.ca_cert_pem));
    ASSERT_TRUE(ch.ok);
    EXPECT_EQ(tarsio_test::real_suites(ch), tarsio_test::allowed_x509_suites());
}

// A server that offers nothing but a weak suite gets no connection; the same
// certificate with an allowed suite connects.
TEST_F(TlsInteropTest, ServerWithOnlyAWeakSuiteIsRefused) {
    const auto &rsa = tarsio_test::rsa_server(pki);
    ASSERT_FALSE(rsa.cert.empty()) << "openssl could not make the RSA certificate";
    for (const auto &weak : tarsio_test::weak_suites()) {
        SServer server({"-cert", weak.rsa_cert ? rsa.cert : pki.server_cert, "-key",
                        weak.rsa_cert ? rsa.key : pki.server_key, "-cipher",
                        std::string(weak.openssl_name) + ":@SECLEVEL=0"});
        ASSERT_NE(server.port(), 0) << weak.openssl_name;
        EXPECT_EQ(connect("localhost", server.port(), x509(pki.ca_cert_pem)),
                  VURO_STATE_PORT_TLS_HANDSHAKE_FAILED)
            << weak.openssl_name;
        sys->core_sysdep_network_deinit(&handle);
    }
    SServer server({"-cert", rsa.cert, "-key", rsa.key, "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"});
    EXPECT_EQ(connect("localhost", server.port(), x509(pki.ca_cert_pem)), 0) << all_log();
}

TEST_F(TlsInteropTest, PskOffersExactlyOneSuite) {
    vuro_tls_credential_t cred{};
    cred.option = VURO_TLS_CRED_PSK;
    cred.max_tls_fragment = 16384;
    vuro_psk_pair_t psk{"id", "key"};
    ClientHello ch = capture_hello(sys, "localhost", cred, &psk);
    ASSERT_TRUE(ch.ok);
    EXPECT_EQ(tarsio_test::real_suites(ch), std::vector<uint16_t>{0x008C});
}

}  // namespace
