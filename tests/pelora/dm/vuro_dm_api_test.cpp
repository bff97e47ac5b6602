// SPDX-License-Identifier: Apache-2.0
// Thing-model layer over a real MQTT handle on the fake system table: what goes
// out on the wire for each send kind, and what reaches the receive handler.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "fake_sysdep.h"
#include "vuro_core.h"
#include "vuro_dm.h"
#include "vuro_mqtt.h"

using tarsio_test::FakeSysdep;

namespace {

// Lines from the state-log hook, which has no user pointer, so they go to a global. It outlives
// each test, hence the clear in SetUp; logged() searches it.
std::vector<std::pair<int32_t, std::string>> g_logs;
std::vector<std::vector<uint8_t>> g_diags;
std::mutex g_mu;

// Matches the plain function pointer that vuro_state_set_logcb takes. The message is copied into a
// std::string, so an entry stays readable after the hook has returned.
int32_t capture_log(int32_t code, const char *message) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_logs.emplace_back(code, message);
    return 0;
}

// Keeps the payload bytes of VURO_DM_DIAG records and drops other codes, so g_diags.back() is the
// newest thing-model record even when other layers report in between.
void capture_diag(void *, uint64_t, int32_t code, uint8_t *data, uint32_t len) {
    if (code == VURO_DM_DIAG) g_diags.emplace_back(data, data + len);
}

struct Published {
    std::string topic;
    std::string payload;
};

// Splits the PUBLISH packets out of the bytes a connection sent.
std::vector<Published> publishes(const std::vector<uint8_t> &sent) {
    std::vector<Published> out;
    // The bytes must start at a packet boundary and hold whole packets, because indexes inside a
    // packet are not compared with the size. Clearing the buffer between complete sends keeps this
    // true.
    size_t i = 0;
    while (i < sent.size()) {
        uint8_t type = sent[i++];
        uint32_t len = 0;
        // MQTT's remaining length: seven bits per byte, lowest group first, with the top bit
        // saying that another byte follows. Bytes 0xC1 0x02 give 65 + (2 << 7) = 321.
        for (int shift = 0;; shift += 7) {
            uint8_t b = sent[i++];
            len |= static_cast<uint32_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0) break;
        }
        // The high nibble 3 marks a PUBLISH; the low nibble holds flags, so it is masked off
        // before the comparison.
        if ((type & 0xF0) == 0x30) {
            size_t tlen = (sent[i] << 8) | sent[i + 1];
            Published p;
            p.topic.assign(reinterpret_cast<const char *>(&sent[i + 2]), tlen);
            // A two-byte packet id sits between topic and payload when the QoS bits (0x06) are
            // non-zero. Without this skip the id would show up as the first two payload
            // characters.
            size_t body = i + 2 + tlen + ((type & 0x06) ? 2 : 0);
            p.payload.assign(reinterpret_cast<const char *>(&sent[body]), i + len - body);
            out.push_back(p);
        }
        // i still points just past the length field, so adding len lands on the next packet's
        // first byte, for skipped packet types as well.
        i += len;
    }
    return out;
}

// Builds a QoS 0 PUBLISH, the form deliver() feeds to the client. QoS 0 has no packet id, so the
// remaining length is two bytes of topic length plus topic and payload.
std::vector<uint8_t> publish_packet(const std::string &topic, const std::string &payload) {
    std::vector<uint8_t> p = {0x30};
    uint32_t len = static_cast<uint32_t>(2 + topic.size() + payload.size());
    // The inverse of the length loop in publishes(): a length of 200 leaves 72 in the low seven
    // bits, giving 0xC8 with the continuation bit, then 0x01.
    do {
        uint8_t b = len & 0x7F;
        len >>= 7;
        p.push_back(b | (len ? 0x80 : 0));
    } while (len);
    p.push_back(static_cast<uint8_t>(topic.size() >> 8));
    p.push_back(static_cast<uint8_t>(topic.size()));
    p.insert(p.end(), topic.begin(), topic.end());
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// What the receive handler saw, copied out while the record was valid.
struct Received {
    // Tells which of the other fields on_recv filled; those the record kind does not have stay
    // empty or zero.
    uint32_t type;
    std::string product_key, device_name, rrpc_id, service_id, params, message;
    uint64_t msg_id = 0;
    uint32_t code = 0;
};

// Fixture that connects a real MQTT client over the fake network and binds a thing-model handle to
// it. Tests push records through dm_ and read the wire with sent(), or feed a packet with
// deliver() and read received_.
class DmTest : public ::testing::Test {
   protected:
    void SetUp() override {
        g_logs.clear();
        g_diags.clear();
        // The fake table has to be in place before either handle is created, so that their memory
        // and network calls go through it and the allocation count in TearDown covers them.
        vuro_sysdep_set_portfile(fake_.table());
        vuro_state_set_logcb(capture_log);
        core_diag_set_cb(nullptr, capture_diag);
        mqtt_ = vuro_mqtt_init();
        ASSERT_NE(mqtt_, nullptr);
        vuro_mqtt_setopt(mqtt_, VURO_MQTTOPT_SERVER_HOST, const_cast<char *>("127.0.0.1"));
        vuro_mqtt_setopt(mqtt_, VURO_MQTTOPT_PRODUCT_KEY, const_cast<char *>("a1PK"));
        vuro_mqtt_setopt(mqtt_, VURO_MQTTOPT_DEVICE_NAME, const_cast<char *>("dev1"));
        vuro_mqtt_setopt(mqtt_, VURO_MQTTOPT_DEVICE_SECRET, const_cast<char *>("s3cret"));
        // A CONNACK with return code 0, meaning accepted. It is queued before the connect call
        // because that call waits for the broker's answer.
        fake_.script_connection().push_data(std::vector<uint8_t>{0x20, 0x02, 0x00, 0x00});
        ASSERT_EQ(vuro_mqtt_connect(mqtt_), 0);
        conn_ = fake_.last_connection();
        // Drops the bytes of the connect handshake, so sent() starts with what the thing-model
        // layer writes.
        conn_->sent.clear();

        dm_ = vuro_dm_init();
        ASSERT_NE(dm_, nullptr);
        ASSERT_EQ(vuro_dm_setopt(dm_, VURO_DMOPT_MQTT_HANDLE, mqtt_), 0);
        ASSERT_EQ(vuro_dm_setopt(dm_, VURO_DMOPT_RECV_HANDLER, reinterpret_cast<void *>(&DmTest::on_recv)),
                  0);
        // The handler is a static function, so the fixture travels as user data and on_recv casts
        // it back to reach received_.
        ASSERT_EQ(vuro_dm_setopt(dm_, VURO_DMOPT_USERDATA, this), 0);
    }

    // Releases the thing-model handle before the MQTT handle it is bound to. The null checks cover
    // a SetUp that stopped early and a test that has already destroyed a handle itself.
    void TearDown() override {
        if (dm_ != nullptr) {
            EXPECT_EQ(vuro_dm_deinit(&dm_), 0);
        }
        if (mqtt_ != nullptr) {
            EXPECT_EQ(vuro_mqtt_deinit(&mqtt_), 0);
        }
        core_diag_set_cb(nullptr, nullptr);
        vuro_state_set_logcb(nullptr);
        // Has to come after both deinit calls: anything still counted here is memory that a handle
        // did not give back.
        EXPECT_EQ(fake_.outstanding_allocations(), 0u);
    }

    // Flattens the per-kind record into one Received, so tests can compare plain strings. The
    // switch must read the member of data that belongs to the type.
    static void on_recv(void *, const vuro_dm_recv_t *recv, void *userdata) {
        auto *self = static_cast<DmTest *>(userdata);
        Received r;
        r.type = recv->type;
        r.product_key = recv->product_key;
        r.device_name = recv->device_name;
        switch (recv->type) {
            case VURO_DMRECV_GENERIC_REPLY: {
                const auto &g = recv->data.generic_reply;
                r.msg_id = g.msg_id;
                r.code = g.code;
                // The text is copied by its length, since it may be a slice of a larger buffer
                // with no terminator of its own.
                r.params.assign(g.data, g.data_len);
                if (g.message != nullptr) r.message.assign(g.message, g.message_len);
                break;
            }
            case VURO_DMRECV_PROPERTY_SET:
                r.msg_id = recv->data.property_set.msg_id;
                r.params.assign(recv->data.property_set.params, recv->data.property_set.params_len);
                break;
            case VURO_DMRECV_ASYNC_SERVICE_INVOKE: {
                const auto &a = recv->data.async_service_invoke;
                r.msg_id = a.msg_id;
                r.service_id = a.service_id;
                r.params.assign(a.params, a.params_len);
                break;
            }
            case VURO_DMRECV_SYNC_SERVICE_INVOKE: {
                const auto &s = recv->data.sync_service_invoke;
                r.msg_id = s.msg_id;
                r.rrpc_id = s.rrpc_id;
                r.service_id = s.service_id;
                r.params.assign(s.params, s.params_len);
                break;
            }
            case VURO_DMRECV_RAW_SYNC_SERVICE_INVOKE: {
                const auto &s = recv->data.raw_service_invoke;
                r.rrpc_id = s.rrpc_id;
                r.params.assign(reinterpret_cast<const char *>(s.data), s.data_len);
                break;
            }
            // Other types are read as raw_data, which is right for VURO_DMRECV_RAW_DATA. A new
            // kind with a different layout needs its own case above.
            default:
                r.params.assign(reinterpret_cast<const char *>(recv->data.raw_data.data),
                                recv->data.raw_data.data_len);
                break;
        }
        self->received_.push_back(r);
    }

    // Queues one PUBLISH on the fake connection and runs one receive call, which invokes on_recv
    // before it returns, so received_ can be checked straight away. A failed assertion here leaves
    // this helper, not the calling test.
    void deliver(const std::string &topic, const std::string &payload) {
        fake_.deliver(conn_->index, publish_packet(topic, payload));
        ASSERT_GE(vuro_mqtt_recv(mqtt_), 0);
    }

    // Parses the whole buffer again on each call, so the result covers everything since
    // conn_->sent was last cleared.
    std::vector<Published> sent() { return publishes(conn_->sent); }

    bool logged(const std::string &text) {
        for (const auto &l : g_logs) {
            if (l.second.find(text) != std::string::npos) return true;
        }
        return false;
    }

    FakeSysdep fake_;
    tarsio_test::FakeConnection *conn_ = nullptr;
    void *mqtt_ = nullptr;
    void *dm_ = nullptr;
    std::vector<Received> received_;
};

// Writable arrays, because the record fields take char *; string literals need a const_cast in the
// same place.
char kParams[] = "{\"a\":1}";
char kData[] = "{}";

// Sends the five request kinds through one handle. The topic depends on the kind, while the
// envelope, the id sequence and the diagnostic record follow the same pattern throughout.
TEST_F(DmTest, RequestsCarryTheirTopicEnvelopeAndSuccessiveIds) {
    struct Case {
        uint32_t type;
        const char *topic;
    } cases[] = {
        {VURO_DMSEND_PROPERTY_POST, "/sys/a1PK/dev1/thing/event/property/post"},
        {VURO_DMSEND_EVENT_POST, "/sys/a1PK/dev1/thing/event/OnMatched/post"},
        {VURO_DMSEND_GET_DESIRED, "/sys/a1PK/dev1/thing/property/desired/get"},
        {VURO_DMSEND_DELETE_DESIRED, "/sys/a1PK/dev1/thing/property/desired/delete"},
        {VURO_DMSEND_PROPERTY_BATCH_POST, "/sys/a1PK/dev1/thing/event/property/batch/post"},
    };
    // Negative until the first send, so the check for consecutive ids starts with the second
    // request and the first id may be any positive number.
    int32_t previous = -1;
    for (const auto &c : cases) {
        conn_->sent.clear();
        vuro_dm_send_msg_t msg{};
        msg.type = c.type;
        // An event post has an event id besides its params, and that id becomes a segment of the
        // topic, so it needs its own branch.
        if (c.type == VURO_DMSEND_EVENT_POST) {
            msg.data.event_post.event_id = const_cast<char *>("OnMatched");
            msg.data.event_post.params = kParams;
        } else {
            msg.data.property_post.params = kParams;  // same layout for every params-only kind
        }
        int32_t id = vuro_dm_send(dm_, &msg);
        ASSERT_GT(id, 0) << c.topic;
        if (previous > 0) {
            EXPECT_EQ(id, previous + 1);
        }
        previous = id;
        auto out = sent();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].topic, c.topic);
        // The id is written as a quoted string and params is inserted as given. The ack is 1
        // because this test leaves VURO_DMOPT_POST_REPLY unset.
        EXPECT_EQ(out[0].payload, "{\"id\":\"" + std::to_string(id) +
                                      "\",\"version\":\"1.0\",\"params\":{\"a\":1},\"sys\":{\"ack\":1}}");
        ASSERT_FALSE(g_diags.empty());
        const auto &d = g_diags.back();
        // The seven leading bytes are the same for all five kinds; the last four are the message
        // id, high byte first, so id 258 would end in 00 00 01 02.
        std::vector<uint8_t> want = {0x00,
                                     0x30,
                                     0x01,
                                     0x00,
                                     0x00,
                                     0x31,
                                     0x04,
                                     static_cast<uint8_t>(id >> 24),
                                     static_cast<uint8_t>(id >> 16),
                                     static_cast<uint8_t>(id >> 8),
                                     static_cast<uint8_t>(id)};
        EXPECT_EQ(d, want);
    }
}

TEST_F(DmTest, PostReplyFlagZeroWritesAckZero) {
    uint8_t off = 0;
    ASSERT_EQ(vuro_dm_setopt(dm_, VURO_DMOPT_POST_REPLY, &off), 0);
    vuro_dm_send_msg_t msg{};
    msg.type = VURO_DMSEND_PROPERTY_POST;
    msg.data.property_post.params = kParams;
    int32_t id = vuro_dm_send(dm_, &msg);
    ASSERT_GT(id, 0);
    EXPECT_NE(sent().at(0).payload.find("\"sys\":{\"ack\":0}"), std::string::npos);
}

TEST_F(DmTest, RepliesAndRawDataUseTheRecordsIdsAndTopics) {
    // Zeroed records leave product_key and device_name null, and the topics then carry the names
    // set on the MQTT handle.
    vuro_dm_send_msg_t m[5]{};
    m[0].type = VURO_DMSEND_PROPERTY_SET_REPLY;
    m[0].data.property_set_reply = {7, 200, kData};
    m[1].type = VURO_DMSEND_ASYNC_SERVICE_REPLY;
    // The largest unsigned 64-bit id must come out with all its digits; formatted as a signed
    // number it would read -1.
    m[1].data.async_service_reply = {18446744073709551615ull, const_cast<char *>("Reboot"), 460, kData};
    m[2].type = VURO_DMSEND_SYNC_SERVICE_REPLY;
    m[2].data.sync_service_reply = {12, const_cast<char *>("R42"), const_cast<char *>("SyncFacePictures"),
                                    200, kData};
    m[3].type = VURO_DMSEND_RAW_DATA;
    // The length is explicit because the data is binary. The \x02 escape ends at 'r', which is no
    // hex digit; a following letter from a to f would be absorbed into it.
    m[3].data.raw_data = {reinterpret_cast<uint8_t *>(const_cast<char *>("\x01\x02raw")), 5};
    m[4].type = VURO_DMSEND_RAW_SERVICE_REPLY;
    // Names given in the record replace those of the handle in the topic, as the expected
    // otherPK/otherDN shows.
    m[4].product_key = const_cast<char *>("otherPK");
    m[4].device_name = const_cast<char *>("otherDN");
    m[4].data.raw_service_reply = {const_cast<char *>("R9"), reinterpret_cast<uint8_t *>(kData), 2};
    // Replies and raw data return 0 on success, unlike requests, which return the new message id.
    for (auto &msg : m) ASSERT_EQ(vuro_dm_send(dm_, &msg), 0);

    auto out = sent();
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0].topic, "/sys/a1PK/dev1/thing/service/property/set_reply");
    EXPECT_EQ(out[0].payload, "{\"id\":\"7\",\"code\":200,\"data\":{}}");
    EXPECT_EQ(out[1].topic, "/sys/a1PK/dev1/thing/service/Reboot_reply");
    EXPECT_EQ(out[1].payload, "{\"id\":\"18446744073709551615\",\"code\":460,\"data\":{}}");
    // A sync reply goes out under the /ext/rrpc/ prefix with its rrpc id and has no _reply suffix,
    // while the async reply above has the suffix and no prefix.
    EXPECT_EQ(out[2].topic, "/ext/rrpc/R42/sys/a1PK/dev1/thing/service/SyncFacePictures");
    EXPECT_EQ(out[2].payload, "{\"id\":\"12\",\"code\":200,\"data\":{}}");
    EXPECT_EQ(out[3].topic, "/sys/a1PK/dev1/thing/model/up_raw");
    EXPECT_EQ(out[3].payload, std::string("\x01\x02raw", 5));
    EXPECT_EQ(out[4].topic, "/ext/rrpc/R9/sys/otherPK/otherDN/thing/model/down_raw");
    EXPECT_EQ(out[4].payload, "{}");
}

TEST_F(DmTest, InvalidRecordsAreRefusedBeforeAnythingIsSent) {
    // The table is zeroed, so a pointer that a case does not set is null. Cases 4 to 6 rely on
    // this for their missing params, data and rrpc id.
    struct Case {
        vuro_dm_send_msg_t msg;
        int32_t code;
    } cases[7]{};
    cases[0].msg.type = 10;
    cases[0].code = VURO_STATE_USER_INPUT_OUT_RANGE;
    cases[1].msg.type = VURO_DMSEND_SYNC_SERVICE_REPLY;
    cases[1].msg.data.sync_service_reply = {1, nullptr, const_cast<char *>("S"), 200, kData};
    cases[1].code = VURO_DM_ERR_NO_RRPC_ID;
    cases[2].msg.type = VURO_DMSEND_SYNC_SERVICE_REPLY;
    cases[2].msg.data.sync_service_reply = {1, const_cast<char *>("R"), nullptr, 200, kData};
    cases[2].code = VURO_DM_ERR_NO_SERVICE_ID;
    cases[3].msg.type = VURO_DMSEND_EVENT_POST;
    cases[3].msg.data.event_post = {nullptr, kParams};
    cases[3].code = VURO_DM_ERR_NO_EVENT_ID;
    cases[4].msg.type = VURO_DMSEND_PROPERTY_POST;
    cases[4].code = VURO_DM_ERR_NO_PARAMS;
    cases[5].msg.type = VURO_DMSEND_PROPERTY_SET_REPLY;
    cases[5].code = VURO_DM_ERR_NO_DATA;
    cases[6].msg.type = VURO_DMSEND_RAW_SERVICE_REPLY;
    cases[6].code = VURO_DM_ERR_NO_RRPC_ID;
    for (const auto &c : cases) EXPECT_EQ(vuro_dm_send(dm_, &c.msg), c.code) << c.msg.type;
    // One check after the loop is enough: the buffer was empty after SetUp, so a PUBLISH from any
    // of the seven cases would still be in it.
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(vuro_dm_send(nullptr, &cases[0].msg), VURO_STATE_USER_INPUT_NULL_POINTER);
    EXPECT_EQ(vuro_dm_setopt(dm_, VURO_DMOPT_MAX, kData), VURO_STATE_USER_INPUT_OUT_RANGE);
}

// Delivers six topics in a fixed order and expects the records in that order, so each index into
// received_ matches a deliver call.
TEST_F(DmTest, IncomingMessagesArriveAsTypedRecords) {
    deliver("/ext/rrpc/R77/sys/a1PK/dev1/thing/service/SyncFacePictures",
            "{\"id\":\"123\",\"version\":\"1.0\",\"params\":{\"url\":\"x\"}}");
    // This payload has no version member and still has to arrive; the id and params are enough for
    // a service call.
    deliver("/sys/a1PK/dev1/thing/service/Reboot", "{\"id\":\"5\",\"params\":{}}");
    deliver("/sys/a1PK/dev1/thing/service/property/set", "{\"id\":\"6\",\"params\":{\"p\":2}}");
    deliver("/sys/a1PK/dev1/thing/event/OnMatched/post_reply",
            "{\"id\":\"9\",\"code\":200,\"data\":{},\"message\":\"success\"}");
    deliver("/sys/a1PK/dev1/thing/model/down_raw", "RAW");
    deliver("/ext/rrpc/R8/sys/a1PK/dev1/thing/model/down_raw", "RAWSYNC");

    ASSERT_EQ(received_.size(), 6u);
    const auto &s = received_[0];
    EXPECT_EQ(s.type, VURO_DMRECV_SYNC_SERVICE_INVOKE);
    EXPECT_EQ(s.product_key, "a1PK");
    EXPECT_EQ(s.device_name, "dev1");
    EXPECT_EQ(s.rrpc_id, "R77");
    EXPECT_EQ(s.service_id, "SyncFacePictures");
    EXPECT_EQ(s.msg_id, 123u);
    // Params is handed over as the raw JSON text of the object, not decoded.
    EXPECT_EQ(s.params, "{\"url\":\"x\"}");
    EXPECT_EQ(received_[1].type, VURO_DMRECV_ASYNC_SERVICE_INVOKE);
    EXPECT_EQ(received_[1].service_id, "Reboot");
    EXPECT_EQ(received_[2].type, VURO_DMRECV_PROPERTY_SET);
    EXPECT_EQ(received_[2].params, "{\"p\":2}");
    EXPECT_EQ(received_[3].type, VURO_DMRECV_GENERIC_REPLY);
    EXPECT_EQ(received_[3].msg_id, 9u);
    EXPECT_EQ(received_[3].code, 200u);
    EXPECT_EQ(received_[3].params, "{}");
    EXPECT_EQ(received_[3].message, "success");
    EXPECT_EQ(received_[4].type, VURO_DMRECV_RAW_DATA);
    EXPECT_EQ(received_[4].params, "RAW");
    EXPECT_EQ(received_[5].type, VURO_DMRECV_RAW_SYNC_SERVICE_INVOKE);
    EXPECT_EQ(received_[5].rrpc_id, "R8");
    EXPECT_EQ(received_[5].product_key, "a1PK");
    EXPECT_TRUE(logged("DM recv sync service invoke\r\n"));
}

// Each payload fails in its own way: a reply without code, an id that is not a number, a property
// set without params, and text that is not JSON. deliver() still expects a non-negative result, so
// a bad payload must not fail the MQTT read.
TEST_F(DmTest, MessagesThatDoNotParseAreNotDelivered) {
    deliver("/sys/a1PK/dev1/thing/event/OnMatched/post_reply", "{\"id\":\"9\",\"data\":{}}");
    deliver("/ext/rrpc/R1/sys/a1PK/dev1/thing/service/X", "{\"id\":\"abc\",\"params\":{}}");
    deliver("/sys/a1PK/dev1/thing/service/property/set", "{\"id\":\"1\"}");
    deliver("/sys/a1PK/dev1/thing/service/Reboot", "not json");
    EXPECT_TRUE(received_.empty());
    EXPECT_TRUE(logged("DM parse generic reply failed\r\n"));
    EXPECT_TRUE(logged("DM parse sync service failed\r\n"));
    EXPECT_TRUE(logged("DM parse property set failed\r\n"));
}

// Destroys the two handles in the reverse of the usual order. The thing-model handle must notice
// that its MQTT handle is gone, refuse to send, and still be freed; TearDown then finds both
// pointers null and just checks the allocations.
TEST_F(DmTest, DestroyedMqttHandleUnbindsTheLayer) {
    ASSERT_EQ(vuro_mqtt_deinit(&mqtt_), 0);
    vuro_dm_send_msg_t msg{};
    msg.type = VURO_DMSEND_PROPERTY_POST;
    msg.data.property_post.params = kParams;
    EXPECT_EQ(vuro_dm_send(dm_, &msg), VURO_DM_ERR_NO_MQTT_HANDLE);
    EXPECT_EQ(vuro_dm_deinit(&dm_), 0);
    EXPECT_EQ(dm_, nullptr);
}

// Uses no fixture because DmTest would install a table. The deinit call gets a valid pointer to a
// null handle, which is refused with the null-pointer code.
TEST(DmInit, NeedsASystemTable) {
    vuro_sysdep_set_portfile(nullptr);
    EXPECT_EQ(vuro_dm_init(), nullptr);
    void *none = nullptr;
    EXPECT_EQ(vuro_dm_deinit(&none), VURO_STATE_USER_INPUT_NULL_POINTER);
}

}  // namespace
