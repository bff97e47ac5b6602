// SPDX-License-Identifier: Apache-2.0
// The HTTPS client's calls: URL parsing, GET and POST with the body collected
// in the caller's buffer (grown by the parser), and the streaming calls that
// send a request in pieces and read its response.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "https_internal.h"
#include "mbedtls/error.h"
#include "port_trace.h"
#include "tg_log.h"

namespace {

/* Room of the failure text GET and POST write into the caller's response. */
constexpr int kErrTextRoom = 256;
/* Room of the Mbed TLS text of a socket failure within that failure text. */
constexpr size_t kSocketErrorRoom = 101;
/* Rooms of the parts parse_url writes, as its callers provide them. */
constexpr size_t kUrlHostRoom = 256;
constexpr size_t kUrlPortRoom = 8;
constexpr size_t kUrlPathRoom = 256;
/* Room of a URL's authority (host and port) while it is taken apart. */
constexpr size_t kAuthorityRoom = 1024;
/* Room of one optional header line of a streamed request (Referer, Cookie, ...). */
constexpr size_t kHeaderLineRoom = 600;
/* Room of a chunk-size line: eight hex digits and CRLF. */
constexpr size_t kChunkSizeLineRoom = 16;

constexpr char kHttpScheme[] = "http://";
constexpr char kHttpsScheme[] = "https://";

/* Last failure of the streaming interface, read by http_strerror. */
int32_t g_stream_error;

/* A URL taken apart by parse_url. */
struct UrlParts {
    uint8_t https = 0;
    char host[kUrlHostRoom];
    char port[kUrlPortRoom];
    char path[kUrlPathRoom];
    explicit UrlParts(const char *url) { parse_url(url, &https, host, port, path); }
    /* Host, port and path of the open connection, kept for its reuse. */
    void keep_in(https_context_t *hi) const {
        http1::copy_text(hi->host, sizeof(hi->host), host, std::strlen(host));
        http1::copy_text(hi->port, sizeof(hi->port), port, std::strlen(port));
        http1::copy_text(hi->path, sizeof(hi->path), path, std::strlen(path));
    }
};

/* Debug lines of the read loop format whole buffers; build them only when
 * they are shown. */
bool _debug_on() {
    return g_log_lvl <= LOG_LEVEL_DEBUG;
}

bool _can_reuse(const https_context_t *hi, uint8_t https, const char *host, const char *port) {
    return hi->https == https && std::strcmp(hi->host, host) == 0 && std::strcmp(hi->port, port) == 0 &&
           http1::connection_open(hi);
}

/* Whether (and with which line end) the reuse of a connection is logged. */
enum class ReuseLog { kSilent, kCrlf, kLf };

/* Opens (or keeps) the connection for host/port. 0 or the connect code. */
int _open_connection(https_context_t *hi, uint8_t https, const char *host, const char *port, ReuseLog log) {
    if (_can_reuse(hi, https, host, port)) {
        if (log == ReuseLog::kCrlf) {
            TG_LOGD("socket reuse: %d \r\n", hi->ssl_fd.fd);
        } else if (log == ReuseLog::kLf) {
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
    std::snprintf(dst, static_cast<size_t>(room), "%s error: %s(%d)", kind, what, code);
}

void _socket_error(https_context_t *hi, char *given, int given_size, int code) {
    char err[kSocketErrorRoom];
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

enum class ReadResult { kDone, kFailed, kBad };

/* Reads and parses until the response is complete, the parser stops or the
 * peer closes. On kFailed the read code is stored in *code. */
ReadResult _read_response(https_context_t *hi, bool bars, int *code) {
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
            return ReadResult::kFailed;
        }
        if (ret == 0) {
            https_close(hi);
            return ReadResult::kDone;
        }
        if (direct) {
            if (_debug_on()) {
                TG_LOGD(bars ? "read(%ld): |%.*s| \r\n" : "read(%ld): %.*s \r\n", static_cast<long>(ret), ret,
                        hi->body + hi->body_len);
                TG_LOGD(bars ? "read(%ld) ... \r\n" : "read(%ld) \r\n", static_cast<long>(ret));
            }
            hi->body_len += ret;
            hi->length -= ret;
            hi->body[hi->body_len] = '\0';
            if (hi->length <= 0) {
                hi->complete = 1;
                return ReadResult::kDone;
            }
            continue;
        }
        hi->r_len += ret;
        hi->r_buf[hi->r_len] = '\0';
        if (!_debug_on()) {
        } else if (bars) {
            TG_LOGD("read(%ld): |%s| \r\n", static_cast<long>(ret), hi->r_buf);
            TG_LOGD("read(%ld) ... \r\n", static_cast<long>(ret));
        } else {
            TG_LOGD("read(%ld): %s \r\n", static_cast<long>(ret), hi->r_buf);
            TG_LOGD("read(%ld) \r\n", static_cast<long>(ret));
        }
        int pr = http_parse(hi);
        if (pr != 0) {
            if (hi->bad_length) {
                return ReadResult::kBad;
            }
            return ReadResult::kDone;
        }
    }
}

/* Common part of GET and POST after the request text is built. */
int _http_exchange(https_context_t *hi, const UrlParts &url, const char *request, int request_len,
                   char *response, int size, bool is_post) {
    int ret =
        _open_connection(hi, url.https, url.host, url.port, is_post ? ReuseLog::kCrlf : ReuseLog::kSilent);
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
    const ReadResult rr = _read_response(hi, !is_post, &code);
    if (rr == ReadResult::kFailed) {
        https_close(hi);
        _socket_error(hi, response, size, code);
        return -1;
    }
    if (rr == ReadResult::kBad) {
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
        TG_LOGD("length: %ld \r\n", static_cast<long>(hi->response.content_length));
        TG_LOGD("body: %ld \r\n", static_cast<long>(hi->body_len));
    }
    return hi->response.status;
}

}  // namespace

extern "C" {

int http_init(https_context_t *hi, uint8_t verify) {
    return https_init(hi, 0, verify);
}

int http_close(https_context_t *hi) {
    return https_close(hi);
}

int parse_url(const char *url, uint8_t *https, char *host, char *port, char *path) {
    const char *rest = url;
    *https = 0;
    if (std::strncmp(url, kHttpScheme, sizeof(kHttpScheme) - 1) == 0) {
        rest = url + sizeof(kHttpScheme) - 1;
    } else if (std::strncmp(url, kHttpsScheme, sizeof(kHttpsScheme) - 1) == 0) {
        *https = 1;
        rest = url + sizeof(kHttpsScheme) - 1;
    }

    const char *slash = std::strchr(rest, '/');
    const size_t auth_len = slash != nullptr ? static_cast<size_t>(slash - rest) : std::strlen(rest);
    char authority[kAuthorityRoom];
    http1::copy_text(authority, sizeof(authority), rest, auth_len);
    if (slash != nullptr) {
        http1::copy_text(path, kUrlPathRoom, slash, std::strlen(slash));
    } else {
        http1::copy_text(path, kUrlPathRoom, "/", 1);
    }

    const char *colon = std::strchr(authority, ':');
    if (colon != nullptr) {
        http1::copy_text(host, kUrlHostRoom, authority, static_cast<size_t>(colon - authority));
        /* The whole port: cutting 65535 to 6553 would reach another service. */
        http1::copy_text(port, kUrlPortRoom, colon + 1, std::strlen(colon + 1));
    } else {
        http1::copy_text(host, kUrlHostRoom, authority, std::strlen(authority));
        const char *default_port = *https != 0 ? "443" : "80";
        http1::copy_text(port, kUrlPortRoom, default_port, std::strlen(default_port));
    }
    return 0;
}

int http_get(https_context_t *hi, const char *url, char *response, int size) {
    if (hi == nullptr || url == nullptr || response == nullptr) {
        TG_LOGE("hi is NULL or url is NULL or response is NULL return -1\r\n");
        return -1;
    }
    const UrlParts u(url);

    char request[HTTPS_REQUEST_BUF_SIZE];
    int n = std::snprintf(
        request, sizeof(request),
        "GET %s HTTP/1.1\r\nUser-Agent: Mozilla/4.0\r\nHost: %s:%s\r\nConnection: Keep-Alive\r\n%s\r\n",
        u.path, u.host, u.port, hi->request.cookie);
    if (n < 0 || n >= static_cast<int>(sizeof(request))) {
        TG_LOGE("http_get request too large\r\n");
        std::snprintf(response, kErrTextRoom, "request error: too large(%d)", n);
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
    int n = std::snprintf(
        request, sizeof(request),
        "POST %s HTTP/1.1\r\nUser-Agent: Mozilla/4.0\r\nHost: %s:%s\r\nConnection: Keep-Alive\r\n"
        "Accept: */*\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: %d\r\n%s\r\n%s",
        u.path, u.host, u.port, static_cast<int>(std::strlen(data)), hi->request.cookie, data);
    if (n < 0 || n >= static_cast<int>(sizeof(request))) {
        /* Sending a cut body under a full Content-Length would corrupt the request. */
        TG_LOGE("http_post request of %d bytes exceeds %d, refused\r\n", n,
                static_cast<int>(sizeof(request)) - 1);
        std::snprintf(response, kErrTextRoom, "request error: too large(%d)", n);
        return -1;
    }
    return _http_exchange(hi, u, request, n, response, size, true);
}

int http_open(https_context_t *hi, const char *url) {
    if (hi == nullptr || url == nullptr) {
        g_stream_error = -1;
        return -1;
    }
    const UrlParts u(url);
    int ret = _open_connection(hi, u.https, u.host, u.port, ReuseLog::kLf);
    if (ret != 0) {
        g_stream_error = ret;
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
    int n = std::snprintf(head, room,
                          "%s %s HTTP/1.1\r\nUser-Agent: Mozilla/4.0\r\nHost: %s:%s\r\nContent-Type: %s\r\n",
                          hi->request.method, hi->path, hi->host, hi->port, hi->request.content_type);
    auto add = [&](const char *text) {
        if (n >= 0 && static_cast<size_t>(n) < room) {
            const int k = std::snprintf(head + n, room - static_cast<size_t>(n), "%s", text);
            n = k < 0 ? -1 : n + k;
        }
    };
    char line[kHeaderLineRoom];
    if (hi->request.referrer[0] != '\0') {
        std::snprintf(line, sizeof(line), "Referer: %s\r\n", hi->request.referrer);
        add(line);
    }
    if (hi->request.chunked == 1) {
        add("Transfer-Encoding: chunked\r\n");
    } else {
        std::snprintf(line, sizeof(line), "Content-Length: %ld\r\n",
                      static_cast<long>(hi->request.content_length));
        add(line);
    }
    add(hi->request.close == 1 ? "Connection: close\r\n" : "Connection: Keep-Alive\r\n");
    if (hi->request.cookie[0] != '\0') {
        std::snprintf(line, sizeof(line), "Cookie: %s\r\n", hi->request.cookie);
        add(line);
    }
    add("\r\n");
    if (n < 0 || static_cast<size_t>(n) >= room) {
        g_stream_error = -1;
        return -1;
    }
    port_trace("%s", head);
    int ret = https_write(hi, head, n);
    if (ret != n) {
        https_close(hi);
        g_stream_error = ret;
        return -1;
    }
    return 0;
}

int http_write(https_context_t *hi, const char *data, int len) {
    if (hi == nullptr || len <= 0) {
        return -1;
    }
    if (hi->request.chunked == 1) {
        char size_line[kChunkSizeLineRoom];
        const int n = std::snprintf(size_line, sizeof(size_line), "%x\r\n", static_cast<unsigned>(len));
        int ret = https_write(hi, size_line, n);
        if (ret != n) {
            https_close(hi);
            g_stream_error = ret;
            return -1;
        }
    }
    int ret = https_write(hi, data, len);
    if (ret != len) {
        https_close(hi);
        g_stream_error = ret;
        return -1;
    }
    if (hi->request.chunked == 1) {
        // Each chunk's data ends with a line end of its own.
        constexpr char kChunkEnd[] = "\r\n";
        constexpr int kChunkEndLen = static_cast<int>(sizeof(kChunkEnd) - 1);
        ret = https_write(hi, kChunkEnd, kChunkEndLen);
        if (ret != kChunkEndLen) {
            https_close(hi);
            g_stream_error = ret;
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
    const int n = static_cast<int>(std::strlen(end));
    int ret = https_write(hi, end, n);
    if (ret != n) {
        https_close(hi);
        g_stream_error = ret;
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
    const ReadResult rr = _read_response(hi, false, &code);
    if (rr == ReadResult::kFailed) {
        https_close(hi);
        g_stream_error = code;
        return -1;
    }
    if (rr == ReadResult::kBad) {
        https_close(hi);
        g_stream_error = -1;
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
    mbedtls_strerror(g_stream_error, buf, static_cast<size_t>(len));
}

}  // extern "C"
