// SPDX-License-Identifier: Apache-2.0
/* mqtt_recv.cpp - reading one packet and dispatching it to the handlers. */
#include <cstring>

#include "mqtt_internal.h"
#include "port_io.h"

using namespace mqtt;

namespace mqtt {

bool topic_match(const char *filter, uint32_t filter_len, const char *topic, uint32_t topic_len) {
    uint32_t f = 0;
    uint32_t t = 0;
    for (;;) {
        if (f >= filter_len) return t >= topic_len;
        if (t >= topic_len) return filter_len - f == 2 && filter[f] == '/' && filter[f + 1] == '#';
        if (filter[f] == '#') return true;
        if (filter[f] == '+') {
            while (t < topic_len && topic[t] != '/') t++;
            if (t < topic_len && f + 1 == filter_len) return false;
            f++;
            continue;
        }
        if (filter[f] != topic[t]) return false;
        f++;
        t++;
    }
}

}  // namespace mqtt

namespace {

struct Collected {
    Collected *next;
    vuro_mqtt_recv_handler_t handler;
    void *userdata;
};

/* Binds or resolves a received topic alias in the table of the aliases this
 * client announced in CONNECT, one slot per alias number, so a lookup costs
 * the same however many aliases the server binds. An alias above the
 * announced maximum is a protocol error (-0x031F). For an alias-only PUBLISH
 * *out is a copy of the bound topic (the caller releases it), else null. */
int32_t _rx_alias(Handle *h, uint16_t alias, const char *topic, uint16_t topic_len, char **out,
                  uint16_t *out_len) {
    *out = nullptr;
    Lock lock(h->sysdep, h->alias_mutex);
    if (alias > h->rx_alias_max) {
        lock.release();
        log_num(h, VURO_STATE_MQTT_PUBLISH_MALFORMED,
                "MQTT rx topic alias %d above the maximum, disconnect\r\n", alias);
        return VURO_STATE_MQTT_PUBLISH_MALFORMED;
    }
    if (h->rx_alias == nullptr) {
        if (topic_len == 0) return 0;
        const uint32_t bytes = static_cast<uint32_t>(h->rx_alias_max) * sizeof(RxAlias);
        h->rx_alias = static_cast<RxAlias *>(mem_alloc(h, bytes));
        if (h->rx_alias == nullptr) return 0;
        memset(h->rx_alias, 0, bytes);
    }
    RxAlias &slot = h->rx_alias[alias - 1];
    if (topic_len > 0) {
        char *copy = mem_strndup(h, topic, topic_len);
        if (copy == nullptr) return 0;
        mem_free(h, slot.topic);
        slot.topic = copy;
        slot.topic_len = topic_len;
        return 0;
    }
    if (slot.topic == nullptr) return 0;
    log_text(h, VURO_STATE_MQTT_LOG_CONNECT, "found a rx topic alias\n");
    *out = mem_strndup(h, slot.topic, slot.topic_len);
    if (*out != nullptr) *out_len = slot.topic_len;
    return 0;
}

int32_t _handle_publish(Handle *h, const uint8_t *body, uint32_t len, uint8_t qos) {
    if (qos > 1 || body == nullptr || len < 2) return VURO_STATE_MQTT_PUBLISH_MALFORMED;
    uint16_t topic_len = get_u16(body);
    if (len < topic_len + 2u) return VURO_STATE_MQTT_PUBLISH_MALFORMED;
    uint32_t pos = 2u + topic_len;
    uint16_t packet_id = 0;
    if (qos == 1) {
        if (len < topic_len + 4u) return VURO_STATE_MQTT_PUBLISH_MALFORMED;
        packet_id = get_u16(body + pos);
        pos += 2;
    }
    vuro_mqtt_packet_t packet = {};
    packet.type = VURO_MQTTPKT_PUBLISH;
    packet.data.pub.qos = qos;
    packet.data.pub.topic = reinterpret_cast<const char *>(body + 2);
    packet.data.pub.topic_len = topic_len;

    Props props = {};
    vuro_mqtt_pub_props_t pub_props = {};
    char *alias_topic = nullptr;
    if (is_v5(h)) {
        uint32_t props_len = 0;
        uint32_t prefix_len = 0;
        int32_t res = props_parse(h, body + pos, &props, &props_len, &prefix_len, len - pos);
        if (res < 0) return res;
        mem_free(h, props.assigned_clientid);
        props.assigned_clientid = nullptr;
        pos += prefix_len + props_len;
        pub_props.message_expire_interval = props.message_expire;
        pub_props.topic_alias = props.topic_alias;
        pub_props.response_topic = props.response_topic;
        pub_props.correlation_data = props.correlation_data;
        pub_props.subscription_identifier = props.subscription_id;
        for (int i = 0; i < VURO_MQTT_USER_PROP_MAX; i++) pub_props.user_property[i] = props.user_property[i];
        packet.data.pub.pub_prop = &pub_props;
        if (props.topic_alias != 0) {
            uint16_t alias_len = 0;
            res = _rx_alias(h, props.topic_alias, packet.data.pub.topic, topic_len, &alias_topic, &alias_len);
            if (res < 0) {
                props_release_user(h, &props);
                /* Topic Alias invalid, then the connection is closed by the caller. */
                const uint8_t disconnect[3] = {0xE0, 0x01, 0x94};
                send_packet(h, disconnect, sizeof(disconnect));
                return res;
            }
            if (alias_topic != nullptr) {
                packet.data.pub.topic = alias_topic;
                packet.data.pub.topic_len = alias_len;
            }
        }
    }
    packet.data.pub.payload = body + pos;
    packet.data.pub.payload_len = len - pos;

    if (qos == 1) {
        uint8_t ack[4] = {0x40, 0x02, 0, 0};
        put_u16(ack + 2, packet_id);
        send_packet(h, ack, sizeof(ack));
    }
    log_topic(h, VURO_STATE_MQTT_LOG_TOPIC, "pub: %.*s\r\n", packet.data.pub.topic,
              packet.data.pub.topic_len);
    log_hexdump(VURO_STATE_MQTT_LOG_HEXDUMP, '<', packet.data.pub.payload, packet.data.pub.payload_len);

    Collected *head = nullptr;
    Collected **tail = &head;
    {
        Lock lock(h->sysdep, h->sub_mutex);
        for (Sub *s = h->subs; s != nullptr; s = s->next) {
            if (!topic_match(s->topic, s->topic_len, packet.data.pub.topic, packet.data.pub.topic_len))
                continue;
            for (SubHandler *sh = s->handlers; sh != nullptr; sh = sh->next) {
                Collected *c = static_cast<Collected *>(mem_alloc(h, sizeof(Collected)));
                if (c == nullptr) continue;
                c->next = nullptr;
                c->handler = sh->handler;
                c->userdata = sh->userdata;
                *tail = c;
                tail = &c->next;
            }
        }
    }
    if (head == nullptr && h->recv_handler != nullptr) h->recv_handler(h, &packet, h->userdata);
    for (Collected *c = head; c != nullptr;) {
        Collected *next = c->next;
        c->handler(h, &packet, c->userdata != nullptr ? c->userdata : h->userdata);
        mem_free(h, c);
        c = next;
    }
    mem_free(h, alias_topic);
    props_release_user(h, &props);
    return 0;
}

int32_t _handle_puback(Handle *h, const uint8_t *body, uint32_t len) {
    if (body == nullptr) return VURO_STATE_MQTT_PUBACK_MALFORMED;
    if (is_v5(h) ? len < 2 : len != 2) return VURO_STATE_MQTT_PUBACK_MALFORMED;
    const uint16_t packet_id = get_u16(body);
    resend_acknowledge(h, packet_id);
    if (h->recv_handler != nullptr) {
        vuro_mqtt_packet_t packet = {};
        packet.type = VURO_MQTTPKT_PUBACK;
        packet.data.pub_ack.packet_id = packet_id;
        h->recv_handler(h, &packet, h->userdata);
    }
    return 0;
}

void _deliver_suback(Handle *h, uint16_t packet_id, uint8_t code) {
    vuro_mqtt_packet_t packet = {};
    packet.type = VURO_MQTTPKT_SUBACK;
    packet.data.sub_ack.packet_id = packet_id;
    if (code <= 2) {
        packet.data.sub_ack.res = 0;
        packet.data.sub_ack.max_qos = code;
    } else {
        packet.data.sub_ack.res =
            (code == 0x80) ? VURO_STATE_MQTT_SUBACK_REFUSED : VURO_STATE_MQTT_SUBACK_OTHER;
    }
    h->recv_handler(h, &packet, h->userdata);
}

void _deliver_unsuback(Handle *h, uint16_t packet_id) {
    vuro_mqtt_packet_t packet = {};
    packet.type = VURO_MQTTPKT_UNSUBACK;
    packet.data.unsub_ack.packet_id = packet_id;
    h->recv_handler(h, &packet, h->userdata);
}

void _handle_sub_ack(Handle *h, const uint8_t *body, uint32_t len, bool suback) {
    if (body == nullptr || len == 0 || h->recv_handler == nullptr) return;
    if (!is_v5(h)) {
        const uint32_t group = suback ? 3 : 2;
        if (len % group != 0) return;
        for (uint32_t i = 0; i < len; i += group) {
            if (suback) {
                _deliver_suback(h, get_u16(body + i), body[i + 2]);
            } else {
                _deliver_unsuback(h, get_u16(body + i));
            }
        }
        return;
    }
    if (len < 2) return;
    const uint16_t packet_id = get_u16(body);
    uint32_t props_len = 0;
    uint32_t used = 0;
    if (varint_decode(body + 2, len - 2, &props_len, &used) < 0) return;
    const uint64_t reason_pos = 2ull + used + props_len;
    if (!suback) {
        _deliver_unsuback(h, packet_id);
    } else if (reason_pos < len) {
        _deliver_suback(h, packet_id, body[reason_pos]);
    }
}

int32_t _handle_pingresp(Handle *h, uint32_t len) {
    if (len != 0) return VURO_STATE_MQTT_PINGRESP_MALFORMED;
    const uint64_t now = h->sysdep->core_sysdep_time();
    const uint64_t sent = h->heartbeat_last_send.load();
    if (now >= sent && now - sent <= kRttMaxMs) h->rtt.store((now - sent + h->rtt.load()) / 2);
    if (h->recv_handler != nullptr) {
        vuro_mqtt_packet_t packet = {};
        packet.type = VURO_MQTTPKT_PINGRESP;
        h->recv_handler(h, &packet, h->userdata);
    }
    diag(h, 0x20, 0x01);
    return 0;
}

int32_t _handle_server_disconnect(Handle *h, const uint8_t *body, uint32_t len) {
    /* MQTT 5.0 leaves out the properties, and for reason 0 the reason code
     * too: a DISCONNECT of one byte or none is whole. */
    if (!is_v5(h) && (body == nullptr || len == 0)) return 0;
    if (h->recv_handler != nullptr) {
        vuro_mqtt_packet_t packet = {};
        packet.type = VURO_MQTTPKT_SERVER_DISCONNECT;
        packet.data.server_disconnect.reason_code = (body != nullptr && len > 0) ? body[0] : 0;
        h->recv_handler(h, &packet, h->userdata);
    }
    close_connection(h);
    deliver_disconnect(h, VURO_MQTT_DISCONNECT_REASON_NETWORK);
    log_text(h, VURO_STATE_MQTT_LOG_DISCONNECT, "MQTT receives server disconnect, disconnect\r\n");
    return 0;
}

int32_t _dispatch(Handle *h, uint8_t first, const uint8_t *body, uint32_t len) {
    switch (first & 0xF0) {
        case 0x30:
            return _handle_publish(h, body, len, static_cast<uint8_t>((first >> 1) & 0x03));
        case 0x40:
            return _handle_puback(h, body, len);
        case 0x90:
            _handle_sub_ack(h, body, len, true);
            return 0;
        case 0xB0:
            _handle_sub_ack(h, body, len, false);
            return 0;
        case 0xD0:
            return _handle_pingresp(h, len);
        case 0xE0:
            return _handle_server_disconnect(h, body, len);
        case 0x50:
        case 0x60:
        case 0x70:
            return 0;
        default:
            return VURO_STATE_MQTT_PACKET_TYPE;
    }
}

/* Bodies of at most this many bytes (acknowledgements, small publishes) are
 * read into the caller's buffer instead of memory of the table. */
constexpr uint32_t kSmallBodyBytes = 128;

/* From this many QoS 1 publishes awaiting their PUBACK, a receive that finds
 * the connection drained gathers the acknowledgements on their way for a
 * moment (port_io::GatherScope) rather than waking for each. Below it the
 * publisher waits for each acknowledgement, and nothing may delay one. */
constexpr uint32_t kGatherFromAwaited = 16;

/* Reads one packet under the receive lock. *body is null for an empty one,
 * small (kSmallBodyBytes) for a short one, else memory of the table.
 * Every packet has at least two header bytes, so the first read asks for
 * both: a PUBACK then takes two reads, not three. */
int32_t _read_packet(Handle *h, uint8_t *first, uint8_t **body, uint32_t *len, uint8_t *small) {
    Lock lock(h->sysdep, h->recv_mutex);
    void *nwk = h->network.load();
    if (nwk == nullptr) return VURO_STATE_SYS_DEPEND_NWK_CLOSED;
    uint8_t header[2];
    int32_t res = 0;
    {
        port_io::GatherScope gather(h->acks_awaited.load(std::memory_order_relaxed) >= kGatherFromAwaited);
        res = h->sysdep->core_sysdep_network_recv(nwk, header, 2, h->recv_timeout_ms, nullptr);
    }
    if (res < 0) return (res <= -0x0F01 && res >= -0x0FFF) ? res : VURO_STATE_SYS_DEPEND_NWK_RECV_ERR;
    if (res == 0) return 1; /* nothing arrived within the receive time-out */
    *first = header[0];
    if (res == 1) {
        res = read_remaining_length(h, len);
    } else if ((header[1] & 0x80u) == 0) {
        *len = header[1];
    } else {
        uint32_t rest = 0;
        res = read_remaining_length(h, &rest, 3);
        /* The first length byte was the least significant group. */
        *len = (header[1] & 0x7Fu) + (rest << 7);
    }
    if (res < 0) return res;
    if (*len == 0) return 0;
    /* Checked before anything is allocated: the length alone can ask for
     * 256 MB. The whole packet counts, as in Maximum Packet Size. */
    const uint64_t whole = 1u + varint_size(*len) + static_cast<uint64_t>(*len);
    if (whole > h->rx_packet_max) {
        lock.release();
        log_num(h, VURO_STATE_MQTT_RECV_PACKET_TOO_LARGE,
                "MQTT rx packet of %u bytes above the receive maximum, disconnect\r\n",
                static_cast<uint32_t>(whole > UINT32_MAX ? UINT32_MAX : whole));
        if (is_v5(h)) {
            const uint8_t disconnect[3] = {0xE0, 0x01, 0x95}; /* Packet too large */
            send_packet(h, disconnect, sizeof(disconnect));
        }
        return VURO_STATE_MQTT_RECV_PACKET_TOO_LARGE;
    }
    *body = *len <= kSmallBodyBytes ? small : static_cast<uint8_t *>(mem_alloc(h, *len));
    if (*body == nullptr) return VURO_STATE_SYS_DEPEND_MALLOC_FAILED;
    res = net_read(h, *body, *len, h->recv_timeout_ms);
    if (res < 0) {
        if (*body != small) mem_free(h, *body);
        *body = nullptr;
        return res == VURO_STATE_SYS_DEPEND_NWK_READ_LESSDATA ? VURO_STATE_MQTT_BODY_TIMEOUT : res;
    }
    return 0;
}

}  // namespace

extern "C" int32_t vuro_mqtt_recv(void *handle) {
    if (handle == nullptr) return VURO_STATE_USER_INPUT_NULL_POINTER;
    Handle *h = static_cast<Handle *>(handle);
    Activity act(h);
    if (!act) return VURO_STATE_USER_INPUT_EXEC_DISABLED;

    int32_t res = supervise(h);
    if (res < 0) return res;

    uint8_t first = 0;
    uint8_t *body = nullptr;
    uint32_t len = 0;
    uint8_t small[kSmallBodyBytes];
    res = _read_packet(h, &first, &body, &len, small);
    if (res == 1) return 0; /* nothing arrived within the receive time-out */
    if (res < 0) {
        close_connection(h);
        return res;
    }
    h->heartbeat_lost.store(0);
    res = _dispatch(h, first, body, len);
    if (body != small) mem_free(h, body);
    if (res < 0) close_connection(h);
    return res;
}
