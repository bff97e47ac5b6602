// SPDX-License-Identifier: Apache-2.0
// The thing-model layer's receive side: PUBLISH packets built from the fuzz
// input (topic, 0, payload, 0, ...) reach the layer's topic matching and JSON
// reply parsing through the MQTT receive path.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_sysdep.h"
#include "vuro_dm.h"
#include "vuro_mqtt.h"

namespace {

// Turns each input into one scripted server stream, a CONNACK followed by PUBLISH packets, and
// plays it to a fresh MQTT handle with a thing-model handle attached. The script is set before the
// connect, because the connect already reads from it. Messages the layer recognizes end in a
// handler that only touches them. Both handles are then released, and the run aborts if the
// outstanding count differs from its starting value.
volatile uint32_t g_sink;

void on_dm(void *, const vuro_dm_recv_t *recv, void *) {
    g_sink = recv->type;
}

// MQTT variable-length integer: seven bits per byte, lowest group first, high bit set while more
// follow. 200 becomes 0xC8 0x01, and 0 still yields one byte.
void put_varint(std::vector<uint8_t> &out, uint32_t v) {
    do {
        uint8_t b = v % 128;
        v /= 128;
        if (v > 0) b |= 0x80;
        out.push_back(b);
    } while (v > 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::install();
    // A CONNACK with return code 0, so that the connect can succeed and the packets after it get
    // read.
    std::vector<uint8_t> stream = {0x20, 0x02, 0x00, 0x00};
    size_t pos = 0;
    while (pos < size) {
        const uint8_t *topic = data + pos;
        const uint8_t *end = static_cast<const uint8_t *>(memchr(topic, 0, size - pos));
        const size_t topic_len = end != nullptr ? static_cast<size_t>(end - topic) : size - pos;
        // Without a terminator the topic takes the rest and pos becomes size + 1, hence the pos <
        // size checks below.
        pos += topic_len + 1;
        const uint8_t *payload = data + (pos < size ? pos : size);
        const uint8_t *pend =
            pos < size ? static_cast<const uint8_t *>(memchr(payload, 0, size - pos)) : nullptr;
        const size_t payload_len =
            pos >= size ? 0 : (pend != nullptr ? static_cast<size_t>(pend - payload) : size - pos);
        pos += payload_len + 1;
        // The topic length field has two bytes; a longer topic ends the stream but keeps the
        // packets already built.
        if (topic_len > 65535) break;
        std::vector<uint8_t> body = {static_cast<uint8_t>(topic_len >> 8), static_cast<uint8_t>(topic_len)};
        body.insert(body.end(), topic, topic + topic_len);
        body.insert(body.end(), payload, payload + payload_len);
        // PUBLISH at QoS 0 has no packet id, so the payload directly follows the topic: "a", 0,
        // "b" gives 30 04 00 01 61 62.
        stream.push_back(0x30);
        put_varint(stream, static_cast<uint32_t>(body.size()));
        stream.insert(stream.end(), body.begin(), body.end());
    }
    fuzz::script(stream.data(), stream.size());

    const long before = fuzz::outstanding();
    void *h = vuro_mqtt_init();
    if (h == nullptr) abort();
    uint8_t zero = 0;
    uint32_t recv_timeout = 10;
    vuro_mqtt_setopt(h, VURO_MQTTOPT_SERVER_HOST, const_cast<char *>("fuzz.test"));
    vuro_mqtt_setopt(h, VURO_MQTTOPT_PRODUCT_KEY, const_cast<char *>("pk"));
    vuro_mqtt_setopt(h, VURO_MQTTOPT_DEVICE_NAME, const_cast<char *>("dn"));
    vuro_mqtt_setopt(h, VURO_MQTTOPT_LOGIN_USERNAME, const_cast<char *>("u"));
    vuro_mqtt_setopt(h, VURO_MQTTOPT_LOGIN_PASSWORD, const_cast<char *>("p"));
    vuro_mqtt_setopt(h, VURO_MQTTOPT_LOGIN_CLIENTID, const_cast<char *>("c"));
    vuro_mqtt_setopt(h, VURO_MQTTOPT_AUTO_RECONNECT, &zero);
    vuro_mqtt_setopt(h, VURO_MQTTOPT_RECV_TIMEOUT, &recv_timeout);
    void *dm = vuro_dm_init();
    if (dm == nullptr) abort();
    vuro_dm_setopt(dm, VURO_DMOPT_MQTT_HANDLE, h);
    vuro_dm_setopt(dm, VURO_DMOPT_RECV_HANDLER, reinterpret_cast<void *>(&on_dm));
    if (vuro_mqtt_connect(h) == 0) {
        // Other results, errors included, do not stop the reading; the bound ends it if the close
        // is never reported.
        for (int i = 0; i < 1024; i++) {
            if (vuro_mqtt_recv(h) == VURO_STATE_SYS_DEPEND_NWK_CLOSED) break;
        }
    }
    vuro_mqtt_disconnect(h);
    if (vuro_dm_deinit(&dm) != 0) abort();
    if (vuro_mqtt_deinit(&h) != 0) abort();
    if (fuzz::outstanding() != before) abort();
    return 0;
}
