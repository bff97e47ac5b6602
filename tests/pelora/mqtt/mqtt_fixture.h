/* SPDX-License-Identifier: Apache-2.0 */
// Fixture of the deterministic MQTT tests: one handle on the fake table,
// a scripted server that answers CONNECT (and optionally PINGREQ and QoS 1
// PUBLISH), and a recorder for events and packets.
#ifndef TARSIO_TEST_MQTT_FIXTURE_H
#define TARSIO_TEST_MQTT_FIXTURE_H

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "fake_sysdep.h"
#include "mqtt_internal.h"
#include "mqtt_test_util.h"

// Drives one client handle on a fake system table, without a real network. What the client sends
// reaches reply(), which queues the server's answer on the same connection for the client to read.
// Tests shape those answers through connack and the auto flags, add bytes or a close of their own,
// and inspect what was sent. Access to the connections goes through the fake's lock, as client
// calls may run on other threads.
class MqttFake : public ::testing::Test {
   public:
    using Bytes = mqtt_test::Bytes;

    void SetUp() override {
        // The table goes in before the handle is created, so the handle is built on the fake that
        // TearDown checks for leaks.
        vuro_sysdep_set_portfile(fake.table());
        fake.set_on_send(
            [this](tarsio_test::FakeConnection &c, const uint8_t *d, size_t n) { reply(c, d, n); });
        h = vuro_mqtt_init();
        ASSERT_NE(h, nullptr);
        set_text(VURO_MQTTOPT_SERVER_HOST, "broker.test");
        uint16_t port = 1883;
        ASSERT_EQ(vuro_mqtt_setopt(h, VURO_MQTTOPT_SERVER_PORT, &port), 0);
        set_text(VURO_MQTTOPT_LOGIN_USERNAME, "user");
        set_text(VURO_MQTTOPT_LOGIN_PASSWORD, "pass");
        set_text(VURO_MQTTOPT_LOGIN_CLIENTID, "cid");
        // Quiet receives advance the virtual clock by their time-out: keep it short.
        set_u32(VURO_MQTTOPT_RECV_TIMEOUT, 100);
        rec.attach(h);
    }

    void TearDown() override {
        // Null when the test has already destroyed the handle itself. The leak checks follow the
        // deinit because a live handle still owns memory.
        if (h != nullptr) {
            EXPECT_EQ(vuro_mqtt_deinit(&h), 0);
        }
        EXPECT_EQ(fake.outstanding_allocations("MQTT"), 0u);
        EXPECT_EQ(fake.open_connections(), 0u);
        EXPECT_EQ(fake.bad_frees(), 0u);
    }

    void set_text(vuro_mqtt_option_t opt, const char *text) {
        ASSERT_EQ(vuro_mqtt_setopt(h, opt, const_cast<char *>(text)), 0);
    }
    void set_u32(vuro_mqtt_option_t opt, uint32_t v) { ASSERT_EQ(vuro_mqtt_setopt(h, opt, &v), 0); }
    void set_u8(vuro_mqtt_option_t opt, uint8_t v) { ASSERT_EQ(vuro_mqtt_setopt(h, opt, &v), 0); }
    // Switches the option and the scripted CONNACK together, since the default answer is in the v3
    // format. Call it before connecting.
    void use_v5(const Bytes &connack_props = {}) {
        set_u8(VURO_MQTTOPT_PROTOCOL_V5, 1);
        connack = mqtt_test::connack_v5(0, 0, connack_props);
    }
    mqtt::Handle *internal() { return static_cast<mqtt::Handle *>(h); }

    // The scripted server.
    void reply(tarsio_test::FakeConnection &c, const uint8_t *d, size_t n) {
        std::lock_guard<std::recursive_mutex> g(fake.lock());
        // The first byte holds the packet type and its flags. 0x32 is a PUBLISH at QoS 1 without
        // DUP, so a resend marked DUP (0x3A) gets no PUBACK here.
        if (d[0] == 0x10) {
            c.push_data(connack.empty() ? mqtt_test::connack_v3(0) : connack);
        } else if (d[0] == 0xC0 && auto_pingresp) {
            c.push_data(Bytes{0xD0, 0x00});
        } else if (d[0] == 0x32 && auto_puback.load()) {
            auto pk = mqtt_test::split_packets(Bytes(d, d + n));
            if (pk.empty()) return;
            // The body starts with a two-byte topic length, then the topic, then the packet id:
            // for the topic "a/b" the id is at 2 + 3 = 5. Only the first packet of a send is
            // acknowledged.
            size_t id_pos = 2u + ((pk[0].body[0] << 8) | pk[0].body[1]);
            c.push_data(
                mqtt_test::puback(static_cast<uint16_t>((pk[0].body[id_pos] << 8) | pk[0].body[id_pos + 1])));
        }
    }

    void connect_ok() { ASSERT_EQ(vuro_mqtt_connect(h), 0); }
    // Bytes from the server on the newest connection.
    void push(const Bytes &b) {
        std::lock_guard<std::recursive_mutex> g(fake.lock());
        fake.last_connection()->push_data(b);
    }
    void peer_close() {
        std::lock_guard<std::recursive_mutex> g(fake.lock());
        fake.last_connection()->push_peer_close();
    }
    std::vector<mqtt_test::Packet> sent(size_t index) {
        std::lock_guard<std::recursive_mutex> g(fake.lock());
        return mqtt_test::split_packets(fake.connection(index).sent);
    }
    // Needs at least one connection, as the unsigned index would wrap at a count of 0.
    std::vector<mqtt_test::Packet> sent_last() { return sent(fake.connection_count() - 1); }
    size_t count_sent(size_t index, uint8_t type) { return mqtt_test::of_type(sent(index), type).size(); }

    tarsio_test::FakeSysdep fake;
    mqtt_test::Recorder rec;
    void *h = nullptr;
    Bytes connack;
    bool auto_pingresp = false;
    // Atomic, so a test can switch it while another thread is sending.
    std::atomic<bool> auto_puback{false};
};

#endif  // TARSIO_TEST_MQTT_FIXTURE_H
