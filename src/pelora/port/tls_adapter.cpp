// SPDX-License-Identifier: Apache-2.0
// TLS network adapter: puts TLS 1.2 (Mbed TLS) underneath the six network
// entries of the system table, so the layers above speak TLS without knowing.
// A handle without a credential (or with option 0) passes every call straight
// to the lower network handle.
//
// Mbed TLS allows one call at a time on a context, while the layers above
// send from one thread and receive on another. Every call into a connection's
// context holds that connection's lock; a stream receive waits for the socket
// outside it (raw bytes land in a small inbox that the context then reads),
// so a receive idling on a quiet connection never holds up a send.
//
// A record is either handed to the socket whole or the connection is over:
// a send that fails or stalls past its time-out midway leaves a partial
// record behind, which no later write can repair.
//
// Sessions of verified handshakes are kept in the process-wide session store
// (tls_session_cache.h) and offered again on the next connection with the
// same host, port, trust anchor and own identity, so a reconnect to the same
// server can skip the full handshake. A server that declines simply runs a
// full one.
#include <arpa/inet.h>

#include <cstring>
#include <mutex>

#include "core_log.h"
#include "core_sync.h"
#include "mbedtls/debug.h"
#include "mbedtls/error.h"
#include "mbedtls/net_sockets.h"
#include "mbedtls/platform.h"
#include "mbedtls/ssl.h"
#include "mbedtls/x509_crt.h"
#include "port_io.h"
#include "tls_session_cache.h"
#include "tls_suites.h"
#include "vuro_sysdep.h"

uint32_t g_mbedtls_total_mem_used = 0;
uint32_t g_mbedtls_max_mem_used = 0;

namespace {

constexpr int32_t kTlsLogCode = VURO_STATE_PORT_TLS_LOG;
constexpr uint32_t kMemMagic = 0x12345678u;
constexpr uint32_t kLowerIoTimeoutMs = 5000;
// Raw bytes taken from the socket per wait; a receive asks for no more than
// the record in progress still lacks, so it never waits for bytes not yet due.
constexpr uint32_t kInboxSize = 1024;
// Encrypted records of one send, gathered into one socket write: a write per
// 16 KB record costs the sender the receiver's wake-up and the loopback or
// driver work each time. Four full records with their headers and tags (a
// 64 KiB HTTP/2 batch) fit.
constexpr uint32_t kStageSize = 4 * (16384 + 512);
constexpr const char *kTag = "TLS";

// Set when a table is installed, read by every connection. Installing the same
// table again (the upload worker does so per upload while MQTT runs) must
// write nothing, so readers on other threads never race with it.
const vuro_sysdep_portfile_t *g_origin_portfile = nullptr;
vuro_sysdep_portfile_t g_adapter_portfile;
std::mutex g_install_mu;

struct RetransmitTimer {
    uint64_t start_ms;
    uint32_t intermediate_ms;
    uint32_t final_ms;
};

struct AdapterNetwork {
    void *lower;
    uint32_t socket_type;
    vuro_tls_credential_t *cred;
    char *host;
    char backup_ip[16];
    uint16_t port;
    uint32_t connect_timeout_ms;
    char *psk_id;
    char *psk_key;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    RetransmitTimer timer;
    mbedtls_x509_crt ca_cert;
    mbedtls_x509_crt client_cert;
    mbedtls_pk_context client_key;
    vuro_core::TableMutex ssl_mu;   // held around every call into ssl
    vuro_core::TableMutex recv_mu;  // one receive at a time (it fills the inbox unlocked)
    // Set once a send failed or stalled mid-record: every
    // later call fails with it without touching the context.
    int32_t broken VURO_GUARDED_BY(ssl_mu);
    // Latest point in time (table clock) the send in progress may wait for
    // the socket; 0 outside a send (handshake: the lower time-out alone).
    uint64_t send_deadline VURO_GUARDED_BY(ssl_mu);
    // Records of a send of several records, held until the stage is full or
    // the send has written its last record (only during such a send).
    uint8_t *stage VURO_GUARDED_BY(ssl_mu);
    uint32_t stage_len VURO_GUARDED_BY(ssl_mu);
    bool staging VURO_GUARDED_BY(ssl_mu);
    // Raw bytes from the socket not yet read by the context. Filled by the
    // receiving thread only while empty, sizes updated under ssl_mu.
    uint8_t inbox[kInboxSize];
    uint32_t inbox_len VURO_GUARDED_BY(ssl_mu);
    uint32_t inbox_off VURO_GUARDED_BY(ssl_mu);
    uint32_t inbox_want VURO_GUARDED_BY(ssl_mu);  // bytes the context asked for when the inbox ran dry
    tls_session_cache::Key session_key;           // what a saved session of this connection is filed under
};

using vuro_core::Lock;

void _tls_log(const char *text) {
    core_log(g_origin_portfile, kTlsLogCode, text);
}

void _tls_log_code(const char *fmt, int32_t code) {
    core_log1(g_origin_portfile, kTlsLogCode, fmt, &code);
}

bool _uses_tls(const AdapterNetwork *net) {
    return net->cred != nullptr && net->cred->option != VURO_TLS_CRED_NONE;
}

void _release_text(char **text) {
    if (*text != nullptr) {
        g_origin_portfile->core_sysdep_free(*text);
        *text = nullptr;
    }
}

char *_copy_text(const char *src) {
    size_t len = std::strlen(src);
    auto *copy =
        static_cast<char *>(g_origin_portfile->core_sysdep_malloc(static_cast<uint32_t>(len + 1), kTag));
    if (copy != nullptr) {
        std::memcpy(copy, src, len + 1);
    }
    return copy;
}

// Releases a secret text after overwriting it, so no copy of a key outlives its use.
void _release_secret(char **text) {
    if (*text != nullptr) {
        volatile char *p = *text;
        while (*p != '\0') {
            *p++ = 0;
        }
        _release_text(text);
    }
}

// ---- accounting counters (shared by all connections) ----

void _mem_add(uint32_t size) {
    uint32_t total = __atomic_add_fetch(&g_mbedtls_total_mem_used, size, __ATOMIC_RELAXED);
    uint32_t peak = __atomic_load_n(&g_mbedtls_max_mem_used, __ATOMIC_RELAXED);
    while (total > peak && !__atomic_compare_exchange_n(&g_mbedtls_max_mem_used, &peak, total, true,
                                                        __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

void _mem_reset() {
    __atomic_store_n(&g_mbedtls_total_mem_used, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&g_mbedtls_max_mem_used, 0u, __ATOMIC_RELAXED);
}

// ---- saved sessions (the process-wide store, shared with the download client) ----

// A session may only be offered to the same peer under the same trust anchor
// and own identity: a resumed handshake skips the certificate check, so a
// session must never stand in for verification against another CA.
tls_session_cache::Key _session_key(const AdapterNetwork *net) {
    const vuro_tls_credential_t *cred = net->cred;
    tls_session_cache::Peer peer = {};
    peer.owner = tls_session_cache::Owner::kCloud;
    peer.host = net->host;
    peer.port = net->port;
    peer.settings[0] = net->socket_type;
    peer.settings[1] = static_cast<uint32_t>(cred->option);
    peer.settings[2] = cred->max_tls_fragment;
    if (cred->option == VURO_TLS_CRED_X509) {
        peer.trust = cred->ca_cert_text;
        peer.trust_len = cred->ca_cert_length;
        peer.identity = cred->client_cert_text;
        peer.identity_len = cred->client_cert_text != nullptr ? cred->client_cert_length : 0;
    } else {
        peer.trust = net->psk_key;
        peer.trust_len = net->psk_key != nullptr ? std::strlen(net->psk_key) : 0;
        peer.identity = net->psk_id;
        peer.identity_len = net->psk_id != nullptr ? std::strlen(net->psk_id) : 0;
    }
    return tls_session_cache::make_key(peer);
}

// Offers the session saved under the connection's key, if any; true when one was set.
bool _offer_session(AdapterNetwork *net) {
    const int res = tls_session_cache::offer(net->session_key, &net->ssl);
    if (res < 0) {
        _tls_log_code("saved session not usable, res: %x\r\n", res);
    }
    return res == 1;
}

// ---- Mbed TLS callbacks ----

int _tls_random(void *ctx, unsigned char *output, size_t len) {
    (void)ctx;
    g_origin_portfile->core_sysdep_rand(output, static_cast<uint32_t>(len));
    return 0;
}

void _tls_debug(void *ctx, int level, const char *file, int line, const char *str) {
    (void)level;
    (void)file;
    (void)line;
    if (ctx != nullptr) {
        core_log1(g_origin_portfile, kTlsLogCode, "%s\r\n", str);
    }
}

// The lower send returns what the socket took within the time-out, which
// may be nothing. Mbed TLS reads 0 as "nothing flushed, no error", keeps the
// record pending and reports it written; so a socket that takes nothing is a
// failure here, like a socket error.
int _lower_send(AdapterNetwork *net, const unsigned char *buf, size_t len) {
    net->ssl_mu.assert_held();
    uint32_t wait_ms = kLowerIoTimeoutMs;
    if (net->send_deadline != 0) {
        uint64_t now = g_origin_portfile->core_sysdep_time();
        uint64_t left = now < net->send_deadline ? net->send_deadline - now : 1;
        if (left < wait_ms) {
            wait_ms = static_cast<uint32_t>(left);
        }
    }
    int32_t res = g_origin_portfile->core_sysdep_network_send(net->lower, buf, static_cast<uint32_t>(len),
                                                              wait_ms, nullptr);
    if (res > 0) {
        return res;
    }
    if (res == 0) {
        _tls_log_code("socket took nothing within %d ms\r\n", static_cast<int32_t>(wait_ms));
    }
    return MBEDTLS_ERR_NET_SEND_FAILED;
}

// Writes the staged records out whole, with the same waits as a record of
// its own; 0 once all went out, MBEDTLS_ERR_NET_SEND_FAILED when the socket
// failed or took nothing (the stage is dropped: the connection cannot go on).
int _stage_flush(AdapterNetwork *net) {
    net->ssl_mu.assert_held();
    uint32_t off = 0;
    while (off < net->stage_len) {
        int res = _lower_send(net, net->stage + off, net->stage_len - off);
        if (res < 0) {
            net->stage_len = 0;
            return res;
        }
        off += static_cast<uint32_t>(res);
    }
    net->stage_len = 0;
    return 0;
}

int _tls_send(void *ctx, const unsigned char *buf, size_t len) {
    auto *net = static_cast<AdapterNetwork *>(ctx);
    // Called inside a context call: under ssl_mu, or in the handshake, before
    // any other thread can reach the connection.
    net->ssl_mu.assert_held();
    if (!net->staging || len > kStageSize) {
        return _lower_send(net, buf, len);
    }
    if (net->stage_len + len > kStageSize) {
        int res = _stage_flush(net);
        if (res < 0) {
            return res;
        }
    }
    std::memcpy(net->stage + net->stage_len, buf, len);
    net->stage_len += static_cast<uint32_t>(len);
    return static_cast<int>(len);
}

int _tls_recv(void *ctx, unsigned char *buf, size_t len) {
    auto *net = static_cast<AdapterNetwork *>(ctx);
    int32_t res = g_origin_portfile->core_sysdep_network_recv(net->lower, buf, static_cast<uint32_t>(len),
                                                              kLowerIoTimeoutMs, nullptr);
    return res < 0 ? MBEDTLS_ERR_NET_RECV_FAILED : res;
}

int _tls_recv_timeout(void *ctx, unsigned char *buf, size_t len, uint32_t timeout) {
    auto *net = static_cast<AdapterNetwork *>(ctx);
    int32_t res = g_origin_portfile->core_sysdep_network_recv(net->lower, buf, static_cast<uint32_t>(len),
                                                              timeout, nullptr);
    return res < 0 ? MBEDTLS_ERR_NET_RECV_FAILED : res;
}

// Receive callback of an established stream connection: reads the inbox only
// (under ssl_mu); an empty inbox asks the caller to wait for the socket.
int _tls_inbox_recv(void *ctx, unsigned char *buf, size_t len) {
    auto *net = static_cast<AdapterNetwork *>(ctx);
    net->ssl_mu.assert_held();  // called inside a context call
    uint32_t avail = net->inbox_len - net->inbox_off;
    if (avail == 0) {
        net->inbox_want = len < kInboxSize ? static_cast<uint32_t>(len) : kInboxSize;
        return MBEDTLS_ERR_SSL_WANT_READ;
    }
    uint32_t n = len < avail ? static_cast<uint32_t>(len) : avail;
    std::memcpy(buf, net->inbox + net->inbox_off, n);
    net->inbox_off += n;
    return static_cast<int>(n);
}

// Datagram retransmission timer on the table's clock.
uint32_t _timer_elapsed(RetransmitTimer *t, bool reset) {
    uint64_t now = g_origin_portfile->core_sysdep_time();
    if (reset) {
        t->start_ms = now;
        return 0;
    }
    return static_cast<uint32_t>(now - t->start_ms);
}

void _timer_set_delay(void *ctx, uint32_t int_ms, uint32_t fin_ms) {
    auto *t = static_cast<RetransmitTimer *>(ctx);
    t->intermediate_ms = int_ms;
    t->final_ms = fin_ms;
    if (fin_ms != 0) {
        (void)_timer_elapsed(t, true);
    }
}

int _timer_get_delay(void *ctx) {
    auto *t = static_cast<RetransmitTimer *>(ctx);
    if (t->final_ms == 0) {
        return -1;
    }
    uint32_t elapsed = _timer_elapsed(t, false);
    if (elapsed >= t->final_ms) {
        return 2;
    }
    if (elapsed >= t->intermediate_ms) {
        return 1;
    }
    return 0;
}

// A host of digits and dots shorter than 16 characters is an IPv4 address.
bool _is_ipv4_text(const char *host) {
    size_t len = std::strlen(host);
    if (len >= 16) {
        return false;
    }
    for (size_t i = 0; i < len; i++) {
        if (!((host[i] >= '0' && host[i] <= '9') || host[i] == '.')) {
            return false;
        }
    }
    return true;
}

// An address gets no server name (SNI must not carry one and this Mbed TLS
// cannot match addresses), so the leaf certificate must list the address as
// an iPAddress subject-alternative name; otherwise the peer would go unchecked.
int _verify_peer_address(void *ctx, mbedtls_x509_crt *crt, int depth, uint32_t *flags) {
    auto *net = static_cast<AdapterNetwork *>(ctx);
    if (depth != 0 || net->host == nullptr || !_is_ipv4_text(net->host)) {
        return 0;
    }
    in_addr want;
    if (inet_pton(AF_INET, net->host, &want) != 1) {
        *flags |= MBEDTLS_X509_BADCERT_CN_MISMATCH;
        return 0;
    }
    for (const mbedtls_x509_sequence *san = &crt->subject_alt_names; san != nullptr; san = san->next) {
        if (san->buf.tag == (MBEDTLS_ASN1_CONTEXT_SPECIFIC | 7) && san->buf.len == 4 &&
            std::memcmp(san->buf.p, &want, 4) == 0) {
            return 0;
        }
    }
    *flags |= MBEDTLS_X509_BADCERT_CN_MISMATCH;
    return 0;
}

// Maximum-fragment class: the smallest class that holds the requested size.
unsigned char max_frag_class(uint32_t max_fragment) {
    if (max_fragment <= 512) return MBEDTLS_SSL_MAX_FRAG_LEN_512;
    if (max_fragment <= 1024) return MBEDTLS_SSL_MAX_FRAG_LEN_1024;
    if (max_fragment <= 2048) return MBEDTLS_SSL_MAX_FRAG_LEN_2048;
    if (max_fragment <= 4096) return MBEDTLS_SSL_MAX_FRAG_LEN_4096;
    return MBEDTLS_SSL_MAX_FRAG_LEN_NONE;
}

int32_t _tls_establish(AdapterNetwork *net) {
    const vuro_tls_credential_t *cred = net->cred;
    int res = 0;
    uint32_t port = net->port;
    core_log2(g_origin_portfile, kTlsLogCode,
              "establish mbedtls connection with server(host='%s', port=[%d])\r\n",
              net->host != nullptr ? net->host : "", &port);

    if (cred->max_tls_fragment == 0) {
        _tls_log("invalid max_tls_fragment parameter\r\n");
        return VURO_STATE_PORT_TLS_INVALID_MAX_FRAGMENT;
    }
    unsigned char frag = max_frag_class(cred->max_tls_fragment);
    if (frag != MBEDTLS_SSL_MAX_FRAG_LEN_NONE) {
        res = mbedtls_ssl_conf_max_frag_len(&net->conf, frag);
        if (res != 0) {
            _tls_log_code("mbedtls_ssl_conf_max_frag_len error, res: %x\r\n", res);
            return res;
        }
    }

    if (net->socket_type == CORE_SOCKET_TCP_CLIENT || net->socket_type == CORE_SOCKET_UDP_CLIENT) {
        int transport = (net->socket_type == CORE_SOCKET_TCP_CLIENT) ? MBEDTLS_SSL_TRANSPORT_STREAM
                                                                     : MBEDTLS_SSL_TRANSPORT_DATAGRAM;
        res = mbedtls_ssl_config_defaults(&net->conf, MBEDTLS_SSL_IS_CLIENT, transport,
                                          MBEDTLS_SSL_PRESET_DEFAULT);
        if (res != 0) {
            _tls_log_code("mbedtls_ssl_config_defaults error, res: %x\r\n", res);
            return res;
        }
    }

    mbedtls_ssl_conf_max_version(&net->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_min_version(&net->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    if (net->socket_type == CORE_SOCKET_UDP_CLIENT) {
        mbedtls_ssl_conf_handshake_timeout(&net->conf, 2000, 8000);
    }
    mbedtls_ssl_conf_rng(&net->conf, _tls_random, nullptr);
#if defined(MBEDTLS_SSL_SESSION_TICKETS)
    mbedtls_ssl_conf_session_tickets(&net->conf, MBEDTLS_SSL_SESSION_TICKETS_ENABLED);
#endif
    mbedtls_ssl_conf_dbg(&net->conf, _tls_debug, net);

    static const int kPskSuites[] = {MBEDTLS_TLS_PSK_WITH_AES_128_CBC_SHA, 0};
    if (cred->option == VURO_TLS_CRED_X509) {
        if (cred->ca_cert_text == nullptr && cred->ca_cert_length == 0) {
            _tls_log("invalid x509 server cert\r\n");
            return VURO_STATE_PORT_TLS_INVALID_SERVER_CERT;
        }
        if (cred->ca_cert_text == nullptr) {
            _tls_log("invalid x509 server cert\r\n");
            return VURO_STATE_PORT_TLS_INVALID_SERVER_CERT;
        }
        res =
            mbedtls_x509_crt_parse(&net->ca_cert, reinterpret_cast<const unsigned char *>(cred->ca_cert_text),
                                   static_cast<size_t>(cred->ca_cert_length) + 1);
        if (res < 0) {
            _tls_log_code("mbedtls_x509_crt_parse server cert error, res: %x\r\n", res);
            return VURO_STATE_PORT_TLS_INVALID_SERVER_CERT;
        }
        if (cred->client_cert_text != nullptr && cred->client_cert_length != 0 &&
            cred->client_key_text != nullptr && cred->client_key_length != 0) {
            res = mbedtls_x509_crt_parse(&net->client_cert,
                                         reinterpret_cast<const unsigned char *>(cred->client_cert_text),
                                         static_cast<size_t>(cred->client_cert_length) + 1);
            if (res != 0) {
                _tls_log_code("mbedtls_x509_crt_parse client cert error, res: %x\r\n", res);
                return VURO_STATE_PORT_TLS_INVALID_CLIENT_CERT;
            }
            res = mbedtls_pk_parse_key(&net->client_key,
                                       reinterpret_cast<const unsigned char *>(cred->client_key_text),
                                       static_cast<size_t>(cred->client_key_length) + 1, nullptr, 0);
            if (res != 0) {
                _tls_log_code("mbedtls_pk_parse_key client pk error, res: %x\r\n", res);
                return VURO_STATE_PORT_TLS_INVALID_CLIENT_KEY;
            }
            res = mbedtls_ssl_conf_own_cert(&net->conf, &net->client_cert, &net->client_key);
            if (res != 0) {
                _tls_log_code("mbedtls_ssl_conf_own_cert error, res: %x\r\n", res);
                return VURO_STATE_PORT_TLS_INVALID_CLIENT_CERT;
            }
        }
        mbedtls_ssl_conf_ca_chain(&net->conf, &net->ca_cert, nullptr);
        mbedtls_ssl_conf_verify(&net->conf, _verify_peer_address, net);
        core_tls_conf_x509_suites(&net->conf);
    } else if (cred->option == VURO_TLS_CRED_PSK) {
        const char *key = net->psk_key != nullptr ? net->psk_key : "";
        const char *id = net->psk_id != nullptr ? net->psk_id : "";
        res = mbedtls_ssl_conf_psk(&net->conf, reinterpret_cast<const unsigned char *>(key), std::strlen(key),
                                   reinterpret_cast<const unsigned char *>(id), std::strlen(id));
        if (res != 0) {
            _tls_log_code("mbedtls_ssl_conf_psk error, res: %x\r\n", res);
            return VURO_STATE_PORT_TLS_CONFIG_PSK_FAILED;
        }
        mbedtls_ssl_conf_ciphersuites(&net->conf, kPskSuites);
    } else {
        _tls_log("unsupported security option\r\n");
        return VURO_STATE_PORT_TLS_INVALID_CRED_OPTION;
    }

    res = mbedtls_ssl_setup(&net->ssl, &net->conf);
    if (res != 0) {
        _tls_log_code("mbedtls_ssl_setup error, res: %x\r\n", res);
        return res;
    }

    if (net->host != nullptr && !_is_ipv4_text(net->host)) {
        res = mbedtls_ssl_set_hostname(&net->ssl, net->host);
        if (res != 0) {
            _tls_log_code("mbedtls_ssl_set_hostname error, res: %x\r\n", res);
            return res;
        }
    }

    if (net->socket_type == CORE_SOCKET_UDP_CLIENT) {
        mbedtls_ssl_set_timer_cb(&net->ssl, &net->timer, _timer_set_delay, _timer_get_delay);
    }
    mbedtls_ssl_set_bio(&net->ssl, net, _tls_send, _tls_recv, _tls_recv_timeout);
    mbedtls_ssl_conf_read_timeout(&net->conf, net->connect_timeout_ms);

    net->session_key = _session_key(net);
    bool offered = _offer_session(net);
    while ((res = mbedtls_ssl_handshake(&net->ssl)) != 0) {
        // The lower waits of a stopped set-up fail (port_io's abort check): the
        // handshake then ends with that failure, reported as the stop it is.
        const bool stopped = port_io::aborted();
        if (!stopped && (res == MBEDTLS_ERR_SSL_WANT_READ || res == MBEDTLS_ERR_SSL_WANT_WRITE)) {
            continue;
        }
        _tls_log_code("mbedtls_ssl_handshake error, res: %x\r\n", res);
        if (offered && !stopped) {
            tls_session_cache::forget(net->session_key);  // the next connection starts from scratch
        }
        if (stopped) {
            return VURO_STATE_PORT_NETWORK_ABORTED;
        }
        return (res == MBEDTLS_ERR_SSL_INVALID_RECORD) ? VURO_STATE_PORT_TLS_INVALID_RECORD
                                                       : VURO_STATE_PORT_TLS_HANDSHAKE_FAILED;
    }

    if (net->socket_type == CORE_SOCKET_TCP_CLIENT) {
        mbedtls_ssl_set_bio(&net->ssl, net, _tls_send, _tls_inbox_recv, nullptr);
    }

    uint32_t verify = mbedtls_ssl_get_verify_result(&net->ssl);
    // Only a peer that proved itself (certificate verified, or the pre-shared key) is resumed later.
    if (verify == 0 || cred->option == VURO_TLS_CRED_PSK) {
        tls_session_cache::keep(net->session_key, mbedtls_ssl_get_session_pointer(&net->ssl));
    }
    if (verify != 0xFFFFFFFFu) {
        uint32_t total = __atomic_load_n(&g_mbedtls_total_mem_used, __ATOMIC_RELAXED);
        uint32_t peak = __atomic_load_n(&g_mbedtls_max_mem_used, __ATOMIC_RELAXED);
        core_log2(g_origin_portfile, kTlsLogCode,
                  "success to establish mbedtls connection, (cost %d bytes in total, max used %d bytes)\r\n",
                  &total, &peak);
        return 0;
    }
    _tls_log_code("mbedtls_ssl_get_verify_result error, res: %x\r\n", static_cast<int32_t>(verify));
    return static_cast<int32_t>(verify);
}

}  // namespace

extern "C" {

void *adapter_mbedtls_calloc(size_t count, size_t size) {
    if (count == 0 || size == 0 || g_origin_portfile == nullptr) {
        return nullptr;
    }
    // The header stores a 32-bit size: refuse products that would not fit.
    if (count > (0xFFFFFFFFu - 8u) / size) {
        return nullptr;
    }
    uint32_t payload = static_cast<uint32_t>(count * size);
    auto *block = static_cast<uint8_t *>(g_origin_portfile->core_sysdep_malloc(payload + 8u, kTag));
    if (block == nullptr) {
        uint32_t element = static_cast<uint32_t>(size);
        core_log1(g_origin_portfile, kTlsLogCode, "error -- mbedtls malloc: %d failed\r\n", &element);
        return nullptr;
    }
    std::memset(block, 0, payload + 8u);
    uint32_t header[2] = {kMemMagic, payload};
    std::memcpy(block, header, sizeof(header));
    _mem_add(payload);
    return block + 8;
}

void adapter_mbedtls_free(void *ptr) {
    if (ptr == nullptr) {
        return;
    }
    uint8_t *block = static_cast<uint8_t *>(ptr) - 8;
    uint32_t header[2];
    std::memcpy(header, block, sizeof(header));
    if (header[0] != kMemMagic) {
        core_log1(g_origin_portfile, kTlsLogCode, "Warning - invalid mem info magic: %d\r\n", &header[0]);
        return;
    }
    __atomic_sub_fetch(&g_mbedtls_total_mem_used, header[1], __ATOMIC_RELAXED);
    g_origin_portfile->core_sysdep_free(block);
}

void *adapter_network_init(void) {
    if (g_origin_portfile == nullptr) {
        return nullptr;
    }
    auto *net =
        static_cast<AdapterNetwork *>(g_origin_portfile->core_sysdep_malloc(sizeof(AdapterNetwork), kTag));
    if (net == nullptr) {
        return nullptr;
    }
    std::memset(net, 0, sizeof(*net));
    if (!net->ssl_mu.init(g_origin_portfile) || !net->recv_mu.init(g_origin_portfile)) {
        _tls_log("mutex init failed\r\n");
        net->ssl_mu.deinit(g_origin_portfile);
        net->recv_mu.deinit(g_origin_portfile);
        g_origin_portfile->core_sysdep_free(net);
        return nullptr;
    }
    net->lower = g_origin_portfile->core_sysdep_network_init();
    net->connect_timeout_ms = CORE_SYSDEP_DEFAULT_CONNECT_TIMEOUT_MS;
#if defined(MBEDTLS_DEBUG_C)
    mbedtls_debug_set_threshold(0);
#endif
    mbedtls_ssl_init(&net->ssl);
    mbedtls_ssl_config_init(&net->conf);
    mbedtls_x509_crt_init(&net->ca_cert);
    mbedtls_x509_crt_init(&net->client_cert);
    mbedtls_pk_init(&net->client_key);
#if defined(MBEDTLS_PLATFORM_MEMORY)
    // Only a library built with platform memory hooks can be given our allocator;
    // otherwise Mbed TLS keeps its own and the counters stay at 0.
    mbedtls_platform_set_calloc_free(adapter_mbedtls_calloc, adapter_mbedtls_free);
#endif
    _mem_reset();
    return net;
}

int32_t adapter_network_setopt(void *handle, core_sysdep_network_option_t option, void *data) {
    if (handle == nullptr || data == nullptr) {
        return VURO_STATE_PORT_INPUT_NULL_POINTER;
    }
    if (option > CORE_NETOPT_MAX) {
        return VURO_STATE_PORT_INPUT_OUT_RANGE;
    }
    auto *net = static_cast<AdapterNetwork *>(handle);
    int32_t res = VURO_STATE_PORT_INPUT_NULL_POINTER;
    if (net->lower != nullptr) {
        res = g_origin_portfile->core_sysdep_network_setopt(net->lower, option, data);
    }
    switch (option) {
        case CORE_NETOPT_SOCKET_TYPE:
            net->socket_type = *static_cast<uint32_t *>(data);
            break;
        case CORE_NETOPT_HOST: {
            char *copy = _copy_text(static_cast<const char *>(data));
            if (copy == nullptr) {
                _tls_log("malloc failed\r\n");
                return VURO_STATE_PORT_MALLOC_FAILED;
            }
            _release_text(&net->host);
            net->host = copy;
            break;
        }
        case CORE_NETOPT_BACKUP_IP:
            std::memset(net->backup_ip, 0, sizeof(net->backup_ip));
            std::strncpy(net->backup_ip, static_cast<const char *>(data), sizeof(net->backup_ip) - 1);
            break;
        case CORE_NETOPT_PORT:
            net->port = *static_cast<uint16_t *>(data);
            break;
        case CORE_NETOPT_CONNECT_TIMEOUT_MS:
            net->connect_timeout_ms = *static_cast<uint32_t *>(data);
            break;
        case CORE_NETOPT_CRED: {
            auto *copy = static_cast<vuro_tls_credential_t *>(
                g_origin_portfile->core_sysdep_malloc(sizeof(vuro_tls_credential_t), kTag));
            if (copy == nullptr) {
                _tls_log("g_origin_portfile->core_sysdep_malloc failed\r\n");
                return VURO_STATE_PORT_MALLOC_FAILED;
            }
            std::memcpy(copy, data, sizeof(vuro_tls_credential_t));
            if (net->cred != nullptr) {
                g_origin_portfile->core_sysdep_free(net->cred);
            }
            net->cred = copy;
            break;
        }
        case CORE_NETOPT_PSK: {
            const auto *pair = static_cast<const vuro_psk_pair_t *>(data);
            if (pair->psk_id_text == nullptr || pair->psk_key_text == nullptr) {
                return VURO_STATE_PORT_INPUT_NULL_POINTER;
            }
            char *id = _copy_text(pair->psk_id_text);
            char *key = (id != nullptr) ? _copy_text(pair->psk_key_text) : nullptr;
            if (id == nullptr || key == nullptr) {
                _release_text(&id);
                _tls_log("g_origin_portfile->core_sysdep_malloc failed\r\n");
                return VURO_STATE_PORT_MALLOC_FAILED;
            }
            _release_text(&net->psk_id);
            _release_secret(&net->psk_key);
            net->psk_id = id;
            net->psk_key = key;
            break;
        }
        default:
            break;
    }
    return res;
}

int32_t adapter_network_establish(void *handle) {
    if (handle == nullptr) {
        return VURO_STATE_PORT_INPUT_NULL_POINTER;
    }
    auto *net = static_cast<AdapterNetwork *>(handle);
    if (net->lower == nullptr) {
        return VURO_STATE_PORT_INPUT_NULL_POINTER;
    }
    int32_t res = g_origin_portfile->core_sysdep_network_establish(net->lower);
    if (res < 0) {
        return res;
    }
    if (!_uses_tls(net)) {
        return 0;
    }
    if (port_io::aborted()) {
        return VURO_STATE_PORT_NETWORK_ABORTED;  // stopped meanwhile: no handshake to begin
    }
    return _tls_establish(net);
}

}  // extern "C"

namespace {

// Maps a failed read to the adapter's code, logging it.
int32_t _recv_failure(int res) {
    _tls_log_code("mbedtls_ssl_recv error, res: %x\r\n", res);
    if (res == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
        return VURO_STATE_PORT_TLS_RECV_CLOSED;
    }
    if (res == MBEDTLS_ERR_SSL_INVALID_RECORD) {
        return VURO_STATE_PORT_TLS_INVALID_RECORD;
    }
    return VURO_STATE_PORT_TLS_RECV_FAILED;
}

// Datagram connections keep the lower receive inside the context call (a
// datagram must be read whole), so their receive holds the lock while it waits.
int32_t _datagram_recv(AdapterNetwork *net, uint8_t *buffer, uint32_t len, uint32_t timeout_ms) {
    Lock ctx(g_origin_portfile, net->ssl_mu);
    if (net->broken != 0) {
        return VURO_STATE_PORT_TLS_RECV_FAILED;
    }
    net->timer.intermediate_ms = 0;
    net->timer.final_ms = 0;
    mbedtls_ssl_conf_read_timeout(&net->conf, timeout_ms);

    uint32_t received = 0;
    int res = 0;
    for (;;) {
        res = mbedtls_ssl_read(&net->ssl, buffer + received, len - received);
        if (res > 0) {
            received += static_cast<uint32_t>(res);
            if (received >= len) {
                return static_cast<int32_t>(received);
            }
            continue;
        }
        if (res == 0 || res == MBEDTLS_ERR_SSL_TIMEOUT) {
            return static_cast<int32_t>(received);
        }
        if (res == MBEDTLS_ERR_SSL_WANT_READ || res == MBEDTLS_ERR_SSL_WANT_WRITE ||
            res == MBEDTLS_ERR_SSL_CLIENT_RECONNECT) {
            continue;
        }
        break;
    }
    if (received > 0) {
        return static_cast<int32_t>(received);
    }
    return _recv_failure(res);
}

// Reads up to len bytes, waiting at most timeout_ms for them to arrive; the
// socket wait happens without the context lock. Each step takes what the
// context and the inbox hold without waiting and waits for the socket only
// when both ran dry; a failure after bytes arrived ends the receive with them.
int32_t _stream_recv(AdapterNetwork *net, uint8_t *buffer, uint32_t len, uint32_t timeout_ms) {
    Lock readers(g_origin_portfile, net->recv_mu);
    auto read_records = [&](uint32_t received, uint32_t left, bool &last) -> int32_t {
        uint32_t got = 0;
        auto fail = [&](int32_t code) -> int32_t {
            if (received + got > 0) {
                last = true;
                return static_cast<int32_t>(got);
            }
            return code;
        };
        for (bool waited = false;;) {
            int res = 0;
            uint32_t want = 0;
            {
                Lock ctx(g_origin_portfile, net->ssl_mu);
                if (net->broken != 0) {
                    return fail(VURO_STATE_PORT_TLS_RECV_FAILED);
                }
                net->inbox_want = 1;  // at least one byte when the context asked for none
                res = mbedtls_ssl_read(&net->ssl, buffer + received + got, len - received - got);
                want = net->inbox_want;
            }
            if (res > 0) {
                got += static_cast<uint32_t>(res);
                if (received + got >= len) {
                    return static_cast<int32_t>(got);
                }
                continue;
            }
            if (res == 0) {
                last = true;
                return static_cast<int32_t>(got);
            }
            if (res != MBEDTLS_ERR_SSL_WANT_READ) {
                return fail(_recv_failure(res));
            }
            if (waited || left == 0) {
                return static_cast<int32_t>(got);  // the loop looks at the time again
            }
            // The inbox is empty (the context asked for more), and only this
            // thread fills it: the bytes go in unlocked, the size under the lock.
            int32_t lower =
                g_origin_portfile->core_sysdep_network_recv(net->lower, net->inbox, want, left, nullptr);
            waited = true;
            if (lower < 0) {
                return fail(_recv_failure(MBEDTLS_ERR_NET_RECV_FAILED));
            }
            Lock ctx(g_origin_portfile, net->ssl_mu);
            net->inbox_off = 0;
            net->inbox_len = static_cast<uint32_t>(lower);
        }
    };
    return port_io::transfer_loop(g_origin_portfile->core_sysdep_time, len, timeout_ms, read_records);
}

// Writes buffer through the context, record by record, within timeout_ms.
int32_t _tls_send_all(AdapterNetwork *net, const uint8_t *buffer, uint32_t len, uint32_t timeout_ms) {
    Lock ctx(g_origin_portfile, net->ssl_mu);
    if (net->broken != 0) {
        return net->broken;
    }
    auto write_records = [&](uint32_t sent, uint32_t, bool &last) -> int32_t {
        net->ssl_mu.assert_held();  // runs inside this call, under ctx
        // Between records a send may stop short: everything reported went out whole.
        int r = mbedtls_ssl_write(&net->ssl, buffer + sent, len - sent);
        if (r > 0) {
            return r;
        }
        if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) {
            return 0;
        }
        if (r == 0) {
            last = true;
            return 0;
        }
        // A record may be partly on the wire: the connection cannot go on, and
        // the call fails even when earlier records of it went out.
        _tls_log_code("mbedtls_ssl_send error, res: %x\r\n", r);
        if (r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
            net->broken = VURO_STATE_PORT_TLS_SEND_CLOSED;
        } else if (r == MBEDTLS_ERR_SSL_INVALID_RECORD) {
            net->broken = VURO_STATE_PORT_TLS_INVALID_RECORD;
        } else {
            net->broken = VURO_STATE_PORT_TLS_SEND_FAILED;
        }
        return net->broken;
    };
    net->send_deadline = g_origin_portfile->core_sysdep_time() + timeout_ms;
    // A send of several records gathers them (see kStageSize); one record
    // goes out as it is written.
    const int record_max = mbedtls_ssl_get_max_out_record_payload(&net->ssl);
    const bool several = record_max > 0 && len > static_cast<uint32_t>(record_max);
    if (several && net->stage == nullptr) {
        net->stage = static_cast<uint8_t *>(g_origin_portfile->core_sysdep_malloc(kStageSize, kTag));
    }
    net->staging = several && net->stage != nullptr;
    int32_t res = port_io::transfer_loop(g_origin_portfile->core_sysdep_time, len, timeout_ms, write_records);
    if (net->staging) {
        net->staging = false;
        if (res < 0) {
            net->stage_len = 0;  // the connection is already broken
        } else if (_stage_flush(net) < 0) {
            // What the context wrote counts as sent only once it is on the socket.
            _tls_log_code("mbedtls_ssl_send error, res: %x\r\n", MBEDTLS_ERR_NET_SEND_FAILED);
            net->broken = VURO_STATE_PORT_TLS_SEND_FAILED;
            res = net->broken;
        }
    }
    net->send_deadline = 0;
    return res;
}

// The checks every transfer starts with; a connection without TLS passes the
// transfer to the lower handle.
template <typename Lower, typename Tls>
int32_t _transfer(void *handle, const uint8_t *buffer, Lower lower, Tls tls) {
    if (handle == nullptr) {
        return VURO_STATE_PORT_INPUT_NULL_POINTER;
    }
    auto *net = static_cast<AdapterNetwork *>(handle);
    if (net->lower == nullptr) {
        return VURO_STATE_PORT_INPUT_NULL_POINTER;
    }
    if (!_uses_tls(net)) {
        return lower(net->lower);
    }
    if (buffer == nullptr) {
        return VURO_STATE_PORT_INPUT_NULL_POINTER;
    }
    return tls(net);
}

}  // namespace

extern "C" {

int32_t adapter_network_recv(void *handle, uint8_t *buffer, uint32_t len, uint32_t timeout_ms,
                             core_sysdep_addr_t *addr) {
    return _transfer(
        handle, buffer,
        [&](void *lower) {
            return g_origin_portfile->core_sysdep_network_recv(lower, buffer, len, timeout_ms, addr);
        },
        [&](AdapterNetwork *net) {
            if (net->socket_type == CORE_SOCKET_TCP_CLIENT) {
                return _stream_recv(net, buffer, len, timeout_ms);
            }
            return _datagram_recv(net, buffer, len, timeout_ms);
        });
}

int32_t adapter_network_send(void *handle, const uint8_t *buffer, uint32_t len, uint32_t timeout_ms,
                             core_sysdep_addr_t *addr) {
    return _transfer(
        handle, buffer,
        [&](void *lower) {
            return g_origin_portfile->core_sysdep_network_send(lower, buffer, len, timeout_ms, addr);
        },
        [&](AdapterNetwork *net) { return _tls_send_all(net, buffer, len, timeout_ms); });
}

// Teardown: the layer above has stopped using the connection.
int32_t adapter_network_deinit(void **handle) VURO_NO_THREAD_SAFETY_ANALYSIS {
    if (handle == nullptr || *handle == nullptr) {
        return VURO_STATE_PORT_INPUT_NULL_POINTER;
    }
    auto *net = static_cast<AdapterNetwork *>(*handle);
    _release_text(&net->host);
    // A connection whose record was cut short has nothing valid left to say.
    if (_uses_tls(net) && net->broken == 0) {
        (void)mbedtls_ssl_close_notify(&net->ssl);
    }
    // Initialised at creation in every mode, so freeing them is always safe.
    mbedtls_x509_crt_free(&net->ca_cert);
    mbedtls_x509_crt_free(&net->client_cert);
    mbedtls_pk_free(&net->client_key);
    mbedtls_ssl_free(&net->ssl);
    mbedtls_ssl_config_free(&net->conf);
    _mem_reset();
    _release_text(&net->psk_id);
    _release_secret(&net->psk_key);
    if (net->cred != nullptr) {
        g_origin_portfile->core_sysdep_free(net->cred);
        net->cred = nullptr;
    }
    _tls_log("adapter_network_deinit\r\n");
    if (net->lower != nullptr) {
        g_origin_portfile->core_sysdep_network_deinit(&net->lower);
    }
    if (net->stage != nullptr) {
        g_origin_portfile->core_sysdep_free(net->stage);
    }
    net->ssl_mu.deinit(g_origin_portfile);
    net->recv_mu.deinit(g_origin_portfile);
    g_origin_portfile->core_sysdep_free(net);
    *handle = nullptr;
    return 0;
}

void vuro_sysdep_flush_tls_sessions(void) {
    tls_session_cache::flush(tls_session_cache::Owner::kCloud);
}

vuro_sysdep_portfile_t *vuro_sysdep_get_adapter_portfile(const vuro_sysdep_portfile_t *portfile) {
    if (portfile == nullptr) {
        return nullptr;
    }
    vuro_sysdep_portfile_t copy = *portfile;
    copy.core_sysdep_network_init = adapter_network_init;
    copy.core_sysdep_network_setopt = adapter_network_setopt;
    copy.core_sysdep_network_establish = adapter_network_establish;
    copy.core_sysdep_network_recv = adapter_network_recv;
    copy.core_sysdep_network_send = adapter_network_send;
    copy.core_sysdep_network_deinit = adapter_network_deinit;

    std::lock_guard<std::mutex> lock(g_install_mu);
    if (__atomic_load_n(&g_origin_portfile, __ATOMIC_ACQUIRE) != portfile ||
        std::memcmp(&copy, &g_adapter_portfile, sizeof(copy)) != 0) {
        g_adapter_portfile = copy;
        __atomic_store_n(&g_origin_portfile, portfile, __ATOMIC_RELEASE);
    }
    return &g_adapter_portfile;
}

}  // extern "C"
