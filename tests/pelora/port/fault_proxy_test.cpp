// SPDX-License-Identifier: Apache-2.0
// The fault proxy itself: each fault does what the transport tests rely on.
#include "fault_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "loopback.h"

namespace {

using tarsio_test::FaultProxy;
using Clock = std::chrono::steady_clock;

// Blocking connect to 127.0.0.1. The caller owns the descriptor; on failure the socket is closed
// here and -1 returned.
int connect_to(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Result of reading until the peer closes (or timeout_ms passes quietly).
struct ReadEnd {
    std::string data;
    int err = 0;  // errno of a failed recv, 0 on orderly close or time-out
    bool closed = false;
};

// The time-out applies to each wait and starts again after every chunk, so it limits silence, not
// the total time. On a time-out the data read so far is returned with closed still false.
ReadEnd read_to_end(int fd, int timeout_ms) {
    ReadEnd r;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return r;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n > 0) {
            r.data.append(buf, static_cast<size_t>(n));
            continue;
        }
        // Both an orderly end (recv gives 0) and a failed recv count as closed; err tells them
        // apart, for example ECONNRESET after a reset.
        r.closed = true;
        r.err = n < 0 ? errno : 0;
        return r;
    }
}

// A client connected through the proxy to a listener whose accepted side the test holds.
class FaultProxyTest : public ::testing::Test {
   protected:
    void SetUp() override {
        proxy_ = std::make_unique<FaultProxy>(server_.port());
        std::string error;
        ASSERT_TRUE(proxy_->start(&error)) << error;
        client_ = connect_to(proxy_->port());
        ASSERT_GE(client_, 0);
        // The server side is accepted after the client has connected to the proxy, with up to 5 s
        // for the proxy's own connection to arrive.
        upstream_ = server_.accept_one(5000);
        ASSERT_GE(upstream_, 0);
    }
    void TearDown() override {
        // The proxy goes first, while both test sockets are still open. The checks for -1 matter
        // because TearDown also runs after a failed assertion in SetUp.
        proxy_.reset();
        if (client_ >= 0) close(client_);
        if (upstream_ >= 0) close(upstream_);
    }

    tarsio_test::TcpListener server_;
    std::unique_ptr<FaultProxy> proxy_;
    int client_ = -1;
    int upstream_ = -1;
};

TEST_F(FaultProxyTest, ForwardsBothWaysAndCounts) {
    // Up is the direction from the client to the server, down the way back; "hello" makes 5 bytes
    // up and "world!" 6 bytes down.
    tarsio_test::write_all(client_, "hello");
    EXPECT_EQ(tarsio_test::read_some(upstream_, 5, 2000), "hello");
    tarsio_test::write_all(upstream_, "world!");
    EXPECT_EQ(tarsio_test::read_some(client_, 6, 2000), "world!");
    // The count follows the send a moment after the peer may already have read.
    for (int i = 0; i < 200 && proxy_->bytes(FaultProxy::kDown) < 6; ++i) usleep(1000);
    EXPECT_EQ(proxy_->bytes(FaultProxy::kUp), 5u);
    EXPECT_EQ(proxy_->bytes(FaultProxy::kDown), 6u);
    EXPECT_EQ(proxy_->connections(), 1);

    // A half close travels on, and the other direction keeps working.
    shutdown(client_, SHUT_WR);
    ReadEnd end = read_to_end(upstream_, 2000);
    EXPECT_TRUE(end.closed);
    tarsio_test::write_all(upstream_, "late");
    EXPECT_EQ(tarsio_test::read_some(client_, 4, 2000), "late");
}

TEST_F(FaultProxyTest, PauseBlocksTheSenderThenDeliversEverythingInOrder) {
    // Long enough that filling the socket buffers fits inside the pause on a
    // loaded machine under a sanitizer.
    proxy_->pause(FaultProxy::kUp, 3000);
    std::string sent;
    // Non-blocking, so that a full socket buffer makes send fail at once instead of holding the
    // test until the pause is over.
    fcntl(client_, F_SETFL, fcntl(client_, F_GETFL, 0) | O_NONBLOCK);
    // Push until the client's own socket refuses more: the pause must push back.
    for (int i = 0; i < 4096; ++i) {
        // Each 1 KiB chunk is filled with the next letter of the alphabet, so chunks that are lost
        // or swapped show up in the comparison.
        std::string chunk(1024, static_cast<char>('a' + i % 26));
        ssize_t n = send(client_, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        // A send may take only part of a chunk; just the accepted bytes are recorded as expected.
        sent.append(chunk, 0, static_cast<size_t>(n));
    }
    // 4096 chunks of 1024 bytes are the most the loop can send, so reaching that total means the
    // socket never refused any.
    EXPECT_LT(sent.size(), 4096u * 1024u) << "the client's send never blocked";
    EXPECT_TRUE(tarsio_test::read_some(upstream_, 1, 200).empty()) << "forwarded during the pause";
    // Each wait may last 10 s, which outlasts what is left of the 3 s pause.
    EXPECT_EQ(tarsio_test::read_some(upstream_, sent.size(), 10000), sent);
}

TEST_F(FaultProxyTest, StopReadingHoldsUntilResumed) {
    proxy_->stop_reading(FaultProxy::kDown, true);
    tarsio_test::write_all(upstream_, "held");
    // The 300 ms of silence shows that the bytes are held; after the resume the same four must
    // arrive, so holding may not drop them.
    EXPECT_TRUE(tarsio_test::read_some(client_, 1, 300).empty());
    proxy_->stop_reading(FaultProxy::kDown, false);
    EXPECT_EQ(tarsio_test::read_some(client_, 4, 2000), "held");
}

TEST_F(FaultProxyTest, CutAfterClosesBothSidesAtExactlyNBytes) {
    // Set before the write: of the six bytes "abc" passes and "def" does not.
    proxy_->cut_after(FaultProxy::kDown, 3);
    tarsio_test::write_all(upstream_, "abcdef");
    ReadEnd client_end = read_to_end(client_, 2000);
    EXPECT_EQ(client_end.data, "abc");
    EXPECT_TRUE(client_end.closed);
    // Only the closing is checked here, not whether it was orderly or a reset.
    EXPECT_TRUE(read_to_end(upstream_, 2000).closed);
}

TEST_F(FaultProxyTest, ResetAllSendsRstToBothSides) {
    tarsio_test::write_all(client_, "x");
    // Waiting for one byte to cross first makes sure the proxy is forwarding between both sockets
    // before the reset.
    ASSERT_EQ(tarsio_test::read_some(upstream_, 1, 2000), "x");
    proxy_->reset_all();
    ReadEnd client_end = read_to_end(client_, 2000);
    EXPECT_TRUE(client_end.closed);
    EXPECT_EQ(client_end.err, ECONNRESET);
    EXPECT_EQ(read_to_end(upstream_, 2000).err, ECONNRESET);
}

TEST_F(FaultProxyTest, BlackholeForwardsNothingAndKeepsTheConnection) {
    proxy_->blackhole(true);
    tarsio_test::write_all(client_, "up");
    tarsio_test::write_all(upstream_, "down");
    EXPECT_TRUE(tarsio_test::read_some(upstream_, 1, 300).empty());
    EXPECT_TRUE(tarsio_test::read_some(client_, 1, 300).empty());
    // New connections are accepted but get no answer either.
    int second = connect_to(proxy_->port());
    ASSERT_GE(second, 0);
    EXPECT_TRUE(tarsio_test::read_some(second, 1, 200).empty());
    close(second);
    proxy_->blackhole(false);
    // What was written during the blackhole arrives once it is lifted, so the bytes are kept back,
    // not thrown away.
    EXPECT_EQ(tarsio_test::read_some(upstream_, 2, 2000), "up");
    EXPECT_EQ(tarsio_test::read_some(client_, 4, 2000), "down");
}

TEST_F(FaultProxyTest, DelayHoldsEachByteForTheDelayAndKeepsTheOrder) {
    for (FaultProxy::Dir d : {FaultProxy::kUp, FaultProxy::kDown}) {
        SCOPED_TRACE(d == FaultProxy::kUp ? "up" : "down");
        const int from = d == FaultProxy::kUp ? client_ : upstream_;
        const int to = d == FaultProxy::kUp ? upstream_ : client_;
        // 800 ms leaves a wide margin over the 150 ms of silence checked below.
        proxy_->delay(d, 800);
        // More than the undelayed proxy would hold: a delay must not push back.
        std::string data;
        for (int i = 0; i < 64; ++i) data += std::string(1024, static_cast<char>('a' + i % 26));
        // 64 KiB in two writes, 1 KiB and then 63 KiB, so bytes that may reach the proxy at
        // different moments must still come out in order.
        tarsio_test::write_all(from, data.substr(0, 1024));
        tarsio_test::write_all(from, data.substr(1024));
        EXPECT_TRUE(tarsio_test::read_some(to, 1, 150).empty()) << "forwarded before the delay";
        EXPECT_EQ(tarsio_test::read_some(to, data.size(), 10000), data);
        // With the delay off again "now" has to come through, and as the very next bytes: nothing
        // of the delayed data may be left over or repeated.
        proxy_->delay(d, 0);
        tarsio_test::write_all(from, "now");
        EXPECT_EQ(tarsio_test::read_some(to, 3, 2000), "now");
    }
}

TEST_F(FaultProxyTest, ThrottleAndDripSlowTheDirection) {
    struct Case {
        const char *name;
        void (*apply)(FaultProxy &);
        size_t len;
        // Lower bounds with slack, as a loaded machine can only add time. 1000 bytes at 2000 B/s
        // take about 500 ms, against 350 required; six bytes at one per 40 ms have five gaps, 200
        // ms, against 150.
        int min_ms;
    };
    const Case cases[] = {
        {"throttle 2000 B/s", [](FaultProxy &p) { p.throttle(FaultProxy::kDown, 2000); }, 1000, 350},
        {"drip every 40 ms", [](FaultProxy &p) { p.drip(FaultProxy::kDown, 40); }, 6, 150},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.apply(*proxy_);
        auto start = Clock::now();
        std::string data(c.len, 'z');
        tarsio_test::write_all(upstream_, data);
        EXPECT_EQ(tarsio_test::read_some(client_, c.len, 5000), data);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        EXPECT_GE(ms, c.min_ms);
        // Both limits are cleared after either case, so the throttle does not slow the drip case
        // as well.
        proxy_->throttle(FaultProxy::kDown, 0);
        proxy_->drip(FaultProxy::kDown, 0);
    }
}

}  // namespace
