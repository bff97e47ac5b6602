// SPDX-License-Identifier: Apache-2.0
#include "log_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "port_trace.h"

namespace {

constexpr int32_t kDefaultTotalMb = 1000;
constexpr int32_t kDefaultSingleMb = 10;
constexpr size_t kNameMax = 512;
constexpr const char kLinkName[] = "log.INFO";
constexpr const char kLogPrefix[] = "log_";

struct LogFiles {
    char *dir = nullptr;  // always ends with "/"
    int32_t total_mb = kDefaultTotalMb;
    int32_t single_mb = kDefaultSingleMb;
    uint64_t dir_size = 0;
    FILE *cur = nullptr;
    uint32_t cur_size = 0;
    int32_t index = 0;
    char cur_name[kNameMax] = {0};
    bool initialised = false;
    // Set when the budget loop found nothing it may delete; cleared when a file
    // is created (the previous file then becomes deletable). Keeps a directory
    // held over budget by foreign files from being walked for every line.
    bool nothing_to_delete = false;
    // When creating a file last failed; creation is retried once a second.
    time_t failed_at = 0;
    // When the current file was last checked for removal from under us.
    time_t checked_at = 0;
};

time_t (*g_clock)(time_t *) = time;

LogFiles g_files;
// Lives for the whole process: threads may still be logging while the store is
// shut down, so the lock itself is never destroyed, and the directory text is
// only touched while it is held.
pthread_mutex_t g_files_lock = PTHREAD_MUTEX_INITIALIZER;

struct FilesGuard {
    FilesGuard() { pthread_mutex_lock(&g_files_lock); }
    ~FilesGuard() { pthread_mutex_unlock(&g_files_lock); }
    FilesGuard(const FilesGuard &) = delete;
    FilesGuard &operator=(const FilesGuard &) = delete;
};

void create_file();
bool needs_new_file(size_t len);

// Caller holds the lock.
void fs_init_locked() {
    if (g_files.initialised || g_files.dir == nullptr) return;
    create_file();
    g_files.initialised = true;
}

// Sizes are MB counts shifted in 32 bits, so 4095 MB is the largest budget.
// Larger settings are held at that limit: wrapped around they would make the
// budget tiny and delete every log file.
constexpr int32_t kMaxMb = 4095;
uint32_t mb_to_bytes(int32_t mb) {
    return static_cast<uint32_t>(mb > kMaxMb ? kMaxMb : mb) << 20;
}

// Log lines name faces and devices: the log directory and its files are the
// owner's alone.
constexpr mode_t kLogDirMode = 0700;
constexpr mode_t kLogFileMode = 0600;

// Creates the directory and its missing parents (owner only); the log
// directory itself, the SDK's own, is narrowed to the owner when it existed.
void make_dirs(const char *path) {
    std::string p(path);
    for (size_t i = 1; i <= p.size(); ++i) {
        if (i == p.size() || p[i] == '/') {
            std::string part = p.substr(0, i);
            if (mkdir(part.c_str(), kLogDirMode) != 0 && errno != EEXIST) return;
        }
    }
    (void)chmod(path, kLogDirMode);
}

// Caller holds the lock.
void create_file() {
    time_t now = g_clock(nullptr);
    struct tm tm_local;
    localtime_r(&now, &tm_local);
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%Y-%m-%d-%H-%M-%S", &tm_local);
    ++g_files.index;
    snprintf(g_files.cur_name, sizeof(g_files.cur_name), "%s%s%s-%" PRIu64 "-%d%s", g_files.dir, kLogPrefix,
             stamp, static_cast<uint64_t>(now), static_cast<int>(g_files.index), ".txt");
    port_trace("new file name:  %s\n", g_files.cur_name);

    if (g_files.cur != nullptr) {
        fclose(g_files.cur);
        g_files.cur = nullptr;
    }
    g_files.cur_size = 0;

    // The directory may have been removed while the process ran.
    make_dirs(g_files.dir);
    int fd = open(g_files.cur_name, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kLogFileMode);
    g_files.cur = fd >= 0 ? fdopen(fd, "w+") : nullptr;
    if (g_files.cur == nullptr) {
        port_trace("failed to create file: %s:%s\n", g_files.cur_name, strerror(errno));
        if (fd >= 0) close(fd);
        g_files.failed_at = now;
        return;
    }
    (void)fchmod(fd, kLogFileMode);  // a file of that name left from before keeps no wider mode
    setvbuf(g_files.cur, nullptr, _IONBF, 0);
    g_files.nothing_to_delete = false;

    std::string link = std::string(g_files.dir) + kLinkName;
    unlink(link.c_str());
    if (symlink(g_files.cur_name, link.c_str()) != 0) {
        port_trace("failed to link %s: %s\n", link.c_str(), strerror(errno));
    }
    // The one full measurement besides deletions: every line only adds its length.
    g_files.dir_size = tarsio_du_sb(g_files.dir);
}

// Caller holds the lock. Whether the next line needs a new file first: the
// current one would pass the single-file limit, is gone (its directory was
// removed), or none could be created (retried once a second).
bool needs_new_file(size_t len) {
    if (g_files.cur == nullptr) return g_clock(nullptr) != g_files.failed_at;
    if (static_cast<uint64_t>(g_files.cur_size) + len > mb_to_bytes(g_files.single_mb)) return true;
    // A file removed from under us (its directory deleted, say) is replaced;
    // asking the file system once a second is enough, not on every line.
    const time_t now = g_clock(nullptr);
    if (now == g_files.checked_at) return false;
    g_files.checked_at = now;
    struct stat st;
    return fstat(fileno(g_files.cur), &st) == 0 && st.st_nlink == 0;
}

// Number after the n-th "-" of `s`; 0 when there is none.
uint64_t number_after_dash(const char *s, int n) {
    for (const char *p = s; *p != '\0'; ++p) {
        if (*p == '-' && --n == 0) return strtoull(p + 1, nullptr, 10);
    }
    return 0;
}

// Caller holds the lock. `removed` tells whether a file was deleted.
uint64_t delete_oldest(const char *dir, bool *removed) {
    *removed = false;
    DIR *d = opendir(dir);
    if (d == nullptr) {
        port_trace("failed to open dir: %s\n", dir);
        return 0;
    }
    struct stat st;
    if (stat(dir, &st) != 0) {
        port_trace("failed to stat dir: %s, msg: %s \n", dir, strerror(errno));
        closedir(d);
        return 0;
    }
    std::string base(dir);
    if (base.empty() || base.back() != '/') base += '/';

    uint64_t total = 0;
    std::string oldest;
    uint64_t oldest_time = 0;
    uint64_t oldest_index = 0;
    uint64_t oldest_size = 0;
    struct dirent *ent;
    while ((ent = readdir(d)) != nullptr) {
        if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) continue;
        std::string full = base + ent->d_name;
        if (lstat(full.c_str(), &st) != 0) {
            port_trace("failed to stat dir: %s, msg: %s, return\n", dir, strerror(errno));
            closedir(d);
            return 0;
        }
        if (!S_ISREG(st.st_mode)) continue;
        total += static_cast<uint64_t>(st.st_size);
        const char *tag = strstr(ent->d_name, kLogPrefix);
        if (tag == nullptr) continue;
        // Never the file being written, even when a clock set back made its
        // name the oldest: logging would go on into an unlinked file.
        if (g_files.cur != nullptr && full == g_files.cur_name) continue;
        const char *rest = tag + strlen(kLogPrefix);
        uint64_t created = number_after_dash(rest, 6);
        uint64_t index = number_after_dash(rest, 7);
        if (oldest.empty() || created < oldest_time || (created == oldest_time && index < oldest_index)) {
            oldest = full;
            oldest_time = created;
            oldest_index = index;
            oldest_size = static_cast<uint64_t>(st.st_size);
        }
    }
    closedir(d);

    if (oldest.empty()) return total;
    if (remove(oldest.c_str()) != 0) return total;
    *removed = true;
    return total - oldest_size;
}

}  // namespace

extern "C" uint64_t tarsio_du_sb(const char *path) {
    struct stat st;
    if (path == nullptr || lstat(path, &st) != 0) {
        perror("lstat()");
        return 0;
    }
    uint64_t total = static_cast<uint64_t>(st.st_size);
    if (!S_ISDIR(st.st_mode)) return total;
    DIR *d = opendir(path);
    if (d == nullptr) return total;
    std::string base(path);
    if (base.back() != '/') base += '/';
    struct dirent *ent;
    while ((ent = readdir(d)) != nullptr) {
        if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) continue;
        total += tarsio_du_sb((base + ent->d_name).c_str());
    }
    closedir(d);
    return total;
}

extern "C" void log_file_set_clock(time_t (*clock)(time_t *)) {
    FilesGuard guard;
    g_clock = clock != nullptr ? clock : time;
}

extern "C" uint64_t log_delete_oldest(const char *dir) {
    FilesGuard guard;
    bool removed = false;
    return delete_oldest(dir, &removed);
}

extern "C" int32_t log_fs_init(void) {
    FilesGuard guard;
    fs_init_locked();
    return g_files.initialised ? 0 : -1;
}

extern "C" void log_fs_add_content(const char *text) {
    if (text == nullptr) return;
    size_t len = strlen(text);
    FilesGuard guard;
    fs_init_locked();
    if (!g_files.initialised) return;
    if (needs_new_file(len)) create_file();
    if (g_files.cur != nullptr) {
        size_t wrote = fwrite(text, 1, len, g_files.cur);
        g_files.cur_size += static_cast<uint32_t>(wrote);
        g_files.dir_size += wrote;
    }
}

extern "C" void log_fs_destroy(void) {
    FilesGuard guard;
    if (g_files.cur != nullptr) {
        fclose(g_files.cur);
        g_files.cur = nullptr;
    }
    g_files.cur_size = 0;
    g_files.initialised = false;
}

extern "C" uint8_t log_file_init(const char *dir, int32_t total_mb, int32_t single_mb) {
    if (dir == nullptr) {
        port_trace_puts("log file init error: dir should not be NULL. ");
        return 255;
    }
    if (total_mb < single_mb) {
        port_trace_puts("total size should be larger than single_size.");
        return 254;
    }
    make_dirs(dir);

    std::string d(dir);
    if (d.empty() || d.back() != '/') d += '/';
    // Kept absolute, so the "log.INFO" link names the file whatever the
    // working directory, and a later chdir does not move the logs.
    if (d[0] != '/') {
        char cwd[kNameMax];
        if (getcwd(cwd, sizeof(cwd)) != nullptr) {
            while (d.compare(0, 2, "./") == 0) d.erase(0, 2);
            std::string base(cwd);
            if (base.back() != '/') base += '/';
            d = base + d;
        }
    }
    {
        FilesGuard guard;
        free(g_files.dir);
        g_files.dir = strdup(d.c_str());
        if (g_files.dir == nullptr) return 255;
        g_files.dir_size = tarsio_du_sb(g_files.dir);
        port_trace("log file directory :  %s\n", g_files.dir);
        g_files.total_mb = total_mb < 1 ? kDefaultTotalMb : total_mb;
        g_files.single_mb = single_mb < 1 ? kDefaultSingleMb : single_mb;
    }
    // A failure here only means no file output; the logger itself is set up.
    log_fs_init();
    return 0;
}

extern "C" void log_file_print(uint8_t level, const char *text) {
    (void)level;
    if (text == nullptr) return;
    log_fs_add_content(text);

    FilesGuard guard;
    if (!g_files.initialised) return;
    // dir_size is a running total: measured when a file is created or deleted,
    // and grown by every line written, so no line walks the directory.
    uint64_t budget = mb_to_bytes(g_files.total_mb);
    while (g_files.dir_size >= budget && !g_files.nothing_to_delete) {
        bool removed = false;
        delete_oldest(g_files.dir, &removed);
        if (!removed) {
            g_files.nothing_to_delete = true;
            break;
        }
        g_files.dir_size = tarsio_du_sb(g_files.dir);
    }
}

extern "C" void log_file_destroy(void) {
    {
        FilesGuard guard;
        if (g_files.dir != nullptr) {
            free(g_files.dir);
            g_files.dir = nullptr;
            port_trace_puts("log file destroy done.");
        }
    }
    log_fs_destroy();
}
