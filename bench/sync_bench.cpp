// SPDX-License-Identifier: Apache-2.0
// The sync job's two costs, measured on this machine:
//
//   sync_bench features N... [--feature-len L]
//       A features-only order of N faces (one feature string of L characters
//       each, default 256) through the real sync job: the order downloaded
//       over HTTPS from a local server, an empty group store, a trivial
//       add-user callback, logging to files at INFO as the SDK configures it.
//       Each N runs in a child process of its own, so its peak RSS is its own.
//       The store file's upload is stubbed (the upload benchmark measures it).
//       Limits: 50,000 faces in under 2 s of CPU; 100,000 at most 2.2x the
//       50,000 time (linear growth).
//
//   sync_bench crc [--emulated]
//       CRC-64 of a 20 MB upload body, MB/s of CPU, against the former
//       slice-by-4 form (results compared). Target: at least 2x.
//
//   sync_bench pictures N
//       N pictures of 200 KB, one TLS connection each, from one local HTTPS
//       server (openssl s_server, TLS 1.2: the SDK's TLS library speaks 1.2),
//       fetched with the SDK's http_download and by curl in one run (one
//       connection per picture), pictures per second and CPU per picture.
//       Headline: both sides resuming their TLS sessions (as the sync job
//       does). Then, labelled "fresh against fresh", a server that resumes
//       nothing: a full handshake per picture for both.
//       Limit: curl's figures.
//
// Prints lines "FIG<TAB>figure<TAB>ours<TAB>peer<TAB>unit<TAB>peer or limit" for
// bench/run.sh and a readable summary ("# ..."). Exit status 0 only when every
// job and download succeeded.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "download.h"
#include "http2_crc64.h"
#include "server_fixture.h"
#include "tarsio_internal.h"
#include "tarsio_store.h"
#include "tarsio_sync.h"
#include "tg_log.h"

extern "C" const char *kor_tg_ca_cert;

using Clock = std::chrono::steady_clock;
using synctest::Pki;
using synctest::TempDir;

namespace {

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long peak_rss_kb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void fig(const std::string &figure, double ours, double peer, const char *unit,
         const std::string &peer_name) {
    bench::report("FIG\t%s\t%.6g\t%.6g\t%s\t%s\n", figure.c_str(), ours, peer, unit, peer_name.c_str());
}

// ---- features orders ----------------------------------------------------------

long g_adds;
int count_add(ovra_user_info_t *u) {
    g_adds += u->feature_num == 1 ? 1 : 0;
    return 0;
}

// Writes the order straight to disk so the parent stays small: children
// forked from it start from a small RSS.
long write_order(const std::string &path, long n, int feature_len) {
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        return -1;
    }
    std::string feature(static_cast<size_t>(feature_len), 'A');
    for (int i = 0; i < feature_len; i++) {
        feature[static_cast<size_t>(i)] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i * 7 + 3) % 64];
    }
    std::fprintf(f, "{\"groupId\":\"bench\",\"isCleanAll\":0,\"deleteFaceInfos\":[],\"addFaceInfos\":[");
    for (long i = 0; i < n; i++) {
        std::fprintf(
            f,
            "%s{\"faceId\":\"face-%08ld\",\"faceMd5\":\"%032lx\",\"userInfo\":\"{\\\"name\\\":\\\"user "
            "%ld\\\"}\",\"clientTag\":\"t%ld\",\"index\":%ld,\"features\":[\"%s\"]}",
            i ? "," : "", i, i * 2654435761UL, i, i % 97, i, feature.c_str());
    }
    std::fprintf(f, "]}");
    long size = std::ftell(f);
    std::fclose(f);
    return size;
}

struct JobResult {
    double cpu_s, wall_s;
    long rss_before_kb, rss_peak_kb, store_bytes, adds;
    int ok;
};

// Runs in a child: one job on a fresh data directory.
JobResult run_job(const std::string &url, long n, const std::string &work) {
    JobResult r{};
    const std::string data = work + "/data-" + std::to_string(n), logs = work + "/logs-" + std::to_string(n);
    mkdir(data.c_str(), 0700);
    mkdir(logs.c_str(), 0700);
    // File lines are written with the SDK's own settings (1 MB files, 20 MB
    // budget); console lines go to stderr, which main() sends to /dev/null.
    static ovra_tg_config_t cfg;
    std::memset(&cfg, 0, sizeof(cfg));
    cfg.data_path = const_cast<char *>(data.c_str());
    g_ovra_tf_config = &cfg;
    log_init("log", logs.c_str(), LOG_STORE_FILE, LOG_LEVEL_INFO, 2, 20, 1);
    init_all_lock();
    std::memset(g_tag_file_name, 0, sizeof(g_tag_file_name));
    register_add_user(count_add);
    set_deploy_status(1);

    const std::string params = "{\"FacePicFeaturesURL\":\"" + url + "\"}";
    r.rss_before_kb = peak_rss_kb();
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    proc_sync_cloud_data(strdup(params.c_str()));
    r.wall_s = seconds_since(t0);
    r.cpu_s = cpu_seconds() - cpu0;
    r.rss_peak_kb = peak_rss_kb();
    log_destroy();

    struct stat st {};
    const std::string store = data + "/s_bench";
    r.store_bytes = stat(store.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
    r.adds = g_adds;
    r.ok = get_deploy_status() == 0 && r.adds == n && r.store_bytes > 0;
    return r;
}

int features(const std::vector<long> &sizes, int feature_len) {
    TempDir work;
    const Pki &pki = Pki::get();
    if (!pki.ok()) {
        bench::report("# certificates could not be made\n");
        return 1;
    }
    kor_tg_ca_cert = pki.ca_pem.c_str();
    synctest::ScriptServer server(true);
    if (!server.ok()) {
        bench::report("# order server did not start\n");
        return 1;
    }
    int failures = 0;
    double cpu_50k = 0, cpu_100k = 0;
    for (long n : sizes) {
        const std::string name = "/order-" + std::to_string(n) + ".json";
        // Large buffers go back to the system when freed, so the children
        // forked below start small.
        const long order_bytes = write_order(work.file("order.json"), n, feature_len);
        std::string text = synctest::read_file(work.file("order.json"));
        server.put(name, text);
        text.clear();
        text.shrink_to_fit();
        malloc_trim(0);

        int pipefd[2];
        if (pipe(pipefd) != 0) {
            return 1;
        }
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(pipefd[0]);
            JobResult r = run_job(server.url(name), n, work.path());
            ssize_t w = write(pipefd[1], &r, sizeof(r));
            _exit(w == (ssize_t)sizeof(r) ? 0 : 1);
        }
        close(pipefd[1]);
        JobResult r{};
        ssize_t got = read(pipefd[0], &r, sizeof(r));
        close(pipefd[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        if (got != (ssize_t)sizeof(r) || !r.ok) {
            bench::report("# features order of %ld faces FAILED (adds %ld, store %ld bytes)\n", n, r.adds,
                          r.store_bytes);
            failures++;
            continue;
        }
        const std::string f = "features order " + std::to_string(n) + " faces";
        bench::report(
            "# %s: CPU %.3f s, wall %.3f s, peak RSS %.1f MB (%.1f MB before the job), order %.1f MB, "
            "store %.1f MB\n",
            f.c_str(), r.cpu_s, r.wall_s, r.rss_peak_kb / 1024.0, r.rss_before_kb / 1024.0,
            order_bytes / 1048576.0, r.store_bytes / 1048576.0);
        // CPU against the target scaled to this size (2 s per 50,000 faces).
        fig(f + ": CPU", r.cpu_s, 2.0 * n / 50000.0, "s", "2 s per 50,000 faces");
        fig(f + ": wall", r.wall_s, 0, "s", "-");
        fig(f + ": peak RSS vs order size", r.rss_peak_kb / 1024.0, order_bytes / 1048576.0, "MB",
            "order file size");
        if (n == 50000) cpu_50k = r.cpu_s;
        if (n == 100000) cpu_100k = r.cpu_s;
    }
    if (cpu_50k > 0 && cpu_100k > 0) {
        fig("features order 100,000 / 50,000 CPU", cpu_100k / cpu_50k, 2.2, "x", "2.2x (linear growth)");
    }
    return failures ? 1 : 0;
}

// ---- pictures -----------------------------------------------------------------

// openssl s_server in -HTTP mode sends each file as it is: the file carries
// its own response head, so the client sees a Content-Length and a close.
struct TlsServer {
    pid_t pid = -1;
    int port = 0;
    // Without resumption the server keeps no sessions and issues no
    // tickets: every connection is a full handshake, whatever the client offers.
    TlsServer(const std::string &dir, const Pki &pki, bool resumption) {
        const std::string out = dir + (resumption ? "/s_server.out" : "/s_server-fresh.out");
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (chdir(dir.c_str()) != 0) _exit(127);
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            if (resumption) {
                execlp("openssl", "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                       pki.server_cert.c_str(), "-key", pki.server_key.c_str(), "-HTTP", "-tls1_2",
                       (char *)nullptr);
            } else {
                execlp("openssl", "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                       pki.server_cert.c_str(), "-key", pki.server_key.c_str(), "-HTTP", "-tls1_2",
                       "-no_cache", "-no_ticket", (char *)nullptr);
            }
            _exit(127);
        }
        for (int i = 0; i < 500 && port == 0; i++) {
            std::string text = synctest::read_file(out);
            size_t at = text.find("ACCEPT ");
            size_t colon = at == std::string::npos ? at : text.find(':', at);
            if (colon != std::string::npos && text.find('\n', colon) != std::string::npos) {
                port = std::atoi(text.c_str() + colon + 1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~TlsServer() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            int st = 0;
            waitpid(pid, &st, 0);
        }
    }
};

// curl fetching every URL in one run; returns its wall time or -1, and its
// process's CPU in *cpu.
double run_curl(const std::string &cfg_path, const std::string &ca_path, bool resume, double *cpu) {
    const auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open("/dev/null", O_WRONLY);
        dup2(fd, 1);
        dup2(fd, 2);
        if (resume) {
            execlp("curl", "curl", "-sS", "--fail", "--tls-max", "1.2", "--cacert", ca_path.c_str(), "-K",
                   cfg_path.c_str(), (char *)nullptr);
        } else {
            execlp("curl", "curl", "-sS", "--fail", "--tls-max", "1.2", "--no-sessionid", "--cacert",
                   ca_path.c_str(), "-K", cfg_path.c_str(), (char *)nullptr);
        }
        _exit(127);
    }
    int st = 0;
    rusage ru{};
    wait4(pid, &st, 0, &ru);
    const double wall = seconds_since(t0);
    *cpu = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? wall : -1;
}

int pictures(long n) {
    const size_t kPicture = 200 * 1024;
    TempDir dir;
    const Pki &pki = Pki::get();
    if (!pki.ok()) {
        bench::report("# certificates could not be made\n");
        return 1;
    }
    kor_tg_ca_cert = pki.ca_pem.c_str();
    synctest::write_file(dir.file("ca.pem"), pki.ca_pem);
    std::string body = bench::pseudo_random_bytes(kPicture, 12345);
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(kPicture) +
        "\r\nConnection: close\r\n\r\n";
    for (long i = 0; i < n; i++) {
        body[0] = static_cast<char>(i);
        synctest::write_file(dir.file("p" + std::to_string(i) + ".jpg"), head + body);
    }
    log_set_level(LOG_LEVEL_INFO);
    struct Side {
        double wall = -1, cpu = 0;
    };
    // Ours: every picture over a connection of its own, as the sync job
    // fetches them (the TLS session resumed where the server allows it).
    auto ours = [&](int port, Side *side) {
        long fetched = 0;
        const double cpu0 = cpu_seconds();
        const auto t0 = Clock::now();
        for (long i = 0; i < n; i++) {
            const std::string u =
                "https://localhost:" + std::to_string(port) + "/p" + std::to_string(i) + ".jpg";
            download_chunk_t chunk = {nullptr, 0};
            if (http_download(u.c_str(), &chunk) == 0 && chunk.size == (int32_t)kPicture) {
                fetched++;
            }
            std::free(chunk.memory);
        }
        side->wall = seconds_since(t0);
        side->cpu = cpu_seconds() - cpu0;
        return fetched == n;
    };
    auto curl = [&](int port, bool resume, Side *side) {
        std::string cfg;
        for (long i = 0; i < n; i++) {
            cfg += "url = \"https://localhost:" + std::to_string(port) + "/p" + std::to_string(i) +
                   ".jpg\"\noutput = \"/dev/null\"\n";
        }
        synctest::write_file(dir.file("curl.cfg"), cfg);
        side->wall = run_curl(dir.file("curl.cfg"), dir.file("ca.pem"), resume, &side->cpu);
        return side->wall > 0;
    };
    Side ours_resumed, curl_resumed, ours_fresh, curl_fresh;
    bool ok;
    {
        TlsServer server(dir.path(), pki, true);
        ok = server.port != 0 && ours(server.port, &ours_resumed) && curl(server.port, true, &curl_resumed);
    }
    {
        TlsServer server(dir.path(), pki, false);
        ok =
            ok && server.port != 0 && ours(server.port, &ours_fresh) && curl(server.port, false, &curl_fresh);
    }
    if (!ok) {
        bench::report("# picture sync FAILED\n");
        return 1;
    }
    const std::string f = "picture sync " + std::to_string(n) + " x 200 KB";
    bench::report(
        "# %s, both resuming: ours %.1f pictures/s (CPU %.2f ms each), curl %.1f/s (process CPU %.2f ms "
        "each)\n",
        f.c_str(), n / ours_resumed.wall, ours_resumed.cpu * 1e3 / n, n / curl_resumed.wall,
        curl_resumed.cpu * 1e3 / n);
    bench::report(
        "# %s, fresh against fresh (no resumption on the server): ours %.1f pictures/s (CPU %.2f ms "
        "each), curl %.1f/s (process CPU %.2f ms each)\n",
        f.c_str(), n / ours_fresh.wall, ours_fresh.cpu * 1e3 / n, n / curl_fresh.wall,
        curl_fresh.cpu * 1e3 / n);
    fig(f + ": pictures/s", n / ours_resumed.wall, n / curl_resumed.wall, "pic/s",
        "curl, connection per picture, both resuming the TLS session");
    fig(f + ": CPU per picture", ours_resumed.cpu * 1e3 / n, curl_resumed.cpu * 1e3 / n, "ms CPU",
        "curl (its process, start included), both resuming");
    fig(f + ", fresh against fresh: pictures/s", n / ours_fresh.wall, n / curl_fresh.wall, "pic/s",
        "curl; server without resumption: full handshake each for both");
    fig(f + ", fresh against fresh: CPU per picture", ours_fresh.cpu * 1e3 / n, curl_fresh.cpu * 1e3 / n,
        "ms CPU", "curl; full handshake each for both");
    return 0;
}

// ---- CRC-64 of uploads ---------------------------------------------------------

// The former form, four bytes per step: the reference the figure compares with.
uint64_t crc64_slice4(uint64_t crc, const uint8_t *data, size_t len) {
    static uint64_t t[4][256];
    if (t[0][1] == 0) {
        for (uint64_t i = 0; i < 256; i++) {
            uint64_t c = i;
            for (int k = 0; k < 8; k++) c = (c & 1) != 0 ? (c >> 1) ^ 0xC96C5795D7870F42ull : c >> 1;
            t[0][i] = c;
        }
        for (int k = 1; k < 4; k++)
            for (int i = 0; i < 256; i++) t[k][i] = t[0][t[k - 1][i] & 0xFF] ^ (t[k - 1][i] >> 8);
    }
    uint64_t c = ~crc;
    for (; len >= 4; data += 4, len -= 4) {
        uint32_t x = static_cast<uint32_t>(c) ^
                     (static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
                      (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 24));
        c = (c >> 32) ^ t[3][x & 0xFF] ^ t[2][(x >> 8) & 0xFF] ^ t[1][(x >> 16) & 0xFF] ^ t[0][x >> 24];
    }
    for (; len > 0; data++, len--) c = t[0][(c ^ *data) & 0xFF] ^ (c >> 8);
    return ~c;
}

int crc(bool emulated) {
    const std::string data = bench::pseudo_random_bytes(20 * 1024 * 1024, 99);
    const auto *p = reinterpret_cast<const uint8_t *>(data.data());
    auto rate = [&](uint64_t (*fn)(uint64_t, const uint8_t *, size_t), uint64_t *out) {
        double best = 0;
        for (int r = 0; r < 3; r++) {
            const double c0 = cpu_seconds();
            *out = fn(0, p, data.size());
            const double s = cpu_seconds() - c0;
            if (s > 0 && data.size() / s / 1e6 > best) best = data.size() / s / 1e6;
        }
        return best;
    };
    uint64_t ours = 0, before = 0;
    const double a = rate(http2_crc64_update, &ours), b = rate(crc64_slice4, &before);
    if (ours != before) {
        bench::report("# CRC-64 results differ\n");
        return 1;
    }
    const std::string f = std::string("CRC-64 of a 20 MB upload") + (emulated ? " (qemu-arm, emulated)" : "");
    bench::report("# %s: %.0f MB/s, slice-by-4 %.0f MB/s\n", f.c_str(), a, b);
    fig(f, a, b, "MB/s", "the former slice-by-4 form (target >= 2x)");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    bench::quiet_sdk_console();
    if (argc >= 3 && std::strcmp(argv[1], "features") == 0) {
        std::vector<long> sizes;
        int feature_len = 256;
        for (int i = 2; i < argc; i++) {
            if (std::strcmp(argv[i], "--feature-len") == 0 && i + 1 < argc) {
                feature_len = std::atoi(argv[++i]);
            } else {
                sizes.push_back(std::atol(argv[i]));
            }
        }
        return features(sizes, feature_len);
    }
    if (argc == 3 && std::strcmp(argv[1], "pictures") == 0) {
        return pictures(std::atol(argv[2]));
    }
    if (argc >= 2 && std::strcmp(argv[1], "crc") == 0) {
        return crc(argc > 2 && std::strcmp(argv[2], "--emulated") == 0);
    }
    bench::report(
        "usage: sync_bench features N... [--feature-len L] | sync_bench pictures N | sync_bench crc "
        "[--emulated]\n");
    return 2;
}
