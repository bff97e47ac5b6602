/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The TLS sessions kept for resuming handshakes (C++ only): one store for
 * every TLS path of the SDK, the adapter under the cloud connections and the
 * download client alike, so that a reconnect to a server it verified before
 * can skip the full handshake.
 *
 * A session is filed under a key made of everything it may be offered again
 * under: the server (host and port), the trust anchor it was verified against
 * (CA text, or the pre-shared key), the SDK's own identity (client
 * certificate, or PSK identity) and the connection's settings. A resumed
 * handshake skips the certificate check, so a session must never stand in for
 * verification against another CA or for another identity.
 *
 * Sessions are held serialized in a few static slots, at most kSlotBytes each
 * (a larger one is not kept): no heap outlives a connection, and the memory is
 * bounded whatever the servers send. Every call may come from any thread; each
 * holds the store's lock only for the copy in or out.
 */
#ifndef TLS_SESSION_CACHE_H
#define TLS_SESSION_CACHE_H

#include <cstddef>
#include <cstdint>

#include "mbedtls/ssl.h"

namespace tls_session_cache {

/* Slots of the store, shared by all paths; the one used longest ago makes room. */
constexpr size_t kSlots = 8;
/* Bytes of one serialized session (with the server's certificate and ticket). */
constexpr size_t kSlotBytes = 4096;
/* Bytes of a key's digest (SHA-256). */
constexpr size_t kDigestBytes = 32;

/* The path that kept a session; each public flush call wipes its own. */
enum class Owner : uint8_t { kCloud = 1, kDownload = 2 };

struct Key {
    Owner owner;
    uint8_t digest[kDigestBytes];
};

/* What a key is made of. Texts are taken with their length (null and 0: none). */
struct Peer {
    Owner owner;
    const char *host;
    uint32_t port;
    /* What the server is verified against: the CA text, or the pre-shared key. */
    const void *trust;
    size_t trust_len;
    /* Who the SDK is to the server: its certificate text, or its PSK identity. */
    const void *identity;
    size_t identity_len;
    /* Settings a session depends on (transport, credential kind, fragment size). */
    uint32_t settings[3];
};

Key make_key(const Peer &peer);

/*
 * Offers the session kept under key to ssl (set up, before its handshake) for
 * resumption: 1 offered, 0 none kept, or the library's code when the kept one
 * could not be used (it is dropped; the handshake then simply runs in full).
 */
int offer(const Key &key, mbedtls_ssl_context *ssl);

/*
 * Copies the session kept under key into *out (initialised by the caller;
 * free it with mbedtls_ssl_session_free): 1 copied, 0 none kept, or the
 * library's code when it could not be read (it is dropped). Counts as a use.
 */
int find(const Key &key, mbedtls_ssl_session *out);

/*
 * Keeps session (of a verified handshake) under key, in the key's old slot, a
 * free one or the one used longest ago. A session that does not fit a slot is
 * not kept, and neither is the older one under that key.
 */
void keep(const Key &key, const mbedtls_ssl_session *session);

/* Drops the session kept under key (its server refused it, or failed verification). */
void forget(const Key &key);

/* Wipes every session the owner kept, master secrets included. */
void flush(Owner owner);

}  // namespace tls_session_cache

#endif /* TLS_SESSION_CACHE_H */
