// SPDX-License-Identifier: Apache-2.0
#include "h2_test_env.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "cJSON.h"
#include "test_pki.h"

namespace h2test {

namespace {

// A file that cannot be opened gives an empty string, the same result as an empty file.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Gives an empty string when the key is absent, its value is not a string, or obj itself is null,
// so callers may pass the result of a failed parse. The text is copied, so the document can be
// deleted afterwards.
std::string json_text(const cJSON *obj, const char *key) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsString(item) ? item->valuestring : "";
}

// These are globals because the system table takes plain functions, which carry no object pointer.
// All LoopbackTable instances in the process therefore share one clock and one speed-up.
std::atomic<int64_t> g_clock_offset{0};
std::atomic<unsigned> g_sleep_speedup{1};

uint64_t loopback_time() {
    using namespace std::chrono;
    auto real = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    return static_cast<uint64_t>(real + g_clock_offset.load());
}

// Sleeps ms / speedup in real time and adds the rest to the offset, so the clock still moves by
// about ms in total. With ms = 100 and speedup = 20 it sleeps 5000 us and adds 95; with speedup =
// 1 it adds 0.
void loopback_sleep(uint64_t ms) {
    unsigned speedup = g_sleep_speedup.load();
    uint64_t real_us = ms * 1000 / speedup;
    g_clock_offset.fetch_add(static_cast<int64_t>(ms - real_us / 1000));
    std::this_thread::sleep_for(std::chrono::microseconds(real_us));
}

}  // namespace

// The match is exact, including case, and the first of several equal names wins. An absent header
// and one with an empty value both give an empty string; has_header tells them apart.
std::string LoggedRequest::header(const std::string &name) const {
    for (const auto &kv : headers) {
        if (kv.first == name) {
            return kv.second;
        }
    }
    return "";
}

bool LoggedRequest::has_header(const std::string &name) const {
    for (const auto &kv : headers) {
        if (kv.first == name) {
            return true;
        }
    }
    return false;
}

// Starts the server as a child process and learns its port from the first line it prints. Any
// failure on the way leaves port_ at 0, which ok() reports as false.
StoreServer::StoreServer(const std::string &mode, double delay, size_t fault_after) {
    const auto &pki = tarsio_test::TestPki::get();
    if (!pki.ok()) {
        return;
    }
    char tmpl[] = "/tmp/h2store.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        return;
    }
    // Stored before the later steps that can fail, so the destructor removes the directory even
    // when no server came up.
    dir_ = tmpl;
    int out[2];
    if (pipe(out) != 0) {
        return;
    }
    std::string script = std::string(TARSIO_SOURCE_DIR) + "/tests/support/h2_store_server.py";
    std::string delay_text = std::to_string(delay);
    std::vector<std::string> args = {"/usr/bin/python3",
                                     script,
                                     "--cert",
                                     pki.server_cert,
                                     "--key",
                                     pki.server_key,
                                     "--store-dir",
                                     dir_,
                                     "--product-key",
                                     kProductKey,
                                     "--device-name",
                                     kDeviceName,
                                     "--secret",
                                     kDeviceSecret,
                                     "--mode",
                                     mode,
                                     "--delay",
                                     delay_text,
                                     "--fault-after",
                                     std::to_string(fault_after)};
    // The pointers refer to the strings inside args, so args must not change before execv.
    // Building both before the fork leaves the child with only dup2, close and execv to call.
    std::vector<char *> argv;
    for (auto &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    // While the parent held this write end, read would never see end of file, and a child that
    // died early would cost the full wait.
    close(out[1]);
    // Wait (bounded) for "PORT <n>".
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline && line.find('\n') == std::string::npos) {
        pollfd pfd = {out[0], POLLIN, 0};
        // The short poll time-out lets the loop check its deadline again while the child is still
        // silent.
        if (poll(&pfd, 1, 100) <= 0) {
            continue;
        }
        char buf[64];
        ssize_t n = read(out[0], buf, sizeof(buf));
        if (n <= 0) {
            break;
        }
        line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    unsigned port = 0;
    if (std::sscanf(line.c_str(), "PORT %u", &port) == 1) {
        port_ = static_cast<uint16_t>(port);
    }
}

// Waits for the child to exit before removing the directory, so the server is no longer using its
// files. The pid_ check matters: after a failed fork pid_ is -1, and kill with -1 signals every
// process the user may signal.
StoreServer::~StoreServer() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

// Reads the log afresh on each call. A line that does not parse, such as one only partly written,
// is skipped.
std::vector<LoggedRequest> StoreServer::requests() const {
    std::vector<LoggedRequest> out;
    std::ifstream in(dir_ + "/requests.jsonl");
    std::string line;
    while (std::getline(in, line)) {
        cJSON *doc = cJSON_Parse(line.c_str());
        if (doc == nullptr) {
            continue;
        }
        LoggedRequest r;
        r.path = json_text(doc, "path");
        // Null for a record without headers, in which case the loop below runs zero times.
        const cJSON *headers = cJSON_GetObjectItemCaseSensitive(doc, "headers");
        const cJSON *pair = nullptr;
        cJSON_ArrayForEach(pair, headers) {
            if (cJSON_GetArraySize(pair) == 2) {
                r.headers.emplace_back(cJSON_GetArrayItem(pair, 0)->valuestring,
                                       cJSON_GetArrayItem(pair, 1)->valuestring);
            }
        }
        const cJSON *status = cJSON_GetObjectItemCaseSensitive(doc, "status");
        r.status = cJSON_IsNumber(status) ? status->valueint : 0;
        const cJSON *problems = cJSON_GetObjectItemCaseSensitive(doc, "problems");
        const cJSON *p = nullptr;
        cJSON_ArrayForEach(p, problems) {
            // Each entry ends in "; ", so two problems a and b give "a; b; " and an empty string
            // means none were listed.
            r.problems += std::string(cJSON_IsString(p) ? p->valuestring : "?") + "; ";
        }
        const cJSON *body_len = cJSON_GetObjectItemCaseSensitive(doc, "body_len");
        // Read from valuedouble because cJSON caps valueint at INT_MAX.
        r.body_len = cJSON_IsNumber(body_len) ? static_cast<size_t>(body_len->valuedouble) : 0;
        r.ping = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(doc, "ping"));
        // The key's presence alone counts, whatever its value.
        r.reset = cJSON_GetObjectItemCaseSensitive(doc, "reset") != nullptr;
        r.fault = json_text(doc, "fault");
        const cJSON *body_bytes = cJSON_GetObjectItemCaseSensitive(doc, "body_bytes");
        r.body_bytes = cJSON_IsNumber(body_bytes) ? static_cast<size_t>(body_bytes->valuedouble) : 0;
        out.push_back(std::move(r));
        cJSON_Delete(doc);
    }
    return out;
}

// An id with a slash could name a file outside the store directory, and an empty one would name
// the directory itself; both give an empty string.
std::string StoreServer::stored(const std::string &store_id) const {
    if (store_id.empty() || store_id.find('/') != std::string::npos) {
        return "";
    }
    return slurp(dir_ + "/" + store_id);
}

// Reads the metadata beside the content: id "abc" is looked up in "abc.json". If that is missing,
// the parse yields null, which json_text and cJSON_Delete both accept.
std::string StoreServer::stored_crc(const std::string &store_id) const {
    cJSON *doc = cJSON_Parse(stored(store_id + ".json").c_str());
    std::string crc = json_text(doc, "crc64");
    cJSON_Delete(doc);
    return crc;
}

std::string StoreServer::stored_name(const std::string &store_id) const {
    cJSON *doc = cJSON_Parse(stored(store_id + ".json").c_str());
    std::string name = json_text(doc, "file_name");
    cJSON_Delete(doc);
    return name;
}

// Starts from a copy of the fake's table, so every entry not replaced below stays the fake's. The
// clock offset and speed-up are reset so that nothing carries over from an earlier table.
LoopbackTable::LoopbackTable() {
    table_ = *fake_.table();
    table_.core_sysdep_time = loopback_time;
    table_.core_sysdep_sleep = loopback_sleep;
    table_.core_sysdep_network_init = g_vuro_sysdep_portfile.core_sysdep_network_init;
    table_.core_sysdep_network_setopt = g_vuro_sysdep_portfile.core_sysdep_network_setopt;
    table_.core_sysdep_network_establish = g_vuro_sysdep_portfile.core_sysdep_network_establish;
    table_.core_sysdep_network_recv = g_vuro_sysdep_portfile.core_sysdep_network_recv;
    table_.core_sysdep_network_send = g_vuro_sysdep_portfile.core_sysdep_network_send;
    table_.core_sysdep_network_deinit = g_vuro_sysdep_portfile.core_sysdep_network_deinit;
    g_clock_offset.store(0);
    g_sleep_speedup.store(1);
    vuro_sysdep_set_portfile(&table_);
}

// Uninstalls the table before the members it points to are destroyed.
LoopbackTable::~LoopbackTable() {
    vuro_sysdep_set_portfile(nullptr);
    g_sleep_speedup.store(1);
}

// Moves only the clock's reading; a thread already inside loopback_sleep is not woken.
void LoopbackTable::advance(uint64_t ms) {
    g_clock_offset.fetch_add(static_cast<int64_t>(ms));
}

// speedup must be at least 1, since loopback_sleep divides by it. It is ignored when on is false.
void LoopbackTable::set_fast_sleep(bool on, unsigned speedup) {
    g_sleep_speedup.store(on ? speedup : 1);
}

// The credential borrows the certificate text from the TestPki object instead of copying it. The
// length does not count the terminating NUL.
vuro_tls_credential_t test_credential() {
    const auto &pki = tarsio_test::TestPki::get();
    vuro_tls_credential_t cred;
    std::memset(&cred, 0, sizeof(cred));
    cred.option = VURO_TLS_CRED_X509;
    cred.max_tls_fragment = 16384;
    cred.reserved_flag = 1;
    cred.ca_cert_text = pki.ca_cert_pem.c_str();
    cred.ca_cert_length = static_cast<uint32_t>(pki.ca_cert_pem.size());
    return cred;
}

// The same seed gives the same bytes on every platform, as the standard fixes the output of
// mt19937.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(n);
    for (auto &b : out) {
        b = static_cast<uint8_t>(rng());
    }
    return out;
}

// Binding with port 0 makes the kernel choose a free port, which getsockname then reads back. The
// port is not reserved after close, so another process could still take it.
int unused_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
}

}  // namespace h2test
