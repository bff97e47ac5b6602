// SPDX-License-Identifier: Apache-2.0
// Full TLS handshakes: the SDK's TLS adapter against curl and `openssl
// s_time`, all to one local server (bench/h2_bench_server.cpp --handshakes:
// OpenSSL, ECDSA P-256 certificate, no session resumption), and against the
// limit of the TLS library itself.
//   ours     connect, full handshake (certificate verified), close, through
//            the table's network entries; CPU of this process (getrusage).
//   curl     one process fetching N URLs, each on a new connection without
//            session reuse; per handshake: (N URLs - 1 URL) / (N - 1), so that
//            the process start is left out.
//   s_time   `openssl s_time -new` for a few seconds; its process's CPU per
//            connection.
//   limit    Mbed TLS's own public-key work of a client's full handshake with
//            the negotiated group: an ECDHE key pair and shared secret and two
//            ECDSA P-256 verifications (the server's key exchange, the
//            certificate's signature by the CA). Its handshake verifies
//            through its public-key layer, which copies the key's group for
//            every verification, so the generator's table is built each time
//            even for a CA key kept across connections; the limit counts
//            what the library does. Ours and the limit run interleaved, in
//            rounds (the machine is shared): medians of the rounds and of
//            their ratios. Target: ours at most 1.2x.
//   usage: handshake_bench [--short | --emulated [openssl command...]]
//          --short: a few handshakes each; --emulated: the armhf build under
//          qemu-arm, ours and the limit, figures labelled as emulated; with
//          the words that start an armhf OpenSSL under qemu-arm (bench/run.sh
//          --armhf: "qemu-arm -L <root> <root>/usr/bin/openssl") also
//          `openssl s_time -new` against the same server, emulated too.
// Prints "FIG" lines for bench/run.sh and a readable summary ("# ...").
#include <fcntl.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/sha256.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "server_fixture.h"
#include "tg_log.h"
#include "vuro_sysdep.h"

using Clock = std::chrono::steady_clock;
using synctest::Pki;
using synctest::TempDir;

namespace {

double tv_seconds(const timeval &tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

double process_cpu() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return tv_seconds(ru.ru_utime) + tv_seconds(ru.ru_stime);
}

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Server {
    pid_t pid = -1;
    uint16_t port = 0;
    std::string out;
    Server(const Pki &pki, const std::string &dir) {
        out = dir + "/handshake-server.out";
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            execl(TARSIO_BENCH_SERVER, "h2_bench_server", "--cert", pki.server_cert.c_str(), "--key",
                  pki.server_key.c_str(), "--handshakes", (char *)nullptr);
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
    ~Server() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            int st = 0;
            waitpid(pid, &st, 0);
        }
    }
};

double thread_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Rate {
    double per_second = 0;  // handshakes per second (wall)
    double cpu_ms = 0;      // CPU per handshake
    bool ok = false;
};

// n full handshakes through the SDK's TLS adapter.
Rate ours(uint16_t port, const std::string &ca, int n) {
    vuro_sysdep_portfile_t *t = vuro_sysdep_get_portfile();
    vuro_tls_credential_t cred;
    std::memset(&cred, 0, sizeof(cred));
    cred.option = VURO_TLS_CRED_X509;
    cred.max_tls_fragment = 16384;
    cred.reserved_flag = 1;
    cred.ca_cert_text = ca.c_str();
    cred.ca_cert_length = static_cast<uint32_t>(ca.size());
    Rate r;
    const double cpu0 = process_cpu();
    const auto t0 = Clock::now();
    for (int i = 0; i < n; i++) {
        void *net = t->core_sysdep_network_init();
        uint32_t type = CORE_SOCKET_TCP_CLIENT;
        uint16_t p = port;
        bool ok =
            net != nullptr && t->core_sysdep_network_setopt(net, CORE_NETOPT_SOCKET_TYPE, &type) == 0 &&
            t->core_sysdep_network_setopt(net, CORE_NETOPT_HOST, const_cast<char *>("localhost")) == 0 &&
            t->core_sysdep_network_setopt(net, CORE_NETOPT_PORT, &p) == 0 &&
            t->core_sysdep_network_setopt(net, CORE_NETOPT_CRED, &cred) == 0 &&
            t->core_sysdep_network_establish(net) == 0;
        if (net != nullptr) {
            t->core_sysdep_network_deinit(&net);
        }
        if (!ok) {
            return r;
        }
    }
    const double wall = seconds_since(t0);
    r.cpu_ms = (process_cpu() - cpu0) * 1e3 / n;
    r.per_second = n / wall;
    r.ok = true;
    return r;
}

// Runs argv; its wall time, its CPU (wait4) and its standard output.
bool run(const std::vector<std::string> &args, double *wall, double *cpu, std::string *out) {
    const auto t0 = Clock::now();
    rusage ru{};
    int st = 0;
    const bool ok = bench::run_child(args, out, &ru, &st);
    *wall = seconds_since(t0);
    *cpu = tv_seconds(ru.ru_utime) + tv_seconds(ru.ru_stime);
    if (!ok) bench::report("# %s exited with %d\n", args[0].c_str(), WEXITSTATUS(st));
    return ok;
}

bool curl_run(uint16_t port, const std::string &ca_file, int urls, double *wall, double *cpu) {
    std::vector<std::string> args = {"curl",           "-sS",      "--fail", "--http1.1",
                                     "--no-sessionid", "--cacert", ca_file};
    const std::string url = "https://localhost:" + std::to_string(port) + "/";
    for (int i = 0; i < urls; i++) {
        args.push_back("-o");
        args.push_back("/dev/null");
        args.push_back(url);
    }
    std::string out;
    return run(args, wall, cpu, &out);
}

Rate curl(uint16_t port, const std::string &ca_file, int n) {
    Rate r;
    double w1 = 0, c1 = 0, wn = 0, cn = 0;
    if (!curl_run(port, ca_file, 1, &w1, &c1) || !curl_run(port, ca_file, n + 1, &wn, &cn)) {
        return r;
    }
    // (Short runs may see the difference drown in the process start's noise.)
    r.per_second = wn > w1 ? n / (wn - w1) : 0;
    r.cpu_ms = (cn - c1) * 1e3 / n;
    r.ok = true;
    return r;
}

// openssl: the words that start OpenSSL's command-line tool.
Rate s_time(uint16_t port, const std::string &ca_file, int seconds,
            const std::vector<std::string> &openssl = {"openssl"}) {
    Rate r;
    double wall = 0, cpu = 0;
    std::string out;
    const std::string target = "127.0.0.1:" + std::to_string(port);
    std::vector<std::string> args = openssl;
    for (const std::string &a :
         {std::string("s_time"), std::string("-connect"), target, std::string("-new"), std::string("-time"),
          std::to_string(seconds), std::string("-CAfile"), ca_file})
        args.push_back(a);
    if (!run(args, &wall, &cpu, &out)) {
        return r;
    }
    // "123 connections in 2.34s; 52.56 connections/user sec, ..." (the first such line: -new)
    size_t at = out.find(" connections in ");
    if (at == std::string::npos) {
        return r;
    }
    size_t start = out.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    const int n = std::atoi(out.c_str() + start);
    const double secs = std::atof(out.c_str() + at + std::strlen(" connections in "));
    if (n <= 0 || secs <= 0) {
        return r;
    }
    r.per_second = n / secs;
    r.cpu_ms = cpu * 1e3 / n;
    r.ok = true;
    return r;
}

int rng(void *, unsigned char *out, size_t len) {
    vuro_sysdep_get_portfile()->core_sysdep_rand(out, static_cast<uint32_t>(len));
    return 0;
}

// Mbed TLS's public-key work of one client handshake, ms of CPU (the mean of
// n); -1 when it fails.
double library_cost(mbedtls_ecp_group_id kx, int n) {
    // A P-256 signing key and a signature of a digest, as the server's.
    mbedtls_ecdsa_context signer;
    mbedtls_ecdsa_init(&signer);
    unsigned char hash[32] = {7};
    unsigned char sig[MBEDTLS_ECDSA_MAX_LEN];
    size_t sig_len = 0;
    if (mbedtls_ecdsa_genkey(&signer, MBEDTLS_ECP_DP_SECP256R1, rng, nullptr) != 0 ||
        mbedtls_ecdsa_write_signature(&signer, MBEDTLS_MD_SHA256, hash, sizeof(hash), sig, &sig_len, rng,
                                      nullptr) != 0) {
        mbedtls_ecdsa_free(&signer);
        return -1;
    }
    // The server's ECDHE share, as it would send it.
    unsigned char share[200];
    size_t share_len = 0;
    mbedtls_ecdh_context srv;
    mbedtls_ecdh_init(&srv);
    bool ready = mbedtls_ecdh_setup(&srv, kx) == 0 &&
                 mbedtls_ecdh_make_public(&srv, &share_len, share, sizeof(share), rng, nullptr) == 0;
    mbedtls_ecdh_free(&srv);
    double cost = -1;
    if (ready) {
        const double t0 = thread_cpu();
        bool ok = true;
        for (int i = 0; i < n && ok; i++) {
            // ECDHE: the client's key pair and the shared secret.
            mbedtls_ecdh_context ecdh;
            mbedtls_ecdh_init(&ecdh);
            unsigned char buf[200];
            size_t olen = 0;
            ok = mbedtls_ecdh_setup(&ecdh, kx) == 0 &&
                 mbedtls_ecdh_make_public(&ecdh, &olen, buf, sizeof(buf), rng, nullptr) == 0 &&
                 mbedtls_ecdh_read_public(&ecdh, share, share_len) == 0 &&
                 mbedtls_ecdh_calc_secret(&ecdh, &olen, buf, sizeof(buf), rng, nullptr) == 0;
            mbedtls_ecdh_free(&ecdh);
            // The key exchange's and the certificate's signatures, each with
            // a group of its own as the library's verification makes it.
            for (int v = 0; v < 2; v++) {
                mbedtls_ecdsa_context fresh;
                mbedtls_ecdsa_init(&fresh);
                ok = ok && mbedtls_ecp_group_load(&fresh.grp, MBEDTLS_ECP_DP_SECP256R1) == 0 &&
                     mbedtls_ecp_copy(&fresh.Q, &signer.Q) == 0 &&
                     mbedtls_ecdsa_read_signature(&fresh, hash, sizeof(hash), sig, sig_len) == 0;
                mbedtls_ecdsa_free(&fresh);
            }
        }
        if (ok) {
            cost = (thread_cpu() - t0) * 1e3 / n;
        }
    }
    mbedtls_ecdsa_free(&signer);
    return cost;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Ours against the library's own work, interleaved: rounds of n handshakes
// of ours, then n of the library's work, so that both see the same load
// (the machine is shared). Medians over the rounds of ours, of the limit and
// of the per-round ratios; ok false when a handshake or the library failed.
struct Interleaved {
    double ours_ms = 0;
    double per_second = 0;
    double limit_ms = 0;
    double ratio = 0;
    std::string suite;
    bool ok = false;
};

Interleaved ours_vs_library(const Server &server, const std::string &ca, int rounds, int n) {
    Interleaved r;
    std::vector<double> ours_ms, rates, limit_ms, ratios;
    for (int i = 0; i < rounds; i++) {
        Rate o = ours(server.port, ca, n);
        if (!o.ok) {
            return r;
        }
        if (r.suite.empty()) {
            r.suite = server.last_cipher();
        }
        // The group as the server names it ("x25519", "prime256v1").
        const double lib = library_cost(
            r.suite.find("25519") != std::string::npos ? MBEDTLS_ECP_DP_CURVE25519 : MBEDTLS_ECP_DP_SECP256R1,
            n);
        if (lib <= 0) {
            return r;
        }
        ours_ms.push_back(o.cpu_ms);
        rates.push_back(o.per_second);
        limit_ms.push_back(lib);
        ratios.push_back(o.cpu_ms / lib);
    }
    r.ours_ms = median(ours_ms);
    r.per_second = median(rates);
    r.limit_ms = median(limit_ms);
    r.ratio = median(ratios);
    r.ok = true;
    return r;
}

void fig(const std::string &figure, double ours, double peer, const char *unit, const std::string &against) {
    bench::report("FIG\t%s\t%.6g\t%.6g\t%s\t%s\n", figure.c_str(), ours, peer, unit, against.c_str());
}

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    const bool short_run = argc > 1 && std::strcmp(argv[1], "--short") == 0;
    const bool emulated = argc > 1 && std::strcmp(argv[1], "--emulated") == 0;
    bench::quiet_sdk_console();
    TempDir dir;
    const Pki &pki = Pki::get();
    if (!pki.ok()) {
        bench::report("# certificates could not be made\n");
        return 1;
    }
    const std::string ca_file = dir.file("ca.pem");
    synctest::write_file(ca_file, pki.ca_pem);
    log_set_level(LOG_LEVEL_WARN);
    vuro_sysdep_set_portfile(&g_vuro_sysdep_portfile);
    Server server(pki, dir.path());
    if (server.port == 0) {
        bench::report("# handshake server did not start\n");
        return 1;
    }
    // Rounds of n handshakes, each followed by n of the library's own work.
    const int rounds = short_run ? 1 : emulated ? 3 : 15;
    const int n = short_run ? 3 : emulated ? 5 : 20;
    const Interleaved o = ours_vs_library(server, pki.ca_pem, rounds, n);
    const std::string &ours_suite = o.suite;
    if (emulated) {
        if (!o.ok) {
            bench::report("# FAILED: ours or the library's work\n");
            return 1;
        }
        bench::report(
            "# full handshakes under qemu-arm (emulated): ours %.1f ms CPU (%s), Mbed TLS's ECDHE + "
            "ECDSA work %.1f ms CPU; ratio %.2f (medians of %d interleaved rounds of %d)\n",
            o.ours_ms, ours_suite.c_str(), o.limit_ms, o.ratio, rounds, n);
        fig("full handshake CPU vs library (qemu-arm, emulated)", o.ours_ms, o.limit_ms, "ms CPU",
            "limit: Mbed TLS's ECDHE + 2 ECDSA verifications, emulated too");
        if (argc > 2) {
            const std::vector<std::string> openssl(argv + 2, argv + argc);
            Rate s = s_time(server.port, ca_file, 3, openssl);
            const std::string s_suite = server.last_cipher();
            if (!s.ok) {
                bench::report("# FAILED: armhf openssl s_time under qemu-arm\n");
                return 1;
            }
            bench::report(
                "# armhf openssl s_time -new under qemu-arm (emulated): %.1f ms CPU per connection (%s)\n",
                s.cpu_ms, s_suite.c_str());
            fig("full handshake CPU vs s_time (qemu-arm, emulated)", o.ours_ms, s.cpu_ms, "ms CPU",
                "armhf openssl s_time -new, same server, emulated too (" + s_suite + ")");
        }
        return 0;
    }
    Rate c = curl(server.port, ca_file, short_run ? 2 : 100);
    const std::string curl_suite = server.last_cipher();
    Rate s = s_time(server.port, ca_file, short_run ? 1 : 3);
    const std::string s_suite = server.last_cipher();
    if (!o.ok || !c.ok || !s.ok) {
        bench::report("# FAILED: ours %d, curl %d, openssl s_time %d\n", o.ok, c.ok, s.ok);
        return 1;
    }
    bench::report(
        "# full handshakes: ours %.0f/s, %.2f ms CPU (%s); curl %.0f/s, %.2f ms CPU (%s); "
        "openssl s_time %.0f/s, %.2f ms CPU (%s); Mbed TLS's ECDHE + ECDSA work %.2f ms CPU, ours/library "
        "%.2f (medians of %d interleaved rounds of %d)\n",
        o.per_second, o.ours_ms, ours_suite.c_str(), c.per_second, c.cpu_ms, curl_suite.c_str(), s.per_second,
        s.cpu_ms, s_suite.c_str(), o.limit_ms, o.ratio, rounds, n);
    fig("full handshakes per second", o.per_second, c.per_second, "1/s",
        "curl, new connections (" + curl_suite + ")");
    fig("full handshake CPU", o.ours_ms, c.cpu_ms, "ms CPU", "curl (" + curl_suite + ")");
    fig("full handshake CPU vs s_time", o.ours_ms, s.cpu_ms, "ms CPU",
        "openssl s_time -new (" + s_suite + ")");
    fig("full handshake CPU vs library", o.ours_ms, o.limit_ms, "ms CPU",
        "limit: Mbed TLS's ECDHE + 2 ECDSA verifications, interleaved (" + ours_suite + "; target <= 1.2x)");
    return 0;
}
