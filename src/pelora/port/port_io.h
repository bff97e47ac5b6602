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
 * Stopping a network set-up in progress. A layer that establishes a
 * connection marks its thread with a check for the time of the establish;
 * once the check says stop (the application disconnected or is tearing the
 * layer down), the name look-up, the connect and every socket wait made on
 * that thread give up within kAbortPollMs instead of running to their
 * time-outs. Waits on a thread without a check are not affected. The C
 * entry vuro_sysdep_network_aborted() reads the same check.
 */
class AbortScope {
   public:
    using Check = bool (*)(const void *context);
    /* Installs check(context) on the calling thread until the scope ends. */
    AbortScope(Check check, const void *context);
    ~AbortScope();
    AbortScope(const AbortScope &) = delete;
    AbortScope &operator=(const AbortScope &) = delete;

   private:
    Check previous_check_;
    const void *previous_context_;
};

/* Whether the calling thread's check says stop (false without a check). */
bool aborted();

/* How long a wait with a check runs before it looks at the check again. */
constexpr uint32_t kAbortPollMs = 20;

/*
 * Gathering a run of small arrivals. A receiver that expects many small
 * messages in quick succession (the acknowledgements of a window of
 * publishes) marks its thread for a receive; a stream receive on that thread
 * that finds the socket drained then pauses kGatherPauseUs once before it
 * reads, instead of waiting on the socket at once: what arrives meanwhile
 * comes in with one read, and the peer's writes in between find nobody
 * waiting to wake (on loopback the peer pays for every such wake-up). Once
 * the pause found nothing, the receive waits on the socket as usual.
 * Receives on threads without the mark are not affected.
 */
class GatherScope {
   public:
    /* Marks the calling thread when gather is true, until the scope ends. */
    explicit GatherScope(bool gather);
    ~GatherScope();
    GatherScope(const GatherScope &) = delete;
    GatherScope &operator=(const GatherScope &) = delete;

   private:
    bool previous_;
};

/* Whether the calling thread is marked (GatherScope). */
bool gathering();

/* The pause of a gathering receive; short against any receive time-out. */
constexpr uint32_t kGatherPauseUs = 50;

/* Sleeps kGatherPauseUs (a signal may cut it short). */
void gather_pause();

/* Milliseconds of the monotonic clock, the clock of a connect's deadline. */
uint64_t monotonic_ms();

/*
 * getaddrinfo() within timeout_ms: a resolver that hangs (no answer from the
 * name server) must not hold a connect, and whatever waits for it, for
 * minutes. The look-up runs on a thread of its own; when the time is up (or
 * the thread's abort check says stop) it is left to finish by itself and
 * free what it found. 0 with *out set (release it with freeaddrinfo),
 * getaddrinfo's own code, or EAI_AGAIN when the time ran out or the set-up
 * was aborted.
 */
int resolve(const char *host, const char *service, const struct addrinfo *hints, uint32_t timeout_ms,
            struct addrinfo **out);

/*
 * Waits until fd is ready for events (POLLIN, POLLOUT), at most timeout_ms.
 * poll() rather than select(): select() can only watch descriptors below
 * FD_SETSIZE and writes outside its set for larger ones, which a host
 * application with many open files reaches easily. A signal that interrupts
 * the wait restarts it for the time left. 1 ready (errors and hang-ups count:
 * the next transfer reports them), 0 time is up, -1 error (errno says which;
 * ECANCELED when the thread's abort check said stop).
 */
int wait_fd(int fd, short events, uint32_t timeout_ms);

/* What ended a connect without a connection: the look-up, or the last
 * address tried. */
enum class ConnectFailure : uint8_t {
    kNone,
    kResolve,  // the name did not resolve (or resolved to nothing) in time
    kSocket,   // no socket could be made
    kConnect,  // the peer refused, or the connect failed otherwise
    kWait,     // the wait for the connect failed
    kTimeout,  // the connect did not complete within its time
    kAborted,  // the thread's abort check said stop
};

/* One TCP (or connected UDP) client connect. */
struct ConnectPlan {
    const char *host = nullptr;
    const char *service = nullptr;  // the port in decimal
    int socktype = 0;               // SOCK_STREAM or SOCK_DGRAM
    int protocol = 0;               // IPPROTO_TCP or IPPROTO_UDP
    uint32_t resolve_ms = 0;        // bound of the name look-up
    uint32_t attempt_ms = 0;        // bound of each address's connect
    uint64_t deadline_ms = 0;       // monotonic_ms() bound of all addresses together; 0: none
    /* Called after each address that failed, with what failed and errno then
     * (a diagnostic line, say); may be null. */
    void (*on_failed_address)(ConnectFailure what, int err) = nullptr;
};

/*
 * Resolves the plan's host (any address family) and tries the addresses in
 * order, each with a non-blocking connect whose wait is bounded by the
 * plan's times, until one connects, the deadline passes or the thread's
 * abort check says stop. Returns the connected descriptor (non-blocking;
 * TCP_NODELAY set on stream sockets, whose records and frames are written
 * whole), or -1 with *failure saying what ended the last attempt. The
 * callers turn that into their own codes.
 */
int connect(const ConnectPlan &plan, ConnectFailure *failure);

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
