// SPDX-License-Identifier: Apache-2.0
// Streams of the file store (open, send, close) and the file-upload API.
//
// Each operation submits one POST whose stream carries the caller's record as
// stream user data, then waits for the response while the pump thread
// processes it. Before an operation returns, the record is detached from its
// stream: a response that arrives after a time-out, or a body the library
// still wants to pull, must not reach a record (or a body source on this
// stack) the caller may already have released.
#include <nghttp2/nghttp2.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core_string.h"
#include "http2_internal.h"
#include "port_trace.h"
#include "vuro_http2.h"

using vuro_core::Lock;

namespace {

// Response polls start short, as most answers come within a few ms, and
// double up to the long interval while none comes.
constexpr uint32_t kFirstPollMs = 1;
constexpr uint32_t kPollIntervalMs = 20;
constexpr size_t kMaxHeaders = 32;
constexpr uint8_t kOpenMaxExtra = 8;    // open ignores lists of 8 or more
constexpr uint8_t kOtherMaxExtra = 12;  // send and close ignore lists of more than 12
constexpr uint32_t kMinSendWindow = 2048;
constexpr uint32_t kSendWindowWaitMs = 5000;
constexpr size_t kClientIdMax = 126;  // product key and device name together

class HeaderList {
   public:
    // The pseudo-headers of a POST to path; the authority is left out without a host.
    void add_request(const char *path, const char *host) {
        add(":scheme", "https");
        add(":method", "POST");
        add(":path", path);
        // Strict HTTP/2 servers reset requests that name no authority.
        if (host != nullptr) add(":authority", host);
    }
    void add(const char *name, const char *value) {
        if (count_ >= kMaxHeaders || name == nullptr || value == nullptr) {
            return;
        }
        nghttp2_nv &nv = nv_[count_++];
        nv.name = reinterpret_cast<uint8_t *>(const_cast<char *>(name));
        nv.value = reinterpret_cast<uint8_t *>(const_cast<char *>(value));
        nv.namelen = std::strlen(name);
        nv.valuelen = std::strlen(value);
        nv.flags = NGHTTP2_NV_FLAG_NONE;
    }
    void add_extra(const vuro_http2_headers_t *extra, bool use) {
        if (extra == nullptr || extra->kv == nullptr || !use) {
            return;
        }
        for (uint8_t i = 0; i < extra->count; i++) {
            add(extra->kv[i].key, extra->kv[i].value);
        }
    }
    void add_sdk() {
        add("x-sdk-version", "400");
        add("x-sdk-version-name", "4.0.0");
        add("x-sdk-platform", "c");
    }
    const nghttp2_nv *data() const { return nv_; }
    size_t size() const { return count_; }

   private:
    nghttp2_nv nv_[kMaxHeaders] = {};
    size_t count_ = 0;
};

// "/stream/<op>/" + path into out; false when longer than the limit.
bool _build_path(char (&out)[VURO_HTTP2_PATH_MAXLEN + 1], const char *prefix, const char *path) {
    size_t plen = std::strlen(prefix);
    size_t len = std::strlen(path);
    if (plen + len > VURO_HTTP2_PATH_MAXLEN) {
        return false;
    }
    std::memcpy(out, prefix, plen);
    std::memcpy(out + plen, path, len);
    out[plen + len] = '\0';
    return true;
}

Http2Handle *_connection_of(vuro_http2_stream_t *rec) {
    return static_cast<Http2Handle *>(rec->http2_handle);
}

// Body of vuro_http2_send_data: the caller's buffer, read in place.
constexpr size_t kFrameHeaderBytes = 9;

struct BufferSource {
    const uint8_t *data;
    uint32_t remaining;
    uint32_t framed;  // bytes the library framed, to be written by http2::send_buffer_frame
};

// Body of vuro_http2_fileupload_send_data2: pulled from the caller's read function.
// Time spent waiting, summed from the steps of the table's clock between
// readings. A step counts at most what can have passed meanwhile: the sleeps
// in between, the send time-outs that ran out in between, and one poll for
// the work. A clock set back counts nothing, and one set forward (the first
// time sync of a terminal without a real-time clock jumps years) counts at
// most that much instead of ending the wait at once.
class WaitClock {
   public:
    void start(Http2Handle *h) {
        last_ms_ = h->sysdep->core_sysdep_time();
        sends_ms_ = h->send_waited_ms.load();
    }
    uint64_t step(Http2Handle *h, uint64_t slept_ms) {
        const uint64_t now = h->sysdep->core_sysdep_time();
        const uint64_t sends = h->send_waited_ms.load();
        const uint64_t most = slept_ms + (sends - sends_ms_) + kPollIntervalMs;
        const uint64_t step = now >= last_ms_ ? now - last_ms_ : 0;
        last_ms_ = now;
        sends_ms_ = sends;
        return step < most ? step : most;
    }

   private:
    uint64_t last_ms_ = 0;
    uint64_t sends_ms_ = 0;
};

struct StreamingSource {
    vuro_http2_stream_t *rec;
    vuro_http2_read_fn_t read_fn;
    void *userdata;
    bool window_waiting;
    // Time spent waiting for window; the source is asked about once a poll.
    uint64_t window_waited_ms;
    WaitClock window_clock;
};

// True while the stream still belongs to an operation in progress.
bool _stream_attached(nghttp2_session *session, int32_t stream_id) {
    return nghttp2_session_get_stream_user_data(session, stream_id) != nullptr;
}

ssize_t _buffer_read(nghttp2_session *session, int32_t stream_id, uint8_t *buf, size_t length,
                     uint32_t *flags, nghttp2_data_source *source, void *user_data) {
    auto *src = static_cast<BufferSource *>(source->ptr);
    if (user_data == nullptr || !_stream_attached(session, stream_id) || src == nullptr ||
        src->data == nullptr) {
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    size_t n = src->remaining < length ? src->remaining : length;
    if (src->remaining == n) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    // With a batch the frame's bytes go from the caller's buffer straight
    // into it (http2::send_buffer_frame), not through the library's buffer.
    if (static_cast<Http2Handle *>(user_data)->out_buf != nullptr) {
        *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
        src->framed = static_cast<uint32_t>(n);
        return static_cast<ssize_t>(n);
    }
    std::memcpy(buf, src->data, n);
    src->data += n;
    src->remaining -= static_cast<uint32_t>(n);
    return static_cast<ssize_t>(n);
}

}  // namespace

int http2::send_buffer_frame(nghttp2_session *session, nghttp2_frame *frame, const uint8_t *framehd,
                             size_t length, nghttp2_data_source *source, void *user_data) {
    auto *h = static_cast<Http2Handle *>(user_data);
    h->session_mutex.assert_held();  // the library calls it inside flush_locked
    auto *src = static_cast<BufferSource *>(source->ptr);
    // A stream whose operation gave up while its frame waited for the network.
    if (!_stream_attached(session, frame->hd.stream_id) || src == nullptr || src->framed != length ||
        frame->data.padlen != 0) {
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    uint8_t *out = http2::batch_room_locked(h, kFrameHeaderBytes + length);
    if (out == nullptr) {
        return h->out_blocked ? NGHTTP2_ERR_WOULDBLOCK : NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    std::memcpy(out, framehd, kFrameHeaderBytes);
    std::memcpy(out + kFrameHeaderBytes, src->data, length);
    src->data += length;
    src->remaining -= static_cast<uint32_t>(length);
    src->framed = 0;
    return 0;
}

namespace {

ssize_t _streaming_read(nghttp2_session *session, int32_t stream_id, uint8_t *buf, size_t length,
                        uint32_t *flags, nghttp2_data_source *source, void *user_data) {
    auto *h = static_cast<Http2Handle *>(user_data);
    if (h == nullptr || !_stream_attached(session, stream_id)) {
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    auto *src = static_cast<StreamingSource *>(source->ptr);
    vuro_http2_stream_t *rec = src->rec;
    // Small frames waste the link: wait (by deferring, so the pump can take
    // in the peer's WINDOW_UPDATE) until the connection window has room.
    if (length < kMinSendWindow &&
        nghttp2_session_get_remote_window_size(session) < static_cast<int32_t>(kMinSendWindow)) {
        if (!src->window_waiting) {
            src->window_waiting = true;
            src->window_waited_ms = 0;
            src->window_clock.start(h);
        } else {
            src->window_waited_ms += src->window_clock.step(h, kPollIntervalMs);
            if (src->window_waited_ms > kSendWindowWaitMs) {
                return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
            }
        }
        auto *w = static_cast<Http2Waiter *>(nghttp2_session_get_stream_user_data(session, stream_id));
        w->deferred = true;
        return NGHTTP2_ERR_DEFERRED;
    }
    src->window_waiting = false;

    uint32_t ask = length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length);
    int32_t got = src->read_fn(h, buf, ask, src->userdata);
    uint32_t c = got < 0 ? 0 : static_cast<uint32_t>(got);
    if (c > ask) {
        c = ask;
    }
    if (rec->bytes_provided + c < rec->file_size) {
        if (c == 0) {
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        rec->bytes_provided += c;
        return static_cast<ssize_t>(c);
    }
    uint32_t rest = rec->file_size - rec->bytes_provided;
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    rec->bytes_provided = rec->file_size;
    if (rest == 0) {
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    return static_cast<ssize_t>(rest);
}

// Submits the request under the session mutex (sending it at once unless the
// wait loop flushes) with the waiter as the stream's user data, and registers
// the waiter with the handle. Returns the stream id or a negative code.
int32_t _submit(Http2Handle *h, Http2Waiter *w, const HeaderList &headers, const nghttp2_data_provider *body,
                bool send_now) {
    Lock guard(h->sysdep, h->session_mutex);
    if (h->session == nullptr) {
        return VURO_STATE_SYS_DEPEND_NWK_CLOSED;
    }
    if (h->conn_error != VURO_STATE_SUCCESS) {
        return h->conn_error;
    }
    vuro_http2_stream_t *rec = w->rec;
    rec->response_arrived = 0;
    rec->status = 0;
    int32_t stream_id = nghttp2_submit_request(h->session, nullptr, headers.data(), headers.size(), body, w);
    if (stream_id < 0) {
        return http2::from_nghttp2(stream_id);
    }
    w->stream_id = stream_id;
    w->has_body = body != nullptr;
    w->next = h->waiters;
    h->waiters = w;
    if (body != nullptr) {
        port_trace("nghttp2_submit_request\r\n");
    }
    rec->response_timer = h->sysdep->core_sysdep_time();
    if (send_now) {
        int rv = http2::flush_locked(h);
        if (rv != 0) {
            return rv;
        }
    }
    return stream_id;
}

// Removes the waiter from its stream and from the handle.
void _detach_locked(Http2Handle *h, Http2Waiter *w) VURO_REQUIRES(h->session_mutex) {
    if (h->session != nullptr && w->stream_id > 0) {
        nghttp2_session_set_stream_user_data(h->session, w->stream_id, nullptr);
    }
    for (Http2Waiter **p = &h->waiters; *p != nullptr; p = &(*p)->next) {
        if (*p == w) {
            *p = w->next;
            break;
        }
    }
}

// What the waiter's state settles, or 1 while it must wait on.
int32_t _outcome_locked(Http2Handle *h, const Http2Waiter *w) VURO_REQUIRES(h->session_mutex) {
    const vuro_http2_stream_t *rec = w->rec;
    if (rec->response_arrived != 0 && rec->status != 200) {
        return VURO_STATE_HTTP2_STATUS_NOT_OK;
    }
    // A 200 counts only once the whole body went out: a server may answer
    // early and then reset the stream, which would leave the body cut short.
    if (rec->response_arrived != 0 && (!w->has_body || w->body_sent)) {
        return VURO_STATE_SUCCESS;
    }
    if (w->closed) {
        // The library closes a stream once its last frame is handed over; if
        // that frame was still held for sending when the connection failed,
        // the failure is the reason, not a reset.
        if (w->body_end_batched && h->conn_error != VURO_STATE_SUCCESS) {
            return h->conn_error;
        }
        return VURO_STATE_HTTP2_STREAM_RESET;
    }
    if (h->conn_error != VURO_STATE_SUCCESS) {
        return h->conn_error;
    }
    return 1;
}

// Waits until the request is settled (answer, reset, lost connection) or the
// response time-out has passed since the last DATA frame sent. With the
// handle's wake-up the pump wakes the wait as soon as the state changes (and
// it looks again every 20 ms); without one it polls: 1 ms after the request
// or a DATA frame, then twice as long each time, up to 20 ms. Elapsed time is
// summed from poll to poll (WaitClock), so a clock step in either direction
// changes the wait by a poll or so. With flush, the session's output is sent
// at every poll.
int32_t _wait_response(Http2Handle *h, Http2Waiter *w, bool flush) {
    int32_t result;
    uint64_t elapsed = 0;
    uint64_t total = 0;
    WaitClock clock;
    clock.start(h);
    uint32_t slept_ms = 0;
    uint32_t poll_ms = kFirstPollMs;
    uint64_t signals_seen = 0;
    for (;;) {
        {
            Lock guard(h->sysdep, h->session_mutex);
            if (h->wake != nullptr) {
                signals_seen = port_wake::signals(h->wake);
            }
            result = _outcome_locked(h, w);
            if (result <= 0) {
                break;
            }
            const uint64_t step = clock.step(h, slept_ms);
            elapsed += step;
            total += step;
            if (w->deadline_ms != 0 && total > w->deadline_ms) {
                result = VURO_STATE_HTTP2_UPLOAD_DEADLINE;
                break;
            }
            if (w->timer_restarted) {
                w->timer_restarted = false;
                elapsed = 0;
                poll_ms = kFirstPollMs;
            }
            if (elapsed > h->response_timeout_ms) {
                result = VURO_STATE_HTTP2_RSP_TIMEOUT;
                break;
            }
            if (flush) {
                if (w->deferred) {
                    w->deferred = false;
                    nghttp2_session_resume_data(h->session, w->stream_id);
                }
                int rv = http2::flush_locked(h);
                if (rv != 0) {
                    result = rv;
                    break;
                }
            }
        }
        if (h->wake != nullptr) {
            port_wake::wait(h->wake, signals_seen, kPollIntervalMs);
            slept_ms = kPollIntervalMs;
            continue;
        }
        h->sysdep->core_sysdep_sleep(poll_ms);
        slept_ms = poll_ms;
        poll_ms = poll_ms * 2 < kPollIntervalMs ? poll_ms * 2 : kPollIntervalMs;
    }
    Lock guard(h->sysdep, h->session_mutex);
    _detach_locked(h, w);
    return result;
}

// Submits and waits; the waiter is detached again whatever happens.
int32_t _request(Http2Handle *h, vuro_http2_stream_t *rec, const HeaderList &headers,
                 const nghttp2_data_provider *body, bool send_now, int32_t *stream_id_out = nullptr,
                 uint64_t deadline_ms = 0) {
    Http2Waiter w{};
    w.rec = rec;
    w.deadline_ms = deadline_ms;
    int32_t stream_id = _submit(h, &w, headers, body, send_now);
    if (stream_id < 0) {
        Lock guard(h->sysdep, h->session_mutex);
        _detach_locked(h, &w);
        return stream_id;
    }
    if (stream_id_out != nullptr) {
        Lock guard(h->sysdep, h->session_mutex);
        *stream_id_out = stream_id;
    }
    return _wait_response(h, &w, !send_now);
}

// A request on an open stream: the send operations (with their body and, for
// the streaming send, the upload id) and the close share these headers.
int32_t _stream_request(vuro_http2_stream_t *rec, const char *path_prefix, const char *content_length,
                        const char *upload_id, const vuro_http2_headers_t *extra,
                        const nghttp2_data_provider *body) {
    Http2Handle *h = _connection_of(rec);
    char path[VURO_HTTP2_PATH_MAXLEN + 1];
    if (!_build_path(path, path_prefix, rec->path)) {
        return VURO_STATE_USER_INPUT_OUT_RANGE;
    }
    HeaderList headers;
    headers.add_request(path, h->host);
    headers.add("x-data-stream-id", rec->data_stream_id);
    headers.add_sdk();
    if (upload_id != nullptr) {
        headers.add("x-file-upload-id", upload_id);
    }
    headers.add("content-length", content_length);
    headers.add_extra(extra, extra != nullptr && extra->count <= kOtherMaxExtra);
    // A request without a body goes out at once; a body is sent by the wait
    // loop, within a total deadline that grows with its size.
    uint64_t deadline_ms = 0;
    if (body != nullptr && h->upload_min_rate != 0) {
        uint64_t size = 0;
        core_str2uint64(content_length, static_cast<uint32_t>(std::strlen(content_length)), &size);
        deadline_ms = h->upload_base_ms + size * 1000u / h->upload_min_rate;
    }
    return _request(h, rec, headers, body, body == nullptr, nullptr, deadline_ms);
}

}  // namespace

bool http2::waiters_settled_locked(Http2Handle *h) {
    for (const Http2Waiter *w = h->waiters; w != nullptr; w = w->next) {
        if (_outcome_locked(h, w) > 0) {
            return false;
        }
    }
    return true;
}

void http2::resume_deferred_locked(Http2Handle *h) {
    for (Http2Waiter *w = h->waiters; w != nullptr; w = w->next) {
        if (w->deferred) {
            w->deferred = false;
            nghttp2_session_resume_data(h->session, w->stream_id);
        }
    }
}

void http2::stream_capture_header(vuro_http2_stream_t *rec, const uint8_t *name, size_t namelen,
                                  const uint8_t *value, size_t valuelen) {
    auto is = [&](const char *expected) {
        size_t n = std::strlen(expected);
        return namelen == n && std::memcmp(name, expected, n) == 0;
    };
    const char *text = reinterpret_cast<const char *>(value);  // terminated by the library
    uint32_t len = valuelen > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(valuelen);
    vuro_sysdep_portfile_t *sysdep = http2::sysdep();
    if (is(":status")) {
        core_str2uint(text, len, &rec->status);
    } else if (is("x-data-stream-id")) {
        core_strdup(sysdep, &rec->data_stream_id, text, HTTP2_MODULE_NAME);
    } else if (is("x-file-upload-id")) {
        core_strdup(sysdep, &rec->upload_id, text, HTTP2_MODULE_NAME);
    } else if (is("x-file-store-id")) {
        core_strdup(sysdep, &rec->store_id, text, HTTP2_MODULE_NAME);
    } else if (is("x-file-crc64ecma")) {
        core_strdup(sysdep, &rec->crc64, text, HTTP2_MODULE_NAME);
    } else if (is("x-next-append-position")) {
        core_str2uint(text, len, &rec->next_append_position);
    }
}

extern "C" int32_t vuro_http2_open_stream(vuro_http2_stream_t *rec, const vuro_http2_headers_t *extra) {
    if (rec == nullptr || rec->http2_handle == nullptr || rec->path == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    Http2Handle *h = _connection_of(rec);
    if (h->product_key == nullptr || h->device_name == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    char sign[CORE_AUTH_SIGN_LEN + 1];
    int32_t res = http2::auth_sign(h, sign);
    if (res < 0) {
        return res;
    }
    size_t pk_len = std::strlen(h->product_key);
    size_t dn_len = std::strlen(h->device_name);
    char path[VURO_HTTP2_PATH_MAXLEN + 1];
    if (pk_len + dn_len > kClientIdMax || !_build_path(path, "/stream/open/", rec->path)) {
        return VURO_STATE_HTTP2_PATH_TOO_LONG;
    }
    char client_id[kClientIdMax + 2];
    std::snprintf(client_id, sizeof(client_id), "%s.%s", h->product_key, h->device_name);

    HeaderList headers;
    headers.add_request(path, h->host);
    headers.add("x-auth-name", "devicename");
    headers.add("x-auth-param-client-id", client_id);
    headers.add("x-auth-param-signmethod", "hmacsha256");
    headers.add("x-auth-param-product-key", h->product_key);
    headers.add("x-auth-param-device-name", h->device_name);
    headers.add(HTTP2_AUTH_SIGN_HEADER, sign);
    headers.add_sdk();
    headers.add("content-length", "0");
    headers.add_extra(extra, extra != nullptr && extra->count < kOpenMaxExtra);

    Lock stream_guard(h->sysdep, h->stream_mutex);
    return _request(h, rec, headers, nullptr, true, &rec->h2_stream_id);
}

extern "C" int32_t vuro_http2_send_data(vuro_http2_stream_t *rec, const uint8_t *data, uint32_t data_len,
                                        const vuro_http2_headers_t *extra) {
    if (rec == nullptr || data == nullptr || rec->http2_handle == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    if (data_len == 0) {
        return VURO_STATE_USER_INPUT_OUT_RANGE;
    }
    if (rec->data_stream_id == nullptr || rec->path == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    char content_length[11] = {0};
    core_uint2str(data_len, content_length, nullptr);
    BufferSource src = {data, data_len};
    nghttp2_data_provider body;
    body.source.ptr = &src;
    body.read_callback = _buffer_read;
    return _stream_request(rec, "/stream/send/", content_length, nullptr, extra, &body);
}

extern "C" int32_t vuro_http2_close_stream(vuro_http2_stream_t *rec, const vuro_http2_headers_t *extra) {
    if (rec == nullptr || rec->http2_handle == nullptr || rec->data_stream_id == nullptr ||
        rec->path == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    return _stream_request(rec, "/stream/close/", "0", nullptr, extra, nullptr);
}

// ---- File upload ----
extern "C" vuro_http2_stream_t *vuro_http2_fileupload_init(void *handle) {
    vuro_sysdep_portfile_t *sysdep = http2::sysdep();
    if (handle == nullptr || sysdep == nullptr) {
        return nullptr;
    }
    auto *rec = static_cast<vuro_http2_stream_t *>(
        sysdep->core_sysdep_malloc(sizeof(vuro_http2_stream_t), HTTP2_MODULE_NAME));
    if (rec == nullptr) {
        return nullptr;
    }
    std::memset(rec, 0, sizeof(*rec));
    rec->http2_handle = handle;
    rec->path = VURO_HTTP2_FILEUPLOAD_PATH;
    return rec;
}

extern "C" int32_t vuro_http2_fileupload_setopt(vuro_http2_stream_t *rec,
                                                vuro_http2_fileupload_option_t option, void *data) {
    if (rec == nullptr || data == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    vuro_sysdep_portfile_t *sysdep = http2::sysdep();
    switch (option) {
        case VURO_H2FILEOPT_FILE_NAME:
            return core_strdup(sysdep, &rec->file_name, static_cast<const char *>(data), HTTP2_MODULE_NAME) <
                           0
                       ? VURO_STATE_SYS_DEPEND_MALLOC_FAILED
                       : VURO_STATE_SUCCESS;
        case VURO_H2FILEOPT_UPLOAD_ID:
            return core_strdup(sysdep, &rec->upload_id, static_cast<const char *>(data), HTTP2_MODULE_NAME) <
                           0
                       ? VURO_STATE_SYS_DEPEND_MALLOC_FAILED
                       : VURO_STATE_SUCCESS;
        case VURO_H2FILEOPT_OVERWRITE:
            rec->file_overwrite = *static_cast<uint8_t *>(data);
            return VURO_STATE_SUCCESS;
        case VURO_H2FILEOPT_FILE_SIZE:
            rec->file_size = *static_cast<uint32_t *>(data);
            return VURO_STATE_SUCCESS;
        default:
            return VURO_STATE_USER_INPUT_OUT_RANGE;
    }
}

extern "C" int32_t vuro_http2_fileupload_open_stream(vuro_http2_stream_t *rec) {
    if (rec == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    if (rec->file_name == nullptr) {
        return VURO_STATE_HTTP2_FILE_PARAM_MISSING;
    }
    vuro_http2_header_kv_t kv[2] = {{"x-file-name", rec->file_name}, {"x-file-overwrite", "0"}};
    if (rec->file_overwrite == 1) {
        kv[1].value = "1";
    } else if (rec->upload_id != nullptr) {
        kv[1] = {"x-file-upload-id", rec->upload_id};
    }
    vuro_http2_headers_t extra = {kv, 2};
    return vuro_http2_open_stream(rec, &extra);
}

extern "C" int32_t vuro_http2_fileupload_send_data(vuro_http2_stream_t *rec, const uint8_t *data,
                                                   uint32_t data_len) {
    if (rec == nullptr || data == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    if (data_len == 0) {
        return VURO_STATE_USER_INPUT_OUT_RANGE;
    }
    if (rec->upload_id == nullptr) {
        return VURO_STATE_HTTP2_FILE_PARAM_MISSING;
    }
    vuro_http2_header_kv_t kv[1] = {{"x-file-upload-id", rec->upload_id}};
    vuro_http2_headers_t extra = {kv, 1};
    return vuro_http2_send_data(rec, data, data_len, &extra);
}

extern "C" int32_t vuro_http2_fileupload_send_data2(vuro_http2_stream_t *rec, vuro_http2_read_fn_t read_fn,
                                                    void *userdata) {
    if (rec == nullptr || read_fn == nullptr || rec->http2_handle == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    if (rec->file_size == 0) {
        return VURO_STATE_USER_INPUT_OUT_RANGE;
    }
    if (rec->data_stream_id == nullptr || rec->path == nullptr || rec->upload_id == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    char content_length[11] = {0};
    core_uint2str(rec->file_size, content_length, nullptr);
    // Every call sends the whole file_size bytes it announces.
    rec->bytes_provided = 0;
    StreamingSource src = {rec, read_fn, userdata, false, 0, WaitClock()};
    nghttp2_data_provider body;
    body.source.ptr = &src;
    body.read_callback = _streaming_read;
    return _stream_request(rec, "/stream/send/", content_length, rec->upload_id, nullptr, &body);
}

extern "C" int32_t vuro_http2_fileupload_close_stream(vuro_http2_stream_t *rec) {
    if (rec == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    if (rec->upload_id == nullptr) {
        return VURO_STATE_HTTP2_FILE_PARAM_MISSING;
    }
    vuro_http2_header_kv_t kv[1] = {{"x-file-upload-id", rec->upload_id}};
    vuro_http2_headers_t extra = {kv, 1};
    return vuro_http2_close_stream(rec, &extra);
}

extern "C" int32_t vuro_http2_fileupload_deinit(vuro_http2_stream_t **rec) {
    if (rec == nullptr || *rec == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    vuro_http2_stream_t *r = *rec;
    *rec = nullptr;
    vuro_sysdep_portfile_t *sysdep = http2::sysdep();
    for (char **text : {&r->data_stream_id, &r->file_name, &r->upload_id, &r->store_id, &r->crc64}) {
        if (*text != nullptr) {
            sysdep->core_sysdep_free(*text);
        }
    }
    sysdep->core_sysdep_free(r);
    return VURO_STATE_SUCCESS;
}
