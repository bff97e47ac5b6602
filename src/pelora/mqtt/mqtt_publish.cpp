// SPDX-License-Identifier: Apache-2.0
/* mqtt_publish.cpp - PUBLISH, SUBSCRIBE, UNSUBSCRIBE and the subscription list. */
#include <cstdio>
#include <cstring>

#include "core_log.h"
#include "mqtt_internal.h"

using namespace mqtt;

namespace mqtt {

// Publishes messages and manages subscriptions, both as packets to the server and as the local
// list of filters with their handlers. A publish is checked, takes its send quota, packet id and
// topic alias, is built, stored for resending if it is QoS 1, and only then written; a failure
// before the write gives quota and alias back. Subscribing checks the filter, changes the list
// under sub_mutex and then sends the packet, and unsubscribing follows the same order. Alias
// entries are guarded by alias_mutex, and a generation number tells whether a new connection has
// emptied them since.
int32_t topic_filter_check(const char *topic, uint32_t len) {
    // The first character has to be '/', which also means a wildcard is met at index 1 or later,
    // so the reads of topic[i - 1] below stay inside the string.
    if (len == 0 || topic[0] != '/') return VURO_STATE_MQTT_TOPIC_INVALID;
    for (uint32_t i = 0; i < len; i++) {
        if (topic[i] == '+') {
            // '+' must fill a whole level: "/a/+/b" and "/a/+" pass, "/a+/b" and "/a/+b" do not.
            if (topic[i - 1] != '/') return VURO_STATE_MQTT_TOPIC_INVALID;
            if (i + 1 < len && topic[i + 1] != '/') return VURO_STATE_MQTT_TOPIC_INVALID;
        } else if (topic[i] == '#') {
            // '#' must fill the last level: "/a/#" passes, "/a/#/b" and "/a#" do not.
            if (topic[i - 1] != '/' || i + 1 != len) return VURO_STATE_MQTT_TOPIC_INVALID;
        }
    }
    return 0;
}

namespace {

// Compares the filter text exactly; wildcards are not matched here. The length is compared first,
// so memcmp stays within both strings.
Sub *_sub_find(Handle *h, const char *topic, uint32_t len) VURO_REQUIRES(h->sub_mutex) {
    for (Sub *s = h->subs; s != nullptr; s = s->next) {
        if (s->topic_len == len && memcmp(s->topic, topic, len) == 0) return s;
    }
    return nullptr;
}

// A handler is listed once per filter: adding it again only replaces its userdata. New ones go to
// the end, and on failure the list is unchanged.
int32_t _sub_add_handler(Handle *h, Sub *s, vuro_mqtt_recv_handler_t handler, void *userdata) {
    SubHandler **tail = &s->handlers;
    for (; *tail != nullptr; tail = &(*tail)->next) {
        if ((*tail)->handler == handler) {
            (*tail)->userdata = userdata;
            return 0;
        }
    }
    SubHandler *sh = static_cast<SubHandler *>(mem_alloc(h, sizeof(SubHandler)));
    if (sh == nullptr) return VURO_STATE_SYS_DEPEND_MALLOC_FAILED;
    sh->next = nullptr;
    sh->handler = handler;
    sh->userdata = userdata;
    *tail = sh;
    return 0;
}

// The entry must be off the list already, or not yet on it, because nothing is unlinked here.
void _sub_free(Handle *h, Sub *s) {
    for (SubHandler *sh = s->handlers; sh != nullptr;) {
        SubHandler *next = sh->next;
        mem_free(h, sh);
        sh = next;
    }
    mem_free(h, s->topic);
    mem_free(h, s);
}

}  // namespace

// Adds the filter, or one more handler to a filter that is already listed. A null handler is
// allowed: it leaves an existing entry as it is, or makes a new one without handlers.
int32_t sub_insert(Handle *h, const char *topic, uint32_t len, vuro_mqtt_recv_handler_t handler,
                   void *userdata) {
    // Held over both search and append, so two threads cannot list the same filter twice.
    Lock lock(h->sysdep, h->sub_mutex);
    Sub *s = _sub_find(h, topic, len);
    if (s != nullptr) return handler != nullptr ? _sub_add_handler(h, s, handler, userdata) : 0;
    s = static_cast<Sub *>(mem_alloc(h, sizeof(Sub)));
    if (s == nullptr) return VURO_STATE_SYS_DEPEND_MALLOC_FAILED;
    s->next = nullptr;
    s->handlers = nullptr;
    s->topic_len = len;
    s->topic = mem_strndup(h, topic, len);
    if (s->topic == nullptr) {
        mem_free(h, s);
        return VURO_STATE_SYS_DEPEND_MALLOC_FAILED;
    }
    if (handler != nullptr) {
        int32_t res = _sub_add_handler(h, s, handler, userdata);
        if (res < 0) {
            // The entry is not linked yet, so it can be freed without touching the list.
            _sub_free(h, s);
            return res;
        }
    }
    // Linked last, when it is complete, so a failed allocation never leaves a half-made entry in
    // the list.
    Sub **tail = &h->subs;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = s;
    return 0;
}

// Takes off one handler but keeps the filter listed, even when no handler is left, and sends
// nothing to the server.
void sub_remove_handler(Handle *h, const char *topic, uint32_t len, vuro_mqtt_recv_handler_t handler) {
    Lock lock(h->sysdep, h->sub_mutex);
    Sub *s = _sub_find(h, topic, len);
    if (s == nullptr) return;
    for (SubHandler **pp = &s->handlers; *pp != nullptr;) {
        if ((*pp)->handler == handler) {
            // After unlinking, pp stays where it is, since it already refers to the next element.
            SubHandler *gone = *pp;
            *pp = gone->next;
            mem_free(h, gone);
        } else {
            pp = &(*pp)->next;
        }
    }
}

// Drops the filter with all its handlers, whatever their number; a filter that is not listed is no
// error.
void sub_remove(Handle *h, const char *topic, uint32_t len) {
    Lock lock(h->sysdep, h->sub_mutex);
    for (Sub **pp = &h->subs; *pp != nullptr;) {
        if ((*pp)->topic_len == len && memcmp((*pp)->topic, topic, len) == 0) {
            Sub *gone = *pp;
            *pp = gone->next;
            _sub_free(h, gone);
        } else {
            pp = &(*pp)->next;
        }
    }
}

// Takes no lock, so the caller must make sure that no other thread uses the list any more.
void subs_release(Handle *h) VURO_NO_THREAD_SAFETY_ANALYSIS {
    for (Sub *s = h->subs; s != nullptr;) {
        Sub *next = s->next;
        _sub_free(h, s);
        s = next;
    }
    h->subs = nullptr;
}

}  // namespace mqtt

namespace {

/* How one PUBLISH names its topic under MQTT 5.0. */
struct AliasUse {
    // kNone sends the full name without alias, kBind the full name with the alias, and kUse an
    // empty name with the alias.
    enum Mode { kNone, kBind, kUse } mode = kNone;
    uint16_t alias = 0;
    uint32_t gen = 0; /* alias tables the decision was made on */
};

/* Chooses the send-side topic alias. A bound alias replaces the topic name;
 * a new or unbound one is bound by this packet (full name and alias), and
 * stays unusable for other publishes until that packet has been written:
 * before that the server does not know it. While another publish is binding
 * the topic, this one carries the full name and no alias. */
AliasUse _tx_alias_acquire(Handle *h, const char *topic, uint32_t len, bool may_bind) {
    AliasUse u;
    Lock lock(h->sysdep, h->alias_mutex);
    // Read under the same lock as the table, so that a later change of the number shows that this
    // choice is out of date.
    u.gen = h->alias_gen.load();
    for (Alias *a = h->tx_alias; a != nullptr; a = a->next) {
        if (a->topic_len != len || memcmp(a->topic, topic, len) != 0) continue;
        if (a->state == kAliasBound) {
            log_text(h, VURO_STATE_MQTT_LOG_CONNECT, "tx use topic alias\n");
            u.mode = AliasUse::kUse;
            u.alias = a->alias;
        } else if (a->state == kAliasUnbound && may_bind) {
            a->state = kAliasBinding;
            u.mode = AliasUse::kBind;
            u.alias = a->alias;
        }
        // An entry that is being bound, or that may not be bound by this packet, leaves the mode
        // at kNone.
        return u;
    }
    if (!may_bind) return u;
    uint32_t candidate = h->last_tx_alias + 1;
    // Numbers are handed out upwards and not taken from older topics: with a server limit of 10
    // and 10 given out, the candidate 11 is refused and the topic goes out in full.
    if (candidate > h->server_alias_max.load() || candidate > 65535u) return u;
    Alias *a = static_cast<Alias *>(mem_alloc(h, sizeof(Alias)));
    if (a == nullptr) return u;
    a->topic = mem_strndup(h, topic, len);
    if (a->topic == nullptr) {
        mem_free(h, a);
        return u;
    }
    // Counted only after both allocations have succeeded, so running out of memory does not use up
    // a number.
    h->last_tx_alias = candidate;
    a->topic_len = static_cast<uint16_t>(len);
    a->alias = static_cast<uint16_t>(candidate);
    a->state = kAliasBinding;
    a->next = nullptr;
    Alias **tail = &h->tx_alias;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = a;
    u.mode = AliasUse::kBind;
    u.alias = a->alias;
    return u;
}

/* Ends a binding: bound once its packet was written, else free for the next
 * publish to bind. Entries of emptied tables are gone and left alone. */
void _tx_alias_settle(Handle *h, const AliasUse &u, bool written) {
    // Only the publish that started a binding may end it; the other modes changed no state.
    if (u.mode != AliasUse::kBind) return;
    Lock lock(h->sysdep, h->alias_mutex);
    // In refilled tables the same number may stand for another topic, which must not be marked as
    // bound by this packet.
    if (h->alias_gen.load() != u.gen) return;
    for (Alias *a = h->tx_alias; a != nullptr; a = a->next) {
        if (a->alias == u.alias) {
            a->state = written ? kAliasBound : kAliasUnbound;
            return;
        }
    }
}

/* The parts of one PUBLISH; the packet is built from them in one allocation. */
struct PubParts {
    // The pointers are borrowed and have to stay valid until the packet is built for the last
    // time.
    const char *topic;
    uint32_t topic_len;
    uint8_t qos;
    // Zero while the size is being checked and for QoS 0; the size depends on qos, not on this
    // value.
    uint16_t packet_id;
    bool v5;
    Props props; /* without the topic alias */
    const uint8_t *payload;
    uint32_t payload_len;
};

// Counts what follows the fixed header. A topic of 10 bytes, QoS 1 and 20 payload bytes give 12 +
// 2 + 20 = 34. Under MQTT 5.0 an empty property block adds 1, and one with only an alias adds 4.
uint64_t _publish_remaining(const PubParts &p, uint16_t alias, bool omit_topic, uint32_t *props_len) {
    uint64_t remain = (omit_topic ? 2u : 2u + p.topic_len) + (p.qos == 1 ? 2u : 0u) + p.payload_len;
    *props_len = 0;
    if (p.v5) {
        // The alias goes into a copy, since the same parts may be built again without it.
        Props props = p.props;
        props.topic_alias = alias;
        *props_len = props_length(&props);
        remain += varint_size(*props_len) + *props_len;
    }
    return remain;
}

/* Whole packet size, fixed header included. */
uint64_t _publish_size(const PubParts &p, uint16_t alias, bool omit_topic) {
    uint32_t props_len = 0;
    const uint64_t remain = _publish_remaining(p, alias, omit_topic, &props_len);
    // The length field grows with what it counts: for a remainder of 34 it takes one byte, 36 in
    // all; for 200 it takes two, 203 in all.
    return 1 + varint_size(static_cast<uint32_t>(remain)) + remain;
}

/* Builds the packet at buf, which holds its whole size; returns the bytes written. */
uint32_t _publish_build_at(const PubParts &p, uint16_t alias, bool omit_topic, uint8_t *buf) {
    uint32_t props_len = 0;
    const uint32_t remain = static_cast<uint32_t>(_publish_remaining(p, alias, omit_topic, &props_len));
    uint32_t pos = 0;
    // The type sits in the upper four bits and the QoS in bits 1 and 2, so QoS 1 gives 0x32. The
    // retain and duplicate bits stay clear.
    buf[pos++] = static_cast<uint8_t>(0x30 | (p.qos << 1));
    pos += varint_encode(buf + pos, remain);
    if (omit_topic) {
        // An empty name tells the server to take the topic from the alias in the properties.
        put_u16(buf + pos, 0);
        pos += 2;
    } else {
        put_u16(buf + pos, static_cast<uint16_t>(p.topic_len));
        memcpy(buf + pos + 2, p.topic, p.topic_len);
        pos += 2 + p.topic_len;
    }
    // A QoS 0 packet has no identifier field; _publish_remaining counts it under the same
    // condition.
    if (p.qos == 1) {
        put_u16(buf + pos, p.packet_id);
        pos += 2;
    }
    if (p.v5) {
        Props props = p.props;
        props.topic_alias = alias;
        // Four bytes hold the longest variable byte integer. An empty property block still writes
        // one byte, the length 0.
        uint8_t prefix[4];
        const uint32_t prefix_len = varint_encode(prefix, props_len);
        props_encode(buf, &pos, &props, prefix, prefix_len);
    }
    if (p.payload_len > 0) memcpy(buf + pos, p.payload, p.payload_len);
    pos += p.payload_len;
    return pos;
}

/* Builds the packet in memory of the table; the caller checked its size.
 * Null when out of memory. */
uint8_t *_publish_build(Handle *h, const PubParts &p, uint16_t alias, bool omit_topic, uint32_t *out_len) {
    uint8_t *buf =
        static_cast<uint8_t *>(mem_alloc(h, static_cast<uint32_t>(_publish_size(p, alias, omit_topic))));
    if (buf == nullptr) return nullptr;
    *out_len = _publish_build_at(p, alias, omit_topic, buf);
    return buf;
}

/* The packet as written: built on the stack when it is small (most
 * telemetry and every acknowledgement-sized publish), so that a publish costs
 * no allocation for it; larger ones in memory of the table. */
class WirePacket {
   public:
    explicit WirePacket(Handle *h) : heap_(h->sysdep) {}
    /* False when out of memory. */
    bool build(Handle *h, const PubParts &p, uint16_t alias, bool omit_topic) {
        if (_publish_size(p, alias, omit_topic) <= sizeof(local_)) {
            // build can run a second time on the same object, so a heap buffer from the first run
            // is given up.
            heap_.adopt(nullptr);
            len_ = _publish_build_at(p, alias, omit_topic, local_);
            data_ = local_;
            return true;
        }
        heap_.adopt(_publish_build(h, p, alias, omit_topic, &len_));
        data_ = heap_.get();
        return data_ != nullptr;
    }
    // Valid until the next build or the end of the object, because it may point into local_.
    const uint8_t *data() const { return data_; }
    uint32_t len() const { return len_; }

   private:
    static constexpr uint32_t kLocalBytes = 256; /* packet bytes built without an allocation */
    TableBuffer heap_;
    const uint8_t *data_ = nullptr;
    uint32_t len_ = 0;
    uint8_t local_[kLocalBytes];
};

// Returns the packet id for QoS 1, 0 for QoS 0 and an error code otherwise. Whatever is taken on
// the way is given back through refuse until the packet is stored; after that the stored copy
// keeps it.
int32_t _publish(Handle *h, const char *topic_in, const uint8_t *payload, uint32_t payload_len, uint8_t qos,
                 const vuro_mqtt_pub_props_t *pub_prop) {
    if (h == nullptr || topic_in == nullptr) return VURO_STATE_USER_INPUT_NULL_POINTER;
    size_t topic_len_in = strlen(topic_in);
    if (topic_len_in > kTopicMax) return VURO_STATE_MQTT_TOPIC_TOO_LONG;
    if (payload_len > kPayloadMax) return VURO_STATE_MQTT_PAYLOAD_TOO_LONG;
    /* Counted before the handle is read any further, so that a destruction
     * running in another thread waits for this call. */
    Activity act(h);
    if (!act) return VURO_STATE_USER_INPUT_EXEC_DISABLED;

    const char *topic = topic_in;
    TableBuffer rid_topic(h->sysdep);
    if (h->append_requestid != 0) {
        // The 38 bytes hold "?_rid=" (6), a 64-bit number of up to 20 digits, a 32-bit one of up
        // to 10 and the terminator, 37 in all.
        if (!rid_topic.alloc(static_cast<uint32_t>(topic_len_in) + 38, kModule))
            return VURO_STATE_PORT_MALLOC_FAILED;
        uint8_t rnd[4] = {0};
        h->sysdep->core_sysdep_rand(rnd, sizeof(rnd));
        snprintf(reinterpret_cast<char *>(rid_topic.get()), topic_len_in + 38, "%s?_rid=%llu%lu", topic_in,
                 static_cast<unsigned long long>(core_log_get_timestamp(h->sysdep)),
                 static_cast<unsigned long>(get_u32(rnd)));
        topic = reinterpret_cast<const char *>(rid_topic.get());
    }
    // Measured again, since the request id has made the topic longer.
    const uint32_t topic_len = static_cast<uint32_t>(strlen(topic));

    // Refused even when payload_len is 0, so a caller with an empty payload still has to pass a
    // valid pointer.
    if (payload == nullptr) return VURO_STATE_USER_INPUT_NULL_POINTER;
    if (qos > 1 || topic_len == 0) return VURO_STATE_USER_INPUT_OUT_RANGE;

    PubParts parts = {};
    parts.topic = topic;
    parts.topic_len = topic_len;
    parts.qos = qos;
    parts.v5 = is_v5(h);
    parts.payload = payload;
    parts.payload_len = payload_len;
    if (parts.v5) {
        // Only pointers and lengths are taken over. The bytes stay the caller's and are not
        // released here.
        if (pub_prop != nullptr) {
            parts.props.response_topic = pub_prop->response_topic;
            parts.props.correlation_data = pub_prop->correlation_data;
            parts.props.subscription_id = pub_prop->subscription_identifier;
            props_copy_user(&parts.props, pub_prop->user_property);
        }
        int32_t res = props_validate(&parts.props);
        if (res < 0) return res;
    }
    /* Refused before anything is taken: the packet could never be sent. The
     * full-topic form is what a resend writes, so it must fit too. */
    if (_publish_size(parts, 0, false) >= h->max_packet_size) return VURO_STATE_MQTT_PACKET_TOO_LARGE;

    /* The quota unit is taken together with the check, so concurrent senders
     * and a PUBACK handled at any moment keep the count exact. */
    bool took_quota = false;
    if (parts.v5 && h->flow_control != 0 && qos == 1) {
        Lock lock(h->sysdep, h->resend_mutex);
        // With no unit left the publish is refused at once; it does not wait for a PUBACK.
        if (h->send_quota == 0) return VURO_STATE_MQTT_NO_SEND_QUOTA;
        h->send_quota--;
        took_quota = true;
    }
    AliasUse alias;
    // Undoes the two things taken so far. With no binding started the first step does nothing, so
    // this can be called with each alias mode.
    auto refuse = [&](int32_t code) {
        _tx_alias_settle(h, alias, false);
        if (took_quota) {
            Lock lock(h->sysdep, h->resend_mutex);
            h->send_quota++;
        }
        return code;
    };

    if (qos == 1) parts.packet_id = next_packet_id(h);
    if (parts.v5 && h->server_alias_max.load() > 0) {
        // The alias adds 3 bytes to a packet that passed the check above, so it may no longer fit.
        // Its number does not change the size, so 1 stands for whichever is chosen.
        const bool bind_fits = _publish_size(parts, 1, false) < h->max_packet_size;
        alias = _tx_alias_acquire(h, topic, topic_len, bind_fits);
    }

    log_topic(h, VURO_STATE_MQTT_LOG_TOPIC, "pub: %.*s\r\n", topic, topic_len);
    log_hexdump(VURO_STATE_MQTT_LOG_HEXDUMP, '>', payload, payload_len);

    WirePacket packet(h);
    if (!packet.build(h, parts, alias.alias, alias.mode == AliasUse::kUse))
        return refuse(VURO_STATE_SYS_DEPEND_MALLOC_FAILED);

    // Stored before the write, so that a PUBACK arriving straight afterwards finds its entry.
    if (qos == 1) {
        /* The resend copy names the full topic without alias: it may be
         * written on a later connection, whose server knows no alias. */
        uint32_t stored_len = packet.len();
        uint8_t *stored = nullptr;
        // Without an alias the wire packet already has the form needed for a resend and is copied;
        // otherwise a second one is built.
        if (alias.mode != AliasUse::kNone) {
            stored = _publish_build(h, parts, 0, false, &stored_len);
            if (stored == nullptr) return refuse(VURO_STATE_SYS_DEPEND_MALLOC_FAILED);
        }
        const int32_t res =
            stored != nullptr
                ? resend_store(h, parts.packet_id, stored, stored_len, took_quota)
                : resend_store_copy(h, parts.packet_id, packet.data(), packet.len(), took_quota);
        // A packet that was refused still belongs to this call and is freed here; once accepted,
        // it belongs to the resend list.
        if (res < 0) {
            mem_free(h, stored);
            return refuse(res);
        }
    }

    int32_t res;
    bool partial = false;
    bool rebuilt = true;
    {
        Lock send(h->sysdep, h->send_mutex);
        // Checked under the send lock just before the write, because a reconnect may have happened
        // since the alias was chosen.
        if (alias.mode != AliasUse::kNone && h->alias_gen.load() != alias.gen) {
            /* A new connection emptied the alias tables since the alias was
             * chosen: this server has never seen it. */
            alias.mode = AliasUse::kNone;
            rebuilt = packet.build(h, parts, 0, false);
        }
        res = !rebuilt ? VURO_STATE_SYS_DEPEND_MALLOC_FAILED
                       : net_write(h, packet.data(), packet.len(), h->send_timeout_ms, &partial);
        // Settled only now, since other publishes may use the alias as soon as it is bound. After
        // a rebuild the mode is kNone and nothing is changed.
        _tx_alias_settle(h, alias, res >= 0);
    }
    if (res < 0) {
        // When memory ran out nothing was written, so the connection is left open.
        if (res != VURO_STATE_SYS_DEPEND_MALLOC_FAILED && write_failure_closes(res, partial))
            close_connection(h);
        // For QoS 1 the stored copy stays in the resend list, so the message may still be
        // delivered after this error, and a caller that publishes it again may deliver it twice.
        return res;
    }
    return qos == 1 ? parts.packet_id : 0;
}

// Also covers the handle, so both callers run it before they touch h. The length is not set when
// the topic is null or too long.
int32_t _check_filter(Handle *h, const char *topic, uint32_t *len) {
    if (topic == nullptr) return VURO_STATE_USER_INPUT_NULL_POINTER;
    size_t n = strlen(topic);
    if (n > kTopicMax) return VURO_STATE_MQTT_TOPIC_TOO_LONG;
    if (h == nullptr) return VURO_STATE_USER_INPUT_NULL_POINTER;
    *len = static_cast<uint32_t>(n);
    if (n == 0) return VURO_STATE_USER_INPUT_OUT_RANGE;
    return 0;
}

/* SUBSCRIBE (0x82) or UNSUBSCRIBE (0xA2): packet id, properties, filter, and
 * for SUBSCRIBE the options byte. */
int32_t _send_sub_packet(Handle *h, uint8_t first, const char *topic, uint32_t len, uint8_t qos,
                         const vuro_mqtt_sub_props_t *sub_prop) {
    Props props = {};
    uint32_t props_len = 0;
    uint8_t prefix[4];
    uint32_t prefix_len = 0;
    // On older protocol versions both lengths stay 0 and the packet carries no property block at
    // all.
    if (is_v5(h)) {
        if (sub_prop != nullptr) props_copy_user(&props, sub_prop->user_property);
        int32_t res = props_validate(&props);
        if (res < 0) return res;
        props_len = props_length(&props);
        prefix_len = varint_encode(prefix, props_len);
    }
    const bool subscribe = first == 0x82;
    // For a filter of 5 bytes under MQTT 5.0 without properties, SUBSCRIBE gives 2 + 1 + 0 + 2 + 5
    // + 1 = 11; UNSUBSCRIBE has no options byte and gives 10.
    const uint32_t remain = 2 + prefix_len + props_len + 2 + len + (subscribe ? 1u : 0u);
    TableBuffer packet(h->sysdep);
    // The 5 spare bytes are the first byte and a length field of at most four.
    if (!packet.alloc(remain + 5, kModule)) return VURO_STATE_SYS_DEPEND_MALLOC_FAILED;
    uint8_t *buf = packet.get();
    uint32_t pos = 0;
    buf[pos++] = first;
    pos += varint_encode(buf + pos, remain);
    const uint16_t packet_id = next_packet_id(h);
    put_u16(buf + pos, packet_id);
    pos += 2;
    if (is_v5(h)) props_encode(buf, &pos, &props, prefix, prefix_len);
    put_u16(buf + pos, static_cast<uint16_t>(len));
    memcpy(buf + pos + 2, topic, len);
    pos += 2 + len;
    // Only the QoS bits are set; the other subscription options stay at 0.
    if (subscribe) buf[pos++] = qos;
    int32_t res = send_packet(h, buf, pos);
    return res < 0 ? res : packet_id;
}

int32_t _subscribe(Handle *h, const char *topic, vuro_mqtt_recv_handler_t handler, uint8_t qos,
                   void *userdata, const vuro_mqtt_sub_props_t *sub_prop) {
    uint32_t len = 0;
    int32_t res = _check_filter(h, topic, &len);
    if (res < 0) return res;
    if (qos > 1) return VURO_STATE_USER_INPUT_OUT_RANGE;
    res = topic_filter_check(topic, len);
    if (res < 0) return res;
    Activity act(h);
    if (!act) return VURO_STATE_USER_INPUT_EXEC_DISABLED;
    log_topic(h, VURO_STATE_MQTT_LOG_TOPIC, "sub: %.*s\r\n", topic, len);
    // Listed before the packet goes out, so the first message finds its handler. The entry stays
    // when sending fails, and a filter already listed is still sent again.
    res = sub_insert(h, topic, len, handler, userdata);
    if (res < 0) return res;
    return _send_sub_packet(h, 0x82, topic, len, qos, sub_prop);
}

int32_t _unsubscribe(Handle *h, const char *topic, const vuro_mqtt_sub_props_t *sub_prop) {
    uint32_t len = 0;
    int32_t res = _check_filter(h, topic, &len);
    if (res < 0) return res;
    res = topic_filter_check(topic, len);
    if (res < 0) return res;
    Activity act(h);
    if (!act) return VURO_STATE_USER_INPUT_EXEC_DISABLED;
    log_topic(h, VURO_STATE_MQTT_LOG_TOPIC, "unsub: %.*s\r\n", topic, len);
    // Removed before the packet goes out and not restored if sending fails. A filter that was not
    // listed is still sent to the server.
    sub_remove(h, topic, len);
    return _send_sub_packet(h, 0xA2, topic, len, 0, sub_prop);
}

}  // namespace

// On an MQTT 5.0 connection the packet still has a property block, but without properties of the
// caller.
extern "C" int32_t vuro_mqtt_pub(void *handle, const char *topic, const uint8_t *payload,
                                 uint32_t payload_len, uint8_t qos) {
    return _publish(static_cast<Handle *>(handle), topic, payload, payload_len, qos, nullptr);
}

extern "C" int32_t vuro_mqtt_pub_with_prop(void *handle, const char *topic, const uint8_t *payload,
                                           uint32_t payload_len, uint8_t qos,
                                           vuro_mqtt_pub_props_t *pub_prop) {
    if (handle == nullptr) return VURO_STATE_USER_INPUT_NULL_POINTER;
    // Refused rather than sent without the properties, which the caller would not notice.
    if (!is_v5(static_cast<Handle *>(handle))) return VURO_STATE_MQTT_NOT_V5;
    return _publish(static_cast<Handle *>(handle), topic, payload, payload_len, qos, pub_prop);
}

extern "C" int32_t vuro_mqtt_sub(void *handle, const char *topic, vuro_mqtt_recv_handler_t handler,
                                 uint8_t qos, void *userdata) {
    return _subscribe(static_cast<Handle *>(handle), topic, handler, qos, userdata, nullptr);
}

extern "C" int32_t vuro_mqtt_sub_with_prop(void *handle, const char *topic, vuro_mqtt_recv_handler_t handler,
                                           uint8_t qos, void *userdata, vuro_mqtt_sub_props_t *sub_prop) {
    // Checked here because is_v5 reads the handle before _subscribe gets to its own check.
    if (handle == nullptr) return VURO_STATE_USER_INPUT_NULL_POINTER;
    if (!is_v5(static_cast<Handle *>(handle))) return VURO_STATE_MQTT_NOT_V5;
    return _subscribe(static_cast<Handle *>(handle), topic, handler, qos, userdata, sub_prop);
}

// Removes the filter for all of its handlers; sub_remove_handler is the way to drop a single one.
extern "C" int32_t vuro_mqtt_unsub(void *handle, const char *topic) {
    return _unsubscribe(static_cast<Handle *>(handle), topic, nullptr);
}

extern "C" int32_t vuro_mqtt_unsub_with_prop(void *handle, const char *topic,
                                             vuro_mqtt_sub_props_t *unsub_prop) {
    if (handle == nullptr) return VURO_STATE_USER_INPUT_NULL_POINTER;
    if (!is_v5(static_cast<Handle *>(handle))) return VURO_STATE_MQTT_NOT_V5;
    return _unsubscribe(static_cast<Handle *>(handle), topic, unsub_prop);
}
