/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Cloud service calls: the four synchronous services the cloud invokes on the
 * terminal, and the standalone connection's thing-model receive handler.
 */
#ifndef TARSIO_SERVICE_H
#define TARSIO_SERVICE_H

#include <stdint.h>

#include "vuro_dm.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Deploy guard: stores a "{\"SyncPicStatus\": %d}" response. 0 when no sync
 * job runs; -1 when one runs or memory is short (then nothing may be stored).
 */
int32_t pre_sync_cloud_pic(char **response, int32_t *response_len);

/* Receive handler of the standalone connection: logs every message and
 * answers synchronous service calls with code 200. */
void dm_recv_handler(void *dm_handle, const vuro_dm_recv_t *recv, void *userdata);

#ifdef __cplusplus
}
#endif

#endif /* TARSIO_SERVICE_H */
