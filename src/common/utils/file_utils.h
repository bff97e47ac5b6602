/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Whole-file reading, emptiness checks, copying and deleting files, and path
 * splitting/joining. Stateless; failures are logged and returned.
 */
#ifndef FILE_UTILS_H
#define FILE_UTILS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Capacity of the path buffers that get_file_path fills (terminator included). */
#define FILE_PATH_BUF_SIZE 256

/* 1 when the file is absent, unreadable or empty, else 0. */
int32_t file_is_empty(const char *path);

/*
 * Reads the whole file opened with `mode` (callers pass "r") into a heap
 * buffer with one extra zero byte; `*size` gets the byte count. Null for an
 * absent path, an unreadable or empty file, or a short heap. `*size` is only
 * written on success. The caller frees the buffer.
 */
char *read_file_content(const char *path, uint32_t *size, const char *mode);

/* Last path component (points into `path`; "" when it ends with "/"), or
 * null for a null path. */
const char *get_file_name_by_path(const char *path);

/* Copies `src` to `dst` (created owner-only, or truncated). 0 or -1. */
int32_t copy_file(const char *src, const char *dst);

/* Suffix of the temporary file that write_file_atomic writes beside its target. */
#define FILE_TMP_SUFFIX ".tmp"

/*
 * Replaces the content of `path` with `len` bytes of `data` so that at every
 * instant, a crash or power loss included, the file holds either its previous
 * content or the new one whole: the data goes to `path` + FILE_TMP_SUFFIX
 * (created 0600), is flushed and fsynced, renamed over `path`, and the
 * directory is fsynced. On any failure the temporary is removed, `path` is
 * left as it was, the cause is logged, and -1 is returned (errno kept).
 */
int32_t write_file_atomic(const char *path, const char *data, size_t len);

/*
 * Writes directory + "/" (unless it already ends with one) + name into `dest`,
 * which holds FILE_PATH_BUF_SIZE bytes; longer results are cut there.
 * Returns 0, or -1 when the result was cut or an argument is null.
 */
int32_t get_file_path(const char *directory, const char *name, char *dest);

/*
 * Removes a regular file, or empties a directory (recursively; the directory
 * itself stays). Links and other entries are left alone. 0; 1 when the
 * directory cannot be opened; -1 for a null path.
 */
int32_t delete_file(const char *path);

#ifdef __cplusplus
}
#endif

#endif /* FILE_UTILS_H */
