// SPDX-License-Identifier: Apache-2.0
/* mqtt_connect.cpp - login texts, network establishment, CONNECT/CONNACK and DISCONNECT. */
#include <cstdio>
#include <cstring>

#include "core_auth.h"
#include "core_global.h"
#include "mqtt_internal.h"
#include "port_io.h"

using namespace mqtt;

namespace {

/* Code of the last failed establishment or application connect, shared by
 * all handles; it only feeds the next connection report. */
std::atomic<int32_t> g_last_failed_error_code{0};

bool _in_network_range(int32_t code) {
    return code <= -0x0F01 && code >= -0x0FFF;
}

/* Extension of the derived client identifier: the application's extension
 * and the report of how the connection was made. Null when it cannot be
 * allocated (the report is then left out). */
char *_connection_report(Handle *h, uint32_t duration_ms) {
    char report[64];
    const char *transport = (h->cred != nullptr) ? "tls" : "tcp";
    // Taking the code and zeroing it in one step means a failure is reported once, even when two
    // handles connect at the same time.
    const int32_t failed = g_last_failed_error_code.exchange(0);
    if (failed != 0) {
        // After 250 ms over TLS with an earlier failure of -0x0F01 the text is
        // "_conn=tls_fa_-f01"; without the failure it is "_conn=tls_fa". The code is widened
        // before it is negated so that the lowest 32-bit value does not overflow.
        snprintf(report, sizeof(report), "_conn=%s_%x_-%x", transport, static_cast<unsigned>(duration_ms),
                 static_cast<unsigned>(-static_cast<int64_t>(failed)));
    } else {
        snprintf(report, sizeof(report), "_conn=%s_%x", transport, static_cast<unsigned>(duration_ms));
    }
    if (h->extend_clientid == nullptr) return mem_strndup(h, report, static_cast<uint32_t>(strlen(report)));
    // The 1 is for the comma between the two parts; the terminating zero is added in the
    // allocation below.
    const size_t len = strlen(h->extend_clientid) + 1 + strlen(report);
    char *ext = static_cast<char *>(mem_alloc(h, static_cast<uint32_t>(len + 1)));
    if (ext != nullptr) snprintf(ext, len + 1, "%s,%s", h->extend_clientid, report);
    return ext;
}

// Clears the pointers as well, since a null text is what makes _derive_login and _login_locked
// build it again.
void _release_login(Handle *h) {
    mem_free(h, h->username);
    mem_free(h, h->password);
    mem_free(h, h->clientid);
    h->username = h->password = h->clientid = nullptr;
}

char *_module() {
    return const_cast<char *>(kModule);
}

// Fills in user name and password from the device's identity, unless all three login texts are
// present already; then no product key, name or secret is needed. If one of the three is missing,
// the others are dropped and derived afresh. The client identifier is left null here, because it
// carries the connection time, which is known only once the network is up; _login_locked adds it.
// The caller holds the send and receive locks.
int32_t _derive_login(Handle *h) {
    if (h->username != nullptr && h->password != nullptr && h->clientid != nullptr) return 0;
    if (h->product_key == nullptr) return VURO_STATE_USER_INPUT_MISSING_PRODUCT_KEY;
    if (h->device_name == nullptr) return VURO_STATE_USER_INPUT_MISSING_DEVICE_NAME;
    if (h->device_secret == nullptr) return VURO_STATE_USER_INPUT_MISSING_DEVICE_SECRET;
    _release_login(h);
    int32_t res = core_auth_mqtt_username(h->sysdep, &h->username, h->product_key, h->device_name, _module());
    if (res >= 0) {
        res = core_auth_mqtt_password(h->sysdep, &h->password, h->product_key, h->device_name,
                                      h->device_secret, h->bare_clientid, _module());
    }
    if (res < 0) {
        _release_login(h);
        return res;
    }
    log_str(h, VURO_STATE_MQTT_LOG_HOST, "mqtt host: %s\r\n", h->host);
    log_str(h, VURO_STATE_MQTT_LOG_USERNAME, "user name: %s\r\n", h->username);
    return 0;
}

// Hands the connection settings to a new network handle, stopping at the first option that is
// refused. The caller keeps ownership of the handle and must release it on failure. Codes outside
// the network range are turned into the invalid-option error.
int32_t _set_network_options(Handle *h, void *nwk) {
    char backup_ip[16] = {0};
    core_global_get_mqtt_backup_ip(h->sysdep, backup_ip);
    if (backup_ip[0] != '\0') log_str(h, VURO_STATE_MQTT_LOG_BACKUP_IP, "%s\r\n", backup_ip);

    vuro_sysdep_portfile_t *s = h->sysdep;
    uint32_t socket_type = CORE_SOCKET_TCP_CLIENT;
    int32_t res = s->core_sysdep_network_setopt(nwk, CORE_NETOPT_SOCKET_TYPE, &socket_type);
    if (res >= 0) res = s->core_sysdep_network_setopt(nwk, CORE_NETOPT_HOST, h->host);
    if (res >= 0) res = s->core_sysdep_network_setopt(nwk, CORE_NETOPT_BACKUP_IP, backup_ip);
    if (res >= 0) res = s->core_sysdep_network_setopt(nwk, CORE_NETOPT_PORT, &h->port);
    if (res >= 0)
        res = s->core_sysdep_network_setopt(nwk, CORE_NETOPT_CONNECT_TIMEOUT_MS, &h->connect_timeout_ms);
    if (res >= 0 && h->cred != nullptr) {
        res = s->core_sysdep_network_setopt(nwk, CORE_NETOPT_CRED, h->cred);
        // Option 2 is the pre-shared key case: identity and key are derived from the device secret
        // for this one connection instead of being stored in the handle.
        if (res >= 0 && h->cred->option == 2) {
            char *psk_id = nullptr;
            char psk_key[65] = {0};
            res = core_auth_tls_psk(s, &psk_id, psk_key, h->product_key, h->device_name, h->device_secret,
                                    _module());
            if (res < 0) return res;
            log_str(h, VURO_STATE_MQTT_LOG_PSK_ID, "%s\r\n", psk_id);
            vuro_psk_pair_t pair = {};
            pair.psk_id_text = psk_id;
            pair.psk_key_text = psk_key;
            res = s->core_sysdep_network_setopt(nwk, CORE_NETOPT_PSK, &pair);
            mem_free(h, psk_id);
            // The key is wiped from the stack as soon as the option call is done with it.
            memset(psk_key, 0, sizeof(psk_key));
        }
    }
    if (res < 0) return _in_network_range(res) ? res : VURO_STATE_SYS_DEPEND_NWK_INVALID_OPTION;
    // Recorded only after every option was accepted, so the statistics name the security of a
    // connection that was really attempted.
    h->nwkstats.nwk_security = (h->cred != nullptr) ? static_cast<uint8_t>(h->cred->option) : 0;
    return 0;
}

// Maps the server's answer to a state code. The same refusal has a different number in each
// protocol version: "not authorized" is 5 in MQTT 3.1.1 and 0x87 in 5.0, and both give
// VURO_STATE_MQTT_CONNACK_NOT_AUTHORIZED. A non-zero code without a table row, such as 2 in 3.1.1,
// gives the general refused code and no log text.
int32_t _connack_result(Handle *h, uint8_t code, bool v5) {
    struct Refusal {
        uint8_t v3;
        uint8_t v5;
        int32_t res;
        const char *text;
    };
    static const Refusal kRefusals[] = {
        {1, 0x84, VURO_STATE_MQTT_CONNACK_PROTOCOL, "MQTT invalid protocol version, disconeect\r\n"},
        {3, 0x88, VURO_STATE_MQTT_CONNACK_UNAVAILABLE, "MQTT server unavailable, disconnect\r\n"},
        {4, 0x86, VURO_STATE_MQTT_CONNACK_BAD_LOGIN, "MQTT bad username or password, disconnect\r\n"},
        {5, 0x87, VURO_STATE_MQTT_CONNACK_NOT_AUTHORIZED, "MQTT authorize fail, disconnect\r\n"},
    };
    if (code == 0) return 0;
    for (const Refusal &r : kRefusals) {
        if (code == (v5 ? r.v5 : r.v3)) {
            log_text(h, VURO_STATE_MQTT_LOG_DISCONNECT, r.text);
            return r.res;
        }
    }
    return VURO_STATE_MQTT_CONNACK_REFUSED;
}

/* Evaluates the CONNACK body; an MQTT 5.0 one is kept in *c (which then owns
 * the body) for delivery after the connect released its locks, so that the
 * receive handler may call into the handle. */
int32_t _evaluate_connack(Handle *h, uint8_t *body, uint32_t len, Connack *c) {
    if (!is_v5(h)) return _connack_result(h, body[1], false);
    // The upper seven bits of the first byte are reserved and must be zero; only bit 0, the
    // session-present flag, may be set.
    if (len < 2 || (body[0] & 0xFE) != 0) return VURO_STATE_MQTT_CONNACK_MALFORMED;
    // A refusal does not return at once: its properties are still parsed, so the receive handler
    // can see why the server said no. If the properties cannot be parsed, that error replaces the
    // refusal.
    int32_t res = _connack_result(h, body[1], true);
    Props props = {};
    int32_t parsed = props_parse(h, body + 2, &props, nullptr, nullptr, len - 2);
    if (parsed < 0) return parsed;
    h->server_alias_max.store(props.topic_alias_max);
    // With nobody to deliver to, what the parser allocated is released here and the body stays
    // with _read_connack, which frees it.
    if (h->recv_handler != nullptr && c != nullptr) {
        c->body = body;
        c->props = props;
        c->reason = body[1];
        c->present = true;
    } else {
        mem_free(h, props.assigned_clientid);
        props_release_user(h, &props);
    }
    return res;
}

// Reads exactly one packet from the stream and insists that it is the CONNACK, as the server may
// send nothing else before it. Each of the three reads has its own receive timeout, so the whole
// wait can reach several times that value. The caller holds the receive lock, which keeps other
// readers from taking these bytes.
int32_t _read_connack(Handle *h, Connack *c) {
    uint8_t first = 0;
    int32_t res = net_read(h, &first, 1, h->recv_timeout_ms);
    if (res == VURO_STATE_SYS_DEPEND_NWK_READ_LESSDATA) {
        log_num(h, VURO_STATE_MQTT_LOG_TIMEOUT, "MQTT connack packet recv fixed header timeout: %d\r\n",
                h->recv_timeout_ms);
    }
    if (res < 0) return res;
    if (first != 0x20) return VURO_STATE_MQTT_CONNACK_MALFORMED;
    uint32_t len = 0;
    res = read_remaining_length(h, &len);
    if (res == VURO_STATE_SYS_DEPEND_NWK_READ_LESSDATA) {
        log_num(h, VURO_STATE_MQTT_LOG_TIMEOUT, "MQTT connack packet recv remain len timeout: %d\r\n",
                h->recv_timeout_ms);
    }
    if (res < 0) return res;
    // An MQTT 3.1.1 CONNACK body is always two bytes. A 5.0 body has at least the flags and the
    // reason code, and its properties follow. This check also makes body[1] readable later.
    if (is_v5(h) ? len < 2 : len != 2) return VURO_STATE_MQTT_CONNACK_MALFORMED;
    uint8_t *body = static_cast<uint8_t *>(mem_alloc(h, len));
    if (body == nullptr) return VURO_STATE_SYS_DEPEND_MALLOC_FAILED;
    res = net_read(h, body, len, h->recv_timeout_ms);
    if (res == VURO_STATE_SYS_DEPEND_NWK_READ_LESSDATA) {
        log_num(h, VURO_STATE_MQTT_LOG_TIMEOUT,
                "MQTT connack packet variable header and property recv timeout: %d\r\n", h->recv_timeout_ms);
    }
    if (res >= 0) res = _evaluate_connack(h, body, len, c);
    // The body is freed here unless _evaluate_connack stored it in *c. That test relies on the
    // caller passing in a freshly initialized Connack.
    if (c == nullptr || c->body != body) mem_free(h, body);
    return res;
}

/* The MQTT 5.0 CONNECT property block with its length prefix, cached. */
int32_t _connect_props_block(Handle *h, const vuro_mqtt_connect_props_t *cprops) {
    // While a block is cached, cprops is ignored. A later connect without properties therefore
    // sends those of the earlier one again, until vuro_mqtt_connect_with_prop drops the block.
    if (h->connect_props != nullptr) return 0;
    Props props = {};
    if (cprops != nullptr) {
        props.topic_alias_max = cprops->topic_alias_max;
        props_copy_user(&props, cprops->user_property);
    }
    /* The server is told what this client takes, so it does not send more. */
    props.max_packet_size = h->rx_packet_max;
    int32_t res = props_validate(&props);
    if (res < 0) return res;
    {
        /* The receive alias table is sized by what the server was told. */
        Lock alias(h->sysdep, h->alias_mutex);
        h->rx_alias_max = props.topic_alias_max;
    }
    const uint32_t len = props_length(&props);
    uint8_t prefix[4];
    const uint32_t prefix_len = varint_encode(prefix, len);
    uint8_t *block = static_cast<uint8_t *>(mem_alloc(h, prefix_len + len));
    if (block == nullptr) return VURO_STATE_SYS_DEPEND_MALLOC_FAILED;
    uint32_t pos = 0;
    props_encode(block, &pos, &props, prefix, prefix_len);
    h->connect_props = block;
    h->connect_props_len = pos;
    return 0;
}

// Builds the CONNECT packet in one buffer and sends it with a single write. The login texts must
// all be set and, for MQTT 5.0, the property block must have been built first. The caller holds
// the send lock, so net_write is used directly instead of send_packet, which takes that lock
// itself.
int32_t _send_connect(Handle *h) {
    const uint32_t cid_len = static_cast<uint32_t>(strlen(h->clientid));
    const uint32_t user_len = static_cast<uint32_t>(strlen(h->username));
    const uint32_t pass_len = static_cast<uint32_t>(strlen(h->password));
    // Each text is sent behind a 16-bit length, so 65535 bytes is the most that can be expressed.
    if (cid_len > 65535 || user_len > 65535 || pass_len > 65535) return VURO_STATE_USER_INPUT_OUT_RANGE;
    const uint32_t props_len = is_v5(h) ? h->connect_props_len : 0;
    // The 10 covers the protocol name with its length (6), the version (1), the flags (1) and the
    // keep-alive (2); the 6 is three 16-bit text lengths. With texts of 20, 10 and 64 bytes and no
    // properties this gives 110, and the packet is 112 bytes long.
    const uint32_t remain = 10 + props_len + 6 + cid_len + user_len + pass_len;
    // Five spare bytes hold the packet type and the longest possible length field, which has four.
    uint8_t *buf = static_cast<uint8_t *>(mem_alloc(h, remain + 5));
    if (buf == nullptr) return VURO_STATE_SYS_DEPEND_MALLOC_FAILED;
    uint32_t pos = 0;
    buf[pos++] = 0x10;
    pos += varint_encode(buf + pos, remain);
    const uint8_t header[] = {0x00, 0x04, 'M', 'Q', 'T', 'T'};
    memcpy(buf + pos, header, sizeof(header));
    pos += sizeof(header);
    buf[pos++] = is_v5(h) ? 5 : 4;
    // 0xC0 announces that both user name and password follow; bit 1 asks for a clean session. With
    // clean_session set to 1 the byte is 0xC2.
    buf[pos++] = static_cast<uint8_t>(0xC0 | ((h->clean_session & 1u) << 1));
    put_u16(buf + pos, h->keep_alive_s);
    pos += 2;
    if (props_len > 0) {
        memcpy(buf + pos, h->connect_props, props_len);
        pos += props_len;
    }
    // The protocol fixes this order: client identifier, user name, password. The server tells them
    // apart by position alone.
    const char *texts[] = {h->clientid, h->username, h->password};
    const uint32_t lens[] = {cid_len, user_len, pass_len};
    for (int i = 0; i < 3; i++) {
        put_u16(buf + pos, static_cast<uint16_t>(lens[i]));
        memcpy(buf + pos + 2, texts[i], lens[i]);
        pos += 2 + lens[i];
    }
    int32_t res = net_write(h, buf, pos, h->send_timeout_ms);
    mem_free(h, buf);
    if (res == VURO_STATE_SYS_DEPEND_NWK_WRITE_LESSDATA) {
        log_num(h, VURO_STATE_MQTT_LOG_TIMEOUT, "MQTT connect packet send timeout: %d\r\n",
                h->send_timeout_ms);
    }
    return res < 0 ? res : 0;
}

/* A connect's view of the application's stops: the stop count it began with. */
struct StopWatch {
    const Handle *h;
    uint32_t epoch;
    static bool stopped(const void *context) {
        const StopWatch *w = static_cast<const StopWatch *>(context);
        return w->h->stop_epoch.load() != w->epoch;
    }
};

/* A new network handle, established, with no lock of the handle held. A stop
 * of the application meanwhile (disconnect, deinit) ends the set-up early:
 * the table's look-up, connect and handshake watch for it. */
int32_t _open_network(Handle *h, uint32_t epoch, void **out, uint64_t *started) {
    vuro_sysdep_portfile_t *s = h->sysdep;
    void *nwk = s->core_sysdep_network_init();
    if (nwk == nullptr) return VURO_STATE_SYS_DEPEND_MALLOC_FAILED;
    int32_t res = _set_network_options(h, nwk);
    if (res < 0) {
        // Until *out is set, the network handle belongs to this function, so each failure path
        // releases it.
        s->core_sysdep_network_deinit(&nwk);
        return res;
    }
    const uint64_t start = s->core_sysdep_time();
    const StopWatch watch{h, epoch};
    {
        port_io::AbortScope stop(StopWatch::stopped, &watch);
        res = s->core_sysdep_network_establish(nwk);
    }
    if (res < 0 && StopWatch::stopped(&watch)) {
        // Stopped, not failed: nothing for the statistics or the next report.
        s->core_sysdep_network_deinit(&nwk);
        return VURO_STATE_SYS_DEPEND_NWK_CLOSED;
    }
    if (res < 0) {
        s->core_sysdep_network_deinit(&nwk);
        {
            // The locks are taken only now, for the statistics; holding them during the
            // establishment would make a disconnect wait for it to end.
            Lock send(h->sysdep, h->send_mutex);
            Lock recv(h->sysdep, h->recv_mutex);
            h->nwkstats.connect_timestamp = start;
            h->nwkstats.failed_timestamp = start;
            h->nwkstats.failed_error_code = res;
        }
        // Keeps the port's own code for the next report, even where the caller gets the general
        // establishment error below.
        g_last_failed_error_code.store(res);
        return _in_network_range(res) ? res : VURO_STATE_SYS_DEPEND_NWK_EST_FAILED;
    }
    *out = nwk;
    *started = start;
    return 0;
}

/* Puts the established network in and logs in on it; the caller holds the
 * send and receive locks. */
int32_t _login_locked(Handle *h, void *nwk, uint64_t start, const vuro_mqtt_connect_props_t *cprops,
                      Connack *connack) {
    vuro_sysdep_portfile_t *s = h->sysdep;
    h->network.store(nwk);
    // Topic aliases are valid only within one network connection, so those of the previous one
    // must not be used on this one.
    alias_tables_clear(h);
    h->nwkstats.connect_timestamp = start;
    const uint64_t now = s->core_sysdep_time();
    h->nwkstats.connect_time_used = static_cast<uint32_t>(now >= start ? now - start : 0);

    int32_t res;
    // Built once and then kept: a reconnect with the identifier still set sends the same one
    // again, including the connection time written into it.
    if (h->clientid == nullptr) {
        const char *secure_mode = h->security_mode;
        // Without an explicit security mode it follows the credential: no credential or option 0
        // gives "3", anything else "2".
        if (secure_mode == nullptr) secure_mode = (h->cred == nullptr || h->cred->option == 0) ? "3" : "2";
        char *ext = _connection_report(h, h->nwkstats.connect_time_used);
        res = core_auth_mqtt_clientid(s, &h->clientid, h->product_key, h->device_name,
                                      const_cast<char *>(secure_mode), ext, h->bare_clientid, _module());
        mem_free(h, ext);
        if (res < 0) {
            // Drops user name and password too, so the next attempt derives the complete set
            // again.
            _release_login(h);
            return res;
        }
    }
    if (is_v5(h)) {
        res = _connect_props_block(h, cprops);
        if (res < 0) return res;
    }
    res = _send_connect(h);
    if (res < 0) return res;
    res = _read_connack(h, connack);
    if (res < 0) return res;
    diag(h, 0x10, 0x01);
    return VURO_STATE_MQTT_CONNECT_SUCCESS;
}

}  // namespace

namespace mqtt {

// Safe to call twice, since the reset clears the present flag and the second call returns at once.
void connack_release(Handle *h, Connack *c) {
    if (!c->present) return;
    mem_free(h, c->props.assigned_clientid);
    props_release_user(h, &c->props);
    mem_free(h, c->body);
    *c = Connack{};
}

// Hands the kept MQTT 5.0 CONNACK to the receive handler and releases it. The handle's locks must
// not be held, because the handler may call back into the handle. The pointers in the packet
// belong to the Connack, so the handler has to copy what it wants to keep.
void connack_deliver(Handle *h, Connack *c) {
    if (!c->present) return;
    const vuro_mqtt_recv_handler_t handler = h->recv_handler;
    if (handler != nullptr) {
        vuro_mqtt_packet_t packet = {};
        packet.type = VURO_MQTTPKT_CONNACK;
        packet.data.con_ack.reason_code = c->reason;
        vuro_mqtt_connack_props_t &cp = packet.data.con_ack.prop;
        const Props &props = c->props;
        cp.max_qos = props.max_qos;
        cp.topic_alias_max = props.topic_alias_max;
        cp.assigned_clientid = props.assigned_clientid;
        cp.max_packet_size = props.max_packet_size;
        cp.server_receive_max = props.receive_max;
        cp.wildcard_subscription_available = props.wildcard_available;
        cp.subscription_identifier_available = props.subid_available;
        cp.shared_subscription_available = props.shared_available;
        for (int i = 0; i < VURO_MQTT_USER_PROP_MAX; i++) cp.user_property[i] = props.user_property[i];
        handler(h, &packet, h->userdata);
    }
    // Also runs if the handler was removed since the CONNACK was read; otherwise body and
    // properties would leak.
    connack_release(h, c);
}

// Runs a connect in three steps: close the old network under both locks, establish a new one with
// no lock held, then take the locks again to install it and log in. A CONNACK that was kept is
// delivered last, also when it was a refusal. Success is VURO_STATE_MQTT_CONNECT_SUCCESS, not 0.
int32_t connect_and_deliver(Handle *h, const vuro_mqtt_connect_props_t *props) {
    if (h->host == nullptr) return VURO_STATE_USER_INPUT_MISSING_HOST;
    // Read before any other step, so that a stop at any later moment of this connect is noticed.
    const uint32_t epoch = h->stop_epoch.load();
    int32_t res;
    {
        Lock send(h->sysdep, h->send_mutex);
        Lock recv(h->sysdep, h->recv_mutex);
        res = _derive_login(h);
        if (res < 0) return res;
        close_network_locked(h);
        diag(h, 0x10, 0x00);
    }
    void *nwk = nullptr;
    uint64_t start = 0;
    res = _open_network(h, epoch, &nwk, &start);
    if (res < 0) return res;
    Connack connack;
    {
        Lock send(h->sysdep, h->send_mutex);
        Lock recv(h->sysdep, h->recv_mutex);
        // While no lock was held, the application may have stopped the handle or another connect
        // may have installed its network. In both cases the new network is discarded; storing it
        // would undo the stop or lose the other connection.
        if (h->stop_epoch.load() != epoch || h->network.load() != nullptr) {
            h->sysdep->core_sysdep_network_deinit(&nwk);
            return VURO_STATE_SYS_DEPEND_NWK_CLOSED;
        }
        res = _login_locked(h, nwk, start, props, &connack);
        // Closed before the locks are released, so no other thread gets to use a connection whose
        // login failed.
        if (res != VURO_STATE_MQTT_CONNECT_SUCCESS) close_network_locked(h);
    }
    connack_deliver(h, &connack);
    return res;
}

}  // namespace mqtt

namespace {

// Common part of both application connects: counts the call as activity, connects and reports the
// outcome through the connected or disconnected event. The internal success code becomes 0 for the
// application.
int32_t _app_connect(Handle *h, const vuro_mqtt_connect_props_t *props) {
    const uint64_t start = h->sysdep->core_sysdep_time();
    Activity act(h);
    if (!act) return VURO_STATE_USER_INPUT_EXEC_DISABLED;
    conn_event(h, ConnEvent::kUserConnect);
    log_text(h, VURO_STATE_MQTT_LOG_CONNECT, "MQTT user calls vuro_mqtt_connect api, connect\r\n");
    const int32_t res = connect_and_deliver(h, props);
    if (res == VURO_STATE_MQTT_CONNECT_SUCCESS) {
        const uint64_t now = h->sysdep->core_sysdep_time();
        log_num(h, VURO_STATE_MQTT_LOG_CONNECT, "MQTT connect success in %d ms\r\n",
                static_cast<uint32_t>(now >= start ? now - start : 0));
        deliver_connected(h);
        return 0;
    }
    // Also covers failures after the network was up, such as a refused login, which _open_network
    // never sees.
    g_last_failed_error_code.store(res);
    deliver_disconnect(h, VURO_MQTT_DISCONNECT_REASON_NETWORK);
    return res;
}

}  // namespace

extern "C" int32_t vuro_mqtt_connect(void *handle) {
    if (handle == nullptr) return VURO_STATE_USER_INPUT_NULL_POINTER;
    return _app_connect(static_cast<Handle *>(handle), nullptr);
}

extern "C" int32_t vuro_mqtt_connect_with_prop(void *handle, vuro_mqtt_connect_props_t *connect_props) {
    if (handle == nullptr) return VURO_STATE_USER_INPUT_NULL_POINTER;
    Handle *h = static_cast<Handle *>(handle);
    if (!is_v5(h)) return VURO_STATE_MQTT_NOT_V5;
    Activity act(h);
    if (!act) return VURO_STATE_USER_INPUT_EXEC_DISABLED;
    {
        /* The given properties replace the cached block. */
        Lock send(h->sysdep, h->send_mutex);
        mem_free(h, h->connect_props);
        h->connect_props = nullptr;
        h->connect_props_len = 0;
    }
    return _app_connect(h, connect_props);
}

extern "C" int32_t vuro_mqtt_disconnect(void *handle) {
    if (handle == nullptr) return VURO_STATE_USER_INPUT_NULL_POINTER;
    Handle *h = static_cast<Handle *>(handle);
    Activity act(h);
    if (!act) return VURO_STATE_USER_INPUT_EXEC_DISABLED;
    conn_event(h, ConnEvent::kUserDisconnect);
    // Must come before the close: a connect still in progress then either sees the new count and
    // discards its network, or has already installed it and has it closed below.
    h->stop_epoch.fetch_add(1);
    const uint8_t packet[2] = {0xE0, 0x00};
    // The result is not needed, as the connection is closed next whether or not the server got the
    // packet.
    send_packet(h, packet, sizeof(packet));
    close_connection(h);
    deliver_disconnect(h, VURO_MQTT_DISCONNECT_REASON_NETWORK);
    log_text(h, VURO_STATE_MQTT_LOG_DISCONNECT, "MQTT user calls vuro_mqtt_disconnect api, disconnect\r\n");
    return 0;
}

extern "C" int32_t vuro_mqtt_disconnect_with_prop(void *handle, uint8_t reason_code,
                                                  vuro_mqtt_disconnect_props_t *disconnect_props) {
    if (handle == nullptr) return VURO_STATE_USER_INPUT_NULL_POINTER;
    Handle *h = static_cast<Handle *>(handle);
    if (!is_v5(h)) return VURO_STATE_MQTT_NOT_V5;
    Activity act(h);
    if (!act) return VURO_STATE_USER_INPUT_EXEC_DISABLED;
    conn_event(h, ConnEvent::kUserDisconnect);
    h->stop_epoch.fetch_add(1);

    Props props = {};
    if (disconnect_props != nullptr) {
        props.reason_string = disconnect_props->reason_string;
        props_copy_user(&props, disconnect_props->user_property);
    }
    int32_t res = props_validate(&props);
    if (res < 0) return res;
    const uint32_t props_len = props_length(&props);
    uint8_t prefix[4];
    const uint32_t prefix_len = varint_encode(prefix, props_len);
    // The 1 is the reason code. With 20 bytes of properties the prefix takes one byte, so remain
    // is 22 and the finished packet has 24 bytes.
    const uint32_t remain = 1 + prefix_len + props_len;
    uint8_t *buf = static_cast<uint8_t *>(mem_alloc(h, remain + 5));
    if (buf == nullptr) return VURO_STATE_PORT_MALLOC_FAILED;
    uint32_t pos = 0;
    buf[pos++] = 0xE0;
    pos += varint_encode(buf + pos, remain);
    buf[pos++] = reason_code;
    props_encode(buf, &pos, &props, prefix, prefix_len);
    {
        Lock send(h->sysdep, h->send_mutex);
        res = net_write(h, buf, pos, h->send_timeout_ms);
    }
    mem_free(h, buf);
    if (res < 0) return res;
    {
        Lock send(h->sysdep, h->send_mutex);
        alias_tables_clear(h);
    }
    close_connection(h);
    deliver_disconnect(h, VURO_MQTT_DISCONNECT_REASON_NETWORK);
    log_text(h, VURO_STATE_MQTT_LOG_DISCONNECT, "MQTT user calls vuro_mqtt_disconnect api, disconnect\r\n");
    return 0;
}
