/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Group store files in the data directory ("s_" + group id; a ".tmp" file
 * while a rewrite is in progress; ".bak" copies only from older versions) and the in-memory store table that
 * maps each group to the name the cloud gave its last uploaded store file.
 *
 * A group's cloud name is set only by an upload of the store file as it is
 * now, and cleared whenever that file is rewritten: the store-id query never
 * answers a name that describes other content. A failed upload is retried in
 * the background with back-off while the SDK runs. The table is guarded by a
 * mutex of this unit; g_tag_file_name itself may be touched directly only
 * while no other thread uses the store (tests, start-up).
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

/* Cloud file name registered for group_id (first matching slot), or "": a
 * copy valid until the calling thread's next call. */
const char *store_table_lookup(const char *group_id);

/* Frees the group's slot (its pending upload too). */
void store_table_forget(const char *group_id);

/* Frees every slot (pending uploads too). */
void store_table_clear(void);

/*
 * Start-up scan of the data directory (made owner-only): removes temporaries
 * left by an interrupted rewrite, restores a store that is empty or does not
 * parse from a ".bak" copy that parses, deletes files of size 0, moves a store
 * that does not parse and has no good backup aside (prefix "corrupt_"), keeps
 * files it cannot read, and registers every good store file. Each is uploaded
 * at once until one upload fails (file store unreachable, wrong checksum);
 * that one and the rest are left to the background retries started by
 * store_retry_start. 0, or -1 when the directory cannot be opened.
 */
int32_t init_diff_file(const char *data_path);

/* Rewrites the store file atomically (see write_file_atomic): 0, or -1 with
 * the previous content left whole. */
int32_t save_local_file(const char *group_id_path, cJSON *root);

/* Registers the (rewritten) store file in the group's slot (the first slot
 * with this name, or the first free one), clearing the name of the previous
 * upload, and uploads it. 0 when the cloud stored it and its name is
 * registered; -1 when not: no slot was free, or the upload failed or is not
 * tried because the SDK is stopping; a registered store's upload is then owed
 * and retried in the background. */
int32_t upload_local_file_by_http2(const char *group_id, const char *group_id_path);

/* Overwrites the group's store file with an empty store and uploads it.
 * 0 written and uploaded; -1 nothing written (null argument, write failed);
 * -2 written, its upload owed (see upload_local_file_by_http2). */
int32_t clean_group_data(const char *group_id, const char *group_id_path);

/* Background retries of owed store uploads: from store_retry_start (a start
 * of the SDK succeeded) until store_retry_stop (the SDK stops: no upload is
 * started any more, the retry thread is joined; an upload in progress ends
 * within its time-outs). Before the first start, failed uploads just stay
 * owed. The retry waits 5 s after a failure, then twice as long after each
 * further one, up to 5 minutes. */
void store_retry_start(void);
void store_retry_stop(void);

/* The last sync job ended with its store's upload owed: when a background
 * upload of that store succeeds while no other job has begun, the progress
 * becomes 100 %. store_sync_begins forgets the mark (called by every job
 * before its progress goes to 0). */
void store_sync_completes_with_upload(const char *group_id);
void store_sync_begins(void);

#ifdef __cplusplus
}
#endif

#endif /* TARSIO_STORE_H */
