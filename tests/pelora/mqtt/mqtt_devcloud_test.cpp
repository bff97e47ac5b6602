// SPDX-License-Identifier: Apache-2.0
// The SDK's MQTT client against the local cloud emulator: login with derived
// credentials over TLS, and a service call received on a topic handler that
// was added without SUBSCRIBE (the emulator subscribes the device itself).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "devcloud_instance.h"
#include "vuro_mqtt.h"
#include "vuro_sysdep.h"

using tarsio_test::DevcloudInstance;
using tarsio_test::shell_quote;

namespace {

// Runs the MQTT client against an emulator that is started once for the whole suite. A test
// registers a device, builds a handle from its key, name and secret, and connects over TLS with
// the emulator's CA certificate. In the service call test a second thread sits in the receive loop
// while the test thread has the emulator make the call, so the handler records and answers on the
// receiving thread and the result is shared under a lock. The login test uses the same set-up with
// an altered secret.
struct DevcloudDevice {
    std::string product_key;
    std::string device_name;
    std::string secret;
};

// Filled by the handler on the receiving thread and read by the test thread, so the lock covers
// every field.
struct Received {
    std::mutex lock;
    std::string topic;
    std::string payload;
    int count = 0;
};

// Answers a synchronous service call the way the device's thing-model layer does:
// the reply envelope with the request's id, on the request's own topic.
void on_service_call(void *handle, const vuro_mqtt_packet_t *packet, void *userdata) {
    auto *rx = static_cast<Received *>(userdata);
    // The pub member is read only once the type says this is a PUBLISH.
    if (packet->type != VURO_MQTTPKT_PUBLISH) return;
    std::string topic(packet->data.pub.topic, packet->data.pub.topic_len);
    std::string payload(reinterpret_cast<const char *>(packet->data.pub.payload),
                        packet->data.pub.payload_len);
    {
        // The scope releases the lock before the reply is published. The count goes up for a
        // PUBLISH without an id too, so an unexpected message still shows.
        std::lock_guard<std::mutex> g(rx->lock);
        rx->topic = topic;
        rx->payload = payload;
        rx->count++;
    }
    size_t id_at = payload.find("\"id\":\"");
    if (id_at == std::string::npos) return;
    // The searched text is 6 characters long, so the id starts at id_at + 6 and runs to the next
    // quote. For {"id":"42"} id_at is 1, the id starts at 7, the closing quote is at 9, and the
    // length is 9 - 6 - 1 = 2.
    std::string id = payload.substr(id_at + 6, payload.find('"', id_at + 6) - id_at - 6);
    std::string reply = "{\"id\":\"" + id + "\",\"code\":200,\"data\":{\"Rate\": 100.000000}}";
    // Published at QoS 0 from inside the handler, so the receive loop is still in this call while
    // the reply goes out.
    vuro_mqtt_pub(handle, topic.c_str(), reinterpret_cast<const uint8_t *>(reply.data()),
                  static_cast<uint32_t>(reply.size()), 0);
}

class DevcloudMqtt : public ::testing::Test {
   protected:
    // A failed start is only remembered here; SetUp reports it in each test through started_ and
    // error_.
    static void SetUpTestSuite() {
        vuro_sysdep_set_portfile(&g_vuro_sysdep_portfile);
        cloud_ = new DevcloudInstance();
        if (DevcloudInstance::unavailable_reason().empty()) started_ = cloud_->start(&error_);
    }
    static void TearDownTestSuite() {
        delete cloud_;
        cloud_ = nullptr;
    }

    void SetUp() override {
        // Checked before started_, which also stays false when the emulator is unavailable: the
        // other order would turn a skip into a failure.
        std::string why = DevcloudInstance::unavailable_reason();
        if (!why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(started_) << error_;
        ca_cert_pem_ = cloud_->ca_pem();
    }

    static DevcloudDevice add_device(const std::string &pk, const std::string &dn) {
        return {pk, dn, cloud_->add_device(pk, dn)};
    }

    // The secret is a separate argument so that a test can log in with a wrong one. Host, port,
    // secret and credential are kept in fixture members, so the pointers handed to the options
    // stay valid after this returns; the key and name point into the caller's device.
    void *open_handle(const DevcloudDevice &d, const std::string &secret) {
        void *h = vuro_mqtt_init();
        EXPECT_NE(h, nullptr);
        host_ = "127.0.0.1";
        port_ = cloud_->mqtt_port();
        cred_ = {};
        cred_.option = VURO_TLS_CRED_X509;
        cred_.max_tls_fragment = 16384;
        cred_.reserved_flag = 1;
        cred_.ca_cert_text = ca_cert_pem_.c_str();
        cred_.ca_cert_length = static_cast<uint32_t>(ca_cert_pem_.size());
        secret_ = secret;
        vuro_mqtt_setopt(h, VURO_MQTTOPT_SERVER_HOST, const_cast<char *>(host_.c_str()));
        vuro_mqtt_setopt(h, VURO_MQTTOPT_SERVER_PORT, &port_);
        vuro_mqtt_setopt(h, VURO_MQTTOPT_PRODUCT_KEY, const_cast<char *>(d.product_key.c_str()));
        vuro_mqtt_setopt(h, VURO_MQTTOPT_DEVICE_NAME, const_cast<char *>(d.device_name.c_str()));
        vuro_mqtt_setopt(h, VURO_MQTTOPT_DEVICE_SECRET, const_cast<char *>(secret_.c_str()));
        vuro_mqtt_setopt(h, VURO_MQTTOPT_NETWORK_CREDENTIAL, &cred_);
        return h;
    }

    static DevcloudInstance *cloud_;
    static bool started_;
    static std::string error_;
    std::string ca_cert_pem_;
    std::string host_;
    std::string secret_;
    uint16_t port_ = 0;
    vuro_tls_credential_t cred_{};
};

DevcloudInstance *DevcloudMqtt::cloud_ = nullptr;
bool DevcloudMqtt::started_ = false;
std::string DevcloudMqtt::error_;

// Destroys the handle however the test ends.
struct HandleGuard {
    void *h;
    ~HandleGuard() {
        if (h != nullptr) vuro_mqtt_deinit(&h);
    }
};

TEST_F(DevcloudMqtt, ReceivesServiceCallWithoutSubscribing) {
    DevcloudDevice d = add_device("pkCpp", "door7");
    ASSERT_FALSE(d.secret.empty());
    HandleGuard guard{open_handle(d, d.secret)};
    // A reference, not a copy: the deinit at the end of the test clears the guard's own field, so
    // the guard does not destroy the handle again.
    void *&h = guard.h;
    Received rx;
    // The wildcards stand for the call's id, the product key, the device name and the service
    // name, in that order.
    vuro_mqtt_topic_handler_t th = {"/ext/rrpc/+/sys/+/+/thing/service/+", on_service_call, &rx};
    ASSERT_EQ(vuro_mqtt_setopt(h, VURO_MQTTOPT_ADD_TOPIC_HANDLER, &th), 0);
    ASSERT_EQ(vuro_mqtt_connect(h), 0);
    uint32_t recv_timeout_ms = 200;  // lets the receive loop end soon after the call
    vuro_mqtt_setopt(h, VURO_MQTTOPT_RECV_TIMEOUT, &recv_timeout_ms);

    std::atomic<bool> run{true};
    std::thread receiver([&] {
        while (run.load()) vuro_mqtt_recv(h);
    });

    // The emulator's command blocks until the reply arrives (or its time-out).
    std::string out;
    int status = -1;
    // The emulator may not yet count the device as connected when connect returns, so only that
    // answer is retried, with up to 1000 pauses of 20 ms (20 s). Success or any other error ends
    // the loop, and the checks below show its output.
    for (int i = 0; i < 1000; ++i) {
        out = cloud_->run("call " + shell_quote(d.product_key) + " " + shell_quote(d.device_name) +
                              " QuerySyncPicSchedule '{}' --timeout 20000",
                          &status);
        if (status == 0 || out.find("not connected") == std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The flag is tested only between receives, so the join waits for the one in progress. Joining
    // comes before the handle is destroyed.
    run = false;
    receiver.join();

    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("\"data\":{\"Rate\": 100.000000}"), std::string::npos) << out;
    std::lock_guard<std::mutex> g(rx.lock);
    EXPECT_EQ(rx.count, 1);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(rx.topic.rfind("/ext/rrpc/", 0), 0u) << rx.topic;
    EXPECT_NE(rx.topic.find("/sys/pkCpp/door7/thing/service/QuerySyncPicSchedule"), std::string::npos)
        << rx.topic;
    EXPECT_NE(rx.payload.find("\"params\":{}"), std::string::npos) << rx.payload;

    vuro_mqtt_disconnect(h);
    EXPECT_EQ(vuro_mqtt_deinit(&h), 0);
}

TEST_F(DevcloudMqtt, WrongSecretIsRefusedAsBadLogin) {
    // The emulator outlives each test, so this one registers its own device rather than sharing
    // door7.
    DevcloudDevice d = add_device("pkCpp", "door8");
    ASSERT_FALSE(d.secret.empty());
    // Only the secret differs from a valid login, so the refusal can be put down to it.
    HandleGuard guard{open_handle(d, d.secret + "x")};
    void *&h = guard.h;
    uint8_t no_reconnect = 0;
    vuro_mqtt_setopt(h, VURO_MQTTOPT_AUTO_RECONNECT, &no_reconnect);
    EXPECT_EQ(vuro_mqtt_connect(h), VURO_MQTT_ERR_CONNACK_BAD_LOGIN);
    EXPECT_EQ(vuro_mqtt_deinit(&h), 0);
}

}  // namespace
