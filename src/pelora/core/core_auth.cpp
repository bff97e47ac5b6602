// Credentials and HMAC-SHA256 (placeholder bodies; replaced by the real implementation).
#include "core_auth.h"

extern "C" {
void core_sha256_init(core_sha256_context_t *) {}
void core_sha256_starts(core_sha256_context_t *) {}
void core_sha256_update(core_sha256_context_t *, const uint8_t *, uint32_t) {}
void core_sha256_finish(core_sha256_context_t *, uint8_t *) {}
void core_sha256_free(core_sha256_context_t *) {}
void core_sha256(const uint8_t *, uint32_t, uint8_t *) {}
void core_hmac_sha256(const uint8_t *, uint32_t, const uint8_t *, uint32_t, uint8_t *) {}
int32_t core_auth_mqtt_username(const vuro_sysdep_portfile_t *, char **, const char *, const char *, const char *) { return VURO_STATE_SYS_DEPEND_MALLOC_FAILED; }
int32_t core_auth_mqtt_password(const vuro_sysdep_portfile_t *, char **, const char *, const char *, const char *, uint8_t, const char *) { return VURO_STATE_SYS_DEPEND_MALLOC_FAILED; }
int32_t core_auth_mqtt_clientid(const vuro_sysdep_portfile_t *, char **, const char *, const char *, const char *, const char *, uint8_t, const char *) { return VURO_STATE_SYS_DEPEND_MALLOC_FAILED; }
int32_t core_auth_tls_psk(const vuro_sysdep_portfile_t *, char **, char *, const char *, const char *, const char *, const char *) { return VURO_STATE_SYS_DEPEND_MALLOC_FAILED; }
int32_t core_auth_http_body(const vuro_sysdep_portfile_t *, char **, const char *, const char *, const char *, const char *) { return VURO_STATE_SYS_DEPEND_MALLOC_FAILED; }
}
