/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Core log: formats one line of at most 160 characters ([time] "[QX-xxxx] "
 * message) and hands it to the state-log hook. Nothing is formatted without a
 * hook. Also keeps the log clock that layers use for message time stamps.
 */
#ifndef CORE_LOG_H
#define CORE_LOG_H

#include <stdint.h>

#include "vuro_core.h"
#include "vuro_sysdep.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest line handed to the hook, not counting a trailing "\r\n". */
#define CORE_LOG_MAXLEN 160

/* One line; the prefix (time and code tag) is added only when a table is given. */
void core_log(const vuro_sysdep_portfile_t *sysdep, int32_t code, const char *data);

/*
 * Formatted lines. Every argument is passed by reference: a text pointer for
 * "%s", a pointer to a 32-bit value for "%d" (printed unsigned) and "%x"
 * (printed signed, "0x..."); "%.*s" takes a pointer to a 32-bit length and a text.
 * Surplus conversions are copied literally.
 */
void core_log1(const vuro_sysdep_portfile_t *sysdep, int32_t code, const char *fmt, const void *param1);
void core_log2(const vuro_sysdep_portfile_t *sysdep, int32_t code, const char *fmt, const void *param1,
               const void *param2);
void core_log3(const vuro_sysdep_portfile_t *sysdep, int32_t code, const char *fmt, const void *param1,
               const void *param2, const void *param3);

/* Hex dump, one hook call per row of 16 bytes, framed by two "\r\n" calls. */
void core_log_hexdump(int32_t code, char prefix, const uint8_t *buffer, uint32_t len);

/* Current log time in ms: the table's clock, or the reference time plus the time elapsed since. */
uint64_t core_log_get_timestamp(const vuro_sysdep_portfile_t *sysdep);

/* Ties the log time to a reference time (ms) supplied by the cloud. */
void core_log_set_timestamp(const vuro_sysdep_portfile_t *sysdep, uint64_t timestamp);

#ifdef __cplusplus
}
#endif

#endif /* CORE_LOG_H */
