/*
 * Whole-file reading, emptiness checks, copying and deleting files, and path
 * splitting/joining. Stateless; failures are logged and returned.
 */
#ifndef FILE_UTILS_H
#define FILE_UTILS_H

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

/* Copies `src` to `dst` (created or truncated). 0 or -1. */
int32_t copy_file(const char *src, const char *dst);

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
