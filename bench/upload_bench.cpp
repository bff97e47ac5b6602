// SPDX-License-Identifier: Apache-2.0
// HTTP/2 uploads: the SDK's upload worker against curl, to one local native
// HTTP/2 file store (bench/h2_bench_server.cpp: OpenSSL and nghttp2, so the
// server's own cost stays small beside the clients'), with each client's CPU
// (getrusage) beside its wall time. Ours is the whole upload (connect, open,
// send, close, disconnect) with each send function of the upload stream:
//   send_data   pelora_http2_upload, the worker the SDK uses;
//   send_data2  the same sequence with the streaming send pulling from memory;
// curl is one POST of the same bytes (--http2; its own time_total: connect,
// TLS, request and response, without its process start; its CPU is the whole
// process's, start included).
// Server cipher set-ups: each client's preference (the server's order, AES-GCM
// first, but ChaCha20-Poly1305 for a client that lists it first), ChaCha20-
// Poly1305 imposed, AES-GCM imposed. For each, a limit line: the CPU Mbed TLS
// itself spends encrypting the same bytes in full TLS records with the cipher
// our connection negotiated (measured after each of our uploads, median);
// target: our upload's CPU at most 1.25x that. Beside it a floor: that cost
// plus the CPU a plain socket spends writing the same records (four to a
// write, as ours does) to a loopback reader (the kernel's part, which no
// client removes).
// Wall-time targets against curl: 10 KB at most 1.5x, 20 MB at most 1.3x.
// Latency: a 10 KB upload (send_data) through the test fault proxy adding a
// fixed delay each way, against the round trips its protocol needs times the
// round-trip time: the TLS handshake's (one when resumed, two when full) and
// one per request (open, send, close: each needs the answer to the one
// before). TCP's own handshake is not delayed (the kernel accepts on loopback
// before the proxy sees the connection). As a check, the round trips the
// delay actually cost: (wall with the delay - wall without) / round-trip time.
// Target: at most 1.1x.
//   usage: upload_bench [--short]   (--short: 10 KB and 1 MB, one run each)
//          upload_bench --profile prefer|chacha|aes [KB]   (only ours, 20 MB or KB, 5 times or
//                                                       as often as makes 100 MB: for a profiler)
//          upload_bench --latency [ms]   (only the latency line; another delay each way)
// Prints "FIG" lines for bench/run.sh and a readable summary ("# ...").
#include <arpa/inet.h>
#include <fcntl.h>
#include <mbedtls/cipher.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "fault_proxy.h"
#include "pelora_http2.h"
#include "server_fixture.h"
#include "tg_log.h"
#include "vuro_core.h"
#include "vuro_http2.h"
#include "vuro_sysdep.h"

extern "C" const char *kor_tg_ca_cert;

using Clock = std::chrono::steady_clock;
using synctest::Pki;
using synctest::TempDir;

namespace {

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double tv_seconds(const timeval &tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// CPU (user and system) of every thread of this process so far.
double process_cpu() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return tv_seconds(ru.ru_utime) + tv_seconds(ru.ru_stime);
}

// One client's upload: wall and CPU seconds (wall < 0: failed).
struct Cost {
    double wall = -1;
    double cpu = 0;
};

struct H2Server {
    pid_t pid = -1;
    uint16_t port = 0;
    std::string out;
    H2Server(const Pki &pki, int window, const std::string &ciphers, const std::string &dir) {
        // A name of its own: an earlier server's "PORT" must not be read as this one's.
        static int started = 0;
        out = dir + "/server-" + std::to_string(++started) + "-" + std::to_string(window) + "-" + ciphers +
              ".out";
        const std::string win = std::to_string(window);
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            execl(TARSIO_BENCH_SERVER, "h2_bench_server", "--cert", pki.server_cert.c_str(), "--key",
                  pki.server_key.c_str(), "--window", win.c_str(), "--ciphers", ciphers.c_str(),
                  "--product-key", "pk1", "--device-name", "dev1", "--secret", "bench-secret",
                  (char *)nullptr);
            _exit(127);
        }
        for (int i = 0; i < 500 && port == 0; i++) {
            std::string text = synctest::read_file(out);
            size_t at = text.find("PORT ");
            if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
                port = static_cast<uint16_t>(std::atoi(text.c_str() + at + 5));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // The cipher of the latest connection ("TLSv1.2 ECDHE-ECDSA-CHACHA20-POLY1305").
    std::string last_cipher() const {
        std::istringstream text(synctest::read_file(out));
        std::string last;
        for (std::string line; std::getline(text, line);) {
            if (line.compare(0, 7, "CIPHER ") == 0) {
                last = line.substr(7);
            }
        }
        return last;
    }
    ~H2Server() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            int st = 0;
            waitpid(pid, &st, 0);
        }
    }
};

ovra_tg_config_t g_cfg;

// The SDK's upload worker (send_data).
Cost upload_send_data(const std::string &data) {
    pelora_http2_upload_req_t req;
    std::memset(&req, 0, sizeof(req));
    req.data = reinterpret_cast<uint8_t *>(const_cast<char *>(data.data()));
    req.data_len = static_cast<uint32_t>(data.size());
    req.file_name = const_cast<char *>("bench.bin");
    const double cpu0 = process_cpu();
    const auto t0 = Clock::now();
    int32_t r = pelora_http2_upload(&g_cfg, &req);
    Cost c;
    c.wall = seconds_since(t0);
    c.cpu = process_cpu() - cpu0;
    if (r != 0 || req.store_id == nullptr) {
        c.wall = -1;
    }
    std::free(req.store_id);
    return c;
}

// ---- the same upload through the streaming send (send_data2) ----

struct Stream2 {
    void *conn;
    const std::string *data;
    uint32_t offset;
    bool stored;
};

int32_t read_from_memory(void *, uint8_t *buf, uint32_t size, void *userdata) {
    auto *s = static_cast<Stream2 *>(userdata);
    uint32_t n = std::min<uint32_t>(size, static_cast<uint32_t>(s->data->size()) - s->offset);
    std::memcpy(buf, s->data->data() + s->offset, n);
    s->offset += n;
    return static_cast<int32_t>(n);
}

void *worker2(void *arg) {
    auto *s = static_cast<Stream2 *>(arg);
    vuro_http2_stream_t *up = vuro_http2_fileupload_init(s->conn);
    if (up != nullptr) {
        uint32_t size = static_cast<uint32_t>(s->data->size());
        uint8_t overwrite = 1;
        vuro_http2_fileupload_setopt(up, VURO_H2FILEOPT_FILE_SIZE, &size);
        vuro_http2_fileupload_setopt(up, VURO_H2FILEOPT_FILE_NAME, const_cast<char *>("bench.bin"));
        vuro_http2_fileupload_setopt(up, VURO_H2FILEOPT_OVERWRITE, &overwrite);
        if (vuro_http2_fileupload_open_stream(up) >= 0 &&
            vuro_http2_fileupload_send_data2(up, read_from_memory, s) >= 0 &&
            vuro_http2_fileupload_close_stream(up) >= 0) {
            s->stored = up->store_id != nullptr && s->offset == size;
        }
    }
    vuro_http2_disconnect(s->conn);
    vuro_http2_fileupload_deinit(&up);
    return nullptr;
}

Cost upload_send_data2(const std::string &data, uint16_t port) {
    Cost c;
    const double cpu0 = process_cpu();
    const auto t0 = Clock::now();
    void *conn = vuro_http2_init();
    if (conn == nullptr) {
        return c;
    }
    vuro_tls_credential_t cred;
    std::memset(&cred, 0, sizeof(cred));
    cred.option = VURO_TLS_CRED_X509;
    cred.max_tls_fragment = 16384;
    cred.reserved_flag = 1;
    cred.ca_cert_text = kor_tg_ca_cert;
    cred.ca_cert_length = static_cast<uint32_t>(std::strlen(kor_tg_ca_cert));
    uint8_t ping = 0;
    vuro_http2_setopt(conn, VURO_H2OPT_HOST, const_cast<char *>("localhost"));
    vuro_http2_setopt(conn, VURO_H2OPT_PORT, &port);
    vuro_http2_setopt(conn, VURO_H2OPT_PRODUCT_KEY, g_cfg.product_key);
    vuro_http2_setopt(conn, VURO_H2OPT_DEVICE_NAME, g_cfg.device_name);
    vuro_http2_setopt(conn, VURO_H2OPT_DEVICE_SECRET, g_cfg.device_secret);
    vuro_http2_setopt(conn, VURO_H2OPT_CRED, &cred);
    vuro_http2_setopt(conn, VURO_H2OPT_EVENT_HANDLER, reinterpret_cast<void *>(http2_event_handler));
    vuro_http2_setopt(conn, VURO_H2OPT_PING_ENABLED, &ping);
    if (vuro_http2_connect(conn) < 0) {
        vuro_http2_deinit(&conn);
        return c;
    }
    Stream2 s{conn, &data, 0, false};
    pthread_t t;
    if (pthread_create(&t, nullptr, worker2, &s) != 0) {
        vuro_http2_deinit(&conn);
        return c;
    }
    while (vuro_http2_recv(conn) >= 0) {
    }
    pthread_join(t, nullptr);
    vuro_http2_deinit(&conn);
    c.wall = seconds_since(t0);
    c.cpu = process_cpu() - cpu0;
    if (!s.stored) {
        c.wall = -1;
    }
    return c;
}

// curl's own total time for one POST of the file, and its process's CPU.
Cost upload_curl(const std::string &file, const std::string &ca, uint16_t port, size_t size) {
    Cost c;
    const std::string url = "https://localhost:" + std::to_string(port) + "/bench/upload";
    const std::string body = "@" + file;
    std::string out;
    rusage ru{};
    const bool ok = bench::run_child(
        {"curl", "-sS", "--fail", "--http2", "--cacert", ca, "-o", "/dev/null", "-D", "-", "-w",
         "TIME %{time_total}\n", "--data-binary", body, "-H", "Content-Type: application/octet-stream", url},
        &out, &ru);
    // The server reports how many body bytes it read.
    const std::string expect = "x-body-length: " + std::to_string(size);
    size_t at = out.find("TIME ");
    if (!ok || at == std::string::npos || out.find(expect) == std::string::npos ||
        out.find("HTTP/2 200") == std::string::npos) {
        return c;
    }
    c.wall = std::atof(out.c_str() + at + 5);
    c.cpu = tv_seconds(ru.ru_utime) + tv_seconds(ru.ru_stime);
    return c;
}

double thread_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The Mbed TLS cipher of a negotiated suite's name, or NONE.
mbedtls_cipher_type_t cipher_of(const std::string &suite) {
    if (suite.find("CHACHA20") != std::string::npos) return MBEDTLS_CIPHER_CHACHA20_POLY1305;
    if (suite.find("AES128-GCM") != std::string::npos || suite.find("AES_128_GCM") != std::string::npos)
        return MBEDTLS_CIPHER_AES_128_GCM;
    if (suite.find("AES256-GCM") != std::string::npos || suite.find("AES_256_GCM") != std::string::npos)
        return MBEDTLS_CIPHER_AES_256_GCM;
    return MBEDTLS_CIPHER_NONE;
}

// CPU seconds Mbed TLS takes to seal size bytes in full TLS records (16 KiB
// of plaintext, a fresh nonce and 16-byte tag each, as its record layer does)
// with the cipher: the least of runs. -1 when it cannot.
double mbedtls_seal_cost(mbedtls_cipher_type_t type, const std::string &data, int runs = 3) {
    const mbedtls_cipher_info_t *info = mbedtls_cipher_info_from_type(type);
    if (info == nullptr) {
        return -1;
    }
    mbedtls_cipher_context_t ctx;
    mbedtls_cipher_init(&ctx);
    unsigned char key[32] = {1, 2, 3};
    std::vector<unsigned char> out(16384 + 16);
    double best = -1;
    if (mbedtls_cipher_setup(&ctx, info) == 0 &&
        mbedtls_cipher_setkey(&ctx, key, static_cast<int>(info->key_bitlen), MBEDTLS_ENCRYPT) == 0) {
        for (int run = 0; run < runs; run++) {
            const double t0 = thread_cpu();
            const bool ok = bench::seal_records(&ctx, data, out);
            const double t = thread_cpu() - t0;
            if (ok && (best < 0 || t < best)) {
                best = t;
            }
        }
    }
    mbedtls_cipher_free(&ctx);
    return best;
}

// CPU seconds this thread spends handing size bytes to a loopback TCP socket
// in writes of kRecordsPerWrite records of record bytes each (as our client
// writes them: the records of one 64 KiB batch together), a forked reader
// taking them as fast as it can: the kernel's part of sending these bytes,
// which no client removes. The least of three runs; -1 when it cannot.
constexpr size_t kRecordsPerWrite = 4;
double socket_floor(size_t size, size_t record) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(lfd, 4) != 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        if (lfd >= 0) close(lfd);
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char> buf(kRecordsPerWrite * (16384 + 64));
        for (int run = 0; run < 3; run++) {
            int c = accept(lfd, nullptr, nullptr);
            while (c >= 0 && read(c, buf.data(), buf.size()) > 0) {
            }
            if (c >= 0) close(c);
        }
        _exit(0);
    }
    close(lfd);
    const std::vector<char> data(record * kRecordsPerWrite, 'x');
    double best = -1;
    for (int run = 0; run < 3 && pid > 0; run++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
            if (fd >= 0) close(fd);
            break;
        }
        const double t0 = thread_cpu();
        size_t sent = 0;
        while (sent < size) {
            ssize_t n = send(fd, data.data(), std::min(data.size(), size - sent), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        const double t = thread_cpu() - t0;
        close(fd);
        if (sent == size && (best < 0 || t < best)) best = t;
    }
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return best;
}

// Whether the server's latest connection resumed a session.
bool last_resumed(const H2Server &server) {
    const std::string text = synctest::read_file(server.out);
    const size_t at = text.rfind("HANDSHAKE ");
    return at != std::string::npos && text.compare(at + 10, 7, "resumed") == 0;
}

std::string size_name(size_t size) {
    return size >= 1048576 ? std::to_string(size / 1048576) + " MB" : std::to_string(size / 1024) + " KB";
}

const char *mbedtls_name(mbedtls_cipher_type_t t) {
    switch (t) {
        case MBEDTLS_CIPHER_CHACHA20_POLY1305:
            return "ChaCha20-Poly1305";
        case MBEDTLS_CIPHER_AES_128_GCM:
            return "AES-128-GCM";
        case MBEDTLS_CIPHER_AES_256_GCM:
            return "AES-256-GCM";
        default:
            return "?";
    }
}

void fig(const std::string &figure, double ours, double peer, const char *unit, const std::string &against) {
    bench::report("FIG\t%s\t%.6g\t%.6g\t%s\t%s\n", figure.c_str(), ours, peer, unit, against.c_str());
}

// The latency line: a 10 KB upload through the fault proxy with delay_ms
// added each way. Returns false when an upload failed.
bool latency_line(const Pki &pki, const std::string &dir, bool short_run, int delay_ms = 20) {
    const int kDelayMs = delay_ms;
    H2Server server(pki, 65535, "prefer", dir);
    tarsio_test::FaultProxy proxy(server.port);
    std::string error;
    if (server.port == 0 || !proxy.start(&error)) {
        bench::report("# latency: server or proxy did not start %s\n", error.c_str());
        return false;
    }
    pelora_http2_set_port(proxy.port());
    const std::string data = bench::pseudo_random_bytes(10 * 1024, 779);
    // The first connection's full handshake leaves a session to resume.
    if (upload_send_data(data).wall < 0) {
        bench::report("# latency: upload through the proxy FAILED (%d connections; server: %s)\n",
                      proxy.connections(), synctest::read_file(server.out).c_str());
        return false;
    }
    const int reps = short_run ? 1 : 9;
    double wall[2] = {0, 0};
    bool resumed = true;
    for (int delayed = 0; delayed < 2; delayed++) {
        proxy.delay(tarsio_test::FaultProxy::kUp, delayed * kDelayMs);
        proxy.delay(tarsio_test::FaultProxy::kDown, delayed * kDelayMs);
        std::vector<double> w;
        for (int i = 0; i < reps; i++) {
            Cost c = upload_send_data(data);
            if (c.wall < 0) {
                bench::report("# latency: upload through the proxy FAILED\n");
                return false;
            }
            resumed = resumed && last_resumed(server);
            w.push_back(c.wall * 1e3);
        }
        wall[delayed] = median(w);
    }
    const double rtt = 2.0 * kDelayMs;
    const int needed = (resumed ? 1 : 2) + 3;
    const double cost = (wall[1] - wall[0]) / rtt;
    bench::report(
        "# upload 10 KB, %d ms added each way: %.1f ms (without the delay %.1f ms); round trips "
        "needed %d (TLS %s %d, open, send, close), cost by the delay %.2f; ratio to %d x %.0f ms: %.2f\n",
        kDelayMs, wall[1], wall[0], needed, resumed ? "resumed" : "full", resumed ? 1 : 2, cost, needed, rtt,
        wall[1] / (needed * rtt));
    fig("upload 10 KB, 20 ms added each way (fault proxy), send_data", wall[1], needed * rtt, "ms",
        std::to_string(needed) + " round trips (TLS " + (resumed ? "resumed" : "full") +
            ", open, send, close) x 40 ms (target <= 1.1x)");
    fig("upload 10 KB, 20 ms added each way: round trips the delay cost", cost, needed, "round trips",
        "round trips the protocol needs");
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    const bool short_run = argc > 1 && std::strcmp(argv[1], "--short") == 0;
    const char *profile_ciphers = argc > 2 && std::strcmp(argv[1], "--profile") == 0 ? argv[2] : nullptr;
    bench::quiet_sdk_console();
    TempDir dir;
    const Pki &pki = Pki::get();
    if (!pki.ok()) {
        bench::report("# certificates could not be made\n");
        return 1;
    }
    kor_tg_ca_cert = pki.ca_pem.c_str();
    synctest::write_file(dir.file("ca.pem"), pki.ca_pem);
    log_set_level(LOG_LEVEL_INFO);
    vuro_sysdep_set_portfile(&g_vuro_sysdep_portfile);
    std::memset(&g_cfg, 0, sizeof(g_cfg));
    g_cfg.http2_url = const_cast<char *>("localhost");
    g_cfg.product_key = const_cast<char *>("pk1");
    g_cfg.device_name = const_cast<char *>("dev1");
    g_cfg.device_secret = const_cast<char *>("bench-secret");

    if (profile_ciphers != nullptr) {
        // Only our 20 MB uploads, for a profiler.
        H2Server server(pki, 16 * 1024 * 1024, profile_ciphers, dir.path());
        pelora_http2_set_port(server.port);
        const size_t size = argc > 3 ? std::strtoul(argv[3], nullptr, 10) * 1024 : 20 * 1024 * 1024;
        const std::string data = bench::pseudo_random_bytes(size, 777);
        const size_t times = std::max<size_t>(5, 100 * 1024 * 1024 / std::max<size_t>(size, 1));
        for (size_t i = 0; i < times; i++) {
            rusage r0{}, r1{};
            getrusage(RUSAGE_SELF, &r0);
            Cost a = upload_send_data(data);
            getrusage(RUSAGE_SELF, &r1);
            if (i >= 5 && i + 5 < times) continue;  // the first and last five
            bench::report("# send_data %.1f ms, CPU %.1f ms (user %.1f, system %.1f)\n", a.wall * 1e3,
                          a.cpu * 1e3, (tv_seconds(r1.ru_utime) - tv_seconds(r0.ru_utime)) * 1e3,
                          (tv_seconds(r1.ru_stime) - tv_seconds(r0.ru_stime)) * 1e3);
        }
        const mbedtls_cipher_type_t type = cipher_of(server.last_cipher());
        const size_t record = 16384 + 5 + 16 + (type == MBEDTLS_CIPHER_CHACHA20_POLY1305 ? 0 : 8);
        bench::report("# Mbed TLS %s sealing %.1f ms CPU, plain socket %.1f ms CPU\n", mbedtls_name(type),
                      mbedtls_seal_cost(type, data) * 1e3,
                      socket_floor((data.size() + 16383) / 16384 * record, record) * 1e3);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--latency") == 0) {
        return latency_line(pki, dir.path(), false, argc > 2 ? std::atoi(argv[2]) : 20) ? 0 : 1;
    }
    struct Pass {
        int window;
        const char *ciphers;  // the server's --ciphers
        const char *label;
        std::vector<size_t> sizes;
    };
    const size_t big = short_run ? 1024 * 1024 : 20 * 1024 * 1024;
    const std::vector<Pass> passes = {
        {65535, "prefer", "client's preference", {10 * 1024, big}},
        {16 * 1024 * 1024, "prefer", "client's preference", {10 * 1024, big}},
        {16 * 1024 * 1024, "chacha", "ChaCha20 imposed", {big}},
        {16 * 1024 * 1024, "aes", "AES-GCM imposed", {big}},
    };
    int failures = 0;
    for (const Pass &pass : passes) {
        H2Server server(pki, pass.window, pass.ciphers, dir.path());
        if (server.port == 0) {
            bench::report("# HTTP/2 server did not start\n");
            return 1;
        }
        pelora_http2_set_port(server.port);
        const std::string wname = pass.window == 65535 ? "64 KB" : "16 MB";
        for (size_t size : pass.sizes) {
            const std::string data = bench::pseudo_random_bytes(size, 777);
            const std::string file = dir.file("upload.bin");
            synctest::write_file(file, data);
            const int reps = short_run ? 1 : size < 1048576 ? 15 : 5;
            // seals: the limit measured after each of our uploads, so that
            // both see the same load (the machine is shared).
            std::vector<double> w1, w2, wc, c1, c2, cc, c1_small, cc_small, seals;
            // For large uploads, a 10 KB upload beside each: the CPU of the
            // connection, its handshake and (curl) the process start, which
            // the bytes beyond it do not cost.
            const std::string small = bench::pseudo_random_bytes(10 * 1024, 778);
            const std::string small_file = dir.file("small.bin");
            synctest::write_file(small_file, small);
            std::string ours_cipher, curl_cipher;
            for (int i = 0; i < reps; i++) {
                Cost a = upload_send_data(data);
                ours_cipher = server.last_cipher();
                Cost b = upload_send_data2(data, server.port);
                Cost c = upload_curl(file, dir.file("ca.pem"), server.port, size);
                curl_cipher = server.last_cipher();
                if (a.wall < 0 || b.wall < 0 || c.wall < 0) {
                    bench::report(
                        "# upload of %s, %s windows, %s FAILED: send_data %.3f, send_data2 %.3f, curl %.3f\n",
                        size_name(size).c_str(), wname.c_str(), pass.label, a.wall, b.wall, c.wall);
                    failures++;
                    break;
                }
                if (size >= 1048576) {
                    Cost sa = upload_send_data(small);
                    Cost sc = upload_curl(small_file, dir.file("ca.pem"), server.port, small.size());
                    if (sa.wall < 0 || sc.wall < 0) {
                        bench::report("# 10 KB upload beside %s FAILED\n", size_name(size).c_str());
                        failures++;
                        break;
                    }
                    c1_small.push_back(sa.cpu * 1e3);
                    cc_small.push_back(sc.cpu * 1e3);
                    seals.push_back(mbedtls_seal_cost(cipher_of(ours_cipher), data, 1));
                }
                w1.push_back(a.wall * 1e3);
                w2.push_back(b.wall * 1e3);
                wc.push_back(c.wall * 1e3);
                c1.push_back(a.cpu * 1e3);
                c2.push_back(b.cpu * 1e3);
                cc.push_back(c.cpu * 1e3);
            }
            if (w1.size() != static_cast<size_t>(reps)) {
                continue;
            }
            const std::string f = "upload " + size_name(size) + ", " + wname + " windows, " + pass.label;
            bench::report(
                "# %s: send_data %.1f ms (CPU %.1f), send_data2 %.1f ms (CPU %.1f), curl %.1f ms "
                "(process CPU %.1f) (medians of %d); ciphers: ours %s, curl %s\n",
                f.c_str(), median(w1), median(c1), median(w2), median(c2), median(wc), median(cc), reps,
                ours_cipher.c_str(), curl_cipher.c_str());
            const std::string target =
                size < 1048576 ? "curl POST (target <= 1.5x)" : "curl POST (target <= 1.3x)";
            fig(f + ", send_data", median(w1), median(wc), "ms", target);
            fig(f + ", send_data2", median(w2), median(wc), "ms", target);
            if (size < 1048576) {
                continue;
            }
            // CPU of the bytes beyond 10 KB: the same work for both clients.
            const double ours_bytes = median(c1) - median(c1_small),
                         curl_bytes = median(cc) - median(cc_small);
            bench::report("# CPU beyond a 10 KB upload: send_data %.1f ms, curl %.1f ms\n", ours_bytes,
                          curl_bytes);
            fig(f + ", send_data CPU beyond 10 KB", ours_bytes, curl_bytes, "ms CPU",
                "curl POST, the same (its cipher: " + curl_cipher + ")");
            const mbedtls_cipher_type_t type = cipher_of(ours_cipher);
            const double seal = median(seals);
            if (seal > 0) {
                bench::report(
                    "# Mbed TLS seals %s with %s in %.1f ms CPU (%.0f MB/s; median of %d, each after an "
                    "upload of ours)\n",
                    size_name(size).c_str(), mbedtls_name(type), seal * 1e3, size / seal / 1e6, reps);
                fig(f + ", send_data CPU", median(c1), seal * 1e3, "ms CPU",
                    std::string("limit: Mbed TLS ") + mbedtls_name(type) +
                        " sealing the same bytes in 16 KB records (target <= 1.25x)");
                // Records of 16 KB of plaintext, a 5-byte header and the
                // explicit nonce (AES-GCM, 8 bytes) and tag (16).
                const size_t record = 16384 + 5 + 16 + (type == MBEDTLS_CIPHER_CHACHA20_POLY1305 ? 0 : 8);
                const size_t wire = (size + 16383) / 16384 * record;
                const double sock = socket_floor(wire, record);
                if (sock > 0) {
                    bench::report(
                        "# a plain socket writes those records, four to a write, to a loopback reader in "
                        "%.1f ms "
                        "CPU\n",
                        sock * 1e3);
                    fig(f + ", send_data CPU vs cipher + socket", median(c1), (seal + sock) * 1e3, "ms CPU",
                        "floor: Mbed TLS sealing + a plain socket writing the same records (four to a write) "
                        "to a loopback reader");
                }
            }
        }
    }
    if (!latency_line(pki, dir.path(), short_run)) {
        failures++;
    }
    return failures ? 1 : 0;
}
