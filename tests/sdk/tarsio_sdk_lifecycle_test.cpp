// SPDX-License-Identifier: Apache-2.0
// The SDK's life as an application lives it: a stop while a sync job runs, a
// stop after a start that failed, and what the cloud is told while the file
// store cannot be reached. Orders come from a local TLS server; store uploads
// go to the upload double; the store retries wait on the fake table's clock.
#include <gtest/gtest.h>
#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "fake_sysdep.h"
#include "scoped_test_ca.h"
#include "server_fixture.h"
#include "tarsio_internal.h"
#include "tarsio_sdk.h"
#include "tarsio_store.h"
#include "upload_double.h"
#include "vuro_dm.h"
#include "vuro_mqtt.h"
#include "vuro_sysdep.h"

using synctest::Pki;
using synctest::read_file;
using synctest::ScriptServer;
using synctest::TempDir;
using synctest::write_file;

namespace {

// Polls cond every millisecond for at most `limit`: a guard against a hang,
// not a measure of speed.
bool eventually(const std::function<bool()> &cond, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs fn on a thread of its own; false when it has not returned within the
// limit (the thread is then left behind: the test has failed).
bool returns(std::function<void()> fn, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    std::thread([fn, done] {
        fn();
        done->set_value();
    }).detach();
    return f.wait_for(limit) == std::future_status::ready;
}

// The application's connection loop thread of adapter mode.
class LoopThread {
   public:
    LoopThread() {
        sem_init(&g_sem_tarsio_loop, 0, 0);
        thread_ = std::thread([this] {
            sem_post(&g_sem_tarsio_loop);
            while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            sem_post(&g_sem_tarsio_loop);
        });
        while (sem_wait(&g_sem_tarsio_loop) != 0) {
        }
    }
    ~LoopThread() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

   private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A configuration record on the heap with its texts, as an application that
// releases it after the stop holds it, and real handles (never connected) on
// the table installed when it is made.
struct Record {
    explicit Record(const std::string &data) : data_path(data), log_path(data + "/../logs") {
        rec = std::make_unique<ovra_tg_config_t>();
        std::memset(rec.get(), 0, sizeof(ovra_tg_config_t));
        rec->public_instance = 1;
        rec->mqtt_url = mqtt.data();
        rec->http2_url = http2.data();
        rec->product_key = pk.data();
        rec->device_name = dn.data();
        rec->device_secret = ds.data();
        rec->data_path = data_path.data();
        rec->cfg_log.lvl = 3;
        rec->cfg_log.dst = 0;
        rec->cfg_log.log_path = log_path.data();
        rec->cfg_log.max_size_log_mb = 1;
        mqtt_handle = vuro_mqtt_init();
        dm_handle = vuro_dm_init();
        rec->mqtt_handle = mqtt_handle;
        rec->dm_handle = dm_handle;
    }
    ~Record() {
        if (dm_handle != nullptr) vuro_dm_deinit(&dm_handle);
        if (mqtt_handle != nullptr) vuro_mqtt_deinit(&mqtt_handle);
    }
    std::string mqtt = "127.0.0.1", http2 = "127.0.0.1", pk = "pk", dn = "dn", ds = "secret";
    std::string data_path, log_path;
    void *mqtt_handle = nullptr;
    void *dm_handle = nullptr;
    std::unique_ptr<ovra_tg_config_t> rec;
};

std::atomic<int> g_adds{0};
std::atomic<bool> g_stopped{false};          // the first stop has returned
std::atomic<int> g_adds_after_stop{0};       // of the first order's faces
std::atomic<bool> g_hold_first_face{false};  // the first add waits until the job is told to stop
std::atomic<bool> g_store_reachable{true};

int add_user(ovra_user_info_t *u) {
    const bool first_order = u->face_id[0] == 'a';
    if (first_order && g_stopped) g_adds_after_stop++;
    if (g_adds.fetch_add(1) == 0 && g_hold_first_face) {
        eventually([] { return sync_job_should_stop(); });
    }
    return 0;
}

std::string service(const char *id, const std::string &params) {
    char *response = nullptr;
    int32_t len = 0;
    EXPECT_EQ(0, service_event_handler((int32_t)strlen(id), id, (int32_t)params.size(), params.c_str(),
                                       &response, &len));
    std::string out = response != nullptr ? response : "";
    free(response);
    return out;
}

std::string features_order(const std::string &gid, char prefix, int faces) {
    std::string items;
    for (int i = 0; i < faces; i++) {
        if (i > 0) items += ",";
        items += "{\"faceId\":\"" + std::string(1, prefix) + std::to_string(i) + "\",\"faceMd5\":\"m" +
                 std::to_string(i) + "\",\"features\":[\"x\"]}";
    }
    return "{\"groupId\":\"" + gid + "\",\"deleteFaceInfos\":[],\"addFaceInfos\":[" + items + "]}";
}

class Lifecycle : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(Pki::get().ok());
        ASSERT_TRUE(server_.ok());
        upload_double::reset();
        upload_double::next_id = [](const std::string &path) {
            return g_store_reachable ? "id-" + path.substr(path.rfind('/') + 1) : std::string();
        };
        g_adds = 0;
        g_stopped = false;
        g_adds_after_stop = 0;
        g_hold_first_face = false;
        g_store_reachable = true;
        vuro_sysdep_set_portfile(&g_vuro_sysdep_portfile);
        data_ = dir_.path() + "/data";
        std::filesystem::create_directories(data_);
        register_add_user(add_user);
    }
    void TearDown() override {
        register_add_user(nullptr);
        upload_double::reset();
    }

    std::string sync(const std::string &order_path, const std::string &order) {
        server_.put(order_path, order);
        return service("SyncFacePictures", "{\"FacePicURL\": \"" + server_.url(order_path) + "\"}");
    }

    tarsio_test::ScopedTestCa test_ca_{Pki::get().ca_pem};
    ScriptServer server_{true};
    TempDir dir_;
    std::string data_;
};

// A stop while a job adds faces: the job stops between two faces and is
// joined, so no callback follows the stop and the record may be released at
// once; the store keeps the face added, and a restart on the same data
// directory takes a new order at once.
TEST_F(Lifecycle, StopDuringASyncJobStopsItBeforeItReturns) {
    {
        auto first = std::make_unique<Record>(data_);
        LoopThread loop;
        ASSERT_EQ(1, ovra_tg_init(first->rec.get()));
        g_hold_first_face = true;
        EXPECT_EQ("{\"SyncPicStatus\": 0}", sync("/a.json", features_order("g1", 'a', 50)));
        ASSERT_TRUE(eventually([] { return g_adds.load() > 0; }));
        loop.stop();  // the application ends its connection first, then stops the SDK
        ovra_tg_deinit();
        g_stopped = true;
        EXPECT_EQ(1, g_adds.load());
    }  // the record is released

    auto second = std::make_unique<Record>(data_);
    LoopThread loop;
    ASSERT_EQ(1, ovra_tg_init(second->rec.get()));
    EXPECT_EQ("{\"SyncPicStatus\": 0}", sync("/b.json", features_order("g1", 'b', 2)));
    ASSERT_TRUE(eventually([] { return get_deploy_status() == 0; }));
    EXPECT_EQ(0, g_adds_after_stop.load());
    EXPECT_EQ(3, g_adds.load());
    const std::string store = read_file(data_ + "/s_g1");
    EXPECT_NE(std::string::npos, store.find("\"faceId\":\"a0\""));
    EXPECT_EQ(std::string::npos, store.find("\"faceId\":\"a1\""));
    EXPECT_NE(std::string::npos, store.find("\"faceId\":\"b1\""));
    loop.stop();
    ovra_tg_deinit();
}

// A stop after a start that failed or was refused has no loop thread to wait
// for: it returns at once, and the next start works.
TEST_F(Lifecycle, StopAfterAFailedStartReturnsAtOnce) {
    struct Case {
        const char *what;
        std::function<int32_t(ovra_tg_config_t *)> start;
        int32_t expected;
    } cases[] = {
        {"invalid record",
         [](ovra_tg_config_t *c) {
             c->device_secret = nullptr;
             return ovra_tg_init(c);
         },
         -2},
        {"no connection handles",
         [](ovra_tg_config_t *c) {
             c->mqtt_handle = nullptr;
             return ovra_tg_init(c);
         },
         -1},
        {"standalone, invalid record",
         [](ovra_tg_config_t *c) {
             c->mqtt_handle = c->dm_handle = nullptr;
             c->data_path = nullptr;
             return singleton_tg_init(c);
         },
         -1},
        {"standalone, connection refused",
         [](ovra_tg_config_t *c) {
             c->mqtt_handle = c->dm_handle = nullptr;
             return singleton_tg_init(c);
         },
         -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Record r(data_);
        EXPECT_EQ(c.expected, c.start(r.rec.get()));
        EXPECT_TRUE(returns([] { ovra_tg_deinit(); }));
    }
    Record r(data_);
    LoopThread loop;
    EXPECT_EQ(1, ovra_tg_init(r.rec.get()));
    loop.stop();
    EXPECT_TRUE(returns([] { ovra_tg_deinit(); }));
}

// While the file store is unreachable the SDK starts all the same; a sync
// ends without claiming 100 % and the group has no store id, until a retried
// upload of the current store succeeds. The retries stop with the SDK.
TEST_F(Lifecycle, UnreachableFileStoreLeavesNoFalseStoreIdAndIsRetried) {
    tarsio_test::FakeSysdep fake;
    vuro_sysdep_set_portfile(fake.table());
    struct PosixTableLast {  // after the handles made on the fake table are gone
        ~PosixTableLast() { vuro_sysdep_set_portfile(&g_vuro_sysdep_portfile); }
    } posix_table_last;
    write_file(data_ + "/s_g0", "{\"failedFaceInfos\":[],\"currentFaceInfos\":[],\"groupId\":\"g0\"}");
    g_store_reachable = false;
    Record r(data_);
    LoopThread loop;
    struct StopFirst {  // whatever fails below, nothing runs on with the fake table or the record
        ~StopFirst() {
            g_flag_is_running = 0;
            store_retry_stop();
            sync_jobs_stop();
        }
    } stop_first;
    ASSERT_EQ(1, ovra_tg_init(r.rec.get()));

    EXPECT_EQ("{\"SyncPicStatus\": 0}", sync("/a.json", features_order("g1", 'a', 2)));
    ASSERT_TRUE(eventually([] { return get_deploy_status() == 0; }));
    EXPECT_EQ(2, g_adds.load());
    EXPECT_NE("{\"Rate\": 100.000000}", service("QuerySyncPicSchedule", "{}"));
    EXPECT_EQ("{\"StoreID\": \"\", \"Type\": 0, \"SyncPicStatus\": 0}",
              service("QueryAddedUserInfo", "{\"GroupID\": \"g1\"}"));
    EXPECT_EQ("{\"StoreID\": \"\", \"Type\": 0, \"SyncPicStatus\": 0}",
              service("QueryAddedUserInfo", "{\"GroupID\": \"g0\"}"));

    g_store_reachable = true;
    ASSERT_TRUE(eventually(
        [] { return store_table_lookup("g1")[0] != '\0' && store_table_lookup("g0")[0] != '\0'; }));
    EXPECT_EQ("{\"StoreID\": \"id-s_g1\", \"Type\": 0, \"SyncPicStatus\": 0}",
              service("QueryAddedUserInfo", "{\"GroupID\": \"g1\"}"));
    EXPECT_EQ("{\"Rate\": 100.000000}", service("QuerySyncPicSchedule", "{}"));
    loop.stop();
    EXPECT_TRUE(returns([] { ovra_tg_deinit(); }));
}

}  // namespace
