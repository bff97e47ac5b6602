// HTTP/2 uploads: the SDK's upload worker against curl, to one local HTTP/2
// server (bench/h2_bench_server.py) advertising 64 KB or 16 MB receive
// windows. Ours is the whole upload (connect, open, send, close, disconnect)
// with each send function of the upload stream:
//   send_data   pelora_http2_upload, the worker the SDK uses;
//   send_data2  the same sequence with the streaming send pulling from memory;
// curl is one POST of the same bytes (--http2, its own time_total: connect,
// TLS, request and response, without its process start).
// Limit: curl's time; targets: 20 MB at most 1.3x, 10 KB at most 1.5x.
// The server lets each client run the cipher it prefers (see the server); one
// more pass, for information, has it impose AES-256-GCM on both, which shows
// what the TLS library's AES-GCM costs a large upload.
//   usage: upload_bench [--short]   (--short: 10 KB and 1 MB, one run each)
// Prints "FIG" lines for bench/run.sh and a readable summary ("# ...").
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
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

struct H2Server {
    pid_t pid = -1;
    uint16_t port = 0;
    std::string out;
    H2Server(const Pki &pki, int window, bool server_order, const std::string &dir) {
        out = dir + "/server-" + std::to_string(window) + (server_order ? "-server-order" : "") + ".out";
        const std::string win = std::to_string(window);
        const char *order = server_order ? "--server-order" : nullptr;
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            execl("/usr/bin/python3", "python3", TARSIO_BENCH_DIR "/h2_bench_server.py", "--cert",
                  pki.server_cert.c_str(), "--key", pki.server_key.c_str(), "--window", win.c_str(), order,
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
    // The ciphers the connections so far ran, with their counts.
    std::string ciphers() const {
        std::map<std::string, int> seen;
        std::istringstream text(synctest::read_file(out));
        for (std::string line; std::getline(text, line);) {
            if (line.compare(0, 7, "CIPHER ") == 0) {
                seen[line.substr(7)]++;
            }
        }
        std::string all;
        for (const auto &c : seen) {
            all += (all.empty() ? "" : ", ") + std::to_string(c.second) + " x " + c.first;
        }
        return all;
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

// The SDK's upload worker (send_data). Seconds, or -1 when nothing was stored.
double upload_send_data(const std::string &data) {
    pelora_http2_upload_req_t req;
    std::memset(&req, 0, sizeof(req));
    req.data = reinterpret_cast<uint8_t *>(const_cast<char *>(data.data()));
    req.data_len = static_cast<uint32_t>(data.size());
    req.file_name = const_cast<char *>("bench.bin");
    const auto t0 = Clock::now();
    int32_t r = pelora_http2_upload(&g_cfg, &req);
    const double s = seconds_since(t0);
    const bool ok = r == 0 && req.store_id != nullptr;
    std::free(req.store_id);
    return ok ? s : -1;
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

double upload_send_data2(const std::string &data, uint16_t port) {
    const auto t0 = Clock::now();
    void *conn = vuro_http2_init();
    if (conn == nullptr) {
        return -1;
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
        return -1;
    }
    Stream2 s{conn, &data, 0, false};
    pthread_t t;
    if (pthread_create(&t, nullptr, worker2, &s) != 0) {
        vuro_http2_deinit(&conn);
        return -1;
    }
    while (vuro_http2_recv(conn) >= 0) {
    }
    pthread_join(t, nullptr);
    vuro_http2_deinit(&conn);
    const double sec = seconds_since(t0);
    return s.stored ? sec : -1;
}

// curl's own total time for one POST of the file; -1 on failure.
double upload_curl(const std::string &file, const std::string &ca, uint16_t port, size_t size) {
    int pipefd[2];
    if (pipe(pipefd) != 0) {
        return -1;
    }
    const std::string url = "https://localhost:" + std::to_string(port) + "/bench/upload";
    const std::string body = "@" + file;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        close(pipefd[0]);
        int fd = open("/dev/null", O_WRONLY);
        dup2(fd, 2);
        execlp("curl", "curl", "-sS", "--fail", "--http2", "--cacert", ca.c_str(), "-o", "/dev/null", "-D",
               "-", "-w", "TIME %{time_total}\n", "--data-binary", body.c_str(), "-H",
               "Content-Type: application/octet-stream", url.c_str(), (char *)nullptr);
        _exit(127);
    }
    close(pipefd[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof(buf))) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    close(pipefd[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    // The server reports how many body bytes it read.
    const std::string expect = "x-body-length: " + std::to_string(size);
    size_t at = out.find("TIME ");
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0 || at == std::string::npos ||
        out.find(expect) == std::string::npos || out.find("HTTP/2 200") == std::string::npos) {
        return -1;
    }
    return std::atof(out.c_str() + at + 5);
}

std::string size_name(size_t size) {
    return size >= 1048576 ? std::to_string(size / 1048576) + " MB" : std::to_string(size / 1024) + " KB";
}

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    const bool short_run = argc > 1 && std::strcmp(argv[1], "--short") == 0;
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

    struct Pass {
        int window;
        bool server_order;  // the server imposes its cipher (information only)
        std::vector<size_t> sizes;
    };
    std::vector<Pass> passes;
    const std::vector<size_t> sizes = short_run ? std::vector<size_t>{10 * 1024, 1024 * 1024}
                                                : std::vector<size_t>{10 * 1024, 20 * 1024 * 1024};
    passes.push_back({65535, false, sizes});
    passes.push_back({16 * 1024 * 1024, false, sizes});
    if (!short_run) {
        passes.push_back({16 * 1024 * 1024, true, {20 * 1024 * 1024}});
    }
    int failures = 0;
    for (const Pass &pass : passes) {
        H2Server server(pki, pass.window, pass.server_order, dir.path());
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
            const int reps = short_run ? 1 : size < 1048576 ? 15 : 3;
            std::vector<double> t1, t2, tc;
            for (int i = 0; i < reps; i++) {
                double a = upload_send_data(data), b = upload_send_data2(data, server.port),
                       c = upload_curl(file, dir.file("ca.pem"), server.port, size);
                if (a < 0 || b < 0 || c < 0) {
                    bench::report(
                        "# upload of %s, %s windows FAILED: send_data %.3f, send_data2 %.3f, curl %.3f\n",
                        size_name(size).c_str(), wname.c_str(), a, b, c);
                    failures++;
                    break;
                }
                t1.push_back(a);
                t2.push_back(b);
                tc.push_back(c);
            }
            if (t1.empty() || t1.size() != static_cast<size_t>(reps)) {
                continue;
            }
            const double m1 = median(t1), m2 = median(t2), mc = median(tc);
            const std::string f = "upload " + size_name(size) + ", " + wname + " windows" +
                                  (pass.server_order ? ", AES-256-GCM imposed" : "");
            bench::report("# %s: send_data %.1f ms, send_data2 %.1f ms, curl %.1f ms (median of %d)\n",
                          f.c_str(), m1 * 1e3, m2 * 1e3, mc * 1e3, reps);
            const std::string limit = pass.server_order ? "curl POST, same cipher (information, no target)"
                                      : size < 1048576  ? "curl POST (target <= 1.5x)"
                                                        : "curl POST (target <= 1.3x)";
            bench::report("FIG\t%s, send_data\t%.6g\t%.6g\tms\t%s\n", f.c_str(), m1 * 1e3, mc * 1e3,
                          limit.c_str());
            bench::report("FIG\t%s, send_data2\t%.6g\t%.6g\tms\t%s\n", f.c_str(), m2 * 1e3, mc * 1e3,
                          limit.c_str());
        }
        bench::report("# ciphers the server ran (%s windows%s): %s\n", wname.c_str(),
                      pass.server_order ? ", its own order" : ", each client's preference",
                      server.ciphers().c_str());
    }
    return failures ? 1 : 0;
}
