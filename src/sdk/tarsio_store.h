/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Group store files in the data directory ("s_" + group id; a ".tmp" file
 * while a rewrite is in progress; ".bak" copies only from older versions) and the in-memory store table that
 * maps each group to the name the cloud gave its last uploaded store file.
 *
 * The table has no lock: it is written at SDK start and by the sync job, and
 * read by the store-id query only while no sync job runs.
 */
#ifndef TARSIO_STORE_H
#define TARSIO_STORE_H

#include <cjson/cJSON.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TAG_FILE_NUM 64
#define TAG_NAME_LEN 128 /* "s_" + group id, kept to 63 characters */
#define TAG_CLOUD_NAME_LEN 256
/* Longest table name: longer ones are cut here, the same way at every
 * upload, at start-up and in the store-id query. */
#define TAG_NAME_MAX_CHARS 63

typedef struct {
    char tag_name[TAG_NAME_LEN];        /* store file name; empty when the slot is free */
    char file_name[TAG_CLOUD_NAME_LEN]; /* cloud's name of the last upload; empty until one */
} tag_file_name_t;

extern tag_file_name_t g_tag_file_name[TAG_FILE_NUM];

/* Whether a directory entry is a regular file (by lstat where the file
 * system does not report entry types). */
struct dirent;
int32_t store_entry_is_regular(const char *dir_path, const struct dirent *ent);

/* Writes "s_" + group_id, cut to TAG_NAME_MAX_CHARS characters, into name. */
void store_table_name(const char *group_id, char name[TAG_NAME_LEN]);

/* Cloud file name registered for group_id (first matching slot), or "". */
const char *store_table_lookup(const char *group_id);

/*
 * Start-up scan of the data directory (made owner-only): removes temporaries
 * left by an interrupted rewrite, restores a store that is empty or does not
 * parse from a ".bak" copy that parses, deletes files of size 0, moves a store
 * that does not parse and has no good backup aside (prefix "corrupt_"), keeps
 * files it cannot read, uploads every good store file and registers the
 * returned names. 0, or -1 when the directory cannot be opened or a store
 * file's upload yields no name.
 */
int32_t init_diff_file(const char *data_path);

/* Rewrites the store file atomically (see write_file_atomic): 0, or -1 with
 * the previous content left whole. */
int32_t save_local_file(const char *group_id_path, cJSON *root);

/* Uploads the store file and records the cloud's name in the group's slot
 * (the first slot with this name, or the first free one). */
void upload_local_file_by_http2(const char *group_id, const char *group_id_path);

/* Overwrites the group's store file with an empty store and uploads it.
 * -1 (nothing uploaded) when an argument is null or the store is not written. */
int32_t clean_group_data(const char *group_id, const char *group_id_path);

#ifdef __cplusplus
}
#endif

#endif /* TARSIO_STORE_H */
