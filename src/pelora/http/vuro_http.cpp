// SPDX-License-Identifier: Apache-2.0
// HTTP device client: credentials, the token exchange, message posts and replies.
#include "vuro_http.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "core_auth.h"
#include "core_http.h"
#include "core_log.h"
#include "core_string.h"
#include "http_common.h"

using namespace vuro_http_detail;
using vuro_core::run_call;

namespace {

// Turns a device's credentials into a token, posts messages under that token and hands the replies
// to the application. Each exchange goes through the core connection: request texts are built
// under the data mutex, then sent without it, and a Collector installed as the core's receive
// handler gathers the reply. Authentication has to succeed once before a post is accepted, and a
// reply is read by a separate receive call on the still open connection. Settings, token and
// handlers sit behind the core handle's data mutex, while the handle's call count lets teardown
// wait for calls in progress.
constexpr char kSdkVersion[] = "vad-i-4.1.0";
// Extra header lines of a post.
constexpr char kJsonHeader[] = "Content-Type: application/json\r\n";
// Sent when long_connection is 0, since the next exchange opens a new connection anyway.
constexpr char kJsonCloseHeader[] = "Content-Type: application/json\r\nConnection: close\r\n";

// The device handle shares the core handle's data mutex.
struct DeviceHandle {
    // The same table as core->sysdep, kept here so that teardown can still free memory after the
    // core handle is gone.
    vuro_sysdep_portfile_t *sysdep;
    // Owned by this handle and released in vuro_http_deinit. It also holds the mutex guarding the
    // fields below, so it has to outlive every locked access to them.
    core_http_handle_t *core;
    char *product_key VURO_GUARDED_BY(core->data_mutex);
    char *device_name VURO_GUARDED_BY(core->data_mutex);
    char *device_secret VURO_GUARDED_BY(core->data_mutex);
    // Optional text, placed after the SDK version in the query of the authentication path.
    char *extend_devinfo VURO_GUARDED_BY(core->data_mutex);
    // Limit for reading the whole authentication reply, in contrast to the core's receive
    // time-out, which applies to one receive step.
    uint32_t auth_timeout_ms VURO_GUARDED_BY(core->data_mutex);
    // Nonzero reuses an open connection; 0 makes each authentication and each post connect afresh.
    uint8_t long_connection VURO_GUARDED_BY(core->data_mutex);
    // Null until an authentication succeeds; a later success replaces it, and a failed attempt
    // leaves the old one in place.
    char *token VURO_GUARDED_BY(core->data_mutex);
    // Gets status and headers as they arrive, but the body in one piece once the reply is
    // complete.
    vuro_http_recv_handler_t recv_handler VURO_GUARDED_BY(core->data_mutex);
    void *userdata VURO_GUARDED_BY(core->data_mutex);
    // Counted in and out by its own calls.
    vuro_core::CallCount calls;
};

DeviceHandle *_as_dev(void *handle) {
    return static_cast<DeviceHandle *>(handle);
}

// Takes the address of the pointer so that it can be set to null, which makes a second release
// harmless. The caller holds the data mutex or is the handle's sole user.
void _free_text(vuro_sysdep_portfile_t *s, char **text) {
    if (*text != nullptr) {
        s->core_sysdep_free(*text);
        *text = nullptr;
    }
}

// Collects the response of one exchange: status, announced length and the body,
// gathered into one buffer with a trailing zero byte.
struct Collector {
    // Must be set before the first body piece arrives: both append and the destructor reach the
    // memory functions through it.
    DeviceHandle *dev = nullptr;
    bool forward = false;  // pass status and headers on to the application at once
    uint32_t status = 0;
    bool has_length = false;
    // Meaningful only while has_length is true, which keeps an announced length of 0 distinct from
    // no length at all.
    uint32_t expected = 0;
    uint8_t *body = nullptr;
    uint32_t body_len = 0;
    uint32_t body_cap = 0;
    // Once set, later pieces are ignored but the response is still read to its end; callers test
    // this flag before they use the body.
    bool failed = false;  // out of memory

    ~Collector() {
        if (body != nullptr) {
            dev->sysdep->core_sysdep_free(body);
        }
    }

    // Keeps body_len <= body_cap, so the subtraction in the room check cannot wrap. With an
    // announced length of 10, pieces of 6 and 4 bytes fill the buffer, and one more byte would
    // fail because 1 > 10 - 10.
    void append(const uint8_t *data, uint32_t len) {
        if (failed) {
            return;
        }
        if (body == nullptr) {
            // The buffer is allocated once and never grows: the announced length fixes its size,
            // or the first piece's length if none was announced.
            body_cap = has_length ? expected : len;
            if (body_cap == UINT32_MAX) {
                // The server's length leaves no room for the terminating zero byte.
                failed = true;
                return;
            }
            body = static_cast<uint8_t *>(dev->sysdep->core_sysdep_malloc(body_cap + 1, kModule));
            if (body == nullptr) {
                failed = true;
                return;
            }
            // Zeroing the extra byte too gives the terminator without a later write: with a
            // capacity of 10 and 4 bytes received, bytes 4 to 10 stay zero.
            std::memset(body, 0, body_cap + 1);
        }
        if (len > body_cap - body_len) {
            failed = true;
            return;
        }
        std::memcpy(body + body_len, data, len);
        body_len += len;
    }
};

// Called by the core from within core_http_recv for each parsed item. It records what the exchange
// needs and, in forward mode, passes status and headers to the application.
void _collect(void *core_handle, const vuro_http_recv_t *packet, void *userdata) {
    (void)core_handle;
    auto *c = static_cast<Collector *>(userdata);
    switch (packet->type) {
        case VURO_HTTPRECV_STATUS_CODE:
            c->status = packet->data.status_code.code;
            break;
        case VURO_HTTPRECV_HEADER:
            if (std::strcmp(packet->data.header.key, "Content-Length") == 0) {
                const char *v = packet->data.header.value;
                uint32_t n = static_cast<uint32_t>(std::strlen(v));
                uint32_t value = 0;
                // Ten digits are the most a 32-bit number can have. An empty, longer or
                // unconvertible value leaves has_length false.
                if (n > 0 && n <= 10 && core_str2uint(v, n, &value) == 0) {
                    c->has_length = true;
                    c->expected = value;
                }
            }
            break;
        case VURO_HTTPRECV_BODY:
            c->append(packet->data.body.buffer, packet->data.body.len);
            // Leaves before the forwarding step, so body pieces never reach the application
            // singly; _recv delivers the gathered body.
            return;
    }
    if (c->forward) {
        vuro_http_recv_handler_t handler;
        void *ud;
        {
            // The handler and its userdata are copied as a pair under the mutex and called after
            // it is released, so application code does not run with the data mutex held.
            Lock l(c->dev->sysdep, c->dev->core->data_mutex);
            handler = c->dev->recv_handler;
            ud = c->dev->userdata;
        }
        if (handler != nullptr) {
            handler(c->dev, packet, ud);
        }
    }
}

// Installs the collector as the core's receive handler for one exchange and removes
// it again, so the core never holds a pointer to a finished exchange.
class CollectorScope {
   public:
    // The collector must outlive this object. Callers declare it first, and since destruction runs
    // in reverse order the handler is gone before the body buffer is freed.
    CollectorScope(DeviceHandle *dev, Collector *c, uint8_t log_body) : dev_(dev) {
        core_http_setopt(dev_->core, CORE_HTTPOPT_RECV_HANDLER, reinterpret_cast<void *>(&_collect));
        core_http_setopt(dev_->core, CORE_HTTPOPT_USERDATA, c);
        core_http_setopt(dev_->core, CORE_HTTPOPT_LOG_RECV_BODY, &log_body);
    }
    ~CollectorScope() {
        // The fields are written directly because core_http_setopt refuses a null argument. One
        // lock covers all three, so no one sees a handler without its userdata.
        Lock l(dev_->sysdep, dev_->core->data_mutex);
        dev_->core->core_recv_handler = nullptr;
        dev_->core->core_userdata = nullptr;
        dev_->core->log_recv_body = 1;
    }
    CollectorScope(const CollectorScope &) = delete;
    CollectorScope &operator=(const CollectorScope &) = delete;

   private:
    DeviceHandle *dev_;
};

// Reads the response until the body is complete. A response not complete within the
// time limit leaves its rest in the stream, so the connection is dropped.
int32_t _receive_response(DeviceHandle *h, uint32_t limit_ms, int32_t timeout_code) {
    vuro_sysdep_portfile_t *s = h->sysdep;
    const uint64_t start = s->core_sysdep_time();
    for (;;) {
        int32_t res = core_http_recv(h->core);
        if (res == VURO_STATE_HTTP_READ_BODY_FINISHED) {
            return 0;
        }
        if (res < 0) {
            return res;
        }
        const uint64_t now = s->core_sysdep_time();
        // A clock that ran backwards counts as expired, since the unsigned difference would be
        // meaningless. With start 1000 and limit 5000, a step ending at 5999 continues and one
        // ending at 6000 stops.
        if (now < start || now - start >= limit_ms) {
            core_http_disconnect(h->core);
            return timeout_code;
        }
    }
}

// With long_connection 0 it connects even if a connection is open; core_http_connect then replaces
// the old one.
int32_t _connect_if_needed(DeviceHandle *h, uint8_t long_connection) {
    if (long_connection != 0 && core_http_is_connected(h->core)) {
        return 0;
    }
    return core_http_connect(h->core);
}

// The result fills the last place of the post header's format, so the long case has to be an empty
// text and not null.
const char *_connection_header(uint8_t long_connection) {
    return long_connection != 0 ? "" : "Connection: close\r\n";
}

int32_t _setopt(DeviceHandle *h, vuro_http_option_t option, void *data) {
    vuro_sysdep_portfile_t *s = h->sysdep;
    // Options up to the event handler belong to the core and are passed on by number, so both
    // enumerations must keep the same order up to there. This happens before the lock below
    // because the core guards its settings with the same data mutex.
    if (option <= VURO_HTTPOPT_EVENT_HANDLER) {
        return core_http_setopt(h->core, static_cast<core_http_option_t>(option), data);
    }
    Lock l(s, h->core->data_mutex);
    switch (option) {
        case VURO_HTTPOPT_USERDATA:
            // For userdata and the receive handler, data is the value itself; for the numeric
            // options below it points to the value. As vuro_http_setopt rejects null data, neither
            // can be set back to null.
            h->userdata = data;
            return 0;
        case VURO_HTTPOPT_RECV_HANDLER:
            h->recv_handler = reinterpret_cast<vuro_http_recv_handler_t>(data);
            return 0;
        case VURO_HTTPOPT_PRODUCT_KEY:
            return core_strdup(s, &h->product_key, static_cast<char *>(data), kModule);
        case VURO_HTTPOPT_DEVICE_NAME:
            return core_strdup(s, &h->device_name, static_cast<char *>(data), kModule);
        case VURO_HTTPOPT_DEVICE_SECRET:
            return core_strdup(s, &h->device_secret, static_cast<char *>(data), kModule);
        case VURO_HTTPOPT_EXTEND_DEVINFO:
            return core_strdup(s, &h->extend_devinfo, static_cast<char *>(data), kModule);
        case VURO_HTTPOPT_AUTH_TIMEOUT_MS:
            h->auth_timeout_ms = *static_cast<uint32_t *>(data);
            return 0;
        case VURO_HTTPOPT_LONG_CONNECTION:
            h->long_connection = *static_cast<uint8_t *>(data);
            return 0;
        default:
            return VURO_STATE_USER_INPUT_OUT_RANGE;
    }
}

// Builds the signed request, exchanges it for a reply and stores the token found there. The stored
// token changes only in the last step, so an earlier failure keeps the previous one usable.
int32_t _auth(DeviceHandle *h) {
    vuro_sysdep_portfile_t *s = h->sysdep;
    char *body = nullptr;
    char *path = nullptr;
    uint8_t long_connection;
    uint32_t auth_timeout;
    {
        // Held while the request texts are built, because a concurrent setopt could replace the
        // credentials, and released before any network call, since the core takes this mutex
        // itself.
        Lock l(s, h->core->data_mutex);
        if (h->product_key == nullptr) {
            return VURO_STATE_USER_INPUT_MISSING_PRODUCT_KEY;
        }
        if (h->device_name == nullptr) {
            return VURO_STATE_USER_INPUT_MISSING_DEVICE_NAME;
        }
        if (h->device_secret == nullptr) {
            return VURO_STATE_USER_INPUT_MISSING_DEVICE_SECRET;
        }
        // Local copies keep one exchange consistent if the options change while it runs.
        long_connection = h->long_connection;
        auth_timeout = h->auth_timeout_ms;
        int32_t res =
            core_auth_http_body(s, &body, h->product_key, h->device_name, h->device_secret, kModule);
        if (res < 0) {
            return res;
        }
        const char *args[] = {kSdkVersion, h->extend_devinfo};
        res = core_sprintf(s, &path, "/auth?_v=%s&%s", args, 2, kModule);
        if (res < 0) {
            s->core_sysdep_free(body);
            return res;
        }
    }
    Collector c;
    c.dev = h;
    // The 0 keeps the core from logging the reply body, which holds the token; a masked copy is
    // logged further down instead.
    CollectorScope scope(h, &c, 0);

    int32_t res = _connect_if_needed(h, long_connection);
    if (res == 0) {
        // A long connection stays open; otherwise the server is asked to close it.
        const char *content_type = long_connection != 0 ? kJsonHeader : kJsonCloseHeader;
        core_http_request_t req;
        std::memset(&req, 0, sizeof(req));
        req.method = "POST";
        req.path = path;
        req.header = content_type;
        req.content = reinterpret_cast<uint8_t *>(body);
        req.content_len = static_cast<uint32_t>(std::strlen(body));
        req.log_mask_key = "sign";  // the signature is replayable: it must not be logged
        res = core_http_send(h->core, &req);
    }
    // Both texts are released here whether or not connecting and sending worked, so the returns
    // below need no clean-up of their own.
    s->core_sysdep_free(body);
    s->core_sysdep_free(path);
    if (res < 0) {
        return res;
    }
    res = _receive_response(h, auth_timeout, VURO_STATE_HTTP_AUTH_NOT_FINISHED);
    if (res < 0) {
        return res;
    }
    // Tested before the body, so a refusal by the server is reported as such even if its body is
    // missing or could not be stored.
    if (c.status != 200) {
        return VURO_STATE_HTTP_AUTH_CODE_FAILED;
    }
    if (c.failed) {
        return VURO_STATE_SYS_DEPEND_MALLOC_FAILED;
    }
    // Rejects a reply without a body, without an announced length, or shorter than announced, so
    // that a cut-off token is not parsed.
    if (c.body == nullptr || !c.has_length || c.body_len != c.expected) {
        return VURO_STATE_HTTP_AUTH_NOT_EXPECTED;
    }
    {
        // The body carries the token, the device's credential for every post: log it masked.
        TableBuffer masked(s, c.body_len + 1, kModule);
        // Masking works on a copy because the token is still to be read from the original. If
        // there is no memory for the copy, only the log entry is lost.
        if (masked.get() != nullptr) {
            std::memcpy(masked.get(), c.body, c.body_len);
            mask_json_value(reinterpret_cast<char *>(masked.get()), c.body_len, "token");
            core_log2(s, VURO_STATE_HTTP_LOG_AUTH, "%.*s\r\n", &c.body_len, masked.get());
        }
    }
    const char *value = nullptr;
    uint32_t value_len = 0;
    char key[] = "token";
    if (core_json_value(reinterpret_cast<char *>(c.body), c.body_len, key,
                        static_cast<uint32_t>(sizeof(key) - 1), &value, &value_len) != 0) {
        return VURO_STATE_HTTP_AUTH_TOKEN_FAILED;
    }
    // The value found lies inside the collector's body and has no terminator of its own, so it is
    // copied: a token of 3 characters takes 4 bytes.
    auto *token = static_cast<char *>(s->core_sysdep_malloc(value_len + 1, kModule));
    if (token == nullptr) {
        return VURO_STATE_SYS_DEPEND_MALLOC_FAILED;
    }
    std::memcpy(token, value, value_len);
    token[value_len] = '\0';
    // Declared after the collector scope, so it is released first; the scope's destructor then
    // locks the same mutex.
    Lock l(s, h->core->data_mutex);
    _free_text(s, &h->token);
    h->token = token;
    return 0;
}

// Posts the payload without waiting for the reply, which _recv reads later. The result is a
// negative state code or the byte count from core_http_send.
int32_t _send(DeviceHandle *h, const char *topic, const uint8_t *payload, uint32_t payload_len) {
    vuro_sysdep_portfile_t *s = h->sysdep;
    char *header = nullptr;
    char *path = nullptr;
    uint8_t long_connection;
    {
        // Covers the formatting of the header, because a concurrent authentication may free the
        // token as soon as the mutex is released.
        Lock l(s, h->core->data_mutex);
        if (h->token == nullptr) {
            return VURO_STATE_HTTP_NEED_AUTH;
        }
        long_connection = h->long_connection;
        const char *hargs[] = {h->token, _connection_header(long_connection)};
        int32_t res = core_sprintf(s, &header, "Content-Type: application/octet-stream\r\nPassword: %s\r\n%s",
                                   hargs, 2, kModule);
        if (res < 0) {
            return res;
        }
    }
    const char *pargs[] = {topic};
    // The topic is appended with no separator: "/a/b" gives "/topic/a/b".
    int32_t res = core_sprintf(s, &path, "/topic%s", pargs, 1, kModule);
    if (res < 0) {
        s->core_sysdep_free(header);
        return res;
    }
    res = _connect_if_needed(h, long_connection);
    if (res == 0) {
        core_http_request_t req;
        std::memset(&req, 0, sizeof(req));
        req.method = "POST";
        req.path = path;
        req.header = header;
        // The payload is passed on without a copy here, so the caller must keep it unchanged until
        // the call returns.
        req.content = payload;
        req.content_len = payload_len;
        res = core_http_send(h->core, &req);
    }
    s->core_sysdep_free(header);
    s->core_sysdep_free(path);
    return res;
}

// Reads one whole reply, raises the token event if the reply calls for it, then delivers the body.
// Without an open connection there is nothing to read, and it fails at once.
int32_t _recv(DeviceHandle *h) {
    vuro_sysdep_portfile_t *s = h->sysdep;
    if (!core_http_is_connected(h->core)) {
        return VURO_STATE_SYS_DEPEND_NWK_CLOSED;
    }
    uint32_t recv_timeout;
    {
        Lock l(s, h->core->data_mutex);
        // The core uses this value for a single receive; here it also limits the reply as a whole.
        recv_timeout = h->core->recv_timeout_ms;
    }
    Collector c;
    c.dev = h;
    c.forward = true;
    int32_t res;
    {
        // The inner block removes the collector before the application is called, so an
        // authentication started from the event handler can install its own.
        CollectorScope scope(h, &c, 1);
        res = _receive_response(h, recv_timeout, VURO_STATE_HTTP_RECV_NOT_FINISHED);
    }
    if (res < 0) {
        return res;
    }
    if (c.failed) {
        return VURO_STATE_SYS_DEPEND_MALLOC_FAILED;
    }
    vuro_http_event_handler_t event_handler;
    vuro_http_recv_handler_t recv_handler;
    void *userdata;
    {
        // Read after the reply has arrived, so handlers changed during the receive take effect. A
        // change made inside the event handler applies only from the next reply.
        Lock l(s, h->core->data_mutex);
        event_handler = h->core->event_handler;
        recv_handler = h->recv_handler;
        userdata = h->userdata;
    }
    // A reply without a body is still a success; its status and headers have already been
    // forwarded.
    if (c.body == nullptr) {
        return 0;
    }
    const char *value = nullptr;
    uint32_t value_len = 0;
    uint32_t code = 0;
    char key[] = "code";
    // A body that is not JSON, or has no usable code, simply skips the event and is delivered as
    // it is. Clearing bit 1 maps 20003 to 20001 and leaves 20001 unchanged, while 20002 becomes
    // 20000 and does not match.
    if (core_json_value(reinterpret_cast<char *>(c.body), c.body_len, key,
                        static_cast<uint32_t>(sizeof(key) - 1), &value, &value_len) == 0 &&
        value_len > 0 && value_len <= 10 && core_str2uint(value, value_len, &code) == 0 &&
        (code & ~2u) == 20001 && event_handler != nullptr) {
        // The token expired (20001) or was revoked (20003): let the application authenticate
        // again before it sees the reply.
        vuro_http_event_t event;
        std::memset(&event, 0, sizeof(event));
        event.type = VURO_HTTPEVT_TOKEN_INVALID;
        // The event does not change the result: the body is still delivered and the call returns
        // 0, so the application must repeat the rejected post itself.
        event_handler(h, &event, userdata);
    }
    if (recv_handler != nullptr) {
        vuro_http_recv_t packet;
        std::memset(&packet, 0, sizeof(packet));
        packet.type = VURO_HTTPRECV_BODY;
        // Points into the collector's buffer, which is freed when this function returns; a handler
        // that needs the body later must copy it.
        packet.data.body.buffer = c.body;
        packet.data.body.len = c.body_len;
        recv_handler(h, &packet, userdata);
    }
    return 0;
}

}  // namespace

extern "C" {

// Set-up and teardown: no other thread holds the handle.
void *vuro_http_init(void) VURO_NO_THREAD_SAFETY_ANALYSIS {
    auto *core = static_cast<core_http_handle_t *>(core_http_init());
    if (core == nullptr) {
        return nullptr;
    }
    vuro_sysdep_portfile_t *s = core->sysdep;
    auto *h = static_cast<DeviceHandle *>(s->core_sysdep_malloc(sizeof(DeviceHandle), kModule));
    if (h == nullptr) {
        // A separate variable is needed because core_http_deinit takes a void ** and sets it to
        // null.
        void *c = core;
        core_http_deinit(&c);
        return nullptr;
    }
    // Every field zero (its call count's atomics included) before the defaults below.
    new (h) DeviceHandle();
    h->sysdep = s;
    h->core = core;
    // Defaults: 5 seconds for the authentication reply, and a connection kept open between
    // exchanges.
    h->auth_timeout_ms = 5000;
    h->long_connection = 1;
    // Opened last, after all fields are set, so that calls are accepted only on a complete handle.
    h->calls.open();
    return h;
}

int32_t vuro_http_setopt(void *handle, vuro_http_option_t option, void *data) {
    DeviceHandle *h = _as_dev(handle);
    if (h == nullptr || data == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    if (static_cast<uint32_t>(option) >= VURO_HTTPOPT_MAX) {
        return VURO_STATE_USER_INPUT_OUT_RANGE;
    }
    return run_call(h->calls, [&] { return _setopt(h, option, data); });
}

int32_t vuro_http_auth(void *handle) {
    DeviceHandle *h = _as_dev(handle);
    if (h == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    return run_call(h->calls, [h] { return _auth(h); });
}

int32_t vuro_http_send(void *handle, const char *topic, const uint8_t *payload, uint32_t payload_len) {
    DeviceHandle *h = _as_dev(handle);
    if (h == nullptr || topic == nullptr || payload == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    // An empty payload is refused before the call is counted, so it touches neither token nor
    // connection.
    if (payload_len == 0) {
        return VURO_STATE_USER_INPUT_OUT_RANGE;
    }
    return run_call(h->calls, [&] { return _send(h, topic, payload, payload_len); });
}

int32_t vuro_http_recv(void *handle) {
    DeviceHandle *h = _as_dev(handle);
    if (h == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    return run_call(h->calls, [h] { return _recv(h); });
}

// Stops new calls, waits for running ones, then releases the core and lastly this handle. Calling
// it from one of the handle's own handlers would make it wait for the very call it runs in, until
// the time-out.
int32_t vuro_http_deinit(void **p_handle) VURO_NO_THREAD_SAFETY_ANALYSIS {
    if (p_handle == nullptr || *p_handle == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    DeviceHandle *h = _as_dev(*p_handle);
    vuro_sysdep_portfile_t *s = h->sysdep;
    uint32_t timeout_ms;
    {
        // The lock ends with this block, since waiting with it held would stall the calls that
        // need the mutex to finish.
        Lock l(s, h->core->data_mutex);
        timeout_ms = h->core->deinit_timeout_ms;
    }
    h->calls.close();
    if (!h->calls.drain(s, timeout_ms)) {
        // Nothing has been freed at this point, because calls still running may use the handle;
        // *p_handle keeps its value.
        return VURO_STATE_HTTP_DEINIT_TIMEOUT;
    }
    void *core = h->core;
    // Released before the texts below, so that a refusal by the core leaves them intact. Its mutex
    // is gone afterwards, so the remaining fields are freed without a lock.
    int32_t res = core_http_deinit(&core);
    if (res < 0) {
        return res;
    }
    _free_text(s, &h->product_key);
    _free_text(s, &h->device_name);
    _free_text(s, &h->device_secret);
    _free_text(s, &h->extend_devinfo);
    _free_text(s, &h->token);
    s->core_sysdep_free(h);
    *p_handle = nullptr;
    return 0;
}

}  // extern "C"
