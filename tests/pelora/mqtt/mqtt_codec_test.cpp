// SPDX-License-Identifier: Apache-2.0
// Packet codec and MQTT 5.0 properties: boundary values, bounded parsing.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_sysdep.h"
#include "mqtt_internal.h"
#include "mqtt_test_util.h"

using mqtt_test::Bytes;

TEST(MqttCodec, VarintBoundaries) {
    struct Case {
        uint32_t value;
        uint32_t size;
    };
    // Each pair sits on either side of a seven-bit boundary: 127 is the last value that fits one
    // byte and 128 the first that needs two. 268435455 is 2^28 - 1, the largest value four groups
    // of seven bits can hold.
    const Case cases[] = {{0, 1},     {127, 1},     {128, 2},     {16383, 2},
                          {16384, 3}, {2097151, 3}, {2097152, 4}, {268435455, 4}};
    for (const Case &c : cases) {
        uint8_t buf[4] = {0};
        EXPECT_EQ(mqtt::varint_size(c.value), c.size) << c.value;
        // A wrong size stops the test here, because decoding a badly written buffer would only add
        // misleading failures.
        ASSERT_EQ(mqtt::varint_encode(buf, c.value), c.size) << c.value;
        uint32_t back = 0, used = 0;
        // The decoder is offered the whole buffer even for short values, so it has to find the end
        // from the continuation bit. For 127 it must report one byte used although three zero
        // bytes follow.
        ASSERT_EQ(mqtt::varint_decode(buf, 4, &back, &used), 0);
        EXPECT_EQ(back, c.value);
        EXPECT_EQ(used, c.size);
    }
    // Five bytes are available, so this must fail on the four-byte limit and not for lack of
    // input: the fourth byte still has its continuation bit set.
    const uint8_t five[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x01};
    uint32_t v = 0, used = 0;
    EXPECT_EQ(mqtt::varint_decode(five, sizeof(five), &v, &used), VURO_MQTT_ERR_MALFORMED_LENGTH);
    const uint8_t cut[] = {0x80, 0x80};  // continuation past the available bytes
    EXPECT_EQ(mqtt::varint_decode(cut, sizeof(cut), &v, &used), VURO_MQTT_ERR_MALFORMED_LENGTH);
}

class MqttProps : public ::testing::Test {
   protected:
    void SetUp() override {
        // The port table goes in before the handle is created, so that the handle's own allocation
        // is counted by the fake.
        vuro_sysdep_set_portfile(fake.table());
        h = static_cast<mqtt::Handle *>(vuro_mqtt_init());
        ASSERT_NE(h, nullptr);
    }
    void TearDown() override {
        // The deinit call takes the address of a void pointer, hence the local copy; h itself
        // keeps its old value afterwards.
        void *p = h;
        EXPECT_EQ(vuro_mqtt_deinit(&p), 0);
        // This leak check runs after every test of the fixture, so a test that parses user
        // properties successfully must release them before it returns.
        EXPECT_EQ(fake.outstanding_allocations("MQTT"), 0u);
    }
    // avail counts the bytes from the start of block, length prefix included. The block and prefix
    // lengths reported back are dropped.
    int32_t parse(const Bytes &block, mqtt::Props *p, uint32_t avail) {
        uint32_t len = 0, prefix = 0;
        return mqtt::props_parse(h, block.data(), p, &len, &prefix, avail);
    }
    tarsio_test::FakeSysdep fake;
    mqtt::Handle *h = nullptr;
};

TEST_F(MqttProps, EncodeThenParseRoundTrip) {
    uint8_t k[] = {'k'}, v[] = {'v', 'w'}, rt[] = {'/', 'r'}, cd[] = {1, 2, 3};
    vuro_mqtt_user_prop_t up = {{1, k}, {2, v}};
    mqtt::Props in = {};
    // The entry goes in at index 3 but is read back at index 0, since the gaps are not sent.
    in.user_property[3] = &up;  // null entries are skipped
    in.topic_alias_max = 7;
    in.topic_alias = 0x1234;
    in.response_topic = {2, rt};
    in.correlation_data = {3, cd};
    in.subscription_id = 268435455;
    const uint32_t len = mqtt::props_length(&in);
    // Terms follow the order of the assignments above; each starts with one identifier byte. The
    // user property takes 1 + (2 + 1) + (2 + 2) = 8, and the total is 30. Fields left at zero must
    // add nothing.
    EXPECT_EQ(len, (1 + 2 + 5) + 3 + 3 + (2 + 3) + (3 + 3) + (1 + 4));
    uint8_t prefix[4];
    const uint32_t prefix_len = mqtt::varint_encode(prefix, len);
    Bytes buf(prefix_len + len);
    uint32_t pos = 0;
    mqtt::props_encode(buf.data(), &pos, &in, prefix, prefix_len);
    // Prefix and body together are 1 + 30 = 31 bytes. Parsing is pointless if the encoder stopped
    // short of that or ran past it.
    ASSERT_EQ(pos, buf.size());

    mqtt::Props out;
    ASSERT_EQ(parse(buf, &out, static_cast<uint32_t>(buf.size())), 0);
    EXPECT_EQ(out.topic_alias_max, 7);
    EXPECT_EQ(out.topic_alias, 0x1234);
    EXPECT_EQ(out.subscription_id, 268435455u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out.response_topic.value), out.response_topic.len), "/r");
    ASSERT_NE(out.user_property[0], nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out.user_property[0]->value.value), 2), "vw");
    EXPECT_EQ(out.max_qos, 2);  // defaults of a received set
    EXPECT_EQ(out.wildcard_available, 1);
    mqtt::props_release_user(h, &out);
}

TEST_F(MqttProps, ParseRefusesBadBlocks) {
    // One Props is reused with no release between calls, so a failed parse must leave nothing for
    // the caller to free; TearDown would count it. In the second and third cases the packet holds
    // all four bytes, so the limit that trips is the end of the declared block.
    mqtt::Props p;
    // Declared length 10, only 3 bytes follow in the packet.
    EXPECT_EQ(parse({10, 0x23, 0, 1}, &p, 4), VURO_MQTT_ERR_PROP_TOO_LONG);
    // A property whose value runs past the declared block.
    EXPECT_EQ(parse({2, 0x23, 0, 1}, &p, 4), VURO_MQTT_ERR_PROP_TOO_LONG);
    // A text length pointing past the block.
    EXPECT_EQ(parse({3, 0x08, 0, 9}, &p, 4), VURO_MQTT_ERR_PROP_TOO_LONG);
    // Here the sizes agree, three bytes declared and three present, so only the identifier 0x04
    // can cause the refusal.
    EXPECT_EQ(parse({3, 0x04, 0, 0}, &p, 4), VURO_MQTT_ERR_PROP_UNKNOWN);
    EXPECT_EQ(parse({0x80, 0x80, 0x80, 0x80, 0x01}, &p, 5), VURO_MQTT_ERR_MALFORMED_LENGTH);
    // The assigned client identifier copy is released on a later failure.
    EXPECT_EQ(parse({7, 0x12, 0, 1, 'x', 0x04, 0, 0}, &p, 8), VURO_MQTT_ERR_PROP_UNKNOWN);
}

TEST_F(MqttProps, KeepsTwentyUserPropertiesWithKeys) {
    Bytes list;
    // Key length 0, then a one-byte value. The entry is well formed but must not take a slot,
    // otherwise the keys checked below would all shift by one.
    Bytes empty_key = {0x26, 0, 0, 0, 1, 'e'};
    list.insert(list.end(), empty_key.begin(), empty_key.end());
    // Keys run from 'a' to 'u'. With twenty slots the last entry has no place, yet the parse must
    // still succeed.
    for (int i = 0; i < 21; i++) {
        Bytes one = {0x26, 0, 1, static_cast<uint8_t>('a' + i), 0, 1, 'v'};
        list.insert(list.end(), one.begin(), one.end());
    }
    Bytes block;
    // The list is 6 + 21 * 7 = 153 bytes, so the prefix itself takes two bytes, 0x99 0x01.
    mqtt_test::put_varint(block, static_cast<uint32_t>(list.size()));
    block.insert(block.end(), list.begin(), list.end());
    mqtt::Props p;
    ASSERT_EQ(parse(block, &p, static_cast<uint32_t>(block.size())), 0);
    for (int i = 0; i < VURO_MQTT_USER_PROP_MAX; i++) {
        ASSERT_NE(p.user_property[i], nullptr);
        EXPECT_EQ(p.user_property[i]->key.value[0], 'a' + i);
    }
    mqtt::props_release_user(h, &p);
    EXPECT_EQ(fake.outstanding_allocations("MQTT"), 1u);  // the handle alone
}

TEST(MqttPropsValidate, Limits) {
    // One byte more than the longest accepted text, so the 129 cases still point at real storage.
    uint8_t data[129] = {0};
    struct Case {
        uint16_t klen;
        uint8_t *key;
        uint16_t vlen;
        uint8_t *value;
        uint32_t sub_id;
        int32_t expected;
    };
    // Key and value are pushed over the 128 limit separately, so a check missing on one side shows
    // up. The last two rows straddle the largest four-byte varint.
    const Case cases[] = {
        {128, data, 128, data, 0, 0},
        {129, data, 1, data, 0, VURO_MQTT_ERR_USER_PROP_TOO_LONG},
        {1, data, 129, data, 0, VURO_MQTT_ERR_USER_PROP_TOO_LONG},
        {1, nullptr, 1, data, 0, VURO_MQTT_ERR_USER_PROP_NO_DATA},
        {1, data, 1, nullptr, 0, VURO_MQTT_ERR_USER_PROP_NO_DATA},
        {1, data, 1, data, 268435455, 0},
        {1, data, 1, data, 268435456, VURO_MQTT_ERR_SUB_ID_TOO_LARGE},
    };
    for (const Case &c : cases) {
        vuro_mqtt_user_prop_t up = {{c.klen, c.key}, {c.vlen, c.value}};
        mqtt::Props p = {};
        p.user_property[0] = &up;
        p.subscription_id = c.sub_id;
        EXPECT_EQ(mqtt::props_validate(&p), c.expected) << c.klen << "/" << c.vlen << "/" << c.sub_id;
    }
}

TEST(MqttTopics, FilterRules) {
    struct Case {
        const char *filter;
        int32_t expected;
    };
    // A filter must start with a slash, '+' and '#' must each fill a whole level, and '#' may only
    // be the last level.
    const Case cases[] = {{"a/b", VURO_MQTT_ERR_TOPIC_INVALID},
                          {"/a/#", 0},
                          {"/a/#/b", VURO_MQTT_ERR_TOPIC_INVALID},
                          {"/+", 0},
                          {"/a+", VURO_MQTT_ERR_TOPIC_INVALID},
                          {"/+a", VURO_MQTT_ERR_TOPIC_INVALID},
                          {"/a/+/c", 0},
                          {"/#", 0},
                          {"/a#", VURO_MQTT_ERR_TOPIC_INVALID}};
    for (const Case &c : cases) {
        EXPECT_EQ(mqtt::topic_filter_check(c.filter, static_cast<uint32_t>(strlen(c.filter))), c.expected)
            << c.filter;
    }
}

TEST(MqttTopics, Matching) {
    struct Case {
        const char *filter;
        const char *topic;
        bool match;
    };
    // '+' stands for exactly one level, so the extra "x" level in the second case puts "thing" out
    // of step. '#' also matches its parent, "/a", but "/ab" fails because comparison is by level
    // and not by prefix.
    const Case cases[] = {
        {"/sys/+/+/thing/event/+/post_reply", "/sys/pk/dn/thing/event/property/post_reply", true},
        {"/sys/+/+/thing/event/+/post_reply", "/sys/pk/dn/x/thing/event/property/post_reply", false},
        {"/a/+", "/a/b/c", false},
        {"/a/+", "/a/b", true},
        {"/a/#", "/a", true},
        {"/a/#", "/a/b", true},
        {"/a/#", "/a/b/c", true},
        {"/a/#", "/ab", false},
        {"/a/b", "/a/b", true},
        {"/a/b", "/a/bc", false},
        {"/a/b", "/a", false},
        {"/+/b", "/x/b", true},
    };
    for (const Case &c : cases) {
        // Filter comes first and topic second; both are a text pointer with a length, so swapping
        // them would still compile.
        EXPECT_EQ(mqtt::topic_match(c.filter, static_cast<uint32_t>(strlen(c.filter)), c.topic,
                                    static_cast<uint32_t>(strlen(c.topic))),
                  c.match)
            << c.filter << " vs " << c.topic;
    }
}
