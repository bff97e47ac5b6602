// SPDX-License-Identifier: Apache-2.0
// Result calls racing the connection's teardown: application threads keep
// reporting while the handles are released in the adapter order (thing-model
// handle first, then MQTT) or by the standalone stop. Every call fails cleanly
// or publishes; none touches a released handle (ASan), and none reads the
// handles unguarded while the teardown changes them (TSan).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "tarsio_internal.h"
#include "tarsio_link.h"
#include "tarsio_sdk.h"
#include "vuro_dm.h"
#include "vuro_mqtt.h"
#include "vuro_sysdep.h"

extern "C" int32_t result_trigger_event(const char *event_id, char *event_payload);
extern "C" int32_t history_result_publish(const ovra_match_result_t *result, const char *event_id,
                                          char *event_payload);

namespace {

constexpr int kThreads = 4;
constexpr int kCallsEachSide = 20;  // per thread, before and after the teardown

TEST(ResultTeardown, CallsRacingTheReleaseOfTheHandlesFailCleanly) {
    vuro_sysdep_set_portfile(&g_vuro_sysdep_portfile);
    char pk[] = "pk", dn[] = "dn";
    ovra_tg_config_t config{};
    config.product_key = pk;
    config.device_name = dn;
    g_ovra_tf_config = &config;

    // Never connected: every publish fails with "not connected" until the
    // handle is being destroyed, then with "disabled"; either is a clean -1.
    void *mqtt = vuro_mqtt_init();
    void *dm = vuro_dm_init();
    ASSERT_NE(mqtt, nullptr);
    ASSERT_NE(dm, nullptr);
    vuro_mqtt_setopt(mqtt, VURO_MQTTOPT_PRODUCT_KEY, pk);
    vuro_mqtt_setopt(mqtt, VURO_MQTTOPT_DEVICE_NAME, dn);
    vuro_dm_setopt(dm, VURO_DMOPT_MQTT_HANDLE, mqtt);
    tarsio::link_attach(mqtt, dm);
    g_flag_is_running = 1;

    ovra_match_result_t record{};
    record.time_msec = 1690000000000ull;
    std::atomic<int> before{0};
    std::atomic<bool> torn_down{false};
    std::atomic<int> after{0};
    std::atomic<int> succeeded_after{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&] {
            int mine_after = 0;
            while (mine_after < kCallsEachSide) {
                bool late = torn_down.load();
                int32_t a = result_trigger_event("OnDetect", strdup("{\"StoreID\": \"s\"}"));
                int32_t b = history_result_publish(&record, "OnDetect", strdup("{\"StoreID\": \"s\"}"));
                if (late) {
                    mine_after++;
                    after++;
                    if (a >= 0 || b >= 0) succeeded_after++;
                } else {
                    before++;
                }
            }
        });
    }
    while (before.load() < kThreads * kCallsEachSide) std::this_thread::yield();
    ASSERT_EQ(vuro_dm_deinit(&dm), 0);
    ASSERT_EQ(vuro_mqtt_deinit(&mqtt), 0);
    torn_down = true;
    for (auto &t : threads) t.join();

    EXPECT_EQ(after.load(), kThreads * kCallsEachSide);
    EXPECT_EQ(succeeded_after.load(), 0);
    {
        tarsio::LinkUse link;
        EXPECT_FALSE(link);  // the MQTT handle's destruction detached the SDK
    }
    tarsio::link_detach();
    g_flag_is_running = 0;
    g_ovra_tf_config = nullptr;
}

}  // namespace
