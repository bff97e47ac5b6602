// SPDX-License-Identifier: Apache-2.0
#include "download.h"

#include <stdlib.h>

#include <atomic>

#include "https.h"
#include "tg_log.h"

/* The parser resizes this buffer to the announced length at the end of the
 * headers, so it only has to hold a failure text (256 bytes) until then; the
 * declared capacity only matters if that resize fails. */
static const size_t kInitialBody = 256;
static const int kDeclaredCapacity = 4;

static std::atomic<uint32_t> g_deadline_ms{HTTP_DOWNLOAD_DEADLINE_MS_DEFAULT};

extern "C" void http_download_set_deadline_ms(uint32_t ms) {
    g_deadline_ms = ms != 0 ? ms : HTTP_DOWNLOAD_DEADLINE_MS_DEFAULT;
}

extern "C" uint32_t http_download_deadline_ms(void) {
    return g_deadline_ms;
}

extern "C" int http_download(const char *url, download_chunk_t *chunk) {
    if (url == nullptr || chunk == nullptr) {
        TG_LOGE("http_download url or chunk is NULL\r\n");
        return -1;
    }
    /* The context is several kilobytes; keep it off small thread stacks. */
    https_context_t *hi = (https_context_t *)malloc(sizeof(https_context_t));
    char *buf = (char *)malloc(kInitialBody);
    if (hi == nullptr || buf == nullptr) {
        TG_LOGE("http_download malloc failed\r\n");
        free(hi);
        free(buf);
        return -1;
    }
    http_init(hi, 1);
    const uint32_t deadline = g_deadline_ms;
    https_set_deadline(hi, deadline);
    int ret = http_get(hi, url, buf, kDeclaredCapacity);
    /* Until the response state is set up the context does not hold the buffer. */
    char *body = hi->body != nullptr ? hi->body : buf;
    if (ret == 200 && hi->complete && !hi->truncated) {
        https_close(hi);
        chunk->memory = body;
        chunk->size = hi->body_len;
        /* Orders carry every face's user data and features: the body itself
         * is logged at DEBUG only. */
        TG_LOGI("http_download url: %s size: %d sha256: %s\r\n", LOG_SAFE(url), (int)hi->body_len,
                log_digest(body, (size_t)hi->body_len).c_str());
        TG_LOGD("http_download url: %s memory: %s size: %d \r\n", LOG_SAFE(url), LOG_SAFE(body),
                (int)hi->body_len);
        free(hi);
        return 0;
    }
    const bool late = https_deadline_passed(hi) != 0;
    https_close(hi);
    TG_LOGE("http_get ret: %i \r\n", ret);
    if (late) {
        TG_LOGE("http_download gave up after %u ms\r\n", (unsigned)deadline);
    }
    if (ret == 200) {
        TG_LOGE("http_download body incomplete: %d bytes of %d%s\r\n", (int)hi->body_len,
                (int)hi->response.content_length, hi->truncated ? ", buffer too small" : "");
    }
    free(body);
    free(hi);
    return -1;
}
