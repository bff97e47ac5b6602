// SPDX-License-Identifier: Apache-2.0
// The MQTT client over TLS through the fault proxy to a real mosquitto broker,
// while the network stalls, resets and cuts: every QoS 1 publish that returned
// success reaches a subscriber (on the broker's plain listener, outside the
// proxy), a stall longer than the send time-out is reported rather than
// hidden, and the client reconnects by itself.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fault_proxy.h"
#include "mosquitto_fixture.h"
#include "mqtt_test_util.h"
#include "vuro_mqtt.h"
#include "vuro_sysdep.h"

using namespace std::chrono_literals;
using tarsio_test::FaultProxy;

namespace {

using mqtt_test::eventually;

// Subscriber on the broker's plain listener (libmosquitto): records payloads.
class Subscriber {
   public:
    explicit Subscriber(const std::string &filter) : filter_(filter) {
        m_ = mosquitto_new(nullptr, true, this);
        mosquitto_connect_callback_set(m_, [](struct mosquitto *m, void *obj, int rc) {
            if (rc == 0) mosquitto_subscribe(m, nullptr, static_cast<Subscriber *>(obj)->filter_.c_str(), 1);
        });
        mosquitto_subscribe_callback_set(m_, [](struct mosquitto *, void *obj, int, int, const int *) {
            static_cast<Subscriber *>(obj)->subscribed_ = true;
        });
        mosquitto_message_callback_set(
            m_, [](struct mosquitto *, void *obj, const struct mosquitto_message *msg) {
                auto *self = static_cast<Subscriber *>(obj);
                std::lock_guard<std::mutex> g(self->mu_);
                self->payloads_.emplace_back(static_cast<const char *>(msg->payload),
                                             static_cast<size_t>(msg->payloadlen));
            });
    }
    ~Subscriber() {
        mosquitto_disconnect(m_);
        mosquitto_loop_stop(m_, false);
        mosquitto_destroy(m_);
    }
    bool start() {
        return mosquitto_connect(m_, "127.0.0.1", mqtt_test::shared_broker()->port(), 30) ==
                   MOSQ_ERR_SUCCESS &&
               mosquitto_loop_start(m_) == MOSQ_ERR_SUCCESS &&
               eventually([&] { return subscribed_.load(); }, 10s);
    }
    std::vector<std::string> payloads() {
        std::lock_guard<std::mutex> g(mu_);
        return payloads_;
    }

   private:
    struct mosquitto *m_ = nullptr;
    std::string filter_;
    std::atomic<bool> subscribed_{false};
    std::mutex mu_;
    std::vector<std::string> payloads_;
};

// Payload of publish n: its number, then filler up to the size, so the
// subscriber can tell every message apart and see it arrived whole.
std::string payload_of(int n, size_t size) {
    std::string p = "msg-" + std::to_string(n) + ";";
    while (p.size() < size) p += static_cast<char>('a' + p.size() % 26);
    return p;
}

// Our client over TLS through the proxy, with its receive and process loops,
// and a publisher thread that numbers its QoS 1 publishes and remembers which
// returned success.
class MqttFaultTest : public ::testing::Test {
   protected:
    static constexpr uint32_t kSendTimeoutMs = 1000;

    void SetUp() override {
        if (mqtt_test::shared_broker() == nullptr) GTEST_SKIP() << "mosquitto could not be started";
        proxy_ = std::make_unique<FaultProxy>(mqtt_test::shared_broker()->tls_port());
        std::string error;
        ASSERT_TRUE(proxy_->start(&error)) << error;
        topic_ = "/fault/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        subscriber_ = std::make_unique<Subscriber>(topic_);
        ASSERT_TRUE(subscriber_->start());

        vuro_sysdep_set_portfile(&g_vuro_sysdep_portfile);
        h_ = vuro_mqtt_init();
        ASSERT_NE(h_, nullptr);
        uint16_t port = proxy_->port();
        vuro_mqtt_setopt(h_, VURO_MQTTOPT_SERVER_HOST, const_cast<char *>("localhost"));
        vuro_mqtt_setopt(h_, VURO_MQTTOPT_SERVER_PORT, &port);
        vuro_mqtt_setopt(h_, VURO_MQTTOPT_LOGIN_USERNAME, const_cast<char *>("dn&pk"));
        vuro_mqtt_setopt(h_, VURO_MQTTOPT_LOGIN_PASSWORD, const_cast<char *>("secret"));
        std::string cid = "tarsio-fault-" + std::to_string(getpid()) + "-" + topic_.substr(7);
        vuro_mqtt_setopt(h_, VURO_MQTTOPT_LOGIN_CLIENTID, const_cast<char *>(cid.c_str()));
        uint32_t send_timeout = kSendTimeoutMs, recv_timeout = 1000, resend = 500, reconnect = 300;
        vuro_mqtt_setopt(h_, VURO_MQTTOPT_SEND_TIMEOUT, &send_timeout);
        vuro_mqtt_setopt(h_, VURO_MQTTOPT_RECV_TIMEOUT, &recv_timeout);
        vuro_mqtt_setopt(h_, VURO_MQTTOPT_RESEND_INTERVAL, &resend);
        vuro_mqtt_setopt(h_, VURO_MQTTOPT_RECONNECT_INTERVAL, &reconnect);
        cred_.option = VURO_TLS_CRED_X509;
        cred_.max_tls_fragment = 16384;
        cred_.reserved_flag = 1;
        cred_.ca_cert_text = mqtt_test::shared_broker()->ca_pem().c_str();
        cred_.ca_cert_length = static_cast<uint32_t>(mqtt_test::shared_broker()->ca_pem().size());
        vuro_mqtt_setopt(h_, VURO_MQTTOPT_NETWORK_CREDENTIAL, &cred_);
        rec_.attach(h_);
        ASSERT_EQ(vuro_mqtt_connect(h_), 0);

        recv_thread_ = std::thread([this] {
            while (!stop_) {
                if (vuro_mqtt_recv(h_) < 0) std::this_thread::sleep_for(20ms);
            }
        });
        process_thread_ = std::thread([this] {
            while (!stop_) {
                vuro_mqtt_process(h_);
                std::this_thread::sleep_for(50ms);
            }
        });
    }
    void TearDown() override {
        stop_publishing();
        stop_ = true;
        if (recv_thread_.joinable()) recv_thread_.join();
        if (process_thread_.joinable()) process_thread_.join();
        if (h_ != nullptr) {
            vuro_mqtt_disconnect(h_);
            EXPECT_EQ(vuro_mqtt_deinit(&h_), 0);
        }
        subscriber_.reset();
        proxy_.reset();
    }

    // Publishes numbered messages back to back until stopped.
    void start_publishing(size_t payload_size) {
        publishing_ = true;
        publisher_ = std::thread([this, payload_size] {
            for (int n = 0; publishing_; n++) {
                std::string p = payload_of(n, payload_size);
                int32_t res = vuro_mqtt_pub(h_, topic_.c_str(), reinterpret_cast<const uint8_t *>(p.data()),
                                            static_cast<uint32_t>(p.size()), 1);
                std::lock_guard<std::mutex> g(mu_);
                (res > 0 ? succeeded_ : failed_).insert(n);
                if (res <= 0) std::this_thread::sleep_for(20ms);  // not connected: do not spin
            }
        });
    }
    void stop_publishing() {
        publishing_ = false;
        if (publisher_.joinable()) publisher_.join();
    }
    size_t successes() {
        std::lock_guard<std::mutex> g(mu_);
        return succeeded_.size();
    }
    size_t failures() {
        std::lock_guard<std::mutex> g(mu_);
        return failed_.size();
    }
    int reconnects() {
        int n = 0;
        for (uint32_t t : rec_.event_types()) n += t == VURO_MQTTEVT_RECONNECT ? 1 : 0;
        return n;
    }

    // Every success arrived (at least once) and whole; nothing else arrived.
    void expect_every_success_delivered(size_t payload_size) {
        std::set<int> wanted;
        {
            std::lock_guard<std::mutex> g(mu_);
            wanted = succeeded_;
        }
        ASSERT_FALSE(wanted.empty());
        std::set<int> missing;
        bool done = eventually(
            [&] {
                std::set<int> got;
                for (const std::string &p : subscriber_->payloads()) {
                    size_t semi = p.find(';');
                    if (p.compare(0, 4, "msg-") != 0 || semi == std::string::npos) continue;
                    int n = std::stoi(p.substr(4, semi - 4));
                    if (p == payload_of(n, payload_size)) got.insert(n);
                }
                missing.clear();
                for (int n : wanted) {
                    if (got.count(n) == 0) missing.insert(n);
                }
                return missing.empty();
            },
            20s);
        EXPECT_TRUE(done) << missing.size() << " of " << wanted.size()
                          << " publishes reported sent never arrived, first " << *missing.begin();
        for (const std::string &p : subscriber_->payloads()) {
            size_t semi = p.find(';');
            ASSERT_TRUE(p.compare(0, 4, "msg-") == 0 && semi != std::string::npos)
                << "garbled: " << p.substr(0, 40);
            EXPECT_EQ(p, payload_of(std::stoi(p.substr(4, semi - 4)), payload_size)) << "arrived damaged";
        }
    }

    std::unique_ptr<FaultProxy> proxy_;
    std::unique_ptr<Subscriber> subscriber_;
    std::string topic_;
    void *h_ = nullptr;
    vuro_tls_credential_t cred_{};
    mqtt_test::Recorder rec_;
    std::atomic<bool> stop_{false};
    std::thread recv_thread_, process_thread_;
    std::atomic<bool> publishing_{false};
    std::thread publisher_;
    std::mutex mu_;
    std::set<int> succeeded_, failed_;
};

// The broker side stops taking data for three times the send time-out while
// the client publishes: the sends that cannot complete fail (the stall is
// reported, not hidden), the client drops the connection and comes back, and
// every publish reported sent arrives.
TEST_F(MqttFaultTest, PauseLongerThanTheSendTimeout) {
    constexpr size_t kPayload = 4096;
    start_publishing(kPayload);
    ASSERT_TRUE(eventually([&] { return successes() >= 20; }, 10s));
    proxy_->pause(FaultProxy::kUp, 3 * kSendTimeoutMs);
    EXPECT_TRUE(eventually([&] { return failures() > 0; }, 10s)) << "a stalled send was reported as sent";
    ASSERT_TRUE(eventually([&] { return reconnects() >= 1; }, 15s)) << "no reconnect after the stall";
    size_t after_reconnect = successes();
    EXPECT_TRUE(eventually([&] { return successes() >= after_reconnect + 20; }, 10s));
    stop_publishing();
    expect_every_success_delivered(kPayload);
    EXPECT_GE(proxy_->connections(), 2);
}

// Resets and cuts in the middle of a publish stream, in both directions.
TEST_F(MqttFaultTest, ResetsAndCuts) {
    constexpr size_t kPayload = 1000;
    const std::vector<std::pair<const char *, std::function<void(FaultProxy &)>>> faults = {
        {"reset", [](FaultProxy &p) { p.reset_all(); }},
        {"cut client to broker mid-record", [](FaultProxy &p) { p.cut_after(FaultProxy::kUp, 20000 + 333); }},
        {"cut broker to client", [](FaultProxy &p) { p.cut_after(FaultProxy::kDown, 57); }},
    };
    start_publishing(kPayload);
    for (const auto &fault : faults) {
        SCOPED_TRACE(fault.first);
        int before = reconnects();
        ASSERT_TRUE(eventually([&, s = successes()] { return successes() >= s + 20; }, 10s));
        fault.second(*proxy_);
        ASSERT_TRUE(eventually([&] { return reconnects() > before; }, 15s)) << "no reconnect";
    }
    ASSERT_TRUE(eventually([&, s = successes()] { return successes() >= s + 20; }, 10s));
    stop_publishing();
    expect_every_success_delivered(kPayload);
}

}  // namespace
