// SPDX-License-Identifier: Apache-2.0
#include "sync_checks.h"

#include <strings.h>

#include <atomic>
#include <cstring>

#include "mbedtls/md5.h"
#include "tarsio_sdk.h"

namespace {

// Off unless the application asks for it: a plain download lets anyone on the
// path choose the faces that open a door.
std::atomic<bool> g_plain_http{false};

constexpr char kHttps[] = "https://";
constexpr char kHttp[] = "http://";

// len leaves out the scheme's terminator, so the URL may go on after it. A URL shorter than the
// scheme differs at its own terminator and is no match.
bool _has_scheme(const char *url, const char *scheme, size_t len) {
    return strncasecmp(url, scheme, len) == 0;
}

int _hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

extern "C" void ovra_tg_set_plain_http(int32_t allow) {
    g_plain_http = allow != 0;
}

bool sync_url_allowed(const char *url, std::string *fetch) {
    if (url == nullptr) {
        return false;
    }
    // Filled before the decision, so a refused URL ends up in *fetch too; only a null url leaves
    // it untouched.
    fetch->assign(url);
    if (_has_scheme(url, kHttps, sizeof(kHttps) - 1)) {
        fetch->replace(0, sizeof(kHttps) - 1, kHttps);
        return true;
    }
    if (!g_plain_http) {
        return false;
    }
    if (_has_scheme(url, kHttp, sizeof(kHttp) - 1)) {
        fetch->replace(0, sizeof(kHttp) - 1, kHttp);
    }
    return true;
}

bool sync_md5_matches(const uint8_t *data, size_t len, const char *md5_text) {
    // With exactly 32 characters the highest index the loop reads, 2 * 15 + 1 = 31, is inside the
    // text.
    if (md5_text == nullptr || strlen(md5_text) != 32) {
        return false;
    }
    unsigned char sum[16];
    if (mbedtls_md5_ret(data, len, sum) != 0) {
        return false;
    }
    for (size_t i = 0; i < 16; i++) {
        int hi = _hex_value(md5_text[2 * i]);
        int lo = _hex_value(md5_text[2 * i + 1]);
        // The digits "d4" give (13 << 4) | 4 = 212 to compare with the byte. A character that is
        // no hexadecimal digit counts as a mismatch.
        if (hi < 0 || lo < 0 || ((hi << 4) | lo) != sum[i]) {
            return false;
        }
    }
    return true;
}
