// SPDX-License-Identifier: Apache-2.0
#include "core_global.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fake_sysdep.h"

namespace {

using tarsio_test::FakeSysdep;

// Exercises state that belongs to the whole process: a counted init and deinit around one mutex,
// an ID counter, a stored backup address and a replaceable diagnostic callback. This state
// outlives the FakeSysdep of a single test, so tests that initialise it also release it while
// their fake still exists. The ID counter is not reset between tests, so one test measures from an
// ID it draws itself and another starts a child process.
TEST(CoreGlobalTest, ReferenceCountedMutex) {
    FakeSysdep fake;
    const auto *sys = fake.table();
    ASSERT_EQ(core_global_init(sys), 0);
    ASSERT_EQ(core_global_init(sys), 0);
    EXPECT_EQ(fake.outstanding_mutexes(), 1u);
    EXPECT_EQ(core_global_deinit(sys), 0);
    EXPECT_EQ(fake.outstanding_mutexes(), 1u);  // one user left
    EXPECT_EQ(core_global_deinit(sys), 0);
    EXPECT_EQ(fake.outstanding_mutexes(), 0u);
    EXPECT_EQ(core_global_deinit(sys), 0);  // an extra release is harmless
    EXPECT_EQ(fake.outstanding_mutexes(), 0u);
}

// Ids are process-wide: the first three of a fresh process are 1, 2, 3. Run in
// a fresh child (TARSIO_DEATH_TEST_STYLE) so earlier tests cannot have drawn any.
TEST(CoreGlobalTest, FirstIdsOfTheProcess) {
    GTEST_FLAG_SET(death_test_style, TARSIO_DEATH_TEST_STYLE);
    // Assertions inside the child would not reach the parent's result, so the verdict travels as
    // the exit code: 0 for exactly 1, 2, 3, otherwise 1.
    EXPECT_EXIT(
        {
            FakeSysdep fake;
            core_global_init(fake.table());
            int32_t ids[3] = {0};
            for (int32_t &id : ids) {
                core_global_rilo_id_next(fake.table(), &id);
            }
            core_global_deinit(fake.table());
            std::exit(ids[0] == 1 && ids[1] == 2 && ids[2] == 3 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CoreGlobalTest, IdsAreUniqueAcrossThreads) {
    FakeSysdep fake;
    const auto *sys = fake.table();
    core_global_init(sys);
    int32_t first = 0;
    // Earlier tests may have moved the counter, so this ID is the base: the 4 x 500 later draws
    // must lie between first + 1 and first + 2000.
    core_global_rilo_id_next(sys, &first);
    std::vector<std::vector<int32_t>> drawn(4);
    std::vector<std::thread> threads;
    for (auto &d : drawn) {
        // Each thread fills only its own vector, so the ID counter is what they compete for. The
        // results are read after the joins.
        threads.emplace_back([&d, sys] {
            for (int i = 0; i < 500; i++) {
                int32_t id = 0;
                core_global_rilo_id_next(sys, &id);
                d.push_back(id);
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    // Offsets run from 1 to 2000, hence 2001 slots. With 2000 draws and no repeats every offset is
    // hit once, so there are no gaps either.
    std::vector<bool> seen(2001, false);
    for (const auto &d : drawn) {
        for (int32_t id : d) {
            int32_t offset = id - first;
            // These two are ASSERTs because offset is used as an index right after.
            ASSERT_GT(offset, 0);
            ASSERT_LE(offset, 2000);
            EXPECT_FALSE(seen[offset]) << id;
            seen[offset] = true;
        }
    }
    core_global_deinit(sys);
}

TEST(CoreGlobalTest, BackupIp) {
    FakeSysdep fake;
    const auto *sys = fake.table();
    core_global_init(sys);
    // 15 characters, the longest dotted IPv4 address, plus the terminator.
    char ip[16];

    ASSERT_EQ(core_global_set_mqtt_backup_ip(sys, "100.100.100.100"), 0);  // 15 characters
    std::memset(ip, 0, sizeof(ip));
    core_global_get_mqtt_backup_ip(sys, ip);
    EXPECT_STREQ(ip, "100.100.100.100");

    // 16 characters: refused, and the earlier address is gone too.
    EXPECT_EQ(core_global_set_mqtt_backup_ip(sys, "100.100.100.1000"), VURO_STATE_USER_INPUT_OUT_RANGE);
    std::memset(ip, 0, sizeof(ip));
    core_global_get_mqtt_backup_ip(sys, ip);
    EXPECT_STREQ(ip, "");

    ASSERT_EQ(core_global_set_mqtt_backup_ip(sys, ""), 0);
    core_global_deinit(sys);
}

// One call of the callback, with the bytes copied so that the record does not depend on the
// caller's buffer afterwards.
struct DiagRecord {
    void *ctx;
    uint64_t ts;
    int32_t code;
    std::vector<uint8_t> data;
};
std::vector<DiagRecord> g_diag;

void diag_cb(void *ctx, uint64_t ts, int32_t code, uint8_t *data, uint32_t len) {
    g_diag.push_back({ctx, ts, code, std::vector<uint8_t>(data, data + len)});
}

TEST(CoreGlobalTest, DiagCallback) {
    FakeSysdep fake;
    fake.set_now(424242);
    uint8_t rec[4] = {0x00, 0x10, 0x01, 0x00};
    g_diag.clear();
    core_diag(fake.table(), -0x0300, rec, 4);  // default: dropped
    EXPECT_TRUE(g_diag.empty());

    int ctx = 0;
    core_diag_set_cb(&ctx, diag_cb);
    core_diag(fake.table(), -0x0300, rec, 4);
    // Stops the test here if nothing arrived, since g_diag[0] is read next.
    ASSERT_EQ(g_diag.size(), 1u);
    EXPECT_EQ(g_diag[0].ctx, &ctx);
    EXPECT_EQ(g_diag[0].ts, 424242u);
    EXPECT_EQ(g_diag[0].code, -0x0300);
    EXPECT_EQ(g_diag[0].data, std::vector<uint8_t>(rec, rec + 4));

    core_diag_set_cb(&ctx, nullptr);  // restores the default
    core_diag(fake.table(), -0x0300, rec, 4);
    // Still the one record from before, so the last call did not reach diag_cb.
    EXPECT_EQ(g_diag.size(), 1u);
}

}  // namespace
