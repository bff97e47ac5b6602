// SPDX-License-Identifier: Apache-2.0
// MQTT client behaviour on the fake table: options, connect, publish and
// subscribe, the receive path, keep-alive, reconnect and resend.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mqtt_fixture.h"

using mqtt_test::Bytes;
using mqtt_test::of_type;
using mqtt_test::Packet;

namespace {

// Drives the MQTT client through its public calls against a fake network and a fake clock, and
// checks the bytes sent, the return codes, the recorded events and the packets handed to handlers.
// A typical test connects, queues broker bytes or a network failure, moves the clock, and then
// calls recv or process, which do the receiving, resending, pinging and reconnecting. The fake
// keeps its connections by index, so a test can tell what went out before and after a reconnect.
// Some tests also set or read the handle's internal counters to reach states that would otherwise
// take thousands of calls.
struct HandlerLog {
    std::vector<std::string> calls;  // "<name>:<topic>:<payload>"
};

// Passed by address as the handler context, so it and the log it points to must outlive the
// registration.
struct NamedHandler {
    const char *name;
    HandlerLog *log;
};

// The topic and payload come with explicit lengths, so the strings are built from pointer and
// length and do not rely on a terminating zero.
void named_handler(void *, const vuro_mqtt_packet_t *p, void *ctx) {
    auto *nh = static_cast<NamedHandler *>(ctx);
    nh->log->calls.push_back(
        std::string(nh->name) + ":" + std::string(p->data.pub.topic, p->data.pub.topic_len) + ":" +
        std::string(reinterpret_cast<const char *>(p->data.pub.payload), p->data.pub.payload_len));
}

// MQTT 5.0 topic alias of a PUBLISH the client sent (QoS 0), or 0.
uint16_t sent_alias(const Packet &p) {
    // Skips the topic and its two length bytes. For "/t1" with alias 1 the body is 00 03 '/' 't'
    // '1' 03 23 00 01: pos becomes 5, the property length 3 is read there, and the properties run
    // from 6 up to end = 9. A QoS 1 packet has its identifier in between and would be misread, so
    // callers pass QoS 0 packets only.
    size_t pos = 2u + ((p.body[0] << 8) | p.body[1]);
    uint32_t len = p.body[pos++];  // the tests' property blocks are short
    for (size_t end = pos + len; pos < end;) {
        uint8_t id = p.body[pos++];
        if (id == 0x23) return static_cast<uint16_t>((p.body[pos] << 8) | p.body[pos + 1]);
        // A user property is two length-prefixed strings, key and value, so the same skip is made
        // twice.
        if (id == 0x26) {
            pos += 2u + ((p.body[pos] << 8) | p.body[pos + 1]);
            pos += 2u + ((p.body[pos] << 8) | p.body[pos + 1]);
        } else {
            // The size of an unknown property is not known here, so the walk cannot go on past it;
            // the test fails instead of returning a wrong alias.
            ADD_FAILURE() << "unexpected property " << int(id);
            return 0;
        }
    }
    return 0;
}

}  // namespace

// Refused options must leave the handle as it was. The return codes are checked first, and the
// CONNECT packet at the end shows what was really stored.
TEST_F(MqttFake, OptionChecks) {
    uint8_t two = 2;
    EXPECT_EQ(vuro_mqtt_setopt(h, VURO_MQTTOPT_CLEAN_SESSION, &two), VURO_STATE_USER_INPUT_OUT_RANGE);
    EXPECT_EQ(vuro_mqtt_setopt(h, VURO_MQTTOPT_AUTO_RECONNECT, &two), VURO_STATE_USER_INPUT_OUT_RANGE);
    EXPECT_EQ(vuro_mqtt_setopt(h, static_cast<vuro_mqtt_option_t>(31), &two),
              VURO_STATE_USER_INPUT_OUT_RANGE);
    EXPECT_EQ(vuro_mqtt_setopt(h, VURO_MQTTOPT_KEEPALIVE_S, nullptr), VURO_STATE_USER_INPUT_NULL_POINTER);
    EXPECT_EQ(vuro_mqtt_setopt(nullptr, VURO_MQTTOPT_KEEPALIVE_S, &two), VURO_STATE_USER_INPUT_NULL_POINTER);

    vuro_mqtt_topic_handler_t th = {nullptr, named_handler, nullptr};
    EXPECT_EQ(vuro_mqtt_setopt(h, VURO_MQTTOPT_ADD_TOPIC_HANDLER, &th), VURO_STATE_USER_INPUT_NULL_POINTER);
    // The slash and 127 letters make 128 characters, which is over the limit for a filter.
    // PublishLimits checks a topic of the same length.
    std::string long_filter = "/" + std::string(127, 'a');
    th.topic = long_filter.c_str();
    EXPECT_EQ(vuro_mqtt_setopt(h, VURO_MQTTOPT_ADD_TOPIC_HANDLER, &th), VURO_MQTT_ERR_TOPIC_TOO_LONG);
    // A filter without a leading slash is refused as invalid, and SubscribeDispatchAndUnsubscribe
    // expects the same of subscribe.
    th.topic = "a/b";
    EXPECT_EQ(vuro_mqtt_setopt(h, VURO_MQTTOPT_ADD_TOPIC_HANDLER, &th), VURO_MQTT_ERR_TOPIC_INVALID);
    th.topic = "/never/added";
    // Removing a filter that was not registered counts as success, so callers need not track what
    // they added.
    EXPECT_EQ(vuro_mqtt_setopt(h, VURO_MQTTOPT_REMOVE_TOPIC_HANDLER, &th), 0);

    // The refused clean-session value was not stored: CONNECT still has it set.
    connect_ok();
    // Body byte 7 holds the connect flags, after the two length bytes, "MQTT" and the level. 0xC2
    // is user name (0x80) plus password (0x40) plus clean session (0x02); with clean session off
    // it would be 0xC0.
    EXPECT_EQ(of_type(sent(0), 0x10).at(0).body[7], 0xC2);
}

// A fresh handle is filled in one field at a time, so each connect names the next missing one:
// host, product key, device name, device secret. The checks come before any network use, hence no
// connection at the end.
TEST_F(MqttFake, ConnectNeedsHostAndIdentity) {
    void *bare = vuro_mqtt_init();
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(vuro_mqtt_connect(bare), VURO_STATE_USER_INPUT_MISSING_HOST);
    vuro_mqtt_setopt(bare, VURO_MQTTOPT_SERVER_HOST, const_cast<char *>("broker.test"));
    EXPECT_EQ(vuro_mqtt_connect(bare), VURO_STATE_USER_INPUT_MISSING_PRODUCT_KEY);
    vuro_mqtt_setopt(bare, VURO_MQTTOPT_PRODUCT_KEY, const_cast<char *>("pk"));
    EXPECT_EQ(vuro_mqtt_connect(bare), VURO_STATE_USER_INPUT_MISSING_DEVICE_NAME);
    vuro_mqtt_setopt(bare, VURO_MQTTOPT_DEVICE_NAME, const_cast<char *>("dn"));
    EXPECT_EQ(vuro_mqtt_connect(bare), VURO_STATE_USER_INPUT_MISSING_DEVICE_SECRET);
    EXPECT_EQ(fake.connection_count(), 0u);
    // deinit takes the address of the handle and sets it to null, so the caller keeps no dangling
    // pointer.
    EXPECT_EQ(vuro_mqtt_deinit(&bare), 0);
    EXPECT_EQ(bare, nullptr);
}

TEST_F(MqttFake, ConnectPacketEventsAndDisconnect) {
    uint16_t keepalive = 60;
    ASSERT_EQ(vuro_mqtt_setopt(h, VURO_MQTTOPT_KEEPALIVE_S, &keepalive), 0);
    set_u8(VURO_MQTTOPT_CLEAN_SESSION, 0);
    connect_ok();
    // The remaining length 27 is 10 bytes of fixed fields, 2 + 3 for "cid", 2 + 4 for "user" and 2
    // + 4 for "pass". The pair 0, 60 is the keep-alive set above, high byte first, and 0xC0 shows
    // clean session switched off.
    const Bytes expected = {0x10, 27,  0, 4, 'M', 'Q', 'T', 'T', 4, 0xC0, 0,   60,  0,   3,  'c',
                            'i',  'd', 0, 4, 'u', 's', 'e', 'r', 0, 4,    'p', 'a', 's', 's'};
    EXPECT_EQ(sent(0).at(0).raw, expected);
    EXPECT_EQ(fake.connection(0).host, "broker.test");
    EXPECT_EQ(fake.connection(0).port, 1883);

    // A second connect replaces the connection and reports RECONNECT.
    connect_ok();
    EXPECT_TRUE(fake.connection(0).released);
    ASSERT_EQ(vuro_mqtt_disconnect(h), 0);
    EXPECT_EQ(sent(1).back().raw, (Bytes{0xE0, 0x00}));
    EXPECT_TRUE(fake.connection(1).released);
    // The replaced connection gives no DISCONNECT of its own: the only one in the list comes from
    // the application's call.
    EXPECT_EQ(rec.event_types(),
              (std::vector<uint32_t>{VURO_MQTTEVT_CONNECT, VURO_MQTTEVT_RECONNECT, VURO_MQTTEVT_DISCONNECT}));

    // After the application's disconnect nothing reconnects by itself.
    for (int i = 0; i < 3; i++) {
        // A minute per round is far longer than the waits of a few seconds in the backoff test, so
        // an automatic attempt would show up as a third connection.
        fake.advance(60000);
        EXPECT_EQ(vuro_mqtt_recv(h), VURO_STATE_SYS_DEPEND_NWK_CLOSED);
        EXPECT_EQ(vuro_mqtt_process(h), VURO_STATE_SYS_DEPEND_NWK_CLOSED);
    }
    EXPECT_EQ(fake.connection_count(), 2u);
    EXPECT_EQ(rec.event_types().size(), 3u);
    // A disconnect of a closed handle reports nothing new.
    EXPECT_EQ(vuro_mqtt_disconnect(h), 0);
    EXPECT_EQ(rec.event_types().size(), 3u);
}

// One handle runs through all the cases, so a refused or malformed CONNACK must also leave it fit
// for the next connect, even when the protocol version changes in between.
TEST_F(MqttFake, ConnackResults) {
    struct Case {
        const char *name;
        bool v5;
        Bytes connack;
        int32_t expected;
    };
    // The malformed rows differ from a good CONNACK in one respect: a PUBLISH type byte, three
    // body bytes where 3.1.1 has two, a flag bit other than session present, an undefined property
    // identifier, or a 5.0 body that ends before the property length. In the 0x87 row the property
    // 0x1F carries a reason string of length 2, "no".
    const Case cases[] = {
        {"v3 accepted", false, mqtt_test::connack_v3(0), 0},
        {"v3 protocol", false, mqtt_test::connack_v3(1), VURO_MQTT_ERR_CONNACK_PROTOCOL},
        {"v3 identifier", false, mqtt_test::connack_v3(2), VURO_MQTT_ERR_CONNACK_REFUSED},
        {"v3 unavailable", false, mqtt_test::connack_v3(3), VURO_MQTT_ERR_CONNACK_UNAVAILABLE},
        {"v3 bad login", false, mqtt_test::connack_v3(4), VURO_MQTT_ERR_CONNACK_BAD_LOGIN},
        {"v3 not authorised", false, mqtt_test::connack_v3(5), VURO_MQTT_ERR_CONNACK_NOT_AUTHORIZED},
        {"v3 wrong type", false, {0x30, 0x02, 0x00, 0x00}, VURO_MQTT_ERR_CONNACK_MALFORMED},
        {"v3 wrong length", false, {0x20, 0x03, 0x00, 0x00, 0x00}, VURO_MQTT_ERR_CONNACK_MALFORMED},
        {"v5 session present", true, mqtt_test::connack_v5(0x01, 0), 0},
        {"v5 reserved flag", true, mqtt_test::connack_v5(0x02, 0), VURO_MQTT_ERR_CONNACK_MALFORMED},
        {"v5 0x84", true, mqtt_test::connack_v5(0, 0x84), VURO_MQTT_ERR_CONNACK_PROTOCOL},
        {"v5 0x86", true, mqtt_test::connack_v5(0, 0x86), VURO_MQTT_ERR_CONNACK_BAD_LOGIN},
        {"v5 0x87 with reason", true, mqtt_test::connack_v5(0, 0x87, {0x1F, 0, 2, 'n', 'o'}),
         VURO_MQTT_ERR_CONNACK_NOT_AUTHORIZED},
        {"v5 0x88", true, mqtt_test::connack_v5(0, 0x88), VURO_MQTT_ERR_CONNACK_UNAVAILABLE},
        {"v5 other", true, mqtt_test::connack_v5(0, 0x80), VURO_MQTT_ERR_CONNACK_REFUSED},
        {"v5 unknown property", true, mqtt_test::connack_v5(0, 0, {0x04, 0}), VURO_MQTT_ERR_PROP_UNKNOWN},
        {"v5 no property length", true, {0x20, 0x02, 0x00, 0x00}, VURO_MQTT_ERR_MALFORMED_LENGTH},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        set_u8(VURO_MQTTOPT_PROTOCOL_V5, c.v5 ? 1 : 0);
        connack = c.connack;
        EXPECT_EQ(vuro_mqtt_connect(h), c.expected);
        // Connect must release its connection on failure by itself; after a success it stays open
        // until the connect of the next case replaces it.
        EXPECT_EQ(fake.connection(fake.connection_count() - 1).released, c.expected != 0);
    }
    // The refused MQTT 5.0 CONNACK reached the receive handler.
    auto acks = rec.packets_of(VURO_MQTTPKT_CONNACK);
    // Searched rather than indexed, because the other MQTT 5.0 cases can leave CONNACK packets in
    // the list as well.
    EXPECT_TRUE(
        std::any_of(acks.begin(), acks.end(), [](const mqtt_test::Received &r) { return r.reason == 0x87; }));
}

// Handlers registered as an option work on the topic alone. The test follows one QoS 1 message
// through acknowledgement and dispatch, then removes the handler and sees the same topic fall
// through to the default one.
TEST_F(MqttFake, TopicHandlerServesPublishWithoutSubscribe) {
    HandlerLog log;
    NamedHandler dm = {"dm", &log};
    size_t sent_at_call = 0;
    vuro_mqtt_topic_handler_t th = {"/sys/+/+/thing/service/+", named_handler, &dm};
    ASSERT_EQ(vuro_mqtt_setopt(h, VURO_MQTTOPT_ADD_TOPIC_HANDLER, &th), 0);
    connect_ok();
    // The message only waits in the fake connection until recv is called, so the second handler
    // below can still be registered in time to see it.
    push(mqtt_test::publish("/sys/pk/dn/thing/service/Sync", "{}", 1, 7));
    {
        // The PUBACK goes out before any handler runs.
        struct Probe {
            MqttFake *t;
            size_t *at;
        } probe = {this, &sent_at_call};
        vuro_mqtt_topic_handler_t spy = {"/sys/#",
                                         [](void *, const vuro_mqtt_packet_t *, void *ctx) {
                                             // Counts the PUBACKs already sent at the moment the
                                             // handler runs: 1 means the acknowledgement went
                                             // first, 0 would mean the handler did.
                                             auto *pr = static_cast<Probe *>(ctx);
                                             *pr->at = pr->t->count_sent(0, 0x40);
                                         },
                                         &probe};
        ASSERT_EQ(vuro_mqtt_setopt(h, VURO_MQTTOPT_ADD_TOPIC_HANDLER, &spy), 0);
        EXPECT_EQ(vuro_mqtt_recv(h), 0);
        // The probe lives in this block only. Left registered, the handler would write through a
        // dangling context at the next matching message.
        ASSERT_EQ(vuro_mqtt_setopt(h, VURO_MQTTOPT_REMOVE_TOPIC_HANDLER, &spy), 0);
    }
    // Both filters match the topic and both handlers ran, so a match does not end the search. The
    // default handler, in contrast, is skipped as soon as one handler matched.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"dm:/sys/pk/dn/thing/service/Sync:{}"}));
    EXPECT_EQ(sent_at_call, 1u);
    EXPECT_EQ(of_type(sent(0), 0x40).at(0).raw, (Bytes{0x40, 0x02, 0x00, 0x07}));
    EXPECT_EQ(count_sent(0, 0x80), 0u);  // no SUBSCRIBE
    EXPECT_TRUE(rec.packets_of(VURO_MQTTPKT_PUBLISH).empty());

    // Removed: the default handler receives the topic.
    ASSERT_EQ(vuro_mqtt_setopt(h, VURO_MQTTOPT_REMOVE_TOPIC_HANDLER, &th), 0);
    push(mqtt_test::publish("/sys/pk/dn/thing/service/Sync", "x"));
    EXPECT_EQ(vuro_mqtt_recv(h), 0);
    EXPECT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(rec.packets_of(VURO_MQTTPKT_PUBLISH).size(), 1u);
}

// The value returned by sub and unsub is the packet identifier, counted up by one per accepted
// call: 1, 2, 3 and finally 4. The two refused calls use none up, as the first accepted one still
// gets 1.
TEST_F(MqttFake, SubscribeDispatchAndUnsubscribe) {
    HandlerLog log;
    NamedHandler first = {"first", &log}, renewed = {"renewed", &log};
    connect_ok();
    EXPECT_EQ(vuro_mqtt_sub(h, "a/b", named_handler, 0, &first), VURO_MQTT_ERR_TOPIC_INVALID);
    EXPECT_EQ(vuro_mqtt_sub(h, "/a/#", named_handler, 2, &first), VURO_STATE_USER_INPUT_OUT_RANGE);
    const int32_t id1 = vuro_mqtt_sub(h, "/a/#", named_handler, 1, &first);
    EXPECT_EQ(id1, 1);
    // The same filter with the same function does not add a second entry but swaps the context, so
    // a message is later logged once, as "renewed".
    EXPECT_EQ(vuro_mqtt_sub(h, "/a/#", named_handler, 1, &renewed), 2);  // same handler: new context
    EXPECT_EQ(vuro_mqtt_sub(
                  h, "/a/+",
                  [](void *hh, const vuro_mqtt_packet_t *p, void *ctx) {
                      // A null context gives the handle's user context (the recorder).
                      mqtt_test::Recorder::on_packet(hh, p, ctx);
                  },
                  0, nullptr),
              3);
    // The 9 body bytes are the identifier 0 1, the length 0 4, the four characters of the filter
    // and the requested QoS 1.
    const Bytes sub1 = {0x82, 9, 0, 1, 0, 4, '/', 'a', '/', '#', 1};
    EXPECT_EQ(of_type(sent(0), 0x80).at(0).raw, sub1);

    push({0x90, 0x03, 0x00, 0x01, 0x01});
    // The six body bytes are read as two groups of identifier and code, 00 02 80 and 00 03 05.
    // Together with the packet before, two SUBACKs give three reports: granted QoS 1, refused, and
    // another code.
    push({0x90, 0x06, 0x00, 0x02, 0x80, 0x00, 0x03, 0x05});
    for (int i = 0; i < 2; i++) EXPECT_EQ(vuro_mqtt_recv(h), 0);
    auto subacks = rec.packets_of(VURO_MQTTPKT_SUBACK);
    ASSERT_EQ(subacks.size(), 3u);
    EXPECT_EQ(subacks[0].res, 0);
    EXPECT_EQ(subacks[0].qos, 1);
    EXPECT_EQ(subacks[1].res, VURO_MQTT_SUBACK_REFUSED);
    EXPECT_EQ(subacks[2].res, VURO_MQTT_SUBACK_OTHER);

    // "/a/b" matches both "/a/#" and "/a/+", so it is logged and recorded. "/z" matches neither
    // and goes to the default handler.
    push(mqtt_test::publish("/a/b", "1"));
    push(mqtt_test::publish("/z", "2"));
    for (int i = 0; i < 2; i++) EXPECT_EQ(vuro_mqtt_recv(h), 0);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"renewed:/a/b:1"}));
    auto pubs = rec.packets_of(VURO_MQTTPKT_PUBLISH);
    ASSERT_EQ(pubs.size(), 2u);  // "/a/+" via the user context, then "/z" via the default handler
    EXPECT_EQ(pubs[0].topic, "/a/b");
    EXPECT_EQ(pubs[0].context, &rec);
    EXPECT_EQ(pubs[1].topic, "/z");

    EXPECT_EQ(vuro_mqtt_unsub(h, "/a/#"), 4);
    EXPECT_EQ(of_type(sent(0), 0xA0).at(0).raw, (Bytes{0xA2, 8, 0, 4, 0, 4, '/', 'a', '/', '#'}));
    // No UNSUBACK has arrived, yet "/a/#" is out of use already. "/a/c" still matches "/a/+",
    // which is why the recorder gains a third message while the log stays at one.
    push(mqtt_test::publish("/a/c", "3"));
    EXPECT_EQ(vuro_mqtt_recv(h), 0);
    EXPECT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(rec.packets_of(VURO_MQTTPKT_PUBLISH).size(), 3u);
}

// The resend interval is 3000 ms from the publish. The clock is set to either side of that edge,
// since process sends only when it is called and the entry is due.
TEST_F(MqttFake, Qos1ResentUntilPuback) {
    connect_ok();
    const uint64_t t0 = fake.now();
    const uint8_t payload[] = {'x'};
    EXPECT_EQ(vuro_mqtt_pub(h, "/t", payload, 1, 1), 1);  // returns at once, no PUBACK awaited
    fake.set_now(t0 + 2999);
    EXPECT_EQ(vuro_mqtt_process(h), 0);
    EXPECT_EQ(count_sent(0, 0x30), 1u);
    fake.set_now(t0 + 3000);
    EXPECT_EQ(vuro_mqtt_process(h), 0);
    auto pubs = of_type(sent(0), 0x30);
    ASSERT_EQ(pubs.size(), 2u);
    EXPECT_EQ(pubs[1].raw, pubs[0].raw);  // same packet identifier, no DUP flag
    // Once overdue, the entry goes out again on the next process call: the third copy appears at
    // t0 + 3001, not after another three seconds.
    fake.advance(1);
    EXPECT_EQ(vuro_mqtt_process(h), 0);
    EXPECT_EQ(count_sent(0, 0x30), 3u);

    push(mqtt_test::puback(1));
    EXPECT_EQ(vuro_mqtt_recv(h), 0);
    // Ten seconds are more than three resend intervals, so the unchanged count shows that the
    // PUBACK removed the entry.
    fake.advance(10000);
    vuro_mqtt_process(h);
    EXPECT_EQ(count_sent(0, 0x30), 3u);
    EXPECT_EQ(rec.packets_of(VURO_MQTTPKT_PUBACK).at(0).packet_id, 1);
    // A PUBACK for an unknown identifier is handed on and changes nothing.
    push(mqtt_test::puback(99));
    EXPECT_EQ(vuro_mqtt_recv(h), 0);
    EXPECT_EQ(rec.packets_of(VURO_MQTTPKT_PUBACK).size(), 2u);
}

// A QoS 1 publish on a closed connection returns an error but is kept for resending. A caller that
// publishes again on this error would have the message delivered twice.
TEST_F(MqttFake, PublishWhileDownIsSentAfterReconnect) {
    connect_ok();
    peer_close();
    EXPECT_EQ(vuro_mqtt_recv(h), VURO_STATE_PORT_NETWORK_RECV_CLOSED);
    const uint8_t payload[] = {'d'};
    EXPECT_EQ(vuro_mqtt_pub(h, "/t", payload, 1, 1), VURO_STATE_SYS_DEPEND_NWK_CLOSED);
    // Makes the kept entry due before the reconnect, so the first process call on the new
    // connection sends it.
    fake.advance(3000);
    EXPECT_EQ(vuro_mqtt_recv(h), 0);  // reconnects at once (first attempt)
    ASSERT_EQ(fake.connection_count(), 2u);
    vuro_mqtt_process(h);
    auto pubs = of_type(sent(1), 0x30);
    ASSERT_EQ(pubs.size(), 1u);
    EXPECT_EQ(mqtt_test::publish_topic(pubs[0]), "/t");
    EXPECT_EQ(rec.event_types(),
              (std::vector<uint32_t>{VURO_MQTTEVT_CONNECT, VURO_MQTTEVT_DISCONNECT, VURO_MQTTEVT_RECONNECT}));
}

// Waits between failed attempts grow by 2000 ms, shifted by a jitter that the handle holds fixed.
// With a jitter of 120 the first timed attempt is refused at 4119 ms and made at 4120 ms; with
// -500 the waits are 3500, 5500 and 7500 ms.
TEST_F(MqttFake, BackoffWaitsGrowAndResetAfterSuccess) {
    const int32_t jitter = internal()->reconnect_jitter_ms;
    ASSERT_GE(jitter, -500);
    ASSERT_LE(jitter, 499);
    connect_ok();
    // Three failures serve the immediate attempt and the waits of 4000 and 6000 ms; the attempt
    // after 8000 ms then finds a working connection.
    for (int i = 0; i < 3; i++)
        fake.script_connection().establish_result = VURO_STATE_PORT_NETWORK_CONNECT_FAILED;
    peer_close();
    EXPECT_LT(vuro_mqtt_recv(h), 0);
    // The first attempt after a loss is made at once.
    EXPECT_EQ(vuro_mqtt_recv(h), VURO_STATE_PORT_NETWORK_CONNECT_FAILED);
    ASSERT_EQ(fake.connection_count(), 2u);

    // Checks both sides of the edge: one millisecond early, recv must report a closed connection
    // without trying; at the exact time it must open one new connection. The wait is measured from
    // the clock at the time of the call, so calls must follow straight after the previous attempt.
    auto attempt_exactly_after = [&](int64_t wait, int32_t result) {
        const uint64_t last = fake.now();
        fake.set_now(last + wait - 1);
        EXPECT_EQ(vuro_mqtt_recv(h), VURO_STATE_SYS_DEPEND_NWK_CLOSED);
        const size_t before = fake.connection_count();
        fake.set_now(last + wait);
        EXPECT_EQ(vuro_mqtt_recv(h), result);
        EXPECT_EQ(fake.connection_count(), before + 1) << "no attempt after " << wait << " ms";
        fake.set_now(last + wait);  // a successful attempt's quiet read moved the clock
    };
    attempt_exactly_after(4000 + jitter, VURO_STATE_PORT_NETWORK_CONNECT_FAILED);
    attempt_exactly_after(6000 + jitter, VURO_STATE_PORT_NETWORK_CONNECT_FAILED);
    attempt_exactly_after(8000 + jitter, 0);
    peer_close();
    EXPECT_LT(vuro_mqtt_recv(h), 0);
    // The success has put the wait back to its first step, 2000 ms plus jitter, where another
    // failure would have led to 10000.
    attempt_exactly_after(2000 + jitter, 0);
    EXPECT_EQ(rec.event_types(),
              (std::vector<uint32_t>{VURO_MQTTEVT_CONNECT, VURO_MQTTEVT_DISCONNECT, VURO_MQTTEVT_RECONNECT,
                                     VURO_MQTTEVT_DISCONNECT, VURO_MQTTEVT_RECONNECT}));
}

// With a fixed interval there is neither growth nor jitter: both rounds wait 1000 ms exactly, and
// 999 ms is too early.
TEST_F(MqttFake, FixedReconnectIntervalSwitchesBackoffOff) {
    set_u32(VURO_MQTTOPT_RECONNECT_INTERVAL, 1000);
    connect_ok();
    for (int i = 0; i < 2; i++)
        fake.script_connection().establish_result = VURO_STATE_PORT_NETWORK_CONNECT_FAILED;
    peer_close();
    EXPECT_LT(vuro_mqtt_recv(h), 0);
    EXPECT_LT(vuro_mqtt_recv(h), 0);  // first attempt, fails
    for (int i = 0; i < 2; i++) {
        const uint64_t last = fake.now();
        fake.set_now(last + 999);
        EXPECT_EQ(vuro_mqtt_recv(h), VURO_STATE_SYS_DEPEND_NWK_CLOSED);
        fake.set_now(last + 1000);
        vuro_mqtt_recv(h);
        // The first connect and the immediate attempt are connections one and two, so the timed
        // attempts are the third and the fourth. The third fails by script and the fourth
        // succeeds, so only the count is compared here.
        EXPECT_EQ(fake.connection_count(), 3u + i);
        // Puts the clock back to the time of the attempt, so that the next round measures from
        // there even if the read moved it.
        fake.set_now(last + 1000);
    }
}

// process sends the pings and recv acts on the missing answers, so both are called in each round.
// Nothing answers in the first part.
TEST_F(MqttFake, HeartbeatLossAfterThirdUnansweredPing) {
    set_u32(VURO_MQTTOPT_PING_INTERVAL, 1000);
    connect_ok();
    for (int i = 1; i <= 3; i++) {
        fake.advance(1000);
        EXPECT_EQ(vuro_mqtt_process(h), 0);
        EXPECT_EQ(count_sent(0, 0xC0), static_cast<size_t>(i));
        EXPECT_EQ(vuro_mqtt_recv(h), 0);
        // Two unanswered pings are tolerated. After the third, a single recv drops the connection,
        // opens the next one and still returns 0.
        EXPECT_EQ(fake.connection_count(), i < 3 ? 1u : 2u) << "after PINGREQ " << i;
    }
    EXPECT_TRUE(fake.connection(0).released);
    ASSERT_EQ(rec.events.size(), 3u);
    EXPECT_EQ(rec.events[1].type, static_cast<uint32_t>(VURO_MQTTEVT_DISCONNECT));
    // The reason tells the application that the client gave up on a silent peer, which a plain
    // DISCONNECT event would not show.
    EXPECT_EQ(rec.events[1].disconnect_reason, static_cast<uint32_t>(VURO_MQTT_DISCONNECT_REASON_HEARTBEAT));
    EXPECT_EQ(rec.events[2].type, static_cast<uint32_t>(VURO_MQTTEVT_RECONNECT));

    // Answered pings keep the connection.
    auto_pingresp = true;
    // Six rounds are twice the loss limit, so a count that the answers did not reset would close
    // this connection too.
    for (int i = 0; i < 6; i++) {
        fake.advance(1000);
        EXPECT_EQ(vuro_mqtt_process(h), 0);
        EXPECT_EQ(vuro_mqtt_recv(h), 0);
    }
    EXPECT_EQ(fake.connection_count(), 2u);
    EXPECT_EQ(rec.packets_of(VURO_MQTTPKT_PINGRESP).size(), 6u);
}

// The clock starts at ten hours, so it can go back an hour twice without passing zero. Intervals
// must not be computed against a stored time that now lies ahead: the next ping would be an hour
// late, or an unsigned difference would make it due at once.
TEST_F(MqttFake, ClockSetBackDelaysNextPing) {
    fake.set_now(10ull * 3600000);
    connect_ok();
    EXPECT_EQ(vuro_mqtt_process(h), 0);
    EXPECT_EQ(count_sent(0, 0xC0), 1u);
    fake.set_now(fake.now() - 3600000);
    // The first call after the step sees the earlier clock and starts the interval anew from here.
    // The 24999 + 1 ms that follow are therefore one full ping interval of 25 seconds.
    EXPECT_EQ(vuro_mqtt_process(h), 0);
    fake.advance(24999);
    EXPECT_EQ(vuro_mqtt_process(h), 0);
    EXPECT_EQ(count_sent(0, 0xC0), 1u);
    fake.advance(1);
    EXPECT_EQ(vuro_mqtt_process(h), 0);
    EXPECT_EQ(count_sent(0, 0xC0), 2u);

    // A resend entry stored "in the future" waits a full interval from the new time.
    const uint8_t payload[] = {'x'};
    ASSERT_GT(vuro_mqtt_pub(h, "/t", payload, 1, 1), 0);
    fake.set_now(fake.now() - 3600000);
    // Needed for the same reason as with the ping: this call moves the entry to the new time, and
    // 2999 + 1 ms later it is due.
    vuro_mqtt_process(h);
    fake.advance(2999);
    vuro_mqtt_process(h);
    EXPECT_EQ(count_sent(0, 0x30), 1u);
    fake.advance(1);
    vuro_mqtt_process(h);
    EXPECT_EQ(count_sent(0, 0x30), 2u);
}

// Sets the counter just below its 16-bit end. After 65535 comes 1, as MQTT does not allow
// identifier 0, and subscribe draws from the same counter as publish.
TEST_F(MqttFake, PacketIdentifiersWrapToOne) {
    connect_ok();
    internal()->packet_id = 65534;
    const uint8_t payload[] = {'x'};
    EXPECT_EQ(vuro_mqtt_pub(h, "/t", payload, 1, 1), 65535);
    EXPECT_EQ(vuro_mqtt_pub(h, "/t", payload, 1, 1), 1);
    EXPECT_EQ(vuro_mqtt_sub(h, "/s", nullptr, 0, nullptr), 2);
    // An identifier still awaiting its PUBACK is not reused.
    internal()->packet_id = 0;
    EXPECT_EQ(vuro_mqtt_pub(h, "/t", payload, 1, 1), VURO_MQTT_ERR_PACKET_ID_PENDING);
}

// After a malformed packet the start of the next one cannot be relied on, so recv returns the
// specific error and releases the connection. The cases alternate between protocol versions on one
// handle.
TEST_F(MqttFake, MalformedPacketsCloseTheConnection) {
    struct Case {
        const char *name;
        bool v5;
        Bytes bytes;
        int32_t expected;
    };
    // The broken values are: QoS bits of 2; a topic length of 5 with one byte left; a missing
    // second identifier byte; PUBACK bodies of 1, 0 and 3 bytes where 3.1.1 has exactly 2; a
    // property length of 10 with two bytes left; and a length field that goes on past its fourth
    // byte.
    const Case cases[] = {
        {"QoS 2 PUBLISH", false, {0x34, 0x07, 0, 2, '/', 'a', 0, 1, 'x'}, VURO_MQTT_ERR_PUBLISH_MALFORMED},
        {"PUBLISH shorter than its topic", false, {0x30, 0x03, 0, 5, 'a'}, VURO_MQTT_ERR_PUBLISH_MALFORMED},
        {"QoS 1 PUBLISH without identifier",
         false,
         {0x32, 0x05, 0, 2, '/', 'a', 0},
         VURO_MQTT_ERR_PUBLISH_MALFORMED},
        {"short PUBACK", false, {0x40, 0x01, 0x00}, VURO_MQTT_ERR_PUBACK_MALFORMED},
        {"empty PUBACK", false, {0x40, 0x00}, VURO_MQTT_ERR_PUBACK_MALFORMED},
        {"long PUBACK under 3.1.1", false, {0x40, 0x03, 0, 1, 0}, VURO_MQTT_ERR_PUBACK_MALFORMED},
        {"property block longer than packet",
         true,
         {0x30, 0x07, 0, 2, '/', 'a', 0x0A, 0x23, 0x00},
         VURO_MQTT_ERR_PROP_TOO_LONG},
        {"fifth remaining-length byte",
         false,
         {0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
         VURO_MQTT_ERR_MALFORMED_LENGTH},
        {"PINGRESP with a body", false, {0xD0, 0x01, 0x00}, VURO_MQTT_ERR_PINGRESP_MALFORMED},
        {"reserved packet type", false, {0xF0, 0x00}, VURO_MQTT_ERR_PACKET_TYPE},
    };
    // With automatic reconnect on, a further recv could open a new connection, and last_connection
    // would no longer be the one under test.
    set_u8(VURO_MQTTOPT_AUTO_RECONNECT, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.v5) {
            use_v5();
        } else {
            set_u8(VURO_MQTTOPT_PROTOCOL_V5, 0);
            connack.clear();
        }
        connect_ok();
        push(c.bytes);
        EXPECT_EQ(vuro_mqtt_recv(h), c.expected);
        EXPECT_TRUE(fake.last_connection()->released);
    }
    // No part of a malformed packet may reach a handler, so the recorder must be empty after all
    // the cases.
    EXPECT_TRUE(rec.packets_of(VURO_MQTTPKT_PUBLISH).empty());
    EXPECT_TRUE(rec.packets_of(VURO_MQTTPKT_PUBACK).empty());
}

// Packets of every remaining-length size arrive whole, also when the header
// comes a byte at a time (the first read asks for two bytes).
TEST_F(MqttFake, RemainingLengthsOfEverySizeAndSplitHeaders) {
    // The longest packets here are about 2 MB. Receiving has no limit at the 262143 bytes that
    // PublishLimits finds for sending.
    connect_ok();
    const size_t payloads[] = {0, 120, 121, 16376, 16377, 2097145, 2097146};  // 1..4 length bytes
    for (size_t n : payloads) {
        SCOPED_TRACE(n);
        const Bytes packet = mqtt_test::publish("/a", std::string(n, 'p'));
        push(packet);
        EXPECT_EQ(vuro_mqtt_recv(h), 0);
        // The same packet again, its first byte alone before a pause.
        {
            // The three pieces are queued under the fake's lock as one step. The pause falls
            // inside the fixed header, where the client must keep the byte it already has.
            std::lock_guard<std::recursive_mutex> g(fake.lock());
            fake.last_connection()->push_data(Bytes(packet.begin(), packet.begin() + 1));
            fake.last_connection()->push_timeout();
            fake.last_connection()->push_data(Bytes(packet.begin() + 1, packet.end()));
        }
        EXPECT_EQ(vuro_mqtt_recv(h), 0);
        auto got = rec.packets_of(VURO_MQTTPKT_PUBLISH);
        ASSERT_GE(got.size(), 2u);
        // The recorder keeps the messages of earlier sizes as well, so only the last two belong to
        // this round: the whole packet and the split one.
        for (size_t i = got.size() - 2; i < got.size(); i++) {
            EXPECT_EQ(got[i].topic, "/a");
            EXPECT_EQ(got[i].payload.size(), n);
        }
    }
    EXPECT_FALSE(fake.last_connection()->released);
}

TEST_F(MqttFake, BodyArrivingTooLateIsAnError) {
    connect_ok();
    {
        std::lock_guard<std::recursive_mutex> g(fake.lock());
        // The header announces 5 body bytes and only 2 arrive before the pause. Unlike a pause
        // inside the header, this ends the connection, since the rest could later be taken for the
        // start of a new packet.
        fake.last_connection()->push_data(Bytes{0x30, 0x05, 0, 2});
        fake.last_connection()->push_timeout();
    }
    EXPECT_EQ(vuro_mqtt_recv(h), VURO_MQTT_ERR_BODY_TIMEOUT);
    EXPECT_TRUE(fake.connection(0).released);
}

TEST_F(MqttFake, PublishLimits) {
    connect_ok();
    // Compared at the end, so that neither a refused publish nor the one that is sent leaves a
    // block behind.
    const size_t held = fake.outstanding_allocations("MQTT");
    std::vector<uint8_t> big(1048577, 'p');
    EXPECT_EQ(vuro_mqtt_pub(h, ("/" + std::string(127, 't')).c_str(), big.data(), 1, 0),
              VURO_MQTT_ERR_TOPIC_TOO_LONG);
    // One byte over 1 MiB fails the payload check. Exactly 1 MiB passes it but fails the later
    // check of the whole packet, which is why the two calls return different codes.
    EXPECT_EQ(vuro_mqtt_pub(h, "/t", big.data(), 1048577, 0), VURO_MQTT_ERR_PAYLOAD_TOO_LONG);
    EXPECT_EQ(vuro_mqtt_pub(h, "/t", big.data(), 1048576, 0), VURO_MQTT_ERR_PACKET_TOO_LARGE);
    EXPECT_EQ(vuro_mqtt_pub(h, "/t", nullptr, 0, 0), VURO_STATE_USER_INPUT_NULL_POINTER);
    EXPECT_EQ(vuro_mqtt_pub(h, "/t", big.data(), 1, 2), VURO_STATE_USER_INPUT_OUT_RANGE);
    EXPECT_EQ(vuro_mqtt_pub(h, "", big.data(), 1, 0), VURO_STATE_USER_INPUT_OUT_RANGE);
    // On "/a" the packet is the payload + 8 bytes; 262144 bytes is refused.
    EXPECT_EQ(vuro_mqtt_pub(h, "/a", big.data(), 262136, 0), VURO_MQTT_ERR_PACKET_TOO_LARGE);
    EXPECT_EQ(vuro_mqtt_pub(h, "/a", big.data(), 262135, 0), 0);
    auto pubs = of_type(sent(0), 0x30);
    ASSERT_EQ(pubs.size(), 1u);
    EXPECT_EQ(pubs[0].raw.size(), 262143u);
    EXPECT_EQ(fake.outstanding_allocations("MQTT"), held);
}

// The suffix is the current time in milliseconds followed by at least one more digit. With the
// clock at 1000, the topic would start with "/a?_rid=1000" and go on with further digits.
TEST_F(MqttFake, RequestIdAppendedToTopic) {
    set_u8(VURO_MQTTOPT_TOPIC_REQUEST_ID, 1);
    connect_ok();
    const uint8_t payload[] = {'x'};
    EXPECT_EQ(vuro_mqtt_pub(h, "/a", payload, 1, 0), 0);
    const std::string topic = mqtt_test::publish_topic(of_type(sent(0), 0x30).at(0));
    // rfind with position 0 looks at the start only, so this is a prefix test. The prefix is 8
    // characters long, which is where the digits are cut off below.
    ASSERT_EQ(topic.rfind("/a?_rid=", 0), 0u) << topic;
    const std::string digits = topic.substr(8);
    EXPECT_GT(digits.size(), std::to_string(fake.now()).size());
    EXPECT_TRUE(std::all_of(digits.begin(), digits.end(), ::isdigit)) << topic;
    EXPECT_EQ(digits.rfind(std::to_string(fake.now()), 0), 0u);
}

// Aliases are separate for each direction: the server's maximum bounds what the client sends, and
// the client's own maximum bounds what it accepts.
TEST_F(MqttFake, V5TopicAliasesBothWays) {
    use_v5({0x22, 0x00, 0x02});  // the server allows two aliases
    vuro_mqtt_connect_props_t cprops = {};
    cprops.topic_alias_max = 4;  // the client allows four
    ASSERT_EQ(vuro_mqtt_connect_with_prop(h, &cprops), 0);
    const uint8_t payload[] = {'x'};
    for (const char *t : {"/t1", "/t2", "/t3", "/t1", "/t"}) EXPECT_EQ(vuro_mqtt_pub(h, t, payload, 1, 0), 0);
    auto pubs = of_type(sent(0), 0x30);
    ASSERT_EQ(pubs.size(), 5u);
    // The first two topics take aliases 1 and 2 and "/t3" finds none left, so it goes out in full.
    // The second "/t1" is sent as an empty topic with alias 1. "/t" is a prefix of "/t1" and must
    // not be taken for it.
    const std::vector<std::pair<std::string, uint16_t>> expected = {
        {"/t1", 1}, {"/t2", 2}, {"/t3", 0}, {"", 1}, {"/t", 0}};
    for (size_t i = 0; i < pubs.size(); i++) {
        EXPECT_EQ(mqtt_test::publish_topic(pubs[i]), expected[i].first) << i;
        EXPECT_EQ(sent_alias(pubs[i]), expected[i].second) << i;
    }

    const Bytes alias3 = {0x23, 0x00, 0x03};
    // Alias 3 is bound to "/x", used, bound again to "/y" and used again, so the newest binding
    // must win. An alias in range but without a binding is still delivered, with an empty topic.
    push(mqtt_test::publish("/x", "1", 0, 0, true, alias3));
    push(mqtt_test::publish("", "2", 0, 0, true, alias3));
    push(mqtt_test::publish("/y", "3", 0, 0, true, alias3));
    push(mqtt_test::publish("", "4", 0, 0, true, alias3));
    push(mqtt_test::publish("", "5", 0, 0, true, {0x23, 0x00, 0x04}));  // allowed, never bound
    for (int i = 0; i < 5; i++) EXPECT_EQ(vuro_mqtt_recv(h), 0);
    std::vector<std::string> topics;
    for (auto &r : rec.packets_of(VURO_MQTTPKT_PUBLISH)) topics.push_back(r.topic + "=" + r.payload);
    EXPECT_EQ(topics, (std::vector<std::string>{"/x=1", "/x=2", "/y=3", "/y=4", "=5"}));

    // A new connection starts with empty alias tables.
    connect_ok();
    EXPECT_EQ(vuro_mqtt_pub(h, "/t1", payload, 1, 0), 0);
    // The server forgets aliases with the connection. An empty topic here would mean nothing to
    // it, so the full name must be sent again.
    EXPECT_EQ(mqtt_test::publish_topic(of_type(sent(1), 0x30).at(0)), "/t1");
}

// The receive alias table is bounded by the maximum the client announced: an
// alias above it is a protocol error that ends the connection, and binding
// every allowed alias holds one table and one topic copy per alias.
TEST_F(MqttFake, V5ReceiveAliasesBoundedByAnnouncedMaximum) {
    use_v5();
    set_u8(VURO_MQTTOPT_AUTO_RECONNECT, 0);
    struct Case {
        uint16_t announced;
        uint16_t alias;
        bool accepted;
    };
    // An announced maximum of 0 allows no alias at all. For a maximum of 8, the cases are the last
    // allowed value, the first one above it and the largest that fits in two bytes.
    const Case cases[] = {{0, 1, false}, {8, 8, true}, {8, 9, false}, {8, 65535, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "announced " << c.announced << ", alias " << c.alias);
        vuro_mqtt_connect_props_t cprops = {};
        cprops.topic_alias_max = c.announced;
        ASSERT_EQ(vuro_mqtt_connect_with_prop(h, &cprops), 0);
        // Taken after the connect and before the first binding, so the growth counted below is the
        // alias table and its topic copies alone.
        const size_t before = fake.outstanding_allocations("MQTT");
        push(mqtt_test::publish("/big", "p", 0, 0, true,
                                {0x23, static_cast<uint8_t>(c.alias >> 8), static_cast<uint8_t>(c.alias)}));
        if (c.accepted) {
            EXPECT_EQ(vuro_mqtt_recv(h), 0);
            EXPECT_FALSE(fake.last_connection()->released);
            // Every other allowed alias too, twice: one table, one topic per alias.
            for (int round = 0; round < 2; round++) {
                for (uint16_t a = 1; a <= c.announced; a++) {
                    push(mqtt_test::publish("/t" + std::to_string(a), "p", 0, 0, true,
                                            {0x23, 0x00, static_cast<uint8_t>(a)}));
                    ASSERT_EQ(vuro_mqtt_recv(h), 0);
                }
            }
            EXPECT_EQ(fake.outstanding_allocations("MQTT"), before + 1 + c.announced);
        } else {
            EXPECT_EQ(vuro_mqtt_recv(h), VURO_MQTT_ERR_PUBLISH_MALFORMED);
            EXPECT_TRUE(fake.last_connection()->released);
            // Topic Alias invalid is said before the connection is closed.
            auto discs = of_type(sent_last(), 0xE0);
            ASSERT_EQ(discs.size(), 1u);
            // The DISCONNECT body is the single reason byte 0x94, without a property length.
            EXPECT_EQ(discs[0].body, (Bytes{0x94}));
        }
    }
    // Only the accepted case delivers: "/big" once and two rounds of eight topics, 17 messages in
    // all.
    EXPECT_EQ(rec.packets_of(VURO_MQTTPKT_PUBLISH).size(), 1u + 2u * 8u);
}

// A publish refused by the size check or by a pending packet identifier was
// never seen by the server: it must not leave an alias binding behind.
TEST_F(MqttFake, V5RefusedPublishBindsNoAlias) {
    use_v5({0x22, 0x00, 0x05});
    connect_ok();
    // 262140 payload bytes plus topic and header exceed the largest packet, so this publish fails
    // after its topic is known but before anything is sent.
    const std::vector<uint8_t> huge(262140, 'h');
    const uint8_t small[] = {'s'};
    EXPECT_EQ(vuro_mqtt_pub(h, "/size", huge.data(), static_cast<uint32_t>(huge.size()), 0),
              VURO_MQTT_ERR_PACKET_TOO_LARGE);
    ASSERT_EQ(vuro_mqtt_pub(h, "/held", small, 1, 1), 1);  // stays unacknowledged
    internal()->packet_id = 0;                             // the next identifier collides
    EXPECT_EQ(vuro_mqtt_pub(h, "/pending", small, 1, 1), VURO_MQTT_ERR_PACKET_ID_PENDING);
    for (const char *t : {"/size", "/pending"}) {
        // Sent with QoS 0, because sent_alias expects no packet identifier in the body. Had the
        // refused call kept its binding, the topic would be empty and the server could not resolve
        // it.
        ASSERT_EQ(vuro_mqtt_pub(h, t, small, 1, 0), 0);
        const Packet last = of_type(sent(0), 0x30).back();
        EXPECT_EQ(mqtt_test::publish_topic(last), t) << "first publish actually sent binds the alias";
        EXPECT_NE(sent_alias(last), 0) << t;
    }
}

// Properties given with a length but no bytes are refused, not read through
// a null pointer.
TEST_F(MqttFake, V5PropertyWithLengthAndNoDataIsRefused) {
    use_v5();
    connect_ok();
    const uint8_t payload[] = {'x'};
    // Runs twice, with a length of 5 and null data first in the response topic and then in the
    // correlation data.
    for (int field = 0; field < 2; field++) {
        vuro_mqtt_pub_props_t props = {};
        (field == 0 ? props.response_topic : props.correlation_data).len = 5;
        EXPECT_EQ(vuro_mqtt_pub_with_prop(h, "/t", payload, 1, 1, &props), VURO_MQTT_ERR_USER_PROP_NO_DATA)
            << field;
    }
    vuro_mqtt_bytes_t reason = {7, nullptr};
    vuro_mqtt_disconnect_props_t dprops = {};
    dprops.reason_string = &reason;
    EXPECT_EQ(vuro_mqtt_disconnect_with_prop(h, 0, &dprops), VURO_MQTT_ERR_USER_PROP_NO_DATA);
    // The check comes before any effect: nothing was sent, the connection was not closed with a
    // DISCONNECT, and the QoS 1 publish was not stored for resending.
    EXPECT_EQ(count_sent(0, 0x30), 0u);
    EXPECT_EQ(count_sent(0, 0xE0), 0u);
    EXPECT_EQ(internal()->resend_count, 0u);
}

TEST_F(MqttFake, V5FlowControlLimitsUnacknowledgedPublishes) {
    use_v5();
    set_u8(VURO_MQTTOPT_FLOW_CONTROL, 1);
    connect_ok();
    const uint8_t payload[] = {'x'};
    // Ten publishes may wait for their PUBACK. The eleventh is refused without using up an
    // identifier, which is why the next accepted one returns 11.
    for (int i = 1; i <= 10; i++) EXPECT_EQ(vuro_mqtt_pub(h, "/t", payload, 1, 1), i);
    EXPECT_EQ(vuro_mqtt_pub(h, "/t", payload, 1, 1), VURO_MQTT_ERR_NO_SEND_QUOTA);
    EXPECT_EQ(vuro_mqtt_pub(h, "/t", payload, 1, 0), 0);  // QoS 0 is not limited
    // Three PUBACKs arrive but only identifier 1 was pending, and only once. One unit comes back,
    // so one more publish is accepted and the next is refused.
    push({0x40, 0x03, 0x00, 0x01, 0x00});                 // MQTT 5.0 PUBACK with reason code
    push(mqtt_test::puback(1));                           // repeated: gives nothing back
    push(mqtt_test::puback(77));                          // unknown: gives nothing back
    for (int i = 0; i < 3; i++) EXPECT_EQ(vuro_mqtt_recv(h), 0);
    EXPECT_EQ(vuro_mqtt_pub(h, "/t", payload, 1, 1), 11);
    EXPECT_EQ(vuro_mqtt_pub(h, "/t", payload, 1, 1), VURO_MQTT_ERR_NO_SEND_QUOTA);
}

// A PUBACK handled while its publish is still inside the send (the receive
// thread is faster than the publisher) gives its unit back exactly once.
TEST_F(MqttFake, V5SendQuotaExactWhenPubackOvertakesThePublish) {
    use_v5();
    set_u8(VURO_MQTTOPT_FLOW_CONTROL, 1);
    connect_ok();
    bool in_send = false;
    // The hook runs inside the client's send, so the PUBACK is queued and handled before
    // vuro_mqtt_pub has returned. The flag stops it from recursing if the nested recv sends
    // something itself.
    fake.set_on_send([&](tarsio_test::FakeConnection &c, const uint8_t *d, size_t n) {
        if (d[0] != 0x32 || in_send) return;
        auto pk = mqtt_test::split_packets(Bytes(d, d + n));
        // The identifier follows the topic: for "/t" the topic takes 2 + 2 bytes, so it is read
        // from body bytes 4 and 5.
        const size_t id_pos = 2u + ((pk[0].body[0] << 8) | pk[0].body[1]);
        c.push_data(
            mqtt_test::puback(static_cast<uint16_t>((pk[0].body[id_pos] << 8) | pk[0].body[id_pos + 1])));
        in_send = true;
        EXPECT_EQ(vuro_mqtt_recv(h), 0);  // the PUBACK, before the publish has returned
        in_send = false;
    });
    const uint8_t payload[] = {'x'};
    // A hundred publishes are ten times the quota of 10. If a unit were lost each time, the
    // eleventh would already be refused.
    for (int i = 0; i < 100; i++) ASSERT_GT(vuro_mqtt_pub(h, "/t", payload, 1, 1), 0);
    ASSERT_EQ(internal()->resend_count, 0u);
    // Without the hook nothing is acknowledged any more, so the loop ends when the quota is used
    // up. Accepting more than 10 would mean that some units had been given back twice.
    fake.set_on_send(nullptr);
    int accepted = 0;
    while (vuro_mqtt_pub(h, "/t", payload, 1, 1) > 0) accepted++;
    EXPECT_EQ(accepted, 10);
}

// The CONNACK reaches the receive handler after the connect released its
// locks, on every way of connecting: the handler may use the handle.
TEST_F(MqttFake, V5ConnackHandlerMayCallIntoTheHandle) {
    use_v5();
    // Static because the handler must capture nothing to convert to a plain function pointer,
    // which the unary plus below does. It is cleared because it would outlive a repeated run of
    // the test.
    static std::vector<int32_t> results;  // the user context stays the event recorder's
    results.clear();
    auto handler = [](void *hh, const vuro_mqtt_packet_t *p, void *) {
        if (p->type != VURO_MQTTPKT_CONNACK) return;
        uint16_t keepalive = 60;
        const uint8_t payload[] = {'c'};
        results.push_back(vuro_mqtt_setopt(hh, VURO_MQTTOPT_KEEPALIVE_S, &keepalive));
        results.push_back(vuro_mqtt_pub(hh, "/hello", payload, 1, 1));
        results.push_back(vuro_mqtt_sub(hh, "/cmd", nullptr, 1, nullptr));
    };
    ASSERT_EQ(vuro_mqtt_setopt(h, VURO_MQTTOPT_DEFAULT_RECV_HANDLER, reinterpret_cast<void *>(+handler)), 0);

    // A deadlock would hang the test: fail it loudly instead.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    // Only another thread can notice the deadlock, since the test thread would be stuck inside
    // recv or connect. It aborts the process because a stuck thread cannot be made to return.
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mu);
        if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; })) {
            fprintf(stderr, "a call from the CONNACK handler deadlocked the handle\n");
            std::abort();
        }
    });
    connect_ok();  // the application's connect
    peer_close();
    EXPECT_LT(vuro_mqtt_recv(h), 0);
    EXPECT_EQ(vuro_mqtt_recv(h), 0);  // automatic reconnect
    // Sets the count of lost heartbeats above the limit of three, so the next recv takes the
    // heartbeat path without waiting for pings.
    internal()->heartbeat_lost = 9;
    EXPECT_EQ(vuro_mqtt_recv(h), 0);  // reconnect after lost heartbeats
    {
        // The flag is set under the mutex, so the watchdog cannot check it and then miss the
        // notification.
        std::lock_guard<std::mutex> lock(mu);
        done = true;
    }
    cv.notify_all();
    watchdog.join();

    // Three connects with three calls each. Within a group, setopt returns 0, while publish and
    // subscribe return their packet identifiers, which are above zero.
    ASSERT_EQ(results.size(), 9u);
    for (size_t i = 0; i < results.size(); i += 3) {
        EXPECT_EQ(results[i], 0) << i;
        EXPECT_GT(results[i + 1], 0) << i;
        EXPECT_GT(results[i + 2], 0) << i;
    }
    EXPECT_EQ(fake.connection_count(), 3u);
    for (size_t c = 0; c < 3; c++) {
        EXPECT_EQ(count_sent(c, 0x30), 1u) << c;
        EXPECT_EQ(count_sent(c, 0x80), 1u) << c;
    }
}

TEST_F(MqttFake, V5PropertiesAreValidatedBeforeSending) {
    connect_ok();
    uint8_t data[130] = {0};
    // The key length of 129 is over the limit, while the buffer behind it has 130 bytes, so the
    // length is refused for its value and not for missing data.
    vuro_mqtt_user_prop_t too_long = {{129, data}, {1, data}};
    vuro_mqtt_pub_props_t props = {};
    props.user_property[0] = &too_long;
    // Under 3.1.1 the protocol version is reported first, although the property is too long as
    // well.
    EXPECT_EQ(vuro_mqtt_pub_with_prop(h, "/t", data, 1, 0, &props), VURO_MQTT_ERR_NOT_V5);
    use_v5();
    connect_ok();
    EXPECT_EQ(vuro_mqtt_pub_with_prop(h, "/t", data, 1, 0, &props), VURO_MQTT_ERR_USER_PROP_TOO_LONG);
    EXPECT_EQ(count_sent(1, 0x30), 0u);
}

// The DISCONNECT of the server is a regular packet, so recv returns 0 for it and reports the
// closed connection only from the next call on.
TEST_F(MqttFake, V5ServerDisconnectClosesOnce) {
    use_v5();
    set_u8(VURO_MQTTOPT_AUTO_RECONNECT, 0);
    // With properties, the reason code alone, and nothing at all (reason 0).
    const std::vector<std::pair<Bytes, uint8_t>> cases = {
        {{0xE0, 0x02, 0x8E, 0x00}, 0x8E}, {{0xE0, 0x01, 0x8E}, 0x8E}, {{0xE0, 0x00}, 0x00}};
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(i);
        connect_ok();
        push(cases[i].first);
        EXPECT_EQ(vuro_mqtt_recv(h), 0);
        ASSERT_EQ(rec.packets_of(VURO_MQTTPKT_SERVER_DISCONNECT).size(), i + 1);
        EXPECT_EQ(rec.packets_of(VURO_MQTTPKT_SERVER_DISCONNECT).back().reason, cases[i].second);
        EXPECT_TRUE(fake.connection(i).released);
        // Called twice to show that a closed handle raises no further DISCONNECT event; the list
        // below has exactly one for each connection.
        EXPECT_EQ(vuro_mqtt_recv(h), VURO_STATE_SYS_DEPEND_NWK_CLOSED);
        EXPECT_EQ(vuro_mqtt_recv(h), VURO_STATE_SYS_DEPEND_NWK_CLOSED);
    }
    EXPECT_EQ(rec.event_types(), (std::vector<uint32_t>{VURO_MQTTEVT_CONNECT, VURO_MQTTEVT_DISCONNECT,
                                                        VURO_MQTTEVT_RECONNECT, VURO_MQTTEVT_DISCONNECT,
                                                        VURO_MQTTEVT_RECONNECT, VURO_MQTTEVT_DISCONNECT}));
}

TEST_F(MqttFake, ProcessHooks) {
    struct Calls {
        std::vector<std::string> seen;
    } calls, other;
    // A hook gets an event, a notice or neither, which is the periodic call from process. The
    // prefix in the log tells the three apart.
    auto hook_fn = [](void *ctx, vuro_mqtt_event_info_t *ev, core_mqtt_process_data_t *notice) {
        auto *c = static_cast<Calls *>(ctx);
        if (ev != nullptr)
            c->seen.push_back("event" + std::to_string(ev->type));
        else if (notice != nullptr)
            c->seen.push_back("notice" + std::to_string(notice->type));
        else
            c->seen.push_back("tick");
    };
    core_mqtt_process_hook_t hook = {hook_fn, &calls};
    ASSERT_EQ(core_mqtt_setopt(h, CORE_MQTTOPT_ADD_PROCESS_HOOK, &hook), 0);
    connect_ok();
    vuro_mqtt_process(h);
    // Registered while connected, the new context is told of the connection at once. That is why
    // its list starts with event0, though the connect came earlier, and the old context receives
    // nothing more.
    hook.context = &other;  // same function again: context replaced, called at once
    ASSERT_EQ(core_mqtt_setopt(h, CORE_MQTTOPT_ADD_PROCESS_HOOK, &hook), 0);
    vuro_mqtt_process(h);
    ASSERT_EQ(vuro_mqtt_disconnect(h), 0);
    // Done here rather than left to later clean-up, because the last notice goes to a context that
    // lives on this function's stack.
    ASSERT_EQ(vuro_mqtt_deinit(&h), 0);
    EXPECT_EQ(calls.seen, (std::vector<std::string>{"event0", "tick"}));
    EXPECT_EQ(other.seen, (std::vector<std::string>{"event0", "tick", "event2", "notice0"}));
}

TEST_F(MqttFake, NoMemoryGrowthAcrossReconnects) {
    // An interval of 0 lets recv reconnect straight after the loss, without moving the clock.
    set_u32(VURO_MQTTOPT_RECONNECT_INTERVAL, 0);
    connect_ok();
    ASSERT_GT(vuro_mqtt_sub(h, "/keep/#", nullptr, 0, nullptr), 0);
    // Taken with the connection up and the subscription stored, since both are meant to last
    // through the loop.
    const size_t baseline = fake.outstanding_allocations();
    const uint8_t payload[] = {'x'};
    for (int i = 0; i < 100; i++) {
        ASSERT_GT(vuro_mqtt_pub(h, "/t", payload, 1, 1), 0);
        // The subscribe used identifier 1, so round i publishes with i + 2. A wrong number would
        // leave the entry stored and show up as growth.
        push(mqtt_test::puback(static_cast<uint16_t>(i + 2)));
        EXPECT_EQ(vuro_mqtt_recv(h), 0);
        peer_close();
        EXPECT_LT(vuro_mqtt_recv(h), 0);
        EXPECT_EQ(vuro_mqtt_recv(h), 0);  // reconnected
        ASSERT_EQ(fake.outstanding_allocations(), baseline) << "after reconnect " << i;
    }
    // The first connect and 100 reconnects; all but the last connection must have been released.
    EXPECT_EQ(fake.connection_count(), 101u);
    EXPECT_EQ(fake.open_connections(), 1u);
}

// The failing allocation moves one further in each round, from connect through subscribe, publish,
// receive and unsubscribe. The codes are not compared, as they depend on where it hits; the calls
// have to get through it and leave the handle usable for the next round.
TEST_F(MqttFake, EveryAllocationFailureIsReported) {
    const uint8_t payload[] = {'x'};
    for (uint64_t n = 1; n <= 40; n++) {
        SCOPED_TRACE(n);
        fake.fail_allocation(n);
        if (vuro_mqtt_connect(h) == 0) {
            vuro_mqtt_sub(h, "/a/#", nullptr, 1, nullptr);
            vuro_mqtt_pub(h, "/a/b", payload, 1, 1);
            push(mqtt_test::publish("/a/b", "x", 1, 3));
            vuro_mqtt_recv(h);
            vuro_mqtt_unsub(h, "/a/#");
            vuro_mqtt_disconnect(h);
        }
        fake.fail_allocation(0);
    }
    // Without this the test would pass even if no failure had been injected.
    EXPECT_GT(fake.failed_allocations(), 0u);
}

TEST_F(MqttFake, NetworkCodesAndWhichFailuresClose) {
    set_u8(VURO_MQTTOPT_AUTO_RECONNECT, 0);
    const uint8_t payload[] = {'x'};
    struct Case {
        const char *name;
        bool on_send;
        int32_t network;
        int32_t expected;
        bool closes;
    };
    // Codes of the port layer pass through unchanged, while unknown negative ones such as -5 and
    // -7 become the general receive or send error. A send of 0 bytes leaves the stream intact, so
    // the connection may stay.
    const Case cases[] = {
        {"peer closed on receive", false, VURO_STATE_PORT_NETWORK_RECV_CLOSED,
         VURO_STATE_PORT_NETWORK_RECV_CLOSED, true},
        {"foreign receive code", false, -5, VURO_STATE_SYS_DEPEND_NWK_RECV_ERR, true},
        {"send failed", true, VURO_STATE_PORT_NETWORK_SEND_FAILED, VURO_STATE_PORT_NETWORK_SEND_FAILED, true},
        {"foreign send code", true, -7, VURO_STATE_SYS_DEPEND_NWK_SEND_ERR, true},
        {"nothing sent in time", true, 0, VURO_STATE_SYS_DEPEND_NWK_WRITE_LESSDATA, false},
        // Half a packet on the wire would make the broker read the next one
        // from its middle: the connection must go.
        {"part of the packet sent", true, 3, VURO_STATE_SYS_DEPEND_NWK_WRITE_LESSDATA, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        connect_ok();
        {
            std::lock_guard<std::recursive_mutex> g(fake.lock());
            if (c.on_send) {
                fake.last_connection()->send_script.push_back(c.network);
            } else {
                fake.last_connection()->push_error(c.network);
            }
        }
        // QoS 0 keeps nothing for resending, so these failed publishes do not add to the resend
        // count checked at the end.
        EXPECT_EQ(c.on_send ? vuro_mqtt_pub(h, "/t", payload, 1, 0) : vuro_mqtt_recv(h), c.expected);
        EXPECT_EQ(fake.last_connection()->released, c.closes);
    }
    // A failed resend closes the connection too; the entry stays for the next one.
    connect_ok();
    ASSERT_GT(vuro_mqtt_pub(h, "/t", payload, 1, 1), 0);
    fake.advance(3000);
    {
        std::lock_guard<std::recursive_mutex> g(fake.lock());
        fake.last_connection()->send_script.push_back(VURO_STATE_PORT_NETWORK_SEND_FAILED);
    }
    // Without it, process might send a PINGREQ after the three seconds, and that would use up the
    // scripted failure meant for the resend.
    uint32_t interval = 1u << 30;  // no PINGREQ in the way
    ASSERT_EQ(vuro_mqtt_setopt(h, VURO_MQTTOPT_PING_INTERVAL, &interval), 0);
    // process returns 0 although the resend failed, so the loss has to be seen from the connection
    // and not from this result.
    EXPECT_EQ(vuro_mqtt_process(h), 0);
    EXPECT_TRUE(fake.last_connection()->released);
    EXPECT_EQ(internal()->resend_count, 1u);
}
