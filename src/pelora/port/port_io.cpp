// SPDX-License-Identifier: Apache-2.0
// The port's name look-up, connect and socket wait (port_io.h).
#include "port_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

// The abort check of this thread's network set-up, if any (AbortScope).
thread_local port_io::AbortScope::Check t_abort_check = nullptr;
thread_local const void *t_abort_context = nullptr;
// Whether this thread's receive gathers small arrivals (GatherScope).
thread_local bool t_gather = false;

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

bool _is_numeric_address(const char *host) {
    if (host == nullptr) return false;
    in6_addr any;
    return inet_pton(AF_INET, host, &any) == 1 || inet_pton(AF_INET6, host, &any) == 1;
}

// The longest single wait: the whole time without a check, else one poll interval.
uint32_t _wait_slice(uint64_t left_ms) {
    if (t_abort_check != nullptr && left_ms > port_io::kAbortPollMs) {
        return port_io::kAbortPollMs;
    }
    return left_ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(left_ms);
}

// Whether a connected-in-progress socket ended connected: its pending error.
bool _connected(int fd, int *err) {
    int so_error = 0;
    socklen_t len = sizeof(so_error);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
        *err = errno;
        return false;
    }
    *err = so_error;
    return so_error == 0;
}

// One address: a connected descriptor, or -1 with *failure and *err set.
int _connect_one(const addrinfo *ai, uint32_t wait_ms, port_io::ConnectFailure *failure, int *err) {
    using port_io::ConnectFailure;
    int fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) {
        *err = errno;
        *failure = ConnectFailure::kSocket;
        return -1;
    }
    // A blocking connect could not be bounded (nor stopped): an address whose
    // socket cannot be made non-blocking is given up.
    const int flags = fcntl(fd, F_GETFL, 0);
    const bool nonblocking = flags != -1 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1;
    if (nonblocking && connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
        return fd;
    }
    if (!nonblocking || errno != EINPROGRESS) {
        *err = errno;
        *failure = ConnectFailure::kConnect;
    } else {
        const int ready = port_io::wait_fd(fd, POLLOUT, wait_ms);
        if (ready > 0) {
            if (_connected(fd, err)) return fd;
            *failure = ConnectFailure::kConnect;
        } else if (ready == 0) {
            *err = ETIMEDOUT;
            *failure = ConnectFailure::kTimeout;
        } else {
            *err = errno;
            *failure = errno == ECANCELED ? ConnectFailure::kAborted : ConnectFailure::kWait;
        }
    }
    close(fd);
    return -1;
}

}  // namespace

port_io::AbortScope::AbortScope(Check check, const void *context)
    : previous_check_(t_abort_check), previous_context_(t_abort_context) {
    t_abort_check = check;
    t_abort_context = context;
}

port_io::AbortScope::~AbortScope() {
    t_abort_check = previous_check_;
    t_abort_context = previous_context_;
}

bool port_io::aborted() {
    return t_abort_check != nullptr && t_abort_check(t_abort_context);
}

port_io::GatherScope::GatherScope(bool gather) : previous_(t_gather) {
    t_gather = gather;
}

port_io::GatherScope::~GatherScope() {
    t_gather = previous_;
}

bool port_io::gathering() {
    return t_gather;
}

void port_io::gather_pause() {
    timespec pause{0, static_cast<long>(kGatherPauseUs) * 1000L};
    nanosleep(&pause, nullptr);
}

uint64_t port_io::monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

int port_io::resolve(const char *host, const char *service, const struct addrinfo *hints, uint32_t timeout_ms,
                     struct addrinfo **out) {
    *out = nullptr;
    if (aborted()) {
        return EAI_AGAIN;
    }
    // A numeric address asks nobody: it is answered here, without the look-up
    // thread (starting one is the largest cost of a set-up on a local network).
    if (_is_numeric_address(host)) {
        addrinfo numeric{};
        if (hints != nullptr) {
            numeric.ai_flags = hints->ai_flags;
            numeric.ai_family = hints->ai_family;
            numeric.ai_socktype = hints->ai_socktype;
            numeric.ai_protocol = hints->ai_protocol;
        }
        numeric.ai_flags |= AI_NUMERICHOST;
        if (getaddrinfo(host, service, &numeric, out) == 0) {
            return 0;
        }
        *out = nullptr;  // then as any other name
    }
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
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> g(l->mu);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        const auto left =
            now < until ? std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() : 0;
        const bool done = left > 0 && l->cv.wait_for(g, std::chrono::milliseconds(_wait_slice(left)),
                                                     [&] { return l->done; });
        if (done || l->done) {
            break;
        }
        if (left <= 0 || aborted()) {
            l->abandoned = true;
            return EAI_AGAIN;
        }
    }
    *out = l->result;
    return l->rc;
}

int port_io::connect(const ConnectPlan &plan, ConnectFailure *failure) {
    *failure = ConnectFailure::kNone;
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = plan.socktype;
    hints.ai_protocol = plan.protocol;
    addrinfo *list = nullptr;
    if (resolve(plan.host, plan.service, &hints, plan.resolve_ms, &list) != 0 || list == nullptr) {
        *failure = aborted() ? ConnectFailure::kAborted : ConnectFailure::kResolve;
        return -1;
    }
    int fd = -1;
    for (const addrinfo *ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
        if (aborted()) {
            *failure = ConnectFailure::kAborted;
            break;
        }
        uint32_t wait_ms = plan.attempt_ms;
        if (plan.deadline_ms != 0) {
            const uint64_t now = monotonic_ms();
            if (now >= plan.deadline_ms) {
                // No time left for this address: the last one's outcome stands.
                if (*failure == ConnectFailure::kNone) *failure = ConnectFailure::kTimeout;
                break;
            }
            if (plan.deadline_ms - now < wait_ms) wait_ms = static_cast<uint32_t>(plan.deadline_ms - now);
        }
        int err = 0;
        fd = _connect_one(ai, wait_ms, failure, &err);
        if (fd < 0 && plan.on_failed_address != nullptr) {
            plan.on_failed_address(*failure, err);
        }
        if (*failure == ConnectFailure::kAborted) {
            break;
        }
    }
    freeaddrinfo(list);
    if (fd < 0) {
        return -1;
    }
    *failure = ConnectFailure::kNone;
    if (plan.socktype == SOCK_STREAM) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    return fd;
}

int port_io::wait_fd(int fd, short events, uint32_t timeout_ms) {
    const uint64_t until = monotonic_ms() + timeout_ms;
    for (;;) {
        const uint64_t now = monotonic_ms();
        const uint64_t left = until > now ? until - now : 0;
        const uint32_t slice = _wait_slice(left);
        pollfd p;
        p.fd = fd;
        p.events = events;
        p.revents = 0;
        const int res =
            poll(&p, 1, static_cast<int>(slice > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : slice));
        if (res > 0 && (p.revents & POLLNVAL) != 0) {
            errno = EBADF;
            return -1;
        }
        if (res > 0) {
            return 1;
        }
        if (res < 0 && errno != EINTR) {
            return -1;
        }
        if (aborted()) {
            errno = ECANCELED;
            return -1;
        }
        // Time-out of a slice, or a signal: wait again for what is left.
        if (monotonic_ms() >= until) {
            return 0;
        }
    }
}
