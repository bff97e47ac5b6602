// POSIX system-dependency table (placeholder bodies; replaced by the real port).
#include "vuro_sysdep.h"

extern "C" {
void *core_sysdep_malloc(uint32_t, const char *) { return nullptr; }
void core_sysdep_free(void *) {}
uint64_t core_sysdep_time(void) { return 0; }
void core_sysdep_sleep(uint64_t) {}
void *core_sysdep_network_init(void) { return nullptr; }
int32_t core_sysdep_network_setopt(void *, core_sysdep_network_option_t, void *) { return VURO_STATE_PORT_INPUT_NULL_POINTER; }
int32_t core_sysdep_network_establish(void *) { return VURO_STATE_PORT_INPUT_NULL_POINTER; }
int32_t core_sysdep_network_recv(void *, uint8_t *, uint32_t, uint32_t, core_sysdep_addr_t *) { return VURO_STATE_PORT_INPUT_NULL_POINTER; }
int32_t core_sysdep_network_send(void *, const uint8_t *, uint32_t, uint32_t, core_sysdep_addr_t *) { return VURO_STATE_PORT_INPUT_NULL_POINTER; }
int32_t core_sysdep_network_deinit(void **) { return VURO_STATE_PORT_INPUT_NULL_POINTER; }
void core_sysdep_rand(uint8_t *, uint32_t) {}
void *core_sysdep_mutex_init(void) { return nullptr; }
void core_sysdep_mutex_lock(void *) {}
void core_sysdep_mutex_unlock(void *) {}
void core_sysdep_mutex_deinit(void **) {}

vuro_sysdep_portfile_t g_vuro_sysdep_portfile = {
    core_sysdep_malloc,           core_sysdep_free,          core_sysdep_time,
    core_sysdep_sleep,            core_sysdep_network_init,  core_sysdep_network_setopt,
    core_sysdep_network_establish, core_sysdep_network_recv, core_sysdep_network_send,
    core_sysdep_network_deinit,   core_sysdep_rand,          core_sysdep_mutex_init,
    core_sysdep_mutex_lock,       core_sysdep_mutex_unlock,  core_sysdep_mutex_deinit,
};
}
