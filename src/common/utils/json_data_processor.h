/* SPDX-License-Identifier: Apache-2.0 */
/*
 * JSON documents of the device core: the group store document and the list
 * operations the sync passes run on its "currentFaceInfos" and
 * "failedFaceInfos" lists and on an order's "deleteFaceInfos".
 */
#ifndef JSON_DATA_PROCESSOR_H
#define JSON_DATA_PROCESSOR_H

#include <cjson/cJSON.h>
#include <stdint.h>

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

#include <cstddef>
#include <unordered_map>

/*
 * The elements of a store list indexed by their ("faceId", "faceMd5") texts,
 * so that a sync pass looks faces up without walking the list: an order of n
 * faces costs n look-ups instead of n walks of a list growing to n. Matches
 * exactly as is_item_in_list and delete_item_in_list do. The index points
 * into the elements' own texts: while it lives, the list must change only
 * through it.
 */
class FaceListIndex {
   public:
    /* Indexes the current elements of list (a JSON array). */
    explicit FaceListIndex(cJSON *list);
    FaceListIndex(const FaceListIndex &) = delete;
    FaceListIndex &operator=(const FaceListIndex &) = delete;

    /* As is_item_in_list on the list. */
    bool contains(const char *face_id, const char *md5) const;
    /* Appends entry at the end of the list, which owns it afterwards. */
    void append(cJSON *entry);
    /* As delete_item_in_list: takes every matching element out and frees it. */
    void remove_all(const char *face_id, const char *md5);

   private:
    struct Key {
        const char *face_id;
        const char *md5;
    };
    struct KeyHash {
        size_t operator()(const Key &k) const;
    };
    struct KeyEqual {
        bool operator()(const Key &a, const Key &b) const;
    };
    void add_(cJSON *entry);

    cJSON *list_;
    std::unordered_multimap<Key, cJSON *, KeyHash, KeyEqual> by_key_;
    /* Elements lacking "faceId" or "faceMd5": each removal logs them as the
     * walk of delete_item_in_list does. */
    size_t incomplete_ = 0;
};
#endif

#endif /* JSON_DATA_PROCESSOR_H */
