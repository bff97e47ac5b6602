/* SPDX-License-Identifier: Apache-2.0 */
// Helpers of the MQTT tests: packet builders, a splitter for the bytes the
// client sent, and recorders for events and received packets.
#ifndef TARSIO_TEST_MQTT_UTIL_H
#define TARSIO_TEST_MQTT_UTIL_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "vuro_mqtt.h"

namespace mqtt_test {

using Bytes = std::vector<uint8_t>;

// Builds the raw bytes of server packets and takes apart the bytes a client sent. Lengths use the
// MQTT variable-length form, seven bits per byte with the lowest first and the top bit set while
// more follow, so 200 becomes C8 01. The packet builders put a body together and frame prefixes
// its type and length; split_packets undoes that framing. Recorder is the receiving side: attached
// to a handle, it copies events and packets under its mutex, so a test can read them while another
// thread runs the client.
inline void put_varint(Bytes &out, uint32_t v) {
    // The body runs at least once, so 0 still gives its one byte 00, which an empty property list
    // needs.
    do {
        uint8_t b = v % 128;
        v /= 128;
        if (v > 0) b |= 0x80;
        out.push_back(b);
    } while (v > 0);
}

inline void put_str(Bytes &out, const std::string &s) {
    // High byte first: "a/b" becomes 00 03 61 2F 62. The length has 16 bits, so s may hold at most
    // 65535 bytes.
    out.push_back(static_cast<uint8_t>(s.size() >> 8));
    out.push_back(static_cast<uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

inline Bytes frame(uint8_t first, const Bytes &body) {
    Bytes out{first};
    // The length counts the body alone, without the type byte or itself.
    put_varint(out, static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline Bytes connack_v3(uint8_t code) {
    return {0x20, 0x02, 0x00, code};
}

// MQTT 5.0 CONNACK; props is the encoded property list without its length.
inline Bytes connack_v5(uint8_t flags, uint8_t code, const Bytes &props = {}) {
    Bytes body{flags, code};
    // Written even when there are no properties: flags 0 and code 0 give 20 03 00 00 00.
    put_varint(body, static_cast<uint32_t>(props.size()));
    body.insert(body.end(), props.begin(), props.end());
    return frame(0x20, body);
}

// PUBLISH from the server; v5 adds a property block (props without length).
inline Bytes publish(const std::string &topic, const std::string &payload, uint8_t qos = 0, uint16_t id = 1,
                     bool v5 = false, const Bytes &props = {}) {
    Bytes body;
    put_str(body, topic);
    // A QoS 0 PUBLISH has no packet identifier on the wire, so id is ignored there.
    if (qos > 0) {
        body.push_back(static_cast<uint8_t>(id >> 8));
        body.push_back(static_cast<uint8_t>(id));
    }
    if (v5) {
        put_varint(body, static_cast<uint32_t>(props.size()));
        body.insert(body.end(), props.begin(), props.end());
    }
    body.insert(body.end(), payload.begin(), payload.end());
    // QoS sits in bits 1 and 2, with DUP and RETAIN left clear. Topic "a", payload "x", QoS 1 and
    // id 5 give 32 06 00 01 61 00 05 78.
    return frame(static_cast<uint8_t>(0x30 | (qos << 1)), body);
}

inline Bytes puback(uint16_t id) {
    return {0x40, 0x02, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
}

// One packet the client sent.
struct Packet {
    uint8_t first = 0;
    Bytes body;
    Bytes raw;
    // The low four bits are flags, so 0x32 and 0x30 are both type 0x30. Callers of of_type pass
    // the value with those bits clear.
    uint8_t type() const { return first & 0xF0; }
};

// Splits the recorded bytes into packets (stops at an incomplete tail).
inline std::vector<Packet> split_packets(const Bytes &sent) {
    std::vector<Packet> out;
    size_t pos = 0;
    while (pos < sent.size()) {
        size_t p = pos + 1;
        uint32_t len = 0, mult = 1;
        for (;;) {
            if (p >= sent.size()) return out;
            // C8 01 decodes as 0x48 + 1 * 128 = 200. If the bytes end inside the length, the
            // packets found so far are returned.
            len += (sent[p] & 0x7F) * mult;
            mult *= 128;
            if ((sent[p++] & 0x80) == 0) break;
        }
        // p is now at the first body byte; a body that is not all there ends the split.
        if (p + len > sent.size()) return out;
        Packet pk;
        pk.first = sent[pos];
        pk.body.assign(sent.begin() + p, sent.begin() + p + len);
        pk.raw.assign(sent.begin() + pos, sent.begin() + p + len);
        out.push_back(pk);
        pos = p + len;
    }
    return out;
}

inline std::vector<Packet> of_type(const std::vector<Packet> &all, uint8_t type) {
    std::vector<Packet> out;
    for (const Packet &p : all) {
        if (p.type() == type) out.push_back(p);
    }
    return out;
}

// Topic of a PUBLISH the client sent.
inline std::string publish_topic(const Packet &p) {
    // The topic comes first in the body in both protocol versions. A PUBLISH that carries only an
    // alias has length 0 here and gives an empty string.
    uint16_t n = static_cast<uint16_t>((p.body[0] << 8) | p.body[1]);
    return std::string(p.body.begin() + 2, p.body.begin() + 2 + n);
}

// Copy of a packet record handed to a handler.
struct Received {
    uint32_t type = 0;
    std::string topic;
    std::string payload;
    uint8_t qos = 0;
    uint16_t packet_id = 0;
    int32_t res = 0;
    uint8_t reason = 0;
    uint16_t topic_alias = 0;
    void *context = nullptr;
};

inline Received copy_packet(const vuro_mqtt_packet_t *p, void *context) {
    // Only the fields that belong to the packet type are filled; the others keep their defaults,
    // so a PUBACK has an empty topic.
    Received r;
    r.type = p->type;
    r.context = context;
    switch (p->type) {
        case VURO_MQTTPKT_PUBLISH:
            // Topic and payload are copied by their given lengths, so zero bytes inside them
            // survive.
            r.topic.assign(p->data.pub.topic, p->data.pub.topic_len);
            r.payload.assign(reinterpret_cast<const char *>(p->data.pub.payload), p->data.pub.payload_len);
            r.qos = p->data.pub.qos;
            // Without a property block the alias stays 0.
            if (p->data.pub.pub_prop != nullptr) r.topic_alias = p->data.pub.pub_prop->topic_alias;
            break;
        case VURO_MQTTPKT_SUBACK:
            r.packet_id = p->data.sub_ack.packet_id;
            r.res = p->data.sub_ack.res;
            // For a SUBACK, qos holds the maximum QoS reported in it.
            r.qos = p->data.sub_ack.max_qos;
            break;
        case VURO_MQTTPKT_UNSUBACK:
            r.packet_id = p->data.unsub_ack.packet_id;
            break;
        case VURO_MQTTPKT_PUBACK:
            r.packet_id = p->data.pub_ack.packet_id;
            break;
        case VURO_MQTTPKT_CONNACK:
            r.reason = p->data.con_ack.reason_code;
            break;
        case VURO_MQTTPKT_SERVER_DISCONNECT:
            r.reason = p->data.server_disconnect.reason_code;
            break;
        default:
            break;
    }
    return r;
}

// Records events and packets of one handle (thread-safe).
struct Recorder {
    std::mutex mu;
    std::vector<vuro_mqtt_event_info_t> events;
    std::vector<Received> packets;

    static void on_event(void *, const vuro_mqtt_event_info_t *ev, void *ctx) {
        auto *r = static_cast<Recorder *>(ctx);
        std::lock_guard<std::mutex> g(r->mu);
        r->events.push_back(*ev);
    }
    static void on_packet(void *, const vuro_mqtt_packet_t *p, void *ctx) {
        auto *r = static_cast<Recorder *>(ctx);
        std::lock_guard<std::mutex> g(r->mu);
        // The context kept in the record is the pointer the client passed back, which a test can
        // compare with its own.
        r->packets.push_back(copy_packet(p, ctx));
    }
    std::vector<uint32_t> event_types() {
        std::lock_guard<std::mutex> g(mu);
        std::vector<uint32_t> out;
        for (auto &e : events) out.push_back(e.type);
        return out;
    }
    std::vector<Received> packets_of(uint32_t type) {
        // The result is a copy made under the lock, so the caller can walk it while handlers add
        // more.
        std::lock_guard<std::mutex> g(mu);
        std::vector<Received> out;
        for (auto &p : packets) {
            if (p.type == type) out.push_back(p);
        }
        return out;
    }
    // Installs both handlers and this recorder as the user context.
    void attach(void *h) {
        vuro_mqtt_setopt(h, VURO_MQTTOPT_EVENT_HANDLER, reinterpret_cast<void *>(&Recorder::on_event));
        vuro_mqtt_setopt(h, VURO_MQTTOPT_DEFAULT_RECV_HANDLER,
                         reinterpret_cast<void *>(&Recorder::on_packet));
        // The handlers cast this pointer back to Recorder, so the recorder must outlive every
        // callback of the handle.
        vuro_mqtt_setopt(h, VURO_MQTTOPT_USER_CONTEXT, this);
    }
};

}  // namespace mqtt_test

#endif  // TARSIO_TEST_MQTT_UTIL_H
