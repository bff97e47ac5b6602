/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Texts from the application or the cloud placed inside JSON string values.
 */
#ifndef JSON_ESCAPE_H
#define JSON_ESCAPE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes json_escape writes for text, without the terminating NUL. */
size_t json_escaped_len(const char *text);

/*
 * Writes text as JSON string content (quote, backslash and control characters
 * escaped; every other byte, UTF-8 included, unchanged) into out, which holds
 * at least json_escaped_len(text) + 1 bytes. Returns out.
 */
char *json_escape(const char *text, char *out);

#ifdef __cplusplus
}
#endif

#endif /* JSON_ESCAPE_H */
