// SPDX-License-Identifier: Apache-2.0
#include "port_trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "vuro_sysdep.h"

namespace {
// On unless the application turns the traces off.
std::atomic<int> g_stdout_trace{1};
}  // namespace

extern "C" void vuro_sysdep_set_stdout_trace(uint8_t on) {
    // Any nonzero value is stored as 1, so 2 reads back as 1. Relaxed order is enough: the flag
    // publishes no other data.
    g_stdout_trace.store(on != 0 ? 1 : 0, std::memory_order_relaxed);
}

extern "C" uint8_t vuro_sysdep_get_stdout_trace(void) {
    return static_cast<uint8_t>(g_stdout_trace.load(std::memory_order_relaxed));
}

extern "C" int port_trace_on(void) {
    return g_stdout_trace.load(std::memory_order_relaxed);
}

extern "C" void port_trace(const char *fmt, ...) {
    if (!port_trace_on()) return;
    va_list ap;
    va_start(ap, fmt);
    // The stream lock is recursive, so vprintf and fflush can take it again; held across both, it
    // keeps other threads' stdout writes from coming between them.
    flockfile(stdout);
    vprintf(fmt, ap);
    fflush(stdout);
    funlockfile(stdout);
    va_end(ap);
}

extern "C" void port_trace_puts(const char *text) {
    if (!port_trace_on()) return;
    flockfile(stdout);
    // The text is no format string: a % in it prints as it stands.
    puts(text);
    fflush(stdout);
    funlockfile(stdout);
}
