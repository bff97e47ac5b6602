/* SPDX-License-Identifier: Apache-2.0 */
// Internals shared by the HTTP/2 connection and its stream operations.
#ifndef HTTP2_INTERNAL_H
#define HTTP2_INTERNAL_H

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core_auth.h"
#include "core_sync.h"
#include "port_wake.h"
#include "vuro_core.h"
#include "vuro_http2.h"
#include "vuro_sysdep.h"

struct Http2Waiter;

#define HTTP2_MODULE_NAME "http2"
#define HTTP2_AUTH_SIGN_HEADER "x-auth-param-sign"

// Locking: see vuro_http2.cpp. Settings are written before the handle is
// shared and read without a lock.
struct Http2Handle {
    vuro_tls_credential_t *cred;
    // Written holding the send and receive mutexes, read holding either
    // (a guard Clang cannot express).
    void *network;
    nghttp2_session *session VURO_GUARDED_BY(session_mutex);
    char *host;
    uint16_t port;
    char *product_key;
    char *device_name;
    char *device_secret;
    vuro_http2_event_handler_t event_handler;
    void *userdata;
    uint32_t connect_timeout_ms;
    uint32_t recv_timeout_ms;
    uint32_t send_timeout_ms;
    uint32_t response_timeout_ms;
    uint32_t upload_base_ms;
    uint32_t upload_min_rate;
    uint8_t ping_enabled;
    uint8_t pings_outstanding VURO_GUARDED_BY(session_mutex);
    uint32_t ping_interval_ms;
    uint64_t last_frame_sent_ms VURO_GUARDED_BY(session_mutex);
    vuro_core::TableMutex session_mutex;
    vuro_core::TableMutex recv_mutex;
    vuro_core::TableMutex send_mutex;
    vuro_core::TableMutex stream_mutex;
    // Table the handle was created with (the same as the process-wide one).
    vuro_sysdep_portfile_t *sysdep;
    // Output the library produced inside a receive callback, sent once the
    // received bytes are processed.
    bool flush_wanted VURO_GUARDED_BY(session_mutex);
    // Set once the pump finds the connection gone: the code every waiting or
    // later stream operation ends with at once.
    int32_t conn_error VURO_GUARDED_BY(session_mutex);
    // Stream operations waiting for their answers.
    Http2Waiter *waiters VURO_GUARDED_BY(session_mutex);
    // Wakes a waiting stream operation when its state changes (null with an
    // application's own table: the operations then poll). wake_wanted: a
    // callback changed a waiter's state; the pump signals once it is done
    // with the bytes it received.
    port_wake::Wake *wake;
    bool wake_wanted VURO_GUARDED_BY(session_mutex);
    // Framing of the received bytes (pump only): how much of the current
    // frame's header has arrived, and how much of its payload is still due.
    uint8_t rx_head[9];
    uint8_t rx_head_have;
    uint32_t rx_payload_left;
    // Set by vuro_http2_disconnect before it waits for the pump's receive:
    // from then on the pump's receives fail without waiting for the network.
    std::atomic<bool> closing;
    // Pump only: whether every stream operation was settled at the end of
    // the last pump step, and for how many more ms of waiting its receives
    // wait in short slices (so that a disconnect, which usually follows the
    // last answer, is not held up by a whole receive time-out).
    bool rx_all_settled;
    uint32_t rx_slice_budget_ms;
    // Frames the library produced, not yet handed to the network: out_buf
    // (kOutBatchSize bytes, null when it could not be had: frames then go
    // out one by one) holds out_len bytes, the first out_off of them sent.
    // out_blocked: the network took nothing within the send time-out during
    // the current flush.
    uint8_t *out_buf;
    uint32_t out_len VURO_GUARDED_BY(session_mutex);
    uint32_t out_off VURO_GUARDED_BY(session_mutex);
    bool out_blocked VURO_GUARDED_BY(session_mutex);
    // Trace lines of the DATA frames batched since the last flush, written
    // in one go (one write for the batch instead of one per frame).
    char trace_text[1024] VURO_GUARDED_BY(session_mutex);
    uint32_t trace_len VURO_GUARDED_BY(session_mutex);
    // Send time-outs that ran out, summed: waits count them as time that
    // may have passed (see WaitClock in the stream operations).
    std::atomic<uint64_t> send_waited_ms;
};

// One request while its stream operation waits for the answer; the stream's
// user data in the library. Lives on the waiting thread's stack and is
// detached from the stream before the operation returns.
struct Http2Waiter {
    vuro_http2_stream_t *rec;
    bool has_body;
    bool body_sent;         // the DATA frame that ends the body went out
    bool body_end_batched;  // that frame waits in the handle's batch
    bool closed;            // the stream is closed (reset by either side, or done)
    bool timer_restarted;   // a DATA frame went out since the last poll
    bool deferred;          // the body source deferred itself, waiting for window
    int32_t stream_id;
    uint64_t deadline_ms;  // total wait allowed from the request on; 0: none
    Http2Waiter *next;
};

// Functions shared by the connection and the stream operations.
namespace http2 {

// The table fetched by the latest vuro_http2_init (process-wide).
vuro_sysdep_portfile_t *sysdep(void);

// Signature of the handle's identity: 64 upper-case hex characters and a terminator.
int32_t auth_sign(Http2Handle *h, char sign[CORE_AUTH_SIGN_LEN + 1]);

// Sends what the library and the batch hold (nghttp2_session_send(), the
// frames handed to the network in batches); a failure as one of the layer's codes.
int32_t flush_locked(Http2Handle *h) VURO_REQUIRES(h->session_mutex);

// Room for length bytes at the end of the batch, sending the batch first
// when they do not fit; null when the network took nothing within the send
// time-out (out_blocked set) or failed, or when there is no batch.
uint8_t *batch_room_locked(Http2Handle *h, size_t length) VURO_REQUIRES(h->session_mutex);

// The library's send_data callback: writes a DATA frame of a body sent from
// the caller's buffer (one the library framed without copying) into the batch.
int send_buffer_frame(nghttp2_session *session, nghttp2_frame *frame, const uint8_t *framehd, size_t length,
                      nghttp2_data_source *source, void *user_data);

// True when the library or the batch holds output.
bool output_pending_locked(Http2Handle *h) VURO_REQUIRES(h->session_mutex);

// A negative nghttp2 result as one of the layer's codes: out of memory
// -0x0201, a failed network send -0x0209, anything else -0x1E0D.
int32_t from_nghttp2(int rv);

// True when no stream operation waits for an answer it has not yet got.
bool waiters_settled_locked(Http2Handle *h) VURO_REQUIRES(h->session_mutex);

// Wakes the waiting stream operations if a callback changed their state.
void wake_waiters_locked(Http2Handle *h) VURO_REQUIRES(h->session_mutex);

// Resumes every body deferred for want of send window.
void resume_deferred_locked(Http2Handle *h) VURO_REQUIRES(h->session_mutex);

// Stores a response header of a stream into its record (session mutex held).
void stream_capture_header(vuro_http2_stream_t *rec, const uint8_t *name, size_t namelen,
                           const uint8_t *value, size_t valuelen);

}  // namespace http2

#endif  // HTTP2_INTERNAL_H
