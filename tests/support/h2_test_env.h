/* SPDX-License-Identifier: Apache-2.0 */
// Test environment of the HTTP/2 client: the file-store server
// (h2_store_server.py on Debian's python3-h2, over TLS on loopback) and a
// system table that pairs the fake's counting allocator and mutexes with the
// real POSIX network and a clock the test can move.
#ifndef H2_TEST_ENV_H
#define H2_TEST_ENV_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fake_sysdep.h"
#include "vuro_sysdep.h"

namespace h2test {

// Identity the server checks the signature against.
constexpr const char *kProductKey = "pk1";
constexpr const char *kDeviceName = "dev1";
constexpr const char *kDeviceSecret = "s3cr3t-of-dev1";

// One line of the server's requests.jsonl.
struct LoggedRequest {
    std::string path;                                          // empty for non-request records
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    int status = 0;
    std::string problems;  // checks the server saw failing, joined
    size_t body_len = 0;
    bool ping = false;
    bool reset = false;
    std::string fault;      // mid-body fault records: the fault injected
    size_t body_bytes = 0;  // reset records: body bytes of the connection so far

    std::string header(const std::string &name) const;
    bool has_header(const std::string &name) const;
};

class StoreServer {
   public:
    // mode: normal, forbid, silent, late, stall, rst-mid, goaway-mid,
    // early-200, badcrc, nocrc (see the script); the mid-body faults strike
    // once fault_after body bytes arrived.
    explicit StoreServer(const std::string &mode = "normal", double delay = 0.5,
                         size_t fault_after = 1 << 20);
    ~StoreServer();
    StoreServer(const StoreServer &) = delete;
    StoreServer &operator=(const StoreServer &) = delete;

    bool ok() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    std::vector<LoggedRequest> requests() const;
    // Content and metadata of a stored file; empty when absent.
    std::string stored(const std::string &store_id) const;
    std::string stored_crc(const std::string &store_id) const;
    std::string stored_name(const std::string &store_id) const;

   private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    std::string dir_;
};

// Loopback table: the fake's allocator, mutexes and random bytes, the POSIX
// network and a real clock plus an offset the test controls. With fast sleep,
// a sleep of n ms takes 1 ms and moves the clock by n, so time-outs counted
// in polls pass twenty (or speedup) times faster than real time.
class LoopbackTable {
   public:
    LoopbackTable();   // installs itself with vuro_sysdep_set_portfile
    ~LoopbackTable();  // uninstalls
    tarsio_test::FakeSysdep &fake() { return fake_; }
    vuro_sysdep_portfile_t *table() { return &table_; }
    void advance(uint64_t ms);
    void set_fast_sleep(bool on, unsigned speedup = 20);

   private:
    tarsio_test::FakeSysdep fake_;
    vuro_sysdep_portfile_t table_{};
};

// Credential trusting the test CA (certificate mode, 16384-byte fragments).
vuro_tls_credential_t test_credential();

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed);

// A loopback port nothing listens on (bound and released again), or 0.
int unused_port();

}  // namespace h2test

#endif  // H2_TEST_ENV_H
