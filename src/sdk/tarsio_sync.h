/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Face-library sync job: downloads a sync order, then clears all groups,
 * clears one group, or runs the delete and add passes against the group's
 * store file, and finally saves and uploads that file.
 */
#ifndef TARSIO_SYNC_H
#define TARSIO_SYNC_H

#include <cjson/cJSON.h>
#include <stdint.h>

#include "tarsio_sdk.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Thread routine of one job. params: heap copy of the service call's params
 * text, owned (and freed) by the job. Sets the deploy status to 0 at every
 * end. Returns null. */
void *proc_sync_cloud_data(void *params);

/* Callback wrappers: -1 without a callback, else the callback's result. */
int32_t add_pic_callback(ovra_user_info_t *user_info, ovra_add_user_cb_t callback);
int32_t del_pic_callback(char *face_id, ovra_delete_user_cb_t callback);
int32_t del_all_callback(ovra_delete_all_cb_t callback);

/* Common ending: frees the order, then the store document (either may be
 * null), then sets the deploy status to 0. */
void quit_sync(cJSON *store_root, cJSON *order_root);

/* Working values shared by the two passes of a normal sync. */
typedef struct {
    cJSON *add_infos;       /* order's "addFaceInfos" */
    cJSON *delete_infos;    /* order's "deleteFaceInfos" (edited by the delete pass) */
    cJSON *list_success;    /* store's "currentFaceInfos" */
    cJSON *list_failed;     /* store's "failedFaceInfos" */
    int32_t total_task_num; /* add count + delete count */
    int32_t done;           /* items visited so far, both passes */
} sync_work_t;

void proc_delete_pic(sync_work_t *work);
void proc_add_pic(sync_work_t *work);

/* Clears the store table, calls the delete-all callback and rewrites every
 * store file of the data directory as an empty store; ends the job. */
void clean_all_group_file(cJSON *order_root);

#ifdef __cplusplus
}
#endif

#endif /* TARSIO_SYNC_H */
