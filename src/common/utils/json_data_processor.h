/*
 * JSON documents of the device core: the group store document and the list
 * operations the sync passes run on its "currentFaceInfos" and
 * "failedFaceInfos" lists and on an order's "deleteFaceInfos".
 */
#ifndef JSON_DATA_PROCESSOR_H
#define JSON_DATA_PROCESSOR_H

#include <stdint.h>

#include <cjson/cJSON.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * A new empty store for group_id, members in file order: "failedFaceInfos",
 * "addFaceInfos", "currentFaceInfos" (arrays), "groupId", "isCleanAll" and
 * "isCleanAllGroup" (""). Null when memory is short. The caller owns it.
 */
cJSON *create_empty_json(const char *group_id);

/* 1 when list holds an element whose "faceId" and "faceMd5" strings equal
 * face_id and md5 exactly, else 0 (also for null arguments). */
int32_t is_item_in_list(const char *face_id, const char *md5, cJSON *list);

/* Takes every element matching (face_id, md5) out of list and frees it. 0. */
int32_t delete_item_in_list(const char *face_id, const char *md5, cJSON *list);

/*
 * Looks face_id up in an order's delete array by "faceId" alone. -1 when found
 * (mode 1 also takes the element out and frees it); 0 when there is nothing to
 * search (null arguments, not an array, or empty); otherwise the number of
 * elements walked, meaning "not found". The walk stops at the first element
 * without a "faceId" member.
 */
int32_t is_in_deleted_list(const char *face_id, cJSON *list, int32_t mode);

#ifdef __cplusplus
}
#endif

#endif /* JSON_DATA_PROCESSOR_H */
