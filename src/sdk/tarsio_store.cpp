// SPDX-License-Identifier: Apache-2.0
#include "tarsio_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "file_utils.h"
#include "json_data_processor.h"
#include "pelora_http2.h"
#include "string_utils.h"
#include "tarsio_internal.h"
#include "tg_log.h"

tag_file_name_t g_tag_file_name[TAG_FILE_NUM];

namespace {

/* What the table's slots owe the cloud, beside their two names. */
struct SlotState {
    bool owed = false;       /* the store as it is now has not been uploaded */
    uint32_t generation = 0; /* bumped at every registration of a rewrite */
    uint32_t failures = 0;   /* failed uploads of this generation */
    uint64_t wait_ms = 0;    /* back-off left before the next try */
    std::string path;
};

constexpr uint64_t kRetryFirstMs = 5000;
constexpr uint64_t kRetryMaxMs = 300000;
/* The retry thread counts its waits in slices of this length (its own
 * sleeps, not clock readings: a clock step neither skips nor stalls them),
 * and notices a stop within one. */
constexpr uint64_t kRetrySliceMs = 100;

/* Guards g_tag_file_name, g_slots and the retry and completion state below. */
std::mutex g_table_mutex;
SlotState g_slots[TAG_FILE_NUM];
/* One store upload at a time: an older upload of a store must not reach the
 * cloud after a newer one. */
std::mutex g_upload_mutex;

enum class Retry { kIdle, kRunning, kStopping };
Retry g_retry = Retry::kIdle;
bool g_retry_thread_live = false; /* started and not yet joined */
bool g_retry_thread_busy = false; /* still looping */
pthread_t g_retry_thread;

/* Slot and generation whose upload completes the last sync job, or -1. */
int g_completing_slot = -1;
uint32_t g_completing_generation = 0;

vuro_sysdep_portfile_t *_table() {
    vuro_sysdep_portfile_t *t = vuro_sysdep_get_portfile();
    return t != nullptr ? t : &g_vuro_sysdep_portfile;
}

uint64_t _backoff_ms(uint32_t failures) {
    uint64_t wait = kRetryFirstMs;
    for (uint32_t i = 1; i < failures && wait < kRetryMaxMs; i++) {
        wait *= 2;
    }
    return wait < kRetryMaxMs ? wait : kRetryMaxMs;
}

void _clear_slot_locked(int i) {
    memset(&g_tag_file_name[i], 0, sizeof(g_tag_file_name[i]));
    g_slots[i].owed = false;
    g_slots[i].generation++;
    g_slots[i].failures = 0;
    g_slots[i].wait_ms = 0;
    g_slots[i].path.clear();
    if (g_completing_slot == i) {
        g_completing_slot = -1;
    }
}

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
        text.append(buf, static_cast<size_t>(n));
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

/* Uploads slot i's store if generation gen of it is still owed. True when the
 * cloud stored it and its name is registered; a failure sets the back-off. */
bool _upload_owed(int i, uint32_t gen) {
    std::lock_guard<std::mutex> serial(g_upload_mutex);
    std::string path;
    {
        std::lock_guard<std::mutex> lock(g_table_mutex);
        const SlotState &st = g_slots[i];
        if (g_retry == Retry::kStopping || !st.owed || st.generation != gen) {
            return false;
        }
        path = st.path;
    }
    char id[PELORA_HTTP2_STORE_ID_BUF_LEN] = {0};
    pelora_http2_upload_by_path(g_ovra_tf_config, path.c_str(), id);
    std::lock_guard<std::mutex> lock(g_table_mutex);
    SlotState &st = g_slots[i];
    if (!st.owed || st.generation != gen) {
        return false; /* rewritten or forgotten meanwhile: this name describes nothing */
    }
    if (id[0] == '\0') {
        st.failures++;
        st.wait_ms = _backoff_ms(st.failures);
        return false;
    }
    _copy_cut(g_tag_file_name[i].file_name, TAG_CLOUD_NAME_LEN, id, TAG_CLOUD_NAME_LEN - 1);
    st.owed = false;
    st.failures = 0;
    st.wait_ms = 0;
    if (g_completing_slot == i && g_completing_generation == gen) {
        g_completing_slot = -1;
        if (get_deploy_status() == 0) {
            set_deploy_process(1.0f);
        }
    }
    return true;
}

void *_retry_loop(void *) {
    for (;;) {
        int due = -1;
        uint32_t gen = 0;
        std::string path;
        {
            std::lock_guard<std::mutex> lock(g_table_mutex);
            bool any = false;
            for (int i = 0; i < TAG_FILE_NUM && g_retry == Retry::kRunning; i++) {
                any = any || g_slots[i].owed;
                if (due < 0 && g_slots[i].owed && g_slots[i].wait_ms == 0) {
                    due = i;
                    gen = g_slots[i].generation;
                    path = g_slots[i].path;
                }
            }
            if (!any) {
                g_retry_thread_busy = false; /* the last step: started again when needed */
                return nullptr;
            }
        }
        if (due >= 0) {
            if (_upload_owed(due, gen)) {
                TG_LOGI("store upload retry done: %s\r\n", LOG_SAFE(path.c_str()));
            } else {
                TG_LOGW("store upload retry failed: %s, tried again later\r\n", LOG_SAFE(path.c_str()));
            }
            continue;
        }
        _table()->core_sysdep_sleep(kRetrySliceMs);
        std::lock_guard<std::mutex> lock(g_table_mutex);
        for (SlotState &st : g_slots) {
            st.wait_ms = st.wait_ms > kRetrySliceMs ? st.wait_ms - kRetrySliceMs : 0;
        }
    }
}

/* Starts the retry thread when retries run, something is owed and it is not
 * looping already (a thread that ended is joined first). */
void _ensure_retry_thread_locked() {
    if (g_retry != Retry::kRunning || g_retry_thread_busy) {
        return;
    }
    bool any = false;
    for (const SlotState &st : g_slots) {
        any = any || st.owed;
    }
    if (!any) {
        return;
    }
    if (g_retry_thread_live) {
        pthread_join(g_retry_thread, nullptr); /* it has left its loop */
        g_retry_thread_live = false;
    }
    if (pthread_create(&g_retry_thread, nullptr, _retry_loop, nullptr) != 0) {
        TG_LOGE("store upload retry thread not started\r\n");
        return;
    }
    g_retry_thread_live = true;
    g_retry_thread_busy = true;
}

/* Puts the store file into the group's slot as owed; the slot index and the
 * generation to upload, or -1 when every slot holds another group. */
int _register_locked(const char *table_name, const char *path, uint32_t *gen) {
    for (int i = 0; i < TAG_FILE_NUM; i++) {
        tag_file_name_t *slot = &g_tag_file_name[i];
        if (strcmp(slot->tag_name, table_name) == 0 || slot->tag_name[0] == '\0') {
            _copy_cut(slot->tag_name, TAG_NAME_LEN, table_name, TAG_NAME_LEN - 1);
            slot->file_name[0] = '\0';
            SlotState &st = g_slots[i];
            st.owed = true;
            st.generation++;
            st.failures = 0;
            st.wait_ms = 0;
            st.path = path;
            if (g_completing_slot == i) {
                g_completing_slot = -1;
            }
            *gen = st.generation;
            return i;
        }
    }
    return -1;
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
    thread_local char found[TAG_CLOUD_NAME_LEN];
    char name[TAG_NAME_LEN];
    store_table_name(group_id, name);
    found[0] = '\0';
    std::lock_guard<std::mutex> lock(g_table_mutex);
    for (int i = 0; i < TAG_FILE_NUM; i++) {
        if (strcmp(g_tag_file_name[i].tag_name, name) == 0) {
            memcpy(found, g_tag_file_name[i].file_name, sizeof(found));
            found[sizeof(found) - 1] = '\0';
            break;
        }
    }
    return found;
}

extern "C" void store_table_forget(const char *group_id) {
    char name[TAG_NAME_LEN];
    store_table_name(group_id, name);
    std::lock_guard<std::mutex> lock(g_table_mutex);
    for (int i = 0; i < TAG_FILE_NUM; i++) {
        if (strcmp(g_tag_file_name[i].tag_name, name) == 0) {
            _clear_slot_locked(i);
            break;
        }
    }
}

extern "C" void store_table_clear(void) {
    std::lock_guard<std::mutex> lock(g_table_mutex);
    for (int i = 0; i < TAG_FILE_NUM; i++) {
        _clear_slot_locked(i);
    }
}

extern "C" int32_t init_diff_file(const char *data_path) {
    {
        /* A new start: whatever a stop left owed is found again by this scan. */
        std::lock_guard<std::mutex> lock(g_table_mutex);
        if (g_retry == Retry::kStopping) {
            g_retry = Retry::kIdle;
        }
        for (int i = 0; i < TAG_FILE_NUM; i++) {
            _clear_slot_locked(i);
        }
    }
    int slot = 0;
    bool upload_failed = false;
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
            /* Registered under the same cut name that uploads and the
             * store-id query use, so a long group id is found after a restart. */
            char table_name[TAG_NAME_LEN];
            _copy_cut(table_name, TAG_NAME_LEN, ent->d_name, TAG_NAME_MAX_CHARS);
            uint32_t gen = 0;
            int registered;
            {
                std::lock_guard<std::mutex> lock(g_table_mutex);
                registered = _register_locked(table_name, path.c_str(), &gen);
            }
            if (registered < 0) {
                break; /* every slot taken (only by a name cut alike) */
            }
            /* An unreachable file store must not keep the SDK from starting:
             * after the first failure the rest wait for the retries, instead
             * of each costing the start its own time-outs. */
            char file_name[TAG_CLOUD_NAME_LEN] = {0};
            if (!upload_failed) {
                upload_failed = !_upload_owed(registered, gen);
                std::lock_guard<std::mutex> lock(g_table_mutex);
                memcpy(file_name, g_tag_file_name[registered].file_name, sizeof(file_name));
                TG_LOGI("init_diff_file after http2 upload path_tmp=%s,file_name=%s\r\n",
                        LOG_SAFE(path.c_str()), LOG_SAFE(file_name));
                if (upload_failed) {
                    TG_LOGE("init_diff_file http2 upload failed\r\n");
                }
            }
            if (file_name[0] == '\0') {
                TG_LOGW("init_diff_file %s not uploaded yet, retried in the background\r\n",
                        LOG_SAFE(path.c_str()));
            }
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

namespace {

struct Rendered {
    const char *text;
};

int _write_rendered(int fd, void *arg) {
    const char *p = static_cast<Rendered *>(arg)->text;
    size_t n = strlen(p);
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            if (w == 0) {
                errno = ENOSPC;
            }
            return -1;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

}  // namespace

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
    Rendered r = {text};
    const int32_t saved = save_local_file_with(group_id_path, _write_rendered, &r);
    cJSON_free(text);
    return saved;
}

extern "C" int32_t save_local_file_with(const char *group_id_path, int (*produce)(int fd, void *arg),
                                        void *arg) {
    if (group_id_path == nullptr || produce == nullptr) {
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
        return -1;
    }
    /* Either the previous content or the new one, whole, at every instant. */
    int32_t r = write_file_atomic_with(group_id_path, produce, arg);
    if (r != 0) {
        TG_LOGE("save_local_file %s not written, previous content kept\r\n", LOG_SAFE(group_id_path));
    }
    delete_file(bak.c_str());
    return r;
}

extern "C" int32_t upload_local_file_by_http2(const char *group_id, const char *group_id_path) {
    char name[TAG_NAME_LEN];
    store_table_name(group_id, name);
    uint32_t gen = 0;
    int slot;
    {
        std::lock_guard<std::mutex> lock(g_table_mutex);
        slot = _register_locked(name, group_id_path, &gen);
    }
    if (slot < 0) {
        TG_LOGE("too more group.\n");
        return -1;
    }
    const bool uploaded = _upload_owed(slot, gen);
    char file_name[TAG_CLOUD_NAME_LEN];
    {
        std::lock_guard<std::mutex> lock(g_table_mutex);
        memcpy(file_name, g_tag_file_name[slot].file_name, sizeof(file_name));
        if (!uploaded) {
            _ensure_retry_thread_locked();
        }
    }
    TG_LOGI("upload local cache file to cloud, path is : %s\n", LOG_SAFE(file_name));
    if (!uploaded) {
        TG_LOGW("store %s not uploaded: no store id until a retry succeeds\r\n", LOG_SAFE(group_id_path));
    }
    return uploaded ? 0 : -1;
}

extern "C" void store_retry_start(void) {
    std::lock_guard<std::mutex> lock(g_table_mutex);
    g_retry = Retry::kRunning;
    _ensure_retry_thread_locked();
}

extern "C" void store_retry_stop(void) {
    bool join;
    {
        std::lock_guard<std::mutex> lock(g_table_mutex);
        g_retry = Retry::kStopping;
        join = g_retry_thread_live;
        g_retry_thread_live = false;
    }
    if (join) {
        pthread_join(g_retry_thread, nullptr);
    }
    std::lock_guard<std::mutex> lock(g_table_mutex);
    g_retry_thread_busy = false;
}

extern "C" void store_sync_completes_with_upload(const char *group_id) {
    char name[TAG_NAME_LEN];
    store_table_name(group_id, name);
    std::lock_guard<std::mutex> lock(g_table_mutex);
    for (int i = 0; i < TAG_FILE_NUM; i++) {
        if (strcmp(g_tag_file_name[i].tag_name, name) == 0) {
            if (g_slots[i].owed) {
                g_completing_slot = i;
                g_completing_generation = g_slots[i].generation;
            }
            return;
        }
    }
}

extern "C" void store_sync_begins(void) {
    std::lock_guard<std::mutex> lock(g_table_mutex);
    g_completing_slot = -1;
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
    const int32_t uploaded = upload_local_file_by_http2(group_id, group_id_path);
    TG_LOGI("clean_group_data upload data file done\r\n");
    return uploaded == 0 ? 0 : -2;
}
