/* SPDX-License-Identifier: Apache-2.0 */
/*
 * String and number helpers of the cloud-connection layers. Conversions write
 * into caller buffers without a terminator and report the characters written
 * through an optional 8-bit length; allocating helpers take the system table
 * and the caller's module tag.
 *
 * Every function is re-entrant and does not block. Each returns 0 or a
 * negative code: -0x0101 whenever a required pointer is null, and the
 * others named at the function.
 */
#ifndef CORE_STRING_H
#define CORE_STRING_H

#include <stdint.h>

#include "vuro_core.h"
#include "vuro_sysdep.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Calendar record of core_utc2date. */
typedef struct {
    uint32_t year; /* from 1970 */
    uint32_t mon;  /* 1-12 */
    uint32_t day;  /* 1-31 */
    uint32_t hour; /* 0-23 */
    uint32_t min;
    uint32_t sec;
    uint32_t msec;
} core_date_t;

/* Exactly input_len decimal digits; anything else -0x0102 (output untouched). Wraps, no overflow check.
 * 0, -0x0101, -0x0102. */
int32_t core_str2uint(const char *input, uint32_t input_len, uint32_t *output);
int32_t core_str2uint64(const char *input, uint32_t input_len, uint64_t *output);

/* Decimal digits (at most 10 / 20 / 11 characters); output_len may be null. 0, -0x0101. */
int32_t core_uint2str(uint32_t input, char *output, uint8_t *output_len);
int32_t core_uint642str(uint64_t input, char *output, uint8_t *output_len);
int32_t core_int2str(int32_t input, char *output, uint8_t *output_len);

/* "0x" + lowercase hex digits of the magnitude, "-" first for negatives (-26 -> "-0x1a"). */
int32_t core_int2hexstr(int32_t input, char *output, uint8_t *output_len);

/* Two hex characters per byte, high nibble first; lowercase 0 selects upper case. */
int32_t core_hex2str(const uint8_t *input, int32_t input_len, char *output, int32_t lowercase);

/* Pairs of hex characters to bytes; odd length -0x0102. 0, -0x0101, -0x0102. */
int32_t core_str2hex(const char *input, uint32_t input_len, uint8_t *output);

/* Replaces *dest (released if set) with an allocated copy of src; -0x0201 leaves *dest null.
 * 0, -0x0101, -0x0201. */
int32_t core_strdup(const vuro_sysdep_portfile_t *sysdep, char **dest, const char *src,
                    const char *module_name);

/*
 * Fills each "%s" of fmt with the next of count texts (null = empty) into a new
 * allocated text in *dest; -0x0201 when allocation fails (nothing stored);
 * -0x0101 for a null table, dest, fmt or list.
 * fmt holds exactly count "%s" and is at most 255 characters long.
 */
int32_t core_sprintf(const vuro_sysdep_portfile_t *sysdep, char **dest, const char *fmt,
                     const char *const src[], uint8_t count, const char *module_name);

/*
 * Finds the value of "key" in compact JSON; *value points into input (string
 * values without their quotes, objects/arrays with their brackets). 0,
 * -0x0101, -0x010A when not found or not terminated.
 */
int32_t core_json_value(const char *input, uint32_t input_len, const char *key, uint32_t key_len,
                        const char **value, uint32_t *value_len);

/* Breaks a UTC time in ms down at the given zone offset (whole hours). 0, -0x0101. */
int32_t core_utc2date(uint64_t input_ms, int8_t zone, core_date_t *output);

#ifdef __cplusplus
}
#endif

#endif /* CORE_STRING_H */
