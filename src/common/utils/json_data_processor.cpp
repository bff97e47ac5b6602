#include "json_data_processor.h"

#include <string.h>

#include "tg_log.h"

namespace {

// Both members present as strings and equal to the given texts.
bool _entry_matches(cJSON *item, const char *face_id, const char *md5)
{
    cJSON *id = cJSON_GetObjectItem(item, "faceId");
    cJSON *sum = cJSON_GetObjectItem(item, "faceMd5");
    return cJSON_IsString(id) && cJSON_IsString(sum) && strcmp(id->valuestring, face_id) == 0 &&
           strcmp(sum->valuestring, md5) == 0;
}

}  // namespace

extern "C" cJSON *create_empty_json(const char *group_id)
{
    cJSON *root = cJSON_CreateObject();
    cJSON *failed = cJSON_CreateArray();
    cJSON *added = cJSON_CreateArray();
    cJSON *current = cJSON_CreateArray();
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
    if (cJSON_AddStringToObject(root, "groupId", group_id ? group_id : "") == nullptr ||
        cJSON_AddStringToObject(root, "isCleanAll", "") == nullptr ||
        cJSON_AddStringToObject(root, "isCleanAllGroup", "") == nullptr) {
        cJSON_Delete(root);
        return nullptr;
    }
    char *text = cJSON_PrintUnformatted(root);
    TG_LOGI("create json string is=%s\n", text ? text : "");
    cJSON_free(text);
    return root;
}

extern "C" int32_t is_item_in_list(const char *face_id, const char *md5, cJSON *list)
{
    if (list == nullptr || face_id == nullptr || md5 == nullptr) {
        return 0;
    }
    cJSON *item = nullptr;
    cJSON_ArrayForEach(item, list)
    {
        if (_entry_matches(item, face_id, md5)) {
            return 1;
        }
    }
    return 0;
}

extern "C" int32_t delete_item_in_list(const char *face_id, const char *md5, cJSON *list)
{
    if (list == nullptr || face_id == nullptr || md5 == nullptr) {
        return 0;
    }
    cJSON *item = list->child;
    while (item != nullptr) {
        cJSON *next = item->next;
        if (cJSON_GetObjectItem(item, "faceId") == nullptr || cJSON_GetObjectItem(item, "faceMd5") == nullptr) {
            TG_LOGD("stored_pic_id is null or stored_pic_md5 is null for each continue.r\n");
        } else if (_entry_matches(item, face_id, md5)) {
            cJSON_Delete(cJSON_DetachItemViaPointer(list, item));
        }
        item = next;
    }
    return 0;
}

extern "C" int32_t is_in_deleted_list(const char *face_id, cJSON *list, int32_t mode)
{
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
        if (cJSON_IsString(id) && strcmp(id->valuestring, face_id) == 0) {
            if (mode == 1) {
                cJSON_Delete(cJSON_DetachItemViaPointer(list, item));
            }
            return -1;
        }
        item = next;
    }
    return count;
}
