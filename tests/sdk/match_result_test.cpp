// SPDX-License-Identifier: Apache-2.0
// Result reporting: the record checks in their order, upload names and payloads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "json_result_payload.h"
#include "result_post.h"
#include "tarsio_internal.h"
#include "tarsio_sdk.h"

namespace {

// Checks how a match record is validated, named and turned into the payload and topic of an
// upload. A sample record is varied field by field: bad variants go to the upload call, whose
// stderr text shows which check refused them, and good ones go to the name and payload builders.
// Those builders return heap strings, which the helper here copies and frees, treating null as
// empty. The running flag is global, so the test that sets it clears it again.
std::string take(char *heap) {
    std::string s = heap != nullptr ? heap : "";
    std::free(heap);
    return s;
}

// A valid realtime record. Its time stays 0 from the initialiser, which is accepted only for
// realtime results. The picture name points at a literal and must not be written through.
ovra_match_result_t sample_match() {
    ovra_match_result_t r{};
    std::strcpy(r.device_id, "device_id");
    std::strcpy(r.user_pic_id, "lhbpbph129q3prod");
    std::strcpy(r.user_info, "Zhang San");
    r.similarity = 93;
    r.is_matched = 1;
    r.is_realtime = 1;
    r.pic_name = const_cast<char *>("realtime_match_success.png");
    return r;
}

TEST(MatchResult, RecordChecksComeInTheirOrder) {
    g_flag_is_running = 0;
    ovra_match_result_t realtime = sample_match();
    ovra_match_result_t bad_kind = sample_match();
    bad_kind.is_realtime = 2;
    ovra_match_result_t history_no_time = sample_match();
    history_no_time.is_realtime = 0;

    // The two bad records are sent with the SDK stopped and still get their own message, so the
    // record checks come before the running check. The last row passes all of these and stops at
    // the missing handles.
    struct Case {
        ovra_match_result_t *record;
        bool running;
        const char *message;
    } cases[] = {
        {nullptr, true, "upload_match_result param is invalid"},
        {&bad_kind, false, "param is_realtime is invalid return -1"},
        {&history_no_time, false, "time_msec must greater than 0 return -1"},
        {&realtime, false, "sdk is not running return -1"},  // realtime needs no time
        {&realtime, true, "dm_handle is NULL or g_mqtt_handle is NULL return -1"},
    };
    for (const auto &c : cases) {
        g_flag_is_running = c.running ? 1 : 0;
        testing::internal::CaptureStderr();
        // The result is -1 for each row, so the message is the only proof of which check fired.
        EXPECT_EQ(upload_match_result(c.record), -1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    g_flag_is_running = 0;
}

// prefix, then 13 digits of milliseconds, then suffix.
bool name_matches(const std::string &name, const std::string &prefix, const std::string &suffix) {
    // The exact length comes first, which keeps the offsets below inside the string. For the
    // detected name it is 12 + 13 + 27 = 52.
    if (name.size() != prefix.size() + 13 + suffix.size()) return false;
    if (name.compare(0, prefix.size(), prefix) != 0) return false;
    if (name.compare(prefix.size() + 13, suffix.size(), suffix) != 0) return false;
    for (size_t i = prefix.size(); i < prefix.size() + 13; ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
    }
    return true;
}

TEST(MatchResult, UploadNamesJoinTheRecordFields) {
    ovra_match_result_t r = sample_match();
    std::string matched = take(filename_on_matched(&r));
    EXPECT_TRUE(name_matches(matched, "m_device_id_lhbpbph129q3prod_", "_realtime_match_success.png"))
        << matched;
    // The detected name leaves out the user picture id, since a detection has no matched user.
    std::string detected = take(filename_on_detected(&r));
    EXPECT_TRUE(name_matches(detected, "d_device_id_", "_realtime_match_success.png")) << detected;
}

TEST(MatchResult, PayloadsKeepOrdinaryTextsAndEscapeTheRest) {
    ovra_match_result_t r = sample_match();
    EXPECT_EQ(
        take(payload_on_matched(&r, "store-1")),
        "{\"UserPicID\": \"lhbpbph129q3prod\", \"FaceMatchedPicStorID\": \"store-1\", \"Similarity\": 93, "
        "\"UserInfo\": \"Zhang San\"}");
    EXPECT_EQ(take(payload_on_detected(&r, "store-2")), "{\"StoreID\": \"store-2\"}");

    std::strcpy(r.user_info, "a\"b\\c\n\x01");
    // This store id tries to close its string and add a member "x". With the quotes escaped it
    // remains one value.
    std::string injected = take(payload_on_matched(&r, "s\",\"x\":\"1"));
    EXPECT_EQ(injected,
              "{\"UserPicID\": \"lhbpbph129q3prod\", \"FaceMatchedPicStorID\": \"s\\\",\\\"x\\\":\\\"1\", "
              "\"Similarity\": 93, \"UserInfo\": \"a\\\"b\\\\c\\n\\u0001\"}");
}

// The two times differ so that a mix-up shows: 1700000000123 becomes the message id and
// 1690000000999 the event time. The payload is inserted as JSON, not as a quoted string, and keeps
// its spacing.
TEST(MatchResult, HistoryPostCarriesTheRecordTime) {
    EXPECT_EQ(
        take(history_post_message(1700000000123ull, "pk", "dn", "OnDetect", "{\"StoreID\": \"s\"}",
                                  1690000000999ull)),
        "{\"id\":1700000000123,\"version\":\"1.0\",\"sys\":{\"ack\":0},\"method\":\"thing.event.property."
        "history.post\",\"params\":[{\"identity\":{\"productKey\":\"pk\",\"deviceName\":\"dn\"},\"events\":[{"
        "\"OnDetect\":{\"value\":{\"StoreID\": \"s\"},\"time\":1690000000999}}]}]}");
}

// Names as long as a configuration may hold still give the whole topic: a cut
// one would send the result where the cloud never looks for it.
TEST(MatchResult, TopicsAreWholeForLongNames) {
    const std::string pk(40, 'p');
    const std::string dn(100, 'd');
    // The whole topic is 173 characters here: 146 up to the device name and 27 after it.
    EXPECT_EQ(tarsio::result_topic(tarsio::PostForm::kEvent, pk.c_str(), dn.c_str(), "OnMatched"),
              "/sys/" + pk + "/" + dn + "/thing/event/OnMatched/post");
    // The history form is 180 characters long and does not contain the event name, which travels
    // in the message body instead.
    EXPECT_EQ(tarsio::result_topic(tarsio::PostForm::kHistory, pk.c_str(), dn.c_str(), "OnDetect"),
              "/sys/" + pk + "/" + dn + "/thing/event/property/history/post");
}

}  // namespace
