// SPDX-License-Identifier: Apache-2.0
// The port's one connect (name look-up, each address, bounded wait) and the
// abort of a set-up in progress, against real sockets on loopback.
#include "port_io.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "loopback.h"
#include "vuro_sysdep.h"

namespace {
std::atomic<bool> g_hang_resolve{false};  // name look-ups wait while it is set
std::atomic<int> g_hanging{0};            // look-ups waiting right now
}  // namespace

// A name server that does not answer, on demand.
extern "C" int getaddrinfo(const char *__restrict name, const char *__restrict service,
                           const struct addrinfo *__restrict req, struct addrinfo **__restrict pai) {
    using Fn = int (*)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
    g_hanging++;
    while (g_hang_resolve.load()) usleep(1000);
    g_hanging--;
    return real(name, service, req, pai);
}

namespace {

using port_io::ConnectFailure;
using tarsio_test::TcpListener;

// A listener whose accept queue is full: further SYNs are dropped, so a
// connect to it stays in progress.
struct SilentPeer {
    TcpListener listener{0};
    std::vector<int> fillers;
    SilentPeer() {
        for (int i = 0; i < 4; i++) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(listener.port());
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
            fillers.push_back(fd);
        }
    }
    ~SilentPeer() {
        for (int fd : fillers) close(fd);
    }
};

struct Attempt {
    int fd = -1;
    ConnectFailure failure = ConnectFailure::kNone;
    std::vector<ConnectFailure> failed_addresses;
};

std::vector<ConnectFailure> *g_noted = nullptr;

Attempt connect_to(const char *host, uint16_t port, uint32_t attempt_ms, uint64_t deadline_ms = 0) {
    Attempt a;
    const std::string service = std::to_string(port);
    port_io::ConnectPlan plan;
    plan.host = host;
    plan.service = service.c_str();
    plan.socktype = SOCK_STREAM;
    plan.protocol = IPPROTO_TCP;
    plan.resolve_ms = 5000;
    plan.attempt_ms = attempt_ms;
    plan.deadline_ms = deadline_ms;
    g_noted = &a.failed_addresses;
    plan.on_failed_address = [](ConnectFailure what, int) { g_noted->push_back(what); };
    a.fd = port_io::connect(plan, &a.failure);
    g_noted = nullptr;
    return a;
}

TEST(PortConnect, EachOutcomeHasItsOwnFailure) {
    TcpListener listener;
    {
        Attempt a = connect_to("127.0.0.1", listener.port(), 2000);
        ASSERT_GE(a.fd, 0);
        EXPECT_EQ(a.failure, ConnectFailure::kNone);
        EXPECT_NE(fcntl(a.fd, F_GETFL) & O_NONBLOCK, 0);  // the callers' waits are polls
        int nodelay = 0;
        socklen_t len = sizeof(nodelay);
        ASSERT_EQ(getsockopt(a.fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
        EXPECT_NE(nodelay, 0);
        EXPECT_TRUE(a.failed_addresses.empty());
        close(a.fd);
    }
    {
        Attempt a = connect_to("no-such-host.invalid", listener.port(), 2000);
        EXPECT_EQ(a.fd, -1);
        EXPECT_EQ(a.failure, ConnectFailure::kResolve);
        EXPECT_TRUE(a.failed_addresses.empty());  // no address to fail
    }
    {
        Attempt a = connect_to("127.0.0.1", tarsio_test::free_tcp_port(), 2000);
        EXPECT_EQ(a.fd, -1);
        EXPECT_EQ(a.failure, ConnectFailure::kConnect);
        EXPECT_EQ(a.failed_addresses, std::vector<ConnectFailure>{ConnectFailure::kConnect});
    }
    {
        SilentPeer silent;
        Attempt a = connect_to("127.0.0.1", silent.listener.port(), 100);
        EXPECT_EQ(a.fd, -1);
        EXPECT_EQ(a.failure, ConnectFailure::kTimeout);
        EXPECT_EQ(a.failed_addresses, std::vector<ConnectFailure>{ConnectFailure::kTimeout});
    }
    {
        // The deadline bounds every address together: one already passed
        // leaves no time for any, however long each may take.
        SilentPeer silent;
        Attempt a = connect_to("127.0.0.1", silent.listener.port(), 60000, port_io::monotonic_ms() - 1);
        EXPECT_EQ(a.fd, -1);
        EXPECT_EQ(a.failure, ConnectFailure::kTimeout);
    }
}

// The abort check of the tests below: set by another thread, counted so that
// thread knows the set-up is polling it (inside its wait, not before).
struct StopFlag {
    std::atomic<bool> stop{false};
    std::atomic<int> checks{0};
    static bool check(const void *context) {
        auto *self = static_cast<StopFlag *>(const_cast<void *>(context));
        self->checks++;
        return self->stop.load();
    }
    // Sets the flag once the set-up has looked at it `polls` times.
    std::thread stop_after(int polls) {
        return std::thread([this, polls] {
            for (int i = 0; i < 20000 && checks.load() < polls; i++) usleep(1000);
            stop = true;
        });
    }
};

TEST(PortConnect, AStopEndsAHangingLookUpAndAConnectInProgress) {
    {
        // The name server does not answer: without the stop the look-up
        // would be given up only after its bound of a minute.
        g_hang_resolve = true;
        StopFlag flag;
        port_io::AbortScope scope(StopFlag::check, &flag);
        std::thread stopper = flag.stop_after(3);
        ConnectFailure failure = ConnectFailure::kNone;
        port_io::ConnectPlan plan;
        plan.host = "localhost";
        plan.service = "1";
        plan.socktype = SOCK_STREAM;
        plan.protocol = IPPROTO_TCP;
        plan.resolve_ms = 60000;
        plan.attempt_ms = 60000;
        const int fd = port_io::connect(plan, &failure);
        const bool still_hanging = g_hanging.load() > 0;
        EXPECT_EQ(vuro_sysdep_network_aborted(), 1);
        g_hang_resolve = false;
        stopper.join();
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(failure, ConnectFailure::kAborted);
        EXPECT_TRUE(still_hanging);  // it ended before the name server answered
    }
    EXPECT_EQ(vuro_sysdep_network_aborted(), 0);  // the scope ended with the set-up
    {
        // A connect in progress, through the POSIX table: its code says why.
        SilentPeer silent;
        void *h = core_sysdep_network_init();
        ASSERT_NE(h, nullptr);
        uint32_t type = CORE_SOCKET_TCP_CLIENT;
        uint16_t port = silent.listener.port();
        uint32_t timeout_ms = 60000;
        char host[] = "127.0.0.1";
        core_sysdep_network_setopt(h, CORE_NETOPT_SOCKET_TYPE, &type);
        core_sysdep_network_setopt(h, CORE_NETOPT_HOST, host);
        core_sysdep_network_setopt(h, CORE_NETOPT_PORT, &port);
        core_sysdep_network_setopt(h, CORE_NETOPT_CONNECT_TIMEOUT_MS, &timeout_ms);
        StopFlag flag;
        port_io::AbortScope scope(StopFlag::check, &flag);
        std::thread stopper = flag.stop_after(4);
        EXPECT_EQ(core_sysdep_network_establish(h), VURO_STATE_PORT_NETWORK_ABORTED);
        stopper.join();
        core_sysdep_network_deinit(&h);
    }
}

TEST(PortWait, OnlyAThreadWithACheckIsStopped) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    EXPECT_EQ(port_io::wait_fd(fds[0], POLLIN, 30), 0);  // no check: the whole time, then 0
    {
        StopFlag flag;
        flag.stop = true;
        port_io::AbortScope scope(StopFlag::check, &flag);
        errno = 0;
        EXPECT_EQ(port_io::wait_fd(fds[0], POLLIN, 60000), -1);
        EXPECT_EQ(errno, ECANCELED);
        // Another thread's waits do not see this thread's check.
        int other = 2;
        std::thread([&] { other = port_io::wait_fd(fds[0], POLLIN, 30); }).join();
        EXPECT_EQ(other, 0);
    }
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_EQ(port_io::wait_fd(fds[0], POLLIN, 1000), 1);
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
