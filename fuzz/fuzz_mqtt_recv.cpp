// SPDX-License-Identifier: Apache-2.0
// The receive path with any byte sequence as the server's side: after a
// CONNACK the client accepts, the input is read packet by packet and
// dispatched to handlers, with publishes and process calls in between.
#include <cstdlib>
#include <vector>

#include "fuzz_sysdep.h"
#include "vuro_mqtt.h"

namespace {

// Plays one MQTT client session per input against a scripted server. The first byte chooses the
// protocol version and flow control; the rest follows a fixed CONNACK as the server's traffic. The
// client is configured and connected, then receives in a loop while touch reads through the
// packets handed to it. A run aborts when the handle cannot be created or released, or when the
// allocation count does not return to its starting value.
volatile uint32_t g_sink;

// Adds up the bytes of the topic, payload and properties, so that a wrong pointer or length from
// the parser turns into a bad read here.
void touch(void *, const vuro_mqtt_packet_t *p, void *) {
    uint32_t sum = p->type;
    if (p->type == VURO_MQTTPKT_PUBLISH) {
        for (uint16_t i = 0; i < p->data.pub.topic_len; i++)
            sum += static_cast<uint8_t>(p->data.pub.topic[i]);
        for (uint32_t i = 0; i < p->data.pub.payload_len; i++) sum += p->data.pub.payload[i];
        const vuro_mqtt_pub_props_t *pp = p->data.pub.pub_prop;
        if (pp != nullptr) {
            for (uint16_t i = 0; i < pp->response_topic.len; i++) sum += pp->response_topic.value[i];
            for (uint16_t i = 0; i < pp->correlation_data.len; i++) sum += pp->correlation_data.value[i];
            for (const vuro_mqtt_user_prop_t *up : pp->user_property) {
                // Unused property slots are null.
                if (up == nullptr) continue;
                for (uint16_t i = 0; i < up->key.len; i++) sum += up->key.value[i];
                for (uint16_t i = 0; i < up->value.len; i++) sum += up->value.value[i];
            }
        }
    }
    // The volatile store keeps the compiler from dropping the reads above as unused work.
    g_sink = sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::install();
    if (size < 1) return 0;
    const bool v5 = (data[0] & 1) != 0;
    std::vector<uint8_t> stream;
    if (v5) {
        // Remaining length 6 is one byte of flags, one of reason code, one of property length (3)
        // and the three-byte property.
        stream = {0x20, 0x06, 0x00, 0x00, 0x03, 0x22, 0x00, 0x05};  // Topic Alias Maximum 5
    } else {
        stream = {0x20, 0x02, 0x00, 0x00};
    }
    stream.insert(stream.end(), data + 1, data + size);
    // script() keeps only the pointer, so stream must stay unchanged and alive until the client is
    // done.
    fuzz::script(stream.data(), stream.size());

    const long before = fuzz::outstanding();
    void *h = vuro_mqtt_init();
    if (h == nullptr) abort();
    uint8_t one = 1, zero = 0, flow = (data[0] & 2) ? 1 : 0;
    uint32_t recv_timeout = 10;
    vuro_mqtt_setopt(h, VURO_MQTTOPT_SERVER_HOST, const_cast<char *>("fuzz.test"));
    vuro_mqtt_setopt(h, VURO_MQTTOPT_LOGIN_USERNAME, const_cast<char *>("u"));
    vuro_mqtt_setopt(h, VURO_MQTTOPT_LOGIN_PASSWORD, const_cast<char *>("p"));
    vuro_mqtt_setopt(h, VURO_MQTTOPT_LOGIN_CLIENTID, const_cast<char *>("c"));
    vuro_mqtt_setopt(h, VURO_MQTTOPT_AUTO_RECONNECT, &zero);
    vuro_mqtt_setopt(h, VURO_MQTTOPT_RECV_TIMEOUT, &recv_timeout);
    vuro_mqtt_setopt(h, VURO_MQTTOPT_PROTOCOL_V5, v5 ? &one : &zero);
    vuro_mqtt_setopt(h, VURO_MQTTOPT_FLOW_CONTROL, &flow);
    vuro_mqtt_setopt(h, VURO_MQTTOPT_DEFAULT_RECV_HANDLER, reinterpret_cast<void *>(&touch));
    vuro_mqtt_topic_handler_t th = {"/+/b/#", touch, nullptr};
    vuro_mqtt_setopt(h, VURO_MQTTOPT_ADD_TOPIC_HANDLER, &th);

    vuro_mqtt_connect_props_t cprops = {};
    cprops.topic_alias_max = 8;  // the server may use aliases 1 to 8
    if ((v5 ? vuro_mqtt_connect_with_prop(h, &cprops) : vuro_mqtt_connect(h)) == 0) {
        vuro_mqtt_sub(h, "/a/#", touch, 1, nullptr);
        const uint8_t payload[] = {'x', 'y'};
        // The bound ends runs whose receive keeps returning other codes. Publishes alternate
        // between "/c" (i = 0, 8) and "/a/b" (i = 4, 12), the latter matching the "/a/#"
        // subscription.
        for (int i = 0; i < 256; i++) {
            if (vuro_mqtt_recv(h) == VURO_STATE_SYS_DEPEND_NWK_CLOSED) break;
            if (i % 4 == 0) vuro_mqtt_pub(h, (i % 8) ? "/a/b" : "/c", payload, sizeof(payload), 1);
            if (i % 8 == 0) vuro_mqtt_process(h);
        }
    }
    vuro_mqtt_disconnect(h);
    if (vuro_mqtt_deinit(&h) != 0) abort();
    if (fuzz::outstanding() != before) abort();  // every allocation released
    return 0;
}
