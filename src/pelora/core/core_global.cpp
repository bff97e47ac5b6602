// SPDX-License-Identifier: Apache-2.0
// Process-wide core state: message ids, backup IP, diagnostic hook.
#include "core_global.h"

#include <atomic>
#include <cstring>

#include "core_log.h"
#include "core_sync.h"

namespace {

using vuro_core::Lock;
using vuro_core::TableMutex;

// Zero-initialised as a static: no mutex until the first init.
struct CoreGlobal {
    TableMutex mutex;
    // The first init and the last deinit are not synchronised with other calls (see header).
    uint8_t is_inited;
    // Number of inits not yet matched by a deinit; the mutex exists while this is above zero.
    uint32_t refcount;
    int32_t rilo_id VURO_GUARDED_BY(mutex);
    char mqtt_backup_ip[16] VURO_GUARDED_BY(mutex);
};

// Static storage starts as all zero bytes, so the first message id handed out is 1 and the backup
// address begins as an empty text.
CoreGlobal g_core_global;

// Does nothing and doubles as the marker for "no hook set": core_diag compares against its
// address.
void _default_diag_cb(void *, uint64_t, int32_t, uint8_t *, uint32_t) {}

// Plain process-wide values set before use; atomics keep concurrent reads defined.
std::atomic<vuro_diag_cb_t> g_diag_cb{_default_diag_cb};
std::atomic<void *> g_diag_handle{nullptr};

}  // namespace

extern "C" {

int32_t core_global_init(const vuro_sysdep_portfile_t *sysdep) {
    if (sysdep == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    if (g_core_global.is_inited == 0) {
        g_core_global.mutex.init(sysdep);
        g_core_global.is_inited = 1;
    }
    g_core_global.refcount++;
    return VURO_STATE_SUCCESS;
}

int32_t core_global_deinit(const vuro_sysdep_portfile_t *sysdep) {
    if (sysdep == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    if (g_core_global.refcount > 0) {
        g_core_global.refcount--;
    }
    // Only the mutex and the two counters are reset. The message id and the backup address outlive
    // the last deinit, so a later init goes on from the old id.
    if (g_core_global.refcount == 0) {
        g_core_global.mutex.deinit(sysdep);
        g_core_global.is_inited = 0;
        g_core_global.refcount = 0;
    }
    return VURO_STATE_SUCCESS;
}

int32_t core_global_rilo_id_next(const vuro_sysdep_portfile_t *sysdep, int32_t *rilo_id) {
    if (sysdep == nullptr || rilo_id == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    Lock lock(sysdep, g_core_global.mutex);
    // The limit is tested before adding because signed overflow is undefined: 2147483646 gives
    // 2147483647, then 0, then 1. The result is copied out under the same lock, so two threads
    // cannot receive the same step.
    g_core_global.rilo_id = (g_core_global.rilo_id == INT32_MAX) ? 0 : g_core_global.rilo_id + 1;
    *rilo_id = g_core_global.rilo_id;
    return VURO_STATE_SUCCESS;
}

int32_t core_global_set_mqtt_backup_ip(const vuro_sysdep_portfile_t *sysdep, const char *ip) {
    if (sysdep == nullptr || ip == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    Lock lock(sysdep, g_core_global.mutex);
    // Clearing comes before the length check, so a rejected text also removes the earlier address.
    // The zeros supply the terminator too: at most 15 of the 16 bytes are copied over.
    std::memset(g_core_global.mqtt_backup_ip, 0, sizeof(g_core_global.mqtt_backup_ip));
    size_t len = std::strlen(ip);
    if (len > CORE_GLOBAL_BACKUP_IP_MAXLEN) {
        return VURO_STATE_USER_INPUT_OUT_RANGE;
    }
    std::memcpy(g_core_global.mqtt_backup_ip, ip, len);
    return VURO_STATE_SUCCESS;
}

int32_t core_global_get_mqtt_backup_ip(const vuro_sysdep_portfile_t *sysdep, char ip[16]) {
    if (sysdep == nullptr || ip == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    Lock lock(sysdep, g_core_global.mutex);
    // Copies the characters alone, and nothing at all for an unset address, so the caller's zero
    // fill is what ends the text.
    std::memcpy(ip, g_core_global.mqtt_backup_ip, std::strlen(g_core_global.mqtt_backup_ip));
    return VURO_STATE_SUCCESS;
}

void core_diag_set_cb(void *diag_handle, vuro_diag_cb_t diag_cb) {
    if (diag_cb == nullptr) {
        g_diag_cb.store(_default_diag_cb);
        g_diag_handle.store(nullptr);
    } else {
        // Callback and handle are stored one after the other, not as a unit, which is why the hook
        // has to be set before other threads report.
        g_diag_cb.store(diag_cb);
        g_diag_handle.store(diag_handle);
    }
}

void core_diag(const vuro_sysdep_portfile_t *sysdep, int32_t code, uint8_t *data, uint32_t data_len) {
    // Loaded once, so the pointer that is compared is also the one that is called.
    vuro_diag_cb_t cb = g_diag_cb.load();
    if (cb == _default_diag_cb) {
        return;  // nothing listens: skip reading the clock
    }
    cb(g_diag_handle.load(), core_log_get_timestamp(sysdep), code, data, data_len);
}

}  // extern "C"
