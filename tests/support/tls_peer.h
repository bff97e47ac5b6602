/* SPDX-License-Identifier: Apache-2.0 */
// TLS peers for the tests of the SDK's two TLS clients: `openssl s_server` on
// loopback, a raw listener that captures a client's first flight, the
// ClientHello read from it, and an RSA server certificate for the suites that
// need one.
#ifndef TARSIO_TEST_TLS_PEER_H
#define TARSIO_TEST_TLS_PEER_H

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_pki.h"

namespace tarsio_test {

// `openssl s_server` on 127.0.0.1 at a free port (or the given one), TLS 1.2
// unless the options name a version,
// taking one connection unless the options say otherwise; killed (by pid) at
// scope end. port() is 0 when it did not start.
class OpensslServer {
   public:
    explicit OpensslServer(const std::vector<std::string> &extra, uint16_t at_port = 0);
    ~OpensslServer();
    OpensslServer(const OpensslServer &) = delete;
    OpensslServer &operator=(const OpensslServer &) = delete;

    uint16_t port() const { return port_; }
    bool wait_for(const std::string &text, int timeout_ms);
    std::string output();
    void type(const std::string &line);
    void kill_now();

   private:
    pid_t pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    uint16_t port_ = 0;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::string output_;
};

// What a client's first flight says.
struct ClientHello {
    bool ok = false;
    int max_fragment_class = -1;  // -1: extension absent
    bool has_server_name = false;
    std::string server_name;
    std::vector<uint16_t> suites;  // as offered, signalling values included
};

ClientHello parse_client_hello(const std::string &record);

// Listens on 127.0.0.1, runs connect(port) (which must try a TLS handshake
// there and give up when the peer hangs up), and returns the ClientHello
// record the client sent first.
std::string capture_client_hello(const std::function<void(uint16_t port)> &connect);

// The offered suites without signalling values (renegotiation info).
std::vector<uint16_t> real_suites(const ClientHello &hello);

// The only suites the SDK may offer in certificate mode, in its order:
// ChaCha20-Poly1305 first, then AES-GCM in the library's order.
const std::vector<uint16_t> &allowed_x509_suites();

// An RSA-2048 server certificate for "localhost" (and 127.0.0.1) from the
// test CA; made once per process. Empty paths when openssl failed.
struct RsaServer {
    std::string cert;
    std::string key;
};
const RsaServer &rsa_server(const TestPki &pki);

// Server-side cipher strings (OpenSSL names) of suites a client must refuse,
// each with the certificate type it needs: static RSA key exchange, CBC with
// SHA-1, CAMELLIA, finite-field DHE, CBC with SHA-256.
struct WeakSuite {
    const char *openssl_name;
    bool rsa_cert;
};
const std::vector<WeakSuite> &weak_suites();

}  // namespace tarsio_test

#endif
