// SPDX-License-Identifier: Apache-2.0
/* mqtt_resend.cpp - the list of QoS 1 PUBLISH packets awaiting PUBACK.
 *
 * Kept oldest first. Once the list is longer than a few entries, a bitmap of
 * the packet identifiers in it makes the duplicate check constant-time, and
 * PUBACKs normally arrive in sending order,
 * so the entry to remove sits at the head: storing and removing do not grow
 * with the number of packets in flight. */
#include <cstring>

#include "mqtt_internal.h"

namespace mqtt {

namespace {
constexpr uint32_t kBitmapBytes = 65536 / 8;
/* Entries searched one by one before the bitmap is worth its 8 KiB: a
 * publisher waiting for each PUBACK never has more than a few in flight. */
constexpr uint32_t kBitmapFromEntries = 16;

void _bitmap_set(Handle *h, uint16_t id, bool on) VURO_REQUIRES(h->resend_mutex) {
    if (h->resend_ids == nullptr) return;
    uint8_t bit = static_cast<uint8_t>(1u << (id & 7u));
    if (on) {
        h->resend_ids[id >> 3] |= bit;
    } else {
        h->resend_ids[id >> 3] &= static_cast<uint8_t>(~bit);
    }
}
}  // namespace

bool resend_has(Handle *h, uint16_t packet_id) VURO_REQUIRES(h->resend_mutex) {
    if (h->resend_ids != nullptr) return (h->resend_ids[packet_id >> 3] >> (packet_id & 7u)) & 1u;
    for (Resend *r = h->resend_head; r != nullptr; r = r->next) {
        if (r->packet_id == packet_id) return true;
    }
    return false;
}

namespace {

/* Sets up the bitmap once the list is long enough for a search to cost. */
void _ensure_bitmap(Handle *h) VURO_REQUIRES(h->resend_mutex) {
    if (h->resend_ids != nullptr || h->resend_count < kBitmapFromEntries) return;
    /* Without the bitmap the list is searched; that only costs time. */
    h->resend_ids = static_cast<uint8_t *>(mem_alloc(h, kBitmapBytes));
    if (h->resend_ids == nullptr) return;
    memset(h->resend_ids, 0, kBitmapBytes);
    for (Resend *r = h->resend_head; r != nullptr; r = r->next) _bitmap_set(h, r->packet_id, true);
}

/* Links r (filled but for its list fields) at the tail; -0x0307 when the
 * identifier is in the list already. */
int32_t _link_entry(Handle *h, Resend *r) VURO_EXCLUDES(h->resend_mutex) {
    r->time = h->sysdep->core_sysdep_time();
    r->next = nullptr;
    Lock lock(h->sysdep, h->resend_mutex);
    if (resend_has(h, r->packet_id)) return VURO_STATE_MQTT_PACKET_ID_PENDING;
    r->prev = h->resend_tail;
    if (h->resend_tail != nullptr) {
        h->resend_tail->next = r;
    } else {
        h->resend_head = r;
    }
    h->resend_tail = r;
    h->resend_count++;
    h->acks_awaited.store(h->resend_count, std::memory_order_relaxed);
    _bitmap_set(h, r->packet_id, true);
    _ensure_bitmap(h);
    return 0;
}

void _free_entry(Handle *h, Resend *r) {
    if (r->packet_inline == 0) mem_free(h, r->packet);
    mem_free(h, r);
}

}  // namespace

int32_t resend_store(Handle *h, uint16_t packet_id, uint8_t *packet, uint32_t len, bool holds_quota) {
    Resend *r = static_cast<Resend *>(mem_alloc(h, sizeof(Resend)));
    if (r == nullptr) return VURO_STATE_SYS_DEPEND_MALLOC_FAILED;
    r->packet_id = packet_id;
    r->holds_quota = holds_quota ? 1 : 0;
    r->packet_inline = 0;
    r->packet = packet;
    r->len = len;
    const int32_t res = _link_entry(h, r);
    if (res < 0) mem_free(h, r); /* the packet stays the caller's */
    return res;
}

int32_t resend_store_copy(Handle *h, uint16_t packet_id, const uint8_t *packet, uint32_t len,
                          bool holds_quota) {
    Resend *r = static_cast<Resend *>(mem_alloc(h, static_cast<uint32_t>(sizeof(Resend)) + len));
    if (r == nullptr) return VURO_STATE_SYS_DEPEND_MALLOC_FAILED;
    r->packet_id = packet_id;
    r->holds_quota = holds_quota ? 1 : 0;
    r->packet_inline = 1;
    r->packet = reinterpret_cast<uint8_t *>(r + 1);
    memcpy(r->packet, packet, len);
    r->len = len;
    const int32_t res = _link_entry(h, r);
    if (res < 0) mem_free(h, r);
    return res;
}

void resend_acknowledge(Handle *h, uint16_t packet_id) {
    Resend *found = nullptr;
    uint8_t *bitmap = nullptr;
    {
        Lock lock(h->sysdep, h->resend_mutex);
        if (h->resend_ids != nullptr && !resend_has(h, packet_id)) return;
        for (Resend *r = h->resend_head; r != nullptr; r = r->next) {
            if (r->packet_id != packet_id) continue;
            if (r->prev != nullptr) {
                r->prev->next = r->next;
            } else {
                h->resend_head = r->next;
            }
            if (r->next != nullptr) {
                r->next->prev = r->prev;
            } else {
                h->resend_tail = r->prev;
            }
            h->resend_count--;
            h->acks_awaited.store(h->resend_count, std::memory_order_relaxed);
            _bitmap_set(h, packet_id, false);
            /* The quota unit comes back with the publish that took it. */
            if (r->holds_quota != 0 && h->send_quota < kSendQuotaMax) h->send_quota++;
            found = r;
            break;
        }
        /* An empty list gives its bitmap back, so an idle handle holds nothing. */
        if (h->resend_head == nullptr) {
            bitmap = h->resend_ids;
            h->resend_ids = nullptr;
        }
    }
    /* Freed outside the lock: a publisher storing meanwhile does not wait. */
    if (found != nullptr) _free_entry(h, found);
    mem_free(h, bitmap);
}

void resend_release_all(Handle *h) VURO_NO_THREAD_SAFETY_ANALYSIS {
    for (Resend *r = h->resend_head; r != nullptr;) {
        Resend *next = r->next;
        _free_entry(h, r);
        r = next;
    }
    h->resend_head = h->resend_tail = nullptr;
    h->resend_count = 0;
    h->acks_awaited.store(0, std::memory_order_relaxed);
    mem_free(h, h->resend_ids);
    h->resend_ids = nullptr;
}

}  // namespace mqtt
