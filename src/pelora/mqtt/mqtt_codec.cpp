// SPDX-License-Identifier: Apache-2.0
/* mqtt_codec.cpp - framing primitives and the two network transfers. */
#include "mqtt_internal.h"

namespace mqtt {

uint32_t varint_size(uint32_t value) {
    if (value < 128u) return 1;
    if (value < 16384u) return 2;
    if (value < 2097152u) return 3;
    return 4;
}

// Writes the low seven bits first and sets the top bit while more bytes follow, so 321 becomes
// 0xC1 0x02. The buffer needs room for up to four bytes, and the value must stay below 268435456
// to fit in them.
uint32_t varint_encode(uint8_t *buf, uint32_t value) {
    uint32_t n = 0;
    do {
        uint8_t b = value % 128u;
        value /= 128u;
        if (value > 0) b |= 0x80u;
        buf[n++] = b;
    } while (value > 0 && n < 4);
    return n;
}

int32_t varint_decode(const uint8_t *buf, uint32_t avail, uint32_t *value, uint32_t *used) {
    uint32_t v = 0;
    uint32_t mult = 1;
    for (uint32_t i = 0; i < 4; i++) {
        // Input that ends too early and a fourth byte that still announces another give the same
        // error; *value and *used are then left untouched.
        if (i >= avail) return VURO_STATE_MQTT_MALFORMED_LENGTH;
        v += (buf[i] & 0x7Fu) * mult;
        if ((buf[i] & 0x80u) == 0) {
            *value = v;
            *used = i + 1;
            return 0;
        }
        mult *= 128u;
    }
    return VURO_STATE_MQTT_MALFORMED_LENGTH;
}

void put_u16(uint8_t *buf, uint16_t v) {
    buf[0] = static_cast<uint8_t>(v >> 8);
    buf[1] = static_cast<uint8_t>(v);
}

uint16_t get_u16(const uint8_t *buf) {
    return static_cast<uint16_t>((buf[0] << 8) | buf[1]);
}

void put_u32(uint8_t *buf, uint32_t v) {
    buf[0] = static_cast<uint8_t>(v >> 24);
    buf[1] = static_cast<uint8_t>(v >> 16);
    buf[2] = static_cast<uint8_t>(v >> 8);
    buf[3] = static_cast<uint8_t>(v);
}

uint32_t get_u32(const uint8_t *buf) {
    return (static_cast<uint32_t>(buf[0]) << 24) | (static_cast<uint32_t>(buf[1]) << 16) |
           (static_cast<uint32_t>(buf[2]) << 8) | buf[3];
}

namespace {

// Codes from -0x0FFF to -0x0F01 go back to the caller of net_read and net_write unchanged; other
// negative results are replaced by the general receive or send error.
bool _is_network_code(int32_t code) {
    return code <= -0x0F01 && code >= -0x0FFF;
}

}  // namespace

int32_t net_read(Handle *h, uint8_t *buf, uint32_t len, uint32_t timeout_ms) {
    void *nwk = h->network.load();
    if (nwk == nullptr) return VURO_STATE_SYS_DEPEND_NWK_CLOSED;
    int32_t res = h->sysdep->core_sysdep_network_recv(nwk, buf, len, timeout_ms, nullptr);
    if (res < 0) return _is_network_code(res) ? res : VURO_STATE_SYS_DEPEND_NWK_RECV_ERR;
    // A short read is an error, so a result that is not negative means the whole buffer was
    // filled. Bytes already taken from the stream are not put back.
    if (static_cast<uint32_t>(res) < len) return VURO_STATE_SYS_DEPEND_NWK_READ_LESSDATA;
    return res;
}

int32_t net_write(Handle *h, const uint8_t *buf, uint32_t len, uint32_t timeout_ms, bool *partial) {
    if (partial != nullptr) *partial = false;
    void *nwk = h->network.load();
    if (nwk == nullptr) return VURO_STATE_SYS_DEPEND_NWK_CLOSED;
    int32_t res =
        h->sysdep->core_sysdep_network_send(nwk, const_cast<uint8_t *>(buf), len, timeout_ms, nullptr);
    if (res < 0) return _is_network_code(res) ? res : VURO_STATE_SYS_DEPEND_NWK_SEND_ERR;
    if (static_cast<uint32_t>(res) < len) {
        // "Nothing sent" and "some sent" share one code, and only this flag tells them apart:
        // after 3 of 10 bytes the peer still waits for the other 7, so no new packet may follow.
        if (partial != nullptr) *partial = res > 0;
        return VURO_STATE_SYS_DEPEND_NWK_WRITE_LESSDATA;
    }
    return res;
}

bool write_failure_closes(int32_t res, bool partial) {
    // A send that took nothing in time leaves the stream intact and the
    // connection may stay; one that took part of a packet does not.
    return res < 0 && (res != VURO_STATE_SYS_DEPEND_NWK_WRITE_LESSDATA || partial);
}

int32_t send_packet(Handle *h, const uint8_t *buf, uint32_t len) {
    int32_t res;
    bool partial = false;
    {
        Lock send(h->sysdep, h->send_mutex);
        res = net_write(h, buf, len, h->send_timeout_ms, &partial);
    }
    // Done after the block, so the send lock is already released when close_connection runs.
    if (write_failure_closes(res, partial)) close_connection(h);
    return res;
}

// Reads byte by byte, because only the top bit of each byte tells whether another follows, and
// reading further would swallow the start of the body. The receive timeout applies to each byte,
// not to the whole field.
int32_t read_remaining_length(Handle *h, uint32_t *value, uint32_t max_bytes) {
    uint32_t v = 0;
    uint32_t mult = 1;
    for (uint32_t i = 0; i < max_bytes; i++) {
        uint8_t b = 0;
        int32_t res = net_read(h, &b, 1, h->recv_timeout_ms);
        if (res < 0) return res;
        v += (b & 0x7Fu) * mult;
        if ((b & 0x80u) == 0) {
            *value = v;
            return 0;
        }
        mult *= 128u;
    }
    return VURO_STATE_MQTT_MALFORMED_LENGTH;
}

}  // namespace mqtt
