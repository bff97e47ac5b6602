// Small helpers shared by the HTTP core and the device layer (C++ only).
#ifndef HTTP_COMMON_H
#define HTTP_COMMON_H

#include <cstdint>
#include <cstring>

#include "core_http.h"
#include "vuro_sysdep.h"

namespace vuro_http_detail {

constexpr int32_t kErrNull = -0x0101;
constexpr int32_t kErrOutOfRange = -0x0102;
constexpr int32_t kErrNoProductKey = -0x0104;
constexpr int32_t kErrNoDeviceName = -0x0105;
constexpr int32_t kErrNoDeviceSecret = -0x0106;
constexpr int32_t kErrNoHost = -0x0108;
constexpr int32_t kErrDestroying = -0x0109;
constexpr int32_t kErrNoMemory = -0x0201;
constexpr int32_t kErrNetOption = -0x0202;
constexpr int32_t kErrConnect = -0x0203;
constexpr int32_t kErrNotConnected = -0x0204;
constexpr int32_t kErrShortSend = -0x0206;
constexpr int32_t kErrNetCred = -0x0208;
constexpr int32_t kErrSend = -0x0209;
constexpr int32_t kErrRecv = -0x020A;

inline const char *tag() {
    return "HTTP";
}

// Locks one table mutex for a scope.
class Lock {
   public:
    Lock(vuro_sysdep_portfile_t *s, void *m) : s_(s), m_(m) { s_->core_sysdep_mutex_lock(m_); }
    ~Lock() { s_->core_sysdep_mutex_unlock(m_); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

   private:
    vuro_sysdep_portfile_t *s_;
    void *m_;
};

// Counts one call as in progress on a handle that accepts calls; the count and the
// flag live under the handle's data mutex so teardown can wait for it to drain.
class ExecGuard {
   public:
    ExecGuard(vuro_sysdep_portfile_t *s, void *data_mutex, uint8_t *enabled, uint32_t *count)
        : s_(s), m_(data_mutex), count_(count) {
        Lock l(s_, m_);
        ok_ = *enabled != 0;
        if (ok_) {
            ++*count_;
        }
    }
    ~ExecGuard() {
        if (ok_) {
            Lock l(s_, m_);
            --*count_;
        }
    }
    explicit operator bool() const { return ok_; }
    ExecGuard(const ExecGuard &) = delete;
    ExecGuard &operator=(const ExecGuard &) = delete;

   private:
    vuro_sysdep_portfile_t *s_;
    void *m_;
    uint32_t *count_;
    bool ok_ = false;
};

// Stops accepting calls and waits in 100 ms steps, up to timeout_ms, for calls in progress.
// Returns true when none is left.
inline bool drain_calls(vuro_sysdep_portfile_t *s, void *data_mutex, uint8_t *enabled, uint32_t *count,
                        uint32_t timeout_ms) {
    {
        Lock l(s, data_mutex);
        *enabled = 0;
    }
    uint32_t waited = 0;
    for (;;) {
        {
            Lock l(s, data_mutex);
            if (*count == 0) {
                return true;
            }
        }
        if (waited >= timeout_ms) {
            return false;
        }
        s->core_sysdep_sleep(100);
        waited += 100;
    }
}

// Table memory owned for a scope.
class Buffer {
   public:
    Buffer(vuro_sysdep_portfile_t *s, uint32_t size) : s_(s) {
        p_ = static_cast<uint8_t *>(s_->core_sysdep_malloc(size, tag()));
        if (p_ != nullptr) {
            std::memset(p_, 0, size);
        }
    }
    ~Buffer() {
        if (p_ != nullptr) {
            s_->core_sysdep_free(p_);
        }
    }
    uint8_t *get() const { return p_; }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;

   private:
    vuro_sysdep_portfile_t *s_;
    uint8_t *p_;
};

// Overwrites the value of a flat JSON key with '*' so a secret never reaches the log.
void mask_json_value(char *json, uint32_t len, const char *key);

}  // namespace vuro_http_detail

#endif  // HTTP_COMMON_H
