// SPDX-License-Identifier: Apache-2.0
// At start-up, before main: the built-in root CA becomes the PEM file named by
// TARSIO_E2E_CA_FILE and the upload port TARSIO_E2E_HTTP2_PORT, when set.
#include "e2e_endpoint.h"

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "pelora_http2.h"
#include "tarsio_sdk.h"

namespace {

uint16_t env_port(const char *name) {
    const char *text = getenv(name);
    if (text == nullptr) return 0;
    char *end = nullptr;
    unsigned long v = strtoul(text, &end, 10);
    return end != text && *end == '\0' && v > 0 && v < 65536 ? static_cast<uint16_t>(v) : 0;
}

std::string g_ca_text;

struct EnvironmentEndpoints {
    EnvironmentEndpoints() {
        if (const char *file = getenv("TARSIO_E2E_CA_FILE")) {
            std::ifstream in(file, std::ios::binary);
            std::ostringstream ss;
            ss << in.rdbuf();
            g_ca_text = ss.str();
            if (g_ca_text.empty()) {
                fprintf(stderr, "e2e: no CA certificate in %s\n", file);
            } else {
                kor_tg_ca_cert = g_ca_text.c_str();
            }
        }
        if (uint16_t port = env_port("TARSIO_E2E_HTTP2_PORT")) pelora_http2_set_port(port);
    }
} g_environment_endpoints;

}  // namespace

extern "C" uint16_t tarsio_e2e_mqtt_port(void) {
    return env_port("TARSIO_E2E_MQTT_PORT");
}
