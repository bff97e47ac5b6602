/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Device credentials: SHA-256, HMAC-SHA256 and the login texts that prove
 * possession of the device secret without sending it. The secret is never
 * logged. Text results are allocated through the table with the caller's
 * module tag and released by the caller with core_sysdep_free.
 *
 * Every function is re-entrant (no shared state) and does not block. The
 * text builders return 0, -0x0101 (a required argument is null), -0x0106 (no
 * device secret, where one is needed) or -0x0201 (out of memory; *dest is
 * then left null).
 */
#ifndef CORE_AUTH_H
#define CORE_AUTH_H

#include <stdint.h>

#include "vuro_core.h"
#include "vuro_sysdep.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Timestamp field of every credential text (ms from the epoch to 2050-01-01). */
#define CORE_AUTH_TIMESTAMP_VALUE "2524608000000"
/* SDK version field of the MQTT client identifier. */
#define CORE_AUTH_SDK_VERSION "vad-i-4.1.0"
/* Characters of a signature (upper-case hex of the HMAC-SHA256 digest). */
#define CORE_AUTH_SIGN_LEN 64

#define CORE_SHA256_DIGEST_LENGTH 32
#define CORE_SHA256_BLOCK_LENGTH 64

typedef struct {
    uint32_t total[2];  /* bytes absorbed: low word, high word */
    uint32_t state[8];  /* chaining words */
    uint8_t buffer[64]; /* partial block */
} core_sha256_context_t;

void core_sha256_init(core_sha256_context_t *ctx);
void core_sha256_starts(core_sha256_context_t *ctx);
void core_sha256_update(core_sha256_context_t *ctx, const uint8_t *input, uint32_t ilen);
void core_sha256_finish(core_sha256_context_t *ctx, uint8_t output[32]);
void core_sha256_free(core_sha256_context_t *ctx);
void core_sha256(const uint8_t *input, uint32_t ilen, uint8_t output[32]);

/*
 * HMAC-SHA256 of msg under key (message first, key second). A key longer than
 * 64 bytes or a null argument computes nothing and leaves output as it was.
 */
void core_hmac_sha256(const uint8_t *msg, uint32_t msg_len, const uint8_t *key, uint32_t key_len,
                      uint8_t output[32]);

/* "deviceName&productKey". 0, -0x0101, -0x0201. */
int32_t core_auth_mqtt_username(const vuro_sysdep_portfile_t *sysdep, char **dest, const char *product_key,
                                const char *device_name, const char *module_name);

/* 64-character signature in a 65-byte buffer; bare_clientid 1 selects the bare-identifier form.
 * 0, -0x0101, -0x0106, -0x0201. */
int32_t core_auth_mqtt_password(const vuro_sysdep_portfile_t *sysdep, char **dest, const char *product_key,
                                const char *device_name, const char *device_secret, uint8_t bare_clientid,
                                const char *module_name);

/* MQTT client identifier; a null extension leaves nothing between "ext=3," and "|".
 * 0, -0x0101, -0x0201. */
int32_t core_auth_mqtt_clientid(const vuro_sysdep_portfile_t *sysdep, char **dest, const char *product_key,
                                const char *device_name, const char *secure_mode, const char *extend_clientid,
                                uint8_t bare_clientid, const char *module_name);

/* PSK identity (allocated into *psk_id) and the 64-character key written into psk (65 bytes, zero-filled).
 * 0, -0x0101, -0x0106, -0x0201. */
int32_t core_auth_tls_psk(const vuro_sysdep_portfile_t *sysdep, char **psk_id, char psk[65],
                          const char *product_key, const char *device_name, const char *device_secret,
                          const char *module_name);

/* JSON body of the HTTP authentication request. 0, -0x0101, -0x0106, -0x0201. */
int32_t core_auth_http_body(const vuro_sysdep_portfile_t *sysdep, char **dest, const char *product_key,
                            const char *device_name, const char *device_secret, const char *module_name);

#ifdef __cplusplus
}
#endif

#endif /* CORE_AUTH_H */
