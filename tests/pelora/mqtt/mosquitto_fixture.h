/* SPDX-License-Identifier: Apache-2.0 */
// A mosquitto broker started by the test on free loopback ports (plain TCP
// and TLS with test-time certificates), with its own config file, stopped by
// its pid.
#ifndef TARSIO_TEST_MOSQUITTO_FIXTURE_H
#define TARSIO_TEST_MOSQUITTO_FIXTURE_H

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "vuro_sysdep.h"

namespace mqtt_test {

// A port that was free a moment ago (bound to port 0 and released).
uint16_t free_port();

class Broker {
   public:
    // tuning: mosquitto.conf lines added to the test set-up; log: whether the
    // broker writes its log (a benchmark turns it off).
    explicit Broker(std::string tuning = "", bool log = true) : tuning_(std::move(tuning)), log_(log) {}
    ~Broker();
    // Starts mosquitto with a plain and a TLS listener on 127.0.0.1; false on failure.
    bool start();
    // Stops the broker (SIGTERM, then SIGKILL) and waits for it.
    void stop();
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    uint16_t port() const { return port_; }
    uint16_t tls_port() const { return tls_port_; }
    const std::string &ca_pem() const { return ca_pem_; }
    // Path of the CA certificate file that signed the broker's certificate.
    static std::string ca_path();

   private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    uint16_t tls_port_ = 0;
    std::string dir_;
    std::string ca_pem_;
    std::string tuning_;
    bool log_ = true;
};

// The POSIX table with a counting allocator in front of it.
struct CountingPosix {
    static vuro_sysdep_portfile_t *table();
    static std::atomic<long> outstanding;  // blocks allocated and not yet released
};

// The broker of the test binary that links shared_broker.cpp: started before
// the first test, stopped after the last; null when mosquitto did not start.
Broker *shared_broker();

// Waits (bounded) until cond holds; the last answer of cond.
bool eventually(const std::function<bool()> &cond,
                std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

}  // namespace mqtt_test

#endif  // TARSIO_TEST_MOSQUITTO_FIXTURE_H
