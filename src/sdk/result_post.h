/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Publishing of recognition results on the cloud connection, shared by the
 * direct path of upload_match_result and the outbox's delivery thread.
 */
#ifndef RESULT_POST_H
#define RESULT_POST_H

#include <cstdint>
#include <string>

#include "tarsio_sdk.h"

namespace tarsio {

/* How a result goes out. */
enum class PostForm { kEvent, kHistory };

/*
 * Publishes one result on the MQTT handle (which the caller holds through a
 * LinkUse): as an event post on "/sys/<pk>/<dn>/thing/event/<event id>/post"
 * with the thing-model request envelope and msg_id as its id, or as a
 * history post carrying time_msec. Returns the vuro_mqtt_pub result (0 for
 * QoS 0, the packet identifier for QoS 1) or a negative code; -1 when memory
 * is short.
 */
int32_t publish_result(void *mqtt_handle, PostForm form, const char *event_id, const char *event_payload,
                       uint64_t msg_id, uint64_t time_msec, uint8_t qos);

/* The topic a result is published on: "/sys/<pk>/<dn>/thing/event/<event id>/post"
 * or "/sys/<pk>/<dn>/thing/event/property/history/post". Built whole whatever
 * the lengths of the names, so a long device name never sends a result to a
 * cut topic. */
std::string result_topic(PostForm form, const char *product_key, const char *device_name,
                         const char *event_id);

/* "OnMatched" or "OnDetect", and the event payload with the store id (heap
 * text, free it; null when memory is short). */
const char *result_event_id(const ovra_match_result_t *result);
char *result_payload(const ovra_match_result_t *result, const char *store_id);

/* Uploads the result's picture; the store id, or "" when the upload failed. */
std::string upload_result_picture(const ovra_match_result_t *result);

}  // namespace tarsio

#endif /* RESULT_POST_H */
