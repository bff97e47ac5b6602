// The MQTT client against a real mosquitto broker on loopback: plain TCP and
// TLS, MQTT 3.1.1 and 5.0; a second client (libmosquitto) on the other side.
#include <gtest/gtest.h>
#include <mosquitto.h>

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
#include "vuro_sysdep.h"

using namespace std::chrono_literals;

namespace {

// Runs the MQTT client against a live broker and checks both what the application sees and what
// the client still holds inside. One broker serves the whole program; it is null when it could not
// be started, and the tests then skip. The fixture builds a handle for the mode under test, and
// its two threads receive and process as an application would. Tests start and stop these threads
// on purpose, since acknowledgements stay unread while they are stopped. A second client and the
// subscription handlers collect messages as "topic=payload" under a lock, and the tests poll those
// records with a time limit.
mqtt_test::Broker *g_broker = nullptr;

class BrokerEnv : public ::testing::Environment {
   public:
    void SetUp() override {
        mosquitto_lib_init();
        g_broker = new mqtt_test::Broker();
        // A broker that does not start is dropped rather than reported as a failure, so a machine
        // without one skips these tests.
        if (!g_broker->start()) {
            delete g_broker;
            g_broker = nullptr;
        }
    }
    void TearDown() override {
        delete g_broker;
        g_broker = nullptr;
        mosquitto_lib_cleanup();
    }
};
// The variable exists only for its initializer, which registers the environment before main runs
// the tests. GoogleTest takes ownership of the object.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new BrokerEnv);

// Waits (bounded) until cond holds.
bool eventually(const std::function<bool()> &cond, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // A last look after the deadline, so a condition that came true during the final sleep still
    // counts.
    return cond();
}

// The other side: a libmosquitto client on the plain listener.
class Peer {
   public:
    explicit Peer(int protocol = MQTT_PROTOCOL_V311) {
        // With a null id and a clean session libmosquitto makes up a client id, so several peers
        // can be connected at once. The last argument comes back as obj in the callbacks.
        m_ = mosquitto_new(nullptr, true, this);
        mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, protocol);
        // Subscribing here and not in start() repeats the subscriptions after an automatic
        // reconnect, because a clean session keeps none on the broker.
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
            // The payload is not terminated by a zero byte, so its length must be passed.
            self->messages_.push_back(std::string(msg->topic) + "=" +
                                      std::string(static_cast<const char *>(msg->payload), msg->payloadlen));
        });
        mosquitto_reconnect_delay_set(m_, 1, 1, false);
    }
    // Disconnecting first tells the network thread to end instead of reconnecting. The thread has
    // to be gone before the client is destroyed, as its callbacks use this object.
    ~Peer() {
        mosquitto_disconnect(m_);
        mosquitto_loop_stop(m_, true);
        mosquitto_destroy(m_);
    }
    // Connects with the filters to (re)subscribe at every connection.
    bool start(std::vector<std::string> filters) {
        {
            // Set before connecting, since the connect callback reads the filters on the network
            // thread.
            std::lock_guard<std::mutex> g(mu_);
            filters_ = std::move(filters);
        }
        // Remembering the count makes the wait below look for a new acknowledgement, not one from
        // an earlier connection. A single one is enough. With no filters there is nothing to wait
        // for and start() returns once the thread runs.
        int before = subscribed_;
        if (mosquitto_connect(m_, "127.0.0.1", g_broker->port(), 30) != MOSQ_ERR_SUCCESS) return false;
        if (mosquitto_loop_start(m_) != MOSQ_ERR_SUCCESS) return false;
        return eventually([&] { return filters_.empty() || subscribed_ > before; });
    }
    int subscriptions() const { return subscribed_; }
    bool publish(const std::string &topic, const std::string &payload, int qos) {
        // Success means that libmosquitto accepted the message, not that the broker has it.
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
    // Atomic because the network thread counts while the test thread polls.
    std::atomic<int> subscribed_{0};
};

// Transport and protocol version of one test run; the parameter of the fixtures below.
struct Mode {
    bool tls;
    bool v5;
};

// Gives names such as "TcpV311" or "TlsV5", which then appear in the test names.
std::string mode_name(const ::testing::TestParamInfo<Mode> &info) {
    return std::string(info.param.tls ? "Tls" : "Tcp") + (info.param.v5 ? "V5" : "V311");
}

// Our client with its two loops, as an application runs them.
class MqttInterop : public ::testing::TestWithParam<Mode> {
   protected:
    void SetUp() override {
        // TearDown still runs after a skip, which is why it checks for a null handle and the loops
        // are joined only if they were started.
        if (g_broker == nullptr) GTEST_SKIP() << "mosquitto could not be started";
        vuro_sysdep_set_portfile(mqtt_test::CountingPosix::table());
        h = make_handle(GetParam());
        ASSERT_NE(h, nullptr);
    }
    void TearDown() override {
        // Both threads use the handle, so they must have ended before it is disconnected and
        // released.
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
        uint16_t port = mode.tls ? g_broker->tls_port() : g_broker->port();
        vuro_mqtt_setopt(hh, VURO_MQTTOPT_SERVER_HOST,
                         const_cast<char *>(mode.tls ? "localhost" : "127.0.0.1"));
        vuro_mqtt_setopt(hh, VURO_MQTTOPT_SERVER_PORT, &port);
        vuro_mqtt_setopt(hh, VURO_MQTTOPT_LOGIN_USERNAME, const_cast<char *>("dn&pk"));
        vuro_mqtt_setopt(hh, VURO_MQTTOPT_LOGIN_PASSWORD, const_cast<char *>("secret"));
        // A broker drops an existing connection when the same client id connects again. The
        // counter separates handles within this process and the process id separates parallel
        // runs, for example "tarsio-3-4711".
        std::string cid = "tarsio-" + std::to_string(++client_no_) + "-" + std::to_string(getpid());
        vuro_mqtt_setopt(hh, VURO_MQTTOPT_LOGIN_CLIENTID, const_cast<char *>(cid.c_str()));
        uint32_t recv_timeout = 1000;  // also bounds the CONNACK wait of a loaded machine
        vuro_mqtt_setopt(hh, VURO_MQTTOPT_RECV_TIMEOUT, &recv_timeout);
        uint8_t v5 = mode.v5 ? 1 : 0;
        vuro_mqtt_setopt(hh, VURO_MQTTOPT_PROTOCOL_V5, &v5);
        if (mode.tls) {
            // Held in the fixture and not in a local, so the credential lives on after this
            // function returns.
            cred_ = {};
            cred_.option = VURO_TLS_CRED_X509;
            cred_.max_tls_fragment = 16384;
            cred_.reserved_flag = 1;
            cred_.ca_cert_text = g_broker->ca_pem().c_str();
            cred_.ca_cert_length = static_cast<uint32_t>(g_broker->ca_pem().size());
            vuro_mqtt_setopt(hh, VURO_MQTTOPT_NETWORK_CREDENTIAL, &cred_);
        }
        // Attached before the handle is connected, so the recorder also sees the first connect
        // event, which the tests count.
        rec.attach(hh);
        return hh;
    }

    void start_loops() {
        // Cleared before the threads start; otherwise loops started again after stop_loops() would
        // end at once.
        stop_ = false;
        recv_thread_ = std::thread([this] {
            while (!stop_) {
                // A failed receive can return immediately, for instance while the broker is down,
                // so the pause keeps the loop from spinning.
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
        // Each loop sees the flag only when its current call returns, so the joins may have to
        // wait out a receive. Since only joinable threads are joined, a second call, or one before
        // any start, does nothing.
        stop_ = true;
        if (recv_thread_.joinable()) recv_thread_.join();
        if (process_thread_.joinable()) process_thread_.join();
    }
    // Reads the client's internal count of publishes awaiting acknowledgement, under the client's
    // own mutex because the loops change it.
    size_t resend_entries() {
        auto *hi = static_cast<mqtt::Handle *>(h);
        mqtt::Lock lock(hi, hi->resend_mutex);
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

// Collects what one subscription's handler receives. The handler is static to fit the C callback
// type and finds its object through the user pointer given to vuro_mqtt_sub. Topic and payload
// come with lengths, and the text has the same form as in Peer, so both sides can be compared
// directly.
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
    // A QoS 0 publish has no packet id and returns 0; QoS 1 returns the id, which is positive.
    ASSERT_EQ(vuro_mqtt_pub(h, "/it/rt/a", q0, sizeof(q0), 0), 0);
    std::set<int32_t> ids;
    for (int i = 0; i < 50; i++) {
        int32_t id = vuro_mqtt_pub(h, "/it/rt/b", q1, sizeof(q1), 1);
        ASSERT_GT(id, 0);
        ids.insert(id);
    }
    // Only the 50 QoS 1 messages are kept for resending. The count is exact because no loop is
    // running yet to read an acknowledgement.
    EXPECT_EQ(resend_entries(), 50u);
    start_loops();
    // 1 + 50 = 51 messages come back through our own subscription.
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
    // The broker passes messages only to subscriptions it already has, so both must be
    // acknowledged before the peer publishes.
    ASSERT_TRUE(eventually([&] { return rec.packets_of(VURO_MQTTPKT_SUBACK).size() == 2; }));
    Peer peer;
    ASSERT_TRUE(peer.start({}));
    ASSERT_TRUE(peer.publish("/it/w/room1/temp", "21", 1));
    ASSERT_TRUE(peer.publish("/it/w/room1/hum", "40", 0));
    // "#" also matches its parent level, so "/it/w" reaches the second filter but not the one with
    // "+".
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
    g_broker->stop();
    // Connect was the first event; the second shows that the client has noticed the loss.
    ASSERT_TRUE(eventually([&] { return rec.event_types().size() == 2; }));
    const uint8_t payload[] = {'l', 'a', 't', 'e'};
    // The result depends on how far the client has got with its reconnect, so an error and an id
    // are both accepted. In either case the message must stay queued, as the next check shows.
    const int32_t res = vuro_mqtt_pub(h, "/it/restart", payload, sizeof(payload), 1);
    EXPECT_TRUE(res == VURO_MQTT_ERR_NOT_CONNECTED || res > 0) << res;
    EXPECT_EQ(resend_entries(), 1u);
    std::this_thread::sleep_for(700ms);  // several failed attempts while the broker is down
    // Hold the loops while the listener subscribes, so the resend cannot overtake it.
    stop_loops();
    // The handle keeps the port it was given in SetUp, so the broker has to come back on the same
    // one.
    ASSERT_TRUE(g_broker->start());
    Peer listener;
    ASSERT_TRUE(listener.start({"/it/restart"}));
    start_loops();
    // At least one, because QoS 1 allows the same message to arrive more than once.
    ASSERT_TRUE(eventually([&] { return listener.messages().size() >= 1; }, 15s));
    EXPECT_EQ(listener.messages().at(0), "/it/restart=late");
    EXPECT_TRUE(eventually([&] { return resend_entries() == 0; }));
    // The failed attempts leave no events of their own: one loss and one recovery are all that is
    // recorded.
    EXPECT_EQ(rec.event_types(),
              (std::vector<uint32_t>{VURO_MQTTEVT_CONNECT, VURO_MQTTEVT_DISCONNECT, VURO_MQTTEVT_RECONNECT}));
}

TEST_P(MqttInterop, NoMemoryGrowthAcrossReconnects) {
    ASSERT_EQ(vuro_mqtt_connect(h), 0);
    // Taken after the first connect, so the memory of a live session is part of the baseline and
    // only growth shows as a difference.
    const long baseline = mqtt_test::CountingPosix::outstanding.load();
    const uint32_t tls_baseline = g_mbedtls_total_mem_used;
    for (int i = 0; i < 100; i++) {
        // Connecting while already connected replaces the session. Comparing after each round
        // names the first one that leaks.
        ASSERT_EQ(vuro_mqtt_connect(h), 0) << "reconnect " << i;
        ASSERT_EQ(mqtt_test::CountingPosix::outstanding.load(), baseline) << "after reconnect " << i;
        ASSERT_EQ(g_mbedtls_total_mem_used, tls_baseline) << "after reconnect " << i;
    }
    // One event from the first connect and 100 from the loop.
    EXPECT_EQ(rec.event_types().size(), 101u);
}

INSTANTIATE_TEST_SUITE_P(Modes, MqttInterop,
                         ::testing::Values(Mode{false, false}, Mode{false, true}, Mode{true, false},
                                           Mode{true, true}),
                         mode_name);

// A type of its own, so that the tests below are instantiated with the 5.0 modes only; topic
// aliases do not exist in 3.1.1.
class MqttInteropV5 : public MqttInterop {};

TEST_P(MqttInteropV5, TopicAliasesAndFlowControl) {
    ASSERT_EQ(vuro_mqtt_connect(h), 0);
    auto *hi = static_cast<mqtt::Handle *>(h);
    // Without an alias limit from the broker the publishes below would pass without using a single
    // alias.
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
    // Full topics on the receiving side show that the alias was resolved, and the exact order can
    // be compared because all three come from one publisher.
    EXPECT_EQ(listener.messages(),
              (std::vector<std::string>{"/it/alias/a=1", "/it/alias/a=2", "/it/alias/a=3"}));
    EXPECT_EQ(own.snapshot(), listener.messages());
    // With nobody reading acknowledgements, the quota can only go down and the count below is
    // exact.
    stop_loops();

    // Flow control: ten unacknowledged QoS 1 publishes, then the quota is empty
    // until the receive loop has read PUBACKs.
    uint8_t on = 1;
    ASSERT_EQ(vuro_mqtt_setopt(h, VURO_MQTTOPT_FLOW_CONTROL, &on), 0);
    const uint8_t payload[] = {'f'};
    for (int i = 0; i < 10; i++) ASSERT_GT(vuro_mqtt_pub(h, "/it/flow", payload, 1, 1), 0);
    // The eleventh publish is refused.
    EXPECT_EQ(vuro_mqtt_pub(h, "/it/flow", payload, 1, 1), VURO_MQTT_ERR_NO_SEND_QUOTA);
    start_loops();
    // An empty resend list means all ten acknowledgements were read, so the quota is back and the
    // next publish must succeed.
    EXPECT_TRUE(eventually([&] { return resend_entries() == 0; }));
    EXPECT_GT(vuro_mqtt_pub(h, "/it/flow", payload, 1, 1), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, MqttInteropV5, ::testing::Values(Mode{false, true}, Mode{true, true}),
                         mode_name);
