/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The socket wait and the time-bounded transfer loop of the port (C++ only):
 * the POSIX sockets, the TLS adapter above them and the SDK's HTTPS client
 * share them instead of writing their own.
 */
#ifndef PORT_IO_H
#define PORT_IO_H

#include <cstdint>

struct addrinfo;

namespace port_io {

/*
 * getaddrinfo() within timeout_ms: a resolver that hangs (no answer from the
 * name server) must not hold a connect, and whatever waits for it, for
 * minutes. The look-up runs on a thread of its own; when the time is up it is
 * left to finish by itself and free what it found. 0 with *out set (release it
 * with freeaddrinfo), getaddrinfo's own code, or EAI_AGAIN when the time ran
 * out.
 */
int resolve(const char *host, const char *service, const struct addrinfo *hints, uint32_t timeout_ms,
            struct addrinfo **out);

/*
 * Waits until fd is ready for events (POLLIN, POLLOUT), at most timeout_ms.
 * poll() rather than select(): select() can only watch descriptors below
 * FD_SETSIZE and writes outside its set for larger ones, which a host
 * application with many open files reaches easily. A signal that interrupts
 * the wait restarts it for the time left. 1 ready (errors and hang-ups count:
 * the next transfer reports them), 0 time is up, -1 error (errno says which).
 */
int wait_fd(int fd, short events, uint32_t timeout_ms);

/*
 * Moves up to len bytes in steps until all have moved, timeout_ms has passed
 * on the clock (a clock set back ends the transfer too) or a step ends it.
 * Each step gets the count moved so far and the time left (0 when it is used
 * up: one last try without waiting) and returns the bytes it moved (0: none
 * this time, try again while time is left) or a negative code, the
 * transfer's result; setting `last` ends the transfer with what has moved.
 * Returns the count moved or a step's code.
 */
template <typename Step>
int32_t transfer_loop(uint64_t (*clock)(void), uint32_t len, uint32_t timeout_ms, Step &&step) {
    const uint64_t start = clock();
    uint32_t done = 0;
    for (;;) {
        const uint64_t now = clock();
        if (now < start || now - start > timeout_ms) {
            return static_cast<int32_t>(done);
        }
        const uint64_t elapsed = now - start;
        bool last = false;
        const int32_t moved = step(done, static_cast<uint32_t>(timeout_ms - elapsed), last);
        if (moved < 0) {
            return moved;
        }
        done += static_cast<uint32_t>(moved);
        if (last || done >= len || elapsed >= timeout_ms) {
            return static_cast<int32_t>(done);
        }
    }
}

}  // namespace port_io

#endif /* PORT_IO_H */
