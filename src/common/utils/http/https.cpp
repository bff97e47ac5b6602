#include "https.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "mbedtls/error.h"

#include "tg_log.h"

extern "C" const char *kor_tg_ca_cert;


/* Last failure of the streaming interface, read by http_strerror. */
static int32_t _error;

namespace {

const int kErrTextRoom = 256;

void _copy_text(char *dst, size_t room, const char *src, size_t len)
{
    if (room == 0) {
        return;
    }
    if (len > room - 1) {
        len = room - 1;
    }
    memcpy(dst, src, len);
    dst[len] = '\0';
}

char *_find_crlf(char *p, char *end)
{
    for (; p + 1 < end; p++) {
        if (p[0] == '\r' && p[1] == '\n') {
            return p;
        }
    }
    return nullptr;
}

/* Moves the bytes not parsed yet to the start of the receive buffer. */
void _keep_unparsed(https_context_t *hi, const char *p1)
{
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

/* Strict decimal: digits only, at most HTTPS_MAX_BODY_SIZE. */
bool _parse_length(const char *s, int32_t *out)
{
    if (*s == '\0') {
        return false;
    }
    int64_t v = 0;
    for (; *s; s++) {
        if (*s < '0' || *s > '9') {
            return false;
        }
        v = v * 10 + (*s - '0');
        if (v > HTTPS_MAX_BODY_SIZE) {
            return false;
        }
    }
    *out = (int32_t)v;
    return true;
}

int _hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Chunk-size line [p, end): hexadecimal, optionally followed by blanks or a
 * chunk extension. Sizes above HTTPS_MAX_BODY_SIZE are refused. */
bool _parse_chunk_size(const char *p, const char *end, int32_t *out)
{
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) {
        p++;
    }
    int64_t v = 0;
    int digits = 0;
    for (; p < end && _hex_digit(*p) >= 0; p++, digits++) {
        v = v * 16 + _hex_digit(*p);
        if (v > HTTPS_MAX_BODY_SIZE) {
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
bool _resize_body(https_context_t *hi, int32_t content_length)
{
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

void _append_body(https_context_t *hi, const char *src, int32_t n)
{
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
const char *_strtoken(const char *src, char *dst, int size)
{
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

void _http_header(https_context_t *hi, const char *line)
{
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
        if (_parse_length(t2, &v)) {
            hi->response.content_length = v;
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

bool _can_reuse(https_context_t *hi, uint8_t https, const char *host, const char *port)
{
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

int _open_connection(https_context_t *hi, uint8_t https, const char *host, const char *port, reuse_log log)
{
    if (_can_reuse(hi, https, host, port)) {
        if (log == REUSE_LOG_CRLF) {
            TG_LOGD("socket reuse: %d \r\n", hi->ssl_fd.fd);
        } else if (log == REUSE_LOG_LF) {
            TG_LOGD("socket reuse: %d \n", hi->ssl_fd.fd);
        }
        return 0;
    }
    uint8_t verify = hi->verify;
    https_close(hi);
    https_init(hi, https, verify);
    int ret = https_connect(hi, host, port);
    if (ret != 0) {
        https_close(hi);
    }
    return ret;
}

/* The buffer currently holding the body, bounded by what may be written. */
void _error_text(https_context_t *hi, char *given, int given_size, const char *kind, const char *what,
                 int code)
{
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

void _socket_error(https_context_t *hi, char *given, int given_size, int code)
{
    char err[101];
    mbedtls_strerror(code, err, sizeof(err));
    _error_text(hi, given, given_size, "socket", err, code);
}

void _reset_response(https_context_t *hi, char *response, int size)
{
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
read_result _read_response(https_context_t *hi, bool bars, int *code)
{
    for (;;) {
        int room = HTTPS_RECV_BUF_SIZE - hi->r_len;
        int ret = https_read(hi, hi->r_buf + hi->r_len, room);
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
        hi->r_len += ret;
        hi->r_buf[hi->r_len] = '\0';
        if (bars) {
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
int _http_exchange(https_context_t *hi, const char *url, const char *request, int request_len,
                   char *response, int size, bool is_post)
{
    uint8_t https = 0;
    char host[256];
    char port[8];
    char path[256];
    parse_url(url, &https, host, port, path);

    int ret = _open_connection(hi, https, host, port, is_post ? REUSE_LOG_CRLF : REUSE_SILENT);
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
        _copy_text(hi->host, sizeof(hi->host), host, strlen(host));
        _copy_text(hi->port, sizeof(hi->port), port, strlen(port));
        _copy_text(hi->path, sizeof(hi->path), path, strlen(path));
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

} // namespace

extern "C" {

int https_init(https_context_t *hi, uint8_t https, uint8_t verify)
{
    memset(hi, 0, sizeof(*hi));
    if (https == 1) {
        mbedtls_ssl_init(&hi->ssl);
        mbedtls_ssl_config_init(&hi->conf);
        mbedtls_x509_crt_init(&hi->cacert);
        mbedtls_ctr_drbg_init(&hi->ctr_drbg);
        mbedtls_entropy_init(&hi->entropy);
    }
    mbedtls_net_init(&hi->ssl_fd);
    hi->https = https;
    hi->verify = verify;
    TG_LOGD("https_init ... \r\n");
    return 0;
}

int https_close(https_context_t *hi)
{
    if (hi->https == 1 && hi->ssl_fd.fd >= 0) {
        mbedtls_ssl_close_notify(&hi->ssl);
    }
    mbedtls_net_free(&hi->ssl_fd);
    if (hi->https == 1) {
        mbedtls_x509_crt_free(&hi->cacert);
        mbedtls_ssl_free(&hi->ssl);
        mbedtls_ssl_config_free(&hi->conf);
        mbedtls_ctr_drbg_free(&hi->ctr_drbg);
        mbedtls_entropy_free(&hi->entropy);
    }
    TG_LOGD("https_close ... \r\n");
    return 0;
}

int http_init(https_context_t *hi, uint8_t verify)
{
    return https_init(hi, 0, verify);
}

int http_close(https_context_t *hi)
{
    return https_close(hi);
}

int parse_url(const char *url, uint8_t *https, char *host, char *port, char *path)
{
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

int https_connect(https_context_t *hi, const char *host, const char *port)
{
    int ret;
    if (hi->https == 1) {
        ret = mbedtls_ctr_drbg_seed(&hi->ctr_drbg, mbedtls_entropy_func, &hi->entropy, nullptr, 0);
        if (ret != 0) {
            return ret;
        }
        if (kor_tg_ca_cert == nullptr) {
            return MBEDTLS_ERR_X509_BAD_INPUT_DATA;
        }
        ret = mbedtls_x509_crt_parse(&hi->cacert, (const unsigned char *)kor_tg_ca_cert,
                                     strlen(kor_tg_ca_cert) + 1);
        if (ret < 0) {
            return ret;
        }
        ret = mbedtls_ssl_config_defaults(&hi->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                          MBEDTLS_SSL_PRESET_DEFAULT);
        if (ret != 0) {
            return ret;
        }
        /* Optional here so that the handshake completes and the result can be
         * logged; the result is checked below and a failure ends the connection. */
        mbedtls_ssl_conf_authmode(&hi->conf, MBEDTLS_SSL_VERIFY_OPTIONAL);
        mbedtls_ssl_conf_ca_chain(&hi->conf, &hi->cacert, nullptr);
        mbedtls_ssl_conf_rng(&hi->conf, mbedtls_ctr_drbg_random, &hi->ctr_drbg);
        mbedtls_ssl_conf_read_timeout(&hi->conf, HTTPS_TIMEOUT_MS);
        ret = mbedtls_ssl_setup(&hi->ssl, &hi->conf);
        if (ret != 0) {
            return ret;
        }
        ret = mbedtls_ssl_set_hostname(&hi->ssl, host);
        if (ret != 0) {
            return ret;
        }
    }

    signal(SIGPIPE, SIG_IGN);

    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    struct addrinfo *list = nullptr;
    if (getaddrinfo(host, port, &hints, &list) != 0 || list == nullptr) {
        return MBEDTLS_ERR_NET_UNKNOWN_HOST;
    }

    ret = MBEDTLS_ERR_NET_UNKNOWN_HOST;
    int fd = -1;
    bool pending = false;
    for (struct addrinfo *cur = list; cur != nullptr; cur = cur->ai_next) {
        fd = socket(cur->ai_family, cur->ai_socktype, cur->ai_protocol);
        if (fd < 0) {
            ret = MBEDTLS_ERR_NET_SOCKET_FAILED;
            continue;
        }
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
            close(fd);
            freeaddrinfo(list);
            return MBEDTLS_ERR_NET_CONNECT_FAILED;
        }
        if (connect(fd, cur->ai_addr, cur->ai_addrlen) == 0) {
            ret = 0;
            break;
        }
        if (errno == EINPROGRESS) {
            pending = true;
            ret = 0;
            break;
        }
        close(fd);
        fd = -1;
        ret = MBEDTLS_ERR_NET_CONNECT_FAILED;
    }
    freeaddrinfo(list);
    if (ret != 0) {
        return ret;
    }

    if (pending) {
        for (;;) {
            fd_set wset;
            FD_ZERO(&wset);
            FD_SET(fd, &wset);
            struct timeval tv = {HTTPS_TIMEOUT_MS / 1000, 0};
            int n = select(fd + 1, nullptr, &wset, nullptr, &tv);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                close(fd);
                return -1;
            }
            if (n == 0) {
                close(fd);
                return MBEDTLS_ERR_NET_CONNECT_FAILED;
            }
            break;
        }
        int err = 0;
        socklen_t len = sizeof(err);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err > 0) {
            close(fd);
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

    mbedtls_ssl_set_bio(&hi->ssl, &hi->ssl_fd, mbedtls_net_send, mbedtls_net_recv, mbedtls_net_recv_timeout);
    while ((ret = mbedtls_ssl_handshake(&hi->ssl)) != 0) {
        if (ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE) {
            return ret;
        }
    }
    /* Checked whatever the verify flag says: an unverified server is never
     * accepted. */
    uint32_t vflags = mbedtls_ssl_get_verify_result(&hi->ssl);
    if (vflags != 0) {
        char info[512];
        mbedtls_x509_crt_verify_info(info, sizeof(info), "", vflags);
        TG_LOGE("https_connect server certificate verify failed: %s\r\n", info);
        return MBEDTLS_ERR_X509_CERT_VERIFY_FAILED;
    }
    return 0;
}

int https_write(https_context_t *hi, const char *buffer, int len)
{
    int written = 0;
    while (written < len) {
        int ret;
        if (hi->https == 1) {
            ret = mbedtls_ssl_write(&hi->ssl, (const unsigned char *)buffer + written, (size_t)(len - written));
            if (ret == MBEDTLS_ERR_SSL_WANT_WRITE) {
                continue;
            }
        } else {
            ret = mbedtls_net_send(&hi->ssl_fd, (const unsigned char *)buffer + written, (size_t)(len - written));
        }
        if (ret < 1) {
            return ret;
        }
        written += ret;
    }
    return written;
}

int https_read(https_context_t *hi, char *buffer, int len)
{
    if (len <= 0) {
        return 0; /* no room left: ends the transfer like a close */
    }
    if (hi->https == 1) {
        int ret = mbedtls_ssl_read(&hi->ssl, (unsigned char *)buffer, (size_t)len);
        return ret == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY ? 0 : ret;
    }
    return mbedtls_net_recv_timeout(&hi->ssl_fd, (unsigned char *)buffer, (size_t)len, HTTPS_TIMEOUT_MS);
}

int http_get(https_context_t *hi, const char *url, char *response, int size)
{
    if (hi == nullptr || url == nullptr || response == nullptr) {
        TG_LOGE("hi is NULL or url is NULL or response is NULL return -1\r\n");
        return -1;
    }
    uint8_t https = 0;
    char host[256];
    char port[8];
    char path[256];
    parse_url(url, &https, host, port, path);

    char request[HTTPS_REQUEST_BUF_SIZE];
    int n = snprintf(request, sizeof(request),
                     "GET %s HTTP/1.1\r\nUser-Agent: Mozilla/4.0\r\nHost: %s:%s\r\nConnection: Keep-Alive\r\n%s\r\n",
                     path, host, port, hi->request.cookie);
    if (n < 0 || n >= (int)sizeof(request)) {
        TG_LOGE("http_get request too large\r\n");
        snprintf(response, kErrTextRoom, "request error: too large(%d)", n);
        return -1;
    }
    return _http_exchange(hi, url, request, n, response, size, false);
}

int http_post(https_context_t *hi, const char *url, const char *data, char *response, int size)
{
    if (hi == nullptr) {
        return -1;
    }
    if (url == nullptr || data == nullptr || response == nullptr) {
        TG_LOGE("http_post url, data or response is NULL return -1\r\n");
        return -1;
    }
    uint8_t https = 0;
    char host[256];
    char port[8];
    char path[256];
    parse_url(url, &https, host, port, path);

    char request[HTTPS_REQUEST_BUF_SIZE];
    int n = snprintf(request, sizeof(request),
                     "POST %s HTTP/1.1\r\nUser-Agent: Mozilla/4.0\r\nHost: %s:%s\r\nConnection: Keep-Alive\r\n"
                     "Accept: */*\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: %d\r\n%s\r\n%s",
                     path, host, port, (int)strlen(data), hi->request.cookie, data);
    if (n < 0 || n >= (int)sizeof(request)) {
        /* Sending a cut body under a full Content-Length would corrupt the request. */
        TG_LOGE("http_post request of %d bytes exceeds %d, refused\r\n", n, (int)sizeof(request) - 1);
        snprintf(response, kErrTextRoom, "request error: too large(%d)", n);
        return -1;
    }
    return _http_exchange(hi, url, request, n, response, size, true);
}

int http_open(https_context_t *hi, const char *url)
{
    if (hi == nullptr || url == nullptr) {
        _error = -1;
        return -1;
    }
    uint8_t https = 0;
    char host[256];
    char port[8];
    char path[256];
    parse_url(url, &https, host, port, path);
    int ret = _open_connection(hi, https, host, port, REUSE_LOG_LF);
    if (ret != 0) {
        _error = ret;
        return -1;
    }
    _copy_text(hi->host, sizeof(hi->host), host, strlen(host));
    _copy_text(hi->port, sizeof(hi->port), port, strlen(port));
    _copy_text(hi->path, sizeof(hi->path), path, strlen(path));
    return 0;
}

int http_write_header(https_context_t *hi)
{
    if (hi == nullptr) {
        return -1;
    }
    char head[HTTPS_STREAM_HEAD_BUF_SIZE];
    size_t room = sizeof(head);
    int n = snprintf(head, room, "%s %s HTTP/1.1\r\nUser-Agent: Mozilla/4.0\r\nHost: %s:%s\r\nContent-Type: %s\r\n",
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
    printf("%s", head);
    int ret = https_write(hi, head, n);
    if (ret != n) {
        https_close(hi);
        _error = ret;
        return -1;
    }
    return 0;
}

int http_write(https_context_t *hi, const char *data, int len)
{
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

int http_write_end(https_context_t *hi)
{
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

int http_read_chunked(https_context_t *hi, char *response, int size)
{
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

void http_strerror(char *buf, int len)
{
    if (buf == nullptr || len <= 0) {
        return;
    }
    mbedtls_strerror(_error, buf, (size_t)len);
}

int http_parse(https_context_t *hi)
{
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
            if (size > HTTPS_MAX_BODY_SIZE - hi->response.content_length) {
                TG_LOGE("http_parse chunked body exceeds %d bytes\r\n", HTTPS_MAX_BODY_SIZE);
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

} // extern "C"
