// SPDX-License-Identifier: Apache-2.0
// The POSIX table against real sockets on loopback.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "port_io.h"
#include "vuro_sysdep.h"

namespace {
std::atomic<bool> g_fail_getsockname{false};
std::atomic<bool> g_hang_resolve{false};  // name look-ups wait while it is set
}  // namespace

// Interposed too: a name server that does not answer, on demand.
extern "C" int getaddrinfo(const char *__restrict name, const char *__restrict service,
                           const struct addrinfo *__restrict req, struct addrinfo **__restrict pai) {
    using Fn = int (*)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
    while (g_hang_resolve.load()) usleep(1000);
    return real(name, service, req, pai);
}

// Interposed for this executable only, so a failing local-address lookup after a
// successful connect can be produced on demand.
extern "C" int getsockname(int fd, __SOCKADDR_ARG addr, socklen_t *__restrict len) __THROW {
    using Fn = int (*)(int, __SOCKADDR_ARG, socklen_t *__restrict);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getsockname"));
    if (g_fail_getsockname.load()) {
        errno = ENOBUFS;
        return -1;
    }
    return real(fd, addr, len);
}

namespace {

using tarsio_test::TcpListener;

// One POSIX network handle, released at scope end.
struct Handle {
    void *h = core_sysdep_network_init();
    ~Handle() {
        if (h != nullptr) core_sysdep_network_deinit(&h);
    }
    void client(uint32_t type, const char *host, uint16_t port, uint32_t timeout_ms = 2000) {
        core_sysdep_network_setopt(h, CORE_NETOPT_SOCKET_TYPE, &type);
        core_sysdep_network_setopt(h, CORE_NETOPT_HOST, const_cast<char *>(host));
        core_sysdep_network_setopt(h, CORE_NETOPT_PORT, &port);
        core_sysdep_network_setopt(h, CORE_NETOPT_CONNECT_TIMEOUT_MS, &timeout_ms);
    }
    int32_t recv(std::string *out, uint32_t len, uint32_t timeout_ms, core_sysdep_addr_t *addr = nullptr) {
        std::string buf(len, '\0');
        int32_t n =
            core_sysdep_network_recv(h, reinterpret_cast<uint8_t *>(buf.data()), len, timeout_ms, addr);
        *out = n > 0 ? buf.substr(0, static_cast<size_t>(n)) : std::string();
        return n;
    }
    int32_t send(const std::string &data, uint32_t timeout_ms = 1000, core_sysdep_addr_t *addr = nullptr) {
        return core_sysdep_network_send(h, reinterpret_cast<const uint8_t *>(data.data()),
                                        static_cast<uint32_t>(data.size()), timeout_ms, addr);
    }
};

class TcpClientTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_NE(listener.port(), 0);
        client.client(CORE_SOCKET_TCP_CLIENT, "127.0.0.1", listener.port());
        ASSERT_EQ(core_sysdep_network_establish(client.h), 0);
        peer = listener.accept_one();
        ASSERT_GE(peer, 0);
    }
    void TearDown() override {
        if (peer >= 0) close(peer);
    }
    TcpListener listener;
    Handle client;
    int peer = -1;
};

TEST_F(TcpClientTest, SendAndReceive) {
    EXPECT_EQ(client.send("ping"), 4);
    EXPECT_EQ(tarsio_test::read_some(peer, 4, 2000), "ping");

    tarsio_test::write_all(peer, "pong");
    std::string got;
    EXPECT_EQ(client.recv(&got, 4, 2000), 4);
    EXPECT_EQ(got, "pong");
}

TEST_F(TcpClientTest, ReceiveTimeoutAndPartial) {
    std::string got;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.recv(&got, 10, 150), 0);  // a time-out is not an error
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(140));
    EXPECT_LT(waited, std::chrono::milliseconds(2000));

    tarsio_test::write_all(peer, "abc");
    EXPECT_EQ(client.recv(&got, 10, 150), 3);
    EXPECT_EQ(got, "abc");
}

// Bytes that arrived together are taken in by one read and handed out in
// order to reads of any size, small ones and ones larger than what is read
// ahead; a read past them waits for the socket again.
TEST_F(TcpClientTest, BurstIsHandedOutInOrderAcrossReads) {
    std::string burst;
    for (int i = 0; burst.size() < 3000; i++) burst += std::to_string(i) + ",";
    tarsio_test::write_all(peer, burst);
    std::string got, all;
    for (uint32_t len : {2u, 1u, 5u, 2000u, 3u}) {
        ASSERT_EQ(client.recv(&got, len, 2000), static_cast<int32_t>(len));
        all += got;
    }
    const size_t rest = burst.size() - all.size();
    ASSERT_EQ(client.recv(&got, static_cast<uint32_t>(rest), 2000), static_cast<int32_t>(rest));
    all += got;
    EXPECT_EQ(all, burst);
    EXPECT_EQ(client.recv(&got, 4, 50), 0);
    tarsio_test::write_all(peer, "tail");
    EXPECT_EQ(client.recv(&got, 4, 2000), 4);
    EXPECT_EQ(got, "tail");
}

// A gathering receive (port_io::GatherScope) after the socket was drained
// pauses once and takes what came meanwhile; when nothing came, it still
// waits on the socket for its time-out, and bytes written later arrive.
TEST_F(TcpClientTest, GatheringReceiveTakesWhatCameAndWaitsForLateBytes) {
    port_io::GatherScope gather(true);
    std::string got;
    tarsio_test::write_all(peer, "a");
    ASSERT_EQ(client.recv(&got, 1, 2000), 1);  // a short read: the socket is drained
    tarsio_test::write_all(peer, "bc");
    EXPECT_EQ(client.recv(&got, 2, 2000), 2);
    EXPECT_EQ(got, "bc");
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        tarsio_test::write_all(peer, "de");
    });
    EXPECT_EQ(client.recv(&got, 2, 5000), 2);
    late.join();
    EXPECT_EQ(got, "de");
    EXPECT_EQ(client.recv(&got, 1, 30), 0);
    tarsio_test::write_all(peer, "f");
    EXPECT_EQ(client.recv(&got, 1, 2000), 1);
    EXPECT_EQ(got, "f");
}

TEST_F(TcpClientTest, PeerCloseIsReportedEvenAfterBytes) {
    tarsio_test::write_all(peer, "xy");
    close(peer);
    peer = -1;
    std::string got;
    EXPECT_EQ(client.recv(&got, 10, 1000), VURO_STATE_PORT_NETWORK_RECV_CLOSED);
    EXPECT_EQ(client.recv(&got, 10, 1000), VURO_STATE_PORT_NETWORK_RECV_CLOSED);
}

// A signal handled by the host application (installed without SA_RESTART, as
// poll() is never restarted anyway) interrupts the wait of a blocked receive:
// the receive waits on for its time-out instead of failing the connection.
TEST_F(TcpClientTest, SignalDuringTheWaitDoesNotFailTheReceive) {
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = [](int) {};
    struct sigaction previous;
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    std::atomic<int32_t> result{1};
    std::string got;
    std::thread receiver([&] { result = client.recv(&got, 2, 5000); });
    const pthread_t target = receiver.native_handle();
    // Signals until the receive has certainly been waiting for a while.
    for (int i = 0; i < 100 && result.load() == 1; i++) {
        pthread_kill(target, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    tarsio_test::write_all(peer, "ok");
    receiver.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(result.load(), 2);
    EXPECT_EQ(got, "ok");
}

TEST(PosixConnectTest, WorksWithDescriptorsAboveSelectLimit) {
    // A host application with many open files hands the port descriptors
    // beyond FD_SETSIZE; waiting on them must neither fail nor corrupt memory.
    rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    rlimit raised = lim;
    raised.rlim_cur = std::min<rlim_t>(lim.rlim_max, FD_SETSIZE + 64);
    if (raised.rlim_cur < FD_SETSIZE + 16 || setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        GTEST_SKIP() << "cannot open descriptors beyond " << FD_SETSIZE;
    }
    std::vector<int> filler;
    int fd;
    while ((fd = dup(0 <= fcntl(2, F_GETFD) ? 2 : 1)) >= 0 && fd < FD_SETSIZE + 4) {
        filler.push_back(fd);
    }
    if (fd >= 0) close(fd);

    TcpListener listener;
    {
        Handle client;
        client.client(CORE_SOCKET_TCP_CLIENT, "127.0.0.1", listener.port());
        EXPECT_EQ(core_sysdep_network_establish(client.h), 0);
        int peer = listener.accept_one();
        EXPECT_EQ(client.send("hi"), 2);
        EXPECT_EQ(tarsio_test::read_some(peer, 2, 2000), "hi");
        tarsio_test::write_all(peer, "yo");
        std::string got;
        EXPECT_EQ(client.recv(&got, 2, 2000), 2);
        EXPECT_EQ(got, "yo");
        EXPECT_EQ(client.recv(&got, 2, 50), 0);
        if (peer >= 0) close(peer);
    }
    for (int f : filler) close(f);
    setrlimit(RLIMIT_NOFILE, &lim);
}

TEST(PosixConnectTest, NameResolutionAndBackupIp) {
    TcpListener listener;
    {
        Handle h;
        h.client(CORE_SOCKET_TCP_CLIENT, "no-such-host.invalid", listener.port());
        EXPECT_EQ(core_sysdep_network_establish(h.h), VURO_STATE_PORT_NETWORK_DNS_FAILED);
    }
    {
        Handle h;
        h.client(CORE_SOCKET_TCP_CLIENT, "no-such-host.invalid", listener.port());
        char backup[] = "127.0.0.1";
        core_sysdep_network_setopt(h.h, CORE_NETOPT_BACKUP_IP, backup);
        EXPECT_EQ(core_sysdep_network_establish(h.h), 0);
        int peer = listener.accept_one();
        EXPECT_GE(peer, 0);
        EXPECT_EQ(h.send("via backup"), 10);
        EXPECT_EQ(tarsio_test::read_some(peer, 10, 2000), "via backup");
        close(peer);
    }
    {
        // The backup address is only for names that do not resolve.
        Handle h;
        uint16_t closed_port = tarsio_test::free_tcp_port();
        h.client(CORE_SOCKET_TCP_CLIENT, "127.0.0.1", closed_port);
        char backup[] = "127.0.0.1";
        core_sysdep_network_setopt(h.h, CORE_NETOPT_BACKUP_IP, backup);
        EXPECT_EQ(core_sysdep_network_establish(h.h), VURO_STATE_PORT_NETWORK_CONNECT_FAILED);
    }
}

int open_descriptors() {
    int n = 0;
    for (int fd = 0; fd < 4096; fd++) n += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
    return n;
}

void note_sigpipe(int) {}

// Connecting leaves the application's SIGPIPE disposition as it was (every
// send passes MSG_NOSIGNAL), and a handle established again closes its
// previous connection's descriptor.
TEST(PosixConnectTest, ReconnectKeepsSignalsAndDescriptors) {
    struct sigaction mine {
    }, old{}, now{};
    mine.sa_handler = note_sigpipe;
    sigemptyset(&mine.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &mine, &old), 0);
    TcpListener listener;
    const int before = open_descriptors();
    {
        Handle h;
        h.client(CORE_SOCKET_TCP_CLIENT, "127.0.0.1", listener.port());
        for (int i = 0; i < 3; i++) {
            ASSERT_EQ(core_sysdep_network_establish(h.h), 0);
            int peer = listener.accept_one();
            ASSERT_GE(peer, 0);
            close(peer);
        }
        EXPECT_EQ(open_descriptors(), before + 1);
    }
    EXPECT_EQ(open_descriptors(), before);
    ASSERT_EQ(sigaction(SIGPIPE, &old, &now), 0);
    EXPECT_EQ(now.sa_handler, note_sigpipe);
}

// A name look-up that hangs ends with the connect time-out: the connect
// fails instead of waiting for the name server.
TEST(PosixConnectTest, HangingNameLookUpEndsWithTheConnectTimeout) {
    TcpListener listener;
    g_hang_resolve = true;
    std::thread watchdog([] {  // ends a hang that the fault would make endless
        for (int i = 0; i < 20000 && g_hang_resolve; i++) usleep(1000);
        g_hang_resolve = false;
    });
    Handle h;
    h.client(CORE_SOCKET_TCP_CLIENT, "localhost", listener.port(), 200);
    const int32_t res = core_sysdep_network_establish(h.h);
    const bool still_hanging = g_hang_resolve.load();
    g_hang_resolve = false;
    watchdog.join();
    EXPECT_TRUE(still_hanging);
    EXPECT_EQ(res, VURO_STATE_PORT_NETWORK_DNS_FAILED);
    EXPECT_EQ(core_sysdep_network_establish(h.h), 0);  // an answering resolver connects as before
}

TEST(PosixConnectTest, RefusedPort) {
    Handle h;
    h.client(CORE_SOCKET_TCP_CLIENT, "127.0.0.1", tarsio_test::free_tcp_port());
    EXPECT_EQ(core_sysdep_network_establish(h.h), VURO_STATE_PORT_NETWORK_CONNECT_FAILED);
}

TEST(PosixConnectTest, SilentPeerTimesOut) {
    // A listener whose accept queue is full drops further SYNs: the connect
    // stays in progress until the connect time-out.
    TcpListener listener(0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(listener.port());
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
        fillers.push_back(fd);
    }
    Handle h;
    h.client(CORE_SOCKET_TCP_CLIENT, "127.0.0.1", listener.port(), 300);
    auto start = std::chrono::steady_clock::now();
    int32_t res = core_sysdep_network_establish(h.h);
    auto waited = std::chrono::steady_clock::now() - start;
    for (int fd : fillers) close(fd);
    EXPECT_EQ(res, VURO_STATE_PORT_NETWORK_CONNECT_TIMEOUT);
    EXPECT_GE(waited, std::chrono::milliseconds(290));
    EXPECT_LT(waited, std::chrono::milliseconds(3000));
}

TEST(PosixConnectTest, LocalAddressFailureClosesInsteadOfExiting) {
    TcpListener listener;
    Handle h;
    h.client(CORE_SOCKET_TCP_CLIENT, "127.0.0.1", listener.port());
    g_fail_getsockname = true;
    int32_t res = core_sysdep_network_establish(h.h);
    g_fail_getsockname = false;
    EXPECT_EQ(res, VURO_STATE_PORT_NETWORK_CONNECT_FAILED);  // and the process is still here
    int peer = listener.accept_one();
    ASSERT_GE(peer, 0);
    EXPECT_EQ(tarsio_test::read_some(peer, 1, 2000), "");  // the socket was closed: EOF
    close(peer);
}

TEST(PosixUdpTest, ClientAndServer) {
    uint16_t port = tarsio_test::free_udp_port();
    Handle server;
    uint32_t type = CORE_SOCKET_UDP_SERVER;
    core_sysdep_network_setopt(server.h, CORE_NETOPT_SOCKET_TYPE, &type);
    core_sysdep_network_setopt(server.h, CORE_NETOPT_PORT, &port);
    ASSERT_EQ(core_sysdep_network_establish(server.h), 0);

    Handle client;
    client.client(CORE_SOCKET_UDP_CLIENT, "127.0.0.1", port);
    ASSERT_EQ(core_sysdep_network_establish(client.h), 0);

    std::string got;
    core_sysdep_addr_t from;
    std::memset(&from, 0, sizeof(from));
    EXPECT_EQ(server.recv(&got, 64, 100, &from), 0);  // nothing yet: time-out

    EXPECT_EQ(client.send("hello"), 5);
    EXPECT_EQ(server.recv(&got, 64, 2000, &from), 5);
    EXPECT_EQ(got, "hello");
    EXPECT_STREQ(from.addr, "127.0.0.1");
    EXPECT_NE(from.port, 0);

    EXPECT_EQ(server.send("world", 1000, &from), 5);
    EXPECT_EQ(client.recv(&got, 5, 2000), 5);
    EXPECT_EQ(got, "world");

    EXPECT_EQ(server.send("x", 1000, nullptr), VURO_STATE_PORT_NETWORK_SEND_FAILED);
    core_sysdep_addr_t bad;
    std::memset(&bad, 0, sizeof(bad));
    std::strcpy(bad.addr, "300.1.1.1");
    bad.port = port;
    EXPECT_EQ(server.send("x", 1000, &bad), VURO_STATE_PORT_NETWORK_SEND_FAILED);
}

}  // namespace
