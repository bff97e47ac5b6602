/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Face-library sync job: downloads a sync order, then clears all groups,
 * clears one group, or runs the delete and add passes against the group's
 * store file, and finally saves and uploads that file.
 *
 * Its memory does not grow with the order: the order is written to an
 * unnamed file in the data directory as it arrives, validated and indexed by
 * one streaming pass, and read back one face at a time; the group's store
 * file is read the same way, its lists kept as a compact index (offsets and
 * hashes, a few dozen bytes per face), and the new store is written entry by
 * entry into its temporary file before the atomic rename.
 */
#ifndef TARSIO_SYNC_H
#define TARSIO_SYNC_H

#include <cjson/cJSON.h>
#include <stdint.h>

#include "download.h"
#include "tarsio_sdk.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Thread routine of one job. params: heap copy of the service call's params
 * text, owned (and freed) by the job. Sets the deploy status to 0 at every
 * end. Returns null. */
void *proc_sync_cloud_data(void *params);

/* The job once its order has arrived: fd holds the order's size bytes (read
 * from offset 0 with pread; the job neither closes nor moves it). Everything
 * the job does after the download, from the "download done" log line on.
 * Returns 1 when a clear pass ended the job (deploy status already 0), else
 * 0 (the caller ends it). */
int32_t sync_apply_order(int fd, uint64_t size);

/* Callback wrappers: -1 without a callback, else the callback's result. */
int32_t add_pic_callback(ovra_user_info_t *user_info, ovra_add_user_cb_t callback);
int32_t del_pic_callback(char *face_id, ovra_delete_user_cb_t callback);
int32_t del_all_callback(ovra_delete_all_cb_t callback);

/* Common ending: frees the order, then the store document (either may be
 * null), then sets the deploy status to 0. */
void quit_sync(cJSON *store_root, cJSON *order_root);

/* Clears the store table, calls the delete-all callback and rewrites every
 * store file of the data directory as an empty store; ends the job. */
void clean_all_group_file(cJSON *order_root);

/* How pictures are fetched: url into chunk (body followed by one zero byte),
 * at most max_bytes; 0 or -1 as http_download. The default is the HTTPS
 * download; tests put a local one in (null restores the default). */
typedef int (*sync_picture_fetch_t)(const char *url, download_chunk_t *chunk, int32_t max_bytes);
void sync_set_picture_fetch(sync_picture_fetch_t fetch);
int sync_fetch_picture(const char *url, download_chunk_t *chunk, int32_t max_bytes);

#ifdef __cplusplus
}
#endif

#endif /* TARSIO_SYNC_H */
