// SPDX-License-Identifier: Apache-2.0
#include "tarsio_store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "file_utils.h"
#include "json_data_processor.h"
#include "pelora_http2.h"
#include "string_utils.h"
#include "tarsio_internal.h"
#include "tg_log.h"

tag_file_name_t g_tag_file_name[TAG_FILE_NUM];

namespace {

void _copy_cut(char *dst, size_t room, const char *src, size_t max_chars) {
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

bool _exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

/* Prefix of a store moved aside because it does not parse. */
constexpr const char kAsidePrefix[] = "corrupt_";

bool _ends_with(const char *s, const char *suffix) {
    size_t n = strlen(s), m = strlen(suffix);
    return n >= m && memcmp(s + n - m, suffix, m) == 0;
}

/* The data directory holds personal data: owner only. */
void _make_private_dir(const char *path) {
    struct stat st;
    if (stat(path, &st) == 0 && (st.st_mode & 077) != 0 && st.st_uid == geteuid()) {
        if (chmod(path, st.st_mode & 0700) != 0) {
            TG_LOGW("init_diff_file cannot make %s private: %s\r\n", LOG_SAFE(path), strerror(errno));
        }
    }
}

enum class FileState {
    kMissing,
    kUnreadable, /* cannot be opened or read: nothing is known about its content */
    kEmpty,      /* size 0 */
    kBroken,     /* a store whose text does not parse */
    kGood,       /* a store that parses, or any other non-empty file */
};

/* Reads the file whole; `parse` checks that it is one complete JSON object. */
FileState _probe(const std::string &path, bool parse) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? FileState::kMissing : FileState::kUnreadable;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return FileState::kUnreadable;
    }
    if (st.st_size == 0) {
        close(fd);
        return FileState::kEmpty;
    }
    if (!parse) {
        close(fd);
        return FileState::kGood;
    }
    std::string text;
    char buf[16384];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int saved = errno;
            close(fd);
            errno = saved;
            return FileState::kUnreadable;
        }
        if (n == 0) {
            break;
        }
        text.append(buf, (size_t)n);
    }
    close(fd);
    /* The whole file must be the object: a text cut short, or followed by
     * anything (a zero byte included), is not a store. */
    const char *end = nullptr;
    cJSON *doc = cJSON_ParseWithOpts(text.c_str(), &end, 1);
    const bool whole = doc != nullptr && cJSON_IsObject(doc) && end == text.c_str() + text.size();
    cJSON_Delete(doc);
    return whole ? FileState::kGood : FileState::kBroken;
}

const char *_state_name(FileState s) {
    switch (s) {
        case FileState::kMissing:
            return "missing";
        case FileState::kUnreadable:
            return "unreadable";
        case FileState::kEmpty:
            return "empty";
        case FileState::kBroken:
            return "broken";
        case FileState::kGood:
            break;
    }
    return "good";
}

/* Copies the backup over the store atomically; the backup goes only once the
 * store holds its content. */
bool _restore_from(const std::string &bak, const std::string &path) {
    uint32_t size = 0;
    char *content = read_file_content(bak.c_str(), &size, "r");
    bool ok = content != nullptr && write_file_atomic(path.c_str(), content, size) == 0;
    free(content);
    if (ok) {
        TG_LOGI("init_diff_file restored %s from its backup\r\n", LOG_SAFE(path.c_str()));
        delete_file(bak.c_str());
    } else {
        TG_LOGE("init_diff_file cannot restore %s from its backup, both kept\r\n", LOG_SAFE(path.c_str()));
    }
    return ok;
}

/* A store file and its ".bak" partner, as a crash may have left them. Nothing
 * is deleted that might hold the only good copy. */
FileState _repair_store(const std::string &path) {
    FileState state = _probe(path, true);
    if (state == FileState::kUnreadable) {
        TG_LOGE("init_diff_file cannot read %s: %s, kept and not uploaded\r\n", LOG_SAFE(path.c_str()),
                strerror(errno));
        return state;
    }
    const std::string bak = path + ".bak";
    const FileState bak_state = _probe(bak, true);
    if (bak_state == FileState::kMissing) {
        return state;
    }
    if (bak_state == FileState::kUnreadable) {
        TG_LOGE("init_diff_file cannot read %s: %s, store and backup kept, not uploaded\r\n",
                LOG_SAFE(bak.c_str()), strerror(errno));
        return bak_state;
    }
    if (state == FileState::kGood) {
        delete_file(bak.c_str()); /* the rewrite it backed up had finished */
        return state;
    }
    if (bak_state == FileState::kGood) {
        return _restore_from(bak, path) ? FileState::kGood : FileState::kUnreadable;
    }
    /* No good copy on either side: the backup stays where it is (the scan
     * passes ".bak" files over); the store is dealt with by its own state. */
    TG_LOGE("init_diff_file %s is %s and its backup %s\r\n", LOG_SAFE(path.c_str()), _state_name(state),
            _state_name(bak_state));
    return state;
}

/* Any other file with a ".bak" partner: restored when it is empty. */
FileState _repair_other(const std::string &path) {
    FileState state = _probe(path, false);
    if (state == FileState::kUnreadable) {
        TG_LOGE("init_diff_file cannot read %s: %s, kept\r\n", LOG_SAFE(path.c_str()), strerror(errno));
        return state;
    }
    const std::string bak = path + ".bak";
    const FileState bak_state = _probe(bak, false);
    if (bak_state == FileState::kMissing || bak_state == FileState::kUnreadable) {
        return state;
    }
    if (state == FileState::kEmpty && bak_state == FileState::kGood) {
        if (copy_file(bak.c_str(), path.c_str()) != 0) {
            return FileState::kUnreadable;
        }
        state = FileState::kGood;
    }
    delete_file(bak.c_str());
    return state;
}

/* A store that does not parse is kept for inspection under a name the scan
 * leaves alone (it does not begin with "s_"), never uploaded as the group's. */
void _move_aside(const char *data_path, const char *name) {
    const std::string from = std::string(data_path) + "/" + name;
    std::string to = std::string(data_path) + "/" + kAsidePrefix + name;
    for (int i = 1; _exists(to) && i < 1000; i++) {
        to = std::string(data_path) + "/" + kAsidePrefix + name + "." + std::to_string(i);
    }
    if (_exists(to) || rename(from.c_str(), to.c_str()) != 0) {
        TG_LOGE("init_diff_file store %s does not parse and cannot be moved aside, kept and not uploaded\r\n",
                LOG_SAFE(from.c_str()));
        return;
    }
    TG_LOGE("init_diff_file store %s does not parse, moved aside to %s, not uploaded\r\n",
            LOG_SAFE(from.c_str()), LOG_SAFE(to.c_str()));
}

}  // namespace

extern "C" int32_t store_entry_is_regular(const char *dir_path, const struct dirent *ent) {
    if (ent->d_type != DT_UNKNOWN) {
        return ent->d_type == DT_REG;
    }
    struct stat st;
    const std::string path = std::string(dir_path) + "/" + ent->d_name;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

extern "C" void store_table_name(const char *group_id, char name[TAG_NAME_LEN]) {
    std::string full = std::string("s_") + (group_id ? group_id : "");
    _copy_cut(name, TAG_NAME_LEN, full.c_str(), TAG_NAME_MAX_CHARS);
}

extern "C" const char *store_table_lookup(const char *group_id) {
    char name[TAG_NAME_LEN];
    store_table_name(group_id, name);
    for (int i = 0; i < TAG_FILE_NUM; i++) {
        if (strcmp(g_tag_file_name[i].tag_name, name) == 0) {
            return g_tag_file_name[i].file_name;
        }
    }
    return "";
}

extern "C" int32_t init_diff_file(const char *data_path) {
    memset(g_tag_file_name, 0, sizeof(g_tag_file_name));
    int slot = 0;
    DIR *dir = data_path ? opendir(data_path) : nullptr;
    if (dir == nullptr) {
        TG_LOGE("init_diff_file open dir failed!\r\n");
        return -1;
    }
    _make_private_dir(data_path);
    struct dirent *ent;
    while ((ent = readdir(dir)) != nullptr) {
        TG_LOGI("init_diff_file filename%d = %s\r\n", slot, LOG_SAFE(ent->d_name));
        TG_LOGI("init_diff_file filetype = %d\r\n", (int)ent->d_type);
        if (!store_entry_is_regular(data_path, ent)) {
            continue;
        }
        if (slot >= TAG_FILE_NUM) {
            break;
        }
        /* Paths are built whole: a cut path would act on another file. */
        const std::string path = std::string(data_path) + "/" + ent->d_name;
        const bool is_store = start_with("s_", ent->d_name) != 0;
        if (is_store && _ends_with(ent->d_name, FILE_TMP_SUFFIX)) {
            /* A rewrite cut short; its store still holds the previous content. */
            TG_LOGI("init_diff_file remove temporary file: %s\r\n", LOG_SAFE(path.c_str()));
            unlink(path.c_str());
            continue;
        }
        if (strstr(ent->d_name, ".bak") != nullptr) {
            TG_LOGI("init_diff_file skip back up file: %s upload\r\n", LOG_SAFE(path.c_str()));
            continue;
        }
        const FileState state = is_store ? _repair_store(path) : _repair_other(path);
        if (state == FileState::kUnreadable || state == FileState::kMissing) {
            continue; /* kept, and logged by the repair; or gone meanwhile */
        }
        if (state == FileState::kEmpty) {
            delete_file(path.c_str());
            continue;
        }
        if (state == FileState::kBroken) {
            _move_aside(data_path, ent->d_name);
            continue;
        }
        if (is_store) {
            char file_name[PELORA_HTTP2_STORE_ID_BUF_LEN] = {0};
            pelora_http2_upload_by_path(g_ovra_tf_config, path.c_str(), file_name);
            TG_LOGI("init_diff_file after http2 upload path_tmp=%s,file_name=%s\r\n", LOG_SAFE(path.c_str()),
                    LOG_SAFE(file_name));
            if (file_name[0] == '\0') {
                TG_LOGE("init_diff_file http2 upload failed\r\n");
                closedir(dir);
                return -1;
            }
            /* Registered under the same cut name that uploads and the
             * store-id query use, so a long group id is found after a restart. */
            _copy_cut(g_tag_file_name[slot].tag_name, TAG_NAME_LEN, ent->d_name, TAG_NAME_MAX_CHARS);
            _copy_cut(g_tag_file_name[slot].file_name, TAG_CLOUD_NAME_LEN, file_name, TAG_CLOUD_NAME_LEN - 1);
            TG_LOGI("init_diff_file groupId-%d-[%s]\r\n", slot, LOG_SAFE(ent->d_name));
            slot++;
            TG_LOGI("init_diff_file file_name[%s]\r\n", LOG_SAFE(file_name));
        } else {
            TG_LOGI("init_diff_file skip none diff file path_tmp=%s\r\n", LOG_SAFE(path.c_str()));
        }
    }
    closedir(dir);
    return 0;
}

extern "C" int32_t save_local_file(const char *group_id_path, cJSON *root) {
    if (group_id_path == nullptr) {
        return -1;
    }
    char *text = root ? cJSON_PrintUnformatted(root) : nullptr;
    if (text == nullptr) {
        TG_LOGE("save_local_file %s cannot render the store, previous content kept\r\n",
                LOG_SAFE(group_id_path));
        return -1;
    }
    /* The ".bak" copy lives only while the rewrite runs, as it always has:
     * software that reads the data directory may rely on it. A copy that
     * cannot be made (a full disk) stops the rewrite before the store is
     * touched. */
    const std::string bak = std::string(group_id_path) + ".bak";
    if (_exists(group_id_path) && copy_file(group_id_path, bak.c_str()) != 0) {
        TG_LOGE("save_local_file %s backup not written, previous content kept\r\n", LOG_SAFE(group_id_path));
        delete_file(bak.c_str());
        cJSON_free(text);
        return -1;
    }
    /* Either the previous content or the new one, whole, at every instant. */
    int32_t r = write_file_atomic(group_id_path, text, strlen(text));
    cJSON_free(text);
    if (r != 0) {
        TG_LOGE("save_local_file %s not written, previous content kept\r\n", LOG_SAFE(group_id_path));
    }
    delete_file(bak.c_str());
    return r;
}

extern "C" void upload_local_file_by_http2(const char *group_id, const char *group_id_path) {
    char name[TAG_NAME_LEN];
    store_table_name(group_id, name);
    for (int i = 0; i < TAG_FILE_NUM; i++) {
        tag_file_name_t *slot = &g_tag_file_name[i];
        if (strcmp(slot->tag_name, name) == 0 || slot->tag_name[0] == '\0') {
            _copy_cut(slot->tag_name, TAG_NAME_LEN, name, TAG_NAME_LEN - 1);
            pelora_http2_upload_by_path(g_ovra_tf_config, group_id_path, slot->file_name);
            TG_LOGI("upload local cache file to cloud, path is : %s\n", LOG_SAFE(slot->file_name));
            return;
        }
    }
    TG_LOGE("too more group.\n");
}

extern "C" int32_t clean_group_data(const char *group_id, const char *group_id_path) {
    if (group_id == nullptr || group_id_path == nullptr) {
        TG_LOGE("clean_group_data group_id is NULL or group_id_path is NULL\r\n");
        return -1;
    }
    TG_LOGI("clean_group_data group_id=%s,group_id_path=%s\r\n", LOG_SAFE(group_id), LOG_SAFE(group_id_path));
    cJSON *root = create_empty_json(group_id);
    const int32_t saved = save_local_file(group_id_path, root);
    cJSON_Delete(root);
    if (saved != 0) {
        /* The group keeps its previous store and store id. */
        TG_LOGE("clean_group_data group_id=%s data file not written\r\n", LOG_SAFE(group_id));
        return -1;
    }
    TG_LOGI("clean_group_data group_id=%s data file done\r\n", LOG_SAFE(group_id));
    TG_LOGI("clean_group_data upload data file start...\r\n");
    upload_local_file_by_http2(group_id, group_id_path);
    TG_LOGI("clean_group_data upload data file done\r\n");
    return 0;
}
