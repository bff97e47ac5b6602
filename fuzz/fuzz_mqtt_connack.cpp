// SPDX-License-Identifier: Apache-2.0
// The CONNACK parser, MQTT 3.1.1 and 5.0: the server's whole answer to
// CONNECT is the fuzz input (first byte: protocol), evaluated by the connect.
#include <cstdlib>

#include "fuzz_sysdep.h"
#include "vuro_mqtt.h"

namespace {

// Plays the input after its first byte as the server's side of one connection, then checks that
// teardown returns the outstanding count to its starting value. A refused or malformed answer is a
// normal outcome; only a failed init or deinit or a changed count aborts here. The receive handler
// walks the parsed CONNACK properties, so a bad pointer or length shows up as a bad read.
volatile uint32_t g_sink;

void touch(void *, const vuro_mqtt_packet_t *p, void *) {
    uint32_t sum = p->type;
    if (p->type == VURO_MQTTPKT_CONNACK) {
        const vuro_mqtt_connack_props_t &cp = p->data.con_ack.prop;
        sum += p->data.con_ack.reason_code + cp.max_qos + cp.topic_alias_max + cp.max_packet_size;
        // The client id may be null and is read up to its terminator, while user properties are
        // read by their length; empty slots are skipped.
        for (const char *c = cp.assigned_clientid; c != nullptr && *c != '\0'; c++) sum += *c;
        for (const vuro_mqtt_user_prop_t *up : cp.user_property) {
            if (up == nullptr) continue;
            for (uint16_t i = 0; i < up->key.len; i++) sum += up->key.value[i];
            for (uint16_t i = 0; i < up->value.len; i++) sum += up->value.value[i];
        }
    }
    // The volatile store keeps the compiler from dropping the reads above.
    g_sink = sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::install();
    if (size < 1) return 0;
    fuzz::script(data + 1, size - 1);
    const long before = fuzz::outstanding();
    void *h = vuro_mqtt_init();
    if (h == nullptr) abort();
    // The lowest bit chooses the protocol: 1 for 5.0, 0 for 3.1.1.
    uint8_t v5 = data[0] & 1, zero = 0;
    uint32_t recv_timeout = 10;
    vuro_mqtt_setopt(h, VURO_MQTTOPT_SERVER_HOST, const_cast<char *>("fuzz.test"));
    vuro_mqtt_setopt(h, VURO_MQTTOPT_LOGIN_USERNAME, const_cast<char *>("u"));
    vuro_mqtt_setopt(h, VURO_MQTTOPT_LOGIN_PASSWORD, const_cast<char *>("p"));
    vuro_mqtt_setopt(h, VURO_MQTTOPT_LOGIN_CLIENTID, const_cast<char *>("c"));
    vuro_mqtt_setopt(h, VURO_MQTTOPT_AUTO_RECONNECT, &zero);
    vuro_mqtt_setopt(h, VURO_MQTTOPT_RECV_TIMEOUT, &recv_timeout);
    vuro_mqtt_setopt(h, VURO_MQTTOPT_PROTOCOL_V5, &v5);
    vuro_mqtt_setopt(h, VURO_MQTTOPT_DEFAULT_RECV_HANDLER, reinterpret_cast<void *>(&touch));
    if (vuro_mqtt_connect(h) == 0) {
        const uint8_t payload[] = {'x'};
        vuro_mqtt_pub(h, "/a", payload, 1, 0);  // uses the server's alias maximum
        // An MQTT 5.0 alias set by one publish can stand for the topic in the next, so the same
        // topic goes out twice.
        vuro_mqtt_pub(h, "/a", payload, 1, 0);
    }
    vuro_mqtt_disconnect(h);
    if (vuro_mqtt_deinit(&h) != 0) abort();
    if (fuzz::outstanding() != before) abort();
    return 0;
}
