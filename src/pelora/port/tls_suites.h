/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The cipher suites the SDK's TLS clients offer in certificate mode: one list
 * for the adapter under MQTT and HTTP/2 and for the HTTPS download client, so
 * the two can never drift apart. Pre-shared-key mode keeps its own single
 * suite (the adapter sets it).
 */
#ifndef TLS_SUITES_H
#define TLS_SUITES_H

#include "mbedtls/ssl.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Zero-terminated list: ECDHE key exchange (ECDSA or RSA certificates) with
 * AES-128/256-GCM or ChaCha20-Poly1305 only, the ChaCha20 suites first, the
 * rest in the library's order; suites the library lacks are left out. Built
 * once, read-only afterwards, shared by every thread.
 */
const int *core_tls_x509_suites(void);

/* Offers that list on conf and accepts TLS 1.2 at the least. */
void core_tls_conf_x509_suites(mbedtls_ssl_config *conf);

#ifdef __cplusplus
}
#endif

#endif /* TLS_SUITES_H */
