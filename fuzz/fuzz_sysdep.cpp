// SPDX-License-Identifier: Apache-2.0
#include "fuzz_sysdep.h"

#include <cstdlib>
#include <cstring>

namespace fuzz {
namespace {

// Stands in for the system layer with state held in this process. Received bytes come from the
// buffer given to script(), sends are reported as complete and dropped, and time moves only on a
// sleep or a short read. script() rewinds the input for a new run, while the clock and the block
// count carry on across runs.
const uint8_t *g_data = nullptr;
size_t g_size = 0;
size_t g_pos = 0;
uint64_t g_now = 1000000;
long g_outstanding = 0;
int g_net_dummy = 0;
int g_mutex_dummy = 0;
constexpr uint32_t kAllocLimit = 4u << 20;

void *f_malloc(uint32_t size, const char *) {
    if (size > kAllocLimit) return nullptr;
    // malloc(0) may return null, which would look like a refused allocation.
    void *p = malloc(size == 0 ? 1 : size);
    if (p != nullptr) g_outstanding++;
    return p;
}
void f_free(void *p) {
    if (p != nullptr) g_outstanding--;
    free(p);
}
uint64_t f_time() {
    return g_now;
}
void f_sleep(uint64_t ms) {
    g_now += ms;
}
void *f_net_init() {
    return &g_net_dummy;
}
int32_t f_net_setopt(void *, core_sysdep_network_option_t, void *) {
    return 0;
}
int32_t f_net_establish(void *) {
    return 0;
}
int32_t f_net_recv(void *, uint8_t *buf, uint32_t len, uint32_t timeout, core_sysdep_addr_t *) {
    if (g_pos >= g_size) return -0x0F15;  // the server closed
    size_t n = g_size - g_pos < len ? g_size - g_pos : len;
    memcpy(buf, g_data + g_pos, n);
    g_pos += n;
    // Asked for 10 bytes with 4 left, the read returns 4 and the clock advances by the whole
    // timeout, as if waiting for the rest; the next read reports the close.
    if (n < len) g_now += timeout;
    return static_cast<int32_t>(n);
}
int32_t f_net_send(void *, const uint8_t *, uint32_t len, uint32_t, core_sysdep_addr_t *) {
    return static_cast<int32_t>(len);
}
int32_t f_net_deinit(void **h) {
    *h = nullptr;
    return 0;
}
void f_rand(uint8_t *out, uint32_t len) {
    // Constant bytes keep a run repeatable.
    memset(out, 0x5A, len);
}
void *f_mutex_init() {
    return &g_mutex_dummy;
}
void f_mutex_lock(void *) {}
void f_mutex_unlock(void *) {}
void f_mutex_deinit(void **m) {
    *m = nullptr;
}

vuro_sysdep_portfile_t g_table = {
    f_malloc,   f_free,       f_time, f_sleep,      f_net_init,   f_net_setopt,   f_net_establish, f_net_recv,
    f_net_send, f_net_deinit, f_rand, f_mutex_init, f_mutex_lock, f_mutex_unlock, f_mutex_deinit};

}  // namespace

void install() {
    static bool done = false;
    if (!done) {
        vuro_sysdep_set_portfile(&g_table);
        done = true;
    }
}

void script(const uint8_t *data, size_t size) {
    g_data = data;
    g_size = size;
    g_pos = 0;
}

long outstanding() {
    return g_outstanding;
}

}  // namespace fuzz
