// SPDX-License-Identifier: Apache-2.0
// HTTP/1.1 core: connection, request writing and response parsing.
#include "core_http.h"

#include <cstring>
#include <new>

#include "core_log.h"
#include "core_string.h"
#include "http_common.h"

using namespace vuro_http_detail;
using vuro_core::run_call;

namespace vuro_http_detail {

// Works in place and keeps the length, one star for each masked byte, so a dump of the text has
// the same size as the original.
void mask_json_value(char *json, uint32_t len, const char *key) {
    // Masks every occurrence, so a key that also shows up as a string elsewhere in
    // the document cannot hide the real member from the mask.
    const uint32_t klen = static_cast<uint32_t>(std::strlen(key));
    // A match needs the key and its two quotes. An empty key is refused because it would match any
    // empty string.
    if (json == nullptr || klen == 0 || len < klen + 2) {
        return;
    }
    // With key "k" in {"k":"ab"} the match is at p = 2 and the colon at index 4. The value opens
    // at 5, so indexes 6 and 7 become stars and the scan goes on from the closing quote at 8.
    for (uint32_t p = 1; p + klen + 1 < len; ++p) {
        if (json[p - 1] != '"' || std::memcmp(json + p, key, klen) != 0 || json[p + klen] != '"') {
            continue;
        }
        uint32_t v = p + klen + 1;
        while (v < len && (json[v] == ' ' || json[v] == '\t')) {
            ++v;
        }
        // Without a colon the string is a value and not a member name, so nothing is masked for
        // it.
        if (v >= len || json[v] != ':') {
            continue;
        }
        ++v;
        while (v < len && (json[v] == ' ' || json[v] == '\t')) {
            ++v;
        }
        if (v < len && json[v] == '"') {
            // An escaped quote does not end the value: its tail is masked too.
            for (++v; v < len && json[v] != '"'; ++v) {
                // The backslash and the byte after it are masked as a pair, so the value a\"b
                // becomes four stars and the loop does not stop at the inner quote.
                if (json[v] == '\\' && v + 1 < len) {
                    json[v++] = '*';
                }
                json[v] = '*';
            }
        } else {
            // An unquoted value such as a number ends at a comma or closing bracket:
            // {"k":12,"n":3} becomes {"k":**,"n":3}.
            for (; v < len && json[v] != ',' && json[v] != '}' && json[v] != ']'; ++v) {
                json[v] = '*';
            }
        }
        p = v;
    }
}

}  // namespace vuro_http_detail

namespace {

core_http_handle_t *_as_core(void *handle) {
    return static_cast<core_http_handle_t *>(handle);
}

// Network-layer codes reach the caller unchanged; anything else becomes the layer's own.
int32_t _net_code(int32_t res, int32_t fallback) {
    // The codes are negative, so the bounds read backwards: -0x0F05 lies in the range and passes,
    // while -0x0E00 becomes the fallback.
    return (res <= -0x0F01 && res >= -0x0FFF) ? res : fallback;
}

// Forgets how far the current response has been read, so the next _recv starts with a header.
void _reset_session(core_http_handle_t *h) VURO_REQUIRES(h->recv_mutex) {
    std::memset(&h->session, 0, sizeof(h->session));
}

// Caller holds send and receive mutexes.
void _drop_network(core_http_handle_t *h) VURO_REQUIRES(h->send_mutex, h->recv_mutex) {
    if (h->network_handle != nullptr) {
        h->sysdep->core_sysdep_network_deinit(&h->network_handle);
        h->network_handle = nullptr;
    }
}

// Drops the connection after a transfer error or a response that left the stream
// unreadable. Caller holds no mutex of the handle.
void _disconnect(core_http_handle_t *h) {
    // Same order as in _connect: send, then receive. Taking them the other way round in one place
    // could deadlock two threads. The data mutex comes after both, as _deliver takes it while the
    // receive mutex is held.
    Lock ls(h->sysdep, h->send_mutex);
    Lock lr(h->sysdep, h->recv_mutex);
    _drop_network(h);
    _reset_session(h);
}

void _log_net_error(core_http_handle_t *h, bool sending) {
    core_log(h->sysdep, VURO_STATE_HTTP_LOG_DISCONNECT,
             sending ? "HTTP network error when sending data, disconnect\r\n"
                     : "HTTP network error when receving data, disconnect\r\n");
}

// Sends all bytes under the send mutex. Returns bytes sent or a code; a transfer error
// drops the connection.
int32_t _send_all(core_http_handle_t *h, const uint8_t *buf, uint32_t len, uint32_t timeout_ms) {
    int32_t res;
    {
        // The block ends the lock before the error paths below, because _disconnect takes the send
        // mutex itself.
        Lock ls(h->sysdep, h->send_mutex);
        if (h->network_handle == nullptr) {
            return VURO_STATE_SYS_DEPEND_NWK_CLOSED;
        }
        res = h->sysdep->core_sysdep_network_send(h->network_handle, buf, len, timeout_ms, nullptr);
    }
    if (res < 0) {
        _log_net_error(h, true);
        _disconnect(h);
        return _net_code(res, VURO_STATE_SYS_DEPEND_NWK_SEND_ERR);
    }
    if (static_cast<uint32_t>(res) < len) {
        // Part of a request is on the wire: the server would read the next request as its
        // remainder, so this connection cannot be reused.
        _disconnect(h);
        return VURO_STATE_SYS_DEPEND_NWK_WRITE_LESSDATA;
    }
    return res;
}

// Logs one entry per line, with "\r\n" counted in its length. A last piece without "\r\n" runs to
// the terminator, so each pass moves forward and the loop ends.
void _log_header_lines(core_http_handle_t *h, const char *text) {
    const char *line = text;
    while (*line != '\0') {
        const char *end = std::strstr(line, "\r\n");
        uint32_t len =
            end != nullptr ? static_cast<uint32_t>(end - line) + 2 : static_cast<uint32_t>(std::strlen(line));
        const char *arrow = ">";
        static const char kPassword[] = "Password: ";
        // Only the start of the line is compared, and at least one byte must follow the prefix.
        // The replacement has a fixed number of stars, so the length of the value does not show
        // either.
        if (len > sizeof(kPassword) - 1 && std::strncmp(line, kPassword, sizeof(kPassword) - 1) == 0) {
            // The token authenticates every request: never log its value.
            char masked[] = "Password: ********\r\n";
            uint32_t mlen = sizeof(masked) - 1;
            core_log3(h->sysdep, VURO_STATE_HTTP_LOG_SEND_HEADER, "%s %.*s", arrow, &mlen, masked);
        } else {
            core_log3(h->sysdep, VURO_STATE_HTTP_LOG_SEND_HEADER, "%s %.*s", arrow, &len, line);
        }
        line += len;
    }
}

void _log_content(core_http_handle_t *h, const core_http_request_t *req) {
    if (req->log_mask_key == nullptr) {
        core_log_hexdump(VURO_STATE_HTTP_LOG_SEND_CONTENT, '>', req->content, req->content_len);
        return;
    }
    TableBuffer copy(h->sysdep, req->content_len, kModule);
    if (copy.get() == nullptr) {
        return;  // nothing is logged rather than the secret
    }
    // The mask goes on a copy because _send logs the content before sending it, and the request
    // must go out unmasked.
    std::memcpy(copy.get(), req->content, req->content_len);
    mask_json_value(reinterpret_cast<char *>(copy.get()), req->content_len, req->log_mask_key);
    core_log_hexdump(VURO_STATE_HTTP_LOG_SEND_CONTENT, '>', copy.get(), req->content_len);
}

// The handler is called after the data mutex is released, so it can set options without waiting
// for a lock its own thread holds. The receive mutex stays held by the callers throughout. The
// packet lives on their stack, so the handler must copy what it wants to keep.
void _deliver(core_http_handle_t *h, const vuro_http_recv_t *packet) {
    core_http_recv_handler_t handler;
    void *userdata;
    {
        Lock l(h->sysdep, h->data_mutex);
        handler = h->core_recv_handler;
        userdata = h->core_userdata;
    }
    if (handler != nullptr) {
        handler(h, packet, userdata);
    }
}

// Handles one complete header line (ending in "\r\n"). Returns 0, or a code.
int32_t _parse_header_line(core_http_handle_t *h, char *line, uint32_t len) VURO_REQUIRES(h->recv_mutex) {
    static const char kStatusPrefix[] = "HTTP/1.1 ";
    const uint32_t plen = sizeof(kStatusPrefix) - 1;
    // The prefix has 9 bytes and a three-digit code makes 12, so a status line is longer than
    // that. In "HTTP/1.1 200 OK\r\n" the digits are at 9 to 11, end stops at 12 and the code is
    // 200.
    if (len > 12 && std::memcmp(line, kStatusPrefix, plen) == 0) {
        uint32_t end = plen;
        while (end < len && line[end] >= '0' && line[end] <= '9') {
            ++end;
        }
        uint32_t code = 0;
        // An unusable status code is an error and not a skipped line: _read_header returns it and
        // _recv then drops the connection.
        if (end == plen || core_str2uint(line + plen, end - plen, &code) != 0) {
            return VURO_STATE_HTTP_STATUS_LINE_INVALID;
        }
        vuro_http_recv_t packet;
        std::memset(&packet, 0, sizeof(packet));
        packet.type = VURO_HTTPRECV_STATUS_CODE;
        packet.data.status_code.code = code;
        _deliver(h, &packet);
        return 0;
    }
    // The blank line is handled in _read_header and does not get here, so len is at least 3 and
    // the subtraction cannot wrap.
    const uint32_t text_len = len - 2;  // without "\r\n"
    char *sep = nullptr;
    for (uint32_t i = 0; i + 1 < text_len; ++i) {
        if (line[i] == ':' && line[i + 1] == ' ') {
            sep = line + i;
            break;
        }
    }
    if (sep == nullptr) {
        return 0;
    }
    const uint32_t name_len = static_cast<uint32_t>(sep - line);
    // For "Content-Length: 42\r\n" len is 20, text_len 18 and name_len 14, which leaves 2 for the
    // value. The search above stops before text_len, so the separator always fits and this cannot
    // go below zero.
    const uint32_t value_len = text_len - name_len - 2;
    static const char kContentLength[] = "Content-Length";
    if (name_len == sizeof(kContentLength) - 1 && std::memcmp(line, kContentLength, name_len) == 0) {
        uint32_t total = 0;
        // Ten digits are enough for 4294967295, the largest uint32_t. A value that fails here does
        // not set the length, and if no line does, _recv ends with VURO_STATE_HTTP_NO_BODY_LENGTH.
        // The line is still delivered as an ordinary header.
        if (value_len > 0 && value_len <= 10 && core_str2uint(sep + 2, value_len, &total) == 0) {
            h->session.content_length_known = 1;
            h->session.content_total_len = total;
        }
    }
    // The handler gets name and value as separate strings, each with one byte more for a
    // terminator. Both buffers belong to this function, so they are valid only during the
    // callback.
    TableBuffer name(h->sysdep, name_len + 1, kModule);
    TableBuffer value(h->sysdep, value_len + 1, kModule);
    if (name.get() == nullptr || value.get() == nullptr) {
        return VURO_STATE_SYS_DEPEND_MALLOC_FAILED;
    }
    std::memcpy(name.get(), line, name_len);
    std::memcpy(value.get(), sep + 2, value_len);
    vuro_http_recv_t packet;
    std::memset(&packet, 0, sizeof(packet));
    packet.type = VURO_HTTPRECV_HEADER;
    packet.data.header.key = reinterpret_cast<char *>(name.get());
    packet.data.header.value = reinterpret_cast<char *>(value.get());
    _deliver(h, &packet);
    return 0;
}

// Reads the response header byte by byte. Caller holds the receive mutex.
// Returns 0 when the header is complete, or a code (network codes marked by net_error).
int32_t _read_header(core_http_handle_t *h, uint32_t line_max, uint32_t timeout_ms, bool *net_error)
    VURO_REQUIRES(h->recv_mutex) {
    // Reading one byte at a time stops exactly after the blank line. The body stays in the stream
    // for _recv, and no surplus bytes have to be carried over.
    vuro_sysdep_portfile_t *s = h->sysdep;
    TableBuffer line_buf(s, line_max, kModule);
    if (line_buf.get() == nullptr) {
        return VURO_STATE_SYS_DEPEND_MALLOC_FAILED;
    }
    char *line = reinterpret_cast<char *>(line_buf.get());
    uint32_t pos = 0;
    const uint64_t start = s->core_sysdep_time();
    for (;;) {
        const uint64_t now = s->core_sysdep_time();
        // The timeout covers the whole header and not each line, so a slow trickle of bytes cannot
        // extend it. If the clock steps back the time counts as used up, since the unsigned
        // subtraction would wrap.
        const uint64_t elapsed = now >= start ? now - start : timeout_ms;
        if (elapsed >= timeout_ms) {
            return VURO_STATE_HTTP_HEADER_INVALID;
        }
        // A line keeps two bytes of the buffer spare.
        if (pos + 2 >= line_max) {
            return VURO_STATE_HTTP_HEADER_BUFFER_TOO_SHORT;
        }
        // Only the time left is granted: with a 5000 ms limit and 1200 ms gone, this read gets
        // 3800.
        int32_t res = s->core_sysdep_network_recv(h->network_handle, reinterpret_cast<uint8_t *>(line + pos),
                                                  1, static_cast<uint32_t>(timeout_ms - elapsed), nullptr);
        if (res < 0) {
            *net_error = true;
            return res;
        }
        // Nothing arrived. The loop goes round to the time check, which is what ends the wait.
        if (res == 0) {
            continue;
        }
        ++pos;
        if (pos < 2 || line[pos - 2] != '\r' || line[pos - 1] != '\n') {
            continue;
        }
        core_log2(s, VURO_STATE_HTTP_LOG_RECV_HEADER, "< %.*s", &pos, line);
        // A line of just "\r\n" is the blank line that ends the header.
        if (pos == 2) {
            h->session.header_finished = 1;
            return 0;
        }
        int32_t pres = _parse_header_line(h, line, pos);
        if (pres < 0) {
            return pres;
        }
        std::memset(line, 0, line_max);
        pos = 0;
    }
}

// Runs under the data mutex, where the other calls read the settings they need, so a change does
// not disturb a transfer that has already taken its values. Scalars are read through data, while
// handlers and userdata are the pointer itself.
int32_t _setopt(core_http_handle_t *h, core_http_option_t option, void *data) {
    vuro_sysdep_portfile_t *s = h->sysdep;
    Lock l(s, h->data_mutex);
    switch (option) {
        case CORE_HTTPOPT_HOST:
            return core_strdup(s, &h->host, static_cast<char *>(data), kModule);
        case CORE_HTTPOPT_PORT:
            h->port = *static_cast<uint16_t *>(data);
            return 0;
        case CORE_HTTPOPT_NETWORK_CRED: {
            auto *cred = static_cast<vuro_tls_credential_t *>(
                s->core_sysdep_malloc(sizeof(vuro_tls_credential_t), kModule));
            if (cred == nullptr) {
                return VURO_STATE_SYS_DEPEND_MALLOC_FAILED;
            }
            // The new copy exists before the old one is freed, so a failed allocation leaves the
            // earlier credential in place. The memcpy takes the struct alone: whatever its
            // pointers refer to stays the caller's.
            std::memcpy(cred, data, sizeof(*cred));
            if (h->cred != nullptr) {
                s->core_sysdep_free(h->cred);
            }
            h->cred = cred;
            return 0;
        }
        case CORE_HTTPOPT_CONNECT_TIMEOUT_MS:
            h->connect_timeout_ms = *static_cast<uint32_t *>(data);
            return 0;
        case CORE_HTTPOPT_SEND_TIMEOUT_MS:
            h->send_timeout_ms = *static_cast<uint32_t *>(data);
            return 0;
        case CORE_HTTPOPT_RECV_TIMEOUT_MS:
            h->recv_timeout_ms = *static_cast<uint32_t *>(data);
            return 0;
        case CORE_HTTPOPT_DEINIT_TIMEOUT_MS:
            h->deinit_timeout_ms = *static_cast<uint32_t *>(data);
            return 0;
        case CORE_HTTPOPT_HEADER_BUFFER_LEN:
            h->header_line_max_len = *static_cast<uint32_t *>(data);
            return 0;
        case CORE_HTTPOPT_BODY_BUFFER_LEN:
            h->body_buffer_max_len = *static_cast<uint32_t *>(data);
            return 0;
        case CORE_HTTPOPT_EVENT_HANDLER:
            h->event_handler = reinterpret_cast<vuro_http_event_handler_t>(data);
            return 0;
        case CORE_HTTPOPT_RECV_HANDLER:
            h->core_recv_handler = reinterpret_cast<core_http_recv_handler_t>(data);
            return 0;
        case CORE_HTTPOPT_USERDATA:
            h->core_userdata = data;
            return 0;
        case CORE_HTTPOPT_LOG_RECV_BODY:
            h->log_recv_body = *static_cast<uint8_t *>(data);
            return 0;
        default:
            return VURO_STATE_USER_INPUT_OUT_RANGE;
    }
}

// Begins by closing any existing connection and clearing the response state, so the old connection
// is gone even if this attempt fails.
int32_t _connect(core_http_handle_t *h) {
    vuro_sysdep_portfile_t *s = h->sysdep;
    Lock ls(s, h->send_mutex);
    Lock lr(s, h->recv_mutex);
    _drop_network(h);
    _reset_session(h);
    {
        // Held while host and credential are handed to the network layer, so _setopt cannot
        // replace them midway. It is released before the connection is made, so a slow peer does
        // not block option calls.
        Lock ld(s, h->data_mutex);
        if (h->host == nullptr) {
            return VURO_STATE_USER_INPUT_MISSING_HOST;
        }
        h->network_handle = s->core_sysdep_network_init();
        if (h->network_handle == nullptr) {
            return VURO_STATE_SYS_DEPEND_MALLOC_FAILED;
        }
        uint32_t socket_type = CORE_SOCKET_TCP_CLIENT;
        uint16_t port = h->port;
        uint32_t connect_timeout = h->connect_timeout_ms;
        if (s->core_sysdep_network_setopt(h->network_handle, CORE_NETOPT_SOCKET_TYPE, &socket_type) < 0 ||
            s->core_sysdep_network_setopt(h->network_handle, CORE_NETOPT_HOST, h->host) < 0 ||
            s->core_sysdep_network_setopt(h->network_handle, CORE_NETOPT_PORT, &port) < 0 ||
            s->core_sysdep_network_setopt(h->network_handle, CORE_NETOPT_CONNECT_TIMEOUT_MS,
                                          &connect_timeout) < 0) {
            _drop_network(h);
            return VURO_STATE_SYS_DEPEND_NWK_INVALID_OPTION;
        }
        if (h->cred != nullptr &&
            s->core_sysdep_network_setopt(h->network_handle, CORE_NETOPT_CRED, h->cred) < 0) {
            _drop_network(h);
            return VURO_STATE_SYS_DEPEND_NWK_INVALID_CRED;
        }
    }
    // The send and receive mutexes stay held here, so sends, receives and core_http_is_connected
    // on other threads wait until the attempt ends.
    if (s->core_sysdep_network_establish(h->network_handle) < 0) {
        _drop_network(h);
        return VURO_STATE_SYS_DEPEND_NWK_EST_FAILED;
    }
    return 0;
}

// Writes the header and then the content, if there is any. On success the result is the byte count
// of the last part sent: the content, or the header for a request without content.
int32_t _send(core_http_handle_t *h, const core_http_request_t *request) {
    vuro_sysdep_portfile_t *s = h->sysdep;
    char *header = nullptr;
    uint32_t send_timeout;
    {
        Lock ld(s, h->data_mutex);
        if (h->host == nullptr) {
            return VURO_STATE_USER_INPUT_MISSING_HOST;
        }
    }
    // Called with the data mutex released, because it takes the send mutex and _connect takes
    // those two in the order send, then data.
    if (!core_http_is_connected(h)) {
        return VURO_STATE_SYS_DEPEND_NWK_CLOSED;
    }
    {
        Lock ld(s, h->data_mutex);
        // Tested again because the mutex was released for the connection check, and the host is
        // used under this lock.
        if (h->host == nullptr) {
            return VURO_STATE_USER_INPUT_MISSING_HOST;
        }
        send_timeout = h->send_timeout_ms;
        // Ten digits for the largest uint32_t and one terminator.
        char length_text[11] = {0};
        core_uint2str(request->content_len, length_text, nullptr);
        const char *args[] = {request->method, request->path, h->host, request->header, length_text};
        // The request's own header text goes straight before Content-Length, so it must be empty
        // or end in "\r\n". Method GET, path /a, host h, header "X: 1\r\n" and no content give
        // "GET /a HTTP/1.1\r\nHost: h\r\nX: 1\r\nContent-Length: 0\r\n\r\n".
        int32_t res = core_sprintf(s, &header, "%s %s HTTP/1.1\r\nHost: %s\r\n%sContent-Length: %s\r\n\r\n",
                                   args, 5, kModule);
        if (res < 0) {
            return res;
        }
    }
    {
        Lock lr(s, h->recv_mutex);
        // Done before any byte goes out, so the response to this request is read from its header
        // on.
        _reset_session(h);
    }
    _log_header_lines(h, header);
    int32_t res = _send_all(h, reinterpret_cast<uint8_t *>(header),
                            static_cast<uint32_t>(std::strlen(header)), send_timeout);
    s->core_sysdep_free(header);
    if (res < 0 || request->content == nullptr || request->content_len == 0) {
        return res;
    }
    _log_content(h, request);
    return _send_all(h, request->content, request->content_len, send_timeout);
}

// Each call reads the header if that is still to come, then at most one piece of the body. It
// returns the bytes read, 0 if none came in time, VURO_STATE_HTTP_READ_BODY_FINISHED at the end,
// or another code. A 300-byte body with a 128-byte buffer can arrive as 128, 128 and 44 bytes,
// with the finished code on the fourth call.
int32_t _recv(core_http_handle_t *h) {
    vuro_sysdep_portfile_t *s = h->sysdep;
    uint32_t line_max, body_max, timeout_ms;
    uint8_t log_body;
    {
        Lock ld(s, h->data_mutex);
        line_max = h->header_line_max_len;
        body_max = h->body_buffer_max_len;
        timeout_ms = h->recv_timeout_ms;
        log_body = h->log_recv_body;
    }
    int32_t res = 0;
    // Both flags are set under the receive mutex and acted on after it is released, because
    // _disconnect takes that mutex itself.
    bool net_error = false;
    bool stream_broken = false;
    {
        Lock lr(s, h->recv_mutex);
        if (h->network_handle == nullptr) {
            return VURO_STATE_SYS_DEPEND_NWK_CLOSED;
        }
        if (!h->session.header_finished) {
            res = _read_header(h, line_max, timeout_ms, &net_error);
            if (res < 0) {
                // A header cut short leaves the rest of the response in the stream, where it
                // would be taken for the next response.
                stream_broken = true;
            }
        }
        // Zero means that the header is complete, whether it was read just now or by an earlier
        // call, so one call can deliver both the header and the first part of the body.
        if (res == 0) {
            core_http_session_t &ss = h->session;
            if (!ss.content_length_known) {
                // Without a length the end of the body cannot be found; the connection
                // can't carry another response either.
                res = VURO_STATE_HTTP_NO_BODY_LENGTH;
                stream_broken = true;
            } else if (ss.content_read_len >= ss.content_total_len) {
                // Makes the connection ready for the next response. A Content-Length of 0 ends up
                // here straight after the header.
                _reset_session(h);
                return VURO_STATE_HTTP_READ_BODY_FINISHED;
            } else {
                // Asking only for what is left of this body keeps the start of a following
                // response in the stream.
                uint32_t want = ss.content_total_len - ss.content_read_len;
                if (want > body_max) {
                    want = body_max;
                }
                TableBuffer body(s, want, kModule);
                // No body byte has been taken from the stream and the session still knows its
                // position, so the connection is kept and a later call can go on from here.
                if (body.get() == nullptr) {
                    return VURO_STATE_SYS_DEPEND_MALLOC_FAILED;
                }
                res = s->core_sysdep_network_recv(h->network_handle, body.get(), want, timeout_ms, nullptr);
                if (res < 0) {
                    net_error = true;
                } else if (res > 0) {
                    if (log_body) {
                        core_log_hexdump(VURO_STATE_HTTP_LOG_RECV_CONTENT, '<', body.get(),
                                         static_cast<uint32_t>(res));
                    }
                    // Counts what really arrived, which may be less than want; the next call asks
                    // for the rest.
                    ss.content_read_len += static_cast<uint32_t>(res);
                    vuro_http_recv_t packet;
                    std::memset(&packet, 0, sizeof(packet));
                    packet.type = VURO_HTTPRECV_BODY;
                    packet.data.body.buffer = body.get();
                    packet.data.body.len = static_cast<uint32_t>(res);
                    _deliver(h, &packet);
                }
            }
        }
    }
    if (net_error) {
        _log_net_error(h, false);
        _disconnect(h);
        return _net_code(res, VURO_STATE_SYS_DEPEND_NWK_RECV_ERR);
    }
    if (stream_broken) {
        _disconnect(h);
    }
    return res;
}

}  // namespace

extern "C" {

// Set-up and teardown: no other thread holds the handle.
void *core_http_init(void) VURO_NO_THREAD_SAFETY_ANALYSIS {
    vuro_sysdep_portfile_t *s = vuro_sysdep_get_portfile();
    if (s == nullptr) {
        return nullptr;
    }
    auto *h = static_cast<core_http_handle_t *>(s->core_sysdep_malloc(sizeof(core_http_handle_t), kModule));
    if (h == nullptr) {
        return nullptr;
    }
    // Every field zero (its call count's atomics included) before the defaults below.
    new (h) core_http_handle_t();
    // Host has no default, so core_http_connect fails with VURO_STATE_USER_INPUT_MISSING_HOST
    // until it is set.
    h->sysdep = s;
    h->connect_timeout_ms = 10000;
    h->send_timeout_ms = 5000;
    h->recv_timeout_ms = 5000;
    h->deinit_timeout_ms = 2000;
    h->header_line_max_len = 128;
    h->body_buffer_max_len = 128;
    h->log_recv_body = 1;
    if (!h->data_mutex.init(s) || !h->send_mutex.init(s) || !h->recv_mutex.init(s)) {
        h->data_mutex.deinit(s);
        h->send_mutex.deinit(s);
        h->recv_mutex.deinit(s);
        s->core_sysdep_free(h);
        return nullptr;
    }
    // Comes last, once the defaults and all three mutexes are ready for use.
    h->calls.open();
    return h;
}

uint8_t core_http_is_connected(void *handle) {
    core_http_handle_t *h = _as_core(handle);
    if (h == nullptr) {
        return 0;
    }
    // The pointer changes only with both mutexes held, so this one is enough to read it. A result
    // of 1 means that a network handle exists: a peer that has gone away is noticed only by a
    // later transfer.
    Lock ls(h->sysdep, h->send_mutex);
    return h->network_handle != nullptr ? 1 : 0;
}

int32_t core_http_setopt(void *handle, core_http_option_t option, void *data) {
    core_http_handle_t *h = _as_core(handle);
    if (h == nullptr || data == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    if (static_cast<uint32_t>(option) >= CORE_HTTPOPT_MAX) {
        return VURO_STATE_USER_INPUT_OUT_RANGE;
    }
    // Goes through h->calls, which core_http_deinit closes and drains before it frees the handle.
    // A new entry point that uses the handle needs the same wrapper.
    return run_call(h->calls, [&] { return _setopt(h, option, data); });
}

int32_t core_http_connect(void *handle) {
    core_http_handle_t *h = _as_core(handle);
    if (h == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    return run_call(h->calls, [h] { return _connect(h); });
}

int32_t core_http_disconnect(void *handle) {
    core_http_handle_t *h = _as_core(handle);
    if (h == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    return run_call(h->calls, [h] {
        _disconnect(h);
        return 0;
    });
}

int32_t core_http_send(void *handle, const core_http_request_t *request) {
    core_http_handle_t *h = _as_core(handle);
    if (h == nullptr || request == nullptr || request->method == nullptr || request->path == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    // The request is used only during this call, so the caller may reuse or free it afterwards.
    return run_call(h->calls, [&] { return _send(h, request); });
}

int32_t core_http_recv(void *handle) {
    core_http_handle_t *h = _as_core(handle);
    if (h == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    return run_call(h->calls, [h] { return _recv(h); });
}

int32_t core_http_deinit(void **p_handle) VURO_NO_THREAD_SAFETY_ANALYSIS {
    if (p_handle == nullptr || *p_handle == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    core_http_handle_t *h = _as_core(*p_handle);
    vuro_sysdep_portfile_t *s = h->sysdep;
    uint32_t timeout_ms;
    {
        Lock ld(s, h->data_mutex);
        timeout_ms = h->deinit_timeout_ms;
    }
    // Closing comes before draining, so the wait is for the calls already running.
    h->calls.close();
    if (!h->calls.drain(s, timeout_ms)) {
        // Nothing has been freed and *p_handle is still set, so the handle still belongs to the
        // caller. By default the wait is 2000 ms while a receive may take 5000, so this can happen
        // when a receive is in progress.
        return VURO_STATE_HTTP_DEINIT_TIMEOUT;
    }
    // Done without the send and receive mutexes: the calls that use them have finished, and both
    // are torn down just below.
    _drop_network(h);
    if (h->host != nullptr) {
        s->core_sysdep_free(h->host);
    }
    if (h->cred != nullptr) {
        s->core_sysdep_free(h->cred);
    }
    h->data_mutex.deinit(s);
    h->send_mutex.deinit(s);
    h->recv_mutex.deinit(s);
    s->core_sysdep_free(h);
    *p_handle = nullptr;
    return 0;
}

}  // extern "C"
