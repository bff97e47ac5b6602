/* SPDX-License-Identifier: Apache-2.0 */
// A TCP proxy on loopback that sits between the SDK and a real peer and injects
// network faults on command: pauses, stopped reads, throttling, byte drip, cuts
// after N bytes, resets, a black hole and a fixed one-way delay. One thread runs a poll loop over the
// listener and every connection; the commands are thread-safe and apply to
// every connection (live and later ones) in the given direction.
//
// The proxy's sockets use small kernel buffers and the proxy holds at most a
// few KiB per direction, so when a direction stops, the sender's socket fills
// within a few tens of KiB and its send really blocks.
//
// Typical use:
//   tarsio_test::FaultProxy proxy(broker.port());
//   ASSERT_TRUE(proxy.start(&error)) << error;
//   ... connect the SDK to 127.0.0.1:proxy.port() ...
//   proxy.pause(tarsio_test::FaultProxy::kUp, 8000);
#ifndef TARSIO_TEST_FAULT_PROXY_H
#define TARSIO_TEST_FAULT_PROXY_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarsio_test {

// TCP fault proxy on loopback between the SDK and a real peer; every fault is applied on command.
class FaultProxy {
   public:
    enum Dir { kUp = 0 /* client -> server */, kDown = 1 /* server -> client */ };
    explicit FaultProxy(uint16_t upstream_port, const char *upstream_host = "127.0.0.1");
    ~FaultProxy();  // closes every connection, joins its thread
    FaultProxy(const FaultProxy &) = delete;
    FaultProxy &operator=(const FaultProxy &) = delete;

    bool start(std::string *error);  // listens on an ephemeral port
    uint16_t port() const;
    void pause(Dir d, int ms);  // forward nothing in d for ms (and stop reading its source, so the sender's
                                // socket fills)
    void stop_reading(Dir d, bool on);         // stop/resume reading the source of d
    void throttle(Dir d, size_t bytes_per_s);  // 0 = unlimited
    void drip(Dir d, int interval_ms);         // one byte per interval_ms; 0 = off
    void cut_after(Dir d, size_t n);           // close both sides once n more bytes went in d
    // Every byte read in d from now on is forwarded ms after it was read, in
    // order (a link's one-way latency; the proxy then holds up to a few MiB in
    // d instead of a few KiB). 0 = off. Connection set-up is not delayed: the
    // kernel accepts on loopback before the proxy sees the connection.
    void delay(Dir d, int ms);
    void reset_all();           // RST every live connection (SO_LINGER 0)
    void blackhole(bool on);    // keep connections open, forward nothing either way, never answer
    size_t bytes(Dir d) const;  // total forwarded in d (counted just after each send)
    int connections() const;    // accepted so far

   private:
    using Clock = std::chrono::steady_clock;
    struct Conn;
    struct DirState {
        Clock::time_point pause_until{};
        bool stop_reading = false;
        size_t rate = 0;  // bytes per second, 0 = unlimited
        double tokens = 0;
        Clock::time_point refilled{};
        int drip_ms = 0;
        Clock::time_point next_drip{};
        bool cut_armed = false;
        size_t cut_left = 0;
        Clock::duration delay{};
    };

    void run();
    void wake();
    void accept_new();
    bool can_read(const DirState &s, Clock::time_point now) const;
    size_t write_allowance(DirState &s, Clock::time_point now, size_t want);
    int next_timeout_ms(Clock::time_point now) const;
    static size_t ready_bytes(const Conn &c, Dir d, Clock::time_point now);
    void service(Conn &c, Dir d, short src_revents, Clock::time_point now);
    void close_conn(Conn &c, bool rst);

    std::string host_;
    uint16_t upstream_port_;
    uint16_t port_ = 0;
    int listen_fd_ = -1;
    int wake_fd_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> bytes_[2];
    std::atomic<int> accepted_{0};

    mutable std::mutex mu_;  // guards everything below
    DirState dir_[2];
    bool blackhole_ = false;
    bool reset_pending_ = false;
    std::vector<std::unique_ptr<Conn>> conns_;
};

}  // namespace tarsio_test

#endif
