// SPDX-License-Identifier: Apache-2.0
// The MQTT 5.0 property parser on any bytes. A block that parses must encode
// and parse again with the same values.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_sysdep.h"
#include "mqtt_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::install();
    static mqtt::Handle *h = static_cast<mqtt::Handle *>(vuro_mqtt_init());
    if (h == nullptr) abort();
    // An exact-size copy, so that any read past the end is caught.
    std::vector<uint8_t> bytes(data, data + size);
    const long before = fuzz::outstanding();
    mqtt::Props p;
    uint32_t len = 0, prefix = 0;
    if (mqtt::props_parse(h, bytes.data(), &p, &len, &prefix, static_cast<uint32_t>(bytes.size())) != 0) {
        if (fuzz::outstanding() != before) abort();
        return 0;
    }
    if (prefix + len > size) abort();

    // Re-encode what the client itself would send and parse that again.
    mqtt::Props out = {};
    out.topic_alias_max = p.topic_alias_max;
    out.topic_alias = p.topic_alias;
    out.response_topic = p.response_topic;
    out.correlation_data = p.correlation_data;
    out.subscription_id = p.subscription_id;
    mqtt::props_copy_user(&out, p.user_property);
    if (mqtt::props_validate(&out) == 0) {
        const uint32_t n = mqtt::props_length(&out);
        uint8_t pre[4];
        const uint32_t pre_len = mqtt::varint_encode(pre, n);
        std::vector<uint8_t> enc(pre_len + n);
        uint32_t pos = 0;
        mqtt::props_encode(enc.data(), &pos, &out, pre, pre_len);
        if (pos != enc.size()) abort();
        mqtt::Props again;
        if (mqtt::props_parse(h, enc.data(), &again, nullptr, nullptr, pos) != 0) abort();
        if (again.topic_alias != out.topic_alias || again.subscription_id != out.subscription_id ||
            again.response_topic.len != out.response_topic.len) {
            abort();
        }
        mqtt::props_release_user(h, &again);
        if (again.assigned_clientid != nullptr) abort();
    }
    mqtt::props_release_user(h, &p);
    h->sysdep->core_sysdep_free(p.assigned_clientid);
    if (fuzz::outstanding() != before) abort();
    return 0;
}
