// SPDX-License-Identifier: Apache-2.0
#include "download.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "https.h"
#include "tg_log.h"

namespace {

/* The parser resizes this buffer to the announced length at the end of the
 * headers, so it only has to hold a failure text (256 bytes) until then; the
 * declared capacity only matters if that resize fails. */
constexpr size_t kInitialBody = 256;
constexpr int kDeclaredCapacity = 4;

std::atomic<uint32_t> g_deadline_ms{HTTP_DOWNLOAD_DEADLINE_MS_DEFAULT};

}  // namespace

extern "C" void http_download_set_deadline_ms(uint32_t ms) {
    g_deadline_ms = ms != 0 ? ms : HTTP_DOWNLOAD_DEADLINE_MS_DEFAULT;
}

extern "C" uint32_t http_download_deadline_ms(void) {
    return g_deadline_ms;
}

namespace {

/* Where a body goes when it is not held: a descriptor, and the first bytes
 * kept for the log line. */
struct FdSink {
    int fd;
    char *head;
    size_t head_size;
    size_t head_len;
    LogDigestStream digest;
};

int _to_fd(void *arg, const char *data, int32_t len) {
    FdSink *s = static_cast<FdSink *>(arg);
    if (s->head_len + 1 < s->head_size) {
        size_t k = s->head_size - 1 - s->head_len;
        if (k > static_cast<size_t>(len)) {
            k = static_cast<size_t>(len);
        }
        memcpy(s->head + s->head_len, data, k);
        s->head_len += k;
        s->head[s->head_len] = '\0';
    }
    s->digest.update(data, static_cast<size_t>(len));
    while (len > 0) {
        ssize_t n = write(s->fd, data, static_cast<size_t>(len));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            TG_LOGE("http_download cannot write the body: %s\r\n", strerror(n < 0 ? errno : ENOSPC));
            return -1;
        }
        data += n;
        len -= static_cast<int32_t>(n);
    }
    return 0;
}

int _download(const char *url, download_chunk_t *chunk, int32_t max_bytes, FdSink *sink) {
    if (url == nullptr || (chunk == nullptr && sink == nullptr)) {
        TG_LOGE("http_download url or chunk is NULL\r\n");
        return -1;
    }
    /* The context is several kilobytes; keep it off small thread stacks. */
    https_context_t *hi = static_cast<https_context_t *>(malloc(sizeof(https_context_t)));
    char *buf = static_cast<char *>(malloc(kInitialBody));
    if (hi == nullptr || buf == nullptr) {
        TG_LOGE("http_download malloc failed\r\n");
        free(hi);
        free(buf);
        return -1;
    }
    http_init(hi, 1);
    hi->max_body = max_bytes;
    if (sink != nullptr) {
        hi->sink = _to_fd;
        hi->sink_arg = sink;
        sink->head_len = 0;
        if (sink->head_size > 0) {
            sink->head[0] = '\0';
        }
    }
    const uint32_t deadline = g_deadline_ms;
    https_set_deadline(hi, deadline);
    int ret = http_get(hi, url, buf, kDeclaredCapacity);
    /* Until the response state is set up the context does not hold the buffer. */
    char *body = hi->body != nullptr ? hi->body : buf;
    if (ret == 200 && hi->complete && !hi->truncated) {
        https_close(hi);
        /* Orders carry every face's user data and features: the body itself
         * is logged at DEBUG only. */
        if (sink != nullptr) {
            chunk->size = hi->body_len;
            TG_LOGI("http_download url: %s size: %d sha256: %s\r\n", LOG_SAFE(url), (int)hi->body_len,
                    sink->digest.hex().c_str());
            TG_LOGD("http_download url: %s memory: %s size: %d \r\n", LOG_SAFE(url), LOG_SAFE(sink->head),
                    (int)hi->body_len);
            free(body);
        } else {
            chunk->memory = body;
            chunk->size = hi->body_len;
            TG_LOGI("http_download url: %s size: %d sha256: %s\r\n", LOG_SAFE(url), (int)hi->body_len,
                    log_digest(body, (size_t)hi->body_len).c_str());
            TG_LOGD("http_download url: %s memory: %s size: %d \r\n", LOG_SAFE(url), LOG_SAFE(body),
                    (int)hi->body_len);
        }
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

}  // namespace

extern "C" int http_download(const char *url, download_chunk_t *chunk) {
    return _download(url, chunk, 0, nullptr);
}

extern "C" int http_download_max(const char *url, download_chunk_t *chunk, int32_t max_bytes) {
    return _download(url, chunk, max_bytes, nullptr);
}

extern "C" int http_download_to_fd(const char *url, int fd, int32_t max_bytes, int32_t *size, char *head,
                                   size_t head_size) {
    if (size == nullptr || head == nullptr || head_size == 0) {
        TG_LOGE("http_download url or chunk is NULL\r\n");
        return -1;
    }
    FdSink sink;
    sink.fd = fd;
    sink.head = head;
    sink.head_size = head_size;
    sink.head_len = 0;
    download_chunk_t chunk = {nullptr, 0};
    const int r = _download(url, &chunk, max_bytes, &sink);
    if (r == 0) {
        *size = chunk.size;
    }
    return r;
}
