// SPDX-License-Identifier: Apache-2.0
// The port's socket wait (port_io.h).
#include "port_io.h"

#include <errno.h>
#include <poll.h>
#include <time.h>

int port_io::wait_fd(int fd, short events, uint32_t timeout_ms) {
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += static_cast<time_t>(timeout_ms / 1000);
    until.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    int timeout = static_cast<int>(timeout_ms > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : timeout_ms);
    for (;;) {
        pollfd p;
        p.fd = fd;
        p.events = events;
        p.revents = 0;
        int res = poll(&p, 1, timeout);
        if (res > 0 && (p.revents & POLLNVAL) != 0) {
            errno = EBADF;
            return -1;
        }
        if (res >= 0 || errno != EINTR) {
            return res > 0 ? 1 : res;
        }
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        int64_t left_ms = (static_cast<int64_t>(until.tv_sec) - now.tv_sec) * 1000 +
                          (until.tv_nsec - now.tv_nsec) / 1000000L;
        if (left_ms <= 0) {
            return 0;
        }
        timeout = static_cast<int>(left_ms > INT32_MAX ? INT32_MAX : left_ms);
    }
}
