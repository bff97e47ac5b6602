/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Checks the sync job makes on what the cloud points it to, before anything
 * reaches the application: orders and pictures come only over verified TLS,
 * and a picture is the one its order item names by MD5.
 */
#ifndef TARSIO_SYNC_CHECKS_H
#define TARSIO_SYNC_CHECKS_H

#include <cstddef>
#include <cstdint>
#include <string>

/*
 * True when url may be fetched: its scheme is "https://" in any case, or
 * plain http is allowed (ovra_tg_set_plain_http) and the URL names plain http
 * or no scheme at all. *fetch receives the URL to hand to the downloader, the
 * scheme written in lower case so that the URL parser picks the transport the
 * check allowed.
 */
bool sync_url_allowed(const char *url, std::string *fetch);

/*
 * True when md5_text (32 hexadecimal digits, any case) is the MD5 of the
 * len bytes at data.
 */
bool sync_md5_matches(const uint8_t *data, size_t len, const char *md5_text);

#endif /* TARSIO_SYNC_CHECKS_H */
