// SPDX-License-Identifier: Apache-2.0
// The MQTT client against a real mosquitto broker on loopback: plain TCP and
// TLS, MQTT 3.1.1 and 5.0; a second client (libmosquitto) on the other side.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core_mqtt.h"
#include "mosquitto_fixture.h"
#include "mqtt_internal.h"
#include "mqtt_test_util.h"
#include "vuro_core.h"
#include "vuro_sysdep.h"

using namespace std::chrono_literals;

namespace {

using mqtt_test::eventually;

// The other side: a libmosquitto client on the plain listener.
class Peer {
   public:
    explicit Peer(int protocol = MQTT_PROTOCOL_V311, const char *client_id = nullptr) {
        m_ = mosquitto_new(client_id, true, this);
        mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, protocol);
        mosquitto_connect_callback_set(m_, [](struct mosquitto *m, void *obj, int rc) {
            auto *self = static_cast<Peer *>(obj);
            if (rc != 0) return;
            std::lock_guard<std::mutex> g(self->mu_);
            for (auto &f : self->filters_) mosquitto_subscribe(m, nullptr, f.c_str(), 1);
        });
        mosquitto_subscribe_callback_set(m_, [](struct mosquitto *, void *obj, int, int, const int *) {
            static_cast<Peer *>(obj)->subscribed_++;
        });
        mosquitto_message_callback_set(m_, [](struct mosquitto *, void *obj,
                                              const struct mosquitto_message *msg) {
            auto *self = static_cast<Peer *>(obj);
            std::lock_guard<std::mutex> g(self->mu_);
            self->messages_.push_back(std::string(msg->topic) + "=" +
                                      std::string(static_cast<const char *>(msg->payload), msg->payloadlen));
        });
        mosquitto_reconnect_delay_set(m_, 1, 1, false);
    }
    ~Peer() {
        mosquitto_disconnect(m_);
        mosquitto_loop_stop(m_, false);
        mosquitto_destroy(m_);
    }
    // Connects with the filters to (re)subscribe at every connection.
    bool start(std::vector<std::string> filters) {
        {
            std::lock_guard<std::mutex> g(mu_);
            filters_ = std::move(filters);
        }
        int before = subscribed_;
        if (mosquitto_connect(m_, "127.0.0.1", mqtt_test::shared_broker()->port(), 30) != MOSQ_ERR_SUCCESS)
            return false;
        if (mosquitto_loop_start(m_) != MOSQ_ERR_SUCCESS) return false;
        return eventually([&] { return filters_.empty() || subscribed_ > before; });
    }
    int subscriptions() const { return subscribed_; }
    bool publish(const std::string &topic, const std::string &payload, int qos) {
        return mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                 qos, false) == MOSQ_ERR_SUCCESS;
    }
    std::vector<std::string> messages() {
        std::lock_guard<std::mutex> g(mu_);
        return messages_;
    }

   private:
    struct mosquitto *m_ = nullptr;
    std::mutex mu_;
    std::vector<std::string> filters_;
    std::vector<std::string> messages_;
    std::atomic<int> subscribed_{0};
};

struct Mode {
    bool tls;
    bool v5;
};

std::string mode_name(const ::testing::TestParamInfo<Mode> &info) {
    return std::string(info.param.tls ? "Tls" : "Tcp") + (info.param.v5 ? "V5" : "V311");
}

// Our client with its two loops, as an application runs them.
class MqttInterop : public ::testing::TestWithParam<Mode> {
   protected:
    void SetUp() override {
        if (mqtt_test::shared_broker() == nullptr) GTEST_SKIP() << "mosquitto could not be started";
        vuro_sysdep_set_portfile(mqtt_test::CountingPosix::table());
        h = make_handle(GetParam());
        ASSERT_NE(h, nullptr);
    }
    void TearDown() override {
        stop_loops();
        if (h != nullptr) {
            vuro_mqtt_disconnect(h);
            EXPECT_EQ(vuro_mqtt_deinit(&h), 0);
        }
        EXPECT_EQ(mqtt_test::CountingPosix::outstanding.load(), 0);
    }

    void *make_handle(const Mode &mode) {
        void *hh = vuro_mqtt_init();
        if (hh == nullptr) return nullptr;
        uint16_t port =
            mode.tls ? mqtt_test::shared_broker()->tls_port() : mqtt_test::shared_broker()->port();
        vuro_mqtt_setopt(hh, VURO_MQTTOPT_SERVER_HOST,
                         const_cast<char *>(mode.tls ? "localhost" : "127.0.0.1"));
        vuro_mqtt_setopt(hh, VURO_MQTTOPT_SERVER_PORT, &port);
        vuro_mqtt_setopt(hh, VURO_MQTTOPT_LOGIN_USERNAME, const_cast<char *>("dn&pk"));
        vuro_mqtt_setopt(hh, VURO_MQTTOPT_LOGIN_PASSWORD, const_cast<char *>("secret"));
        std::string cid = "tarsio-" + std::to_string(++client_no_) + "-" + std::to_string(getpid());
        vuro_mqtt_setopt(hh, VURO_MQTTOPT_LOGIN_CLIENTID, const_cast<char *>(cid.c_str()));
        uint32_t recv_timeout = 1000;  // also bounds the CONNACK wait of a loaded machine
        vuro_mqtt_setopt(hh, VURO_MQTTOPT_RECV_TIMEOUT, &recv_timeout);
        uint8_t v5 = mode.v5 ? 1 : 0;
        vuro_mqtt_setopt(hh, VURO_MQTTOPT_PROTOCOL_V5, &v5);
        if (mode.tls) {
            cred_ = {};
            cred_.option = VURO_TLS_CRED_X509;
            cred_.max_tls_fragment = 16384;
            cred_.reserved_flag = 1;
            cred_.ca_cert_text = mqtt_test::shared_broker()->ca_pem().c_str();
            cred_.ca_cert_length = static_cast<uint32_t>(mqtt_test::shared_broker()->ca_pem().size());
            vuro_mqtt_setopt(hh, VURO_MQTTOPT_NETWORK_CREDENTIAL, &cred_);
        }
        rec.attach(hh);
        return hh;
    }

    void start_loops() {
        stop_ = false;
        recv_thread_ = std::thread([this] {
            while (!stop_) {
                if (vuro_mqtt_recv(h) < 0) std::this_thread::sleep_for(20ms);
            }
        });
        process_thread_ = std::thread([this] {
            while (!stop_) {
                vuro_mqtt_process(h);
                std::this_thread::sleep_for(50ms);
            }
        });
    }
    void stop_loops() {
        stop_ = true;
        if (recv_thread_.joinable()) recv_thread_.join();
        if (process_thread_.joinable()) process_thread_.join();
    }
    // Our client's packets the broker refused show up as its DISCONNECT.
    size_t server_disconnects() { return rec.packets_of(VURO_MQTTPKT_SERVER_DISCONNECT).size(); }
    // Whether the loops have read the PUBACK of every QoS 1 publish.
    bool all_acknowledged(std::chrono::milliseconds limit = 10s) {
        return eventually([&] { return resend_entries() == 0; }, limit);
    }
    size_t resend_entries() {
        auto *hi = static_cast<mqtt::Handle *>(h);
        mqtt::Lock lock(hi->sysdep, hi->resend_mutex);
        return hi->resend_count;
    }

    void *h = nullptr;
    mqtt_test::Recorder rec;
    vuro_tls_credential_t cred_{};
    std::atomic<bool> stop_{false};
    std::thread recv_thread_, process_thread_;
    static int client_no_;
};
int MqttInterop::client_no_ = 0;

struct Inbox {
    std::mutex mu;
    std::vector<std::string> got;
    static void handler(void *, const vuro_mqtt_packet_t *p, void *ctx) {
        auto *self = static_cast<Inbox *>(ctx);
        std::lock_guard<std::mutex> g(self->mu);
        self->got.push_back(
            std::string(p->data.pub.topic, p->data.pub.topic_len) + "=" +
            std::string(reinterpret_cast<const char *>(p->data.pub.payload), p->data.pub.payload_len));
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> g(mu);
        return got;
    }
    size_t count() { return snapshot().size(); }
};

}  // namespace

TEST_P(MqttInterop, PublishSubscribeRoundTrip) {
    ASSERT_EQ(vuro_mqtt_connect(h), 0);
    Inbox inbox;
    ASSERT_GT(vuro_mqtt_sub(h, "/it/rt/#", Inbox::handler, 1, &inbox), 0);
    // QoS 1 publishes return at once: nothing reads the PUBACKs yet.
    const uint8_t q0[] = {'z', 'e', 'r', 'o'}, q1[] = {'o', 'n', 'e'};
    ASSERT_EQ(vuro_mqtt_pub(h, "/it/rt/a", q0, sizeof(q0), 0), 0);
    std::set<int32_t> ids;
    for (int i = 0; i < 50; i++) {
        int32_t id = vuro_mqtt_pub(h, "/it/rt/b", q1, sizeof(q1), 1);
        ASSERT_GT(id, 0);
        ids.insert(id);
    }
    EXPECT_EQ(resend_entries(), 50u);
    start_loops();
    EXPECT_TRUE(eventually([&] { return inbox.count() == 51 && resend_entries() == 0; }))
        << inbox.count() << " messages, " << resend_entries() << " unacknowledged";
    auto got = inbox.snapshot();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], "/it/rt/a=zero");
    EXPECT_EQ(got.back(), "/it/rt/b=one");
    EXPECT_EQ(rec.packets_of(VURO_MQTTPKT_SUBACK).at(0).res, 0);
    EXPECT_EQ(rec.packets_of(VURO_MQTTPKT_PUBACK).size(), 50u);
}

TEST_P(MqttInterop, WildcardFiltersWithSecondClient) {
    ASSERT_EQ(vuro_mqtt_connect(h), 0);
    Inbox plus, hash;
    ASSERT_GT(vuro_mqtt_sub(h, "/it/w/+/temp", Inbox::handler, 1, &plus), 0);
    ASSERT_GT(vuro_mqtt_sub(h, "/it/w/#", Inbox::handler, 0, &hash), 0);
    start_loops();
    ASSERT_TRUE(eventually([&] { return rec.packets_of(VURO_MQTTPKT_SUBACK).size() == 2; }));
    Peer peer;
    ASSERT_TRUE(peer.start({}));
    ASSERT_TRUE(peer.publish("/it/w/room1/temp", "21", 1));
    ASSERT_TRUE(peer.publish("/it/w/room1/hum", "40", 0));
    ASSERT_TRUE(peer.publish("/it/w", "root", 0));
    // Under MQTT 5.0 the broker sends one copy per matching subscription, and
    // each copy reaches every matching handler: compare what arrived, not how often.
    const size_t expected_hash = GetParam().v5 ? 4 : 3;
    EXPECT_TRUE(eventually([&] { return hash.count() == expected_hash; }));
    auto as_set = [](const std::vector<std::string> &v) { return std::set<std::string>(v.begin(), v.end()); };
    EXPECT_EQ(as_set(plus.snapshot()), (std::set<std::string>{"/it/w/room1/temp=21"}));
    EXPECT_EQ(as_set(hash.snapshot()),
              (std::set<std::string>{"/it/w/room1/temp=21", "/it/w/room1/hum=40", "/it/w=root"}));

    // And the other way: our publish reaches the second client.
    Peer listener;
    ASSERT_TRUE(listener.start({"/it/out/#"}));
    const uint8_t payload[] = {'h', 'i'};
    ASSERT_GT(vuro_mqtt_pub(h, "/it/out/x", payload, 2, 1), 0);
    EXPECT_TRUE(eventually([&] { return listener.messages().size() == 1; }));
    EXPECT_EQ(listener.messages().at(0), "/it/out/x=hi");
}

TEST_P(MqttInterop, BrokerRestartWhileClientRuns) {
    uint32_t interval = 300, resend = 500;
    ASSERT_EQ(vuro_mqtt_setopt(h, VURO_MQTTOPT_RECONNECT_INTERVAL, &interval), 0);
    ASSERT_EQ(vuro_mqtt_setopt(h, VURO_MQTTOPT_RESEND_INTERVAL, &resend), 0);
    ASSERT_EQ(vuro_mqtt_connect(h), 0);
    start_loops();
    mqtt_test::shared_broker()->stop();
    ASSERT_TRUE(eventually([&] { return rec.event_types().size() == 2; }));
    const uint8_t payload[] = {'l', 'a', 't', 'e'};
    const int32_t res = vuro_mqtt_pub(h, "/it/restart", payload, sizeof(payload), 1);
    EXPECT_TRUE(res == VURO_STATE_SYS_DEPEND_NWK_CLOSED || res > 0) << res;
    EXPECT_EQ(resend_entries(), 1u);
    std::this_thread::sleep_for(700ms);  // several failed attempts while the broker is down
    // Hold the loops while the listener subscribes, so the resend cannot overtake it.
    stop_loops();
    ASSERT_TRUE(mqtt_test::shared_broker()->start());
    Peer listener;
    ASSERT_TRUE(listener.start({"/it/restart"}));
    start_loops();
    ASSERT_TRUE(eventually([&] { return listener.messages().size() >= 1; }, 15s));
    EXPECT_EQ(listener.messages().at(0), "/it/restart=late");
    EXPECT_TRUE(eventually([&] { return resend_entries() == 0; }));
    EXPECT_EQ(rec.event_types(),
              (std::vector<uint32_t>{VURO_MQTTEVT_CONNECT, VURO_MQTTEVT_DISCONNECT, VURO_MQTTEVT_RECONNECT}));
}

TEST_P(MqttInterop, NoMemoryGrowthAcrossReconnects) {
    ASSERT_EQ(vuro_mqtt_connect(h), 0);
    const long baseline = mqtt_test::CountingPosix::outstanding.load();
    const uint32_t tls_baseline = g_mbedtls_total_mem_used;
    for (int i = 0; i < 100; i++) {
        ASSERT_EQ(vuro_mqtt_connect(h), 0) << "reconnect " << i;
        ASSERT_EQ(mqtt_test::CountingPosix::outstanding.load(), baseline) << "after reconnect " << i;
        ASSERT_EQ(g_mbedtls_total_mem_used, tls_baseline) << "after reconnect " << i;
    }
    EXPECT_EQ(rec.event_types().size(), 101u);
}

INSTANTIATE_TEST_SUITE_P(Modes, MqttInterop,
                         ::testing::Values(Mode{false, false}, Mode{false, true}, Mode{true, false},
                                           Mode{true, true}),
                         mode_name);

class MqttInteropV5 : public MqttInterop {};

TEST_P(MqttInteropV5, TopicAliasesAndFlowControl) {
    ASSERT_EQ(vuro_mqtt_connect(h), 0);
    auto *hi = static_cast<mqtt::Handle *>(h);
    ASSERT_GT(hi->server_alias_max.load(), 0u) << "the broker offers topic aliases";
    Peer listener(MQTT_PROTOCOL_V5);
    ASSERT_TRUE(listener.start({"/it/alias/#"}));
    Inbox own;
    ASSERT_GT(vuro_mqtt_sub(h, "/it/alias/#", Inbox::handler, 1, &own), 0);
    start_loops();
    ASSERT_TRUE(eventually([&] { return rec.packets_of(VURO_MQTTPKT_SUBACK).size() == 1; }));
    // The second publish to a topic carries only the alias; the broker resolves it.
    for (const char *p : {"1", "2", "3"}) {
        ASSERT_EQ(vuro_mqtt_pub(h, "/it/alias/a", reinterpret_cast<const uint8_t *>(p), 1, 0), 0);
    }
    EXPECT_TRUE(eventually([&] { return listener.messages().size() == 3 && own.count() == 3; }));
    EXPECT_EQ(listener.messages(),
              (std::vector<std::string>{"/it/alias/a=1", "/it/alias/a=2", "/it/alias/a=3"}));
    EXPECT_EQ(own.snapshot(), listener.messages());
    stop_loops();

    // Flow control: ten unacknowledged QoS 1 publishes, then the quota is empty
    // until the receive loop has read PUBACKs.
    uint8_t on = 1;
    ASSERT_EQ(vuro_mqtt_setopt(h, VURO_MQTTOPT_FLOW_CONTROL, &on), 0);
    const uint8_t payload[] = {'f'};
    for (int i = 0; i < 10; i++) ASSERT_GT(vuro_mqtt_pub(h, "/it/flow", payload, 1, 1), 0);
    EXPECT_EQ(vuro_mqtt_pub(h, "/it/flow", payload, 1, 1), VURO_MQTT_ERR_NO_SEND_QUOTA);
    start_loops();
    EXPECT_TRUE(eventually([&] { return resend_entries() == 0; }));
    EXPECT_GT(vuro_mqtt_pub(h, "/it/flow", payload, 1, 1), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, MqttInteropV5, ::testing::Values(Mode{false, true}, Mode{true, true}),
                         mode_name);

// A QoS 1 publish sent in its alias-only form and not yet acknowledged is
// written again on the next connection, whose server knows no alias.
TEST_P(MqttInteropV5, ResendOnNewConnectionCarriesTheFullTopic) {
    uint32_t resend = 200;
    ASSERT_EQ(vuro_mqtt_setopt(h, VURO_MQTTOPT_RESEND_INTERVAL, &resend), 0);
    ASSERT_EQ(vuro_mqtt_connect(h), 0);
    Peer listener(MQTT_PROTOCOL_V5);
    ASSERT_TRUE(listener.start({"/it/resend/#"}));
    const uint8_t one[] = {'1'}, two[] = {'2'};
    ASSERT_GT(vuro_mqtt_pub(h, "/it/resend/a", one, 1, 1), 0);  // binds the alias
    start_loops();
    ASSERT_TRUE(all_acknowledged());
    stop_loops();
    ASSERT_GT(vuro_mqtt_pub(h, "/it/resend/a", two, 1, 1), 0);  // alias only; its PUBACK stays unread
    ASSERT_EQ(vuro_mqtt_connect(h), 0);                         // a new connection
    start_loops();
    EXPECT_TRUE(all_acknowledged());
    std::this_thread::sleep_for(300ms);  // room for a refusal to arrive
    EXPECT_EQ(server_disconnects(), 0u);
    EXPECT_TRUE(eventually([&] { return listener.messages().size() >= 3; }));
    const auto got = listener.messages();
    EXPECT_EQ(std::count(got.begin(), got.end(), "/it/resend/a=2"), 2) << "sent, then resent";
}

// A publish refused before it was sent (too large, identifier still pending)
// leaves no alias binding that the next publish to its topic would rely on.
TEST_P(MqttInteropV5, RefusedPublishLeavesNoAliasBehind) {
    ASSERT_EQ(vuro_mqtt_connect(h), 0);
    Peer listener(MQTT_PROTOCOL_V5);
    ASSERT_TRUE(listener.start({"/it/refused/#"}));
    const std::vector<uint8_t> huge(262140, 'h');
    EXPECT_EQ(vuro_mqtt_pub(h, "/it/refused/size", huge.data(), static_cast<uint32_t>(huge.size()), 0),
              VURO_MQTT_ERR_PACKET_TOO_LARGE);
    const uint8_t x[] = {'x'};
    const int32_t held = vuro_mqtt_pub(h, "/it/refused/held", x, 1, 1);
    ASSERT_GT(held, 0);
    static_cast<mqtt::Handle *>(h)->packet_id = static_cast<uint16_t>(held - 1);  // the next one collides
    EXPECT_EQ(vuro_mqtt_pub(h, "/it/refused/pending", x, 1, 1), VURO_MQTT_ERR_PACKET_ID_PENDING);
    start_loops();
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(vuro_mqtt_pub(h, "/it/refused/size", x, 1, 0), 0);
        ASSERT_EQ(vuro_mqtt_pub(h, "/it/refused/pending", x, 1, 0), 0);
    }
    EXPECT_TRUE(eventually([&] { return listener.messages().size() == 5; }));
    EXPECT_EQ(server_disconnects(), 0u);
    EXPECT_EQ(rec.event_types(), (std::vector<uint32_t>{VURO_MQTTEVT_CONNECT}));
}

namespace {
// Holds the first publisher of the race topic inside its log line, between
// choosing the alias and writing the packet, until the other one has published.
std::atomic<int> g_race_stage{0};
int32_t race_logcb(int32_t, const char *message) {
    if (strstr(message, "pub: /it/race/t") != nullptr) {
        int expected = 0;
        if (g_race_stage.compare_exchange_strong(expected, 1)) {
            eventually([] { return g_race_stage.load() == 2; }, 3s);
        }
    }
    return 0;
}
}  // namespace

// Thread A binds an alias and is held before it writes; thread B publishes to
// the same topic meanwhile. B may not use the alias before A's packet is out.
TEST_P(MqttInteropV5, AliasIsUsedOnlyAfterItsBindingWasWritten) {
    ASSERT_EQ(vuro_mqtt_connect(h), 0);
    Peer listener(MQTT_PROTOCOL_V5);
    ASSERT_TRUE(listener.start({"/it/race/#"}));
    start_loops();
    g_race_stage = 0;
    vuro_state_set_logcb(race_logcb);
    const uint8_t a[] = {'A'}, b[] = {'B'};
    std::thread first([&] { EXPECT_EQ(vuro_mqtt_pub(h, "/it/race/t", a, 1, 1) > 0, true); });
    ASSERT_TRUE(eventually([] { return g_race_stage.load() == 1; }));
    EXPECT_GT(vuro_mqtt_pub(h, "/it/race/t", b, 1, 1), 0);
    g_race_stage = 2;
    first.join();
    EXPECT_GT(vuro_mqtt_pub(h, "/it/race/t", a, 1, 1), 0);  // now the alias is bound
    vuro_state_set_logcb(nullptr);
    EXPECT_TRUE(eventually([&] { return listener.messages().size() == 3; }));
    EXPECT_TRUE(all_acknowledged());
    EXPECT_EQ(server_disconnects(), 0u);
    EXPECT_EQ(rec.event_types(), (std::vector<uint32_t>{VURO_MQTTEVT_CONNECT}));
}

// Flow control counts exactly: concurrent senders never get more than ten
// units, and thousands of round trips one at a time give every unit back.
TEST_P(MqttInteropV5, SendQuotaStaysExact) {
    ASSERT_EQ(vuro_mqtt_connect(h), 0);
    uint8_t on = 1;
    ASSERT_EQ(vuro_mqtt_setopt(h, VURO_MQTTOPT_FLOW_CONTROL, &on), 0);
    const uint8_t payload[] = {'q'};
    auto burst = [&] {  // eight threads publish at once until refused
        std::atomic<int> accepted{0}, ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; t++) {
            threads.emplace_back([&] {
                ready++;
                while (ready.load() < 8) std::this_thread::yield();
                while (vuro_mqtt_pub(h, "/it/quota", payload, 1, 1) > 0) accepted++;
            });
        }
        for (auto &t : threads) t.join();
        return accepted.load();
    };
    EXPECT_EQ(burst(), 10);
    start_loops();
    ASSERT_TRUE(all_acknowledged());
    for (int i = 0; i < 2000; i++) {
        ASSERT_GT(vuro_mqtt_pub(h, "/it/quota", payload, 1, 1), 0) << "round trip " << i;
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (resend_entries() != 0 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
        ASSERT_EQ(resend_entries(), 0u) << "round trip " << i;
    }
    stop_loops();
    EXPECT_EQ(burst(), 10);
    EXPECT_EQ(server_disconnects(), 0u);
}

// The broker answers a protocol error with a DISCONNECT of one byte, its
// reason code: it reaches the handler and ends the connection at once. Here
// the client is made to bind an alias above what the broker allows.
TEST_P(MqttInteropV5, OneByteServerDisconnectIsDelivered) {
    uint8_t off = 0;
    ASSERT_EQ(vuro_mqtt_setopt(h, VURO_MQTTOPT_AUTO_RECONNECT, &off), 0);
    ASSERT_EQ(vuro_mqtt_connect(h), 0);
    start_loops();
    auto *hi = static_cast<mqtt::Handle *>(h);
    {
        mqtt::Lock lock(hi->sysdep, hi->alias_mutex);
        hi->server_alias_max = 1000;
        hi->last_tx_alias = 500;
    }
    const uint8_t x[] = {'x'};
    ASSERT_EQ(vuro_mqtt_pub(h, "/it/bad/alias", x, 1, 0), 0);
    ASSERT_TRUE(eventually([&] { return server_disconnects() == 1; }, 5s));
    EXPECT_EQ(rec.packets_of(VURO_MQTTPKT_SERVER_DISCONNECT).at(0).reason, 0x94);  // Topic Alias invalid
    EXPECT_TRUE(eventually([&] {
        return rec.event_types() == std::vector<uint32_t>{VURO_MQTTEVT_CONNECT, VURO_MQTTEVT_DISCONNECT};
    }));
}
