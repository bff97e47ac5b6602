// SPDX-License-Identifier: Apache-2.0
// The table accessors and the POSIX entries that need no peer.
#include "vuro_sysdep.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "port_trace.h"
#include "scratch_io.h"

namespace {

// Exercises the installable table of platform entries, the POSIX implementations behind it, and
// the switch for trace output. Installing a table yields an adapter-owned copy whose network init
// and deinit entries belong to the adapter, and a table with a null entry is refused. The POSIX
// tests call the entries directly, without a peer, so establish only ever fails on its arguments.
// The table and the trace switch are process-wide, so a test that changes either puts it back
// before it ends.
TEST(SysdepTableTest, NoTableBeforeItIsSet) {
    GTEST_FLAG_SET(death_test_style, TARSIO_DEATH_TEST_STYLE);
    // The check runs in a child process and its answer travels in the exit code: 0 when no table
    // is set, 1 otherwise. The empty pattern accepts whatever the child prints.
    EXPECT_EXIT(std::exit(vuro_sysdep_get_portfile() == nullptr ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(SysdepTableTest, InForceTableIsTheAdapterCopy) {
    vuro_sysdep_set_portfile(&g_vuro_sysdep_portfile);
    vuro_sysdep_portfile_t *t = vuro_sysdep_get_portfile();
    ASSERT_NE(t, nullptr);
    // A different address shows that callers get a copy, so pointers into the source table must
    // not be compared with it.
    EXPECT_NE(t, &g_vuro_sysdep_portfile);
    EXPECT_EQ(t->core_sysdep_malloc, g_vuro_sysdep_portfile.core_sysdep_malloc);
    EXPECT_EQ(t->core_sysdep_mutex_deinit, g_vuro_sysdep_portfile.core_sysdep_mutex_deinit);
    // Memory and mutex entries are carried over, while these two are swapped for the adapter's own
    // functions.
    EXPECT_EQ(t->core_sysdep_network_init, adapter_network_init);
    EXPECT_EQ(t->core_sysdep_network_deinit, adapter_network_deinit);

    vuro_sysdep_set_portfile(nullptr);
    EXPECT_EQ(vuro_sysdep_get_portfile(), nullptr);
}

TEST(SysdepTableTest, AnyMissingEntryGivesNoTable) {
    // Every entry in turn, the network ones included: the adapter runs on them.
    for (size_t i = 0; i < sizeof(vuro_sysdep_portfile_t) / sizeof(void *); i++) {
        // A fresh copy each turn means exactly one entry is missing, not all those cleared so far.
        vuro_sysdep_portfile_t table = g_vuro_sysdep_portfile;
        // Treats the struct as a plain array of pointers: entry i starts at byte i * sizeof(void
        // *). A member of another size would break both this offset and the loop bound.
        std::memset(reinterpret_cast<char *>(&table) + i * sizeof(void *), 0, sizeof(void *));
        vuro_sysdep_set_portfile(&table);
        EXPECT_EQ(vuro_sysdep_get_portfile(), nullptr) << "entry " << i + 1;
    }
    vuro_sysdep_set_portfile(nullptr);
}

TEST(PosixSysdepTest, OptionAndArgumentChecks) {
    void *h = core_sysdep_network_init();
    ASSERT_NE(h, nullptr);
    uint32_t value = 0;
    EXPECT_EQ(core_sysdep_network_setopt(nullptr, CORE_NETOPT_PORT, &value),
              VURO_STATE_PORT_INPUT_NULL_POINTER);
    EXPECT_EQ(core_sysdep_network_setopt(h, CORE_NETOPT_PORT, nullptr), VURO_STATE_PORT_INPUT_NULL_POINTER);
    EXPECT_EQ(core_sysdep_network_setopt(h, 7, &value), VURO_STATE_PORT_INPUT_OUT_RANGE);
    vuro_tls_credential_t cred{};
    vuro_psk_pair_t psk{"id", "key"};
    EXPECT_EQ(core_sysdep_network_setopt(h, CORE_NETOPT_CRED, &cred), 0);
    EXPECT_EQ(core_sysdep_network_setopt(h, CORE_NETOPT_PSK, &psk), 0);

    // Establish without what it needs.
    EXPECT_EQ(core_sysdep_network_establish(h), VURO_STATE_PORT_MISSING_HOST);  // TCP client, no host
    // No host is ever set on this handle. The server type is still refused with its own result,
    // and 9 with the unknown-type one, so the type is judged before the host.
    struct {
        uint32_t type;
        int32_t result;
    } types[] = {{CORE_SOCKET_TCP_SERVER, VURO_STATE_PORT_TCP_SERVER_NOT_SUPPORTED},
                 {CORE_SOCKET_UDP_CLIENT, VURO_STATE_PORT_MISSING_HOST},
                 {9, VURO_STATE_PORT_UNKNOWN_SOCKET_TYPE}};
    for (const auto &t : types) {
        uint32_t type = t.type;
        core_sysdep_network_setopt(h, CORE_NETOPT_SOCKET_TYPE, &type);
        EXPECT_EQ(core_sysdep_network_establish(h), t.result) << t.type;
    }

    // Zero length or time-out is refused before any socket is touched.
    uint8_t buf[4];
    EXPECT_EQ(core_sysdep_network_recv(h, buf, 0, 100, nullptr), VURO_STATE_PORT_INPUT_OUT_RANGE);
    EXPECT_EQ(core_sysdep_network_recv(h, buf, 4, 0, nullptr), VURO_STATE_PORT_INPUT_OUT_RANGE);
    EXPECT_EQ(core_sysdep_network_send(h, buf, 0, 100, nullptr), VURO_STATE_PORT_INPUT_OUT_RANGE);
    EXPECT_EQ(core_sysdep_network_send(h, buf, 4, 0, nullptr), VURO_STATE_PORT_INPUT_OUT_RANGE);
    EXPECT_EQ(core_sysdep_network_recv(h, nullptr, 4, 100, nullptr), VURO_STATE_PORT_INPUT_NULL_POINTER);
    EXPECT_EQ(core_sysdep_network_send(nullptr, buf, 4, 100, nullptr), VURO_STATE_PORT_INPUT_NULL_POINTER);

    // A handle never established closes no descriptor (not even 0) on release.
    bool stdin_open = fcntl(0, F_GETFD) != -1;
    EXPECT_EQ(core_sysdep_network_deinit(&h), 0);
    EXPECT_EQ(h, nullptr);
    // Compared with the state before the release, because the runner may itself have been started
    // with descriptor 0 closed.
    EXPECT_EQ(fcntl(0, F_GETFD) != -1, stdin_open);
    EXPECT_EQ(core_sysdep_network_deinit(&h), VURO_STATE_PORT_INPUT_NULL_POINTER);
}

TEST(PosixSysdepTest, RandomFillsExactlyTheLength) {
    for (uint32_t n : {0u, 1u, 3u, 5u, 17u, 64u}) {
        // Four guard bytes sit on each side of the target. For n = 5 the buffer has 13 bytes: 4 to
        // 8 are filled, 0 to 3 and 9 to 12 must stay 0xA5.
        std::vector<uint8_t> buf(n + 8, 0xA5);
        core_sysdep_rand(buf.data() + 4, n);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(buf[i], 0xA5) << n;
            EXPECT_EQ(buf[n + 4 + i], 0xA5) << n;
        }
        // A random byte may equal 0xA5 by chance, so short lengths prove nothing. For n = 17 fewer
        // than 8 matches are allowed.
        if (n >= 17) {
            size_t same = 0;
            for (uint32_t i = 0; i < n; i++) same += (buf[4 + i] == 0xA5);
            EXPECT_LT(same, n / 2) << "bytes look untouched";
        }
    }
}

TEST(PosixSysdepTest, MutexAndClock) {
    void *m = core_sysdep_mutex_init();
    ASSERT_NE(m, nullptr);
    core_sysdep_mutex_lock(m);
    core_sysdep_mutex_unlock(m);
    core_sysdep_mutex_lock(nullptr);  // ignored
    core_sysdep_mutex_deinit(&m);
    EXPECT_EQ(m, nullptr);
    core_sysdep_mutex_deinit(&m);  // ignored

    uint64_t t0 = core_sysdep_time();
    core_sysdep_sleep(20);
    uint64_t t1 = core_sysdep_time();
    EXPECT_GE(t1 - t0, 19u);
    // The subtraction is unsigned, so a clock that stepped back would wrap to a huge value and
    // fail here.
    EXPECT_LT(t1 - t0, 2000u);
}

}  // namespace

namespace {

// The process-wide trace switch: on by default with the texts unchanged; off,
// the same calls write nothing on standard output.
TEST(StdoutTraceTest, OneSwitchSilencesEveryTrace) {
    ASSERT_EQ(vuro_sysdep_get_stdout_trace(), 1);
    void *h = core_sysdep_network_init();
    ASSERT_NE(h, nullptr);
    // An unknown type makes establish write its trace text and fail without opening a socket.
    uint32_t type = 9;
    ASSERT_EQ(core_sysdep_network_setopt(h, CORE_NETOPT_SOCKET_TYPE, &type), 0);
    const struct {
        uint8_t on;
        const char *want;
    } cases[] = {
        {1, "trace 7\nline\nunknown nwk type or tcp host absent\n"},
        {0, ""},
        {5, "trace 7\nline\nunknown nwk type or tcp host absent\n"},  // any non-zero value is on
    };
    for (const auto &c : cases) {
        vuro_sysdep_set_stdout_trace(c.on);
        EXPECT_EQ(vuro_sysdep_get_stdout_trace(), c.on != 0 ? 1 : 0);
        // Created inside the loop, so each case compares only its own output.
        scratch::StdoutCapture cap;
        port_trace("trace %d\n", 7);
        port_trace_puts("line");
        EXPECT_EQ(core_sysdep_network_establish(h), VURO_STATE_PORT_UNKNOWN_SOCKET_TYPE);
        EXPECT_EQ(cap.text(), c.want) << static_cast<int>(c.on);
    }
    vuro_sysdep_set_stdout_trace(1);
    EXPECT_EQ(core_sysdep_network_deinit(&h), 0);
}

}  // namespace
