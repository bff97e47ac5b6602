/* SPDX-License-Identifier: Apache-2.0 */
// Fake system-dependency table for tests of every cloud-connection layer.
//
//  - virtual clock: core_sysdep_time reads it, core_sysdep_sleep advances it;
//  - counting allocator: counts outstanding blocks per module tag and can fail
//    the Nth allocation;
//  - scripted network: each network handle the layer creates takes the next
//    scripted FakeConnection (or a default one), delivers its inbound events
//    (bytes, time-outs, errors, peer close) to receive, and records every byte
//    sent. A receive with nothing scripted advances the clock by its time-out
//    and returns 0, as a real quiet socket would.
//  - mutexes are real (std::mutex) and counted; random bytes are deterministic.
//
// The table's entries are plain function pointers, so one FakeSysdep is active
// at a time (the most recently constructed one). All methods are thread-safe.
//
// Typical use:
//   tarsio_test::FakeSysdep fake;
//   vuro_sysdep_set_portfile(fake.table());      // through the TLS adapter
//   auto &conn = fake.script_connection();       // the next network handle
//   conn.push_data({0x20, 0x02, 0x00, 0x00});     // CONNACK
//   ... run the layer ...
//   EXPECT_EQ(fake.outstanding_allocations(), 0u);
#ifndef TARSIO_TEST_FAKE_SYSDEP_H
#define TARSIO_TEST_FAKE_SYSDEP_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vuro_sysdep.h"

namespace tarsio_test {

// One inbound event of a scripted connection.
struct FakeNetEvent {
    enum class Kind {
        Data,       // bytes to deliver (may be split over several receives)
        Timeout,    // the receive in progress times out: returns what it has (maybe 0)
        Error,      // the receive returns `code`
        PeerClose,  // this and every later receive returns -0x0F15
    };
    Kind kind = Kind::Data;
    std::vector<uint8_t> bytes;
    int32_t code = 0;
};

// State of one fake network handle. Script fields before the layer uses it;
// read the recorded fields afterwards (under FakeSysdep::lock() when threads run).
struct FakeConnection {
    // --- script ---
    int32_t establish_result = 0;  // result of core_sysdep_network_establish
    // Called (without the fake's lock) inside establish before it returns,
    // e.g. to hold it up the way a hanging name resolution would.
    std::function<void()> on_establish;
    std::deque<FakeNetEvent> inbound;  // consumed by receive
    // Per-send outcomes, consumed one per send call: >= 0 accepts at most that
    // many bytes (a short send), < 0 is returned as the error code. When empty
    // the whole buffer is accepted.
    std::deque<int32_t> send_script;

    // --- recorded ---
    size_t index = 0;  // creation order, from 0
    uint32_t socket_type = 0;
    std::string host;
    std::string backup_ip;
    uint16_t port = 0;
    uint32_t connect_timeout_ms = CORE_SYSDEP_DEFAULT_CONNECT_TIMEOUT_MS;
    bool has_cred = false;
    vuro_tls_credential_t cred{};
    bool has_psk = false;
    std::string psk_id;
    std::string psk_key;
    int establish_calls = 0;
    bool established = false;
    bool released = false;  // network_deinit was called
    bool peer_closed = false;
    std::vector<uint8_t> sent;            // every byte accepted by send, in order
    std::vector<size_t> send_sizes;       // bytes accepted per send call
    std::vector<uint32_t> recv_timeouts;  // time-out of every receive call

    // Convenience script builders.
    void push_data(const std::vector<uint8_t> &bytes);
    void push_data(const std::string &bytes);
    void push_timeout();
    void push_error(int32_t code);
    void push_peer_close();
};

class FakeSysdep {
   public:
    FakeSysdep();   // becomes the active fake
    ~FakeSysdep();  // restores the previously active fake (if any)
    FakeSysdep(const FakeSysdep &) = delete;
    FakeSysdep &operator=(const FakeSysdep &) = delete;

    // The fake table (all fifteen entries set). Pass it to vuro_sysdep_set_portfile.
    vuro_sysdep_portfile_t *table();

    // The lock guarding all fake state; hold it when reading a FakeConnection
    // while another thread may use it.
    std::recursive_mutex &lock() { return mu_; }

    // ---- virtual clock ----
    uint64_t now() const;
    void set_now(uint64_t ms);
    void advance(uint64_t ms);
    uint64_t slept_ms() const;  // total of all sleeps
    size_t sleep_calls() const;
    // Called (without the fake's lock) after every sleep, e.g. to deliver data at a point in time.
    void set_on_sleep(std::function<void(uint64_t ms)> fn);
    // Whether a receive that runs out of scripted events advances the clock by
    // its time-out (default true; turn off when a receive thread spins while
    // another thread's timing is under test).
    void set_idle_recv_advances_clock(bool on);

    // ---- allocator ----
    // Fail the nth allocation from now (1 = the next one); 0 disables.
    void fail_allocation(uint64_t nth);
    // Fail every allocation from the nth one on (1 = all); 0 disables.
    void fail_allocations_from(uint64_t nth);
    uint64_t allocation_calls() const;  // allocations attempted since construction
    uint64_t failed_allocations() const;
    size_t outstanding_allocations() const;  // blocks not yet released, all tags
    size_t outstanding_allocations(const std::string &tag) const;
    std::map<std::string, size_t> outstanding_by_tag() const;
    size_t outstanding_bytes() const;
    // Frees of pointers the fake did not hand out (or freed twice).
    size_t bad_frees() const;

    // ---- network ----
    // Script the next network handle to be created (handles take scripts in order).
    FakeConnection &script_connection();
    // Connections created so far, in order; valid for the fake's lifetime.
    size_t connection_count() const;
    FakeConnection &connection(size_t index);
    FakeConnection *last_connection();
    // Number of network_init calls that should return null, counted from now.
    void fail_network_init(int count = 1);
    size_t open_connections() const;  // created and not released
    // Deliver bytes to a live connection (any thread).
    void deliver(size_t index, const std::vector<uint8_t> &bytes);
    // Called (without the fake's lock) after every send that accepted bytes.
    void set_on_send(std::function<void(FakeConnection &conn, const uint8_t *data, size_t len)> fn);

    // ---- mutexes ----
    size_t outstanding_mutexes() const;
    void fail_mutex_init(int count = 1);  // the next count mutex_init calls return null

    // ---- random bytes ----
    uint64_t random_bytes_drawn() const;

    // The active fake (most recently constructed), or null.
    static FakeSysdep *current();

   private:
    friend struct FakeSysdepEntries;
    mutable std::recursive_mutex mu_;
    vuro_sysdep_portfile_t table_{};
    FakeSysdep *previous_ = nullptr;

    uint64_t now_ms_ = 1000000;
    uint64_t slept_ms_ = 0;
    size_t sleep_calls_ = 0;
    std::function<void(uint64_t)> on_sleep_;
    bool idle_recv_advances_clock_ = true;

    uint64_t alloc_calls_ = 0;
    uint64_t failed_allocs_ = 0;
    uint64_t fail_at_ = 0;
    uint64_t fail_from_ = 0;
    struct Block {
        std::string tag;
        size_t size;
    };
    std::map<void *, Block> blocks_;
    size_t bad_frees_ = 0;

    std::deque<std::unique_ptr<FakeConnection>> scripted_;
    std::deque<std::unique_ptr<FakeConnection>> connections_;
    int fail_net_init_ = 0;
    std::function<void(FakeConnection &, const uint8_t *, size_t)> on_send_;

    size_t mutexes_ = 0;
    int fail_mutex_init_ = 0;
    uint64_t rand_drawn_ = 0;
    uint32_t rand_state_ = 0x2545F491u;
};

}  // namespace tarsio_test

#endif  // TARSIO_TEST_FAKE_SYSDEP_H
