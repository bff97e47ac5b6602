// SPDX-License-Identifier: Apache-2.0
// Socket transport of the HTTPS client: the context's life cycle, the TCP
// connect, and reads and writes bounded by the read time-out and by the
// context's deadline, in TLS and plain mode alike.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "https_internal.h"
#include "port_io.h"
#include "tg_log.h"

namespace {

/* Longest wait for a name look-up when no deadline is set. */
constexpr uint32_t kResolveMaxMs = 10000;

/* Waits for one descriptor (the port's wait) until timeout_ms from now or the
 * context's deadline, whichever comes first. 1 ready, 0 time is up, -1 error. */
int _wait_fd(const https_context_t *hi, int fd, short events, uint32_t timeout_ms) {
    const uint64_t now = https_now_ms();
    uint64_t until = now + timeout_ms;
    if (hi->deadline_ms != 0 && hi->deadline_ms < until) {
        until = hi->deadline_ms;
    }
    if (now >= until) {
        return 0;
    }
    return port_io::wait_fd(fd, events,
                            static_cast<uint32_t>(until - now > UINT32_MAX ? UINT32_MAX : until - now));
}

/* A socket transfer's result as Mbed TLS reads it: the count; would_block
 * when it may simply be tried again; a reset; otherwise fail_code. */
int _socket_result(ssize_t n, int would_block, int fail_code) {
    if (n >= 0) {
        return static_cast<int>(n);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return would_block;
    }
    if (errno == ECONNRESET || errno == EPIPE) {
        return MBEDTLS_ERR_NET_CONN_RESET;
    }
    return fail_code;
}

/* Connects to host:port through the port's connect; *fd_out is then the
 * socket, still non-blocking, TCP_NODELAY set. 0 or the connect code. */
int _tcp_connect(const https_context_t *hi, const char *host, const char *port, int *fd_out) {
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
    const int fd = port_io::connect(plan, &failure);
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
    *fd_out = fd;
    return 0;
}

}  // namespace

namespace http1 {

bool connection_open(const https_context_t *hi) {
    if (hi->ssl_fd.fd < 0) {
        return false;
    }
    int err = 0;
    socklen_t len = sizeof(err);
    return getsockopt(hi->ssl_fd.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

/* Receive with a time-out, for Mbed TLS and the plain mode alike. The wait
 * ends at the context's deadline too, so a peer dripping bytes cannot hold a
 * transfer longer than that. */
int net_recv_timeout(void *ctx, unsigned char *buf, size_t len, uint32_t timeout_ms) {
    auto *hi = static_cast<https_context_t *>(ctx);
    const int fd = hi->ssl_fd.fd;
    if (fd < 0) {
        return MBEDTLS_ERR_NET_INVALID_CONTEXT;
    }
    if (https_deadline_passed(hi)) {
        return MBEDTLS_ERR_SSL_TIMEOUT;
    }
    /* Bytes already waiting are taken at once; only an empty socket is waited on. */
    ssize_t n = recv(fd, buf, len, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const int w = _wait_fd(hi, fd, POLLIN, timeout_ms != 0 ? timeout_ms : UINT32_MAX);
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
int net_send(void *ctx, const unsigned char *buf, size_t len) {
    auto *hi = static_cast<https_context_t *>(ctx);
    const int fd = hi->ssl_fd.fd;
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

}  // namespace http1

extern "C" {

int https_init(https_context_t *hi, uint8_t https, uint8_t verify) {
    std::memset(hi, 0, sizeof(*hi));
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
    http1::tls_release(hi);
    TG_LOGD("https_close ... \r\n");
    return 0;
}

uint64_t https_now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void https_set_deadline(https_context_t *hi, uint32_t ms) {
    hi->deadline_ms = ms != 0 ? https_now_ms() + ms : 0;
}

int https_deadline_passed(const https_context_t *hi) {
    return hi->deadline_ms != 0 && https_now_ms() >= hi->deadline_ms ? 1 : 0;
}

int https_connect(https_context_t *hi, const char *host, const char *port) {
    if (hi->https == 1) {
        const int ret = http1::tls_prepare(hi, host);
        if (ret != 0) {
            return ret;
        }
    }
    // Sends pass MSG_NOSIGNAL: the application's SIGPIPE disposition stays its own.
    int fd = -1;
    const int ret = _tcp_connect(hi, host, port, &fd);
    if (ret != 0) {
        return ret;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        close(fd);
        return MBEDTLS_ERR_NET_CONNECT_FAILED;
    }
    hi->ssl_fd.fd = fd;
    if (hi->https != 1) {
        return 0;
    }
    return http1::tls_handshake(hi, host, port);
}

int https_write(https_context_t *hi, const char *buffer, int len) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(buffer);
    int written = 0;
    while (written < len) {
        const auto left = static_cast<size_t>(len - written);
        const int ret = hi->https == 1 ? mbedtls_ssl_write(&hi->ssl, bytes + written, left)
                                       : http1::net_send(hi, bytes + written, left);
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
    auto *bytes = reinterpret_cast<unsigned char *>(buffer);
    if (hi->https == 1) {
        const int ret = mbedtls_ssl_read(&hi->ssl, bytes, static_cast<size_t>(len));
        return ret == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY ? 0 : ret;
    }
    return http1::net_recv_timeout(hi, bytes, static_cast<size_t>(len), HTTPS_TIMEOUT_MS);
}

}  // extern "C"
