/* SPDX-License-Identifier: Apache-2.0 */
// Loopback peers for the port's socket tests: a TCP listener on 127.0.0.1 at a
// free port, and a free UDP port number.
#ifndef TARSIO_TEST_LOOPBACK_H
#define TARSIO_TEST_LOOPBACK_H

#include <cstdint>
#include <string>
#include <vector>

namespace tarsio_test {

class TcpListener {
   public:
    explicit TcpListener(int backlog = 8);
    ~TcpListener();
    TcpListener(const TcpListener &) = delete;
    TcpListener &operator=(const TcpListener &) = delete;

    uint16_t port() const { return port_; }
    // Accepts one connection (waits at most timeout_ms); -1 on time-out.
    int accept_one(int timeout_ms = 5000);
    void close_listener();

   private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Reads until len bytes arrived or timeout_ms passed.
std::string read_some(int fd, size_t len, int timeout_ms);
void write_all(int fd, const std::string &data);

// A port no socket listens on right now (bound to 0, then released).
uint16_t free_tcp_port();
uint16_t free_udp_port();

}  // namespace tarsio_test

#endif
