#include "download.h"

#include <stdlib.h>

#include "https.h"
#include "tg_log.h"


/* The parser resizes this buffer to the announced length at the end of the
 * headers; the declared capacity only matters if that resize fails. */
static const size_t kInitialBody = 4 * 1024 * 1024;
static const int kDeclaredCapacity = 4;

extern "C" int http_download(const char *url, download_chunk_t *chunk)
{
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
    int ret = http_get(hi, url, buf, kDeclaredCapacity);
    /* Until the response state is set up the context does not hold the buffer. */
    char *body = hi->body != nullptr ? hi->body : buf;
    if (ret == 200 && hi->complete && !hi->truncated) {
        https_close(hi);
        chunk->memory = body;
        chunk->size = hi->body_len;
        TG_LOGI("http_download url: %s memory: %s size: %d \r\n", LOG_SAFE(url), LOG_SAFE(body),
                (int)hi->body_len);
        free(hi);
        return 0;
    }
    https_close(hi);
    TG_LOGE("http_get ret: %i \r\n", ret);
    if (ret == 200) {
        TG_LOGE("http_download body incomplete: %d bytes of %d%s\r\n", (int)hi->body_len,
               (int)hi->response.content_length, hi->truncated ? ", buffer too small" : "");
    }
    free(body);
    free(hi);
    return -1;
}
