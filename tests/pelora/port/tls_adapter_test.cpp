// SPDX-License-Identifier: Apache-2.0
// The TLS adapter on the fake table: pass-through, option handling, failures
// before any handshake, the accounting allocator, and sends that stall on a
// TLS connection to an in-memory server.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core_log.h"
#include "fake_sysdep.h"
#include "mbedtls/ssl.h"
#include "vuro_sysdep.h"

namespace {

using tarsio_test::FakeConnection;
using tarsio_test::FakeSysdep;

std::mutex g_log_mu;
std::vector<std::string> g_log;

int32_t capture(int32_t code, const char *message) {
    std::lock_guard<std::mutex> g(g_log_mu);
    if (code == -0x1000) g_log.emplace_back(message);
    return 0;
}

bool logged(const std::string &needle) {
    std::lock_guard<std::mutex> g(g_log_mu);
    for (const auto &l : g_log) {
        if (l.find(needle) != std::string::npos) return true;
    }
    return false;
}

class TlsAdapterTest : public ::testing::Test {
   protected:
    void SetUp() override {
        g_log.clear();
        vuro_state_set_logcb(capture);
        vuro_sysdep_set_portfile(fake.table());
        sys = vuro_sysdep_get_portfile();
        ASSERT_NE(sys, nullptr);
    }
    void TearDown() override {
        vuro_sysdep_set_portfile(nullptr);
        vuro_state_set_logcb(nullptr);
        EXPECT_EQ(fake.outstanding_allocations(), 0u);
        EXPECT_EQ(fake.open_connections(), 0u);
    }
    void *open(const vuro_tls_credential_t *cred) {
        void *h = sys->core_sysdep_network_init();
        uint32_t type = CORE_SOCKET_TCP_CLIENT;
        uint16_t port = 8883;
        char host[] = "broker.example";
        EXPECT_EQ(sys->core_sysdep_network_setopt(h, CORE_NETOPT_SOCKET_TYPE, &type), 0);
        EXPECT_EQ(sys->core_sysdep_network_setopt(h, CORE_NETOPT_HOST, host), 0);
        EXPECT_EQ(sys->core_sysdep_network_setopt(h, CORE_NETOPT_PORT, &port), 0);
        if (cred != nullptr) {
            EXPECT_EQ(sys->core_sysdep_network_setopt(h, CORE_NETOPT_CRED,
                                                      const_cast<vuro_tls_credential_t *>(cred)),
                      0);
        }
        return h;
    }
    FakeSysdep fake;
    vuro_sysdep_portfile_t *sys = nullptr;
};

TEST_F(TlsAdapterTest, PlainCredentialPassesStraightThrough) {
    FakeConnection &conn = fake.script_connection();
    conn.push_data(std::string("reply"));
    vuro_tls_credential_t cred{};
    cred.option = VURO_TLS_CRED_NONE;
    void *h = open(&cred);
    EXPECT_EQ(conn.host, "broker.example");  // options reach the lower handle
    EXPECT_EQ(conn.port, 8883);
    EXPECT_TRUE(conn.has_cred);
    ASSERT_EQ(sys->core_sysdep_network_establish(h), 0);
    EXPECT_TRUE(conn.established);

    const uint8_t out[] = {1, 2, 3};
    EXPECT_EQ(sys->core_sysdep_network_send(h, out, 3, 100, nullptr), 3);
    EXPECT_EQ(conn.sent, std::vector<uint8_t>(out, out + 3));
    uint8_t in[5];
    EXPECT_EQ(sys->core_sysdep_network_recv(h, in, 5, 100, nullptr), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(in), 5), "reply");
    EXPECT_EQ(conn.recv_timeouts, std::vector<uint32_t>{100});

    EXPECT_EQ(sys->core_sysdep_network_deinit(&h), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_TRUE(conn.released);
}

TEST_F(TlsAdapterTest, ConfigurationErrorsAfterThePlainConnection) {
    struct Case {
        uint32_t option;
        uint32_t max_fragment;
        const char *ca;
        int32_t result;
        const char *log;
    } cases[] = {
        {3, 16384, nullptr, VURO_STATE_PORT_TLS_INVALID_CRED_OPTION, "unsupported security option\r\n"},
        {VURO_TLS_CRED_X509, 0, nullptr, VURO_STATE_PORT_TLS_INVALID_MAX_FRAGMENT,
         "invalid max_tls_fragment parameter\r\n"},
        {VURO_TLS_CRED_X509, 16384, nullptr, VURO_STATE_PORT_TLS_INVALID_SERVER_CERT,
         "invalid x509 server cert\r\n"},
        {VURO_TLS_CRED_X509, 16384, "-----BEGIN CERTIFICATE-----\nnot a cert\n-----END CERTIFICATE-----\n",
         VURO_STATE_PORT_TLS_INVALID_SERVER_CERT, "mbedtls_x509_crt_parse server cert error, res: -0x"},
    };
    for (const auto &c : cases) {
        g_log.clear();
        FakeConnection &conn = fake.script_connection();
        vuro_tls_credential_t cred{};
        cred.option = c.option;
        cred.max_tls_fragment = c.max_fragment;
        cred.reserved_flag = 1;
        cred.ca_cert_text = c.ca;
        cred.ca_cert_length = c.ca != nullptr ? static_cast<uint32_t>(std::strlen(c.ca)) : 0;
        void *h = open(&cred);
        EXPECT_EQ(sys->core_sysdep_network_establish(h), c.result) << c.log;
        EXPECT_TRUE(conn.established);   // the lower connection came first
        EXPECT_TRUE(conn.sent.empty());  // and no TLS byte was sent
        EXPECT_TRUE(logged(c.log)) << c.log;
        EXPECT_EQ(sys->core_sysdep_network_deinit(&h), 0);
    }
}

TEST_F(TlsAdapterTest, LowerEstablishFailureIsReturned) {
    FakeConnection &conn = fake.script_connection();
    conn.establish_result = VURO_STATE_PORT_NETWORK_DNS_FAILED;
    vuro_tls_credential_t cred{};
    cred.option = VURO_TLS_CRED_X509;
    cred.max_tls_fragment = 16384;
    void *h = open(&cred);
    EXPECT_EQ(sys->core_sysdep_network_establish(h), VURO_STATE_PORT_NETWORK_DNS_FAILED);
    EXPECT_EQ(sys->core_sysdep_network_deinit(&h), 0);
}

TEST_F(TlsAdapterTest, OptionErrorsAndAllocationFailures) {
    void *h = sys->core_sysdep_network_init();
    uint32_t v = 0;
    EXPECT_EQ(sys->core_sysdep_network_setopt(nullptr, CORE_NETOPT_PORT, &v),
              VURO_STATE_PORT_INPUT_NULL_POINTER);
    EXPECT_EQ(sys->core_sysdep_network_setopt(h, CORE_NETOPT_PORT, nullptr),
              VURO_STATE_PORT_INPUT_NULL_POINTER);
    EXPECT_EQ(sys->core_sysdep_network_setopt(h, 7, &v), VURO_STATE_PORT_INPUT_OUT_RANGE);
    EXPECT_EQ(sys->core_sysdep_network_establish(nullptr), VURO_STATE_PORT_INPUT_NULL_POINTER);
    EXPECT_EQ(sys->core_sysdep_network_recv(nullptr, nullptr, 1, 1, nullptr),
              VURO_STATE_PORT_INPUT_NULL_POINTER);
    EXPECT_EQ(sys->core_sysdep_network_send(nullptr, nullptr, 1, 1, nullptr),
              VURO_STATE_PORT_INPUT_NULL_POINTER);
    EXPECT_EQ(sys->core_sysdep_network_deinit(nullptr), VURO_STATE_PORT_INPUT_NULL_POINTER);

    char host[] = "broker.example";
    vuro_tls_credential_t cred{};
    vuro_psk_pair_t psk{"devicename|hmacsha256|pk&dn|2524608000000", "00112233"};
    // Host copy, credential copy, and each of the two PSK copies may fail.
    fake.fail_allocation(1);
    EXPECT_EQ(sys->core_sysdep_network_setopt(h, CORE_NETOPT_HOST, host), VURO_STATE_PORT_MALLOC_FAILED);
    fake.fail_allocation(1);
    EXPECT_EQ(sys->core_sysdep_network_setopt(h, CORE_NETOPT_CRED, &cred), VURO_STATE_PORT_MALLOC_FAILED);
    EXPECT_TRUE(logged("g_origin_portfile->core_sysdep_malloc failed\r\n"));
    for (uint64_t nth : {1u, 2u}) {
        fake.fail_allocation(nth);
        EXPECT_EQ(sys->core_sysdep_network_setopt(h, CORE_NETOPT_PSK, &psk), VURO_STATE_PORT_MALLOC_FAILED);
    }
    fake.fail_allocation(0);
    EXPECT_EQ(fake.outstanding_allocations("TLS"), 1u);  // only the handle itself

    // Replacing options releases the old copies.
    EXPECT_EQ(sys->core_sysdep_network_setopt(h, CORE_NETOPT_PSK, &psk), 0);
    EXPECT_EQ(sys->core_sysdep_network_setopt(h, CORE_NETOPT_PSK, &psk), 0);
    EXPECT_EQ(sys->core_sysdep_network_setopt(h, CORE_NETOPT_CRED, &cred), 0);
    EXPECT_EQ(sys->core_sysdep_network_setopt(h, CORE_NETOPT_CRED, &cred), 0);
    EXPECT_EQ(fake.outstanding_allocations("TLS"), 4u);
    EXPECT_EQ(sys->core_sysdep_network_deinit(&h), 0);
    EXPECT_TRUE(logged("adapter_network_deinit\r\n"));
}

TEST_F(TlsAdapterTest, HandleAllocationFailureGivesNull) {
    fake.fail_allocation(1);
    EXPECT_EQ(sys->core_sysdep_network_init(), nullptr);
    EXPECT_EQ(fake.connection_count(), 0u);
}

TEST_F(TlsAdapterTest, AccountingAllocator) {
    EXPECT_EQ(adapter_mbedtls_calloc(0, 8), nullptr);
    EXPECT_EQ(adapter_mbedtls_calloc(8, 0), nullptr);

    void *h = sys->core_sysdep_network_init();  // resets the counters
    auto *a = static_cast<uint8_t *>(adapter_mbedtls_calloc(3, 10));
    ASSERT_NE(a, nullptr);
    for (int i = 0; i < 30; i++) EXPECT_EQ(a[i], 0);
    uint32_t header[2];
    std::memcpy(header, a - 8, 8);
    EXPECT_EQ(header[0], 0x12345678u);
    EXPECT_EQ(header[1], 30u);
    void *b = adapter_mbedtls_calloc(1, 5);
    EXPECT_EQ(g_mbedtls_total_mem_used, 35u);
    EXPECT_EQ(g_mbedtls_max_mem_used, 35u);
    adapter_mbedtls_free(a);
    EXPECT_EQ(g_mbedtls_total_mem_used, 5u);
    EXPECT_EQ(g_mbedtls_max_mem_used, 35u);
    EXPECT_EQ(fake.outstanding_allocations("TLS"), 2u);  // handle + b

    // A block without the header is reported and left alone.
    uint8_t foreign[16] = {0};
    uint32_t bad_magic = 4242;
    std::memcpy(foreign, &bad_magic, 4);
    adapter_mbedtls_free(foreign + 8);
    EXPECT_TRUE(logged("Warning - invalid mem info magic: 4242\r\n"));
    EXPECT_EQ(fake.bad_frees(), 0u);
    EXPECT_EQ(g_mbedtls_total_mem_used, 5u);

    fake.fail_allocation(1);
    EXPECT_EQ(adapter_mbedtls_calloc(2, 10), nullptr);
    EXPECT_TRUE(logged("error -- mbedtls malloc: 10 failed\r\n"));
    adapter_mbedtls_free(nullptr);

    adapter_mbedtls_free(b);
    EXPECT_EQ(sys->core_sysdep_network_deinit(&h), 0);
    EXPECT_EQ(g_mbedtls_total_mem_used, 0u);
    EXPECT_EQ(g_mbedtls_max_mem_used, 0u);
}

TEST_F(TlsAdapterTest, AccountingIsRaceFree) {
    void *h = sys->core_sysdep_network_init();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([] {
            for (int i = 0; i < 2000; i++) {
                void *p = adapter_mbedtls_calloc(1, static_cast<size_t>(1 + i % 64));
                adapter_mbedtls_free(p);
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(__atomic_load_n(&g_mbedtls_total_mem_used, __ATOMIC_RELAXED), 0u);
    EXPECT_GE(__atomic_load_n(&g_mbedtls_max_mem_used, __ATOMIC_RELAXED), 64u);
    EXPECT_LE(__atomic_load_n(&g_mbedtls_max_mem_used, __ATOMIC_RELAXED), 4u * 64u);
    EXPECT_EQ(sys->core_sysdep_network_deinit(&h), 0);
}

TEST_F(TlsAdapterTest, ReinstallingTheSameTableWhileConnectionsRun) {
    // Upload workers install the table again while the MQTT connection runs.
    std::atomic<bool> stop{false};
    std::thread installer([&] {
        while (!stop.load()) vuro_sysdep_set_portfile(fake.table());
    });
    for (int i = 0; i < 200; i++) {
        vuro_sysdep_portfile_t *t = vuro_sysdep_get_portfile();
        ASSERT_EQ(t, sys);
        void *h = t->core_sysdep_network_init();
        char host[] = "broker.example";
        EXPECT_EQ(t->core_sysdep_network_setopt(h, CORE_NETOPT_HOST, host), 0);
        EXPECT_EQ(t->core_sysdep_network_establish(h), 0);
        EXPECT_EQ(t->core_sysdep_network_deinit(&h), 0);
    }
    stop = true;
    installer.join();
}

// A pre-shared-key TLS server living in the test: every byte the adapter sends
// on the scripted connection is fed to it at once, and whatever it answers is
// delivered back to that connection, so the handshake and the data run in
// step with the client and the server's decrypted bytes show exactly what
// arrived whole.
class MemoryTlsServer {
   public:
    static constexpr const char *kId = "device-psk";
    static constexpr const char *kKey = "0123456789abcdef";

    explicit MemoryTlsServer(FakeSysdep &fake) : fake_(fake) {
        mbedtls_ssl_init(&ssl_);
        mbedtls_ssl_config_init(&conf_);
        mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT);
        mbedtls_ssl_conf_rng(&conf_, counter_rng, &rng_state_);
        mbedtls_ssl_conf_psk(&conf_, reinterpret_cast<const unsigned char *>(kKey), std::strlen(kKey),
                             reinterpret_cast<const unsigned char *>(kId), std::strlen(kId));
        mbedtls_ssl_conf_ciphersuites(&conf_, kSuites);
        mbedtls_ssl_setup(&ssl_, &conf_);
        mbedtls_ssl_set_bio(&ssl_, this, on_bio_send, on_bio_recv, nullptr);
        fake_.set_on_send([this](FakeConnection &conn, const uint8_t *data, size_t len) {
            inbox_.append(reinterpret_cast<const char *>(data), len);
            pump(conn.index);
        });
    }
    ~MemoryTlsServer() {
        fake_.set_on_send(nullptr);
        mbedtls_ssl_free(&ssl_);
        mbedtls_ssl_config_free(&conf_);
    }
    const std::string &received() const { return plain_; }
    bool handshake_done() const { return done_; }
    int last_error() const { return error_; }

   private:
    static constexpr int kSuites[] = {MBEDTLS_TLS_PSK_WITH_AES_128_CBC_SHA, 0};

    static int counter_rng(void *state, unsigned char *out, size_t len) {
        auto *s = static_cast<uint32_t *>(state);
        for (size_t i = 0; i < len; i++)
            out[i] = static_cast<unsigned char>((*s = *s * 1103515245u + 12345u) >> 16);
        return 0;
    }
    static int on_bio_send(void *ctx, const unsigned char *buf, size_t len) {
        static_cast<MemoryTlsServer *>(ctx)->outbox_.insert(
            static_cast<MemoryTlsServer *>(ctx)->outbox_.end(), buf, buf + len);
        return static_cast<int>(len);
    }
    static int on_bio_recv(void *ctx, unsigned char *buf, size_t len) {
        auto *self = static_cast<MemoryTlsServer *>(ctx);
        if (self->inbox_.empty()) return MBEDTLS_ERR_SSL_WANT_READ;
        size_t n = std::min(len, self->inbox_.size());
        std::memcpy(buf, self->inbox_.data(), n);
        self->inbox_.erase(0, n);
        return static_cast<int>(n);
    }
    void pump(size_t index) {
        if (!done_) {
            int res = mbedtls_ssl_handshake(&ssl_);
            if (res == 0) {
                done_ = true;
            } else if (res != MBEDTLS_ERR_SSL_WANT_READ) {
                error_ = res;
            }
        }
        while (done_ && error_ == 0) {
            unsigned char buf[1024];
            int res = mbedtls_ssl_read(&ssl_, buf, sizeof(buf));
            if (res > 0) {
                plain_.append(reinterpret_cast<char *>(buf), static_cast<size_t>(res));
            } else {
                if (res != MBEDTLS_ERR_SSL_WANT_READ) error_ = res;
                break;
            }
        }
        if (!outbox_.empty()) {
            fake_.deliver(index, outbox_);
            outbox_.clear();
        }
    }

    FakeSysdep &fake_;
    mbedtls_ssl_context ssl_;
    mbedtls_ssl_config conf_;
    // Each server draws other randoms: one that handed out an earlier server's
    // session id would tell a client offering it that the session was resumed.
    static inline uint32_t next_seed_ = 7;
    uint32_t rng_state_ = next_seed_++;
    std::string inbox_;
    std::vector<uint8_t> outbox_;
    std::string plain_;
    bool done_ = false;
    int error_ = 0;
};

const std::string kSecond = "second;";

class TlsAdapterStallTest : public TlsAdapterTest {
   protected:
    void *connect_psk() {
        server.reset();  // the old one lets go of the send hook first
        server = std::make_unique<MemoryTlsServer>(fake);
        vuro_tls_credential_t cred{};
        cred.option = VURO_TLS_CRED_PSK;
        cred.max_tls_fragment = 16384;
        void *h = open(&cred);
        vuro_psk_pair_t psk{MemoryTlsServer::kId, MemoryTlsServer::kKey};
        EXPECT_EQ(sys->core_sysdep_network_setopt(h, CORE_NETOPT_PSK, &psk), 0);
        EXPECT_EQ(sys->core_sysdep_network_establish(h), 0) << server->last_error();
        EXPECT_TRUE(server->handshake_done());
        return h;
    }
    int32_t send(void *h, const std::string &text, uint32_t timeout_ms = 5000) {
        return sys->core_sysdep_network_send(h, reinterpret_cast<const uint8_t *>(text.data()),
                                             static_cast<uint32_t>(text.size()), timeout_ms, nullptr);
    }
    std::unique_ptr<MemoryTlsServer> server;
};

// A record the socket did not take whole within the send time-out (nothing
// at all, part of it, or a socket error) is a failed send, and the connection
// is unusable afterwards: a later send must neither report success nor push
// the rest of the old record out as if it were the new data. A send of
// several records is held back and written at once: it fails the same way,
// and none of it counts as sent.
TEST_F(TlsAdapterStallTest, SendThatCannotFlushItsRecordFailsAndEndsTheConnection) {
    struct Case {
        const char *name;
        std::vector<int32_t> lower_sends;
    };
    const Case cases[] = {
        {"socket takes nothing within the time-out", {0}},
        {"socket takes part of the record, then stalls", {10, 0}},
        {"socket error", {VURO_STATE_PORT_NETWORK_SEND_FAILED}},
    };
    const std::string several_records(40000, 's');
    for (const std::string *second : {&kSecond, &several_records})
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name + std::string(second->size() > 100 ? ", several records" : ", one record"));
            void *h = connect_psk();
            FakeConnection *conn = fake.last_connection();
            ASSERT_NE(conn, nullptr);
            EXPECT_EQ(send(h, "first;"), 6);
            EXPECT_EQ(server->received(), "first;");

            conn->send_script.assign(c.lower_sends.begin(), c.lower_sends.end());
            EXPECT_LT(send(h, *second), 0);
            size_t wire_after_failure = conn->sent.size();
            EXPECT_LT(send(h, "third;"), 0);
            uint8_t byte;
            EXPECT_LT(sys->core_sysdep_network_recv(h, &byte, 1, 100, nullptr), 0);
            EXPECT_EQ(conn->sent.size(), wire_after_failure) << "a dead connection went on sending";
            EXPECT_EQ(server->received(), "first;");
            EXPECT_TRUE(logged("mbedtls_ssl_send error"));
            EXPECT_EQ(sys->core_sysdep_network_deinit(&h), 0);
        }
}

// A socket that takes a record in pieces is slow, not stalled: the send
// completes and the peer gets every byte, also when the send holds several
// records.
TEST_F(TlsAdapterStallTest, RecordTakenInPiecesIsSentWhole) {
    for (size_t size : {size_t{100}, size_t{40000}}) {
        SCOPED_TRACE(size);
        void *h = connect_psk();
        fake.last_connection()->send_script.assign({7, 7, 7, 20000});
        std::string text(size, 'x');
        EXPECT_EQ(send(h, text), static_cast<int32_t>(size));
        EXPECT_EQ(send(h, "more"), 4);
        EXPECT_EQ(server->received(), text + "more");
        EXPECT_EQ(sys->core_sysdep_network_deinit(&h), 0);
    }
}

// The records of one send go to the socket in one write: a write per 16 KB
// record costs the sender a wake-up of the reader each time. A send of one
// record is written as it is, and the next send is not held back.
TEST_F(TlsAdapterStallTest, RecordsOfOneSendGoOutInOneSocketWrite) {
    void *h = connect_psk();
    FakeConnection *conn = fake.last_connection();
    const size_t writes_before = conn->send_sizes.size();
    std::string text(3 * 16384 + 100, 'r');  // four records
    EXPECT_EQ(send(h, text), static_cast<int32_t>(text.size()));
    ASSERT_EQ(conn->send_sizes.size(), writes_before + 1);
    EXPECT_GT(conn->send_sizes.back(), text.size());  // with four record headers and tags
    EXPECT_EQ(send(h, "tail"), 4);
    EXPECT_EQ(conn->send_sizes.size(), writes_before + 2);
    EXPECT_EQ(server->received(), text + "tail");
    EXPECT_EQ(sys->core_sysdep_network_deinit(&h), 0);
}

}  // namespace
