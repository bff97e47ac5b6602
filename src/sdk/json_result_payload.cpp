// SPDX-License-Identifier: Apache-2.0
#include "json_result_payload.h"

#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "datetime_utils.h"
#include "format_heap.h"
#include "json_escape.h"
#include "tg_log.h"

namespace {

// The templates; each text's bound is sizeof its template plus what it fills in.
constexpr char kMatchedNameFormat[] = "m_%s_%s_%s_%s";
// sizeof counts the three %s and the ending NUL, so the bound has room to spare. With a
// 4-character device id, 13 characters of time and a 5-character name it is 11 + 4 + 13 + 5 = 33,
// while the text takes 26 and its NUL.
constexpr char kDetectedNameFormat[] = "d_%s_%s_%s";
constexpr char kMatchedPayloadFormat[] =
    "{\"UserPicID\": \"%s\", \"FaceMatchedPicStorID\": \"%s\", \"Similarity\": %d, \"UserInfo\": \"%s\"}";
constexpr char kDetectedPayloadFormat[] = "{\"StoreID\": \"%s\"}";
constexpr char kHistoryPostFormat[] =
    "{\"id\":%" PRIu64
    ",\"version\":\"1.0\",\"sys\":{\"ack\":0},\"method\":\"thing.event.property.history.post\","
    "\"params\":[{\"identity\":{\"productKey\":\"%s\",\"deviceName\":\"%s\"},\"events\":[{\"%s\":{"
    "\"value\":%s,\"time\":%" PRIu64 "}}]}]}";

// A NUL-terminated view of a fixed-size record field.
std::string field(const char *text, size_t capacity) {
    // strnlen stops at capacity, so a field filled to its last byte without a NUL is taken whole
    // and not read past its end.
    return std::string(text, strnlen(text, capacity));
}

std::string escaped(const std::string &text) {
    // The length is asked first because escaping can lengthen a text. Callers add the size of the
    // escaped string, not of the raw one, to their bounds.
    std::string out(json_escaped_len(text.c_str()), '\0');
    json_escape(text.c_str(), &out[0]);
    return out;
}

}  // namespace

extern "C" char *filename_on_matched(const ovra_match_result_t *result) {
    char ms[CURRENT_MS_STR_SIZE];
    current_ms_str(ms);
    std::string device = field(result->device_id, sizeof(result->device_id));
    std::string pic_id = field(result->user_pic_id, sizeof(result->user_pic_id));
    // A null name becomes an empty text, since strlen and %s both need a real string; the result
    // then ends in an underscore.
    const char *name = result->pic_name != nullptr ? result->pic_name : "";
    size_t size =
        sizeof(kMatchedNameFormat) + device.size() + pic_id.size() + std::strlen(ms) + std::strlen(name);
    return format_heap(size, kMatchedNameFormat, device.c_str(), pic_id.c_str(), ms, name);
}

extern "C" char *filename_on_detected(const ovra_match_result_t *result) {
    char ms[CURRENT_MS_STR_SIZE];
    current_ms_str(ms);
    std::string device = field(result->device_id, sizeof(result->device_id));
    const char *name = result->pic_name != nullptr ? result->pic_name : "";
    size_t size = sizeof(kDetectedNameFormat) + device.size() + std::strlen(ms) + std::strlen(name);
    return format_heap(size, kDetectedNameFormat, device.c_str(), ms, name);
}

// The arguments follow the order of the template: picture id, store id, similarity, user info. The
// cast makes similarity the int that %d reads, and kDecimalTextMax<int> is its share of the bound.
extern "C" char *payload_on_matched(const ovra_match_result_t *result, const char *store_id) {
    std::string pic_id = escaped(field(result->user_pic_id, sizeof(result->user_pic_id)));
    std::string store = escaped(store_id != nullptr ? store_id : "");
    std::string info = escaped(field(result->user_info, sizeof(result->user_info)));
    size_t size =
        sizeof(kMatchedPayloadFormat) + pic_id.size() + store.size() + info.size() + kDecimalTextMax<int>;
    return format_heap(size, kMatchedPayloadFormat, pic_id.c_str(), store.c_str(),
                       static_cast<int>(result->similarity), info.c_str());
}

// The record is unused; the parameter keeps the signature equal to payload_on_matched, so
// result_payload can choose between the two with the same arguments.
extern "C" char *payload_on_detected(const ovra_match_result_t *result, const char *store_id) {
    (void)result;
    TG_LOGI("payload_on_detected cloud_file_name: %s\r\n", store_id != nullptr ? store_id : "");
    std::string store = escaped(store_id != nullptr ? store_id : "");
    return format_heap(sizeof(kDetectedPayloadFormat) + store.size(), kDetectedPayloadFormat, store.c_str());
}

// event_id and event_payload must not be null and go in as they stand: the payload is a finished
// JSON value, and escaping it would break its quotes. The keys are escaped, with null taken as
// empty. The two decimal shares in the bound are for msg_id and time_msec.
extern "C" char *history_post_message(uint64_t msg_id, const char *product_key, const char *device_name,
                                      const char *event_id, const char *event_payload, uint64_t time_msec) {
    std::string pk = escaped(product_key != nullptr ? product_key : "");
    std::string dn = escaped(device_name != nullptr ? device_name : "");
    size_t size = sizeof(kHistoryPostFormat) + pk.size() + dn.size() + std::strlen(event_id) +
                  std::strlen(event_payload) + 2 * kDecimalTextMax<uint64_t>;
    return format_heap(size, kHistoryPostFormat, msg_id, pk.c_str(), dn.c_str(), event_id, event_payload,
                       time_msec);
}
