// SPDX-License-Identifier: Apache-2.0
// HTTP/2 connection: TLS through the system table's network entries, one
// client session of the HTTP/2 library on top, the receive pump, keep-alive
// pings and the request signature.
//
// Locking. Four mutexes of the system table per handle:
//   session - every call into the library (submit, send, mem_recv) and every
//             field the library callbacks touch (stream records, ping count,
//             last frame sent);
//   send    - around each network send;
//   recv    - around each network receive;
//   stream  - serialises stream opening.
// Order: session, then send, then recv. Replacing or closing the network
// handle holds both send and recv. The pump reads the network with only recv
// held, then feeds the bytes to the library under the session mutex; so a
// stream thread never sits behind a pump that blocks in a receive, neither to
// reach the session nor to send. A send and a receive may run at once: the
// network layer (the TLS adapter serialises its calls into one context)
// allows one of each at a time.
#include "vuro_http2.h"

#include <nghttp2/nghttp2.h>

#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "core_auth.h"
#include "core_log.h"
#include "core_string.h"
#include "http2_internal.h"
#include "port_trace.h"

using vuro_core::Lock;

namespace {

std::atomic<vuro_sysdep_portfile_t *> g_http2_sysdep{nullptr};

constexpr uint32_t kDefaultConnectTimeoutMs = 10000;
constexpr uint32_t kDefaultRecvTimeoutMs = 20;
constexpr uint32_t kDefaultSendTimeoutMs = 5000;
constexpr uint32_t kDefaultResponseTimeoutMs = 10000;
constexpr uint32_t kDefaultUploadBaseMs = 30000;
constexpr uint32_t kDefaultUploadMinRate = 16384;
constexpr uint32_t kDefaultPingIntervalMs = 60000;
// Once every stream operation has its answer, the pump's receives wait in
// slices of this length for a while, checking between them for a disconnect.
constexpr uint32_t kCloseCheckMs = 1;
constexpr uint32_t kSettledSliceBudgetMs = 100;
constexpr uint32_t kMaxFramesPerPump = 64;
constexpr uint8_t kMaxOutstandingPings = 3;
constexpr size_t kPumpBufferSize = 4096;
constexpr uint8_t kFrameHeaderSize = 9;
// DATA frames whose header and payload fit one TLS record of 16384 bytes: a
// full-size frame would leave a 9-byte tail record behind every frame, and
// such tails stall on the peer's delayed acknowledgement.
constexpr ssize_t kDataFrameMax = 16384 - 9;
// Frames the library produces in one send are handed to the network together,
// up to this much at a time (four full DATA frames): one network send, and
// with TLS one socket write, instead of one per frame.
constexpr uint32_t kOutBatchSize = 4 * 16384;
// One DATA frame's two trace lines.
constexpr size_t kTraceLineMax = 128;

// ---- Memory of the library: the table's allocator with a size header ----
// The header keeps the block size so that realloc can copy the old contents.
constexpr size_t kMemHeader = alignof(std::max_align_t) > 8 ? alignof(std::max_align_t) : 8;

void *_h2_malloc(size_t size, void *ud) {
    auto *sysdep = static_cast<vuro_sysdep_portfile_t *>(ud);
    if (size > UINT32_MAX - kMemHeader) {
        return nullptr;
    }
    auto *block = static_cast<uint8_t *>(
        sysdep->core_sysdep_malloc(static_cast<uint32_t>(size + kMemHeader), HTTP2_MODULE_NAME));
    if (block == nullptr) {
        return nullptr;
    }
    uint32_t stored = static_cast<uint32_t>(size);
    std::memcpy(block, &stored, sizeof(stored));
    return block + kMemHeader;
}

void _h2_free(void *ptr, void *ud) {
    if (ptr == nullptr) {
        return;
    }
    auto *sysdep = static_cast<vuro_sysdep_portfile_t *>(ud);
    sysdep->core_sysdep_free(static_cast<uint8_t *>(ptr) - kMemHeader);
}

void *_h2_calloc(size_t nmemb, size_t size, void *ud) {
    if (size != 0 && nmemb > SIZE_MAX / size) {
        return nullptr;
    }
    void *p = _h2_malloc(nmemb * size, ud);
    if (p != nullptr) {
        std::memset(p, 0, nmemb * size);
    }
    return p;
}

void *_h2_realloc(void *ptr, size_t size, void *ud) {
    if (ptr == nullptr) {
        return _h2_malloc(size, ud);
    }
    void *fresh = _h2_malloc(size, ud);
    if (fresh == nullptr) {
        return nullptr;  // the old block stays valid
    }
    uint32_t old_size = 0;
    std::memcpy(&old_size, static_cast<uint8_t *>(ptr) - kMemHeader, sizeof(old_size));
    std::memcpy(fresh, ptr, old_size < size ? old_size : size);
    _h2_free(ptr, ud);
    return fresh;
}

// ---- Helpers ----
Http2Handle *_as_handle(void *h) {
    return static_cast<Http2Handle *>(h);
}

void _release_text(vuro_sysdep_portfile_t *sysdep, char **text) {
    if (*text != nullptr) {
        sysdep->core_sysdep_free(*text);
        *text = nullptr;
    }
}

int32_t _copy_text(vuro_sysdep_portfile_t *sysdep, char **dest, const char *src) {
    if (core_strdup(sysdep, dest, src, HTTP2_MODULE_NAME) < 0) {
        return VURO_STATE_SYS_DEPEND_MALLOC_FAILED;
    }
    return VURO_STATE_SUCCESS;
}

// Trace of the library's frames on standard output.
const char *_frame_type_name(uint8_t type) {
    switch (type) {
        case NGHTTP2_RST_STREAM:
            return "RST_STREAM";
        case NGHTTP2_SETTINGS:
            return "SETTINGS";
        case NGHTTP2_PING:
            return "PING";
        default:
            return nullptr;
    }
}

// Writes the trace lines held for the DATA frames of the current batch.
void _trace_flush(Http2Handle *h) VURO_REQUIRES(h->session_mutex) {
    if (h->trace_len > 0) {
        port_trace("%s", h->trace_text);
        h->trace_len = 0;
    }
}

void _trace_data_frame(Http2Handle *h, const nghttp2_frame *frame) VURO_REQUIRES(h->session_mutex) {
    if (port_trace_on() == 0) {
        return;
    }
    char line[kTraceLineMax];
    int n = std::snprintf(
        line, sizeof(line),
        "ng_on_frame_send_callback, type = %d, stream_id [%d]\r\n[INFO] C ---------> S (DATA) len = %d\r\n",
        frame->hd.type, frame->hd.stream_id, static_cast<int>(frame->hd.length));
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(line)) {
        return;
    }
    if (h->trace_len + static_cast<uint32_t>(n) >= sizeof(h->trace_text)) {
        _trace_flush(h);
    }
    std::memcpy(h->trace_text + h->trace_len, line, static_cast<size_t>(n) + 1);
    h->trace_len += static_cast<uint32_t>(n);
}

// ---- Network I/O ----
// One network send within the send time-out: what went out (0: nothing), or
// NGHTTP2_ERR_CALLBACK_FAILURE when the network failed.
ssize_t _network_send(Http2Handle *h, const uint8_t *data, size_t length) {
    uint32_t len = length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length);
    int32_t res;
    {
        Lock send_guard(h->sysdep, h->send_mutex);
        if (h->network == nullptr) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        res = h->sysdep->core_sysdep_network_send(h->network, data, len, h->send_timeout_ms, nullptr);
    }
    if (res >= 0 && static_cast<uint32_t>(res) < len) {
        h->send_waited_ms.fetch_add(h->send_timeout_ms);
    }
    return res < 0 ? NGHTTP2_ERR_CALLBACK_FAILURE : res;
}

// Sends what the batch holds: 0 once it is all out, 1 when the network took
// nothing within the send time-out (the rest stays for the next flush),
// NGHTTP2_ERR_CALLBACK_FAILURE when the network failed. A body whose last
// frame was batched counts as sent once the batch is out.
int _flush_batch(Http2Handle *h) VURO_REQUIRES(h->session_mutex) {
    _trace_flush(h);
    while (h->out_len > h->out_off) {
        ssize_t res = _network_send(h, h->out_buf + h->out_off, h->out_len - h->out_off);
        if (res < 0) {
            h->out_len = h->out_off = 0;
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        if (res == 0) {
            h->out_blocked = true;
            return 1;
        }
        h->out_off += static_cast<uint32_t>(res);
    }
    h->out_len = h->out_off = 0;
    for (Http2Waiter *w = h->waiters; w != nullptr; w = w->next) {
        if (w->body_end_batched) {
            w->body_end_batched = false;
            w->body_sent = true;
            h->wake_wanted = true;
        }
    }
    return 0;
}

ssize_t _send_callback(nghttp2_session *, const uint8_t *data, size_t length, int, void *user_data) {
    Http2Handle *h = _as_handle(user_data);
    h->session_mutex.assert_held();  // the library calls it inside flush_locked
    if (length == 0) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    ssize_t res;
    if (h->out_buf != nullptr && length <= kOutBatchSize) {
        uint8_t *out = http2::batch_room_locked(h, length);
        if (out == nullptr) {
            return h->out_blocked ? NGHTTP2_ERR_WOULDBLOCK : NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        std::memcpy(out, data, length);
        res = static_cast<ssize_t>(length);
    } else {
        // Too long for the batch: what the batch holds goes first.
        if (h->out_len > 0) {
            int flushed = _flush_batch(h);
            if (flushed != 0) {
                return flushed < 0 ? NGHTTP2_ERR_CALLBACK_FAILURE : NGHTTP2_ERR_WOULDBLOCK;
            }
        }
        res = _network_send(h, data, length);
    }
    if (res == 0) {
        return NGHTTP2_ERR_WOULDBLOCK;  // nothing went out within the send time-out: kept for the next flush
    }
    return res;
}

// Receives are sized to what is certainly on its way: the rest of the
// current frame header, or of the current frame's payload (at most len). A
// receive returns early only once its whole length is in, so asking for more
// than the peer sent (a 13-byte WINDOW_UPDATE against a 4 KiB buffer) would
// hold every small frame for the whole receive time-out. With drain, the
// receive only takes what is already there (waiting at most 1 ms). Negative
// when the network is gone.
int32_t _network_receive(Http2Handle *h, uint8_t *buf, uint32_t len, bool drain) {
    uint32_t want = h->rx_payload_left > 0 ? (h->rx_payload_left < len ? h->rx_payload_left : len)
                                           : static_cast<uint32_t>(kFrameHeaderSize - h->rx_head_have);
    const uint32_t timeout = drain ? kCloseCheckMs : h->recv_timeout_ms;
    const bool sliced = h->rx_slice_budget_ms > 0 && timeout > kCloseCheckMs;
    const uint32_t slice = sliced ? kCloseCheckMs : timeout;
    uint32_t waited = 0;
    int32_t res;
    for (;;) {
        {
            Lock recv_guard(h->sysdep, h->recv_mutex);
            if (h->network == nullptr || h->closing.load()) {
                return VURO_STATE_HTTP2_RECV_FAILED;
            }
            res = h->sysdep->core_sysdep_network_recv(h->network, buf, want, slice, nullptr);
        }
        if (res != 0 || !sliced) {
            break;
        }
        waited += slice;
        h->rx_slice_budget_ms = h->rx_slice_budget_ms > slice ? h->rx_slice_budget_ms - slice : 0;
        if (waited >= timeout || h->rx_slice_budget_ms == 0) {
            break;
        }
    }
    if (res < 0) {
        return VURO_STATE_HTTP2_RECV_FAILED;
    }
    uint32_t n = static_cast<uint32_t>(res) < want ? static_cast<uint32_t>(res) : want;
    if (h->rx_payload_left > 0) {
        h->rx_payload_left -= n;
    } else {
        std::memcpy(h->rx_head + h->rx_head_have, buf, n);
        h->rx_head_have = static_cast<uint8_t>(h->rx_head_have + n);
        if (h->rx_head_have == kFrameHeaderSize) {
            h->rx_head_have = 0;
            h->rx_payload_left = (static_cast<uint32_t>(h->rx_head[0]) << 16) |
                                 (static_cast<uint32_t>(h->rx_head[1]) << 8) | h->rx_head[2];
        }
    }
    return static_cast<int32_t>(n);
}

// ---- Frame callbacks: the library makes them inside the calls the layer makes under the
// session mutex ----
int _on_frame_send(nghttp2_session *session, const nghttp2_frame *frame, void *user_data) {
    Http2Handle *h = _as_handle(user_data);
    h->session_mutex.assert_held();
    uint64_t now = h->sysdep->core_sysdep_time();
    h->last_frame_sent_ms = now;
    // A body goes out as one DATA frame per TLS record: the two trace lines
    // of the frames of one batch are written (and flushed) together.
    if (frame->hd.type == NGHTTP2_DATA) {
        _trace_data_frame(h, frame);
    } else {
        _trace_flush(h);
        port_trace("ng_on_frame_send_callback, type = %d, stream_id [%d]\r\n", frame->hd.type,
                   frame->hd.stream_id);
    }
    switch (frame->hd.type) {
        case NGHTTP2_DATA: {
            auto *w = static_cast<Http2Waiter *>(
                nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
            if (w != nullptr) {
                w->rec->response_timer = now;
                w->timer_restarted = true;
                // Called once the whole frame is with the network: the body is
                // out only when its last frame is.
                if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
                    if (h->out_len > 0) {
                        w->body_end_batched = true;  // out with the batch
                    } else {
                        w->body_sent = true;
                        h->wake_wanted = true;
                    }
                }
            }
            break;
        }
        case NGHTTP2_HEADERS:
            port_trace("[INFO] C ---------> S (HEADERS) stream_id [%d]\r\n", frame->hd.stream_id);
            for (size_t i = 0; i < frame->headers.nvlen; i++) {
                const nghttp2_nv &nv = frame->headers.nva[i];
                // The signature is a credential: it never reaches the trace.
                if (nv.namelen == std::strlen(HTTP2_AUTH_SIGN_HEADER) &&
                    std::memcmp(nv.name, HTTP2_AUTH_SIGN_HEADER, nv.namelen) == 0) {
                    continue;
                }
                port_trace("> %.*s: %.*s\r\n", static_cast<int>(nv.namelen),
                           reinterpret_cast<const char *>(nv.name), static_cast<int>(nv.valuelen),
                           reinterpret_cast<const char *>(nv.value));
            }
            break;
        case NGHTTP2_RST_STREAM:
        case NGHTTP2_PING:
            port_trace("[INFO] C ---------> S (%s)\r\n", _frame_type_name(frame->hd.type));
            break;
        case NGHTTP2_SETTINGS:
            port_trace("[INFO] C ---------> S (SETTINGS) \r\n");
            break;
        case NGHTTP2_GOAWAY:
            port_trace("[INFO] C ---------> S (GOAWAY) code = %d\r\n",
                       static_cast<int>(frame->goaway.error_code));
            break;
        case NGHTTP2_WINDOW_UPDATE:
            port_trace("[INFO] C ---------> S (WINDOW_UPDATE) window_size_inc = %d\r\n",
                       frame->window_update.window_size_increment);
            break;
        default:
            break;
    }
    return 0;
}

int _on_frame_recv(nghttp2_session *session, const nghttp2_frame *frame, void *user_data) {
    Http2Handle *h = _as_handle(user_data);
    h->session_mutex.assert_held();
    port_trace("ng_on_frame_recv_callback, type = %d, stream_id [%d]\r\n", frame->hd.type,
               frame->hd.stream_id);
    switch (frame->hd.type) {
        case NGHTTP2_DATA:
            port_trace("[INFO] C <--------- S (DATA)\r\n");
            if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
                port_trace("end stream flag\r\n");
            }
            break;
        case NGHTTP2_HEADERS: {
            port_trace("[INFO] C <--------- S (HEADERS END)\r\n");
            auto *w = static_cast<Http2Waiter *>(
                nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
            if (w != nullptr) {
                w->rec->response_arrived = 1;
                h->wake_wanted = true;
            }
            break;
        }
        case NGHTTP2_RST_STREAM:
        case NGHTTP2_PING:
            port_trace("[INFO] C <--------- S (%s)\r\n", _frame_type_name(frame->hd.type));
            break;
        case NGHTTP2_SETTINGS:
            port_trace("[INFO] C <--------- S (SETTINGS)\r\n");
            if (h->pings_outstanding > 0) {
                h->pings_outstanding--;
            }
            break;
        case NGHTTP2_GOAWAY:
            port_trace("[INFO] C <--------- S (GOAWAY) code = %d\r\n",
                       static_cast<int>(frame->goaway.error_code));
            break;
        case NGHTTP2_WINDOW_UPDATE:
            port_trace("[INFO] C <--------- S (WINDOW_UPDATE) window_size_inc = %d\r\n",
                       frame->window_update.window_size_increment);
            // A body that deferred itself for want of window goes on now (the
            // pump flushes once the received bytes are processed), not at
            // its sender's next poll.
            http2::resume_deferred_locked(h);
            break;
        default:
            break;
    }
    return 0;
}

int _on_begin_headers(nghttp2_session *, const nghttp2_frame *frame, void *) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
        port_trace("[INFO] C <--------- S (HEADERS BEGIN) stream_id [%d]\n", frame->hd.stream_id);
    }
    return 0;
}

int _on_header(nghttp2_session *session, const nghttp2_frame *frame, const uint8_t *name, size_t namelen,
               const uint8_t *value, size_t valuelen, uint8_t, void *) {
    if (frame->hd.type != NGHTTP2_HEADERS) {
        return 0;
    }
    port_trace("< %.*s: %.*s\n", static_cast<int>(namelen), reinterpret_cast<const char *>(name),
               static_cast<int>(valuelen), reinterpret_cast<const char *>(value));
    auto *w = static_cast<Http2Waiter *>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    if (w != nullptr) {
        http2::stream_capture_header(w->rec, name, namelen, value, valuelen);
    }
    return 0;
}

int _on_data_chunk_recv(nghttp2_session *session, uint8_t, int32_t stream_id, const uint8_t *data, size_t len,
                        void *user_data) {
    Http2Handle *h = _as_handle(user_data);
    h->session_mutex.assert_held();
    port_trace("[INFO] C <--------- S (DATA chunk) stream_id [%d] : %d bytes : %.*s\n", stream_id,
               static_cast<int>(len), static_cast<int>(len), reinterpret_cast<const char *>(data));
    // Hand the credit straight back; the flush follows once the library has
    // finished processing the received bytes (it must not send from a callback).
    int32_t inc = len > INT32_MAX ? INT32_MAX : static_cast<int32_t>(len);
    if (inc > 0) {
        nghttp2_submit_window_update(session, NGHTTP2_FLAG_NONE, 0, inc);
        nghttp2_submit_window_update(session, NGHTTP2_FLAG_NONE, stream_id, inc);
        h->flush_wanted = true;
    }
    return 0;
}

// A reset by the server, a GOAWAY that excludes the stream or our own reset
// (a body that cannot be delivered) all end here: the waiting operation
// learns at once instead of at its response time-out.
int _on_stream_close(nghttp2_session *session, int32_t stream_id, uint32_t, void *user_data) {
    Http2Handle *h = _as_handle(user_data);
    h->session_mutex.assert_held();
    auto *w = static_cast<Http2Waiter *>(nghttp2_session_get_stream_user_data(session, stream_id));
    if (w != nullptr) {
        w->closed = true;
        h->wake_wanted = true;
    }
    return 0;
}

ssize_t _data_frame_length(nghttp2_session *, uint8_t, int32_t, int32_t, int32_t, uint32_t, void *) {
    return kDataFrameMax;  // the library lowers it to what the windows allow
}

// ---- Keep-alive ----
void _keepalive(Http2Handle *h) {
    if (h->ping_enabled == 0) {
        return;
    }
    Lock session_guard(h->sysdep, h->session_mutex);
    if (h->session == nullptr) {
        return;
    }
    uint64_t now = h->sysdep->core_sysdep_time();
    if (now - h->last_frame_sent_ms < h->ping_interval_ms) {
        return;
    }
    if (nghttp2_submit_ping(h->session, NGHTTP2_FLAG_NONE, nullptr) == 0) {
        h->pings_outstanding++;
    }
    (void)http2::flush_locked(h);
}

}  // namespace

// ---- Shared with the stream operations ----
vuro_sysdep_portfile_t *http2::sysdep(void) {
    return g_http2_sysdep.load();
}

int32_t http2::auth_sign(Http2Handle *h, char sign[CORE_AUTH_SIGN_LEN + 1]) {
    const char *args[] = {h->product_key, h->device_name, h->device_name, h->product_key};
    char *sign_text = nullptr;
    int32_t res = core_sprintf(h->sysdep, &sign_text, "clientId%s.%sdeviceName%sproductKey%s", args, 4,
                               HTTP2_MODULE_NAME);
    if (res < 0) {
        return res;
    }
    uint8_t digest[CORE_SHA256_DIGEST_LENGTH] = {0};
    const char *secret = h->device_secret != nullptr ? h->device_secret : "";
    core_hmac_sha256(reinterpret_cast<const uint8_t *>(sign_text),
                     static_cast<uint32_t>(std::strlen(sign_text)), reinterpret_cast<const uint8_t *>(secret),
                     static_cast<uint32_t>(std::strlen(secret)), digest);
    std::memset(sign, 0, CORE_AUTH_SIGN_LEN + 1);
    core_hex2str(digest, CORE_SHA256_DIGEST_LENGTH, sign, 0);
    h->sysdep->core_sysdep_free(sign_text);
    return VURO_STATE_SUCCESS;
}

int32_t http2::from_nghttp2(int rv) {
    if (rv >= 0) {
        return rv;
    }
    switch (rv) {
        case NGHTTP2_ERR_NOMEM:
            return VURO_STATE_SYS_DEPEND_MALLOC_FAILED;
        case NGHTTP2_ERR_CALLBACK_FAILURE:  // what the send callback answers when the network fails
            return VURO_STATE_SYS_DEPEND_NWK_SEND_ERR;
        default:
            return VURO_STATE_HTTP2_SESSION_FAILED;
    }
}

void http2::wake_waiters_locked(Http2Handle *h) {
    if (h->wake_wanted || h->conn_error != VURO_STATE_SUCCESS) {
        h->wake_wanted = false;
        if (h->wake != nullptr && h->waiters != nullptr) {
            port_wake::signal(h->wake);
        }
    }
}

int32_t http2::flush_locked(Http2Handle *h) {
    h->flush_wanted = false;
    h->out_blocked = false;
    int rv = h->out_len > 0 ? _flush_batch(h) : 0;
    if (rv == 0) {
        rv = nghttp2_session_send(h->session);
    }
    if (rv == 0 && !h->out_blocked) {
        rv = _flush_batch(h);
    }
    _trace_flush(h);
    return from_nghttp2(rv > 0 ? 0 : rv);
}

uint8_t *http2::batch_room_locked(Http2Handle *h, size_t length) {
    if (h->out_buf == nullptr || length > kOutBatchSize) {
        return nullptr;
    }
    if (h->out_len + length > kOutBatchSize && _flush_batch(h) != 0) {
        return nullptr;
    }
    uint8_t *room = h->out_buf + h->out_len;
    h->out_len += static_cast<uint32_t>(length);
    return room;
}

bool http2::output_pending_locked(Http2Handle *h) {
    return h->out_len > 0 || nghttp2_session_want_write(h->session) != 0;
}

// ---- Public functions ----
// Set-up and teardown: no other thread holds the handle.
extern "C" void *vuro_http2_init(void) VURO_NO_THREAD_SAFETY_ANALYSIS {
    vuro_sysdep_portfile_t *sysdep = vuro_sysdep_get_portfile();
    if (sysdep == nullptr) {
        return nullptr;
    }
    g_http2_sysdep.store(sysdep);
    auto *h = static_cast<Http2Handle *>(sysdep->core_sysdep_malloc(sizeof(Http2Handle), HTTP2_MODULE_NAME));
    if (h == nullptr) {
        return nullptr;
    }
    std::memset(static_cast<void *>(h), 0, sizeof(Http2Handle));
    h->sysdep = sysdep;
    h->connect_timeout_ms = kDefaultConnectTimeoutMs;
    h->recv_timeout_ms = kDefaultRecvTimeoutMs;
    h->send_timeout_ms = kDefaultSendTimeoutMs;
    h->response_timeout_ms = kDefaultResponseTimeoutMs;
    h->upload_base_ms = kDefaultUploadBaseMs;
    h->upload_min_rate = kDefaultUploadMinRate;
    h->ping_enabled = 1;
    h->ping_interval_ms = kDefaultPingIntervalMs;
    h->last_frame_sent_ms = sysdep->core_sysdep_time();
    h->wake = port_wake::create(sysdep);
    if (!h->session_mutex.init(sysdep) || !h->recv_mutex.init(sysdep) || !h->send_mutex.init(sysdep) ||
        !h->stream_mutex.init(sysdep)) {
        void *ptr = h;
        vuro_http2_deinit(&ptr);
        return nullptr;
    }
    return h;
}

extern "C" int32_t vuro_http2_setopt(void *handle, vuro_http2_option_t option, void *data) {
    Http2Handle *h = _as_handle(handle);
    if (h == nullptr || data == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    if (option > VURO_H2OPT_MAX) {
        return VURO_STATE_USER_INPUT_OUT_RANGE;
    }
    switch (option) {
        case VURO_H2OPT_CRED: {
            auto *cred = static_cast<vuro_tls_credential_t *>(
                h->sysdep->core_sysdep_malloc(sizeof(vuro_tls_credential_t), HTTP2_MODULE_NAME));
            if (cred == nullptr) {
                return VURO_STATE_SYS_DEPEND_MALLOC_FAILED;
            }
            std::memcpy(cred, data, sizeof(*cred));
            if (h->cred != nullptr) {
                h->sysdep->core_sysdep_free(h->cred);
            }
            h->cred = cred;
            return VURO_STATE_SUCCESS;
        }
        case VURO_H2OPT_HOST:
            return _copy_text(h->sysdep, &h->host, static_cast<const char *>(data));
        case VURO_H2OPT_PORT:
            h->port = *static_cast<uint16_t *>(data);
            return VURO_STATE_SUCCESS;
        case VURO_H2OPT_SEND_TIMEOUT_MS:
            h->send_timeout_ms = *static_cast<uint32_t *>(data);
            return VURO_STATE_SUCCESS;
        case VURO_H2OPT_RECV_TIMEOUT_MS:
            h->recv_timeout_ms = *static_cast<uint32_t *>(data);
            return VURO_STATE_SUCCESS;
        case VURO_H2OPT_PING_ENABLED:
            h->ping_enabled = *static_cast<uint8_t *>(data);
            return VURO_STATE_SUCCESS;
        case VURO_H2OPT_PING_INTERVAL_MS:
            h->ping_interval_ms = *static_cast<uint32_t *>(data);
            return VURO_STATE_SUCCESS;
        case VURO_H2OPT_PRODUCT_KEY:
            return _copy_text(h->sysdep, &h->product_key, static_cast<const char *>(data));
        case VURO_H2OPT_DEVICE_NAME:
            return _copy_text(h->sysdep, &h->device_name, static_cast<const char *>(data));
        case VURO_H2OPT_DEVICE_SECRET:
            return _copy_text(h->sysdep, &h->device_secret, static_cast<const char *>(data));
        case VURO_H2OPT_EVENT_HANDLER:
            h->event_handler = reinterpret_cast<vuro_http2_event_handler_t>(data);
            return VURO_STATE_SUCCESS;
        case VURO_H2OPT_USERDATA:
            h->userdata = data;
            return VURO_STATE_SUCCESS;
        case VURO_H2OPT_UPLOAD_BASE_MS:
            h->upload_base_ms = *static_cast<uint32_t *>(data);
            return VURO_STATE_SUCCESS;
        case VURO_H2OPT_UPLOAD_MIN_RATE:
            h->upload_min_rate = *static_cast<uint32_t *>(data);
            return VURO_STATE_SUCCESS;
        default:  // VURO_H2OPT_RESERVED
            return VURO_STATE_SUCCESS;
    }
}

extern "C" int32_t vuro_http2_connect(void *handle) {
    Http2Handle *h = _as_handle(handle);
    if (h == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    if (h->cred == nullptr) {
        return VURO_STATE_HTTP2_MISSING_CRED;
    }
    if (h->cred->option != VURO_TLS_CRED_X509) {
        return VURO_STATE_HTTP2_UNSUPPORT_CRED;
    }
    if (h->product_key == nullptr || h->device_name == nullptr || h->device_secret == nullptr) {
        return VURO_STATE_HTTP2_MISSING_CONFIG;
    }

    {
        Lock session_guard(h->sysdep, h->session_mutex);
        if (h->session != nullptr) {
            nghttp2_session_del(h->session);
            h->session = nullptr;
        }
        nghttp2_session_callbacks *callbacks = nullptr;
        nghttp2_mem mem = {h->sysdep, _h2_malloc, _h2_free, _h2_calloc, _h2_realloc};
        if (nghttp2_session_callbacks_new(&callbacks) != 0) {
            return VURO_STATE_PORT_MALLOC_FAILED;
        }
        nghttp2_session_callbacks_set_send_callback(callbacks, _send_callback);
        nghttp2_session_callbacks_set_send_data_callback(callbacks, http2::send_buffer_frame);
        nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, _on_frame_send);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, _on_frame_recv);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, _on_stream_close);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, _on_data_chunk_recv);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, _on_header);
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, _on_begin_headers);
        nghttp2_session_callbacks_set_data_source_read_length_callback(callbacks, _data_frame_length);
        int rv = nghttp2_session_client_new3(&h->session, callbacks, h, nullptr, &mem);
        nghttp2_session_callbacks_del(callbacks);
        if (rv != 0) {
            h->session = nullptr;
            return VURO_STATE_PORT_MALLOC_FAILED;
        }
        h->flush_wanted = false;
        h->closing.store(false);
        h->rx_all_settled = false;
        h->rx_slice_budget_ms = 0;
        h->conn_error = VURO_STATE_SUCCESS;
        h->rx_head_have = 0;
        h->rx_payload_left = 0;
        h->out_len = h->out_off = 0;
        if (h->out_buf == nullptr) {
            h->out_buf =
                static_cast<uint8_t *>(h->sysdep->core_sysdep_malloc(kOutBatchSize, HTTP2_MODULE_NAME));
        }
    }

    core_log(h->sysdep, VURO_STATE_HTTP2_CONNECTING, "h2 user calls vuro_http2_connect api, connecting\r\n");
    {
        Lock send_guard(h->sysdep, h->send_mutex);
        Lock recv_guard(h->sysdep, h->recv_mutex);
        if (h->network != nullptr) {
            h->sysdep->core_sysdep_network_deinit(&h->network);
        }
        h->network = h->sysdep->core_sysdep_network_init();
        if (h->network == nullptr) {
            return VURO_STATE_SYS_DEPEND_MALLOC_FAILED;
        }
        uint32_t socket_type = CORE_SOCKET_TCP_CLIENT;
        uint32_t connect_timeout = h->connect_timeout_ms;
        int32_t res =
            h->sysdep->core_sysdep_network_setopt(h->network, CORE_NETOPT_SOCKET_TYPE, &socket_type);
        if (res >= 0) {
            res = h->sysdep->core_sysdep_network_setopt(h->network, CORE_NETOPT_HOST, h->host);
        }
        if (res >= 0) {
            res = h->sysdep->core_sysdep_network_setopt(h->network, CORE_NETOPT_PORT, &h->port);
        }
        if (res >= 0) {
            res = h->sysdep->core_sysdep_network_setopt(h->network, CORE_NETOPT_CONNECT_TIMEOUT_MS,
                                                        &connect_timeout);
        }
        if (res >= 0) {
            res = h->sysdep->core_sysdep_network_setopt(h->network, CORE_NETOPT_CRED, h->cred);
        }
        if (res >= 0) {
            res = h->sysdep->core_sysdep_network_establish(h->network);
        }
        if (res < 0) {
            h->sysdep->core_sysdep_network_deinit(&h->network);
            return res;
        }
    }

    Lock session_guard(h->sysdep, h->session_mutex);
    if (nghttp2_submit_settings(h->session, NGHTTP2_FLAG_NONE, nullptr, 0) != 0) {
        return VURO_STATE_PORT_MALLOC_FAILED;
    }
    int rv = http2::flush_locked(h);
    if (rv != 0) {
        return rv;
    }
    h->pings_outstanding = 0;
    return VURO_STATE_SUCCESS;
}

extern "C" int32_t vuro_http2_recv(void *handle) {
    Http2Handle *h = _as_handle(handle);
    if (h == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    bool wanted;
    {
        Lock session_guard(h->sysdep, h->session_mutex);
        if (h->session == nullptr) {
            return VURO_STATE_HTTP2_RECV_FAILED;
        }
        wanted = h->pings_outstanding < kMaxOutstandingPings &&
                 (nghttp2_session_want_read(h->session) != 0 || http2::output_pending_locked(h));
        if (!wanted) {
            h->conn_error = VURO_STATE_HTTP2_CONN_GONE;
            http2::wake_waiters_locked(h);
        }
    }
    if (!wanted) {
        if (h->event_handler != nullptr) {
            vuro_http2_event_t event = {VURO_H2EVT_DISCONNECT};
            h->event_handler(h, &event, h->userdata);
        }
        return VURO_STATE_HTTP2_CONN_GONE;
    }

    // Take in what has arrived, a frame at a time: go on while the current
    // frame is incomplete and its bytes keep coming, and after a whole frame
    // while more frames are already there (a peer's burst of WINDOW_UPDATEs
    // is taken in one call, up to a bound); then return, and the owner's
    // next call waits for the next frame.
    uint8_t buf[kPumpBufferSize];
    uint32_t frames = 0;
    for (;;) {
        int32_t n = _network_receive(h, buf, sizeof(buf), frames > 0);
        Lock session_guard(h->sysdep, h->session_mutex);
        // Every way of losing the connection ends the waiting stream
        // operations at once (they see conn_error at their next poll).
        if (n < 0 || (n > 0 && nghttp2_session_mem_recv(h->session, buf, static_cast<size_t>(n)) < 0)) {
            h->conn_error = VURO_STATE_HTTP2_RECV_FAILED;
            http2::wake_waiters_locked(h);
            return VURO_STATE_HTTP2_RECV_FAILED;
        }
        // Acknowledgements, returned credit and DATA unblocked by the
        // peer's WINDOW_UPDATE go out right away.
        if ((h->flush_wanted || n > 0) && http2::output_pending_locked(h) && http2::flush_locked(h) != 0) {
            h->conn_error = VURO_STATE_HTTP2_RECV_FAILED;
            http2::wake_waiters_locked(h);
            return VURO_STATE_HTTP2_RECV_FAILED;
        }
        http2::wake_waiters_locked(h);
        // The last answer in: the owner's disconnect likely follows.
        bool settled = http2::waiters_settled_locked(h);
        if (settled && !h->rx_all_settled) {
            h->rx_slice_budget_ms = kSettledSliceBudgetMs;
        } else if (!settled) {
            h->rx_slice_budget_ms = 0;
        }
        h->rx_all_settled = settled;
        if (n == 0) {
            break;
        }
        if (h->rx_head_have == 0 && h->rx_payload_left == 0 && ++frames >= kMaxFramesPerPump) {
            break;
        }
    }
    _keepalive(h);
    return VURO_STATE_SUCCESS;
}

extern "C" int32_t vuro_http2_disconnect(void *handle) {
    Http2Handle *h = _as_handle(handle);
    if (h == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    // The pump's receives fail from now on; one in progress ends at its
    // next slice or time-out.
    h->closing.store(true);
    Lock send_guard(h->sysdep, h->send_mutex);
    Lock recv_guard(h->sysdep, h->recv_mutex);
    if (h->network != nullptr) {
        h->sysdep->core_sysdep_network_deinit(&h->network);
    }
    return VURO_STATE_SUCCESS;
}

extern "C" int32_t vuro_http2_deinit(void **handle) VURO_NO_THREAD_SAFETY_ANALYSIS {
    if (handle == nullptr || *handle == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    Http2Handle *h = _as_handle(*handle);
    *handle = nullptr;
    vuro_sysdep_portfile_t *sysdep = h->sysdep;
    if (h->session != nullptr) {
        nghttp2_session_del(h->session);
        h->session = nullptr;
    }
    if (h->network != nullptr) {
        sysdep->core_sysdep_network_deinit(&h->network);
    }
    if (h->out_buf != nullptr) {
        sysdep->core_sysdep_free(h->out_buf);
    }
    _release_text(sysdep, &h->host);
    if (h->cred != nullptr) {
        sysdep->core_sysdep_free(h->cred);
        h->cred = nullptr;
    }
    _release_text(sysdep, &h->product_key);
    _release_text(sysdep, &h->device_name);
    _release_text(sysdep, &h->device_secret);
    h->session_mutex.deinit(sysdep);
    h->recv_mutex.deinit(sysdep);
    h->send_mutex.deinit(sysdep);
    h->stream_mutex.deinit(sysdep);
    port_wake::destroy(sysdep, &h->wake);
    sysdep->core_sysdep_free(h);
    return VURO_STATE_SUCCESS;
}
