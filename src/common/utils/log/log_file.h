/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Log files: size-based rotation, a "log.INFO" link to the current file and a
 * disk budget for the whole log directory (oldest "log_" files go first).
 */
#ifndef LOG_FILE_H
#define LOG_FILE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Creates `dir` (with parents), measures it and opens the first file.
 * total_mb < 1 means 1000, single_mb < 1 means 10. Returns 0, 255 for a null
 * directory, 254 when total_mb < single_mb.
 */
uint8_t log_file_init(const char *dir, int32_t total_mb, int32_t single_mb);

/* Appends one line (level unused) and deletes old files while the directory
 * is at or above the budget. A null text is ignored. */
void log_file_print(uint8_t level, const char *text);

/* Closes the current file; file output stays off until the next init. */
void log_file_destroy(void);

/* File store underneath the front: lock + current file + rotation. */
int32_t log_fs_init(void);
void log_fs_add_content(const char *text);
void log_fs_destroy(void);

/* Bytes used by `path`: its own size plus, for a directory, all entries
 * recursively. Links are not followed. */
uint64_t tarsio_du_sb(const char *path);

/* Deletes the oldest "log_" file of `dir` (creation time, then index) and
 * returns the directory's regular-file total minus what was removed. */
uint64_t log_delete_oldest(const char *dir);

#ifdef __cplusplus
}
#endif

#endif /* LOG_FILE_H */
