// SPDX-License-Identifier: Apache-2.0
// Record sealing speed: Mbed TLS as this SDK builds it (the cipher work of an
// upload, 16 KiB records with a fresh nonce and a 16-byte tag each, as its
// record layer does) against `openssl speed -evp <cipher> -bytes 16384`, for
// ChaCha20-Poly1305 and AES-128-GCM. Both are CPU figures: ours the thread's
// CPU time, OpenSSL's its own (user CPU time, its default divisor).
//   usage: cipher_bench [--short] [--emulated] [openssl command...]
//          openssl command: the words that start OpenSSL's command-line tool
//          (default "openssl"); bench/run.sh --armhf passes
//          "qemu-arm -L <armhf root> <root>/usr/bin/openssl" and runs this
//          program under qemu-arm too, so both sides are emulated
//          (--emulated labels the figures so).
// Prints "FIG" lines for bench/run.sh and a readable summary ("# ...").
#include <fcntl.h>
#include <mbedtls/cipher.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"

namespace {

double thread_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

constexpr size_t kRecordBytes = 16384;  // plaintext of a full TLS record

// MB/s of CPU at which Mbed TLS seals data in full records with the cipher:
// the best of three runs; -1 when it cannot.
double mbedtls_seal_rate(mbedtls_cipher_type_t type, const std::string &data) {
    const mbedtls_cipher_info_t *info = mbedtls_cipher_info_from_type(type);
    if (info == nullptr) {
        return -1;
    }
    mbedtls_cipher_context_t ctx;
    mbedtls_cipher_init(&ctx);
    unsigned char key[32] = {1, 2, 3};
    std::vector<unsigned char> out(kRecordBytes + 16);
    double best = -1;
    if (mbedtls_cipher_setup(&ctx, info) == 0 &&
        mbedtls_cipher_setkey(&ctx, key, static_cast<int>(info->key_bitlen), MBEDTLS_ENCRYPT) == 0) {
        for (int run = 0; run < 3; run++) {
            const double t0 = thread_cpu();
            const bool ok = bench::seal_records(&ctx, data, out);
            const double t = thread_cpu() - t0;
            if (ok && t > 0 && (best < 0 || data.size() / t / 1e6 > best)) {
                best = data.size() / t / 1e6;
            }
        }
    }
    mbedtls_cipher_free(&ctx);
    return best;
}

// Standard output of argv; empty when it could not run or failed.
std::string output_of(const std::vector<std::string> &args) {
    std::string out;
    return bench::run_child(args, &out) ? out : "";
}

// MB/s of `openssl speed -evp name -bytes 16384`; -1 when it cannot.
double openssl_seal_rate(const std::vector<std::string> &openssl, const char *name, int seconds) {
    std::vector<std::string> args = openssl;
    for (const char *a : {"speed", "-evp", name, "-bytes", "16384", "-seconds"}) args.push_back(a);
    args.push_back(std::to_string(seconds));
    const std::string out = output_of(args);
    // The last line: "<cipher name>   151626.47k" (1000s of bytes per second).
    const size_t end = out.find_last_not_of(" \n");
    if (end == std::string::npos || out[end] != 'k') {
        return -1;
    }
    const size_t start = out.find_last_of(' ', end);
    if (start == std::string::npos) {
        return -1;
    }
    return std::atof(out.c_str() + start + 1) / 1000.0;
}

}  // namespace

int main(int argc, char **argv) {
    bool short_run = false;
    bool emulated = false;
    std::vector<std::string> openssl;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--short") == 0) {
            short_run = true;
        } else if (std::strcmp(argv[i], "--emulated") == 0) {
            emulated = true;
        } else {
            openssl.emplace_back(argv[i]);
        }
    }
    if (openssl.empty()) {
        openssl.emplace_back("openssl");
    }
    bench::quiet_sdk_console();
    const std::string data = bench::pseudo_random_bytes(short_run ? 256 * 1024 : 8 * 1024 * 1024, 7);
    const char *where = emulated ? " (qemu-arm, emulated)" : "";
    struct Cipher {
        mbedtls_cipher_type_t ours;
        const char *openssl;
        const char *label;
    };
    const Cipher ciphers[] = {{MBEDTLS_CIPHER_CHACHA20_POLY1305, "chacha20-poly1305", "ChaCha20-Poly1305"},
                              {MBEDTLS_CIPHER_AES_128_GCM, "aes-128-gcm", "AES-128-GCM"}};
    int failed = 0;
    for (const Cipher &c : ciphers) {
        const double ours = mbedtls_seal_rate(c.ours, data);
        const double theirs = openssl_seal_rate(openssl, c.openssl, 1);
        if (ours <= 0 || theirs <= 0) {
            bench::report("# FAILED: %s: Mbed TLS %.1f MB/s, openssl speed %.1f MB/s\n", c.label, ours,
                          theirs);
            failed++;
            continue;
        }
        bench::report("# %s sealing in 16 KB records%s: Mbed TLS %.1f MB/s, openssl speed -evp %.1f MB/s\n",
                      c.label, where, ours, theirs);
        bench::report(
            "FIG\t%s sealing, 16 KB records%s\t%.6g\t%.6g\tMB/s\topenssl speed -evp %s -bytes 16384%s "
            "(ours: Mbed TLS as the SDK builds it)\n",
            c.label, where, ours, theirs, c.openssl, emulated ? ", emulated too" : "");
    }
    return failed == 0 ? 0 : 1;
}
