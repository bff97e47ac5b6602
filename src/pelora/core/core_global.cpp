// Core globals (placeholder bodies; replaced by the real implementation).
#include "core_global.h"

extern "C" {
int32_t core_global_init(const vuro_sysdep_portfile_t *) { return 0; }
int32_t core_global_deinit(const vuro_sysdep_portfile_t *) { return 0; }
int32_t core_global_rilo_id_next(const vuro_sysdep_portfile_t *, int32_t *) { return 0; }
int32_t core_global_set_mqtt_backup_ip(const vuro_sysdep_portfile_t *, const char *) { return 0; }
int32_t core_global_get_mqtt_backup_ip(const vuro_sysdep_portfile_t *, char *) { return 0; }
void core_diag_set_cb(void *, vuro_diag_cb_t) {}
void core_diag(const vuro_sysdep_portfile_t *, int32_t, uint8_t *, uint32_t) {}
}
