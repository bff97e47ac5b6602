// SPDX-License-Identifier: Apache-2.0
#include "tls_session_cache.h"

#include <cstring>
#include <mutex>

#include "core_sync.h"
#include "mbedtls/platform_util.h"
#include "mbedtls/sha256.h"
#include "vuro_sysdep.h"

namespace tls_session_cache {
namespace {

struct Slot {
    bool used;
    Key key;
    uint64_t last_used;  // 0: free, so a free slot counts as used longest ago
    size_t len;
    unsigned char data[kSlotBytes];
};

// The store belongs to the process, not to a table an application installs:
// its lock comes from the POSIX table, created at first use.
constexpr const vuro_sysdep_portfile_t *kLockTable = &g_vuro_sysdep_portfile;

vuro_core::TableMutex g_mu;
std::once_flag g_mu_once;
bool g_mu_ready = false;  // written once, inside g_mu_once
Slot g_slots[kSlots] VURO_GUARDED_BY(g_mu);
uint64_t g_uses VURO_GUARDED_BY(g_mu) = 0;

// Without a lock (the table could not create one) nothing is kept: every
// handshake then runs in full, which is slower but never wrong.
bool _lock_ready() {
    std::call_once(g_mu_once, [] { g_mu_ready = g_mu.init(kLockTable); });
    return g_mu_ready;
}

void _hash_part(mbedtls_sha256_context *sha, const void *data, size_t len) {
    // Each part is preceded by its length, so that no two lists of parts hash alike.
    const auto n = static_cast<uint32_t>(len);
    (void)mbedtls_sha256_update_ret(sha, reinterpret_cast<const unsigned char *>(&n), sizeof(n));
    if (data != nullptr && len > 0) {
        (void)mbedtls_sha256_update_ret(sha, static_cast<const unsigned char *>(data), len);
    }
}

bool _same_key(const Key &a, const Key &b) {
    return a.owner == b.owner && std::memcmp(a.digest, b.digest, sizeof(a.digest)) == 0;
}

Slot *_find_slot(const Key &key) VURO_REQUIRES(g_mu) {
    for (auto &slot : g_slots) {
        if (slot.used && _same_key(slot.key, key)) {
            return &slot;
        }
    }
    return nullptr;
}

void _clear_slot(Slot *slot) VURO_REQUIRES(g_mu) {
    mbedtls_platform_zeroize(slot, sizeof(*slot));  // the master secret goes with it
}

}  // namespace

Key make_key(const Peer &peer) {
    Key key;
    key.owner = peer.owner;
    mbedtls_sha256_context sha;
    mbedtls_sha256_init(&sha);
    (void)mbedtls_sha256_starts_ret(&sha, 0);
    const uint32_t fields[5] = {static_cast<uint32_t>(peer.owner), peer.port, peer.settings[0],
                                peer.settings[1], peer.settings[2]};
    _hash_part(&sha, fields, sizeof(fields));
    _hash_part(&sha, peer.host, peer.host != nullptr ? std::strlen(peer.host) : 0);
    _hash_part(&sha, peer.trust, peer.trust_len);
    _hash_part(&sha, peer.identity, peer.identity_len);
    (void)mbedtls_sha256_finish_ret(&sha, key.digest);
    mbedtls_sha256_free(&sha);
    return key;
}

int find(const Key &key, mbedtls_ssl_session *out) {
    if (!_lock_ready()) {
        return 0;
    }
    vuro_core::Lock lock(kLockTable, g_mu);
    Slot *slot = _find_slot(key);
    if (slot == nullptr) {
        return 0;
    }
    const int res = mbedtls_ssl_session_load(out, slot->data, slot->len);
    if (res != 0) {
        _clear_slot(slot);
        return res;
    }
    slot->last_used = ++g_uses;
    return 1;
}

int offer(const Key &key, mbedtls_ssl_context *ssl) {
    mbedtls_ssl_session session;
    mbedtls_ssl_session_init(&session);
    int res = find(key, &session);
    if (res == 1) {
        const int set = mbedtls_ssl_set_session(ssl, &session);
        if (set != 0) {
            forget(key);
            res = set;
        }
    }
    mbedtls_ssl_session_free(&session);
    return res;
}

void keep(const Key &key, const mbedtls_ssl_session *session) {
    if (session == nullptr || !_lock_ready()) {
        return;
    }
    vuro_core::Lock lock(kLockTable, g_mu);
    Slot *slot = _find_slot(key);
    if (slot == nullptr) {
        slot = &g_slots[0];
        for (auto &other : g_slots) {
            if (other.last_used < slot->last_used) {
                slot = &other;
            }
        }
    }
    _clear_slot(slot);
    size_t len = 0;
    if (mbedtls_ssl_session_save(session, slot->data, sizeof(slot->data), &len) != 0) {
        _clear_slot(slot);
        return;
    }
    slot->used = true;
    slot->key = key;
    slot->len = len;
    slot->last_used = ++g_uses;
}

void forget(const Key &key) {
    if (!_lock_ready()) {
        return;
    }
    vuro_core::Lock lock(kLockTable, g_mu);
    Slot *slot = _find_slot(key);
    if (slot != nullptr) {
        _clear_slot(slot);
    }
}

void flush(Owner owner) {
    if (!_lock_ready()) {
        return;
    }
    vuro_core::Lock lock(kLockTable, g_mu);
    for (auto &slot : g_slots) {
        if (slot.used && slot.key.owner == owner) {
            _clear_slot(&slot);
        }
    }
}

}  // namespace tls_session_cache
