// SPDX-License-Identifier: Apache-2.0
#include "tls_suites.h"

#include <initializer_list>

#include "mbedtls/cipher.h"
#include "mbedtls/ssl_ciphersuites.h"

namespace {

// Forward secrecy and an AEAD cipher: no static-RSA or plain-DH key exchange,
// no CBC, no SHA-1 MACs, no CAMELLIA/ARIA/CCM.
bool _allowed(const mbedtls_ssl_ciphersuite_t *info) {
    if (info == nullptr) {
        return false;
    }
    bool ecdhe = info->key_exchange == MBEDTLS_KEY_EXCHANGE_ECDHE_ECDSA ||
                 info->key_exchange == MBEDTLS_KEY_EXCHANGE_ECDHE_RSA;
    bool aead = info->cipher == MBEDTLS_CIPHER_AES_128_GCM || info->cipher == MBEDTLS_CIPHER_AES_256_GCM ||
                info->cipher == MBEDTLS_CIPHER_CHACHA20_POLY1305;
    return ecdhe && aead;
}

// Terminals are 32-bit ARM without AES instructions: there the TLS library's
// ChaCha20-Poly1305 encrypts about four times as fast as its AES-GCM, in
// constant time (and it is still the faster of the two with AES-NI). Listed
// first, it is what a server that honours the client's preference picks, which
// matters for large uploads; the AES-GCM suites follow for servers without it.
class X509Suites {
   public:
    X509Suites() {
        size_t n = 0;
        for (bool chacha : {true, false}) {
            for (const int *id = mbedtls_ssl_list_ciphersuites(); *id != 0 && n < kMax; id++) {
                const mbedtls_ssl_ciphersuite_t *info = mbedtls_ssl_ciphersuite_from_id(*id);
                if (_allowed(info) && (info->cipher == MBEDTLS_CIPHER_CHACHA20_POLY1305) == chacha) {
                    ids_[n++] = *id;
                }
            }
        }
        ids_[n] = 0;
    }
    const int *list() const { return ids_; }

   private:
    static constexpr size_t kMax = 32;
    int ids_[kMax + 1] = {0};
};

}  // namespace

extern "C" const int *core_tls_x509_suites(void) {
    static const X509Suites suites;
    return suites.list();
}

extern "C" void core_tls_conf_x509_suites(mbedtls_ssl_config *conf) {
    mbedtls_ssl_conf_ciphersuites(conf, core_tls_x509_suites());
    mbedtls_ssl_conf_min_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
}
