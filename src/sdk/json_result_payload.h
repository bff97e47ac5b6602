/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Upload file names and event payloads of recognition results. Every function
 * returns a heap text that the caller releases with free, or null when memory
 * is short or the text could not be formatted whole (never a cut text). Texts from the record and the store
 * id are escaped as JSON string content, so ordinary texts come out unchanged and no text can add members.
 */
#ifndef JSON_RESULT_PAYLOAD_H
#define JSON_RESULT_PAYLOAD_H

#include "tarsio_sdk.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "m_<device_id>_<user_pic_id>_<current ms>_<pic_name>" */
char *filename_on_matched(const ovra_match_result_t *result);
/* "d_<device_id>_<current ms>_<pic_name>" */
char *filename_on_detected(const ovra_match_result_t *result);

/* {"UserPicID": ..., "FaceMatchedPicStorID": ..., "Similarity": n, "UserInfo": ...} */
char *payload_on_matched(const ovra_match_result_t *result, const char *store_id);
/* {"StoreID": ...} */
char *payload_on_detected(const ovra_match_result_t *result, const char *store_id);

/* The history post message for one event of the record, with msg_id as its id. */
char *history_post_message(uint64_t msg_id, const char *product_key, const char *device_name,
                           const char *event_id, const char *event_payload, uint64_t time_msec);

#ifdef __cplusplus
}
#endif

#endif /* JSON_RESULT_PAYLOAD_H */
