// SPDX-License-Identifier: Apache-2.0
// The MQTT handle used from several threads: destruction while a receive is
// in progress, publishing while both loops run, handlers that call back in.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include "mqtt_fixture.h"

namespace {

// A receive that blocks in real time until released, standing in for a
// socket that stays quiet while the receive thread waits on it.
struct BlockingRecv {
    // mu guards the three flags once a receiver thread is running. The one condition variable
    // signals both entered and released, so each wait checks its own flag.
    static std::mutex mu;
    static std::condition_variable cv;
    static bool blocking;
    static bool released;
    static bool entered;
    // The fake's own receive, saved by SetUp before the table entry is replaced; recv hands over
    // to it while blocking is off.
    static int32_t (*fake_recv)(void *, uint8_t *, uint32_t, uint32_t, core_sysdep_addr_t *);

    static int32_t recv(void *nwk, uint8_t *buf, uint32_t len, uint32_t timeout, core_sysdep_addr_t *addr) {
        {
            std::unique_lock<std::mutex> g(mu);
            if (blocking) {
                entered = true;
                cv.notify_all();
                // Waiting gives mu back, so release() can take it. The 10 s bound keeps a failed
                // test from hanging, and released stays true, so a later receive in the same test
                // passes straight through.
                cv.wait_for(g, std::chrono::seconds(10), [] { return released; });
                // Zero bytes read as a quiet socket, not as an error, which is why the interrupted
                // vuro_mqtt_recv is expected to return 0.
                return 0;
            }
        }
        return fake_recv(nwk, buf, len, timeout, addr);
    }
    static void release() {
        std::lock_guard<std::mutex> g(mu);
        released = true;
        cv.notify_all();
    }
    // Returns once a receive is inside the blocking branch, or after 10 s at the latest. Tests
    // call it before deinit so that the deinit meets a receive in progress.
    static void wait_entered() {
        std::unique_lock<std::mutex> g(mu);
        cv.wait_for(g, std::chrono::seconds(10), [] { return entered; });
    }
};
std::mutex BlockingRecv::mu;
std::condition_variable BlockingRecv::cv;
bool BlockingRecv::blocking = false;
bool BlockingRecv::released = false;
bool BlockingRecv::entered = false;
int32_t (*BlockingRecv::fake_recv)(void *, uint8_t *, uint32_t, uint32_t, core_sysdep_addr_t *) = nullptr;

class MqttThreads : public MqttFake {
   protected:
    void SetUp() override {
        // Same fake, with the receive entry wrapped.
        table_ = *fake.table();
        // Must be saved before the entry is overwritten below, or recv would end up calling
        // itself.
        BlockingRecv::fake_recv = table_.core_sysdep_network_recv;
        // These are statics and outlive a test: a released left over from the test before would
        // let the next blocking receive through at once.
        BlockingRecv::blocking = BlockingRecv::released = BlockingRecv::entered = false;
        table_.core_sysdep_network_recv = &BlockingRecv::recv;
        MqttFake::SetUp();
        // The handle from the base set-up is given up and a new one is made with the wrapped table
        // installed. The new handle starts without options, so they are all set again below.
        ASSERT_EQ(vuro_mqtt_deinit(&h), 0);
        vuro_sysdep_set_portfile(&table_);
        h = vuro_mqtt_init();
        ASSERT_NE(h, nullptr);
        set_text(VURO_MQTTOPT_SERVER_HOST, "broker.test");
        set_text(VURO_MQTTOPT_LOGIN_USERNAME, "user");
        set_text(VURO_MQTTOPT_LOGIN_PASSWORD, "pass");
        set_text(VURO_MQTTOPT_LOGIN_CLIENTID, "cid");
        set_u32(VURO_MQTTOPT_RECV_TIMEOUT, 100);
        rec.attach(h);
    }
    // A copy for this test; the fake's own table keeps its original receive entry.
    vuro_sysdep_portfile_t table_{};
};

}  // namespace

// Deinit waits by sleeping through the fake, and the sleep hook releases the receive on the third
// sleep. Deinit can therefore succeed only after it has gone round its wait at least three times.
TEST_F(MqttThreads, DeinitWaitsForReceiveInProgress) {
    connect_ok();
    set_u32(VURO_MQTTOPT_DEINIT_TIMEOUT, 60000);
    {
        std::lock_guard<std::mutex> g(BlockingRecv::mu);
        // Switched on only after connect_ok, because the connection set-up needs receives that
        // reach the fake.
        BlockingRecv::blocking = true;
    }
    // Starts at 1 so that the 0 checked at the end must have come from the receiver thread.
    int32_t recv_result = 1;
    std::thread receiver([&] { recv_result = vuro_mqtt_recv(h); });
    BlockingRecv::wait_entered();
    std::atomic<int> sleeps{0};
    fake.set_on_sleep([&](uint64_t) {
        if (++sleeps == 3) BlockingRecv::release();
        // A pause in real time, so that the receiver thread gets a chance to leave its call
        // between two looks by deinit.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    // Deinit clears the pointer it is given. Passing a copy leaves h unchanged while the
    // receiver's lambda, which captured it by reference, may still read it.
    void *victim = h;
    EXPECT_EQ(vuro_mqtt_deinit(&victim), 0);
    EXPECT_EQ(victim, nullptr);
    EXPECT_GE(sleeps.load(), 3);
    receiver.join();
    EXPECT_EQ(recv_result, 0);
    h = nullptr;
    // The hook refers to the local counter, so it has to go before the test returns.
    fake.set_on_sleep(nullptr);
}

// Nothing releases the receive until the deinit calls are over, so the first one runs into its
// limit of 300. It leaves the caller's pointer as it was, but the handle now refuses publish,
// process, setopt and even a second deinit.
TEST_F(MqttThreads, DeinitTimesOutAndHandleStaysDisabled) {
    connect_ok();
    set_u32(VURO_MQTTOPT_DEINIT_TIMEOUT, 300);
    {
        std::lock_guard<std::mutex> g(BlockingRecv::mu);
        BlockingRecv::blocking = true;
    }
    std::thread receiver([&] { vuro_mqtt_recv(h); });
    BlockingRecv::wait_entered();
    void *victim = h;
    EXPECT_EQ(vuro_mqtt_deinit(&victim), VURO_MQTT_ERR_DEINIT_TIMEOUT);
    EXPECT_EQ(victim, h);
    const uint8_t payload[] = {'x'};
    EXPECT_EQ(vuro_mqtt_pub(h, "/t", payload, 1, 0), VURO_STATE_USER_INPUT_EXEC_DISABLED);
    EXPECT_EQ(vuro_mqtt_process(h), VURO_STATE_USER_INPUT_EXEC_DISABLED);
    uint16_t keepalive = 30;
    EXPECT_EQ(vuro_mqtt_setopt(h, VURO_MQTTOPT_KEEPALIVE_S, &keepalive), VURO_STATE_USER_INPUT_EXEC_DISABLED);
    EXPECT_EQ(vuro_mqtt_deinit(&victim), VURO_STATE_USER_INPUT_EXEC_DISABLED);
    BlockingRecv::release();
    // The receiver must be out of the handle before it is destroyed by hand below.
    receiver.join();
    EXPECT_EQ(vuro_mqtt_recv(h), VURO_STATE_USER_INPUT_EXEC_DISABLED);
    // The disabled handle stays allocated; release it by hand for the leak checks.
    mqtt::close_network_locked(internal());
    mqtt::handle_destroy(internal());
    h = nullptr;
}

// A reconnect sets its network up (name resolution, connect) with no lock
// held: while it hangs, a publish fails at once and the application's
// disconnect returns; the connection it then makes is dropped, not put in.
TEST_F(MqttFake, ReconnectHoldsNoLockWhileTheNetworkIsSetUp) {
    connect_ok();
    std::atomic<bool> establishing{false}, release{false};
    {
        std::lock_guard<std::recursive_mutex> g(fake.lock());
        fake.script_connection().on_establish = [&] {
            establishing = true;
            // At least 20 s in 1 ms steps, which covers the two waits of up to 10 s each further
            // down; the bound ends the hang even if release is never set.
            for (int i = 0; i < 20000 && !release; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
    }
    peer_close();
    // This receive finds the peer gone and fails; the next one, on the receiver thread, starts the
    // reconnect.
    EXPECT_LT(vuro_mqtt_recv(h), 0);
    std::atomic<int32_t> reconnect{1};
    std::thread receiver([&] { reconnect = vuro_mqtt_recv(h); });  // the first attempt is made at once
    for (int i = 0; i < 20000 && !establishing; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(establishing);
    // Publish and disconnect run on threads of their own with a bounded wait, so a call stuck on a
    // lock shows up as a failed expectation. Their get() comes only after release is set, because
    // it waits without a bound.
    auto publish = std::async(std::launch::async, [&] {
        const uint8_t payload[] = {'p'};
        return vuro_mqtt_pub(h, "/t", payload, 1, 0);
    });
    const bool published = publish.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    auto disconnect = std::async(std::launch::async, [&] { return vuro_mqtt_disconnect(h); });
    const bool disconnected = disconnect.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    release = true;
    receiver.join();
    EXPECT_TRUE(published);
    EXPECT_TRUE(disconnected);
    EXPECT_EQ(publish.get(), VURO_STATE_SYS_DEPEND_NWK_CLOSED);
    EXPECT_EQ(disconnect.get(), 0);
    // The reconnect reports a closed network although its connection was made, because the
    // disconnect came in between.
    EXPECT_EQ(reconnect.load(), VURO_STATE_SYS_DEPEND_NWK_CLOSED);
    EXPECT_EQ(internal()->network.load(), nullptr);
    std::lock_guard<std::recursive_mutex> g(fake.lock());
    // Connection 0 is the one from connect_ok, connection 1 the one from the reconnect. It was
    // released with nothing sent on it, not even a CONNECT.
    ASSERT_EQ(fake.connection_count(), 2u);
    EXPECT_TRUE(fake.connection(1).released);
    EXPECT_TRUE(fake.connection(1).sent.empty());
}

TEST_F(MqttFake, PublishFromSeveralThreadsWhileLoopsRun) {
    auto_pingresp = true;
    // Publishes with QoS 1 stay in the resend list until acknowledged, so the list can drain only
    // if the fake answers them.
    auto_puback = true;
    connect_ok();
    std::atomic<bool> stop{false};
    std::thread receiver([&] {
        while (!stop) vuro_mqtt_recv(h);
    });
    std::thread processor([&] {
        while (!stop) {
            vuro_mqtt_process(h);
            std::this_thread::yield();
        }
    });
    // 4 x 250 gives 1000 publishes with QoS 1. That fits well within the 16-bit packet ids, so a
    // set smaller than 1000 means an id was handed out twice or a publish failed.
    constexpr int kThreads = 4, kEach = 250;
    std::vector<std::thread> publishers;
    std::mutex ids_mu;
    std::set<int32_t> ids;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; t++) {
        publishers.emplace_back([&, t] {
            const uint8_t payload[] = {static_cast<uint8_t>(t)};
            for (int i = 0; i < kEach; i++) {
                int32_t id = vuro_mqtt_pub(h, "/load", payload, 1, 1);
                if (id <= 0) {
                    failures++;
                    continue;
                }
                std::lock_guard<std::mutex> g(ids_mu);
                ids.insert(id);
                // Runs for i = 0, 50, 100, 150 and 200, five times per thread. ids_mu is still
                // held, so these do not overlap each other, only the other threads' QoS 1
                // publishes.
                if (i % 50 == 0) vuro_mqtt_pub(h, "/load/q0", payload, 1, 0);
            }
        });
    }
    for (auto &p : publishers) p.join();
    // Wait (bounded) until every PUBACK came back.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        {
            // The receiver thread changes the count, so it is read under its mutex; the inner
            // block gives the lock back before the sleep.
            mqtt::Lock lock(internal()->sysdep, internal()->resend_mutex);
            if (internal()->resend_count == 0) break;
        }
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The loops are stopped only now, since the receiver has to be running to take in the
    // acknowledgements.
    stop = true;
    receiver.join();
    processor.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(internal()->resend_count, 0u);
    EXPECT_EQ(fake.connection_count(), 1u);
}

TEST_F(MqttFake, HandlerMayPublishSubscribeAndUnsubscribe) {
    connect_ok();
    struct Ctx {
        void *h;
        std::vector<int32_t> results;
    } ctx = {h, {}};
    // A lambda without captures, so that it converts to the plain function pointer; its state
    // travels through the context argument.
    auto handler = [](void *hh, const vuro_mqtt_packet_t *, void *c) {
        auto *x = static_cast<Ctx *>(c);
        const uint8_t payload[] = {'r'};
        x->results.push_back(vuro_mqtt_pub(hh, "/reply", payload, 1, 1));
        x->results.push_back(vuro_mqtt_sub(hh, "/more", nullptr, 0, nullptr));
        x->results.push_back(vuro_mqtt_unsub(hh, "/in"));  // removes the running handler's own entry
    };
    ASSERT_GT(vuro_mqtt_sub(h, "/in", handler, 1, &ctx), 0);
    std::atomic<bool> stop{false};
    // Process runs alongside, so the handler's calls also compete with the other loop for the
    // handle.
    std::thread processor([&] {
        while (!stop) vuro_mqtt_process(h);
    });
    push(mqtt_test::publish("/in", "go", 1, 5));
    EXPECT_EQ(vuro_mqtt_recv(h), 0);
    stop = true;
    processor.join();
    ASSERT_EQ(ctx.results.size(), 3u);
    for (int32_t r : ctx.results) EXPECT_GT(r, 0);
    auto subs = mqtt_test::of_type(sent(0), 0x80);
    // One SUBSCRIBE for "/in" from the test and one for "/more" from the handler; the single 0xA0
    // packet is the handler's unsubscribe.
    EXPECT_EQ(subs.size(), 2u);
    EXPECT_EQ(count_sent(0, 0xA0), 1u);
}
