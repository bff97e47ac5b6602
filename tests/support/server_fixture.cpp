// SPDX-License-Identifier: Apache-2.0
#include "server_fixture.h"

#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace synctest {

// mkdtemp replaces the X's inside the buffer, so the template must be a writable array. On failure
// path_ stays empty, which the destructor takes as nothing to remove.
TempDir::TempDir() {
    char tmpl[] = "/tmp/tarsio-sync-XXXXXX";
    char *p = mkdtemp(tmpl);
    path_ = p ? p : "";
}

TempDir::~TempDir() {
    if (!path_.empty()) {
        // The error_code overload reports a failed removal without throwing, since an exception
        // leaving a destructor would end the process.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
}

// A file that can't be opened reads as an empty string, the same as an empty file. ScriptServer's
// wait for the port file relies on this.
std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

namespace {

// Runs cmd through the shell with its output discarded; true only when it exits with status 0.
bool run(const std::string &cmd) {
    return system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

std::string json_escape(const std::string &s) {
    std::string out;
    char buf[8];
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20 || c >= 0x7f) {
            snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        } else {
            out += (char)c;
        }
    }
    return out;
}

}  // namespace

const Pki &Pki::get() {
    static Pki pki;
    // Static, so the certificate files stay on disk until the process exits; server_cert and
    // server_key are paths into this directory, while the two CA fields hold PEM text.
    static TempDir dir;
    static std::once_flag once;
    std::call_once(once, [] {
        const std::string d = dir.path();
        const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        write_file(d + "/ext.cnf", "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n");
        // The CA comes first because the last command signs the server request with its key. The
        // second CA has the same subject but its own key, so it matches the issuer by name and
        // still fails to verify the signature. The first failing command stops the chain;
        // call_once then doesn't retry, and ok() stays false for the whole process.
        bool ok = run("openssl req -x509 " + ec + " -keyout " + d + "/ca.key -out " + d +
                      "/ca.crt -days 2 -subj /CN=Sync-Test-CA") &&
                  run("openssl req -x509 " + ec + " -keyout " + d + "/other.key -out " + d +
                      "/other.crt -days 2 -subj /CN=Sync-Test-CA") &&
                  run("openssl req " + ec + " -keyout " + d + "/srv.key -out " + d +
                      "/srv.csr -subj /CN=localhost") &&
                  run("openssl x509 -req -in " + d + "/srv.csr -CA " + d + "/ca.crt -CAkey " + d +
                      "/ca.key -CAcreateserial -out " + d + "/srv.crt -days 2 -extfile " + d + "/ext.cnf");
        if (ok) {
            pki.ca_pem = read_file(d + "/ca.crt");
            pki.other_ca_pem = read_file(d + "/other.crt");
            pki.server_cert = d + "/srv.crt";
            pki.server_key = d + "/srv.key";
        }
    });
    return pki;
}

ScriptServer::ScriptServer(bool tls) : tls_(tls) {
    const std::string root = dir_.file("root");
    fs::create_directories(root);
    const std::string port_file = dir_.file("port");
    std::vector<std::string> argv_s = {"/usr/bin/python3",
                                       TARSIO_SOURCE_DIR "/tests/support/script_server.py",
                                       "--port-file",
                                       port_file,
                                       "--root",
                                       root,
                                       "--log",
                                       dir_.file("log")};
    if (tls) {
        const Pki &pki = Pki::get();
        if (!pki.ok()) {
            // Leaves pid_ at -1 and port_ at 0, so ok() is false and the destructor has no child
            // to stop.
            return;
        }
        argv_s.insert(argv_s.end(), {"--cert", pki.server_cert, "--key", pki.server_key});
    }
    write_file(dir_.file("log"), "");
    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a test that is killed
        std::vector<char *> argv;
        for (auto &a : argv_s) {
            argv.push_back(const_cast<char *>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only if execv fails. _exit skips the static destructors, which in this forked
        // copy would delete the parent's certificate directory.
        _exit(127);
    }
    // Waits up to 1000 rounds of 10 ms, about 10 seconds, for the port file. On a timeout port_
    // stays 0 but pid_ is kept, so the destructor still kills the child.
    for (int i = 0; i < 1000 && pid_ > 0; i++) {
        std::string p = read_file(port_file);
        if (!p.empty()) {
            port_ = atoi(p.c_str());
            break;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child has ended and been reaped, so its pid may be reused and must not be
            // signalled later.
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

ScriptServer::~ScriptServer() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        // Reaps the child before dir_, destroyed after this body, removes the files it works on.
        waitpid(pid_, &status, 0);
    }
}

std::string ScriptServer::url(const std::string &path) const {
    return url_on(tls_ ? "localhost" : "127.0.0.1", path);
}

std::string ScriptServer::url_on(const std::string &host, const std::string &path) const {
    return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
}

void ScriptServer::put(const std::string &path, const std::string &data) const {
    // relative_path drops the leading slash; joining an absolute path would discard the root.
    // "/a/b" lands in root/a/b.
    fs::path p = fs::path(dir_.file("root")) / fs::path(path).relative_path();
    fs::create_directories(p.parent_path());
    write_file(p.string(), data);
}

void ScriptServer::script(const std::string &path, const std::vector<std::string> &pieces, bool close,
                          int delay_ms) const {
    // Pieces "a" and "b" with the defaults give {"pieces": ["a", "b"], "close": false, "delay_ms":
    // 0}.
    std::string json = "{\"pieces\": [";
    for (size_t i = 0; i < pieces.size(); i++) {
        json += (i ? ", \"" : "\"") + json_escape(pieces[i]) + "\"";
    }
    json += "], \"close\": " + std::string(close ? "true" : "false") +
            ", \"delay_ms\": " + std::to_string(delay_ms) + "}";
    put(path + ".script", json);
}

void ScriptServer::remove(const std::string &path) const {
    fs::path p = fs::path(dir_.file("root")) / fs::path(path).relative_path();
    std::error_code ec;
    fs::remove(p, ec);
    fs::remove(p.string() + ".script", ec);
}

std::string ScriptServer::requests() const {
    return read_file(dir_.file("log"));
}

int closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    int port = 0;
    // The address asks for port 0, so the kernel picks a free one and getsockname reads it back.
    // The socket never listens; a failure returns 0.
    if (bind(fd, (struct sockaddr *)&a, sizeof(a)) == 0 &&
        getsockname(fd, (struct sockaddr *)&a, &len) == 0) {
        port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
}

}  // namespace synctest
