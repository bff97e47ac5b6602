// TLS network adapter (placeholder bodies; replaced by the real adapter).
#include "vuro_sysdep.h"

uint32_t g_mbedtls_total_mem_used = 0;
uint32_t g_mbedtls_max_mem_used = 0;

namespace {
const vuro_sysdep_portfile_t *g_origin_portfile = nullptr;
vuro_sysdep_portfile_t g_adapter_portfile;
}  // namespace

extern "C" {
void *adapter_network_init(void) { return nullptr; }
int32_t adapter_network_setopt(void *, core_sysdep_network_option_t, void *) { return VURO_STATE_PORT_INPUT_NULL_POINTER; }
int32_t adapter_network_establish(void *) { return VURO_STATE_PORT_INPUT_NULL_POINTER; }
int32_t adapter_network_recv(void *, uint8_t *, uint32_t, uint32_t, core_sysdep_addr_t *) { return VURO_STATE_PORT_INPUT_NULL_POINTER; }
int32_t adapter_network_send(void *, const uint8_t *, uint32_t, uint32_t, core_sysdep_addr_t *) { return VURO_STATE_PORT_INPUT_NULL_POINTER; }
int32_t adapter_network_deinit(void **) { return VURO_STATE_PORT_INPUT_NULL_POINTER; }
void *adapter_mbedtls_calloc(size_t, size_t) { return nullptr; }
void adapter_mbedtls_free(void *) {}

vuro_sysdep_portfile_t *vuro_sysdep_get_adapter_portfile(const vuro_sysdep_portfile_t *portfile) {
    if (portfile == nullptr) {
        return nullptr;
    }
    g_origin_portfile = portfile;
    g_adapter_portfile = *portfile;
    g_adapter_portfile.core_sysdep_network_init = adapter_network_init;
    g_adapter_portfile.core_sysdep_network_setopt = adapter_network_setopt;
    g_adapter_portfile.core_sysdep_network_establish = adapter_network_establish;
    g_adapter_portfile.core_sysdep_network_recv = adapter_network_recv;
    g_adapter_portfile.core_sysdep_network_send = adapter_network_send;
    g_adapter_portfile.core_sysdep_network_deinit = adapter_network_deinit;
    return &g_adapter_portfile;
}
}
