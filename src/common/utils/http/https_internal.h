/* SPDX-License-Identifier: Apache-2.0 */
/*
 * What the files of the HTTPS/1.1 client share (C++ only). The client is four
 * units:
 *   https_tls.cpp        TLS set-up shared per CA text, the handshake, session keys;
 *   https_transport.cpp  the context's life cycle, connect, socket waits, reads, writes;
 *   http_parse.cpp       the response parser: bytes in, fields and body out, no I/O;
 *   https_client.cpp     URL parsing, GET and POST, the streaming calls.
 */
#ifndef HTTPS_INTERNAL_H
#define HTTPS_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "https.h"

namespace http1 {

/* ---- TLS (https_tls.cpp) ---- */

/* Gives the context a reference to the set-up of the current CA text and sets
 * its TLS context up for host. 0 or the library's code. */
int tls_prepare(https_context_t *hi, const char *host);

/* Runs the handshake over the connected socket, offering the session kept for
 * host:port under the set-up's CA; a server that fails verification is
 * refused. Keeps the session of a verified one. 0 or the library's code. */
int tls_handshake(https_context_t *hi, const char *host, const char *port);

/* Drops the context's reference to its TLS set-up (none: nothing happens). */
void tls_release(https_context_t *hi);

/* ---- transport (https_transport.cpp) ---- */

/* Whether the context's socket is connected and reports no error. */
bool connection_open(const https_context_t *hi);

/* The receive and send callbacks of the TLS context, which the plain mode
 * calls directly: ctx is the https_context_t. */
int net_recv_timeout(void *ctx, unsigned char *buf, size_t len, uint32_t timeout_ms);
int net_send(void *ctx, const unsigned char *buf, size_t len);

/* ---- text (http_parse.cpp) ---- */

/* Copies len bytes of src, at most room - 1, into dst and terminates it. */
void copy_text(char *dst, size_t room, const char *src, size_t len);

}  // namespace http1

#endif /* HTTPS_INTERNAL_H */
