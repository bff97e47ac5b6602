// SPDX-License-Identifier: Apache-2.0
/* mqtt_props.cpp - MQTT 5.0 properties: validation, length, encoding, parsing. */
#include <cstring>

#include "mqtt_internal.h"

namespace mqtt {

namespace {

// Checks, measures, writes and reads the property block of MQTT 5.0 packets. To send, a caller
// runs props_validate, takes the size from props_length, encodes that size as the prefix and
// passes it to props_encode. To receive, props_parse fills a Props whose topic, correlation and
// user property bytes point into the packet, while the user property entries and the assigned
// client id are allocated and are the caller's to release after success.
enum : uint8_t {
    kPayloadFormat = 0x01,
    kMessageExpiry = 0x02,
    kContentType = 0x03,
    kResponseTopic = 0x08,
    kCorrelationData = 0x09,
    kSubscriptionId = 0x0B,
    kSessionExpiry = 0x11,
    kAssignedClientId = 0x12,
    kServerKeepAlive = 0x13,
    kAuthMethod = 0x15,
    kAuthData = 0x16,
    kRequestProblemInfo = 0x17,
    kWillDelay = 0x18,
    kRequestResponseInfo = 0x19,
    kResponseInfo = 0x1A,
    kServerReference = 0x1C,
    kReasonString = 0x1F,
    kReceiveMax = 0x21,
    kTopicAliasMax = 0x22,
    kTopicAlias = 0x23,
    kMaxQos = 0x24,
    kRetainAvailable = 0x25,
    kUserProperty = 0x26,
    kMaxPacketSize = 0x27,
    kWildcardAvailable = 0x28,
    kSubIdAvailable = 0x29,
    kSharedAvailable = 0x2A,
};

// Writes a 16-bit length and then the bytes, and moves pos past both, so 3 bytes of data take 5. A
// zero length skips the copy, as data may then be null.
void _put_bytes(uint8_t *buf, uint32_t *pos, uint16_t len, const uint8_t *data) {
    put_u16(buf + *pos, len);
    *pos += 2;
    if (len > 0) memcpy(buf + *pos, data, len);
    *pos += len;
}

}  // namespace

// Meant to run before props_length and props_encode, which follow these pointers and lengths
// without checking them. Empty user property slots may stand anywhere in the array.
int32_t props_validate(const Props *p) {
    for (const vuro_mqtt_user_prop_t *up : p->user_property) {
        if (up == nullptr) continue;
        if (up->key.len > VURO_MQTT_USER_PROP_LEN_MAX || up->value.len > VURO_MQTT_USER_PROP_LEN_MAX) {
            return VURO_STATE_MQTT_USER_PROP_TOO_LONG;
        }
        if ((up->key.len > 0 && up->key.value == nullptr) ||
            (up->value.len > 0 && up->value.value == nullptr)) {
            return VURO_STATE_MQTT_USER_PROP_NO_DATA;
        }
    }
    /* A length with no bytes behind it would be read through a null pointer. */
    const vuro_mqtt_bytes_t *fields[] = {&p->response_topic, &p->correlation_data, p->reason_string};
    for (const vuro_mqtt_bytes_t *f : fields) {
        if (f != nullptr && f->len > 0 && f->value == nullptr) return VURO_STATE_MQTT_USER_PROP_NO_DATA;
    }
    // A variable byte integer has at most four bytes of 7 bits each, so 268435455 is the largest
    // value it can carry. Zero passes and means no identifier.
    if (p->subscription_id >= 268435456u) return VURO_STATE_MQTT_SUB_ID_TOO_LARGE;
    return 0;
}

uint32_t props_length(const Props *p) {
    uint32_t len = 0;
    for (const vuro_mqtt_user_prop_t *up : p->user_property) {
        // One id byte and two 16-bit lengths make the 5: a key of 3 bytes with a value of 4 takes
        // 12.
        if (up != nullptr) len += up->key.len + up->value.len + 5u;
    }
    if (p->topic_alias_max != 0) len += 3;
    if (p->max_packet_size != 0) len += 5;
    if (p->topic_alias != 0) len += 3;
    if (p->response_topic.len != 0) len += p->response_topic.len + 3u;
    if (p->correlation_data.len != 0) len += p->correlation_data.len + 3u;
    // The identifier has no fixed width: 200 needs two varint bytes, so it adds 3 with its id
    // byte.
    if (p->subscription_id != 0) len += 1 + varint_size(p->subscription_id);
    if (p->reason_string != nullptr && p->reason_string->len != 0) len += p->reason_string->len + 3u;
    return len;
}

// The conditions here have to mirror props_length: a field handled in only one of the two would
// make the announced block length wrong, and the buffer is sized from that length. Zero or empty
// fields are left out.
void props_encode(uint8_t *buf, uint32_t *pos, const Props *p, const uint8_t *prefix, uint32_t prefix_len) {
    memcpy(buf + *pos, prefix, prefix_len);
    *pos += prefix_len;
    for (const vuro_mqtt_user_prop_t *up : p->user_property) {
        if (up == nullptr) continue;
        buf[(*pos)++] = kUserProperty;
        _put_bytes(buf, pos, up->key.len, up->key.value);
        _put_bytes(buf, pos, up->value.len, up->value.value);
    }
    if (p->topic_alias_max != 0) {
        buf[(*pos)++] = kTopicAliasMax;
        put_u16(buf + *pos, p->topic_alias_max);
        *pos += 2;
    }
    if (p->max_packet_size != 0) {
        buf[(*pos)++] = kMaxPacketSize;
        put_u32(buf + *pos, p->max_packet_size);
        *pos += 4;
    }
    if (p->topic_alias != 0) {
        buf[(*pos)++] = kTopicAlias;
        put_u16(buf + *pos, p->topic_alias);
        *pos += 2;
    }
    if (p->response_topic.len != 0) {
        buf[(*pos)++] = kResponseTopic;
        _put_bytes(buf, pos, p->response_topic.len, p->response_topic.value);
    }
    if (p->correlation_data.len != 0) {
        buf[(*pos)++] = kCorrelationData;
        _put_bytes(buf, pos, p->correlation_data.len, p->correlation_data.value);
    }
    if (p->subscription_id != 0) {
        buf[(*pos)++] = kSubscriptionId;
        *pos += varint_encode(buf + *pos, p->subscription_id);
    }
    if (p->reason_string != nullptr && p->reason_string->len != 0) {
        buf[(*pos)++] = kReasonString;
        _put_bytes(buf, pos, p->reason_string->len, p->reason_string->value);
    }
}

// Copies only the pointers. The entries stay the caller's, so a Props filled this way must not go
// to props_release_user.
void props_copy_user(Props *p, vuro_mqtt_user_prop_t *const user[VURO_MQTT_USER_PROP_MAX]) {
    for (int i = 0; i < VURO_MQTT_USER_PROP_MAX; i++) p->user_property[i] = user[i];
}

void props_release_user(Handle *h, Props *p) {
    for (vuro_mqtt_user_prop_t *&up : p->user_property) {
        if (up != nullptr) mem_free(h, up);
        // Cleared so that a second release finds nothing to free. The key and value bytes are not
        // freed, as props_parse leaves them in the packet.
        up = nullptr;
    }
}

int32_t props_parse(Handle *h, const uint8_t *bytes, Props *p, uint32_t *props_len, uint32_t *prefix_len,
                    uint32_t avail) {
    uint32_t total = 0;
    uint32_t n = 0;
    int32_t res = varint_decode(bytes, avail, &total, &n);
    if (res < 0) return res;
    // The block must end within the packet: with avail 10 and a one-byte prefix, a total of 9
    // passes and 10 is refused. Up to here p is untouched.
    if (avail - n < total) return VURO_STATE_MQTT_PROP_TOO_LONG;
    if (props_len != nullptr) *props_len = total;
    if (prefix_len != nullptr) *prefix_len = n;

    // Pointers that p held before are overwritten, not freed, so the caller must have released
    // them.
    memset(p, 0, sizeof(*p));
    // These four count as fully available when the server does not mention them, so zero would be
    // the wrong default.
    p->max_qos = 2;
    p->wildcard_available = 1;
    p->subid_available = 1;
    p->shared_available = 1;

    uint32_t pos = n;
    const uint32_t end = n + total;
    uint32_t user_count = 0;
    while (pos < end) {
        const uint8_t id = bytes[pos++];
        const uint8_t *value = bytes + pos;
        uint32_t left = end - pos;
        uint32_t vlen = 0;
        // This switch only finds how long the value is; the second one reads it, after the bounds
        // check between them.
        switch (id) {
            case kPayloadFormat:
            case kRequestProblemInfo:
            case kRequestResponseInfo:
            case kMaxQos:
            case kRetainAvailable:
            case kWildcardAvailable:
            case kSubIdAvailable:
            case kSharedAvailable:
                vlen = 1;
                break;
            case kServerKeepAlive:
            case kReceiveMax:
            case kTopicAliasMax:
            case kTopicAlias:
                vlen = 2;
                break;
            case kMessageExpiry:
            case kSessionExpiry:
            case kWillDelay:
            case kMaxPacketSize:
                vlen = 4;
                break;
            case kSubscriptionId: {
                uint32_t used = 0;
                uint32_t v = 0;
                // The length of this value is known only by decoding it, so it is stored here and
                // the second switch has no case for it.
                res = varint_decode(value, left, &v, &used);
                if (res < 0) {
                    // Each failure from here on frees what was allocated so far, so the caller has
                    // nothing to release after an error.
                    props_release_user(h, p);
                    mem_free(h, p->assigned_clientid);
                    p->assigned_clientid = nullptr;
                    return res;
                }
                p->subscription_id = v;
                vlen = used;
                break;
            }
            case kContentType:
            case kResponseTopic:
            case kCorrelationData:
            case kAssignedClientId:
            case kAuthMethod:
            case kAuthData:
            case kResponseInfo:
            case kServerReference:
            case kReasonString:
                // With fewer than 2 bytes left the length cannot be read; the 2 is then larger
                // than left, and the check below refuses it.
                vlen = (left >= 2) ? 2u + get_u16(value) : 2u;
                break;
            case kUserProperty:
                if (left >= 2) {
                    uint32_t klen = get_u16(value);
                    vlen = 2 + klen;
                    // A key of 3 bytes gives 2 + 3 = 5, and a value of 4 adds 2 + 4, so 11 in all.
                    // If the second length does not fit, the sum exceeds left and is refused.
                    vlen += (left >= vlen + 2) ? 2u + get_u16(value + vlen) : 2u;
                } else {
                    vlen = 4;
                }
                break;
            default:
                // The length of an unknown property cannot be told, so there is no way to step
                // over it and the whole block is given up.
                log_text(h, VURO_STATE_MQTT_PROP_UNKNOWN, "unresolved property option\n");
                props_release_user(h, p);
                mem_free(h, p->assigned_clientid);
                p->assigned_clientid = nullptr;
                return VURO_STATE_MQTT_PROP_UNKNOWN;
        }
        /* The value must lie inside the block, so nothing past the packet is read. */
        if (vlen > left) {
            props_release_user(h, p);
            mem_free(h, p->assigned_clientid);
            p->assigned_clientid = nullptr;
            return VURO_STATE_MQTT_PROP_TOO_LONG;
        }
        switch (id) {
            case kMaxQos:
                p->max_qos = value[0];
                break;
            case kTopicAliasMax:
                p->topic_alias_max = get_u16(value);
                break;
            case kMaxPacketSize:
                p->max_packet_size = get_u32(value);
                break;
            case kWildcardAvailable:
                p->wildcard_available = value[0];
                break;
            case kSubIdAvailable:
                p->subid_available = value[0];
                break;
            case kSharedAvailable:
                p->shared_available = value[0];
                break;
            case kMessageExpiry:
                p->message_expire = get_u32(value);
                break;
            case kTopicAlias:
                p->topic_alias = get_u16(value);
                break;
            case kReceiveMax:
                p->receive_max = get_u16(value);
                break;
            case kResponseTopic:
                // Not a copy and not terminated: the bytes are valid only as long as the packet
                // buffer.
                p->response_topic.len = get_u16(value);
                p->response_topic.value = const_cast<uint8_t *>(value + 2);
                break;
            case kCorrelationData:
                p->correlation_data.len = get_u16(value);
                p->correlation_data.value = const_cast<uint8_t *>(value + 2);
                break;
            case kAssignedClientId: {
                // Copied, because the id has to outlive the packet buffer. The old copy is freed
                // only afterwards, so a repeated property replaces the earlier one.
                char *copy = mem_strndup(h, reinterpret_cast<const char *>(value + 2), get_u16(value));
                if (copy == nullptr) {
                    props_release_user(h, p);
                    mem_free(h, p->assigned_clientid);
                    p->assigned_clientid = nullptr;
                    return VURO_STATE_SYS_DEPEND_MALLOC_FAILED;
                }
                mem_free(h, p->assigned_clientid);
                p->assigned_clientid = copy;
                break;
            }
            case kUserProperty: {
                uint16_t klen = get_u16(value);
                // Properties beyond the array, or with an empty key, are skipped without an error.
                // The kept ones fill the slots from 0 without gaps.
                if (user_count < VURO_MQTT_USER_PROP_MAX && klen != 0) {
                    auto *up =
                        static_cast<vuro_mqtt_user_prop_t *>(mem_alloc(h, sizeof(vuro_mqtt_user_prop_t)));
                    if (up == nullptr) {
                        props_release_user(h, p);
                        mem_free(h, p->assigned_clientid);
                        p->assigned_clientid = nullptr;
                        return VURO_STATE_SYS_DEPEND_MALLOC_FAILED;
                    }
                    up->key.len = klen;
                    up->key.value = const_cast<uint8_t *>(value + 2);
                    // With a key of 3 bytes the value length sits at offset 5 and the value itself
                    // at 7; the check above has covered both.
                    up->value.len = get_u16(value + 2 + klen);
                    up->value.value = const_cast<uint8_t *>(value + 4 + klen);
                    p->user_property[user_count++] = up;
                }
                break;
            }
            default:
                break;
        }
        // Cannot pass end, as vlen is at most left. Properties without a case above are skipped by
        // this step.
        pos += vlen;
    }
    return 0;
}

}  // namespace mqtt
