// SPDX-License-Identifier: Apache-2.0
#include "https.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "mbedtls/ctr_drbg.h"
#include "mbedtls/ecp.h"
#include "mbedtls/entropy.h"
#include "mbedtls/error.h"
#include "mbedtls/x509_crt.h"
#include "port_io.h"
#include "port_trace.h"
#include "tg_log.h"
#include "tls_session_cache.h"
#include "tls_suites.h"

extern "C" const char *kor_tg_ca_cert;

/* Last failure of the streaming interface, read by http_strerror. */
static int32_t _error;

namespace {

/* A URL taken apart by parse_url. */
struct UrlParts {
    uint8_t https = 0;
    char host[256];
    char port[8];
    char path[256];
    explicit UrlParts(const char *url) { parse_url(url, &https, host, port, path); }
    /* Host, port and path of the open connection, kept for its reuse. */
    void keep_in(https_context_t *hi) const;
};

const int kErrTextRoom = 256;
/* Longest wait for a name look-up when no deadline is set. */
const uint32_t kResolveMaxMs = 10000;
/* Largest TCP port number. */
constexpr uint32_t kPortMax = 65535;

/* ---------------------------------------------------------------- TLS set-up
 *
 * Parsing the CA chain, seeding the random generator and building the client
 * configuration cost as much as the rest of a loopback handshake, so they are
 * done once per CA text and shared by every connection, from any thread. A
 * connection keeps a reference to the set-up it started with, so a CA change
 * never frees what a running transfer still uses. Sessions of verified
 * servers are kept in the process-wide session store (tls_session_cache.h),
 * filed under the server and the CA text they were verified against. */

class TlsShared {
   public:
    TlsShared() {
        mbedtls_entropy_init(&entropy_);
        mbedtls_ctr_drbg_init(&drbg_);
        mbedtls_x509_crt_init(&cacert_);
        mbedtls_ssl_config_init(&conf_);
    }
    ~TlsShared() {
        mbedtls_ssl_config_free(&conf_);
        mbedtls_x509_crt_free(&cacert_);
        mbedtls_ctr_drbg_free(&drbg_);
        mbedtls_entropy_free(&entropy_);
    }
    TlsShared(const TlsShared &) = delete;
    TlsShared &operator=(const TlsShared &) = delete;

    int setup(const char *ca) {
        ca_text_ = ca;
        int ret = mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0);
        if (ret != 0) {
            return ret;
        }
        ret = mbedtls_x509_crt_parse(&cacert_, (const unsigned char *)ca, strlen(ca) + 1);
        if (ret < 0) {
            return ret;
        }
        ret = mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                          MBEDTLS_SSL_PRESET_DEFAULT);
        if (ret != 0) {
            return ret;
        }
        /* Optional here so that the handshake completes and the result can be
         * logged; the result is checked after it and a failure ends the connection. */
        mbedtls_ssl_conf_authmode(&conf_, MBEDTLS_SSL_VERIFY_OPTIONAL);
        /* The same suites and lowest version as the cloud connections. */
        core_tls_conf_x509_suites(&conf_);
        mbedtls_ssl_conf_ca_chain(&conf_, &cacert_, nullptr);
        mbedtls_ssl_conf_rng(&conf_, _random, this);
        _prefer_fast_curves();
        mbedtls_ssl_conf_curves(&conf_, curves_);
        mbedtls_ssl_conf_read_timeout(&conf_, HTTPS_TIMEOUT_MS);
        return 0;
    }

    bool same_ca(const char *ca) const { return ca_text_ == ca; }
    const std::string &ca_text() const { return ca_text_; }
    const mbedtls_ssl_config *conf() const { return &conf_; }

   private:
    /* The library offers its curves largest first, and servers that follow the
     * client's order then run the key exchange on P-521: several times the
     * cost of X25519 or P-256 for no practical gain. Those two go first; every
     * other curve stays allowed, in the library's order. */
    void _prefer_fast_curves() {
        const mbedtls_ecp_group_id *all = mbedtls_ecp_grp_id_list();
        size_t n = 0;
        for (mbedtls_ecp_group_id first : {MBEDTLS_ECP_DP_CURVE25519, MBEDTLS_ECP_DP_SECP256R1}) {
            for (const mbedtls_ecp_group_id *g = all; *g != MBEDTLS_ECP_DP_NONE; g++) {
                if (*g == first) {
                    curves_[n++] = first;
                }
            }
        }
        for (const mbedtls_ecp_group_id *g = all; *g != MBEDTLS_ECP_DP_NONE && n + 1 < kMaxCurves; g++) {
            if (*g != MBEDTLS_ECP_DP_CURVE25519 && *g != MBEDTLS_ECP_DP_SECP256R1) {
                curves_[n++] = *g;
            }
        }
        curves_[n] = MBEDTLS_ECP_DP_NONE;
    }

    /* The generator is shared between threads; whether Mbed TLS was built with
     * its own locking is not assumed. */
    static int _random(void *p, unsigned char *out, size_t len) {
        TlsShared *t = (TlsShared *)p;
        std::lock_guard<std::mutex> g(t->rng_lock_);
        return mbedtls_ctr_drbg_random(&t->drbg_, out, len);
    }

    static const size_t kMaxCurves = 32;

    std::string ca_text_;
    mbedtls_entropy_context entropy_;
    mbedtls_ctr_drbg_context drbg_;
    mbedtls_x509_crt cacert_;
    mbedtls_ssl_config conf_;
    mbedtls_ecp_group_id curves_[kMaxCurves];
    std::mutex rng_lock_;
};

using TlsRef = std::shared_ptr<TlsShared>;

std::mutex g_tls_lock;
TlsRef g_tls;

/* The set-up for the current CA text, built when the CA changed. */
int _acquire_tls(TlsRef *out) {
    const char *ca = kor_tg_ca_cert;
    if (ca == nullptr) {
        return MBEDTLS_ERR_X509_BAD_INPUT_DATA;
    }
    std::lock_guard<std::mutex> g(g_tls_lock);
    if (g_tls && g_tls->same_ca(ca)) {
        *out = g_tls;
        return 0;
    }
    TlsRef fresh(new (std::nothrow) TlsShared());
    if (!fresh) {
        return MBEDTLS_ERR_SSL_ALLOC_FAILED;
    }
    int ret = fresh->setup(ca);
    if (ret != 0) {
        return ret;
    }
    g_tls = fresh;
    *out = fresh;
    return 0;
}

/* The key a session with host:port verified under the set-up's CA is kept
 * under; false for a port that is not a number (a service name), whose
 * sessions are not kept. */
bool _session_key(const TlsShared *tls, const char *host, const char *port, tls_session_cache::Key *out) {
    uint32_t number = 0;
    size_t digits = 0;
    for (; port[digits] >= '0' && port[digits] <= '9' && number <= kPortMax; digits++) {
        number = number * 10 + static_cast<uint32_t>(port[digits] - '0');
    }
    if (digits == 0 || port[digits] != '\0' || number > kPortMax) {
        return false;
    }
    tls_session_cache::Peer peer = {};
    peer.owner = tls_session_cache::Owner::kDownload;
    peer.host = host;
    peer.port = number;
    peer.trust = tls->ca_text().data();
    peer.trust_len = tls->ca_text().size();
    *out = tls_session_cache::make_key(peer);
    return true;
}

/* ------------------------------------------------------------ socket waits */

/* Waits for one descriptor (the port's wait) until timeout_ms from now or the
 * context's deadline, whichever comes first. 1 ready, 0 time is up, -1 error. */
int _wait_fd(const https_context_t *hi, int fd, short events, uint32_t timeout_ms) {
    uint64_t now = https_now_ms();
    uint64_t until = now + timeout_ms;
    if (hi->deadline_ms != 0 && hi->deadline_ms < until) {
        until = hi->deadline_ms;
    }
    if (now >= until) {
        return 0;
    }
    return port_io::wait_fd(fd, events, (uint32_t)(until - now > UINT32_MAX ? UINT32_MAX : until - now));
}

/* A socket transfer's result as Mbed TLS reads it: the count; would_block
 * when it may simply be tried again; a reset; otherwise fail_code. */
int _socket_result(ssize_t n, int would_block, int fail_code) {
    if (n >= 0) {
        return (int)n;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return would_block;
    }
    if (errno == ECONNRESET || errno == EPIPE) {
        return MBEDTLS_ERR_NET_CONN_RESET;
    }
    return fail_code;
}

/* Receive with a time-out, for Mbed TLS and the plain mode alike. The wait
 * ends at the context's deadline too, so a peer dripping bytes cannot hold a
 * transfer longer than that. */
int _net_recv_timeout(void *ctx, unsigned char *buf, size_t len, uint32_t timeout_ms) {
    https_context_t *hi = (https_context_t *)ctx;
    int fd = hi->ssl_fd.fd;
    if (fd < 0) {
        return MBEDTLS_ERR_NET_INVALID_CONTEXT;
    }
    if (https_deadline_passed(hi)) {
        return MBEDTLS_ERR_SSL_TIMEOUT;
    }
    /* Bytes already waiting are taken at once; only an empty socket is waited on. */
    ssize_t n = recv(fd, buf, len, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        int w = _wait_fd(hi, fd, POLLIN, timeout_ms != 0 ? timeout_ms : UINT32_MAX);
        if (w == 0) {
            return MBEDTLS_ERR_SSL_TIMEOUT;
        }
        if (w < 0) {
            return MBEDTLS_ERR_NET_RECV_FAILED;
        }
        n = recv(fd, buf, len, MSG_DONTWAIT);
    }
    return _socket_result(n, MBEDTLS_ERR_SSL_WANT_READ, MBEDTLS_ERR_NET_RECV_FAILED);
}

/* Send that waits at most the read time-out (or until the deadline) for room:
 * a peer that stops reading fails the transfer instead of blocking it. */
int _net_send(void *ctx, const unsigned char *buf, size_t len) {
    https_context_t *hi = (https_context_t *)ctx;
    int fd = hi->ssl_fd.fd;
    if (fd < 0) {
        return MBEDTLS_ERR_NET_INVALID_CONTEXT;
    }
    if (https_deadline_passed(hi)) {
        return MBEDTLS_ERR_NET_SEND_FAILED;
    }
    /* Room in the socket is used at once; only a full one is waited on. */
    ssize_t n = send(fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (_wait_fd(hi, fd, POLLOUT, HTTPS_TIMEOUT_MS) != 1) {
            return MBEDTLS_ERR_NET_SEND_FAILED;
        }
        n = send(fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    return _socket_result(n, MBEDTLS_ERR_SSL_WANT_WRITE, MBEDTLS_ERR_NET_SEND_FAILED);
}

/* Debug lines of the read loop format whole buffers; build them only when
 * they are shown. */
bool _debug_on() {
    return g_log_lvl <= LOG_LEVEL_DEBUG;
}

void _copy_text(char *dst, size_t room, const char *src, size_t len) {
    if (room == 0) {
        return;
    }
    if (len > room - 1) {
        len = room - 1;
    }
    memcpy(dst, src, len);
    dst[len] = '\0';
}

void UrlParts::keep_in(https_context_t *hi) const {
    _copy_text(hi->host, sizeof(hi->host), host, strlen(host));
    _copy_text(hi->port, sizeof(hi->port), port, strlen(port));
    _copy_text(hi->path, sizeof(hi->path), path, strlen(path));
}

char *_find_crlf(char *p, char *end) {
    for (; p + 1 < end; p++) {
        if (p[0] == '\r' && p[1] == '\n') {
            return p;
        }
    }
    return nullptr;
}

/* Moves the bytes not parsed yet to the start of the receive buffer. */
void _keep_unparsed(https_context_t *hi, const char *p1) {
    long len = (hi->r_buf + hi->r_len) - p1;
    if (len < 0) {
        len = 0;
    }
    if (len > 0 && p1 != hi->r_buf) {
        memmove(hi->r_buf, p1, (size_t)len);
    }
    hi->r_buf[len] = '\0';
    hi->r_len = (int32_t)len;
}

/* Largest body the context accepts. */
int32_t _body_limit(const https_context_t *hi) {
    return hi->max_body > 0 ? hi->max_body : HTTPS_MAX_BODY_SIZE;
}

/* Strict decimal: digits only, at most `limit`. */
bool _parse_length(const char *s, int32_t limit, int32_t *out) {
    if (*s == '\0') {
        return false;
    }
    int64_t v = 0;
    for (; *s; s++) {
        if (*s < '0' || *s > '9') {
            return false;
        }
        v = v * 10 + (*s - '0');
        if (v > limit) {
            return false;
        }
    }
    *out = (int32_t)v;
    return true;
}

int _hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Chunk-size line [p, end): hexadecimal, optionally followed by blanks or a
 * chunk extension. Sizes that do not fit a body length are refused; the
 * context's own limit is checked against the running total. */
bool _parse_chunk_size(const char *p, const char *end, int32_t *out) {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) {
        p++;
    }
    int64_t v = 0;
    int digits = 0;
    for (; p < end && _hex_digit(*p) >= 0; p++, digits++) {
        v = v * 16 + _hex_digit(*p);
        if (v > INT32_MAX - 1) {
            return false;
        }
    }
    if (digits == 0) {
        return false;
    }
    while (p < end && (*p == ' ' || *p == '\t')) {
        p++;
    }
    if (p < end && *p != ';') {
        return false;
    }
    *out = (int32_t)v;
    return true;
}

/* Grows (or shrinks) the body buffer to content_length + 1 bytes. */
bool _resize_body(https_context_t *hi, int32_t content_length) {
    if (hi->sink != nullptr) {
        return true; /* nothing is held: the sink takes the bytes */
    }
    size_t want = (size_t)content_length + 1;
    char *p = (char *)realloc(hi->body, want);
    if (p == nullptr) {
        TG_LOGE("http_parse realloc failed break loop\r\n");
        return false;
    }
    hi->body = p;
    hi->body_size = (int32_t)want;
    if (hi->body_len > hi->body_size - 1) {
        hi->body_len = hi->body_size - 1;
    }
    hi->body[hi->body_len] = '\0';
    return true;
}

void _append_body(https_context_t *hi, const char *src, int32_t n) {
    if (hi->sink != nullptr) {
        if (n > 0 && hi->sink(hi->sink_arg, src, n) != 0) {
            hi->truncated = 1;
            return;
        }
        hi->body_len += n;
        return;
    }
    int32_t room = hi->body_size - 1 - hi->body_len;
    if (room < 0) {
        room = 0;
    }
    int32_t k = n < room ? n : room;
    if (k > 0) {
        memcpy(hi->body + hi->body_len, src, (size_t)k);
        hi->body_len += k;
    }
    if (hi->body_size > 0) {
        hi->body[hi->body_len] = '\0';
    }
    if (k < n) {
        hi->truncated = 1;
    }
}

/* Returns the position after the token, or null when there is none. */
const char *_strtoken(const char *src, char *dst, int size) {
    while (*src == ' ' || *src == '\t') {
        src++;
    }
    if (*src == '\0' || *src == '\n') {
        return nullptr;
    }
    const char *p = src;
    while (*p != '\0' && *p != ' ' && *p != '\n') {
        p++;
    }
    const char *e = p;
    while (e > src && e[-1] == '\t') {
        e--;
    }
    _copy_text(dst, (size_t)size, src, (size_t)(e - src));
    return *p == ' ' ? p + 1 : p;
}

void _http_header(https_context_t *hi, const char *line) {
    char t1[256];
    char t2[256];
    const char *p = _strtoken(line, t1, sizeof(t1));
    if (p == nullptr || _strtoken(p, t2, sizeof(t2)) == nullptr) {
        return;
    }
    if (strncasecmp(t1, "HTTP", 4) == 0) {
        long v = strtol(t2, nullptr, 10);
        hi->response.status = (v < 0 || v > 999) ? 0 : (int32_t)v;
    } else if (strncasecmp(t1, "set-cookie:", 11) == 0) {
        _copy_text(hi->response.cookie, sizeof(hi->response.cookie), t2, strlen(t2));
    } else if (strncasecmp(t1, "location:", 9) == 0) {
        _copy_text(hi->response.location, sizeof(hi->response.location), t2, strlen(t2));
    } else if (strncasecmp(t1, "content-length:", 15) == 0) {
        int32_t v = 0;
        if (_parse_length(t2, INT32_MAX - 1, &v)) {
            hi->response.content_length = v;
            if (v > _body_limit(hi)) {
                /* Refused before a byte of it is held. */
                TG_LOGE("http_parse body of %ld bytes exceeds the limit of %ld bytes\r\n", (long)v,
                        (long)_body_limit(hi));
                hi->bad_length = 1;
            }
        } else {
            TG_LOGE("http_parse invalid content-length: %s\r\n", t2);
            hi->bad_length = 1;
        }
    } else if (strncasecmp(t1, "transfer-encoding:", 18) == 0) {
        if (strncasecmp(t2, "chunked", 7) == 0) {
            hi->response.chunked = 1;
        }
    } else if (strncasecmp(t1, "connection:", 11) == 0) {
        if (strncasecmp(t2, "close", 5) == 0) {
            hi->response.close = 1;
        }
    }
}

bool _can_reuse(https_context_t *hi, uint8_t https, const char *host, const char *port) {
    if (hi->ssl_fd.fd < 0 || hi->https != https || strcmp(hi->host, host) != 0 ||
        strcmp(hi->port, port) != 0) {
        return false;
    }
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(hi->ssl_fd.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        return false;
    }
    return true;
}

/* Opens (or keeps) the connection for host/port. 0 or the connect code. */
enum reuse_log { REUSE_SILENT, REUSE_LOG_CRLF, REUSE_LOG_LF };

int _open_connection(https_context_t *hi, uint8_t https, const char *host, const char *port, reuse_log log) {
    if (_can_reuse(hi, https, host, port)) {
        if (log == REUSE_LOG_CRLF) {
            TG_LOGD("socket reuse: %d \r\n", hi->ssl_fd.fd);
        } else if (log == REUSE_LOG_LF) {
            TG_LOGD("socket reuse: %d \n", hi->ssl_fd.fd);
        }
        return 0;
    }
    uint8_t verify = hi->verify;
    uint64_t deadline = hi->deadline_ms;
    const int32_t max_body = hi->max_body;
    int (*sink)(void *, const char *, int32_t) = hi->sink;
    void *sink_arg = hi->sink_arg;
    https_close(hi);
    https_init(hi, https, verify);
    hi->deadline_ms = deadline;
    hi->max_body = max_body;
    hi->sink = sink;
    hi->sink_arg = sink_arg;
    int ret = https_connect(hi, host, port);
    if (ret != 0) {
        https_close(hi);
    }
    return ret;
}

/* The buffer currently holding the body, bounded by what may be written. */
void _error_text(https_context_t *hi, char *given, int given_size, const char *kind, const char *what,
                 int code) {
    char *dst = given;
    int room = kErrTextRoom;
    if (hi->body != nullptr && (hi->body != given || hi->body_size != given_size)) {
        dst = hi->body; /* the parser has resized the caller's buffer */
        room = hi->body_size;
    }
    if (dst == nullptr || room <= 0) {
        return;
    }
    snprintf(dst, (size_t)room, "%s error: %s(%d)", kind, what, code);
}

void _socket_error(https_context_t *hi, char *given, int given_size, int code) {
    char err[101];
    mbedtls_strerror(code, err, sizeof(err));
    _error_text(hi, given, given_size, "socket", err, code);
}

void _reset_response(https_context_t *hi, char *response, int size) {
    hi->response.status = 0;
    hi->response.content_length = 0;
    hi->response.close = 0;
    hi->response.chunked = 0;
    hi->length = 0;
    hi->r_len = 0;
    hi->header_end = 0;
    hi->body_len = 0;
    hi->body = response;
    hi->body_size = size;
    if (response != nullptr && size > 0) {
        response[0] = '\0'; /* the body reads as text even before any byte arrived */
    }
    hi->complete = 0;
    hi->truncated = 0;
    hi->bad_length = 0;
}

enum read_result { READ_DONE = 0, READ_FAILED = -1, READ_BAD = -2 };

/* Reads and parses until the response is complete, the parser stops or the
 * peer closes. On READ_FAILED the read code is stored in *code. */
read_result _read_response(https_context_t *hi, bool bars, int *code) {
    for (;;) {
        /* The rest of a sized body goes straight into the body buffer: no
         * detour through the receive buffer, and whole records per read. */
        const bool direct = hi->header_end && !hi->response.chunked && hi->length > 0 && hi->r_len == 0 &&
                            hi->body_size - 1 - hi->body_len >= hi->length;
        int ret = direct ? https_read(hi, hi->body + hi->body_len, hi->length)
                         : https_read(hi, hi->r_buf + hi->r_len, HTTPS_RECV_BUF_SIZE - hi->r_len);
        if (ret == MBEDTLS_ERR_SSL_WANT_READ) {
            continue;
        }
        if (ret < 0) {
            *code = ret;
            return READ_FAILED;
        }
        if (ret == 0) {
            https_close(hi);
            return READ_DONE;
        }
        if (direct) {
            if (_debug_on()) {
                TG_LOGD(bars ? "read(%ld): |%.*s| \r\n" : "read(%ld): %.*s \r\n", (long)ret, ret,
                        hi->body + hi->body_len);
                TG_LOGD(bars ? "read(%ld) ... \r\n" : "read(%ld) \r\n", (long)ret);
            }
            hi->body_len += ret;
            hi->length -= ret;
            hi->body[hi->body_len] = '\0';
            if (hi->length <= 0) {
                hi->complete = 1;
                return READ_DONE;
            }
            continue;
        }
        hi->r_len += ret;
        hi->r_buf[hi->r_len] = '\0';
        if (!_debug_on()) {
        } else if (bars) {
            TG_LOGD("read(%ld): |%s| \r\n", (long)ret, hi->r_buf);
            TG_LOGD("read(%ld) ... \r\n", (long)ret);
        } else {
            TG_LOGD("read(%ld): %s \r\n", (long)ret, hi->r_buf);
            TG_LOGD("read(%ld) \r\n", (long)ret);
        }
        int pr = http_parse(hi);
        if (pr != 0) {
            if (hi->bad_length) {
                return READ_BAD;
            }
            return READ_DONE;
        }
    }
}

/* Common part of GET and POST after the request text is built. */
int _http_exchange(https_context_t *hi, const UrlParts &url, const char *request, int request_len,
                   char *response, int size, bool is_post) {
    int ret = _open_connection(hi, url.https, url.host, url.port, is_post ? REUSE_LOG_CRLF : REUSE_SILENT);
    if (ret != 0) {
        _socket_error(hi, response, size, ret);
        return -1;
    }

    ret = https_write(hi, request, request_len);
    if (ret < request_len) {
        https_close(hi);
        _socket_error(hi, response, size, ret);
        return -1;
    }
    TG_LOGD("request: %s \r\n\r\n", request);

    _reset_response(hi, response, size);
    int code = 0;
    read_result rr = _read_response(hi, !is_post, &code);
    if (rr == READ_FAILED) {
        https_close(hi);
        _socket_error(hi, response, size, code);
        return -1;
    }
    if (rr == READ_BAD) {
        https_close(hi);
        _error_text(hi, response, size, "response", "invalid body size", -1);
        return -1;
    }

    if (hi->response.close) {
        https_close(hi);
    } else {
        url.keep_in(hi);
    }
    TG_LOGD("status: %d \r\n", hi->response.status);
    TG_LOGD("cookie: %s \r\n", hi->response.cookie);
    TG_LOGD("location: %s \r\n", hi->response.location);
    TG_LOGD("referrer: %s \r\n", hi->request.referrer);
    if (is_post) {
        TG_LOGD("length: %d \r\n", hi->response.content_length);
        TG_LOGD("body: %d \r\n", hi->body_len);
    } else {
        TG_LOGD("length: %ld \r\n", (long)hi->response.content_length);
        TG_LOGD("body: %ld \r\n", (long)hi->body_len);
    }
    return hi->response.status;
}

}  // namespace

extern "C" {

void https_flush_sessions(void) {
    tls_session_cache::flush(tls_session_cache::Owner::kDownload);
}

int https_init(https_context_t *hi, uint8_t https, uint8_t verify) {
    memset(hi, 0, sizeof(*hi));
    if (https == 1) {
        mbedtls_ssl_init(&hi->ssl);
    }
    mbedtls_net_init(&hi->ssl_fd);
    hi->https = https;
    hi->verify = verify;
    TG_LOGD("https_init ... \r\n");
    return 0;
}

int https_close(https_context_t *hi) {
    if (hi->https == 1 && hi->ssl_fd.fd >= 0) {
        mbedtls_ssl_close_notify(&hi->ssl);
    }
    mbedtls_net_free(&hi->ssl_fd);
    if (hi->https == 1) {
        mbedtls_ssl_free(&hi->ssl);
        mbedtls_ssl_init(&hi->ssl); /* a second close stays harmless */
    }
    delete (TlsRef *)hi->tls_shared;
    hi->tls_shared = nullptr;
    TG_LOGD("https_close ... \r\n");
    return 0;
}

int http_init(https_context_t *hi, uint8_t verify) {
    return https_init(hi, 0, verify);
}

int http_close(https_context_t *hi) {
    return https_close(hi);
}

int parse_url(const char *url, uint8_t *https, char *host, char *port, char *path) {
    const char *rest = url;
    *https = 0;
    if (strncmp(url, "http://", 7) == 0) {
        rest = url + 7;
    } else if (strncmp(url, "https://", 8) == 0) {
        *https = 1;
        rest = url + 8;
    }

    const char *slash = strchr(rest, '/');
    size_t auth_len = slash ? (size_t)(slash - rest) : strlen(rest);
    char authority[1024];
    _copy_text(authority, sizeof(authority), rest, auth_len);
    if (slash) {
        _copy_text(path, 256, slash, strlen(slash));
    } else {
        _copy_text(path, 256, "/", 1);
    }

    char *colon = strchr(authority, ':');
    if (colon) {
        _copy_text(host, 256, authority, (size_t)(colon - authority));
        /* The whole port: cutting 65535 to 6553 would reach another service. */
        _copy_text(port, 8, colon + 1, strlen(colon + 1));
    } else {
        _copy_text(host, 256, authority, strlen(authority));
        _copy_text(port, 8, *https ? "443" : "80", *https ? 3 : 2);
    }
    return 0;
}

uint64_t https_now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

void https_set_deadline(https_context_t *hi, uint32_t ms) {
    hi->deadline_ms = ms != 0 ? https_now_ms() + ms : 0;
}

int https_deadline_passed(const https_context_t *hi) {
    return hi->deadline_ms != 0 && https_now_ms() >= hi->deadline_ms ? 1 : 0;
}

int https_connect(https_context_t *hi, const char *host, const char *port) {
    int ret;
    TlsShared *tls = nullptr;
    if (hi->https == 1) {
        TlsRef ref;
        ret = _acquire_tls(&ref);
        if (ret != 0) {
            return ret;
        }
        delete (TlsRef *)hi->tls_shared;
        hi->tls_shared = new (std::nothrow) TlsRef(ref);
        if (hi->tls_shared == nullptr) {
            return MBEDTLS_ERR_SSL_ALLOC_FAILED;
        }
        tls = ref.get();
        ret = mbedtls_ssl_setup(&hi->ssl, tls->conf());
        if (ret != 0) {
            return ret;
        }
        ret = mbedtls_ssl_set_hostname(&hi->ssl, host);
        if (ret != 0) {
            return ret;
        }
    }

    // Sends pass MSG_NOSIGNAL: the application's SIGPIPE disposition stays its own.
    // The look-up and every address's connect are part of the transfer: they
    // end at the deadline too.
    port_io::ConnectPlan plan;
    plan.host = host;
    plan.service = port;
    plan.socktype = SOCK_STREAM;
    plan.protocol = IPPROTO_TCP;
    plan.resolve_ms = kResolveMaxMs;
    plan.attempt_ms = HTTPS_TIMEOUT_MS;
    plan.deadline_ms = hi->deadline_ms;
    if (hi->deadline_ms != 0) {
        const uint64_t now = https_now_ms();
        const uint64_t left = hi->deadline_ms > now ? hi->deadline_ms - now : 0;
        plan.resolve_ms = left < plan.resolve_ms ? static_cast<uint32_t>(left) : plan.resolve_ms;
    }
    port_io::ConnectFailure failure = port_io::ConnectFailure::kNone;
    int fd = port_io::connect(plan, &failure);
    if (fd < 0) {
        switch (failure) {
            case port_io::ConnectFailure::kResolve:
                return MBEDTLS_ERR_NET_UNKNOWN_HOST;
            case port_io::ConnectFailure::kSocket:
                return MBEDTLS_ERR_NET_SOCKET_FAILED;
            case port_io::ConnectFailure::kWait:
                return -1;
            default:
                return MBEDTLS_ERR_NET_CONNECT_FAILED;
        }
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        close(fd);
        return MBEDTLS_ERR_NET_CONNECT_FAILED;
    }
    hi->ssl_fd.fd = fd;
    if (hi->https != 1) {
        return 0;
    }

    tls_session_cache::Key key;
    const bool resumable = _session_key(tls, host, port, &key);
    if (resumable) {
        (void)tls_session_cache::offer(key, &hi->ssl);
    }
    mbedtls_ssl_set_bio(&hi->ssl, hi, _net_send, nullptr, _net_recv_timeout);
    while ((ret = mbedtls_ssl_handshake(&hi->ssl)) != 0) {
        if (ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE) {
            if (resumable) {
                tls_session_cache::forget(key);
            }
            return ret;
        }
    }
    /* Checked whatever the verify flag says: an unverified server is never
     * accepted. A resumed session carries the result of its first handshake. */
    uint32_t vflags = mbedtls_ssl_get_verify_result(&hi->ssl);
    if (vflags != 0) {
        char info[512];
        mbedtls_x509_crt_verify_info(info, sizeof(info), "", vflags);
        TG_LOGE("https_connect server certificate verify failed: %s\r\n", info);
        if (resumable) {
            tls_session_cache::forget(key);
        }
        return MBEDTLS_ERR_X509_CERT_VERIFY_FAILED;
    }
    if (resumable) {
        tls_session_cache::keep(key, mbedtls_ssl_get_session_pointer(&hi->ssl));
    }
    return 0;
}

int https_write(https_context_t *hi, const char *buffer, int len) {
    int written = 0;
    while (written < len) {
        int ret;
        if (hi->https == 1) {
            ret =
                mbedtls_ssl_write(&hi->ssl, (const unsigned char *)buffer + written, (size_t)(len - written));
        } else {
            ret = _net_send(hi, (const unsigned char *)buffer + written, (size_t)(len - written));
        }
        if (ret == MBEDTLS_ERR_SSL_WANT_WRITE) {
            continue; /* the next attempt waits for room again, bounded */
        }
        if (ret < 1) {
            return ret;
        }
        written += ret;
    }
    return written;
}

int https_read(https_context_t *hi, char *buffer, int len) {
    if (len <= 0) {
        return 0; /* no room left: ends the transfer like a close */
    }
    if (hi->https == 1) {
        int ret = mbedtls_ssl_read(&hi->ssl, (unsigned char *)buffer, (size_t)len);
        return ret == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY ? 0 : ret;
    }
    return _net_recv_timeout(hi, (unsigned char *)buffer, (size_t)len, HTTPS_TIMEOUT_MS);
}

int http_get(https_context_t *hi, const char *url, char *response, int size) {
    if (hi == nullptr || url == nullptr || response == nullptr) {
        TG_LOGE("hi is NULL or url is NULL or response is NULL return -1\r\n");
        return -1;
    }
    const UrlParts u(url);

    char request[HTTPS_REQUEST_BUF_SIZE];
    int n = snprintf(
        request, sizeof(request),
        "GET %s HTTP/1.1\r\nUser-Agent: Mozilla/4.0\r\nHost: %s:%s\r\nConnection: Keep-Alive\r\n%s\r\n",
        u.path, u.host, u.port, hi->request.cookie);
    if (n < 0 || n >= (int)sizeof(request)) {
        TG_LOGE("http_get request too large\r\n");
        snprintf(response, kErrTextRoom, "request error: too large(%d)", n);
        return -1;
    }
    return _http_exchange(hi, u, request, n, response, size, false);
}

int http_post(https_context_t *hi, const char *url, const char *data, char *response, int size) {
    if (hi == nullptr) {
        return -1;
    }
    if (url == nullptr || data == nullptr || response == nullptr) {
        TG_LOGE("http_post url, data or response is NULL return -1\r\n");
        return -1;
    }
    const UrlParts u(url);

    char request[HTTPS_REQUEST_BUF_SIZE];
    int n = snprintf(
        request, sizeof(request),
        "POST %s HTTP/1.1\r\nUser-Agent: Mozilla/4.0\r\nHost: %s:%s\r\nConnection: Keep-Alive\r\n"
        "Accept: */*\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: %d\r\n%s\r\n%s",
        u.path, u.host, u.port, (int)strlen(data), hi->request.cookie, data);
    if (n < 0 || n >= (int)sizeof(request)) {
        /* Sending a cut body under a full Content-Length would corrupt the request. */
        TG_LOGE("http_post request of %d bytes exceeds %d, refused\r\n", n, (int)sizeof(request) - 1);
        snprintf(response, kErrTextRoom, "request error: too large(%d)", n);
        return -1;
    }
    return _http_exchange(hi, u, request, n, response, size, true);
}

int http_open(https_context_t *hi, const char *url) {
    if (hi == nullptr || url == nullptr) {
        _error = -1;
        return -1;
    }
    const UrlParts u(url);
    int ret = _open_connection(hi, u.https, u.host, u.port, REUSE_LOG_LF);
    if (ret != 0) {
        _error = ret;
        return -1;
    }
    u.keep_in(hi);
    return 0;
}

int http_write_header(https_context_t *hi) {
    if (hi == nullptr) {
        return -1;
    }
    char head[HTTPS_STREAM_HEAD_BUF_SIZE];
    size_t room = sizeof(head);
    int n = snprintf(head, room,
                     "%s %s HTTP/1.1\r\nUser-Agent: Mozilla/4.0\r\nHost: %s:%s\r\nContent-Type: %s\r\n",
                     hi->request.method, hi->path, hi->host, hi->port, hi->request.content_type);
    auto add = [&](const char *text) {
        if (n >= 0 && (size_t)n < room) {
            int k = snprintf(head + n, room - (size_t)n, "%s", text);
            n = k < 0 ? -1 : n + k;
        }
    };
    char line[600];
    if (hi->request.referrer[0] != '\0') {
        snprintf(line, sizeof(line), "Referer: %s\r\n", hi->request.referrer);
        add(line);
    }
    if (hi->request.chunked == 1) {
        add("Transfer-Encoding: chunked\r\n");
    } else {
        snprintf(line, sizeof(line), "Content-Length: %ld\r\n", (long)hi->request.content_length);
        add(line);
    }
    add(hi->request.close == 1 ? "Connection: close\r\n" : "Connection: Keep-Alive\r\n");
    if (hi->request.cookie[0] != '\0') {
        snprintf(line, sizeof(line), "Cookie: %s\r\n", hi->request.cookie);
        add(line);
    }
    add("\r\n");
    if (n < 0 || (size_t)n >= room) {
        _error = -1;
        return -1;
    }
    port_trace("%s", head);
    int ret = https_write(hi, head, n);
    if (ret != n) {
        https_close(hi);
        _error = ret;
        return -1;
    }
    return 0;
}

int http_write(https_context_t *hi, const char *data, int len) {
    if (hi == nullptr || len <= 0) {
        return -1;
    }
    if (hi->request.chunked == 1) {
        char size_line[16];
        int n = snprintf(size_line, sizeof(size_line), "%x\r\n", (unsigned)len);
        int ret = https_write(hi, size_line, n);
        if (ret != n) {
            https_close(hi);
            _error = ret;
            return -1;
        }
    }
    int ret = https_write(hi, data, len);
    if (ret != len) {
        https_close(hi);
        _error = ret;
        return -1;
    }
    if (hi->request.chunked == 1) {
        ret = https_write(hi, "\r\n", 2);
        if (ret != 2) {
            https_close(hi);
            _error = ret;
            return -1;
        }
    }
    return len;
}

int http_write_end(https_context_t *hi) {
    if (hi == nullptr) {
        return -1;
    }
    const char *end = hi->request.chunked == 1 ? "0\r\n\r\n" : "\r\n\r\n";
    int n = (int)strlen(end);
    int ret = https_write(hi, end, n);
    if (ret != n) {
        https_close(hi);
        _error = ret;
        return -1;
    }
    return ret;
}

int http_read_chunked(https_context_t *hi, char *response, int size) {
    if (hi == nullptr || response == nullptr) {
        return -1;
    }
    _reset_response(hi, response, size);
    int code = 0;
    read_result rr = _read_response(hi, false, &code);
    if (rr == READ_FAILED) {
        https_close(hi);
        _error = code;
        return -1;
    }
    if (rr == READ_BAD) {
        https_close(hi);
        _error = -1;
        return -1;
    }
    if (hi->response.close) {
        https_close(hi);
    }
    return hi->response.status;
}

void http_strerror(char *buf, int len) {
    if (buf == nullptr || len <= 0) {
        return;
    }
    mbedtls_strerror(_error, buf, (size_t)len);
}

int http_parse(https_context_t *hi) {
    if (hi->r_len <= 0) {
        return -1;
    }
    char *p1 = hi->r_buf;
    char *end = hi->r_buf + hi->r_len;
    for (;;) {
        if (!hi->header_end) {
            char *p2 = _find_crlf(p1, end);
            if (p2 == nullptr) {
                _keep_unparsed(hi, p1);
                return 0;
            }
            long len = p2 - p1;
            if (len > 0) {
                *p2 = '\0';
                TG_LOGD("header: %s(%ld)\r\n", p1, len);
                _http_header(hi, p1);
                p1 = p2 + 2;
                if (hi->bad_length) {
                    return -1;
                }
                continue;
            }
            p1 = p2 + 2;
            hi->header_end = 1;
            TG_LOGD("header_end .... \r\n");
            if (hi->response.chunked) {
                /* Chunk sizes alone make up the body length. */
                hi->response.content_length = 0;
                hi->length = -1;
            } else {
                hi->length = hi->response.content_length;
                if (!_resize_body(hi, hi->response.content_length) &&
                    hi->response.content_length > hi->body_size - 1) {
                    hi->truncated = 1; /* the body cannot be held whole */
                    return -1;
                }
            }
            continue;
        }

        if (hi->response.chunked && hi->length == -1) {
            if (p1 >= end) {
                hi->r_len = 0;
                hi->r_buf[0] = '\0';
                return 0;
            }
            char *p2 = _find_crlf(p1, end);
            if (p2 == nullptr) {
                _keep_unparsed(hi, p1);
                return 0;
            }
            int32_t size = 0;
            if (!_parse_chunk_size(p1, p2, &size)) {
                TG_LOGE("http_parse invalid chunk size\r\n");
                hi->bad_length = 1;
                return -1;
            }
            p1 = p2 + 2;
            if (size == 0) {
                hi->response.chunked = 0;
                hi->length = 0;
                continue;
            }
            if (size > _body_limit(hi) - hi->response.content_length) {
                TG_LOGE("http_parse chunked body exceeds %d bytes\r\n", (int)_body_limit(hi));
                hi->bad_length = 1;
                return -1;
            }
            hi->response.content_length += size;
            if (!_resize_body(hi, hi->response.content_length)) {
                hi->truncated = 1;
                return -1;
            }
            hi->length = size;
            continue;
        }

        if (hi->length > 0) {
            int32_t avail = (int32_t)(end - p1);
            int32_t n = avail < hi->length ? avail : hi->length;
            _append_body(hi, p1, n);
            if (hi->truncated && hi->sink != nullptr) {
                return -1; /* the sink could not take them: nothing more to read for */
            }
            if (avail <= hi->length) {
                hi->length -= avail;
                hi->r_len = 0;
                hi->r_buf[0] = '\0';
                if (!hi->response.chunked && hi->length <= 0) {
                    hi->complete = 1;
                    return 1;
                }
                return 0;
            }
            p1 += n;
            hi->length = 0;
            if (!hi->response.chunked) {
                hi->complete = 1; /* the body is whole; what follows it is not ours */
                return -1;
            }
            continue;
        }

        /* remaining 0 or less */
        if (!hi->response.chunked) {
            hi->complete = 1;
            return 1;
        }
        long unparsed = end - p1;
        if (unparsed < 2) {
            _keep_unparsed(hi, p1);
            return 0;
        }
        if (p1[0] != '\r' || p1[1] != '\n') {
            TG_LOGE("http_parse chunk not followed by CRLF\r\n");
            hi->bad_length = 1;
            return -1;
        }
        p1 += 2;
        hi->length = -1;
    }
}

}  // extern "C"
