// SPDX-License-Identifier: Apache-2.0
// The store-list index against the list walks it replaces: the same random
// sequence of look-ups, appends and removals on two copies of a list must
// give the same answers and the same list, byte for byte. Then the list
// helpers on their own: the empty store text, look-ups and deletions.
#include "json_data_processor.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tg_log.h"

namespace {

std::string render(cJSON *j) {
    char *t = cJSON_PrintUnformatted(j);
    std::string s = t ? t : "";
    cJSON_free(t);
    return s;
}

// Elements as they occur in stores: complete ones, an incomplete one, a
// non-string MD5, and a key spelled in another case (matched by cJSON's
// case-insensitive member look-up).
const char *const kStart =
    "[{\"faceId\":\"a\",\"faceMd5\":\"1\"},{\"faceId\":\"b\"},{\"FACEID\":\"a\",\"faceMd5\":\"1\"},"
    "{\"faceId\":\"c\",\"faceMd5\":2},{\"faceId\":\"b\",\"faceMd5\":\"2\"},{\"faceId\":\"a\",\"faceMd5\":"
    "\"1\"}]";

TEST(FaceListIndex, AnswersAndChangesTheListExactlyAsTheWalks) {
    log_set_level(LOG_LEVEL_ERROR + 1);
    const char *ids[] = {"a", "b", "c", "ab"};
    const char *sums[] = {"1", "2", "12"};
    std::mt19937 rng(7);
    for (int round = 0; round < 20; round++) {
        cJSON *walked = cJSON_Parse(kStart);
        cJSON *indexed = cJSON_Parse(kStart);
        {
            FaceListIndex index(indexed);
            for (int step = 0; step < 200; step++) {
                const char *id = ids[rng() % 4];
                const char *sum = sums[rng() % 3];
                SCOPED_TRACE(std::to_string(round) + "/" + std::to_string(step) + " " + id + "/" + sum);
                switch (rng() % 3) {
                    case 0:
                        ASSERT_EQ(is_item_in_list(id, sum, walked) == 1, index.contains(id, sum));
                        break;
                    case 1: {
                        cJSON *entry = cJSON_CreateObject();
                        cJSON_AddStringToObject(entry, "faceId", id);
                        if (rng() % 5 != 0) {  // now and then an entry without MD5, as failed fetches add
                            cJSON_AddStringToObject(entry, "faceMd5", sum);
                        }
                        cJSON_AddItemToArray(walked, cJSON_Duplicate(entry, 1));
                        index.append(entry);
                        break;
                    }
                    default:
                        delete_item_in_list(id, sum, walked);
                        index.remove_all(id, sum);
                }
                ASSERT_EQ(render(walked), render(indexed));
            }
            EXPECT_FALSE(index.contains("a", nullptr));
            EXPECT_FALSE(index.contains(nullptr, "1"));
        }
        cJSON_Delete(walked);
        cJSON_Delete(indexed);
    }
}

// ------------------------------------------------------------ list helpers

const char *const kEmptyG1 =
    "{\"failedFaceInfos\":[],\"addFaceInfos\":[],\"currentFaceInfos\":[],\"groupId\":\"g1\",\"isCleanAll\":"
    "\"\","
    "\"isCleanAllGroup\":\"\"}";

TEST(JsonLists, EmptyStoreText) {
    cJSON *j = create_empty_json("g1");
    EXPECT_EQ(kEmptyG1, render(j));
    cJSON_Delete(j);
}

TEST(JsonLists, ItemLookupAndDeletionMatchBothTexts) {
    cJSON *list = cJSON_Parse(
        "[{\"faceId\":\"a\",\"faceMd5\":\"1\"},{\"faceId\":\"a\",\"faceMd5\":\"2\"},{\"faceId\":\"a\","
        "\"faceMd5\":\"1\"},"
        "{\"faceId\":\"a\"},{\"faceId\":\"a\",\"faceMd5\":1},{\"FACEID\":\"a\",\"faceMd5\":\"1\"}]");
    EXPECT_EQ(1, is_item_in_list("a", "2", list));
    EXPECT_EQ(0, is_item_in_list("a", "3", list));
    EXPECT_EQ(0, is_item_in_list("A", "1", list));
    EXPECT_EQ(0, is_item_in_list("a", "1", nullptr));
    EXPECT_EQ(0, is_item_in_list("a", nullptr, list));

    EXPECT_EQ(0, delete_item_in_list("a", "1", list));  // all three equal entries, the case-folded key too
    EXPECT_EQ("[{\"faceId\":\"a\",\"faceMd5\":\"2\"},{\"faceId\":\"a\"},{\"faceId\":\"a\",\"faceMd5\":1}]",
              render(list));
    cJSON_Delete(list);

    const std::string long_id(80, 'L');
    list = cJSON_Parse(("[{\"faceId\":\"" + long_id + "\",\"faceMd5\":\"m\"}]").c_str());
    EXPECT_EQ(1, is_item_in_list(long_id.c_str(), "m", list));
    EXPECT_EQ(0, is_item_in_list(long_id.substr(0, 63).c_str(), "m", list));
    cJSON_Delete(list);
}

TEST(JsonLists, DeletedListLookup) {
    cJSON *list = cJSON_Parse("[{\"faceId\":\"x\"},{\"faceId\":\"y\",\"faceMd5\":\"1\"}]");
    EXPECT_EQ(-1, is_in_deleted_list("y", list, 0));
    EXPECT_EQ(2, cJSON_GetArraySize(list));
    EXPECT_EQ(2, is_in_deleted_list("z", list, 0));
    EXPECT_EQ(-1, is_in_deleted_list("y", list, 1));
    EXPECT_EQ(1, cJSON_GetArraySize(list));
    EXPECT_EQ(0, is_in_deleted_list(nullptr, list, 0));
    cJSON_Delete(list);

    // The walk stops at the first element without a face id.
    list = cJSON_Parse("[{\"faceMd5\":\"1\"},{\"faceId\":\"y\"}]");
    EXPECT_EQ(1, is_in_deleted_list("y", list, 1));
    EXPECT_EQ(2, cJSON_GetArraySize(list));
    cJSON_Delete(list);
    list = cJSON_Parse("[]");
    EXPECT_EQ(0, is_in_deleted_list("y", list, 0));
    cJSON_Delete(list);
    list = cJSON_Parse("{\"faceId\":\"y\"}");
    EXPECT_EQ(0, is_in_deleted_list("y", list, 0));
    cJSON_Delete(list);
}

}  // namespace
