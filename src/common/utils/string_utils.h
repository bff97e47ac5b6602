/* SPDX-License-Identifier: Apache-2.0 */
/* Text helpers of the device core. */
#ifndef STRING_UTILS_H
#define STRING_UTILS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when `str` begins with `prefix` (byte for byte; "" always matches), else 0.
 * Null arguments give 0. */
int32_t start_with(const char *prefix, const char *str);

#ifdef __cplusplus
}
#endif

#endif /* STRING_UTILS_H */
