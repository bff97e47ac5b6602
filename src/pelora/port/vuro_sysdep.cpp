#include "vuro_sysdep.h"

namespace {
vuro_sysdep_portfile_t *g_portfile_in_force = nullptr;
}

extern "C" {

void vuro_sysdep_set_portfile(const vuro_sysdep_portfile_t *portfile) {
    g_portfile_in_force = vuro_sysdep_get_adapter_portfile(portfile);
}

vuro_sysdep_portfile_t *vuro_sysdep_get_portfile(void) {
    const vuro_sysdep_portfile_t *p = g_portfile_in_force;
    if (p == nullptr || p->core_sysdep_malloc == nullptr || p->core_sysdep_free == nullptr ||
        p->core_sysdep_time == nullptr || p->core_sysdep_sleep == nullptr || p->core_sysdep_network_init == nullptr ||
        p->core_sysdep_network_setopt == nullptr || p->core_sysdep_network_establish == nullptr ||
        p->core_sysdep_network_recv == nullptr || p->core_sysdep_network_send == nullptr ||
        p->core_sysdep_network_deinit == nullptr || p->core_sysdep_rand == nullptr ||
        p->core_sysdep_mutex_init == nullptr || p->core_sysdep_mutex_lock == nullptr ||
        p->core_sysdep_mutex_unlock == nullptr || p->core_sysdep_mutex_deinit == nullptr) {
        return nullptr;
    }
    return g_portfile_in_force;
}

}  // extern "C"
