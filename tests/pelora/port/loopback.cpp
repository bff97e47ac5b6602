// SPDX-License-Identifier: Apache-2.0
#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace tarsio_test {

namespace {

// The port the kernel chose, in host byte order. The address is zeroed first, so a failed
// getsockname gives 0.
uint16_t bound_port(int fd) {
    sockaddr_in addr;
    socklen_t len = sizeof(addr);
    std::memset(&addr, 0, sizeof(addr));
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    return ntohs(addr.sin_port);
}

// Port 0 lets the kernel pick a free one. Returns -1 if the socket or the bind fails; otherwise
// the caller closes the descriptor.
int bind_loopback(int type) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

uint16_t free_port(int type) {
    int fd = bind_loopback(type);
    uint16_t port = fd >= 0 ? bound_port(fd) : 0;
    if (fd >= 0) close(fd);
    return port;
}

}  // namespace

TcpListener::TcpListener(int backlog) {
    fd_ = bind_loopback(SOCK_STREAM);
    // If bind or listen fails, port_ stays 0.
    if (fd_ >= 0 && listen(fd_, backlog) == 0) {
        port_ = bound_port(fd_);
    }
}

TcpListener::~TcpListener() {
    close_listener();
}

void TcpListener::close_listener() {
    if (fd_ >= 0) {
        close(fd_);
        // Makes a second call do nothing, such as the destructor's after an explicit close.
        fd_ = -1;
    }
}

int TcpListener::accept_one(int timeout_ms) {
    // After close_listener the descriptor is -1, which poll ignores, so the call waits out its
    // time and returns -1.
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) {
        return -1;
    }
    return accept(fd_, nullptr, nullptr);
}

// The time-out applies to each wait, not to the whole read; whatever arrived before a time-out,
// close or error is returned.
std::string read_some(int fd, size_t len, int timeout_ms) {
    std::string out;
    while (out.size() < len) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) {
            break;
        }
        char buf[4096];
        // Asks for no more than is still missing, so bytes beyond len stay in the socket for the
        // next read.
        ssize_t n = recv(fd, buf, std::min(sizeof(buf), len - out.size()), 0);
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

void write_all(int fd, const std::string &data) {
    size_t off = 0;
    while (off < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the test program.
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        off += static_cast<size_t>(n);
    }
}

uint16_t free_tcp_port() {
    return free_port(SOCK_STREAM);
}
uint16_t free_udp_port() {
    return free_port(SOCK_DGRAM);
}

}  // namespace tarsio_test
