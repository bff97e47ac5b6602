// SPDX-License-Identifier: Apache-2.0
// One mosquitto broker for every test of a binary, and the bounded wait the
// broker tests poll with.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <thread>

#include "mosquitto_fixture.h"

namespace mqtt_test {
namespace {

Broker *g_shared = nullptr;

class SharedBrokerEnv : public ::testing::Environment {
   public:
    void SetUp() override {
        mosquitto_lib_init();
        g_shared = new Broker();
        if (!g_shared->start()) {
            delete g_shared;
            g_shared = nullptr;
        }
    }
    void TearDown() override {
        delete g_shared;
        g_shared = nullptr;
        mosquitto_lib_cleanup();
    }
};

::testing::Environment *const kEnv = ::testing::AddGlobalTestEnvironment(new SharedBrokerEnv);

}  // namespace

Broker *shared_broker() {
    return g_shared;
}

bool eventually(const std::function<bool()> &cond, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

}  // namespace mqtt_test
