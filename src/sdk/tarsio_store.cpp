#include "tarsio_store.h"

#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "file_utils.h"
#include "json_data_processor.h"
#include "pelora_http2.h"
#include "string_utils.h"
#include "tarsio_internal.h"
#include "tg_log.h"

tag_file_name_t g_tag_file_name[TAG_FILE_NUM];

namespace {

void _copy_cut(char *dst, size_t room, const char *src, size_t max_chars)
{
    size_t n = strlen(src);
    if (n > max_chars) {
        n = max_chars;
    }
    if (n > room - 1) {
        n = room - 1;
    }
    memcpy(dst, src, n);
    dst[n] = '\0';
}

bool _exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

extern "C" int32_t store_entry_is_regular(const char *dir_path, const struct dirent *ent)
{
    if (ent->d_type != DT_UNKNOWN) {
        return ent->d_type == DT_REG;
    }
    struct stat st;
    const std::string path = std::string(dir_path) + "/" + ent->d_name;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

extern "C" void store_table_name(const char *group_id, char name[TAG_NAME_LEN])
{
    std::string full = std::string("s_") + (group_id ? group_id : "");
    _copy_cut(name, TAG_NAME_LEN, full.c_str(), TAG_NAME_MAX_CHARS);
}

extern "C" const char *store_table_lookup(const char *group_id)
{
    char name[TAG_NAME_LEN];
    store_table_name(group_id, name);
    for (int i = 0; i < TAG_FILE_NUM; i++) {
        if (strcmp(g_tag_file_name[i].tag_name, name) == 0) {
            return g_tag_file_name[i].file_name;
        }
    }
    return "";
}

extern "C" int32_t init_diff_file(const char *data_path)
{
    memset(g_tag_file_name, 0, sizeof(g_tag_file_name));
    int slot = 0;
    DIR *dir = data_path ? opendir(data_path) : nullptr;
    if (dir == nullptr) {
        TG_LOGE("init_diff_file open dir failed!\r\n");
        return -1;
    }
    struct dirent *ent;
    while ((ent = readdir(dir)) != nullptr) {
        TG_LOGI("init_diff_file filename%d = %s\r\n", slot, ent->d_name);
        TG_LOGI("init_diff_file filetype = %d\r\n", (int)ent->d_type);
        if (!store_entry_is_regular(data_path, ent)) {
            continue;
        }
        if (slot >= TAG_FILE_NUM) {
            break;
        }
        /* Paths are built whole: a cut path would act on another file. */
        const std::string path = std::string(data_path) + "/" + ent->d_name;
        if (strstr(ent->d_name, ".bak") != nullptr) {
            TG_LOGI("init_diff_file skip back up file: %s upload\r\n", path.c_str());
            continue;
        }
        const std::string bak = path + ".bak";
        if (_exists(bak)) {
            if (!file_is_empty(bak.c_str()) && file_is_empty(path.c_str())) {
                copy_file(bak.c_str(), path.c_str());
            }
            delete_file(bak.c_str());
        }
        if (file_is_empty(path.c_str())) {
            delete_file(path.c_str());
            continue;
        }
        if (start_with("s_", ent->d_name)) {
            char file_name[PELORA_HTTP2_STORE_ID_BUF_LEN] = {0};
            pelora_http2_upload_by_path(g_ovra_tf_config, path.c_str(), file_name);
            TG_LOGI("init_diff_file after http2 upload path_tmp=%s,file_name=%s\r\n", path.c_str(), file_name);
            if (file_name[0] == '\0') {
                TG_LOGE("init_diff_file http2 upload failed\r\n");
                closedir(dir);
                return -1;
            }
            /* Registered under the same cut name that uploads and the
             * store-id query use, so a long group id is found after a restart. */
            _copy_cut(g_tag_file_name[slot].tag_name, TAG_NAME_LEN, ent->d_name, TAG_NAME_MAX_CHARS);
            _copy_cut(g_tag_file_name[slot].file_name, TAG_CLOUD_NAME_LEN, file_name, TAG_CLOUD_NAME_LEN - 1);
            TG_LOGI("init_diff_file groupId-%d-[%s]\r\n", slot, ent->d_name);
            slot++;
            TG_LOGI("init_diff_file file_name[%s]\r\n", file_name);
        } else {
            TG_LOGI("init_diff_file skip none diff file path_tmp=%s\r\n", path.c_str());
        }
    }
    closedir(dir);
    return 0;
}

extern "C" void save_local_file(const char *group_id_path, cJSON *root)
{
    if (group_id_path == nullptr) {
        return;
    }
    const std::string bak = std::string(group_id_path) + ".bak";
    if (_exists(group_id_path)) {
        copy_file(group_id_path, bak.c_str());
    }
    FILE *fp = fopen(group_id_path, "w");
    if (fp == nullptr) {
        TG_LOGE("fopen group_id_path: %s fp is null \r\n", group_id_path);
        return;
    }
    char *text = root ? cJSON_PrintUnformatted(root) : nullptr;
    bool whole = false;
    if (text != nullptr) {
        size_t len = strlen(text);
        whole = fwrite(text, 1, len, fp) == len;
        cJSON_free(text);
    }
    if (fclose(fp) != 0) {
        whole = false;
    }
    if (whole) {
        delete_file(bak.c_str());
    } else {
        /* The next start-up scan restores the previous content from it. */
        TG_LOGE("save_local_file %s not written whole, backup kept\r\n", group_id_path);
    }
}

extern "C" void upload_local_file_by_http2(const char *group_id, const char *group_id_path)
{
    char name[TAG_NAME_LEN];
    store_table_name(group_id, name);
    for (int i = 0; i < TAG_FILE_NUM; i++) {
        tag_file_name_t *slot = &g_tag_file_name[i];
        if (strcmp(slot->tag_name, name) == 0 || slot->tag_name[0] == '\0') {
            _copy_cut(slot->tag_name, TAG_NAME_LEN, name, TAG_NAME_LEN - 1);
            pelora_http2_upload_by_path(g_ovra_tf_config, group_id_path, slot->file_name);
            TG_LOGI("upload local cache file to cloud, path is : %s\n", slot->file_name);
            return;
        }
    }
    TG_LOGE("too more group.\n");
}

extern "C" void clean_group_data(const char *group_id, const char *group_id_path)
{
    if (group_id == nullptr || group_id_path == nullptr) {
        TG_LOGE("clean_group_data group_id is NULL or group_id_path is NULL\r\n");
        return;
    }
    TG_LOGI("clean_group_data group_id=%s,group_id_path=%s\r\n", group_id, group_id_path);
    cJSON *root = create_empty_json(group_id);
    save_local_file(group_id_path, root);
    cJSON_Delete(root);
    TG_LOGI("clean_group_data group_id=%s data file done\r\n", group_id);
    TG_LOGI("clean_group_data upload data file start...\r\n");
    upload_local_file_by_http2(group_id, group_id_path);
    TG_LOGI("clean_group_data upload data file done\r\n");
}
