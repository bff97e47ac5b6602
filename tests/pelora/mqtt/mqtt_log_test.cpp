// SPDX-License-Identifier: Apache-2.0
// What the MQTT client reports through the core log and the diagnostic hook,
// and the login texts it derives.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "mqtt_fixture.h"
#include "vuro_core.h"

namespace {

// The tests compare what the client logs, reports to the diagnostic hook and sends in its CONNECT
// with exact texts and bytes. The two capture functions append to shared lists under one mutex,
// and the fixture empties the lists and installs both functions before each test. Its helpers then
// search the lists or the last bytes sent. Nothing empties the lists within a test, so lines of an
// earlier connect still count after a later one.
std::mutex g_mu;
std::vector<std::string> g_lines;
std::vector<std::vector<uint8_t>> g_diag;

int32_t capture(int32_t, const char *message) {
    std::lock_guard<std::mutex> g(g_mu);
    g_lines.push_back(message);
    return 0;
}

void diag_capture(void *, uint64_t, int32_t code, uint8_t *data, uint32_t len) {
    // Records with another code are dropped, so a test can compare the whole of g_diag.
    if (code != -0x0300) return;
    std::lock_guard<std::mutex> g(g_mu);
    g_diag.emplace_back(data, data + len);
}

class MqttLog : public MqttFake {
   protected:
    void SetUp() override {
        g_lines.clear();
        g_diag.clear();
        // The hooks go in before the base set-up, so anything it logs is captured as well.
        vuro_state_set_logcb(capture);
        core_diag_set_cb(nullptr, diag_capture);
        MqttFake::SetUp();
    }
    void TearDown() override {
        MqttFake::TearDown();
        vuro_state_set_logcb(nullptr);
        core_diag_set_cb(nullptr, nullptr);
    }
    // Lines carrying the code's tag, e.g. "[QX-0316] ".
    std::vector<std::string> lines_with(const char *tag) {
        std::lock_guard<std::mutex> g(g_mu);
        std::vector<std::string> out;
        for (auto &l : g_lines) {
            // Keeps only the text behind the tag: "[QX-0309] pub: /a/b" yields "pub: /a/b".
            if (l.find(tag) != std::string::npos) out.push_back(l.substr(l.find(tag) + strlen(tag)));
        }
        return out;
    }
    bool any_line_contains(const std::string &text) {
        std::lock_guard<std::mutex> g(g_mu);
        for (auto &l : g_lines) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }
    // The client identifier of the newest CONNECT.
    std::string sent_clientid() {
        auto c = mqtt_test::of_type(sent_last(), 0x10).at(0);
        // An MQTT 3.1.1 CONNECT body starts with 10 fixed bytes: protocol name 6, level 1, flags
        // 1, keep-alive 2. The client identifier follows. In 5.0 a property block would come
        // first, so this offset holds for 3.1.1 only.
        size_t pos = 10;
        size_t n = (c.body[pos] << 8) | c.body[pos + 1];
        return std::string(c.body.begin() + pos + 2, c.body.begin() + pos + 2 + n);
    }
    // Identity instead of application login texts.
    void use_identity() {
        // A failed ASSERT here leaves only this helper; the calling test carries on.
        ASSERT_EQ(vuro_mqtt_deinit(&h), 0);
        h = vuro_mqtt_init();
        ASSERT_NE(h, nullptr);
        set_text(VURO_MQTTOPT_SERVER_HOST, "broker.test");
        set_text(VURO_MQTTOPT_PRODUCT_KEY, "pk");
        set_text(VURO_MQTTOPT_DEVICE_NAME, "dn");
        set_text(VURO_MQTTOPT_DEVICE_SECRET, "s3cr3t");
        set_u32(VURO_MQTTOPT_RECV_TIMEOUT, 100);
        rec.attach(h);
    }
};

}  // namespace

TEST_F(MqttLog, RefusalTexts) {
    connack = mqtt_test::connack_v3(4);
    EXPECT_EQ(vuro_mqtt_connect(h), VURO_MQTT_ERR_CONNACK_BAD_LOGIN);
    EXPECT_EQ(lines_with("[QX-0316] "),
              (std::vector<std::string>{"MQTT bad username or password, disconnect\r\n"}));
    connack = mqtt_test::connack_v3(2);
    EXPECT_EQ(vuro_mqtt_connect(h), VURO_MQTT_ERR_CONNACK_REFUSED);
    // Still the one line of the first attempt, as the list spans both connects.
    EXPECT_EQ(lines_with("[QX-0316] ").size(), 1u);  // identifier rejected: no line
    EXPECT_EQ(lines_with("[QX-0313] ").at(0), "MQTT user calls vuro_mqtt_connect api, connect\r\n");
}

TEST_F(MqttLog, ConnectDisconnectAndPublishTexts) {
    connect_ok();
    auto connect_lines = lines_with("[QX-0313] ");
    ASSERT_EQ(connect_lines.size(), 2u);
    EXPECT_EQ(connect_lines[1], "MQTT connect success in 0 ms\r\n");
    // Each inner list is one record; the two differ only in their last byte. A further record with
    // this code would fail the comparison.
    EXPECT_EQ(g_diag,
              (std::vector<std::vector<uint8_t>>{{0x00, 0x10, 0x01, 0x00}, {0x00, 0x10, 0x01, 0x01}}));

    const uint8_t payload[] = {'h', 'i', 0x01};
    ASSERT_EQ(vuro_mqtt_pub(h, "/a/b", payload, 3, 0), 0);
    EXPECT_EQ(lines_with("[QX-0309] "), (std::vector<std::string>{"pub: /a/b\r\n"}));
    // The payload is logged as hex: 'h' is 68, 'i' is 69, and the unprintable 0x01 shows as 01.
    EXPECT_TRUE(any_line_contains("> 68 69 01 "));
    ASSERT_EQ(vuro_mqtt_disconnect(h), 0);
    EXPECT_EQ(lines_with("[QX-0316] "),
              (std::vector<std::string>{"MQTT user calls vuro_mqtt_disconnect api, disconnect\r\n"}));
}

TEST_F(MqttLog, DerivedLoginAndConnectionReport) {
    use_identity();
    // This failure shows up in the identifier of the next connect, which ends in "tcp_0_-f0b|".
    // The one derived later, after successful connects, ends in plain "tcp_0|".
    fake.script_connection().establish_result = VURO_STATE_PORT_NETWORK_DNS_FAILED;
    EXPECT_EQ(vuro_mqtt_connect(h), VURO_STATE_PORT_NETWORK_DNS_FAILED);
    connect_ok();
    const std::string cid = sent_clientid();
    EXPECT_EQ(cid,
              "pk.dn|timestamp=2524608000000,_ss=1,_v=vad-i-4.1.0,securemode=3,signmethod=hmacsha256,ext=3,"
              "_conn=tcp_0_-f0b|");
    EXPECT_EQ(lines_with("[QX-032A] ").at(0), "mqtt host: broker.test\r\n");
    EXPECT_EQ(lines_with("[QX-0317] ").at(0), "user name: dn&pk\r\n");
    // The same handle reuses its client identifier.
    connect_ok();
    EXPECT_EQ(sent_clientid(), cid);
    // A new identity derives new texts; the application's own identifier is kept as set.
    set_text(VURO_MQTTOPT_CLIENTID_EXT, "app");
    connect_ok();
    // Comparing from "ext=3," onwards skips the timestamp and shows where the application's text
    // is inserted.
    EXPECT_EQ(sent_clientid().substr(sent_clientid().find("ext=3,")), "ext=3,app,_conn=tcp_0|");
    set_text(VURO_MQTTOPT_LOGIN_CLIENTID, "mine");
    connect_ok();
    EXPECT_EQ(sent_clientid(), "mine");
    // The password (a signature of the secret) and the secret never reach the log.
    auto c = mqtt_test::of_type(sent_last(), 0x10).at(0);
    const std::string body(c.body.begin(), c.body.end());
    // The password is the last field of a CONNECT, and an HMAC-SHA256 written in hex takes 64
    // characters.
    const std::string password = body.substr(body.size() - 64);
    EXPECT_FALSE(any_line_contains(password));
    EXPECT_FALSE(any_line_contains("s3cr3t"));
}

TEST_F(MqttLog, SecureModeFollowsTheCredential) {
    use_identity();
    vuro_tls_credential_t cred = {};
    cred.option = VURO_TLS_CRED_NONE;
    cred.max_tls_fragment = 16384;
    ASSERT_EQ(vuro_mqtt_setopt(h, VURO_MQTTOPT_NETWORK_CREDENTIAL, &cred), 0);
    connect_ok();
    // With VURO_TLS_CRED_NONE securemode stays 3, as without a credential; only _conn changes,
    // from tcp_ to tls_.
    EXPECT_NE(sent_clientid().find("securemode=3,"), std::string::npos);
    EXPECT_NE(sent_clientid().find("_conn=tls_"), std::string::npos);
}
