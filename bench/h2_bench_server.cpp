// SPDX-License-Identifier: Apache-2.0
// HTTP/2 file store of the upload benchmark: TLS (OpenSSL) and HTTP/2
// (nghttp2) in native code, so that the server's own cost stays small beside
// the clients' and each client is measured, not the server.
//
// It answers like the file store the SDK uploads to (the test store's
// checks, without keeping files): POST /stream/open|send|close/<upload path>
// with the SDK's headers, the request signature recomputed from the device
// secret, the data stream and upload ids, and each content length checked; a
// failed check answers 400 with the reason in "x-check-error". open answers
// "x-data-stream-id" and "x-file-upload-id", send "x-next-append-position",
// close "x-file-store-id" and the CRC-64/XZ of the whole upload in
// "x-file-crc64ecma". Any other POST is a plain upload (curl's): it answers
// 200 with "x-body-length" and "x-body-crc64". Every body runs through
// CRC-64/XZ as it arrives (liblzma's), whichever client sends it.
//
//   h2_bench_server --cert C --key K [--window N] [--ciphers prefer|aes|chacha]
//                   [--product-key P --device-name D --secret S] [--handshakes]
//   --window     the stream and connection receive windows it advertises
//                (65535 by default); received data is acknowledged as the
//                library does by default, once half a window is consumed.
//   --ciphers    prefer: the server's order (AES-GCM first) but ChaCha20-
//                Poly1305 for a client that lists it first (as front ends
//                serving phones and embedded clients do); aes: AES-GCM only
//                (as a front end with a fixed security policy); chacha:
//                ChaCha20-Poly1305 only. TLS 1.2 and 1.3 alike.
//   --handshakes a TLS endpoint only (for full-handshake rates; no session
//                resumption): completes the handshake, answers an HTTP/1.1
//                request (curl's) with an empty 200 and closes, and otherwise
//                waits for the client to close.
// Prints "PORT <n>" once listening and, per connection, "CIPHER <protocol>
// <suite> <group>" and "HANDSHAKE full|resumed". Runs until killed.
#include <arpa/inet.h>
#include <lzma.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kUploadPath[] = "c/iot/sys/thing/file/upload";

struct Options {
    std::string cert, key;
    int window = 65535;
    std::string ciphers = "prefer";
    std::string product_key = "pk1", device_name = "dev1", secret = "bench-secret";
    bool handshakes = false;
};
Options g_opt;

// Uploads in progress, shared by all connections.
struct Upload {
    std::string upload_id;
    uint64_t length = 0;
    uint64_t crc = 0;
};
std::mutex g_mutex;
std::map<std::string, Upload> g_uploads;
std::atomic<int> g_counter{0};

std::string expected_sign() {
    const std::string text = "clientId" + g_opt.product_key + "." + g_opt.device_name + "deviceName" +
                             g_opt.device_name + "productKey" + g_opt.product_key;
    unsigned char md[32];
    unsigned int len = sizeof(md);
    HMAC(EVP_sha256(), g_opt.secret.data(), static_cast<int>(g_opt.secret.size()),
         reinterpret_cast<const unsigned char *>(text.data()), text.size(), md, &len);
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned i = 0; i < len; i++) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

struct Stream {
    std::map<std::string, std::string> headers;
    uint64_t body_length = 0;
    uint64_t body_crc = 0;
    // A send's body continues its upload's CRC as it arrives.
    bool is_send = false;
};

struct Connection {
    SSL *ssl = nullptr;
    nghttp2_session *session = nullptr;
    std::string sign;
    std::vector<uint8_t> out;  // output gathered for one write
    bool failed = false;
};

Stream *stream_of(nghttp2_session *session, int32_t id) {
    return static_cast<Stream *>(nghttp2_session_get_stream_user_data(session, id));
}

int on_begin_headers(nghttp2_session *session, const nghttp2_frame *frame, void *) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, new Stream());
    }
    return 0;
}

int on_header(nghttp2_session *session, const nghttp2_frame *frame, const uint8_t *name, size_t namelen,
              const uint8_t *value, size_t valuelen, uint8_t, void *) {
    Stream *st = stream_of(session, frame->hd.stream_id);
    if (st != nullptr) {
        st->headers[std::string(reinterpret_cast<const char *>(name), namelen)] =
            std::string(reinterpret_cast<const char *>(value), valuelen);
    }
    return 0;
}

int on_data_chunk(nghttp2_session *session, uint8_t, int32_t id, const uint8_t *data, size_t len, void *) {
    Stream *st = stream_of(session, id);
    if (st == nullptr) {
        return 0;
    }
    st->body_length += len;
    if (!st->is_send) {
        st->body_crc = lzma_crc64(data, len, st->body_crc);
        return 0;
    }
    auto ds = st->headers.find("x-data-stream-id");
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = ds == st->headers.end() ? g_uploads.end() : g_uploads.find(ds->second);
    if (it != g_uploads.end()) {
        it->second.crc = lzma_crc64(data, len, it->second.crc);
    }
    return 0;
}

std::string header(const Stream &st, const char *name) {
    auto it = st.headers.find(name);
    return it == st.headers.end() ? std::string() : it->second;
}
bool has(const Stream &st, const char *name) {
    return st.headers.count(name) != 0;
}

// The answer to a request whose body is complete.
void respond(Connection *c, int32_t id, Stream &st) {
    std::vector<std::pair<std::string, std::string>> out;
    std::string problems;
    auto problem = [&](const std::string &p) { problems += (problems.empty() ? "" : "; ") + p; };
    const std::string path = header(st, ":path");
    const std::string prefix_open = std::string("/stream/open/") + kUploadPath;
    const std::string prefix_send = std::string("/stream/send/") + kUploadPath;
    const std::string prefix_close = std::string("/stream/close/") + kUploadPath;
    const bool store_op = path == prefix_open || path == prefix_send || path == prefix_close;
    std::string status = "200";
    if (header(st, ":method") != "POST" || header(st, ":scheme") != "https") {
        problem("method/scheme");
    }
    if (has(st, "content-length") || store_op) {
        const std::string cl = header(st, "content-length");
        if (cl.empty() || cl.find_first_not_of("0123456789") != std::string::npos ||
            std::strtoull(cl.c_str(), nullptr, 10) != st.body_length) {
            problem("content-length=" + cl + " body=" + std::to_string(st.body_length));
        }
    }
    if (store_op) {
        if (header(st, "x-sdk-version") != "400" || header(st, "x-sdk-version-name") != "4.0.0" ||
            header(st, "x-sdk-platform") != "c") {
            problem("sdk headers");
        }
    }
    if (path == prefix_open) {
        const std::pair<const char *, std::string> expect[] = {
            {"x-auth-name", "devicename"},
            {"x-auth-param-client-id", g_opt.product_key + "." + g_opt.device_name},
            {"x-auth-param-signmethod", "hmacsha256"},
            {"x-auth-param-product-key", g_opt.product_key},
            {"x-auth-param-device-name", g_opt.device_name},
            {"x-auth-param-sign", c->sign},
        };
        for (const auto &e : expect) {
            if (header(st, e.first) != e.second) {
                problem(std::string(e.first) + " mismatch");
            }
        }
        if (header(st, "x-file-name").empty()) {
            problem("x-file-name missing");
        }
        if (!has(st, "x-file-overwrite") && !has(st, "x-file-upload-id")) {
            problem("neither x-file-overwrite nor x-file-upload-id");
        }
        if (problems.empty()) {
            const int n = ++g_counter;
            const std::string ds = "ds-" + std::to_string(n);
            Upload up;
            up.upload_id =
                has(st, "x-file-upload-id") ? header(st, "x-file-upload-id") : "up-" + std::to_string(n);
            out.emplace_back("x-data-stream-id", ds);
            out.emplace_back("x-file-upload-id", up.upload_id);
            std::lock_guard<std::mutex> lock(g_mutex);
            g_uploads[ds] = up;
        }
    } else if (path == prefix_send || path == prefix_close) {
        const std::string ds = header(st, "x-data-stream-id");
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_uploads.find(ds);
        if (it == g_uploads.end()) {
            problem("unknown x-data-stream-id " + ds);
        } else if (header(st, "x-file-upload-id") != it->second.upload_id) {
            problem("x-file-upload-id " + header(st, "x-file-upload-id"));
        } else if (problems.empty() && path == prefix_send) {
            Upload &up = it->second;
            up.length += st.body_length;
            out.emplace_back("x-next-append-position", std::to_string(up.length));
        } else if (problems.empty()) {
            out.emplace_back("x-file-store-id", "store-" + ds);
            out.emplace_back("x-file-crc64ecma", std::to_string(it->second.crc));
            g_uploads.erase(it);
        }
    } else {
        out.emplace_back("content-length", "0");
        out.emplace_back("x-body-length", std::to_string(st.body_length));
        out.emplace_back("x-body-crc64", std::to_string(st.body_crc));
    }
    if (!problems.empty()) {
        status = "400";
        out.clear();
        out.emplace_back("x-check-error", problems);
        std::fprintf(stderr, "check failed on %s: %s\n", path.c_str(), problems.c_str());
    }
    std::vector<nghttp2_nv> nva;
    auto add = [&](const std::string &n, const std::string &v) {
        nva.push_back({reinterpret_cast<uint8_t *>(const_cast<char *>(n.data())),
                       reinterpret_cast<uint8_t *>(const_cast<char *>(v.data())), n.size(), v.size(),
                       NGHTTP2_NV_FLAG_NONE});
    };
    const std::string status_name = ":status";
    add(status_name, status);
    for (const auto &h : out) {
        add(h.first, h.second);
    }
    // The library copies names and values.
    nghttp2_submit_response(c->session, id, nva.data(), nva.size(), nullptr);
}

int on_frame_recv(nghttp2_session *session, const nghttp2_frame *frame, void *user_data) {
    auto *c = static_cast<Connection *>(user_data);
    if (frame->hd.type == NGHTTP2_HEADERS) {
        Stream *st = stream_of(session, frame->hd.stream_id);
        if (st != nullptr) {
            st->is_send = header(*st, ":path") == std::string("/stream/send/") + kUploadPath;
        }
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        Stream *st = stream_of(session, frame->hd.stream_id);
        if (st != nullptr) {
            respond(c, frame->hd.stream_id, *st);
        }
    }
    return 0;
}

int on_stream_close(nghttp2_session *session, int32_t id, uint32_t, void *) {
    delete stream_of(session, id);
    nghttp2_session_set_stream_user_data(session, id, nullptr);
    return 0;
}

bool write_all(SSL *ssl, const uint8_t *data, size_t len) {
    while (len > 0) {
        int n = SSL_write(ssl, data, static_cast<int>(len));
        if (n <= 0) {
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Sends what the session has to send, in one write where it fits.
bool flush(Connection *c) {
    for (;;) {
        const uint8_t *data = nullptr;
        ssize_t n = nghttp2_session_mem_send(c->session, &data);
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        c->out.insert(c->out.end(), data, data + n);
    }
    bool ok = c->out.empty() || write_all(c->ssl, c->out.data(), c->out.size());
    c->out.clear();
    return ok;
}

void serve_h2(Connection *c) {
    nghttp2_session_callbacks *cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cb, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, on_stream_close);
    nghttp2_session_server_new(&c->session, cb, c);
    nghttp2_session_callbacks_del(cb);
    nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(g_opt.window)}};
    nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, iv, 2);
    if (g_opt.window > 65535) {
        nghttp2_session_set_local_window_size(c->session, NGHTTP2_FLAG_NONE, 0, g_opt.window);
    }
    std::vector<uint8_t> buf(1 << 17);
    while (flush(c) &&
           (nghttp2_session_want_read(c->session) != 0 || nghttp2_session_want_write(c->session) != 0)) {
        int n = SSL_read(c->ssl, buf.data(), static_cast<int>(buf.size()));
        if (n <= 0 || nghttp2_session_mem_recv(c->session, buf.data(), static_cast<size_t>(n)) < 0) {
            break;
        }
    }
    nghttp2_session_del(c->session);
}

void serve(SSL_CTX *ctx, int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    Connection c;
    c.ssl = SSL_new(ctx);
    SSL_set_fd(c.ssl, fd);
    if (SSL_accept(c.ssl) == 1) {
        const char *group = SSL_group_to_name(c.ssl, SSL_get_negotiated_group(c.ssl));
        std::printf("CIPHER %s %s %s\nHANDSHAKE %s\n", SSL_get_version(c.ssl), SSL_get_cipher_name(c.ssl),
                    group != nullptr ? group : "?", SSL_session_reused(c.ssl) != 0 ? "resumed" : "full");
        std::fflush(stdout);
        if (g_opt.handshakes) {
            // An HTTP/1.1 request (curl's) gets an empty answer and the
            // connection closes, so that its next URL needs a new one.
            std::string head;
            char b[512];
            int n;
            while (head.find("\r\n\r\n") == std::string::npos && (n = SSL_read(c.ssl, b, sizeof(b))) > 0) {
                head.append(b, static_cast<size_t>(n));
            }
            if (head.find("\r\n\r\n") != std::string::npos) {
                static const char answer[] =
                    "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                write_all(c.ssl, reinterpret_cast<const uint8_t *>(answer), sizeof(answer) - 1);
            }
        } else {
            c.sign = expected_sign();
            serve_h2(&c);
        }
        SSL_shutdown(c.ssl);
    }
    SSL_free(c.ssl);
    close(fd);
}

int select_h2(SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *in,
              unsigned int inlen, void *) {
    for (unsigned i = 0; i < inlen; i += 1u + in[i]) {
        if (in[i] == 2 && i + 2 < inlen && std::memcmp(in + i + 1, "h2", 2) == 0) {
            *out = in + i + 1;
            *outlen = 2;
            return SSL_TLSEXT_ERR_OK;
        }
    }
    // Without ALPN the client speaks HTTP/2 with prior knowledge (the device does).
    return SSL_TLSEXT_ERR_NOACK;
}

int select_none(SSL *, const unsigned char **, unsigned char *, const unsigned char *, unsigned int, void *) {
    return SSL_TLSEXT_ERR_NOACK;  // handshakes only: HTTP/1.1 for curl
}

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--cert")
            g_opt.cert = next();
        else if (a == "--key")
            g_opt.key = next();
        else if (a == "--window")
            g_opt.window = std::atoi(next().c_str());
        else if (a == "--ciphers")
            g_opt.ciphers = next();
        else if (a == "--product-key")
            g_opt.product_key = next();
        else if (a == "--device-name")
            g_opt.device_name = next();
        else if (a == "--secret")
            g_opt.secret = next();
        else if (a == "--handshakes")
            g_opt.handshakes = true;
        else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, g_opt.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, g_opt.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        ERR_print_errors_fp(stderr);
        return 1;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    bool ok = true;
    if (g_opt.ciphers == "aes") {
        ok = SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384") ==
                 1 &&
             SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384") == 1;
    } else if (g_opt.ciphers == "chacha") {
        ok = SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-CHACHA20-POLY1305") == 1 &&
             SSL_CTX_set_ciphersuites(ctx, "TLS_CHACHA20_POLY1305_SHA256") == 1;
    } else if (g_opt.ciphers == "prefer") {
        SSL_CTX_set_options(ctx, SSL_OP_PRIORITIZE_CHACHA);
    } else {
        ok = false;
    }
    if (!ok) {
        std::fprintf(stderr, "bad --ciphers %s\n", g_opt.ciphers.c_str());
        return 2;
    }
    if (g_opt.handshakes) {
        // Every connection a full handshake: no session cache, no tickets.
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        SSL_CTX_set_num_tickets(ctx, 0);
    }
    SSL_CTX_set_alpn_select_cb(ctx, g_opt.handshakes ? select_none : select_h2, nullptr);

    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof(addr);
    if (bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(lfd, 64) != 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr *>(&addr), &alen) != 0) {
        std::perror("listen");
        return 1;
    }
    std::printf("PORT %d\n", ntohs(addr.sin_port));
    std::fflush(stdout);
    for (;;) {
        int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0) {
            continue;
        }
        std::thread(serve, ctx, fd).detach();
    }
}
