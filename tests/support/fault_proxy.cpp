// SPDX-License-Identifier: Apache-2.0
#include "fault_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <utility>

namespace tarsio_test {

namespace {

// Small kernel buffers and a small in-proxy buffer make a stopped direction
// push back on the sender after a few tens of KiB.
constexpr int kSockBuf = 8 * 1024;
// Reading from a source stops at this many unsent bytes. The kernel buffers then fill up, and the
// sender feels the stopped direction.
constexpr size_t kHoldMax = 4 * 1024;
// A delayed direction must hold what the link has in flight (a delay times
// the rate) without pushing back on the sender.
constexpr size_t kDelayedHoldMax = 4 * 1024 * 1024;
// Size of the stack buffer for one recv. It limits only a delayed direction, as the plain hold
// limit is smaller.
constexpr size_t kReadChunk = 16 * 1024;
// Longest wait of the loop when nothing falls due earlier; wake() ends it sooner.
constexpr int kIdlePollMs = 200;

void set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void set_small_buffers(int fd) {
    int size = kSockBuf;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    int one = 1;
    // Without Nagle's algorithm small writes, such as single dripped bytes, go out at once instead
    // of waiting to be merged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

void close_with_rst(int fd) {
    // Linger switched on with a time of zero makes close() drop unsent data and send a reset
    // instead of an orderly end.
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    close(fd);
}

// Blocking connect on loopback (answers at once), then non-blocking.
int connect_upstream(const std::string &host, uint16_t port) {
    sockaddr_storage ss;
    std::memset(&ss, 0, sizeof(ss));
    socklen_t len = 0;
    // Two views of the same storage; the one whose address parse succeeds is used. Only numeric
    // addresses work: a host name fails both parses and gives -1.
    auto *v4 = reinterpret_cast<sockaddr_in *>(&ss);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        len = sizeof(*v4);
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        len = sizeof(*v6);
    } else {
        return -1;
    }
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Set before connect, because the TCP window scale is settled in the handshake.
    set_small_buffers(fd);
    if (connect(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        close(fd);
        return -1;
    }
    set_nonblocking(fd);
    return fd;
}

}  // namespace

struct FaultProxy::Conn {
    int fd[2] = {-1, -1};  // [0] client side, [1] server side
    std::string held[2];   // per direction: read from the source, not yet written
    // Per direction: when the held bytes may go out, as (time, count) in the
    // order they were read; the counts add up to held's size.
    std::deque<std::pair<std::chrono::steady_clock::time_point, size_t>> due[2];
    // A half-close in two steps: the source has ended, and later, when the held bytes are written,
    // the destination has been told.
    bool src_eof[2] = {false, false};
    bool dst_shut[2] = {false, false};
    bool closed = false;
    // Up reads from the client and writes to the server; down is the reverse, so both directions
    // share the same code.
    int src(Dir d) const { return fd[d == kUp ? 0 : 1]; }
    int dst(Dir d) const { return fd[d == kUp ? 1 : 0]; }
};

FaultProxy::FaultProxy(uint16_t upstream_port, const char *upstream_host)
    : host_(upstream_host ? upstream_host : "127.0.0.1"), upstream_port_(upstream_port) {
    bytes_[0] = 0;
    bytes_[1] = 0;
}

FaultProxy::~FaultProxy() {
    // Flag, wake and join must come in this order: the wake gets the loop out of its wait to see
    // the flag. After the join no loop thread is left, so connections and descriptors are closed
    // without the lock.
    stopping_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
    for (auto &c : conns_) close_conn(*c, false);
    if (listen_fd_ >= 0) close(listen_fd_);
    for (int fd : wake_fd_) {
        if (fd >= 0) close(fd);
    }
}

bool FaultProxy::start(std::string *error) {
    // Reads errno, so it must come straight after the failed call. Descriptors already opened stay
    // in their members for the destructor to close.
    auto fail = [&](const char *what) {
        if (error) *error = std::string(what) + ": " + std::strerror(errno);
        return false;
    };
    if (pipe2(wake_fd_, O_CLOEXEC | O_NONBLOCK) != 0) return fail("pipe");
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return fail("socket");
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    set_small_buffers(listen_fd_);  // inherited by accepted sockets before the handshake
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still 0, so the kernel picks a free one; getsockname below reads back
    // which.
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) return fail("bind");
    if (listen(listen_fd_, 16) != 0) return fail("listen");
    socklen_t len = sizeof(addr);
    getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // accept_new() accepts until there is nothing left, which on a blocking socket would hang the
    // loop while it has the lock.
    set_nonblocking(listen_fd_);
    // Started last, since the loop uses the pipe and the listening socket from its first round.
    thread_ = std::thread([this] { run(); });
    return true;
}

uint16_t FaultProxy::port() const {
    return port_;
}

void FaultProxy::pause(Dir d, int ms) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Counts from now and replaces an earlier pause, so 0 ends one. A pause stops both reading
        // and writing in this direction.
        dir_[d].pause_until = Clock::now() + std::chrono::milliseconds(ms);
    }
    wake();
}

void FaultProxy::stop_reading(Dir d, bool on) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Stops reading only: bytes already held are still written out.
        dir_[d].stop_reading = on;
    }
    wake();
}

void FaultProxy::throttle(Dir d, size_t bytes_per_s) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        dir_[d].rate = bytes_per_s;
        // Starts with an empty bucket, so the new rate holds from the first byte. A rate of 0
        // lifts the limit.
        dir_[d].tokens = 0;
        dir_[d].refilled = Clock::now();
    }
    wake();
}

void FaultProxy::drip(Dir d, int interval_ms) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        dir_[d].drip_ms = std::max(interval_ms, 0);
        // The first byte may go at once and the interval runs from each byte sent. An interval of
        // 0 or less turns dripping off.
        dir_[d].next_drip = Clock::now();
    }
    wake();
}

void FaultProxy::cut_after(Dir d, size_t n) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        dir_[d].cut_armed = true;
        // Counts bytes written from now on over all connections of this direction. The connection
        // whose write uses up the last one is closed, and the cut is then disarmed. With 0 the
        // first connection found with held bytes is closed before it writes more.
        dir_[d].cut_left = n;
    }
    wake();
}

void FaultProxy::delay(Dir d, int ms) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Applies to bytes read from now on; those already held keep their due times.
        dir_[d].delay = std::chrono::milliseconds(std::max(ms, 0));
    }
    wake();
}

void FaultProxy::reset_all() {
    // Done here rather than by the loop so that every connection is gone when
    // this returns; the loop thread only touches descriptors under mu_ and
    // skips closed connections, and it is woken so its poll set is rebuilt.
    std::lock_guard<std::mutex> lock(mu_);
    for (auto &c : conns_) close_conn(*c, true);
    reset_pending_ = true;
    wake();
}

void FaultProxy::blackhole(bool on) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // No bytes move either way, but new connections are still accepted and held bytes are kept
        // for when it is turned off.
        blackhole_ = on;
    }
    wake();
}

size_t FaultProxy::bytes(Dir d) const {
    return bytes_[d].load();
}

int FaultProxy::connections() const {
    // Includes clients that were reset because the upstream connect failed.
    return accepted_.load();
}

void FaultProxy::wake() {
    if (wake_fd_[1] >= 0) {
        char b = 1;
        ssize_t r = write(wake_fd_[1], &b, 1);
        (void)r;  // a full pipe already wakes the loop
    }
}

void FaultProxy::close_conn(Conn &c, bool rst) {
    // Makes a second close harmless. The object itself stays in conns_ until the loop drops it, so
    // the loop's pointers to it remain good.
    if (c.closed) return;
    c.closed = true;
    for (int &fd : c.fd) {
        if (fd < 0) continue;
        if (rst) {
            close_with_rst(fd);
        } else {
            close(fd);
        }
        fd = -1;
    }
}

void FaultProxy::accept_new() {
    for (;;) {
        int cfd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (cfd < 0) return;
        accepted_++;
        set_small_buffers(cfd);
        int sfd = connect_upstream(host_, upstream_port_);
        if (sfd < 0) {
            close_with_rst(cfd);  // the peer refused: the client sees a reset, as it would directly
            continue;
        }
        auto c = std::make_unique<Conn>();
        c->fd[0] = cfd;
        c->fd[1] = sfd;
        conns_.push_back(std::move(c));
    }
}

bool FaultProxy::can_read(const DirState &s, Clock::time_point now) const {
    return !blackhole_ && !s.stop_reading && now >= s.pause_until;
}

size_t FaultProxy::ready_bytes(const Conn &c, Dir d, Clock::time_point now) {
    size_t ready = 0;
    for (const auto &mark : c.due[d]) {
        // Stops at the first mark not yet due. After a delay has been shortened, a newer mark can
        // be due before an older one; it waits its turn, which keeps the bytes in order.
        if (mark.first > now) break;
        ready += mark.second;
    }
    return ready;
}

// How many bytes direction d may write now (at most want), by pause, black
// hole, throttle, drip and cut.
size_t FaultProxy::write_allowance(DirState &s, Clock::time_point now, size_t want) {
    if (blackhole_ || now < s.pause_until) return 0;
    size_t allow = want;
    if (s.rate > 0) {
        // Token bucket, one token per byte. At 1000 bytes/s, 50 ms add 50 tokens and the cap is
        // 100. The floor of 1 on the cap lets rates below 10 bytes/s still save up a whole byte.
        double dt = std::chrono::duration<double>(now - s.refilled).count();
        s.refilled = now;
        // Cap the bucket at a tenth of a second so an idle spell is no burst.
        s.tokens = std::min(s.tokens + dt * static_cast<double>(s.rate),
                            std::max(1.0, static_cast<double>(s.rate) / 10.0));
        allow = std::min(allow, static_cast<size_t>(s.tokens));
    }
    // At most one byte when the interval is over. The next time is set in service() after a
    // successful send, so a full socket does not lose a turn.
    if (s.drip_ms > 0) allow = now >= s.next_drip ? std::min<size_t>(allow, 1) : 0;
    if (s.cut_armed) allow = std::min(allow, s.cut_left);
    return allow;
}

int FaultProxy::next_timeout_ms(Clock::time_point now) const {
    int ms = kIdlePollMs;
    auto until = [&](Clock::time_point t) {
        if (t > now) {
            // The cast rounds down, so 1 is added to keep the loop from waking just too early: 2.7
            // ms left gives 3.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
            ms = std::min<int>(ms, static_cast<int>(left));
        }
    };
    for (const DirState &s : dir_) {
        until(s.pause_until);
        if (s.drip_ms > 0) until(s.next_drip);
        // Tokens build up gradually with no fixed due time, so a throttled direction is looked at
        // again within 10 ms.
        if (s.rate > 0) ms = std::min(ms, 10);
    }
    return std::max(ms, 1);
}

// Moves one direction of one connection a step: read into held, write what is due and allowed,
// then pass on an end of stream. It may close the connection, so the caller checks closed before
// serving the other direction.
void FaultProxy::service(Conn &c, Dir d, short src_revents, Clock::time_point now) {
    DirState &s = dir_[d];
    int src = c.src(d);
    int dst = c.dst(d);
    const size_t hold_max = s.delay.count() > 0 ? kDelayedHoldMax : kHoldMax;
    if (!c.src_eof[d] && can_read(s, now) && (src_revents & (POLLIN | POLLHUP | POLLERR)) &&
        c.held[d].size() < hold_max) {
        char buf[kReadChunk];
        // Reads no more than the space left: with 3000 of 4096 bytes held, at most 1096.
        ssize_t n = recv(src, buf, std::min(sizeof(buf), hold_max - c.held[d].size()), 0);
        if (n > 0) {
            c.held[d].append(buf, static_cast<size_t>(n));
            const Clock::time_point at = now + s.delay;
            // Reads with the same due time share one mark. Either way the counts grow by n, in
            // step with held.
            if (!c.due[d].empty() && c.due[d].back().first == at) {
                c.due[d].back().second += static_cast<size_t>(n);
            } else {
                c.due[d].emplace_back(at, static_cast<size_t>(n));
            }
        } else if (n == 0) {
            c.src_eof[d] = true;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            close_conn(c, true);  // pass a reset on to the other side
            return;
        }
    }
    if (!c.held[d].empty()) {
        // A cut armed with 0 bytes must be caught here, because write_allowance() would give 0 and
        // the check after the send would not be reached.
        if (s.cut_armed && s.cut_left == 0) {
            s.cut_armed = false;
            close_conn(c, false);
            return;
        }
        const size_t ready = ready_bytes(c, d, now);
        size_t allow = ready > 0 ? write_allowance(s, now, ready) : 0;
        if (allow > 0) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
            // could end the test process.
            ssize_t n = send(dst, c.held[d].data(), allow, MSG_NOSIGNAL);
            if (n > 0) {
                size_t sent = static_cast<size_t>(n);
                c.held[d].erase(0, sent);
                // Takes the sent bytes off the marks, oldest first. With marks of 3 and 5 and 6
                // bytes sent, the first goes and the second keeps 2.
                for (size_t left = sent; left > 0;) {
                    auto &mark = c.due[d].front();
                    const size_t take = std::min(left, mark.second);
                    mark.second -= take;
                    left -= take;
                    if (mark.second == 0) c.due[d].pop_front();
                }
                bytes_[d] += sent;
                if (s.rate > 0) s.tokens -= static_cast<double>(sent);
                if (s.drip_ms > 0) s.next_drip = now + std::chrono::milliseconds(s.drip_ms);
                if (s.cut_armed) {
                    // Cannot go below zero, since the allowance was capped at cut_left.
                    s.cut_left -= sent;
                    if (s.cut_left == 0) {
                        s.cut_armed = false;
                        close_conn(c, false);
                        return;
                    }
                }
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                close_conn(c, true);
                return;
            }
        }
    }
    // The end of stream is passed on after the last held byte, and only for this direction, so the
    // other one can still carry an answer.
    if (c.src_eof[d] && c.held[d].empty() && !c.dst_shut[d]) {
        shutdown(dst, SHUT_WR);
        c.dst_shut[d] = true;
    }
    if (c.dst_shut[kUp] && c.dst_shut[kDown]) close_conn(c, false);
}

void FaultProxy::run() {
    std::vector<pollfd> fds;
    std::vector<Conn *> polled;
    while (!stopping_) {
        long long timeout_us;
        {
            std::lock_guard<std::mutex> lock(mu_);
            reset_pending_ = false;
            // The loop drops closed connections only here, before it collects the pointers in
            // polled, so those stay valid for the whole round.
            conns_.erase(
                std::remove_if(conns_.begin(), conns_.end(), [](const auto &c) { return c->closed; }),
                conns_.end());
            auto now = Clock::now();
            long long due_us = kIdlePollMs * 1000LL;
            fds.clear();
            polled.clear();
            // The wake pipe and the listener take slots 0 and 1; connection i follows at 2 + 2i
            // for the client and 3 + 2i for the server.
            fds.push_back({wake_fd_[0], POLLIN, 0});
            fds.push_back({listen_fd_, POLLIN, 0});
            for (auto &c : conns_) {
                short ev[2] = {0, 0};  // per socket: [0] client, [1] server
                for (Dir d : {kUp, kDown}) {
                    int si = d == kUp ? 0 : 1;
                    const size_t hold_max = dir_[d].delay.count() > 0 ? kDelayedHoldMax : kHoldMax;
                    // The same conditions as in service(). Polling for input that service() would
                    // not read would make ppoll return at once, round after round.
                    if (!c->src_eof[d] && can_read(dir_[d], now) && c->held[d].size() < hold_max) {
                        ev[si] |= POLLIN;
                    }
                    if (ready_bytes(*c, d, now) > 0) {
                        ev[1 - si] |= POLLOUT;
                    } else if (!c->due[d].empty()) {
                        // Wake when the oldest held bytes fall due.
                        auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                                        c->due[d].front().first - now)
                                        .count() +
                                    1;
                        due_us = std::min<long long>(due_us, left);
                    }
                }
                fds.push_back({c->fd[0], ev[0], 0});
                fds.push_back({c->fd[1], ev[1], 0});
                polled.push_back(c.get());
            }
            timeout_us = std::min<long long>(next_timeout_ms(now) * 1000LL, due_us);
        }
        const timespec timeout{static_cast<time_t>(timeout_us / 1000000),
                               static_cast<long>(timeout_us % 1000000) * 1000};
        // Waits without the lock, so the setters can run meanwhile. The result is not needed:
        // revents start at 0, and every polled connection is served anyway because held bytes can
        // fall due without a socket event.
        ppoll(fds.data(), fds.size(), &timeout, nullptr);
        if (stopping_) break;
        std::lock_guard<std::mutex> lock(mu_);
        if (fds[0].revents & POLLIN) {
            char drain[64];
            // The pipe is non-blocking, so this ends when it is empty and several wakes cost one
            // round.
            while (read(wake_fd_[0], drain, sizeof(drain)) > 0) {
            }
        }
        if (reset_pending_) continue;  // descriptors in this poll set may be closed and reused
        // Connections accepted now are not in polled and have no slot in fds; they are served from
        // the next round on.
        if (fds[1].revents & POLLIN) accept_new();
        auto now = Clock::now();
        for (size_t i = 0; i < polled.size(); ++i) {
            Conn &c = *polled[i];
            if (!c.closed) service(c, kUp, fds[2 + 2 * i].revents, now);
            if (!c.closed) service(c, kDown, fds[3 + 2 * i].revents, now);
        }
    }
}

}  // namespace tarsio_test
