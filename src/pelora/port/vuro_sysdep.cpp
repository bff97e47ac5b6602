// SPDX-License-Identifier: Apache-2.0
#include "vuro_sysdep.h"

#include "port_io.h"

namespace {

// The table in force (the TLS adapter's copy) and the application's own table below it.
vuro_sysdep_portfile_t *g_portfile_in_force = nullptr;
const vuro_sysdep_portfile_t *g_application_portfile = nullptr;

bool complete(const vuro_sysdep_portfile_t *p) {
    return p != nullptr && p->core_sysdep_malloc != nullptr && p->core_sysdep_free != nullptr &&
           p->core_sysdep_time != nullptr && p->core_sysdep_sleep != nullptr &&
           p->core_sysdep_network_init != nullptr && p->core_sysdep_network_setopt != nullptr &&
           p->core_sysdep_network_establish != nullptr && p->core_sysdep_network_recv != nullptr &&
           p->core_sysdep_network_send != nullptr && p->core_sysdep_network_deinit != nullptr &&
           p->core_sysdep_rand != nullptr && p->core_sysdep_mutex_init != nullptr &&
           p->core_sysdep_mutex_lock != nullptr && p->core_sysdep_mutex_unlock != nullptr &&
           p->core_sysdep_mutex_deinit != nullptr;
}

}  // namespace

extern "C" {

void vuro_sysdep_set_portfile(const vuro_sysdep_portfile_t *portfile) {
    vuro_sysdep_portfile_t *in_force = vuro_sysdep_get_adapter_portfile(portfile);
    // Atomic stores: installing the same table again while layers run is common.
    __atomic_store_n(&g_application_portfile, portfile, __ATOMIC_RELEASE);
    __atomic_store_n(&g_portfile_in_force, in_force, __ATOMIC_RELEASE);
}

vuro_sysdep_portfile_t *vuro_sysdep_get_portfile(void) {
    // The adapter's copy always has its own network entries, so the
    // application's table is checked too: the adapter calls its network
    // entries underneath, and a null one there would crash on first use.
    vuro_sysdep_portfile_t *in_force = __atomic_load_n(&g_portfile_in_force, __ATOMIC_ACQUIRE);
    if (!complete(in_force) || !complete(__atomic_load_n(&g_application_portfile, __ATOMIC_ACQUIRE))) {
        return nullptr;
    }
    return in_force;
}

uint8_t vuro_sysdep_network_aborted(void) {
    return port_io::aborted() ? 1 : 0;
}

}  // extern "C"
