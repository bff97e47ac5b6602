// SPDX-License-Identifier: Apache-2.0
#include "port_wake.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

struct port_wake::Wake {
    std::mutex mutex;
    // Steady clock: the wait is not stretched or cut by a wall-clock step.
    std::condition_variable cond;
    std::atomic<uint64_t> count{0};
    std::atomic<uint32_t> waiting{0};
};

namespace port_wake {

Wake *create(const vuro_sysdep_portfile_t *s) {
    if (s == nullptr || s->core_sysdep_sleep != core_sysdep_sleep ||
        s->core_sysdep_time != core_sysdep_time) {
        return nullptr;
    }
    void *mem = s->core_sysdep_malloc(sizeof(Wake), "port");
    return mem == nullptr ? nullptr : new (mem) Wake();
}

void destroy(const vuro_sysdep_portfile_t *s, Wake **w) {
    if (w == nullptr || *w == nullptr) {
        return;
    }
    (*w)->~Wake();
    s->core_sysdep_free(*w);
    *w = nullptr;
}

uint64_t signals(const Wake *w) {
    return w->count.load();
}

void wait(Wake *w, uint64_t seen, uint32_t timeout_ms) {
    std::unique_lock<std::mutex> lock(w->mutex);
    // Announced before the count is checked, and the signaller counts before
    // it looks for waiters: one of the two sees the other (both sequentially
    // consistent), so no signal is lost between the check and the wait.
    w->waiting.fetch_add(1);
    w->cond.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return w->count.load() != seen; });
    w->waiting.fetch_sub(1);
}

void signal(Wake *w) {
    w->count.fetch_add(1);
    if (w->waiting.load() == 0) {
        return;
    }
    // Taken so that a waiter between its check and its wait is already waiting.
    std::lock_guard<std::mutex> lock(w->mutex);
    w->cond.notify_all();
}

}  // namespace port_wake
