// SPDX-License-Identifier: Apache-2.0
// The port's socket wait (port_io.h).
#include "port_io.h"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

// One look-up, shared by the waiting caller and the resolving thread: the
// last of the two to let go of it frees it (and an answer nobody took).
struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    int rc = EAI_AGAIN;
    addrinfo *result = nullptr;
    std::string host;
    std::string service;
    addrinfo hints{};
};

void _run_lookup(std::shared_ptr<Lookup> l) {
    addrinfo *res = nullptr;
    const int rc = getaddrinfo(l->host.c_str(), l->service.c_str(), &l->hints, &res);
    std::lock_guard<std::mutex> g(l->mu);
    if (l->abandoned) {
        if (res != nullptr) freeaddrinfo(res);
        return;
    }
    l->rc = rc;
    l->result = res;
    l->done = true;
    l->cv.notify_all();
}

}  // namespace

int port_io::resolve(const char *host, const char *service, const struct addrinfo *hints, uint32_t timeout_ms,
                     struct addrinfo **out) {
    *out = nullptr;
    auto l = std::make_shared<Lookup>();
    l->host = host != nullptr ? host : "";
    l->service = service != nullptr ? service : "";
    if (hints != nullptr) {
        l->hints = *hints;
        l->hints.ai_addr = nullptr;
        l->hints.ai_canonname = nullptr;
        l->hints.ai_next = nullptr;
    }
    try {
        std::thread(_run_lookup, l).detach();
    } catch (...) {
        // No thread to be had: resolve here, unbounded, rather than not at all.
        return getaddrinfo(host, service, hints, out);
    }
    std::unique_lock<std::mutex> g(l->mu);
    if (!l->cv.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return l->done; })) {
        l->abandoned = true;
        return EAI_AGAIN;
    }
    *out = l->result;
    return l->rc;
}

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
