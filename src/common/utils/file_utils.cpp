// SPDX-License-Identifier: Apache-2.0
#include "file_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tg_log.h"

namespace {
// Tests, reads, copies, deletes and replaces files named by path. Replacement runs through
// write_file_atomic_with: a callback fills a temporary file beside the target, which is synced and
// then renamed over it; write_file_atomic is the same path with a callback that writes one memory
// buffer. Deletion recurses through directories, building each entry's path with get_file_path.
constexpr size_t kCopyBlock = 1024;

// Files written here hold personal data: owner only.
constexpr mode_t kPrivateFileMode = 0600;

// The mode applies only when open creates the file; an existing one keeps its permissions. Once
// fdopen succeeds the stream owns the descriptor, so fclose releases both; if it fails, the
// descriptor has to be closed here.
FILE *open_private_for_write(const char *path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode);
    if (fd < 0) return nullptr;
    FILE *fp = fdopen(fd, "wb");
    if (fp == nullptr) close(fd);
    return fp;
}

// write may take fewer bytes than asked: of 5000 bytes it might accept 4096, and the next turn
// sends the other 904. A call interrupted by a signal is repeated from the same position.
bool write_all(int fd, const char *data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Makes a rename in `path`'s directory durable.
bool sync_parent_dir(const std::string &path) {
    size_t slash = path.rfind('/');
    // "a.json" gives ".", "/a.json" gives "/", and "/data/cfg/a.json" gives "/data/cfg".
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    // close may overwrite errno, and the caller reports the fsync error from it.
    int saved = errno;
    close(fd);
    errno = saved;
    return ok;
}
}  // namespace

extern "C" int32_t file_is_empty(const char *path) {
    if (path == nullptr) return 1;
    FILE *fp = fopen(path, "r");
    if (fp == nullptr) {
        TG_LOGE("file_is_empty cannot open filepath: %s\n", path);
        return 1;
    }
    fseek(fp, 0, SEEK_END);
    long size = ftell(fp);
    TG_LOGI("file_is_empty filepath: %s file_content_size\uff1a%d \n", path, static_cast<int>(size));
    // A failed ftell gives -1 and so counts as empty too.
    if (size > 0) {
        fclose(fp);
        return 0;
    }
    TG_LOGI("file_is_empty dir content is empty: %s\n", path);
    fclose(fp);
    return 1;
}

extern "C" char *read_file_content(const char *path, uint32_t *size, const char *mode) {
    if (path == nullptr) return nullptr;
    FILE *fp = fopen(path, mode != nullptr ? mode : "r");
    if (fp == nullptr) {
        TG_LOGE("read_file_content cannot open filepath: %s\n", path);
        return nullptr;
    }
    fseek(fp, 0, SEEK_END);
    long len = ftell(fp);
    if (len <= 0) {
        TG_LOGE("read_file_content dir is empty: %s\n", path);
        fclose(fp);
        return nullptr;
    }
    // The extra byte stays zero, so the content can be used as a C string.
    char *buf = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
    if (buf == nullptr) {
        TG_LOGE("read_file_content malloc error.\n");
        fclose(fp);
        return nullptr;
    }
    memset(buf, 0, static_cast<size_t>(len) + 1);
    fseek(fp, 0, SEEK_SET);
    size_t got = fread(buf, 1, static_cast<size_t>(len), fp);
    fclose(fp);
    // The count is what fread delivered; if that is less than the measured length, the rest of the
    // buffer is zero.
    if (size != nullptr) *size = static_cast<uint32_t>(got);
    return buf;
}

extern "C" const char *get_file_name_by_path(const char *path) {
    if (path == nullptr) {
        TG_LOGE("file path must not be null.\n");
        return nullptr;
    }
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

extern "C" int32_t copy_file(const char *src, const char *dst) {
    // The destination is opened (and so truncated) only once the source is open:
    // a missing source must not wipe an existing copy such as a ".bak" file.
    FILE *in = src != nullptr ? fopen(src, "rb") : nullptr;
    FILE *out = (in != nullptr && dst != nullptr) ? open_private_for_write(dst) : nullptr;
    if (in == nullptr || out == nullptr) {
        TG_LOGE("copy_file src_fp is NULL or dst_fp is NULL\n");
        if (in != nullptr) fclose(in);
        if (out != nullptr) fclose(out);
        return -1;
    }
    char block[kCopyBlock];
    int32_t ret = 0;
    for (;;) {
        size_t got = fread(block, 1, sizeof(block), in);
        if (got > 0 && fwrite(block, 1, got, out) != got) ret = -1;
        // A short block ends the loop: 2500 bytes arrive as 1024, 1024 and 452. A file of exactly
        // 2048 bytes takes a third read that returns 0, which the check above keeps from being
        // written.
        if (got < sizeof(block)) break;
    }
    // fwrite may only have filled the stream's buffer, so a full disk can first show up here or in
    // fclose; both results count.
    if (fflush(out) != 0) ret = -1;
    fclose(in);
    if (fclose(out) != 0) ret = -1;
    return ret;
}

extern "C" int32_t get_file_path(const char *directory, const char *name, char *dest) {
    if (directory == nullptr || name == nullptr || dest == nullptr) return -1;
    size_t dlen = strlen(directory);
    const char *sep = (dlen > 0 && directory[dlen - 1] == '/') ? "" : "/";
    int n = snprintf(dest, FILE_PATH_BUF_SIZE, "%s%s%s", directory, sep, name);
    TG_LOGI("path is = %s\n", dest);
    // snprintf returns the length the whole path needs without its terminator: 255 still fits the
    // 256-byte buffer, 256 means it was cut.
    return (n < 0 || static_cast<size_t>(n) >= FILE_PATH_BUF_SIZE) ? -1 : 0;
}

extern "C" int32_t delete_file(const char *path) {
    if (path == nullptr) {
        TG_LOGE("delete_file file_path is NULL\n");
        return -1;
    }
    struct stat st;
    // lstat does not follow links, so a link to a directory is never entered. A path that does not
    // exist counts as already deleted.
    if (lstat(path, &st) != 0) return 0;
    if (S_ISREG(st.st_mode)) {
        remove(path);
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) return 0;

    DIR *dir = opendir(path);
    if (dir == nullptr) return 1;
    struct dirent *ent;
    while ((ent = readdir(dir)) != nullptr) {
        char full[FILE_PATH_BUF_SIZE] = {0};
        int32_t fits = get_file_path(path, ent->d_name, full);
        // Following "." or ".." would recurse into this directory again or climb out of it.
        if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) continue;
        if (fits != 0) {
            // A cut path could name another file; leave this entry alone.
            TG_LOGE("delete_file path too long, skipped: %s/%s\n", path, ent->d_name);
            continue;
        }
        delete_file(full);
        // The recursive call empties a subdirectory but leaves it standing, so it is removed here.
        // For an entry that is not a directory, rmdir fails and changes nothing.
        rmdir(full);
    }
    closedir(dir);
    return 0;
}

namespace {

// Carries a buffer through the callback's void pointer; it borrows the data and does not own it.
struct Bytes {
    const char *data;
    size_t len;
};

int _write_bytes(int fd, void *arg) {
    const Bytes *b = static_cast<const Bytes *>(arg);
    return write_all(fd, b->data, b->len) ? 0 : -1;
}

}  // namespace

extern "C" int32_t write_file_atomic(const char *path, const char *data, size_t len) {
    // Null data with length 0 is accepted and produces an empty file.
    if (path == nullptr || (data == nullptr && len > 0)) {
        errno = EINVAL;
        return -1;
    }
    Bytes b = {data, len};
    return write_file_atomic_with(path, _write_bytes, &b);
}

// The callback must write everything to fd, return 0 on success and leave fd open, because the
// sync and the close happen here. On failure it should leave its cause in errno, which is logged
// and handed to the caller.
extern "C" int32_t write_file_atomic_with(const char *path, int (*produce)(int fd, void *arg), void *arg) {
    if (path == nullptr || produce == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Sharing the target's directory keeps both names on one filesystem, which rename requires.
    const std::string tmp = std::string(path) + FILE_TMP_SUFFIX;
    const char *stage = "open";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode);
    bool ok = fd >= 0;
    if (ok) {
        stage = "write";
        ok = produce(fd, arg) == 0;
        if (ok) {
            stage = "fsync";
            // The data must reach the disk before the rename; otherwise a power loss could leave
            // the target's name on incomplete content.
            ok = fsync(fd) == 0;
        }
        int saved = errno;
        // The descriptor is closed even after a failure, but a close error is reported only if
        // nothing failed earlier, so the first cause survives.
        if (close(fd) != 0 && ok) {
            stage = "close";
            ok = false;
            saved = errno;
        }
        errno = saved;
    }
    if (ok) {
        stage = "rename";
        ok = rename(tmp.c_str(), path) == 0;
    }
    if (!ok) {
        // Logging and unlink may both change errno.
        int saved = errno;
        TG_LOGE("write_file_atomic %s failed at %s: %s\n", path, stage, strerror(saved));
        unlink(tmp.c_str());
        errno = saved;
        return -1;
    }
    // The new content is in place; without this the rename itself could be lost
    // with the power, bringing back the previous content, which is still whole.
    if (!sync_parent_dir(path)) {
        int saved = errno;
        TG_LOGE("write_file_atomic %s: directory fsync failed: %s\n", path, strerror(saved));
        errno = saved;
        return -1;
    }
    return 0;
}
