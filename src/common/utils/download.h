/* SPDX-License-Identifier: Apache-2.0 */
/*
 * One-shot HTTPS/HTTP download of a URL into a heap buffer.
 */
#ifndef TARSIO_DOWNLOAD_H
#define TARSIO_DOWNLOAD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    char *memory; /* body, followed by one zero byte; owned by the caller after success */
    int32_t size; /* number of body bytes */
} download_chunk_t;

/* Fetches url with GET; server certificates must verify against the built-in
 * root CA. 0 when the status is 200 and the whole body arrived, else -1 (the
 * chunk is then left as it was). */
int http_download(const char *url, download_chunk_t *chunk);

/* Longest time one download may take as a whole, connect included: a server
 * that keeps sending a byte now and then cannot hold the caller longer. Once
 * it has passed the download fails like any other. Process-wide; 0 restores
 * the default. Elapsed time is measured on a monotonic clock. */
#define HTTP_DOWNLOAD_DEADLINE_MS_DEFAULT 120000u
void http_download_set_deadline_ms(uint32_t ms);
uint32_t http_download_deadline_ms(void);

#ifdef __cplusplus
}
#endif

#endif /* TARSIO_DOWNLOAD_H */
