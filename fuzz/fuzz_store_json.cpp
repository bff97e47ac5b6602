// SPDX-License-Identifier: Apache-2.0
// A sync order and a group store file as the store code reads them: input is
// "<order JSON>\0<store JSON>". The order's delete list and add list are
// matched against the store's lists with the list operations of the sync passes.
#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>

#include "json_data_processor.h"

namespace {

const char *text_of(cJSON *item, const char *key) {
    cJSON *v = cJSON_GetObjectItem(item, key);
    return cJSON_IsString(v) ? v->valuestring : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    const void *zero = memchr(text, 0, size);
    const size_t order_len =
        zero != nullptr ? static_cast<size_t>(static_cast<const char *>(zero) - text) : size;
    cJSON *order = cJSON_ParseWithLength(text, order_len);
    cJSON *store =
        order_len < size ? cJSON_ParseWithLength(text + order_len + 1, size - order_len - 1) : nullptr;
    if (store == nullptr) store = create_empty_json("fuzz");
    cJSON *current = cJSON_GetObjectItem(store, "currentFaceInfos");
    cJSON *failed = cJSON_GetObjectItem(store, "failedFaceInfos");
    cJSON *deletes = cJSON_GetObjectItem(order, "deleteFaceInfos");
    cJSON *adds = cJSON_GetObjectItem(order, "addFaceInfos");
    // Delete pass: every stored face looked up in the order's delete list.
    cJSON *item = nullptr;
    cJSON_ArrayForEach(item, current) {
        const char *face_id = text_of(item, "faceId");
        if (face_id != nullptr) is_in_deleted_list(face_id, deletes, 0);
    }
    // Add pass: each ordered face against the stored lists, then moved.
    cJSON_ArrayForEach(item, adds) {
        const char *face_id = text_of(item, "faceId");
        const char *md5 = text_of(item, "faceMd5");
        if (face_id == nullptr) continue;
        if (is_item_in_list(face_id, md5, current) == 0) {
            delete_item_in_list(face_id, md5, failed);
            is_in_deleted_list(face_id, deletes, 1);
        }
    }
    char *printed = cJSON_PrintUnformatted(store);
    free(printed);
    cJSON_Delete(order);
    cJSON_Delete(store);
    return 0;
}
