// SPDX-License-Identifier: Apache-2.0
// TLS set-up and handshake of the HTTPS client.
//
// Parsing the CA chain, seeding the random generator and building the client
// configuration cost as much as the rest of a loopback handshake, so they are
// done once per CA text and shared by every connection, from any thread. A
// connection keeps a reference to the set-up it started with, so a CA change
// never frees what a running transfer still uses. Sessions of verified
// servers are kept in the process-wide session store (tls_session_cache.h),
// filed under the server and the CA text they were verified against.
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "https_internal.h"
#include "mbedtls/ctr_drbg.h"
#include "mbedtls/ecp.h"
#include "mbedtls/entropy.h"
#include "mbedtls/x509_crt.h"
#include "tg_log.h"
#include "tls_session_cache.h"
#include "tls_suites.h"

extern "C" const char *kor_tg_ca_cert;

namespace {

/* Largest TCP port number. */
constexpr uint32_t kPortMax = 65535;
/* Curves the configuration lists, the closing MBEDTLS_ECP_DP_NONE included. */
constexpr size_t kMaxCurves = 32;
/* Room for the text of a certificate verification failure. */
constexpr size_t kVerifyInfoRoom = 512;

class TlsShared {
   public:
    TlsShared() {
        mbedtls_entropy_init(&entropy_);
        mbedtls_ctr_drbg_init(&drbg_);
        mbedtls_x509_crt_init(&cacert_);
        mbedtls_ssl_config_init(&conf_);
    }
    ~TlsShared() {
        mbedtls_ssl_config_free(&conf_);
        mbedtls_x509_crt_free(&cacert_);
        mbedtls_ctr_drbg_free(&drbg_);
        mbedtls_entropy_free(&entropy_);
    }
    TlsShared(const TlsShared &) = delete;
    TlsShared &operator=(const TlsShared &) = delete;

    int setup(const char *ca) {
        ca_text_ = ca;
        int ret = mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0);
        if (ret != 0) {
            return ret;
        }
        ret = mbedtls_x509_crt_parse(&cacert_, reinterpret_cast<const unsigned char *>(ca),
                                     std::strlen(ca) + 1);
        if (ret < 0) {
            return ret;
        }
        ret = mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                          MBEDTLS_SSL_PRESET_DEFAULT);
        if (ret != 0) {
            return ret;
        }
        /* Optional here so that the handshake completes and the result can be
         * logged; the result is checked after it and a failure ends the connection. */
        mbedtls_ssl_conf_authmode(&conf_, MBEDTLS_SSL_VERIFY_OPTIONAL);
        /* The same suites and lowest version as the cloud connections. */
        core_tls_conf_x509_suites(&conf_);
        mbedtls_ssl_conf_ca_chain(&conf_, &cacert_, nullptr);
        mbedtls_ssl_conf_rng(&conf_, _random, this);
        _prefer_fast_curves();
        mbedtls_ssl_conf_curves(&conf_, curves_);
        mbedtls_ssl_conf_read_timeout(&conf_, HTTPS_TIMEOUT_MS);
        return 0;
    }

    bool same_ca(const char *ca) const { return ca_text_ == ca; }
    const std::string &ca_text() const { return ca_text_; }
    const mbedtls_ssl_config *conf() const { return &conf_; }

   private:
    /* The library offers its curves largest first, and servers that follow the
     * client's order then run the key exchange on P-521: several times the
     * cost of X25519 or P-256 for no practical gain. Those two go first; every
     * other curve stays allowed, in the library's order. */
    void _prefer_fast_curves() {
        const mbedtls_ecp_group_id *all = mbedtls_ecp_grp_id_list();
        size_t n = 0;
        for (mbedtls_ecp_group_id first : {MBEDTLS_ECP_DP_CURVE25519, MBEDTLS_ECP_DP_SECP256R1}) {
            for (const mbedtls_ecp_group_id *g = all; *g != MBEDTLS_ECP_DP_NONE; g++) {
                if (*g == first) {
                    curves_[n++] = first;
                }
            }
        }
        for (const mbedtls_ecp_group_id *g = all; *g != MBEDTLS_ECP_DP_NONE && n + 1 < kMaxCurves; g++) {
            if (*g != MBEDTLS_ECP_DP_CURVE25519 && *g != MBEDTLS_ECP_DP_SECP256R1) {
                curves_[n++] = *g;
            }
        }
        curves_[n] = MBEDTLS_ECP_DP_NONE;
    }

    /* The generator is shared between threads; whether Mbed TLS was built with
     * its own locking is not assumed. */
    static int _random(void *p, unsigned char *out, size_t len) {
        auto *t = static_cast<TlsShared *>(p);
        std::lock_guard<std::mutex> g(t->rng_lock_);
        return mbedtls_ctr_drbg_random(&t->drbg_, out, len);
    }

    std::string ca_text_;
    mbedtls_entropy_context entropy_;
    mbedtls_ctr_drbg_context drbg_;
    mbedtls_x509_crt cacert_;
    mbedtls_ssl_config conf_;
    mbedtls_ecp_group_id curves_[kMaxCurves];
    std::mutex rng_lock_;
};

using TlsRef = std::shared_ptr<TlsShared>;

std::mutex g_tls_lock;
TlsRef g_tls;

/* The set-up for the current CA text, built when the CA changed. */
int _acquire_tls(TlsRef *out) {
    const char *ca = kor_tg_ca_cert;
    if (ca == nullptr) {
        return MBEDTLS_ERR_X509_BAD_INPUT_DATA;
    }
    std::lock_guard<std::mutex> g(g_tls_lock);
    if (g_tls && g_tls->same_ca(ca)) {
        *out = g_tls;
        return 0;
    }
    TlsRef fresh(new (std::nothrow) TlsShared());
    if (!fresh) {
        return MBEDTLS_ERR_SSL_ALLOC_FAILED;
    }
    int ret = fresh->setup(ca);
    if (ret != 0) {
        return ret;
    }
    g_tls = fresh;
    *out = fresh;
    return 0;
}

/* The key a session with host:port verified under the set-up's CA is kept
 * under; false for a port that is not a number (a service name), whose
 * sessions are not kept. */
bool _session_key(const TlsShared &tls, const char *host, const char *port, tls_session_cache::Key *out) {
    uint32_t number = 0;
    size_t digits = 0;
    for (; port[digits] >= '0' && port[digits] <= '9' && number <= kPortMax; digits++) {
        number = number * 10 + static_cast<uint32_t>(port[digits] - '0');
    }
    if (digits == 0 || port[digits] != '\0' || number > kPortMax) {
        return false;
    }
    tls_session_cache::Peer peer = {};
    peer.owner = tls_session_cache::Owner::kDownload;
    peer.host = host;
    peer.port = number;
    peer.trust = tls.ca_text().data();
    peer.trust_len = tls.ca_text().size();
    *out = tls_session_cache::make_key(peer);
    return true;
}

}  // namespace

namespace http1 {

int tls_prepare(https_context_t *hi, const char *host) {
    TlsRef ref;
    int ret = _acquire_tls(&ref);
    if (ret != 0) {
        return ret;
    }
    tls_release(hi);
    hi->tls_shared = new (std::nothrow) TlsRef(ref);
    if (hi->tls_shared == nullptr) {
        return MBEDTLS_ERR_SSL_ALLOC_FAILED;
    }
    ret = mbedtls_ssl_setup(&hi->ssl, ref->conf());
    if (ret != 0) {
        return ret;
    }
    return mbedtls_ssl_set_hostname(&hi->ssl, host);
}

int tls_handshake(https_context_t *hi, const char *host, const char *port) {
    const TlsShared &tls = **static_cast<const TlsRef *>(hi->tls_shared);
    tls_session_cache::Key key;
    const bool resumable = _session_key(tls, host, port, &key);
    if (resumable) {
        (void)tls_session_cache::offer(key, &hi->ssl);
    }
    mbedtls_ssl_set_bio(&hi->ssl, hi, net_send, nullptr, net_recv_timeout);
    int ret = 0;
    while ((ret = mbedtls_ssl_handshake(&hi->ssl)) != 0) {
        if (ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE) {
            if (resumable) {
                tls_session_cache::forget(key);
            }
            return ret;
        }
    }
    /* Checked whatever the verify flag says: an unverified server is never
     * accepted. A resumed session carries the result of its first handshake. */
    const uint32_t vflags = mbedtls_ssl_get_verify_result(&hi->ssl);
    if (vflags != 0) {
        char info[kVerifyInfoRoom];
        mbedtls_x509_crt_verify_info(info, sizeof(info), "", vflags);
        TG_LOGE("https_connect server certificate verify failed: %s\r\n", info);
        if (resumable) {
            tls_session_cache::forget(key);
        }
        return MBEDTLS_ERR_X509_CERT_VERIFY_FAILED;
    }
    if (resumable) {
        tls_session_cache::keep(key, mbedtls_ssl_get_session_pointer(&hi->ssl));
    }
    return 0;
}

void tls_release(https_context_t *hi) {
    delete static_cast<TlsRef *>(hi->tls_shared);
    hi->tls_shared = nullptr;
}

}  // namespace http1

extern "C" void https_flush_sessions(void) {
    tls_session_cache::flush(tls_session_cache::Owner::kDownload);
}
