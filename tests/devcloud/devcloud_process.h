// Runs the local cloud emulator (devcloud) for a test: a private state
// directory, free loopback ports, stopped by its pid when the object goes.
#ifndef TARSIO_DEVCLOUD_PROCESS_H
#define TARSIO_DEVCLOUD_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarsio_test {

struct DevcloudDevice {
    std::string product_key;
    std::string device_name;
    std::string secret;
};

class Devcloud {
public:
    Devcloud();
    ~Devcloud();
    Devcloud(const Devcloud &) = delete;
    Devcloud &operator=(const Devcloud &) = delete;

    bool running() const { return pid_ > 0 && mqtt_port > 0; }

    // Registers a device with a random secret (the emulator reads its registry at each login).
    DevcloudDevice add_device(const std::string &product_key, const std::string &device_name);

    // Runs one devcloud command; its standard output, and its exit status in *status.
    std::string command(const std::vector<std::string> &args, int *status) const;

    std::string state_dir;
    std::string ca_cert_pem;  // the emulator's CA, for credential records
    uint16_t mqtt_port = 0;
    uint16_t http2_port = 0;
    uint16_t files_port = 0;
    uint16_t http_port = 0;

private:
    pid_t pid_ = -1;
};

}  // namespace tarsio_test

#endif  // TARSIO_DEVCLOUD_PROCESS_H
