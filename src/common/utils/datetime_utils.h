/* SPDX-License-Identifier: Apache-2.0 */
/* Current wall-clock time in milliseconds, as a number and as decimal text. */
#ifndef DATETIME_UTILS_H
#define DATETIME_UTILS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Size a buffer for current_ms_str needs: 20 digits and the terminator. */
#define CURRENT_MS_STR_SIZE 21

/* Milliseconds since 1970-01-01 UTC. */
int64_t current_ms_int(void);

/* Writes current_ms_int() as unsigned decimal into `buf` (at least
 * CURRENT_MS_STR_SIZE bytes) and returns `buf`. */
char *current_ms_str(char *buf);

#ifdef __cplusplus
}
#endif

#endif /* DATETIME_UTILS_H */
