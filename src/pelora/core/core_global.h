/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Process-wide core state shared by all handles: thing-model message ids, the
 * MQTT endpoint's backup IPv4 address, and the diagnostic record hook.
 *
 * core_global_init/deinit are reference counted; the first init and the last
 * deinit must not run at the same time as another call. The other calls may
 * come from any thread (they hold the global mutex briefly; none blocks
 * otherwise). Every function returns 0, or -0x0101 for a null argument, and
 * the other codes named at the function.
 */
#ifndef CORE_GLOBAL_H
#define CORE_GLOBAL_H

#include <stdint.h>

#include "vuro_core.h"
#include "vuro_sysdep.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest backup IP text, not counting the terminator. */
#define CORE_GLOBAL_BACKUP_IP_MAXLEN 15

/* Takes / drops one reference; the first creates the global mutex, the last destroys it. 0, -0x0101. */
int32_t core_global_init(const vuro_sysdep_portfile_t *sysdep);
int32_t core_global_deinit(const vuro_sysdep_portfile_t *sysdep);

/* Next message id (1, 2, ...; the successor of 2147483647 is 0). 0, -0x0101. */
int32_t core_global_rilo_id_next(const vuro_sysdep_portfile_t *sysdep, int32_t *rilo_id);

/* A text longer than 15 characters gives -0x0102 and leaves the address unset. 0, -0x0101, -0x0102. */
int32_t core_global_set_mqtt_backup_ip(const vuro_sysdep_portfile_t *sysdep, const char *ip);

/* Copies the stored address (no terminator) into a zero-filled buffer of at least 16 bytes. 0, -0x0101. */
int32_t core_global_get_mqtt_backup_ip(const vuro_sysdep_portfile_t *sysdep, char ip[16]);

/* Reports a diagnostic record to the callback of core_diag_set_cb (dropped without one), on the
 * calling thread. */
void core_diag(const vuro_sysdep_portfile_t *sysdep, int32_t code, uint8_t *data, uint32_t data_len);

#ifdef __cplusplus
}
#endif

#endif /* CORE_GLOBAL_H */
