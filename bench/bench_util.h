/* SPDX-License-Identifier: Apache-2.0 */
// Output of the benchmarks. Figures ("FIG" lines for bench/run.sh) and
// summaries ("# ...") go to the process's original stdout; the SDK's own
// console output (the log on stderr, the HTTP/2 layer's trace on stdout) goes
// to /dev/null unless BENCH_VERBOSE is set.
#ifndef TARSIO_BENCH_UTIL_H
#define TARSIO_BENCH_UTIL_H

#include <fcntl.h>
#include <mbedtls/cipher.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

inline FILE *&out_stream() {
    static FILE *out = stdout;
    return out;
}

// Call once at the start of main.
inline void quiet_sdk_console() {
    if (std::getenv("BENCH_VERBOSE") != nullptr) {
        return;
    }
    std::fflush(stdout);
    FILE *saved = fdopen(dup(1), "w");
    int devnull = open("/dev/null", O_WRONLY);
    if (saved == nullptr || devnull < 0) {
        return;
    }
    dup2(devnull, 1);
    dup2(devnull, 2);
    close(devnull);
    out_stream() = saved;
}

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
inline void
report(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(out_stream(), fmt, ap);
    va_end(ap);
    std::fflush(out_stream());
}

// Runs args (standard error to /dev/null) and gathers its standard output
// into *out; its resource usage into *ru when given. True when it exited with
// 0; *status (when given) is its exit status.
inline bool run_child(const std::vector<std::string> &args, std::string *out, rusage *ru = nullptr,
                      int *status = nullptr) {
    int pipefd[2];
    if (args.empty() || pipe(pipefd) != 0) {
        return false;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        close(pipefd[0]);
        int fd = open("/dev/null", O_WRONLY);
        dup2(fd, 2);
        std::vector<char *> av;
        for (const auto &a : args) av.push_back(const_cast<char *>(a.c_str()));
        av.push_back(nullptr);
        execvp(av[0], av.data());
        _exit(127);
    }
    close(pipefd[1]);
    char buf[4096];
    ssize_t k;
    while ((k = read(pipefd[0], buf, sizeof(buf))) > 0) {
        out->append(buf, static_cast<size_t>(k));
    }
    close(pipefd[0]);
    int st = 0;
    rusage own{};
    if (pid < 0 || wait4(pid, &st, 0, ru != nullptr ? ru : &own) < 0) {
        return false;
    }
    if (status != nullptr) {
        *status = st;
    }
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Bytes that do not compress, the same for the same seed: bodies for the
// transfer benchmarks.
inline std::string pseudo_random_bytes(size_t size, unsigned seed) {
    std::string out(size, '\0');
    for (auto &c : out) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

// Seals data as a TLS record layer does: 16 KiB of plaintext per record, each
// with a fresh nonce, a 13-byte header as additional data and a 16-byte tag,
// into out (at least 16 KiB + 16 bytes). False when the cipher refused.
inline bool seal_records(mbedtls_cipher_context_t *ctx, const std::string &data,
                         std::vector<unsigned char> &out) {
    constexpr size_t kRecordBytes = 16384;
    uint64_t seq = 0;
    for (size_t off = 0; off < data.size(); off += kRecordBytes) {
        const size_t n = std::min(kRecordBytes, data.size() - off);
        unsigned char iv[12] = {0};
        std::memcpy(iv + 4, &seq, sizeof(seq));
        seq++;
        unsigned char aad[13] = {0};
        size_t olen = 0;
        if (mbedtls_cipher_auth_encrypt_ext(ctx, iv, sizeof(iv), aad, sizeof(aad),
                                            reinterpret_cast<const unsigned char *>(data.data()) + off, n,
                                            out.data(), out.size(), &olen, 16) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace bench

#endif
