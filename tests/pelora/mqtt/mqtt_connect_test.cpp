// SPDX-License-Identifier: Apache-2.0
// A stop of the application (disconnect, deinit) ends a network set-up in
// progress, whichever thread makes it: on the fake table with a set-up that
// hangs until it is told to stop, and on the POSIX table with the TLS adapter
// against a loopback peer that accepts and never answers the handshake.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "mqtt_fixture.h"
#include "test_pki.h"

namespace {

enum class Stop { kDisconnect, kDeinit };
enum class Connector { kReceiveThread, kApplication };

struct StopCase {
    const char *name;
    Stop stop;
    Connector connector;
};

class MqttStop : public MqttFake, public ::testing::WithParamInterface<StopCase> {};

// The set-up hangs the way a name server that does not answer would, until
// the table sees the stop (as a cooperating table polls for it); a set-up
// never told would end only at the hook's own bound.
TEST_P(MqttStop, EndsASetUpThatHangs) {
    const StopCase &c = GetParam();
    std::atomic<bool> establishing{false}, saw_stop{false};
    auto hang = [&] {
        establishing = true;
        for (int i = 0; i < 20000 && vuro_sysdep_network_aborted() == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        saw_stop = vuro_sysdep_network_aborted() != 0;
    };
    if (c.connector == Connector::kReceiveThread) {
        connect_ok();
        {
            std::lock_guard<std::recursive_mutex> g(fake.lock());
            fake.script_connection().on_establish = hang;
        }
        peer_close();
        EXPECT_LT(vuro_mqtt_recv(h), 0);
    } else {
        std::lock_guard<std::recursive_mutex> g(fake.lock());
        fake.script_connection().on_establish = hang;
    }
    std::atomic<int32_t> result{1};
    std::thread connector([&] {
        result = c.connector == Connector::kReceiveThread ? vuro_mqtt_recv(h) : vuro_mqtt_connect(h);
    });
    for (int i = 0; i < 20000 && !establishing; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(establishing);
    if (c.stop == Stop::kDisconnect) {
        EXPECT_EQ(vuro_mqtt_disconnect(h), 0);
    } else {
        // The receive call in progress is waited for: it ends with the set-up.
        // The wait runs on the virtual clock; each of its sleeps takes a
        // moment of real time so the other thread can move meanwhile.
        set_u32(VURO_MQTTOPT_DEINIT_TIMEOUT, 60000);
        fake.set_on_sleep([](uint64_t) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
        EXPECT_EQ(vuro_mqtt_deinit(&h), 0);
        fake.set_on_sleep(nullptr);
    }
    connector.join();
    EXPECT_TRUE(saw_stop);
    EXPECT_EQ(result.load(), VURO_STATE_SYS_DEPEND_NWK_CLOSED);
    std::lock_guard<std::recursive_mutex> g(fake.lock());
    const tarsio_test::FakeConnection &stopped = *fake.last_connection();
    EXPECT_TRUE(stopped.released);
    EXPECT_TRUE(stopped.sent.empty());  // no CONNECT on a set-up that was stopped
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MqttStop,
    ::testing::Values(StopCase{"DisconnectDuringReconnect", Stop::kDisconnect, Connector::kReceiveThread},
                      StopCase{"DeinitDuringReconnect", Stop::kDeinit, Connector::kReceiveThread},
                      StopCase{"DisconnectDuringConnect", Stop::kDisconnect, Connector::kApplication}),
    [](const ::testing::TestParamInfo<StopCase> &i) { return i.param.name; });

// A peer that accepts TCP connections on 127.0.0.1 and never says a word.
class SilentTlsPeer {
   public:
    SilentTlsPeer() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
            listen(fd_, 4) == 0 && getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
            port_ = ntohs(addr.sin_port);
        }
    }
    ~SilentTlsPeer() {
        if (accepted_ >= 0) close(accepted_);
        if (fd_ >= 0) close(fd_);
    }
    uint16_t port() const { return port_; }
    // Accepts one connection and waits for its first bytes (the client's
    // hello): the handshake is then under way. False after timeout_ms.
    bool handshake_begun(int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) return false;
        accepted_ = accept(fd_, nullptr, nullptr);
        pollfd q{accepted_, POLLIN, 0};
        return accepted_ >= 0 && poll(&q, 1, timeout_ms) == 1;
    }

   private:
    int fd_ = -1;
    int accepted_ = -1;
    uint16_t port_ = 0;
};

// With a connect time-out of two minutes, the deinit below could only return
// 0 within its own bound of one minute if the handshake ended at the stop.
TEST(MqttStopOnLoopback, DeinitEndsAHandshakeThePeerNeverAnswers) {
    const tarsio_test::TestPki &pki = tarsio_test::TestPki::get();
    ASSERT_TRUE(pki.ok());
    SilentTlsPeer peer;
    ASSERT_NE(peer.port(), 0);
    vuro_sysdep_set_portfile(&g_vuro_sysdep_portfile);
    void *h = vuro_mqtt_init();
    ASSERT_NE(h, nullptr);
    vuro_tls_credential_t cred{};
    cred.option = VURO_TLS_CRED_X509;
    cred.max_tls_fragment = 16384;
    cred.reserved_flag = 1;
    cred.ca_cert_text = pki.ca_cert_pem.c_str();
    cred.ca_cert_length = static_cast<uint32_t>(pki.ca_cert_pem.size());
    char host[] = "localhost";
    uint16_t port = peer.port();
    uint32_t connect_timeout_ms = 120000, deinit_timeout_ms = 60000;
    ASSERT_EQ(vuro_mqtt_setopt(h, VURO_MQTTOPT_SERVER_HOST, host), 0);
    ASSERT_EQ(vuro_mqtt_setopt(h, VURO_MQTTOPT_SERVER_PORT, &port), 0);
    ASSERT_EQ(vuro_mqtt_setopt(h, VURO_MQTTOPT_NETWORK_CREDENTIAL, &cred), 0);
    ASSERT_EQ(vuro_mqtt_setopt(h, VURO_MQTTOPT_CONNECT_TIMEOUT, &connect_timeout_ms), 0);
    ASSERT_EQ(vuro_mqtt_setopt(h, VURO_MQTTOPT_DEINIT_TIMEOUT, &deinit_timeout_ms), 0);
    char text[] = "x";
    ASSERT_EQ(vuro_mqtt_setopt(h, VURO_MQTTOPT_LOGIN_USERNAME, text), 0);
    ASSERT_EQ(vuro_mqtt_setopt(h, VURO_MQTTOPT_LOGIN_PASSWORD, text), 0);
    ASSERT_EQ(vuro_mqtt_setopt(h, VURO_MQTTOPT_LOGIN_CLIENTID, text), 0);

    std::atomic<int32_t> result{1};
    std::thread connector([&] { result = vuro_mqtt_connect(h); });
    const bool begun = peer.handshake_begun(30000);
    EXPECT_TRUE(begun);
    EXPECT_EQ(vuro_mqtt_deinit(&h), 0);
    connector.join();
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(result.load(), VURO_STATE_SYS_DEPEND_NWK_CLOSED);
    vuro_sysdep_set_portfile(nullptr);
}

}  // namespace
