// SPDX-License-Identifier: Apache-2.0
/* mqtt_util.cpp - memory, core-log and diagnostic calls of the MQTT client. */
#include <cstring>

#include "core_global.h"
#include "core_log.h"
#include "mqtt_internal.h"

namespace mqtt {

// Can return null, which callers check; those needing zeroed memory, like the alias table and the
// bitmap, clear it themselves.
void *mem_alloc(Handle *h, uint32_t size) {
    return h->sysdep->core_sysdep_malloc(size, const_cast<char *>(kModule));
}

// Null is accepted, so callers can release an unbound alias topic or an absent bitmap without a
// check.
void mem_free(Handle *h, void *p) {
    if (p != nullptr) h->sysdep->core_sysdep_free(p);
}

// The source needs no terminator, since the length bounds the copy; the caller releases the result
// with mem_free.
char *mem_strndup(Handle *h, const char *s, uint32_t len) {
    char *copy = static_cast<char *>(mem_alloc(h, len + 1));
    if (copy == nullptr) return nullptr;
    if (len > 0) memcpy(copy, s, len);
    copy[len] = '\0';
    return copy;
}

void log_text(Handle *h, int32_t code, const char *text) {
    core_log(h->sysdep, code, const_cast<char *>(text));
}

void log_num(Handle *h, int32_t code, const char *fmt, uint32_t value) {
    core_log1(h->sysdep, code, const_cast<char *>(fmt), &value);
}

void log_str(Handle *h, int32_t code, const char *fmt, const char *value) {
    core_log1(h->sysdep, code, const_cast<char *>(fmt), const_cast<char *>(value));
}

void log_topic(Handle *h, int32_t code, const char *fmt, const char *topic, uint32_t len) {
    // The length precedes the text because "%.*s" takes its precision first; a received topic
    // points into the packet body, with no terminator.
    core_log2(h->sysdep, code, const_cast<char *>(fmt), &len, const_cast<char *>(topic));
}

void log_hexdump(int32_t code, char marker, const uint8_t *data, uint32_t len) {
    core_log_hexdump(code, marker, const_cast<uint8_t *>(data), len);
}

void diag(Handle *h, uint8_t b2, uint8_t b3) {
    // A ping response passes 0x20 and 0x01, giving the record 00 20 01 01.
    uint8_t rec[4] = {0x00, b2, 0x01, b3};
    core_diag(h->sysdep, VURO_STATE_MQTT_DIAG, rec, sizeof(rec));
}

}  // namespace mqtt
