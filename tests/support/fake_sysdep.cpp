// SPDX-License-Identifier: Apache-2.0
#include "fake_sysdep.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace tarsio_test {

namespace {
// The table entries are plain functions without a context argument, so they find their fake
// through this pointer. It is atomic because they load it before they hold any lock; the fake's
// own state is then guarded by its mu_.
std::atomic<FakeSysdep *> g_current{nullptr};
}

// ---- FakeConnection script builders ----

void FakeConnection::push_data(const std::vector<uint8_t> &bytes) {
    // Appends without taking the fake's lock. For a connection that another thread is already
    // receiving on, deliver() makes this same call under the lock.
    FakeNetEvent ev;
    ev.kind = FakeNetEvent::Kind::Data;
    ev.bytes = bytes;
    inbound.push_back(std::move(ev));
}

void FakeConnection::push_data(const std::string &bytes) {
    push_data(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

void FakeConnection::push_timeout() {
    FakeNetEvent ev;
    ev.kind = FakeNetEvent::Kind::Timeout;
    inbound.push_back(std::move(ev));
}

void FakeConnection::push_error(int32_t code) {
    FakeNetEvent ev;
    ev.kind = FakeNetEvent::Kind::Error;
    ev.code = code;
    inbound.push_back(std::move(ev));
}

void FakeConnection::push_peer_close() {
    FakeNetEvent ev;
    ev.kind = FakeNetEvent::Kind::PeerClose;
    inbound.push_back(std::move(ev));
}

// ---- the fifteen table entries ----

struct FakeSysdepEntries {
    static FakeSysdep *fake() { return g_current.load(); }

    // Counts the attempt, checks it against the scripted failures, then files the block by address
    // with its tag and requested size. free_ and the outstanding_* counters work from that record
    // alone.
    static void *malloc_(uint32_t size, const char *name) {
        FakeSysdep *f = fake();
        if (f == nullptr) {
            return nullptr;
        }
        std::lock_guard<std::recursive_mutex> g(f->mu_);
        f->alloc_calls_++;
        // Both marks are absolute call numbers, and calls count from 1, so 0 can stand for "off".
        // With fail_at_ at 5 just the fifth call fails; with fail_from_ at 5 the fifth and all
        // later ones do.
        bool fail = (f->fail_at_ != 0 && f->alloc_calls_ == f->fail_at_) ||
                    (f->fail_from_ != 0 && f->alloc_calls_ >= f->fail_from_);
        if (fail) {
            f->failed_allocs_++;
            return nullptr;
        }
        // std::malloc(0) may return null, which the caller would take for a failure. One byte
        // gives a real address to track, while the record keeps the requested size of 0.
        void *p = std::malloc(size == 0 ? 1 : size);
        if (p != nullptr) {
            f->blocks_[p] = FakeSysdep::Block{name != nullptr ? name : "", size};
        }
        return p;
    }

    static void free_(void *ptr) {
        if (ptr == nullptr) {
            return;
        }
        FakeSysdep *f = fake();
        if (f == nullptr) {
            return;  // the fake that handed it out is gone
        }
        std::lock_guard<std::recursive_mutex> g(f->mu_);
        auto it = f->blocks_.find(ptr);
        if (it == f->blocks_.end()) {
            f->bad_frees_++;  // not ours, or freed twice: do not touch it
            return;
        }
        // Removing the record is what makes a second free of the same address count as a bad free,
        // until the allocator hands that address out again.
        f->blocks_.erase(it);
        std::free(ptr);
    }

    static uint64_t time_() {
        FakeSysdep *f = fake();
        return f != nullptr ? f->now() : 0;
    }

    // Returns without real waiting: the virtual clock jumps by ms and the totals follow. The hook
    // therefore sees the time at the end of the sleep.
    static void sleep_(uint64_t ms) {
        FakeSysdep *f = fake();
        std::function<void(uint64_t)> hook;
        {
            std::lock_guard<std::recursive_mutex> g(f->mu_);
            f->now_ms_ += ms;
            f->slept_ms_ += ms;
            f->sleep_calls_++;
            // Copied under the lock and called after it is released, so the hook may block on
            // another thread that needs the fake, or install a different hook while it runs.
            hook = f->on_sleep_;
        }
        if (hook) {
            hook(ms);
        }
    }

    static void *network_init_() {
        FakeSysdep *f = fake();
        std::lock_guard<std::recursive_mutex> g(f->mu_);
        // The failure count is used up before a script is taken, so a scripted connection stays
        // queued for the first call that succeeds.
        if (f->fail_net_init_ > 0) {
            f->fail_net_init_--;
            return nullptr;
        }
        std::unique_ptr<FakeConnection> conn;
        if (!f->scripted_.empty()) {
            // Ownership moves from one queue to the other but the object keeps its address, so the
            // reference returned by script_connection() stays good once the layer uses the handle.
            conn = std::move(f->scripted_.front());
            f->scripted_.pop_front();
        } else {
            conn = std::make_unique<FakeConnection>();
        }
        // Taken before the push, so the first connection gets 0 and index matches its position for
        // connection() and deliver().
        conn->index = f->connections_.size();
        f->connections_.push_back(std::move(conn));
        // The handle is a bare pointer; connections_ keeps the ownership, even after the layer has
        // released the handle.
        return f->connections_.back().get();
    }

    static int32_t network_setopt_(void *handle, core_sysdep_network_option_t option, void *data) {
        if (handle == nullptr || data == nullptr) {
            return VURO_STATE_PORT_INPUT_NULL_POINTER;
        }
        if (option > CORE_NETOPT_MAX) {
            return VURO_STATE_PORT_INPUT_OUT_RANGE;
        }
        FakeSysdep *f = fake();
        std::lock_guard<std::recursive_mutex> g(f->mu_);
        auto *c = static_cast<FakeConnection *>(handle);
        // The option decides what type data points to, so each case has its own cast. An option
        // within the range but without a case is accepted and leaves no record.
        switch (option) {
            case CORE_NETOPT_SOCKET_TYPE:
                c->socket_type = *static_cast<uint32_t *>(data);
                break;
            case CORE_NETOPT_HOST:
                // Assigning to a std::string copies the text, so the record outlives the caller's
                // buffer.
                c->host = static_cast<const char *>(data);
                break;
            case CORE_NETOPT_BACKUP_IP:
                c->backup_ip = static_cast<const char *>(data);
                break;
            case CORE_NETOPT_PORT:
                c->port = *static_cast<uint16_t *>(data);
                break;
            case CORE_NETOPT_CONNECT_TIMEOUT_MS:
                c->connect_timeout_ms = *static_cast<uint32_t *>(data);
                break;
            case CORE_NETOPT_CRED:
                c->has_cred = true;
                // Copies the struct alone. Memory that it points to stays the caller's and must
                // still exist when a test follows such a pointer.
                c->cred = *static_cast<vuro_tls_credential_t *>(data);
                break;
            case CORE_NETOPT_PSK: {
                auto *psk = static_cast<vuro_psk_pair_t *>(data);
                c->has_psk = true;
                // A null text is recorded as an empty string; has_psk tells that apart from a PSK
                // that was not set at all.
                c->psk_id = psk->psk_id_text != nullptr ? psk->psk_id_text : "";
                c->psk_key = psk->psk_key_text != nullptr ? psk->psk_key_text : "";
                break;
            }
            default:
                break;
        }
        return 0;
    }

    static int32_t network_establish_(void *handle) {
        if (handle == nullptr) {
            return VURO_STATE_PORT_INPUT_NULL_POINTER;
        }
        FakeSysdep *f = fake();
        auto *c = static_cast<FakeConnection *>(handle);
        std::function<void()> hook;
        {
            std::lock_guard<std::recursive_mutex> g(f->mu_);
            // The lock is dropped while the hook runs and taken again for the result. Other
            // threads can use the fake during a held-up establish, and the hook can still change
            // establish_result for this very call.
            hook = c->on_establish;
        }
        if (hook) hook();
        std::lock_guard<std::recursive_mutex> g(f->mu_);
        c->establish_calls++;
        // A nonzero result of either sign counts as not established, and a repeated call
        // overwrites the flag with its own outcome.
        c->established = (c->establish_result == 0);
        return c->establish_result;
    }

    static int32_t network_recv_(void *handle, uint8_t *buffer, uint32_t len, uint32_t timeout_ms,
                                 core_sysdep_addr_t *addr) {
        (void)addr;
        if (handle == nullptr || buffer == nullptr) {
            return VURO_STATE_PORT_INPUT_NULL_POINTER;
        }
        if (len == 0 || timeout_ms == 0) {
            return VURO_STATE_PORT_INPUT_OUT_RANGE;
        }
        FakeSysdep *f = fake();
        std::lock_guard<std::recursive_mutex> g(f->mu_);
        auto *c = static_cast<FakeConnection *>(handle);
        // Noted before the closed check, so receives made after the peer closed are recorded as
        // well. Calls with rejected arguments are not.
        c->recv_timeouts.push_back(timeout_ms);
        if (c->peer_closed) {
            return VURO_STATE_PORT_NETWORK_RECV_CLOSED;
        }
        uint32_t got = 0;
        // Neighbouring Data events run together like a byte stream. With events of 3 and 5 bytes
        // and len 6, the first call returns 6 and leaves 2 bytes; the next one returns those 2,
        // then finds the queue empty and counts as a short receive.
        while (got < len && !c->inbound.empty()) {
            FakeNetEvent &ev = c->inbound.front();
            switch (ev.kind) {
                case FakeNetEvent::Kind::Data: {
                    size_t n = std::min<size_t>(len - got, ev.bytes.size());
                    std::memcpy(buffer + got, ev.bytes.data(), n);
                    got += static_cast<uint32_t>(n);
                    // Delivered bytes are cut off the front, so an event that is only partly read
                    // stays at the head of the queue for the next call.
                    ev.bytes.erase(ev.bytes.begin(), ev.bytes.begin() + static_cast<std::ptrdiff_t>(n));
                    if (ev.bytes.empty()) {
                        c->inbound.pop_front();
                    }
                    break;
                }
                case FakeNetEvent::Kind::Timeout:
                    c->inbound.pop_front();
                    // A scripted time-out moves the clock even when idle_recv_advances_clock_ is
                    // off; that switch covers just the case of an empty queue.
                    f->now_ms_ += timeout_ms;
                    return static_cast<int32_t>(got);
                case FakeNetEvent::Kind::Error: {
                    if (got > 0) {
                        return static_cast<int32_t>(got);  // the error comes with the next call
                    }
                    // Read out before the pop, which destroys the event that ev refers to.
                    int32_t code = ev.code;
                    c->inbound.pop_front();
                    return code;
                }
                case FakeNetEvent::Kind::PeerClose:
                    if (got > 0) {
                        return static_cast<int32_t>(got);  // bytes first, the close on the next call
                    }
                    c->inbound.pop_front();
                    // Stays set, so later calls return before they look at the queue: events
                    // scripted behind a peer close are not delivered.
                    c->peer_closed = true;
                    return VURO_STATE_PORT_NETWORK_RECV_CLOSED;
            }
        }
        // A buffer that was filled completely costs no virtual time. A partly filled one does,
        // because the receive would have waited for the rest.
        if (got < len && f->idle_recv_advances_clock_) {
            f->now_ms_ += timeout_ms;  // a quiet socket waits for the whole time-out
        }
        return static_cast<int32_t>(got);
    }

    static int32_t network_send_(void *handle, const uint8_t *buffer, uint32_t len, uint32_t timeout_ms,
                                 core_sysdep_addr_t *addr) {
        (void)addr;
        if (handle == nullptr || buffer == nullptr) {
            return VURO_STATE_PORT_INPUT_NULL_POINTER;
        }
        if (len == 0 || timeout_ms == 0) {
            return VURO_STATE_PORT_INPUT_OUT_RANGE;
        }
        FakeSysdep *f = fake();
        std::function<void(FakeConnection &, const uint8_t *, size_t)> hook;
        auto *c = static_cast<FakeConnection *>(handle);
        uint32_t accepted = len;
        {
            std::lock_guard<std::recursive_mutex> g(f->mu_);
            // One step is used per valid send. For 10 bytes and a step of 4, 4 bytes are recorded,
            // the clock moves by the time-out and 4 is returned; the other 6 are left to the
            // caller. A step of 10 or more accepts all of them.
            if (!c->send_script.empty()) {
                int32_t step = c->send_script.front();
                c->send_script.pop_front();
                if (step < 0) {
                    // An error step leaves before the recording below, so neither sent nor
                    // send_sizes shows the attempt and the clock stands still.
                    return step;
                }
                accepted = std::min<uint32_t>(len, static_cast<uint32_t>(step));
                if (accepted < len) {
                    f->now_ms_ += timeout_ms;  // a short send waited for its time-out
                }
            }
            c->sent.insert(c->sent.end(), buffer, buffer + accepted);
            // A step of 0 is still recorded, as an entry of 0 bytes, though the hook is not called
            // for it.
            c->send_sizes.push_back(accepted);
            hook = f->on_send_;
        }
        if (hook && accepted > 0) {
            // Runs without the lock and gets the caller's own buffer, limited to the accepted
            // bytes. The pointer is good for the duration of the call, so a hook that needs the
            // bytes later must copy them.
            hook(*c, buffer, accepted);
        }
        return static_cast<int32_t>(accepted);
    }

    static int32_t network_deinit_(void **handle) {
        if (handle == nullptr || *handle == nullptr) {
            return VURO_STATE_PORT_INPUT_NULL_POINTER;
        }
        FakeSysdep *f = fake();
        std::lock_guard<std::recursive_mutex> g(f->mu_);
        // Only marks the connection: the object stays in connections_ so that a test can read what
        // was sent. Clearing the caller's handle makes a second release through it return the
        // null-pointer error.
        static_cast<FakeConnection *>(*handle)->released = true;
        *handle = nullptr;
        return 0;
    }

    static void rand_(uint8_t *output, uint32_t output_len) {
        FakeSysdep *f = fake();
        std::lock_guard<std::recursive_mutex> g(f->mu_);
        // One generator step per output byte, of which the low 8 bits are used. The state carries
        // over between calls, so two calls for 4 bytes give the same sequence as one call for 8.
        for (uint32_t i = 0; i < output_len; i++) {
            // xorshift32: deterministic, so tests can compare runs
            uint32_t x = f->rand_state_;
            // These shifts turn a nonzero state into another nonzero one. A zero state would stay
            // zero and yield nothing but zero bytes, so the seed must not be 0.
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            f->rand_state_ = x;
            output[i] = static_cast<uint8_t>(x);
        }
        f->rand_drawn_ += output_len;
    }

    static void *mutex_init_() {
        FakeSysdep *f = fake();
        std::lock_guard<std::recursive_mutex> g(f->mu_);
        if (f->fail_mutex_init_ > 0) {
            f->fail_mutex_init_--;
            return nullptr;
        }
        // Counted here and taken back in mutex_deinit_, so a nonzero count at the end of a test
        // points to a mutex that was not released. A scripted failure leaves before the count.
        f->mutexes_++;
        return new std::mutex();
    }

    static void mutex_lock_(void *mutex) {
        if (mutex != nullptr) {
            // Waits without holding mu_. If it held the fake's lock here, the thread that owns
            // this mutex could block in another entry and never get to unlock it.
            static_cast<std::mutex *>(mutex)->lock();
        }
    }

    static void mutex_unlock_(void *mutex) {
        if (mutex != nullptr) {
            static_cast<std::mutex *>(mutex)->unlock();
        }
    }

    static void mutex_deinit_(void **mutex) {
        if (mutex == nullptr || *mutex == nullptr) {
            return;
        }
        FakeSysdep *f = fake();
        // The mutex is an ordinary heap object, so it is deleted even with no active fake; just
        // the count is skipped then.
        if (f != nullptr) {
            std::lock_guard<std::recursive_mutex> g(f->mu_);
            f->mutexes_--;
        }
        delete static_cast<std::mutex *>(*mutex);
        *mutex = nullptr;
    }
};

// ---- FakeSysdep ----

FakeSysdep::FakeSysdep() {
    table_.core_sysdep_malloc = FakeSysdepEntries::malloc_;
    table_.core_sysdep_free = FakeSysdepEntries::free_;
    table_.core_sysdep_time = FakeSysdepEntries::time_;
    table_.core_sysdep_sleep = FakeSysdepEntries::sleep_;
    table_.core_sysdep_network_init = FakeSysdepEntries::network_init_;
    table_.core_sysdep_network_setopt = FakeSysdepEntries::network_setopt_;
    table_.core_sysdep_network_establish = FakeSysdepEntries::network_establish_;
    table_.core_sysdep_network_recv = FakeSysdepEntries::network_recv_;
    table_.core_sysdep_network_send = FakeSysdepEntries::network_send_;
    table_.core_sysdep_network_deinit = FakeSysdepEntries::network_deinit_;
    table_.core_sysdep_rand = FakeSysdepEntries::rand_;
    table_.core_sysdep_mutex_init = FakeSysdepEntries::mutex_init_;
    table_.core_sysdep_mutex_lock = FakeSysdepEntries::mutex_lock_;
    table_.core_sysdep_mutex_unlock = FakeSysdepEntries::mutex_unlock_;
    table_.core_sysdep_mutex_deinit = FakeSysdepEntries::mutex_deinit_;
    // Done last, when the table is filled, because from here on the entries reach this object. The
    // fake that was active before is kept for the destructor.
    previous_ = g_current.exchange(this);
}

FakeSysdep::~FakeSysdep() {
    FakeSysdep *expected = this;
    // Changes the active fake only if it is still this one. Fakes nest: with A and then B
    // constructed, destroying B makes A active again. They must go in reverse order, since
    // previous_ is a plain pointer that nobody updates.
    g_current.compare_exchange_strong(expected, previous_);
    // Blocks still outstanding belong to the test's leak check; free them so
    // that sanitizer builds report the layer's leak through the test, not twice.
    for (auto &b : blocks_) {
        std::free(b.first);
    }
}

FakeSysdep *FakeSysdep::current() {
    return g_current.load();
}

// Points into this object, so whoever was given the table must stop using it before the fake is
// destroyed.
vuro_sysdep_portfile_t *FakeSysdep::table() {
    return &table_;
}

uint64_t FakeSysdep::now() const {
    std::lock_guard<std::recursive_mutex> g(mu_);
    return now_ms_;
}

// Sets the clock outright, so it can also go backwards. The sleep totals are left alone.
void FakeSysdep::set_now(uint64_t ms) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    now_ms_ = ms;
}

// Moves time as if it had passed by itself: it does not count as a sleep and does not call the
// sleep hook.
void FakeSysdep::advance(uint64_t ms) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    now_ms_ += ms;
}

uint64_t FakeSysdep::slept_ms() const {
    std::lock_guard<std::recursive_mutex> g(mu_);
    return slept_ms_;
}

size_t FakeSysdep::sleep_calls() const {
    std::lock_guard<std::recursive_mutex> g(mu_);
    return sleep_calls_;
}

// An empty function removes the hook. A sleep that has already copied the old one still calls it.
void FakeSysdep::set_on_sleep(std::function<void(uint64_t)> fn) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    on_sleep_ = std::move(fn);
}

void FakeSysdep::set_idle_recv_advances_clock(bool on) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    idle_recv_advances_clock_ = on;
}

void FakeSysdep::fail_allocation(uint64_t nth) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    // Turns the relative number into an absolute one: after 10 calls, an nth of 1 gives 11, the
    // next call. Once the counter has passed the mark it has no further effect.
    fail_at_ = (nth == 0) ? 0 : alloc_calls_ + nth;
}

void FakeSysdep::fail_allocations_from(uint64_t nth) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    // Kept apart from fail_at_, so both can be armed together. Unlike that mark it stays in force
    // until it is set to 0.
    fail_from_ = (nth == 0) ? 0 : alloc_calls_ + nth;
}

uint64_t FakeSysdep::allocation_calls() const {
    std::lock_guard<std::recursive_mutex> g(mu_);
    return alloc_calls_;
}

uint64_t FakeSysdep::failed_allocations() const {
    std::lock_guard<std::recursive_mutex> g(mu_);
    return failed_allocs_;
}

size_t FakeSysdep::outstanding_allocations() const {
    std::lock_guard<std::recursive_mutex> g(mu_);
    return blocks_.size();
}

size_t FakeSysdep::outstanding_allocations(const std::string &tag) const {
    std::lock_guard<std::recursive_mutex> g(mu_);
    size_t n = 0;
    for (const auto &b : blocks_) {
        if (b.second.tag == tag) {
            n++;
        }
    }
    return n;
}

// Tags without a block in hand do not appear, so an empty map means that nothing leaked. Blocks
// allocated without a name are found under the empty tag.
std::map<std::string, size_t> FakeSysdep::outstanding_by_tag() const {
    std::lock_guard<std::recursive_mutex> g(mu_);
    std::map<std::string, size_t> out;
    for (const auto &b : blocks_) {
        out[b.second.tag]++;
    }
    return out;
}

// Adds up requested sizes, so a block asked for with size 0 adds nothing here but is still counted
// by outstanding_allocations().
size_t FakeSysdep::outstanding_bytes() const {
    std::lock_guard<std::recursive_mutex> g(mu_);
    size_t n = 0;
    for (const auto &b : blocks_) {
        n += b.second.size;
    }
    return n;
}

size_t FakeSysdep::bad_frees() const {
    std::lock_guard<std::recursive_mutex> g(mu_);
    return bad_frees_;
}

// The connection waits in its own queue and is not part of connection_count() until a network_init
// takes it.
FakeConnection &FakeSysdep::script_connection() {
    std::lock_guard<std::recursive_mutex> g(mu_);
    scripted_.push_back(std::make_unique<FakeConnection>());
    return *scripted_.back();
}

size_t FakeSysdep::connection_count() const {
    std::lock_guard<std::recursive_mutex> g(mu_);
    return connections_.size();
}

FakeConnection &FakeSysdep::connection(size_t index) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    // An index out of range throws std::out_of_range. The lock ends with this call and does not
    // cover later use of the returned reference.
    return *connections_.at(index);
}

FakeConnection *FakeSysdep::last_connection() {
    std::lock_guard<std::recursive_mutex> g(mu_);
    return connections_.empty() ? nullptr : connections_.back().get();
}

void FakeSysdep::fail_network_init(int count) {
    // Replaces the remaining count rather than adding to it, so 0 cancels failures not yet used.
    std::lock_guard<std::recursive_mutex> g(mu_);
    fail_net_init_ = count;
}

size_t FakeSysdep::open_connections() const {
    std::lock_guard<std::recursive_mutex> g(mu_);
    size_t n = 0;
    for (const auto &c : connections_) {
        if (!c->released) {
            n++;
        }
    }
    return n;
}

void FakeSysdep::deliver(size_t index, const std::vector<uint8_t> &bytes) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    // Joins the end of the queue, behind events still to be consumed. The lock makes a receive on
    // another thread see the event whole or not at all. A receive does not wait for it, so one
    // that has already returned needs to be called again.
    connections_.at(index)->push_data(bytes);
}

void FakeSysdep::set_on_send(std::function<void(FakeConnection &, const uint8_t *, size_t)> fn) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    on_send_ = std::move(fn);
}

size_t FakeSysdep::outstanding_mutexes() const {
    std::lock_guard<std::recursive_mutex> g(mu_);
    return mutexes_;
}

void FakeSysdep::fail_mutex_init(int count) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    fail_mutex_init_ = count;
}

uint64_t FakeSysdep::random_bytes_drawn() const {
    std::lock_guard<std::recursive_mutex> g(mu_);
    return rand_drawn_;
}

}  // namespace tarsio_test
