/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Handle plumbing shared by the cloud-connection layers (C++ only): a mutex of
 * the system table, the guard that holds it for a scope, the count of calls in
 * progress that lets teardown wait for them, and memory of the table owned for
 * a scope. Every layer uses these; none writes its own.
 *
 * The Clang thread-safety annotations below mark which mutex guards which
 * field; a clang build with -Wthread-safety checks them, other compilers
 * ignore them.
 */
#ifndef CORE_SYNC_H
#define CORE_SYNC_H

#include <atomic>
#include <cstdint>
#include <cstring>

#include "vuro_core.h"
#include "vuro_sysdep.h"

#if defined(__clang__)
#define VURO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VURO_THREAD_ANNOTATION(x)
#endif

#define VURO_CAPABILITY(name) VURO_THREAD_ANNOTATION(capability(name))
#define VURO_SCOPED_CAPABILITY VURO_THREAD_ANNOTATION(scoped_lockable)
#define VURO_GUARDED_BY(m) VURO_THREAD_ANNOTATION(guarded_by(m))
#define VURO_PT_GUARDED_BY(m) VURO_THREAD_ANNOTATION(pt_guarded_by(m))
#define VURO_ACQUIRE(...) VURO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VURO_RELEASE(...) VURO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VURO_REQUIRES(...) VURO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VURO_EXCLUDES(...) VURO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VURO_ASSERT_CAPABILITY(m) VURO_THREAD_ANNOTATION(assert_capability(m))
/* For set-up and teardown, where no other thread can see the record yet or any more. */
#define VURO_NO_THREAD_SAFETY_ANALYSIS VURO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace vuro_core {

/*
 * One mutex of the system table. A plain record (no constructor), so that it
 * can sit in handles that are cleared with memset; null until init().
 */
class VURO_CAPABILITY("mutex") TableMutex {
   public:
    /* Creates the mutex; false when the table could not. */
    bool init(const vuro_sysdep_portfile_t *s) {
        raw_ = s->core_sysdep_mutex_init();
        return raw_ != nullptr;
    }
    /* Destroys it, if it was created. */
    void deinit(const vuro_sysdep_portfile_t *s) {
        if (raw_ != nullptr) {
            s->core_sysdep_mutex_deinit(&raw_);
        }
        raw_ = nullptr;
    }
    void lock(const vuro_sysdep_portfile_t *s) VURO_ACQUIRE() { s->core_sysdep_mutex_lock(raw_); }
    void unlock(const vuro_sysdep_portfile_t *s) VURO_RELEASE() { s->core_sysdep_mutex_unlock(raw_); }
    /* Tells the analysis that the mutex is held: for callbacks that a library makes while the
     * layer holds it. Does nothing at run time. */
    void assert_held() const VURO_ASSERT_CAPABILITY(this) {}

   private:
    void *raw_;
};

/* Holds a table mutex for a scope (or until release()), so every way out unlocks it. */
class VURO_SCOPED_CAPABILITY Lock {
   public:
    Lock(const vuro_sysdep_portfile_t *s, TableMutex &m) VURO_ACQUIRE(m) : s_(s), m_(&m) { m_->lock(s_); }
    ~Lock() VURO_RELEASE() {
        if (m_ != nullptr) {
            m_->unlock(s_);
        }
    }
    /* Unlocks before the end of the scope. */
    void release() VURO_RELEASE() {
        m_->unlock(s_);
        m_ = nullptr;
    }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

   private:
    const vuro_sysdep_portfile_t *s_;
    TableMutex *m_;
};

/*
 * The calls in progress on a handle and whether it still takes new ones.
 * Lock-free: a call counts itself in and then checks that the handle still
 * takes calls, teardown stops taking calls and then waits for the count to
 * fall to zero (both sides sequentially consistent, so a call either sees
 * the stop or is seen by the wait). Every call on a handle passes here, from
 * the publishing and the receiving threads alike: a mutex would hand itself
 * between them at every packet. Plain record: open() sets it up.
 */
class CallCount {
   public:
    /* Takes calls (handle creation). */
    void open() {
        accepting_.store(1);
        in_progress_.store(0);
    }
    /* Counts one call in; false when the handle no longer takes calls. */
    bool enter() {
        in_progress_.fetch_add(1);
        if (accepting_.load() != 0) {
            return true;
        }
        in_progress_.fetch_sub(1);
        return false;
    }
    void leave() { in_progress_.fetch_sub(1); }
    /* Stops taking calls; false when it had stopped already. */
    bool close() { return accepting_.exchange(0) != 0; }
    /*
     * Waits for the calls in progress to end, in sleep steps of 100 ms up to
     * timeout_ms: counting steps rather than reading the clock keeps a clock
     * set back or forward from stretching or cutting the wait. True when none
     * is left.
     */
    bool drain(const vuro_sysdep_portfile_t *s, uint32_t timeout_ms) {
        uint32_t waited = 0;
        for (;;) {
            if (in_progress_.load() == 0) {
                return true;
            }
            if (waited >= timeout_ms) {
                return false;
            }
            s->core_sysdep_sleep(kDrainStepMs);
            waited += kDrainStepMs;
        }
    }

   private:
    static constexpr uint32_t kDrainStepMs = 100;
    std::atomic<uint8_t> accepting_;
    std::atomic<uint32_t> in_progress_;
};

/* Counts one call as in progress for a scope; false when the handle refused it. */
class CallScope {
   public:
    explicit CallScope(CallCount &calls) : calls_(calls), ok_(calls.enter()) {}
    ~CallScope() {
        if (ok_) {
            calls_.leave();
        }
    }
    explicit operator bool() const { return ok_; }
    CallScope(const CallScope &) = delete;
    CallScope &operator=(const CallScope &) = delete;

   private:
    CallCount &calls_;
    bool ok_;
};

/*
 * Runs body() as one call on a handle: -0x0109 when the handle no longer takes
 * calls, else body's result, the call counted as in progress while it runs.
 */
template <typename Body>
int32_t run_call(CallCount &calls, Body &&body) {
    CallScope call(calls);
    if (!call) {
        return VURO_STATE_USER_INPUT_EXEC_DISABLED;
    }
    return body();
}

/*
 * Memory of the table owned for a scope: freed at the end unless release()
 * handed it on. Texts made by functions that allocate through the table
 * (core_sprintf, core_strdup) are taken with text_out().
 */
class TableBuffer {
   public:
    explicit TableBuffer(const vuro_sysdep_portfile_t *s) : s_(s) {}
    /* Allocates size zero-filled bytes at once; get() is null when that failed. */
    TableBuffer(const vuro_sysdep_portfile_t *s, uint32_t size, const char *module) : s_(s) {
        alloc(size, module);
    }
    ~TableBuffer() { reset(); }
    /* Allocates size zero-filled bytes in place of what it held; false when that failed. */
    bool alloc(uint32_t size, const char *module) {
        reset();
        p_ = static_cast<char *>(s_->core_sysdep_malloc(size, module));
        if (p_ == nullptr) {
            return false;
        }
        std::memset(p_, 0, size);
        return true;
    }
    uint8_t *get() const { return reinterpret_cast<uint8_t *>(p_); }
    char *text() const { return p_; }
    /* Where a function that allocates a text through the table leaves it (holding nothing). */
    char **text_out() {
        reset();
        return &p_;
    }
    /* Takes over p (memory of the table) in place of what it held. */
    void adopt(void *p) {
        reset();
        p_ = static_cast<char *>(p);
    }
    /* Hands the memory to the caller, who frees it through the table. */
    void *release() {
        void *p = p_;
        p_ = nullptr;
        return p;
    }
    TableBuffer(const TableBuffer &) = delete;
    TableBuffer &operator=(const TableBuffer &) = delete;

   private:
    void reset() {
        if (p_ != nullptr) {
            s_->core_sysdep_free(p_);
            p_ = nullptr;
        }
    }
    const vuro_sysdep_portfile_t *s_;
    char *p_ = nullptr;
};

}  // namespace vuro_core

#endif /* CORE_SYNC_H */
