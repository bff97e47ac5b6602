/* SPDX-License-Identifier: Apache-2.0 */
// One instance of the local cloud emulator (devcloud/) for a test: its own
// temporary state directory, free loopback ports, started as a child process
// and stopped by its pid. The emulator's command line drives it (devices,
// service calls, sync orders, recorded messages, uploaded files).
#ifndef TARSIO_TEST_DEVCLOUD_INSTANCE_H
#define TARSIO_TEST_DEVCLOUD_INSTANCE_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarsio_test {

class DevcloudInstance {
   public:
    DevcloudInstance() = default;
    DevcloudInstance(const DevcloudInstance &) = delete;
    DevcloudInstance &operator=(const DevcloudInstance &) = delete;
    ~DevcloudInstance();

    // Why no emulator can run here (no node, dependencies not installed), or "".
    static std::string unavailable_reason();

    // Creates the state directory with its CA and server certificate, so that
    // devices and clients can be set up before the emulator listens.
    bool prepare(std::string *error);
    // Starts the emulator (after prepare() unless done) on free loopback ports
    // (MQTT on mqtt_port when not 0). False with *error set when it does not
    // come up.
    bool start(std::string *error, uint16_t mqtt_port = 0);
    // Stops the emulator (SIGTERM, then SIGKILL) and removes the state directory.
    void stop();

    // Registers a device; returns its secret ("" on failure).
    std::string add_device(const std::string &pk, const std::string &dn, const std::string &secret = "");
    // Runs one emulator command on this instance's state; returns stdout and stderr.
    std::string run(const std::string &args, int *exit_code = nullptr) const;

    const std::string &state_dir() const { return state_; }
    std::string ca_file() const { return state_ + "/certs/ca.pem"; }
    // The CA certificate's PEM text, for credential records.
    std::string ca_pem() const;
    uint16_t mqtt_port() const { return mqtt_port_; }
    uint16_t http2_port() const { return http2_port_; }
    uint16_t http_port() const { return http_port_; }
    // The emulator's own log.
    std::string log() const;
    // Recorded messages (messages.jsonl) and uploaded files (files.jsonl), one JSON text each.
    std::vector<std::string> messages() const;
    std::vector<std::string> files() const;

   private:
    std::string state_;
    pid_t pid_ = 0;
    uint16_t mqtt_port_ = 0;
    uint16_t http2_port_ = 0;
    uint16_t http_port_ = 0;
};

// Single-quotes a text for /bin/sh.
std::string shell_quote(const std::string &s);

}  // namespace tarsio_test

#endif  // TARSIO_TEST_DEVCLOUD_INSTANCE_H
