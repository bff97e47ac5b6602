// Core log (placeholder bodies; replaced by the real formatter).
#include "core_log.h"

extern "C" {
int32_t vuro_state_set_logcb(vuro_state_logcb_t) { return 0; }
void core_log(const vuro_sysdep_portfile_t *, int32_t, const char *) {}
void core_log1(const vuro_sysdep_portfile_t *, int32_t, const char *, const void *) {}
void core_log2(const vuro_sysdep_portfile_t *, int32_t, const char *, const void *, const void *) {}
void core_log3(const vuro_sysdep_portfile_t *, int32_t, const char *, const void *, const void *, const void *) {}
void core_log_hexdump(int32_t, char, const uint8_t *, uint32_t) {}
uint64_t core_log_get_timestamp(const vuro_sysdep_portfile_t *) { return 0; }
void core_log_set_timestamp(const vuro_sysdep_portfile_t *, uint64_t) {}
}
