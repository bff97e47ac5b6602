// SPDX-License-Identifier: Apache-2.0
// The four cloud services and the one-job-at-a-time guard.
#include "tarsio_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tarsio_internal.h"
#include "tarsio_sdk.h"
#include "tarsio_store.h"

namespace {

// Sends service calls by name and JSON text through service_event_handler and checks both the
// return code and the exact answer. A helper turns the handler's output pointers into a plain
// value, so tests can compare strings. The handler works on process-wide state: the running flag,
// the deploy status and progress, and the store table. The fixture resets these around each test,
// and tests preset them to steer an answer or read them afterwards to see whether a job was
// started.
struct Answer {
    int32_t result;
    bool has_response;
    std::string response;
};

// The handler allocates the answer and the caller frees it. The text is copied by its reported
// length before the free, and has_response keeps no answer apart from an empty one.
Answer call(const std::string &service, const std::string &params) {
    char *response = nullptr;
    int32_t len = 0;
    Answer a{};
    a.result = service_event_handler(static_cast<int32_t>(service.size()), service.c_str(),
                                     static_cast<int32_t>(params.size()), params.c_str(), &response, &len);
    a.has_response = response != nullptr;
    if (response != nullptr) {
        a.response.assign(response, static_cast<size_t>(len));
        std::free(response);
    }
    return a;
}

class ServiceTest : public ::testing::Test {
   protected:
    void SetUp() override {
        init_all_lock();
        // With the flag at 0 both sync services answer busy, so tests that expect a job to start
        // need it at 1.
        g_flag_is_running = 1;
        set_deploy_status(0);
        set_deploy_process(0.0f);
        std::memset(g_tag_file_name, 0, sizeof(g_tag_file_name));
    }
    void TearDown() override {
        g_flag_is_running = 0;
        set_deploy_status(0);
        std::memset(g_tag_file_name, 0, sizeof(g_tag_file_name));
    }
};

TEST_F(ServiceTest, CallsThatAreNotHandled) {
    struct Case {
        std::string service, params;
        int32_t result;
    } cases[] = {
        {"SyncFacePictureZ", "{}", 0},      // same length, last byte differs: unknown
        {"Reboot", "{}", 0},                // unknown: handled, no answer
        {"SyncFacePictures", "[1,2]", -1},  // params not an object
        {"QuerySyncPicSchedule", "{", -1},
        {"", "{}", -1},
    };
    for (const auto &c : cases) {
        Answer a = call(c.service, c.params);
        EXPECT_EQ(a.result, c.result) << c.service;
        EXPECT_FALSE(a.has_response) << c.service;
    }
    // The malformed SyncFacePictures order was turned down without claiming the job slot.
    EXPECT_EQ(get_deploy_status(), 0);
}

TEST_F(ServiceTest, ScheduleIsReportedInPercentWithSixDecimals) {
    // Progress is held as a fraction, so 0.5 becomes 50.000000. Both values used here are exact in
    // binary, which makes comparing the text reliable.
    set_deploy_process(0.5f);
    EXPECT_EQ(call("QuerySyncPicSchedule", "{}").response, "{\"Rate\": 50.000000}");
    set_deploy_process(1.0f);
    EXPECT_EQ(call("QuerySyncPicSchedule", "{}").response, "{\"Rate\": 100.000000}");
}

TEST_F(ServiceTest, AddedUserInfoAnswersTheRegisteredStoreId) {
    EXPECT_EQ(call("QueryAddedUserInfo", "{\"GroupID\":\"g1\"}").response,
              "{\"StoreID\": \"\", \"Type\": 0, \"SyncPicStatus\": 0}");

    // Group g1 is stored under the tag s_g1. Slots 0 to 2 stay empty, so the lookup must not stop
    // at the first free slot.
    std::strcpy(g_tag_file_name[3].tag_name, "s_g1");
    std::strcpy(g_tag_file_name[3].file_name, "store-123");
    // The lower-case key finds the group as well.
    EXPECT_EQ(call("QueryAddedUserInfo", "{\"groupid\":\"g1\"}").response,
              "{\"StoreID\": \"store-123\", \"Type\": 0, \"SyncPicStatus\": 0}");

    // The id comes from the cloud; it must not be able to add members.
    std::strcpy(g_tag_file_name[3].file_name, "x\",\"Type\":1,\"a\":\"\\");
    EXPECT_EQ(
        call("QueryAddedUserInfo", "{\"GroupID\":\"g1\"}").response,
        "{\"StoreID\": \"x\\\",\\\"Type\\\":1,\\\"a\\\":\\\"\\\\\", \"Type\": 0, \"SyncPicStatus\": 0}");

    // While a job runs the id is withheld, although slot 3 still holds one.
    set_deploy_status(1);
    EXPECT_EQ(call("QueryAddedUserInfo", "{\"GroupID\":\"g1\"}").response,
              "{\"StoreID\": \"\", \"Type\": 0, \"SyncPicStatus\": 1}");
    // A group id that is a number gets no answer at all, unlike an unknown group, which gets an
    // empty StoreID.
    EXPECT_FALSE(call("QueryAddedUserInfo", "{\"GroupID\":7}").has_response);
}

TEST_F(ServiceTest, OnlyOneSyncJobRunsAtATime) {
    set_deploy_status(1);
    Answer busy = call("SyncFaceFeatures", "{\"FacePicFeaturesURL\":\"http://127.0.0.1:1/x\"}");
    EXPECT_EQ(busy.result, 0);
    EXPECT_EQ(busy.response, "{\"SyncPicStatus\": 1}");
    EXPECT_EQ(get_deploy_status(), 1);  // nothing started, nothing reset

    // A free slot starts the job; an order without a URL ends it at once.
    set_deploy_status(0);
    Answer started = call("SyncFacePictures", "{\"other\":1}");
    EXPECT_EQ(started.result, 0);
    // The answer 0 means the order was accepted; a taken slot answers 1, as above.
    EXPECT_EQ(started.response, "{\"SyncPicStatus\": 0}");
    // The job ends on its own thread, so the status is polled for up to 500 times 10 ms, about 5
    // seconds.
    for (int i = 0; i < 500 && get_deploy_status() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(get_deploy_status(), 0);
}

TEST_F(ServiceTest, SyncOrdersBeforeAStartOrAfterTheStopAnswerBusyAndStartNothing) {
    g_flag_is_running = 0;
    EXPECT_EQ(ovra_tg_init(nullptr), -2);  // a start that fails leaves the SDK stopped
    for (const char *service : {"SyncFacePictures", "SyncFaceFeatures"}) {
        Answer a = call(service, "{\"FacePicURL\":\"http://127.0.0.1:1/x\"}");
        EXPECT_EQ(a.result, 0) << service;
        EXPECT_EQ(a.response, "{\"SyncPicStatus\": 1}") << service;
        // The answer is the same as for a taken slot; the status of 0 shows that the refusal came
        // from the stopped SDK and not from a running job.
        EXPECT_EQ(get_deploy_status(), 0) << service;  // no job was started
    }
    // Queries still answer, with the locks intact.
    EXPECT_EQ(call("QuerySyncPicSchedule", "{}").response, "{\"Rate\": 0.000000}");
}

}  // namespace
