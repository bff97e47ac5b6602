// SPDX-License-Identifier: Apache-2.0
#include "tls_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

// Gives TLS client tests something to talk to. OpensslServer spawns openssl s_server with pipes on
// its standard streams, and a reader thread gathers the output that wait_for() and output() look
// at under one mutex. capture_client_hello() instead accepts a raw connection, keeps the first
// record and hangs up; parse_client_hello() turns that record into fields, and real_suites()
// strips the signalling value for comparison with the allowed list. The rest supplies an RSA
// certificate and the cipher names that a client should refuse.
extern char **environ;

namespace tarsio_test {

OpensslServer::OpensslServer(const std::vector<std::string> &extra, uint16_t at_port) {
    std::vector<std::string> args = {
        "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(at_port), "-naccept", "1"};
    bool version_given = false;
    // rfind with position 0 is a prefix test, so -tls1_3 or -tls1_2 in extra suppresses the
    // default version.
    for (const auto &e : extra) version_given = version_given || e.rfind("-tls1", 0) == 0;
    if (!version_given) args.push_back("-tls1_2");
    // Caller options follow the defaults, so a repeated option such as -naccept takes the caller's
    // value.
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char *> argv;
    // argv borrows the character buffers of args, so args must not change or go away before the
    // spawn.
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int in[2], out[2];
    if (pipe(in) != 0) return;
    if (pipe(out) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    // The child must not keep the parent's pipe ends; holding the write end of its own stdin would
    // keep it from seeing end of file there.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    if (posix_spawnp(&pid_, "openssl", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // Closing the child's ends here lets the reader get end of file once the child has exited.
    // With out[1] still open in this process, read() would block and the destructor's join would
    // hang.
    close(in[0]);
    close(out[1]);
    in_fd_ = in[1];
    out_fd_ = out[0];
    reader_ = std::thread([this] {
        char buf[1024];
        ssize_t n;
        while ((n = read(out_fd_, buf, sizeof(buf))) > 0) {
            std::lock_guard<std::mutex> g(mu_);
            output_.append(buf, static_cast<size_t>(n));
            cv_.notify_all();
        }
    });
    if (at_port != 0) {
        if (wait_for("ACCEPT", 10000)) port_ = at_port;  // a fixed port is not echoed
    } else if (wait_for("ACCEPT 127.0.0.1:", 10000)) {
        // wait_for() has released mu_ by now. The mutex is not recursive, so this lock can't be
        // taken around that call.
        std::lock_guard<std::mutex> g(mu_);
        size_t at = output_.find("ACCEPT 127.0.0.1:") + std::strlen("ACCEPT 127.0.0.1:");
        // stoi stops at the first non-digit, so "40123" followed by a newline and more output
        // gives 40123.
        port_ = static_cast<uint16_t>(std::stoi(output_.substr(at)));
    }
}

// Order matters: the child is stopped and reaped first, which ends its output and lets the reader
// finish, and out_fd_ is closed after the join so that the thread doesn't read from a closed or
// reused descriptor. If the pipes could not be made, the -1 values and the unstarted thread make
// each step a no-op.
OpensslServer::~OpensslServer() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    if (in_fd_ >= 0) close(in_fd_);
    if (reader_.joinable()) reader_.join();
    if (out_fd_ >= 0) close(out_fd_);
}

// Searches the output from the start, so text that arrived before the call matches at once. A
// second wait for the same text therefore doesn't wait for a new occurrence.
bool OpensslServer::wait_for(const std::string &text, int timeout_ms) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms),
                        [&] { return output_.find(text) != std::string::npos; });
}

std::string OpensslServer::output() {
    std::lock_guard<std::mutex> g(mu_);
    return output_;
}

// Sends the bytes as given; a caller that wants s_server to see a full line includes the newline.
void OpensslServer::type(const std::string &line) {
    (void)!write(in_fd_, line.data(), line.size());
}

void OpensslServer::kill_now() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        // The pid has been reaped and may be reused by the system, so the destructor must not
        // signal it again.
        pid_ = -1;
    }
}

// Reads go through at(), so a truncated record throws out_of_range, is caught below and comes back
// with ok false, though fields parsed before that point stay filled.
ClientHello parse_client_hello(const std::string &rec) {
    ClientHello ch;
    auto u8 = [&](size_t i) { return static_cast<uint8_t>(rec.at(i)); };
    auto u16 = [&](size_t i) { return static_cast<uint16_t>((u8(i) << 8) | u8(i + 1)); };
    try {
        if (u8(0) != 22 || u8(5) != 1) return ch;  // handshake record, ClientHello
        // 5 bytes of record header and 4 of handshake header make 9; the version and random bring
        // p to 43, the session id's length byte. A 32-byte session id then moves p to 76.
        size_t p = 9 + 2 + 32;                     // record + handshake headers, version, random
        p += 1 + u8(p);                            // session id
        size_t suites_len = u16(p);
        for (size_t i = 0; i < suites_len; i += 2) ch.suites.push_back(u16(p + 2 + i));
        p += 2 + suites_len;
        p += 1 + u8(p);  // compression methods
        size_t end = p + 2 + u16(p);
        p += 2;
        // An extension needs at least its 4-byte header, a type and a length, before the end of
        // the block.
        while (p + 4 <= end) {
            uint16_t type = u16(p);
            uint16_t len = u16(p + 2);
            if (type == 1) ch.max_fragment_class = u8(p + 4);
            if (type == 0) {
                ch.has_server_name = true;
                // The extension data starts with a 2-byte list length and a 1-byte name type, so
                // the name's length is at offset 3 and its text at offset 5. For "localhost" that
                // length is 9.
                ch.server_name = rec.substr(p + 4 + 5, u16(p + 4 + 3));
            }
            p += 4 + len;
        }
        ch.ok = true;
    } catch (const std::out_of_range &) {
    }
    return ch;
}

namespace {

// Reads exactly len bytes unless the peer stops or timeout_ms passes.
std::string _read_n(int fd, size_t len, int timeout_ms) {
    std::string out;
    // One deadline covers the whole read, so a peer that sends a byte at a time can't extend it.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.size() < len) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) != 1) break;
        char buf[4096];
        ssize_t n = recv(fd, buf, std::min(sizeof(buf), len - out.size()), 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace

std::string capture_client_hello(const std::function<void(uint16_t port)> &connect) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is zero, so bind picks a free one and getsockname writes it back for
    // connect() to use.
    socklen_t alen = sizeof(addr);
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(lfd, 4) != 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr *>(&addr), &alen) != 0) {
        if (lfd >= 0) close(lfd);
        return {};
    }
    std::string record;
    // Accepting runs on its own thread because connect() blocks this one during its handshake. The
    // socket is already listening, so the client can connect before accept is reached.
    std::thread peer([&] {
        pollfd p{lfd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return;
        int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0) return;
        std::string head = _read_n(fd, 5, 5000);
        if (head.size() == 5) {
            // The record length is big-endian in bytes 3 and 4: 0x01 0x2C means 300 bytes follow.
            size_t len = (static_cast<uint8_t>(head[3]) << 8) | static_cast<uint8_t>(head[4]);
            record = head + _read_n(fd, len, 5000);
        }
        close(fd);  // the client's handshake fails here
    });
    connect(ntohs(addr.sin_port));
    // The thread writes record and uses lfd by reference, so it has to end before either is read
    // or closed.
    peer.join();
    close(lfd);
    return record;
}

std::vector<uint16_t> real_suites(const ClientHello &hello) {
    std::vector<uint16_t> out;
    for (uint16_t s : hello.suites) {
        if (s != 0x00FF) out.push_back(s);  // renegotiation-info signalling value, not a suite
    }
    return out;
}

const std::vector<uint16_t> &allowed_x509_suites() {
    // ECDHE-RSA/ECDSA with ChaCha20-Poly1305, then ECDHE-ECDSA/RSA with
    // AES-256-GCM and with AES-128-GCM (the library's order within each part).
    static const std::vector<uint16_t> kSuites = {0xCCA8, 0xCCA9, 0xC02C, 0xC030, 0xC02B, 0xC02F};
    return kSuites;
}

const RsaServer &rsa_server(const TestPki &pki) {
    // Made on the first call and kept, so the pki passed to later calls has no effect.
    static const RsaServer made = [&] {
        RsaServer r;
        const std::string d = pki.dir;
        std::ofstream(d + "/rsa.ext") << "basicConstraints=CA:FALSE\n"
                                         "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                         "extendedKeyUsage=serverAuth\n"
                                         "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
        std::string req = "openssl req -new -newkey rsa:2048 -nodes -keyout '" + d + "/rsa.key' -out '" + d +
                          "/rsa.csr' -subj '/CN=localhost' >/dev/null 2>&1";
        std::string sign = "openssl x509 -req -days 2 -in '" + d + "/rsa.csr' -CA '" + pki.ca_cert +
                           "' -CAkey '" + pki.ca_key + "' -CAcreateserial -out '" + d +
                           "/rsa.crt' -extfile '" + d + "/rsa.ext' >/dev/null 2>&1";
        // The checks short-circuit: openssl isn't started without a usable CA, and signing waits
        // for a successful request.
        if (!pki.ok() || std::system(req.c_str()) != 0 || std::system(sign.c_str()) != 0) return r;
        r.cert = d + "/rsa.crt";
        r.key = d + "/rsa.key";
        return r;
    }();
    return made;
}

// Entries marked true need the certificate from rsa_server(); the single ECDSA entry works with
// the P-256 server certificate of TestPki.
const std::vector<WeakSuite> &weak_suites() {
    static const std::vector<WeakSuite> kWeak = {
        {"AES128-SHA", true},                  // static RSA key exchange, CBC, SHA-1
        {"AES256-GCM-SHA384", true},           // static RSA key exchange
        {"ECDHE-RSA-AES128-SHA", true},        // CBC with SHA-1
        {"ECDHE-ECDSA-AES128-SHA256", false},  // CBC
        {"CAMELLIA128-SHA", true},
        {"DHE-RSA-AES128-GCM-SHA256", true},  // finite-field DHE
    };
    return kWeak;
}

}  // namespace tarsio_test
