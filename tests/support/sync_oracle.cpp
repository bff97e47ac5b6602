// SPDX-License-Identifier: Apache-2.0
// The sync job's passes as they were before the job streamed its order and
// store: the whole order and the whole store parsed into cJSON documents, the
// lists edited in place, the store printed whole. Kept for tests only, as the
// reference the streaming job must match in every callback, log line and
// store byte. (Pictures come through sync_fetch_picture, as in the job.)
#include "sync_oracle.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "download.h"
#include "file_utils.h"
#include "json_data_processor.h"
#include "string_utils.h"
#include "sync_checks.h"
#include "tarsio_internal.h"
#include "tarsio_store.h"
#include "tarsio_sync.h"
#include "tg_log.h"

namespace {

const size_t kGroupIdMax = 64;    /* characters of "groupId" kept */
const size_t kStorePathMax = 254; /* characters of a store path */
const size_t kFaceIdMax = 63;
const size_t kUserInfoMax = 1023;

void _copy_cut(char *dst, const char *src, size_t max_chars) {
    size_t n = strlen(src);
    if (n > max_chars) {
        n = max_chars;
    }
    memcpy(dst, src, n);
    dst[n] = '\0';
}

/* 100 % says the sync is done: the store saved and uploaded. Until then the
 * progress of the faces stays below it. */
const float kProgressBeforeEnd = 0.99f;

float _progress(int32_t done, int32_t total) {
    const float p = (float)((double)done / (double)total);
    return p < kProgressBeforeEnd ? p : kProgressBeforeEnd;
}

/* cJSON reads "\u0000" inside a string as the end of the text, so a group id
 * carrying one would silently name another group. Finds such escapes. */
bool _has_escaped_nul(const char *t) {
    bool in_string = false;
    for (const char *p = t; *p; p++) {
        if (!in_string) {
            in_string = *p == '"';
            continue;
        }
        if (*p == '"') {
            in_string = false;
        } else if (*p == '\\') {
            if (p[1] == 'u' && strncmp(p + 2, "0000", 4) == 0) {
                return true;
            }
            if (p[1] != '\0') {
                p++;
            }
        }
    }
    return false;
}

/* True when the order's "groupId" text contains a NUL character: parsed once
 * more with every escaped NUL turned into U+0001, the id reads differently. */
bool _group_id_has_nul(const char *text, cJSON *order) {
    if (!_has_escaped_nul(text)) {
        return false;
    }
    std::string copy(text);
    bool in_string = false;
    for (size_t i = 0; i < copy.size(); i++) {
        if (!in_string) {
            in_string = copy[i] == '"';
            continue;
        }
        if (copy[i] == '"') {
            in_string = false;
        } else if (copy[i] == '\\') {
            if (copy.compare(i + 1, 5, "u0000") == 0) {
                copy[i + 5] = '1';
            }
            i++;
        }
    }
    cJSON *other = cJSON_Parse(copy.c_str());
    cJSON *a = cJSON_GetObjectItem(order, "groupId");
    cJSON *b = cJSON_GetObjectItem(other, "groupId");
    bool differs = cJSON_IsString(a) && (!cJSON_IsString(b) || strcmp(a->valuestring, b->valuestring) != 0);
    cJSON_Delete(other);
    return differs;
}

/* A group id becomes a file name in the data directory: it must name a
 * plain entry there, and one that no other file of the store takes: names
 * with ".bak" are backups to the start-up scan (and "a.bak" would share the
 * backup of "a"), names with the temporary suffix are removed by it. Control
 * characters would end up in file names and split log lines. */
bool _group_id_is_safe(const char *gid, bool has_nul) {
    for (const char *p = gid; *p; p++) {
        if ((unsigned char)*p < 0x20 || *p == 0x7F) {
            return false;
        }
    }
    return !has_nul && gid[0] != '\0' && strchr(gid, '/') == nullptr && strcmp(gid, ".") != 0 &&
           strcmp(gid, "..") != 0 && strstr(gid, ".bak") == nullptr &&
           strstr(gid, FILE_TMP_SUFFIX) == nullptr;
}

bool _int_value_is_one(cJSON *item) {
    if (cJSON_IsTrue(item)) {
        return true;
    }
    return cJSON_IsNumber(item) && item->valueint == 1;
}

void _clean_one_group(const char *gid, const char *store_path, cJSON *store_root, cJSON *order_root) {
    store_table_forget(gid);
    cJSON *list = cJSON_GetObjectItem(store_root, "currentFaceInfos");
    int32_t n = cJSON_GetArraySize(list);
    int32_t i = 0;
    cJSON *item = nullptr;
    cJSON_ArrayForEach(item, list) {
        if (sync_job_should_stop()) {
            break; /* the store is still emptied: a face left in the application is added again */
        }
        i++;
        cJSON *id = cJSON_GetObjectItem(item, "faceId");
        if (!cJSON_IsString(id)) {
            continue;
        }
        del_pic_callback(id->valuestring, g_delete_user_info_callback);
        set_deploy_process(_progress(i, n));
    }
    const int32_t cleaned = clean_group_data(gid, store_path);
    if (cleaned != 0) {
        /* Like the other store failures: logged, progress left where it is
         * (until a retried upload of the written store succeeds). */
        if (cleaned == -2 && !sync_job_should_stop()) {
            store_sync_completes_with_upload(gid);
        }
        quit_sync(store_root, order_root);
        return;
    }
    quit_sync(store_root, order_root);
    set_deploy_process(1.0f);
    TG_LOGI("\u6e05\u7a7a\u6307\u5b9a\u5206\u7ec4\u672c\u5730\u6570\u636e\u5b8c\u6210\r\n");
}

void _free_user_info(ovra_user_info_t *rec) {
    free(rec->pic);
    rec->pic = nullptr;
    if (rec->features != nullptr) {
        for (int32_t i = 0; i < rec->feature_num; i++) {
            free(rec->features[i]);
        }
        free(rec->features);
        rec->features = nullptr;
    }
}

/* Copies the item's feature texts; a non-string element is handed over as "". */
bool _copy_features(cJSON *features, ovra_user_info_t *rec) {
    int32_t n = cJSON_IsArray(features) ? cJSON_GetArraySize(features) : 0;
    if (n == 0) {
        return true;
    }
    rec->features = (char **)calloc((size_t)n, sizeof(char *));
    if (rec->features == nullptr) {
        return false;
    }
    cJSON *f = nullptr;
    cJSON_ArrayForEach(f, features) {
        const char *text = cJSON_IsString(f) ? f->valuestring : "";
        char *copy = strdup(text);
        if (copy == nullptr) {
            return false;
        }
        rec->features[rec->feature_num++] = copy;
    }
    return true;
}

/* The order holds every face's user data and features: INFO names it by size
 * and digest, the body itself is shown at DEBUG only. */
void _log_order_body(const char *text, size_t size) {
    TG_LOGI("sync cloud pic download done. file_size: %d sha256: %s\r\n", (int)size,
            log_digest(text, size).c_str());
    TG_LOGD("sync cloud pic download done. file_size: %d file_buff %s\r\n", (int)size, LOG_SAFE(text));
}

/* Downloads url when its scheme is allowed; a refused URL is a failed download. */
int _download_allowed(const char *url, download_chunk_t *chunk, const char *what) {
    std::string fetch;
    if (!sync_url_allowed(url, &fetch)) {
        TG_LOGE("%s url refused: only https:// is allowed\r\n", what);
        return -1;
    }
    return sync_fetch_picture(fetch.c_str(), chunk, 0);
}

/* A picture is handed over only when it is the one its item names. */
bool _picture_matches(const ovra_user_info_t *rec, const char *md5_text) {
    if (md5_text == nullptr || sync_md5_matches(rec->pic, (size_t)rec->pic_len, md5_text)) {
        return true;
    }
    TG_LOGE("picture does not match its faceMd5: pic_id = %s \r\n", LOG_SAFE(rec->face_id));
    return false;
}

/* Downloads the picture into rec. */
bool _fetch_picture(const char *url, ovra_user_info_t *rec) {
    download_chunk_t chunk = {nullptr, 0};
    if (url == nullptr || _download_allowed(url, &chunk, "picture") != 0) {
        free(chunk.memory);
        return false;
    }
    bool ok = false;
    if (chunk.size > 0 && chunk.memory != nullptr) {
        rec->pic = (uint8_t *)calloc((size_t)chunk.size + 1, 1);
        if (rec->pic != nullptr) {
            memcpy(rec->pic, chunk.memory, (size_t)chunk.size + 1);
            rec->pic_len = chunk.size;
            ok = true;
        }
    }
    free(chunk.memory);
    return ok;
}

struct FreeText {
    void operator()(char *p) const { free(p); }
};
struct DeleteJson {
    void operator()(cJSON *p) const { cJSON_Delete(p); }
};
using Text = std::unique_ptr<char, FreeText>;
using Json = std::unique_ptr<cJSON, DeleteJson>;

struct Job {
    Json store;
    Json order;
};

struct Work {
    cJSON *add_infos;
    cJSON *delete_infos;
    cJSON *list_success;
    cJSON *list_failed;
    int32_t total_task_num;
    int32_t done;
};

void _delete_pass(Work *w) {
    /* 1. Faces the order deletes are not retried: drop them from the failed list. */
    cJSON *item = w->list_failed ? w->list_failed->child : nullptr;
    while (item != nullptr) {
        cJSON *next = item->next;
        cJSON *id = cJSON_GetObjectItem(item, "faceId");
        if (cJSON_IsString(id)) {
            int32_t r = is_in_deleted_list(id->valuestring, w->delete_infos, 0);
            if (r == 0) {
                TG_LOGE("del list is empty, this should not happen!!!.\n");
                break;
            }
            if (r == -1) {
                TG_LOGE("delete pic_id %s in local faild cache done.\n", LOG_SAFE(id->valuestring));
                cJSON_Delete(cJSON_DetachItemViaPointer(w->list_failed, item));
            }
        }
        item = next;
    }

    /* 2. Ask the application; afterwards the delete array holds only
     * confirmed deletions (and elements of the wrong shape). */
    item = w->delete_infos ? w->delete_infos->child : nullptr;
    while (item != nullptr) {
        cJSON *next = item->next;
        if (sync_job_should_stop()) {
            /* Faces not asked about are no confirmed deletions. */
            cJSON_Delete(cJSON_DetachItemViaPointer(w->delete_infos, item));
            item = next;
            continue;
        }
        w->done++;
        float progress = _progress(w->done, w->total_task_num);
        set_deploy_process(progress);
        cJSON *md5 = cJSON_GetObjectItem(item, "faceMd5");
        cJSON *id = cJSON_GetObjectItem(item, "faceId");
        if (cJSON_IsString(md5) && cJSON_IsString(id)) {
            TG_LOGI("delete pic in db, schedule: %f%%, del_pic_id = %s, (%d/%d)\r\n",
                    (double)(progress * 100.0f), LOG_SAFE(id->valuestring), (int)w->done,
                    (int)w->total_task_num);
            int32_t r = del_pic_callback(id->valuestring, g_delete_user_info_callback);
            if (r != 0) {
                TG_LOGE("failed to del ovra_user_info_t: %d, del_pic_id: %s\r\n", (int)r,
                        LOG_SAFE(id->valuestring));
                cJSON_Delete(cJSON_DetachItemViaPointer(w->delete_infos, item));
            }
        }
        item = next;
    }
    TG_LOGI("delete pic in db done\r\n");

    /* 3. Confirmed deletions leave the success list, one entry each. */
    item = w->list_success ? w->list_success->child : nullptr;
    while (item != nullptr) {
        cJSON *next = item->next;
        cJSON *id = cJSON_GetObjectItem(item, "faceId");
        if (cJSON_IsString(id)) {
            int32_t r = is_in_deleted_list(id->valuestring, w->delete_infos, 1);
            if (r == 0) {
                TG_LOGI("no more pic in deleted list\r\n");
                return;
            }
            if (r == -1) {
                TG_LOGI("delete pic_id %s in local success cache done\r\n", LOG_SAFE(id->valuestring));
                cJSON_Delete(cJSON_DetachItemViaPointer(w->list_success, item));
            }
        }
        item = next;
    }
}

void _add_pass(Work *w) {
    const int32_t current_count = cJSON_GetArraySize(w->list_success);
    const int32_t force_resync = g_ovra_tf_config ? g_ovra_tf_config->force_resync : 0;
    /* Large orders would otherwise walk both lists for every face. */
    FaceListIndex success(w->list_success);
    FaceListIndex failed(w->list_failed);
    cJSON *item = nullptr;
    cJSON_ArrayForEach(item, w->add_infos) {
        if (sync_job_should_stop()) {
            break;
        }
        w->done++;
        float progress = _progress(w->done, w->total_task_num);
        set_deploy_process(progress);

        ovra_user_info_t rec;
        memset(&rec, 0, sizeof(rec));
        cJSON *entry = cJSON_CreateObject();
        if (entry == nullptr) {
            continue;
        }
        cJSON *user_info = cJSON_GetObjectItem(item, "userInfo");
        if (cJSON_IsString(user_info)) {
            cJSON_AddStringToObject(entry, "userInfo", user_info->valuestring);
            _copy_cut(rec.user_info, user_info->valuestring, kUserInfoMax);
        }
        cJSON *face_id = cJSON_GetObjectItem(item, "faceId");
        if (cJSON_IsString(face_id)) {
            _copy_cut(rec.face_id, face_id->valuestring, kFaceIdMax);
            cJSON_AddStringToObject(entry, "faceId", face_id->valuestring);
        }
        cJSON *client_tag = cJSON_GetObjectItem(item, "clientTag");
        if (cJSON_IsString(client_tag)) {
            cJSON_AddStringToObject(entry, "clientTag", client_tag->valuestring);
        }
        cJSON *index = cJSON_GetObjectItem(item, "index");
        if (cJSON_IsNumber(index)) {
            cJSON_AddNumberToObject(entry, "index", (double)index->valueint);
        }
        /* Lists are matched on the whole face id, not on the record's
         * 63-character copy. */
        const char *match_id = cJSON_IsString(face_id) ? face_id->valuestring : rec.face_id;

        TG_LOGI("add pic to db, schedule: %f%%, pic_id = %s, (%d/%d)\r\n", (double)(progress * 100.0f),
                LOG_SAFE(rec.face_id), (int)w->done, (int)w->total_task_num);

        cJSON *md5 = cJSON_GetObjectItem(item, "faceMd5");
        const char *md5_text = cJSON_IsString(md5) ? md5->valuestring : nullptr;
        if (md5_text != nullptr) {
            cJSON_AddStringToObject(entry, "faceMd5", md5_text);
            if (force_resync == 0 && current_count > 0 && success.contains(match_id, md5_text)) {
                TG_LOGW("pass this pic, because this one is already in succeed list: pic_id = %s\r\n",
                        LOG_SAFE(rec.face_id));
                cJSON_Delete(entry);
                continue;
            }
        }

        rec.pic_flag = 1;
        cJSON *features = cJSON_GetObjectItem(item, "features");
        bool ready;
        if (features != nullptr) {
            ready = _copy_features(features, &rec);
            if (!ready) {
                TG_LOGE("copy features failed: pic_id = %s \r\n", LOG_SAFE(rec.face_id));
            }
        } else {
            cJSON *url = cJSON_GetObjectItem(item, "faceUrl");
            ready = url != nullptr && _fetch_picture(cJSON_IsString(url) ? url->valuestring : nullptr, &rec);
            if (!ready && url != nullptr) {
                TG_LOGE("download failed: pic_id = %s \r\n", LOG_SAFE(rec.face_id));
            }
            ready = ready && _picture_matches(&rec, md5_text);
        }
        if (!ready) {
            failed.append(entry);
            _free_user_info(&rec);
            continue;
        }

        int32_t r = add_pic_callback(&rec, g_add_user_info_callback);
        if (r == 0 || r == -1) {
            if (md5_text != nullptr && !success.contains(match_id, md5_text)) {
                success.append(entry);
                TG_LOGI("add pic to local success cache, pic_id: %s\r\n", LOG_SAFE(rec.face_id));
            } else {
                TG_LOGI("filter this pic_id: %s, do not update local cache\r\n", LOG_SAFE(rec.face_id));
                cJSON_Delete(entry);
            }
            if (md5_text != nullptr && failed.contains(match_id, md5_text)) {
                TG_LOGI("pic_id = %s in list_failed retry download success remove from list_failed.\r\n",
                        LOG_SAFE(rec.face_id));
                failed.remove_all(match_id, md5_text);
            }
        } else if (md5_text == nullptr || !failed.contains(match_id, md5_text)) {
            failed.append(entry);
            TG_LOGE("add pic_id failed! errcode {%d}, %s\r\n", (int)r, LOG_SAFE(rec.face_id));
        } else {
            cJSON_Delete(entry);
        }
        _free_user_info(&rec);
    }
}

}  // namespace

int32_t sync_oracle_apply_order(const std::string &order_text) {
    Job job;
    download_chunk_t chunk = {const_cast<char *>(order_text.data()), (int32_t)order_text.size()};
    Text text((char *)calloc((size_t)chunk.size + 1, 1));
    if (text == nullptr) {
        TG_LOGE("sync cloud pic malloc error\r\n");
        return 0;
    }
    memcpy(text.get(), chunk.memory, (size_t)chunk.size);
    _log_order_body(text.get(), (size_t)chunk.size);
    job.order.reset(cJSON_Parse(text.get()));
    cJSON *order = job.order.get();
    const bool gid_has_nul = order != nullptr && _group_id_has_nul(text.get(), order);
    text.reset();
    if (order == nullptr) {
        TG_LOGE("sync cloud pic cJSON_Parse jsonroot is NULL\r\n");
        return 0;
    }

    if (_int_value_is_one(cJSON_GetObjectItem(order, "isCleanAllGroup"))) {
        clean_all_group_file(job.order.release());
        return 1;
    }

    cJSON *gid_item = cJSON_GetObjectItem(order, "groupId");
    if (!cJSON_IsString(gid_item) || !_group_id_is_safe(gid_item->valuestring, gid_has_nul)) {
        if (cJSON_IsString(gid_item)) {
            TG_LOGE("sync cloud pic groupId refused: not a plain file name\r\n");
        }
        TG_LOGE("sync cloud pic jsonroot format error: cannot find groupId\r\n");
        return 0;
    }
    char gid[kGroupIdMax + 1];
    _copy_cut(gid, gid_item->valuestring, kGroupIdMax);
    const char *data_path =
        g_ovra_tf_config && g_ovra_tf_config->data_path ? g_ovra_tf_config->data_path : "";
    const std::string store_path = std::string(data_path) + "/s_" + gid;
    if (store_path.size() > kStorePathMax) {
        /* A cut path would read and overwrite another group's store. */
        TG_LOGE("sync cloud pic store path longer than %d characters: %s\r\n", (int)kStorePathMax,
                LOG_SAFE(store_path.c_str()));
        return 0;
    }
    TG_LOGI("sync cloud pic groupId=%s, groupIdPath=%s \r\n", LOG_SAFE(gid), LOG_SAFE(store_path.c_str()));

    FILE *fp = fopen(store_path.c_str(), "r");
    if (fp == nullptr && errno != ENOENT) {
        /* Only a store that does not exist starts empty: one that cannot be
         * opened now (no descriptors left, an I/O error) still holds the
         * group's faces and must not be replaced by an empty list. */
        TG_LOGE("sync cloud pic cannot open store %s: %s\r\n", LOG_SAFE(store_path.c_str()), strerror(errno));
        return 0;
    }
    if (fp == nullptr) {
        job.store.reset(create_empty_json(gid));
    } else {
        fclose(fp);
        uint32_t size = 0;
        Text content(read_file_content(store_path.c_str(), &size, "r"));
        if (content == nullptr) {
            TG_LOGE("sync cloud pic read_file_content error\r\n");
            return 0;
        }
        TG_LOGI("sync cloud pic read_file_content done file_content_size=%d\r\n", (int)size);
        job.store.reset(cJSON_Parse(content.get()));
    }
    cJSON *store = job.store.get();

    cJSON *add_infos = cJSON_GetObjectItem(order, "addFaceInfos");
    cJSON *delete_infos = cJSON_GetObjectItem(order, "deleteFaceInfos");
    cJSON *list_success = cJSON_GetObjectItem(store, "currentFaceInfos");
    cJSON *list_failed = cJSON_GetObjectItem(store, "failedFaceInfos");
    if (store == nullptr) {
        TG_LOGE("sync cloud pic file root format is wrong\r\n");
        delete_file(store_path.c_str());
        return 0;
    }
    if (add_infos == nullptr || delete_infos == nullptr) {
        TG_LOGE("sync cloud pic json root format is wrong\r\n");
        return 0;
    }
    /* Lists that are not arrays could not keep what the passes add. */
    if (!cJSON_IsArray(list_success) || !cJSON_IsArray(list_failed)) {
        TG_LOGE("sync cloud pic file root format is wrong\r\n");
        delete_file(store_path.c_str());
        return 0;
    }

    if (_int_value_is_one(cJSON_GetObjectItem(order, "isCleanAll"))) {
        _clean_one_group(gid, store_path.c_str(), job.store.release(), job.order.release());
        return 1;
    }

    Work work;
    work.add_infos = add_infos;
    work.delete_infos = delete_infos;
    work.list_success = list_success;
    work.list_failed = list_failed;
    const int32_t add_count = cJSON_GetArraySize(add_infos);
    const int32_t del_count = cJSON_GetArraySize(delete_infos);
    work.total_task_num = add_count + del_count;
    work.done = 0;
    TG_LOGI("sync cloud pic itemaddedinfos.size=%d,itemdeleteinfos.size=%d,total_task_num=%d \r\n",
            (int)add_count, (int)del_count, (int)work.total_task_num);
    TG_LOGI("sync cloud pic del starting...\r\n");
    if (del_count >= 1 && cJSON_IsArray(delete_infos)) {
        _delete_pass(&work);
    }
    TG_LOGI("sync cloud pic del done...\r\n");
    TG_LOGI("sync cloud pic add starting...\r\n");
    if (add_count >= 1 && cJSON_IsArray(add_infos)) {
        _add_pass(&work);
    }
    TG_LOGI("sync cloud pic add done...\r\n");
    if (save_local_file(store_path.c_str(), store) != 0) {
        /* Like the other store failures: the previous store and its id stay,
         * the progress stays where it is, nothing is uploaded. */
        TG_LOGE("sync cloud pic save store file failed\r\n");
        return 0;
    }
    TG_LOGI("sync cloud pic uploading done... (%d/%d)\r\n", (int)work.total_task_num,
            (int)work.total_task_num);
    TG_LOGI("sync cloud data file uploading start...\r\n");
    /* A stopped job keeps what it did in the store (the next start uploads
     * it); 100 % only once the cloud holds the store. */
    if (upload_local_file_by_http2(gid, store_path.c_str()) == 0) {
        set_deploy_process(1.0f);
    } else if (!sync_job_should_stop()) {
        store_sync_completes_with_upload(gid);
    }
    TG_LOGI("sync cloud data file done\r\n");
    return 0;
}
