// The TLS adapter on the fake table: pass-through, option handling, failures
// before any handshake, and the accounting allocator.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core_log.h"
#include "fake_sysdep.h"
#include "vuro_sysdep.h"

namespace {

using tarsio_test::FakeConnection;
using tarsio_test::FakeSysdep;

// Drives the TLS adapter through its table while a scripted fake plays the lower layer, so no real
// network is used. The fixture installs the fake's table, fetches the adapter's table from it and
// sends each network call through that one. Log messages are collected in a shared list, which the
// tests search to tell apart failures with equal result codes. Each test must release its handles
// and blocks, because the teardown counts what the fake still holds.
std::mutex g_log_mu;
std::vector<std::string> g_log;

// Keeps messages logged with this one code and drops the others. The text is copied, so the list
// does not depend on the caller's buffer.
int32_t capture(int32_t code, const char *message) {
    std::lock_guard<std::mutex> g(g_log_mu);
    if (code == -0x1000) g_log.emplace_back(message);
    return 0;
}

// Matches a substring, so a needle can stop before a part that varies, such as an error number. It
// also finds messages from earlier in the same test unless the list was cleared.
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
        // Fetched after the install, since this is the table with the adapter's network entries.
        // Calling through fake.table() directly would bypass the code under test.
        sys = vuro_sysdep_get_portfile();
        ASSERT_NE(sys, nullptr);
    }
    void TearDown() override {
        vuro_sysdep_set_portfile(nullptr);
        vuro_state_set_logcb(nullptr);
        // Checked after the table and callback are removed. A handle or block that a test forgot
        // shows up here as a failure, even if its own checks passed.
        EXPECT_EQ(fake.outstanding_allocations(), 0u);
        EXPECT_EQ(fake.open_connections(), 0u);
    }
    // Gives a configured but unconnected TCP client handle, which the caller must release. A
    // scripted connection has to be set up before this call, because the init inside is what picks
    // it up. With a null credential that option is left unset.
    void *open(const vuro_tls_credential_t *cred) {
        void *h = sys->core_sysdep_network_init();
        uint32_t type = CORE_SOCKET_TCP_CLIENT;
        uint16_t port = 8883;
        // A local array that is gone once open() returns, while establish comes later, so the
        // option has to be copied by setopt.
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
    // Exactly the three payload bytes arrive below: with this credential option no TLS record is
    // wrapped around them.
    EXPECT_EQ(conn.sent, std::vector<uint8_t>(out, out + 3));
    uint8_t in[5];
    EXPECT_EQ(sys->core_sysdep_network_recv(h, in, 5, 100, nullptr), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(in), 5), "reply");
    // One entry means the five bytes came from a single lower read, with the caller's time-out
    // handed on unchanged.
    EXPECT_EQ(conn.recv_timeouts, std::vector<uint32_t>{100});

    EXPECT_EQ(sys->core_sysdep_network_deinit(&h), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_TRUE(conn.released);
}

TEST_F(TlsAdapterTest, ConfigurationErrorsAfterThePlainConnection) {
    // Each row gets one check further: unknown option, then fragment size 0, then no CA text, then
    // CA text that does not parse. The last two share a result code, so only the log text
    // separates them.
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
        // Without this a message left by an earlier row could satisfy the search for the current
        // one.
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
    // The lower layer's code comes back as it is, not turned into a TLS error. The handle stays
    // valid after the failure and still has to be released.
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
    // The pair needs two copies. When the second allocation fails, the first copy must be given
    // back, which the count of 1 below confirms.
    for (uint64_t nth : {1u, 2u}) {
        fake.fail_allocation(nth);
        EXPECT_EQ(sys->core_sysdep_network_setopt(h, CORE_NETOPT_PSK, &psk), VURO_STATE_PORT_MALLOC_FAILED);
    }
    // Zero disarms the failure, so the calls below can allocate again.
    fake.fail_allocation(0);
    EXPECT_EQ(fake.outstanding_allocations("TLS"), 1u);  // only the handle itself

    // Replacing options releases the old copies.
    EXPECT_EQ(sys->core_sysdep_network_setopt(h, CORE_NETOPT_PSK, &psk), 0);
    EXPECT_EQ(sys->core_sysdep_network_setopt(h, CORE_NETOPT_PSK, &psk), 0);
    EXPECT_EQ(sys->core_sysdep_network_setopt(h, CORE_NETOPT_CRED, &cred), 0);
    EXPECT_EQ(sys->core_sysdep_network_setopt(h, CORE_NETOPT_CRED, &cred), 0);
    // Handle, credential copy and two PSK strings make 4. If the replaced copies were kept, the
    // count would be 7. No host copy is included, because that allocation failed above.
    EXPECT_EQ(fake.outstanding_allocations("TLS"), 4u);
    EXPECT_EQ(sys->core_sysdep_network_deinit(&h), 0);
    EXPECT_TRUE(logged("adapter_network_deinit\r\n"));
}

TEST_F(TlsAdapterTest, HandleAllocationFailureGivesNull) {
    fake.fail_allocation(1);
    // The very first allocation fails, so init must give up without leaving a lower connection
    // behind that nobody could release.
    EXPECT_EQ(sys->core_sysdep_network_init(), nullptr);
    EXPECT_EQ(fake.connection_count(), 0u);
}

// Follows the byte counters through two blocks, a foreign pointer and a failed allocation. Each
// block has an 8-byte header before the returned pointer, holding a marker and the payload size,
// which is how free knows how much to subtract.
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
    // Only payload counts: 3 * 10 plus 5 is 35, with neither header included.
    EXPECT_EQ(g_mbedtls_total_mem_used, 35u);
    EXPECT_EQ(g_mbedtls_max_mem_used, 35u);
    adapter_mbedtls_free(a);
    // Freeing the 30-byte block leaves 5, while the peak stays at 35.
    EXPECT_EQ(g_mbedtls_total_mem_used, 5u);
    EXPECT_EQ(g_mbedtls_max_mem_used, 35u);
    EXPECT_EQ(fake.outstanding_allocations("TLS"), 2u);  // handle + b

    // A block without the header is reported and left alone.
    uint8_t foreign[16] = {0};
    uint32_t bad_magic = 4242;
    std::memcpy(foreign, &bad_magic, 4);
    // The pointer is 8 bytes into the array, so the header lookup stays within it and finds 4242
    // instead of the marker.
    adapter_mbedtls_free(foreign + 8);
    EXPECT_TRUE(logged("Warning - invalid mem info magic: 4242\r\n"));
    // The stack address was never passed on to the lower free, and the total is not reduced
    // either.
    EXPECT_EQ(fake.bad_frees(), 0u);
    EXPECT_EQ(g_mbedtls_total_mem_used, 5u);

    fake.fail_allocation(1);
    EXPECT_EQ(adapter_mbedtls_calloc(2, 10), nullptr);
    // The message reports the element size, 10, and not the 20 bytes asked for in total.
    EXPECT_TRUE(logged("error -- mbedtls malloc: 10 failed\r\n"));
    adapter_mbedtls_free(nullptr);

    adapter_mbedtls_free(b);
    EXPECT_EQ(sys->core_sysdep_network_deinit(&h), 0);
    EXPECT_EQ(g_mbedtls_total_mem_used, 0u);
    // The peak was still 35 before the release, so this zero shows that deinit resets the
    // counters.
    EXPECT_EQ(g_mbedtls_max_mem_used, 0u);
}

TEST_F(TlsAdapterTest, AccountingIsRaceFree) {
    void *h = sys->core_sysdep_network_init();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([] {
            for (int i = 0; i < 2000; i++) {
                // Sizes run from 1 to 64 and start over: i = 63 gives 64, i = 64 gives 1.
                void *p = adapter_mbedtls_calloc(1, static_cast<size_t>(1 + i % 64));
                adapter_mbedtls_free(p);
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(__atomic_load_n(&g_mbedtls_total_mem_used, __ATOMIC_RELAXED), 0u);
    EXPECT_GE(__atomic_load_n(&g_mbedtls_max_mem_used, __ATOMIC_RELAXED), 64u);
    // Each thread holds at most one block at a time, so four threads can reach 256 at most. One
    // thread alone already reaches 64, which gives the lower bound. The peak is read before
    // deinit, which would reset it.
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
        // Installing the same table again must neither move the copy nor let a reader see null in
        // between, as running connections keep using this pointer.
        ASSERT_EQ(t, sys);
        void *h = t->core_sysdep_network_init();
        char host[] = "broker.example";
        EXPECT_EQ(t->core_sysdep_network_setopt(h, CORE_NETOPT_HOST, host), 0);
        // No credential was set, so establish succeeds on the fake without a handshake.
        EXPECT_EQ(t->core_sysdep_network_establish(h), 0);
        EXPECT_EQ(t->core_sysdep_network_deinit(&h), 0);
    }
    stop = true;
    // The installer has to be finished before the fixture's teardown clears the table, or it could
    // put the table back afterwards.
    installer.join();
}

}  // namespace
