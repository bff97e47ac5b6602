// SPDX-License-Identifier: Apache-2.0
#include "json_data_processor.h"

#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "tg_log.h"

namespace {

// Both members present as strings and equal to the given texts.
bool _entry_matches(cJSON *item, const char *face_id, const char *md5) {
    // cJSON_GetObjectItem ignores case in member names and gives null for an absent one.
    // cJSON_IsString is false for null, so strcmp is not reached without two texts.
    cJSON *id = cJSON_GetObjectItem(item, "faceId");
    cJSON *sum = cJSON_GetObjectItem(item, "faceMd5");
    return cJSON_IsString(id) && cJSON_IsString(sum) && strcmp(id->valuestring, face_id) == 0 &&
           strcmp(sum->valuestring, md5) == 0;
}

// The element's two texts when both members are strings, as _entry_matches reads them.
bool _entry_key(cJSON *item, const char **face_id, const char **md5) {
    cJSON *id = cJSON_GetObjectItem(item, "faceId");
    cJSON *sum = cJSON_GetObjectItem(item, "faceMd5");
    if (!cJSON_IsString(id) || !cJSON_IsString(sum)) {
        return false;
    }
    *face_id = id->valuestring;
    *md5 = sum->valuestring;
    return true;
}

// Tests absence alone: an element with "faceId": 7 is neither incomplete nor a match, so it stays
// in the list without being logged.
bool _entry_incomplete(cJSON *item) {
    return cJSON_GetObjectItem(item, "faceId") == nullptr || cJSON_GetObjectItem(item, "faceMd5") == nullptr;
}

}  // namespace

// Hashes the characters, not the pointers, so a caller's text finds an element's equal text. Must
// stay in step with KeyEqual: equal keys have to hash alike.
size_t FaceListIndex::KeyHash::operator()(const Key &k) const {
    std::hash<std::string_view> h;
    return h(k.face_id) * 31u ^ h(k.md5);
}

bool FaceListIndex::KeyEqual::operator()(const Key &a, const Key &b) const {
    return strcmp(a.face_id, b.face_id) == 0 && strcmp(a.md5, b.md5) == 0;
}

// The macro walks nothing for a null list, which leaves an empty index that contains and
// remove_all answer early.
FaceListIndex::FaceListIndex(cJSON *list) : list_(list) {
    cJSON *item = nullptr;
    cJSON_ArrayForEach(item, list) {
        add_(item);
    }
}

// The multimap keeps duplicates: two elements with the same pair give two entries, so remove_all
// can free both. The key borrows the element's texts, which must outlive the entry.
void FaceListIndex::add_(cJSON *entry) {
    Key k;
    if (_entry_key(entry, &k.face_id, &k.md5)) {
        by_key_.emplace(k, entry);
    }
    if (_entry_incomplete(entry)) {
        incomplete_++;
    }
}

// The null check has to come before the look-up, since KeyHash builds a string_view from both
// pointers.
bool FaceListIndex::contains(const char *face_id, const char *md5) const {
    if (list_ == nullptr || face_id == nullptr || md5 == nullptr) {
        return false;
    }
    return by_key_.find(Key{face_id, md5}) != by_key_.end();
}

// The list links the element itself, not a copy, so the texts add_ indexes are the ones the list
// holds from now on.
void FaceListIndex::append(cJSON *entry) {
    cJSON_AddItemToArray(list_, entry);
    add_(entry);
}

void FaceListIndex::remove_all(const char *face_id, const char *md5) {
    if (list_ == nullptr || face_id == nullptr || md5 == nullptr) {
        return;
    }
    // The count needs no update on removal: an indexed element has both members, so the loop below
    // never takes out an incomplete one.
    for (size_t i = 0; i < incomplete_; i++) {
        TG_LOGD("stored_pic_id is null or stored_pic_md5 is null for each continue.r\n");
    }
    // The texts may belong to an element about to go.
    const std::string id_copy(face_id), md5_copy(md5);
    // Erasing an entry leaves other iterators valid, so range.second still ends the loop while
    // duplicates go one by one.
    auto range = by_key_.equal_range(Key{id_copy.c_str(), md5_copy.c_str()});
    for (auto it = range.first; it != range.second;) {
        cJSON *item = it->second;
        // The key points into the element: drop it before the element goes.
        it = by_key_.erase(it);
        cJSON_Delete(cJSON_DetachItemViaPointer(list_, item));
    }
}

extern "C" cJSON *create_empty_json(const char *group_id) {
    cJSON *root = cJSON_CreateObject();
    cJSON *failed = cJSON_CreateArray();
    cJSON *added = cJSON_CreateArray();
    cJSON *current = cJSON_CreateArray();
    // One test covers the four allocations, as cJSON_Delete accepts null for those that failed.
    if (root == nullptr || failed == nullptr || added == nullptr || current == nullptr) {
        cJSON_Delete(root);
        cJSON_Delete(failed);
        cJSON_Delete(added);
        cJSON_Delete(current);
        return nullptr;
    }
    cJSON_AddItemToObject(root, "failedFaceInfos", failed);
    cJSON_AddItemToObject(root, "addFaceInfos", added);
    cJSON_AddItemToObject(root, "currentFaceInfos", current);
    // The arrays belong to root by now, so deleting root alone frees them too.
    if (cJSON_AddStringToObject(root, "groupId", group_id ? group_id : "") == nullptr ||
        cJSON_AddStringToObject(root, "isCleanAll", "") == nullptr ||
        cJSON_AddStringToObject(root, "isCleanAllGroup", "") == nullptr) {
        cJSON_Delete(root);
        return nullptr;
    }
    // The text is printed for the log alone; if printing fails, an empty text is logged and the
    // document is still returned.
    char *text = cJSON_PrintUnformatted(root);
    TG_LOGI("create json string is=%s\n", text ? text : "");
    cJSON_free(text);
    return root;
}

extern "C" int32_t is_item_in_list(const char *face_id, const char *md5, cJSON *list) {
    if (list == nullptr || face_id == nullptr || md5 == nullptr) {
        return 0;
    }
    cJSON *item = nullptr;
    cJSON_ArrayForEach(item, list) {
        if (_entry_matches(item, face_id, md5)) {
            return 1;
        }
    }
    return 0;
}

extern "C" int32_t delete_item_in_list(const char *face_id, const char *md5, cJSON *list) {
    if (list == nullptr || face_id == nullptr || md5 == nullptr) {
        return 0;
    }
    cJSON *item = list->child;
    while (item != nullptr) {
        // Read before the element may be freed, so the walk can go on to further duplicates.
        cJSON *next = item->next;
        if (cJSON_GetObjectItem(item, "faceId") == nullptr ||
            cJSON_GetObjectItem(item, "faceMd5") == nullptr) {
            TG_LOGD("stored_pic_id is null or stored_pic_md5 is null for each continue.r\n");
        } else if (_entry_matches(item, face_id, md5)) {
            cJSON_Delete(cJSON_DetachItemViaPointer(list, item));
        }
        item = next;
    }
    return 0;
}

// For ids a, b, c a search for b gives -1 and one for x gives 3. If the second element has no
// "faceId", a search for x gives 2, that element included.
extern "C" int32_t is_in_deleted_list(const char *face_id, cJSON *list, int32_t mode) {
    if (face_id == nullptr || list == nullptr || !cJSON_IsArray(list)) {
        return 0;
    }
    int32_t count = 0;
    cJSON *item = list->child;
    while (item != nullptr) {
        cJSON *next = item->next;
        count++;
        cJSON *id = cJSON_GetObjectItem(item, "faceId");
        if (id == nullptr) {
            return count;
        }
        // A "faceId" that is not a string is counted and passed over, unlike a missing one, which
        // ends the walk.
        if (cJSON_IsString(id) && strcmp(id->valuestring, face_id) == 0) {
            if (mode == 1) {
                // Takes out the first match and returns at once; later elements with the same id
                // stay in the list.
                cJSON_Delete(cJSON_DetachItemViaPointer(list, item));
            }
            return -1;
        }
        item = next;
    }
    return count;
}
