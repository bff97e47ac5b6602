/* SPDX-License-Identifier: Apache-2.0 */
/* An application that uses only the MQTT client of the SDK (with the POSIX
 * system table and its TLS adapter). Linked statically with --gc-sections it
 * must carry a fraction of the library: the install test compares its size
 * with whole_sdk.c. Built, never run. */
#include <stdint.h>
#include <tarsio/vuro_mqtt.h>
#include <tarsio/vuro_sysdep.h>

static void on_message(void *handle, const vuro_mqtt_packet_t *packet, void *userdata) {
    (void)handle;
    (void)userdata;
    if (packet->type == VURO_MQTTPKT_PUBLISH) (void)packet->data.pub.payload_len;
}

int main(int argc, char **argv) {
    uint16_t port = 8883;
    void *mqtt;
    vuro_sysdep_set_portfile(&g_vuro_sysdep_portfile);
    mqtt = vuro_mqtt_init();
    if (mqtt == NULL) return 1;
    vuro_mqtt_setopt(mqtt, VURO_MQTTOPT_SERVER_HOST, argc > 1 ? argv[1] : "127.0.0.1");
    vuro_mqtt_setopt(mqtt, VURO_MQTTOPT_SERVER_PORT, &port);
    vuro_mqtt_setopt(mqtt, VURO_MQTTOPT_PRODUCT_KEY, "pk");
    vuro_mqtt_setopt(mqtt, VURO_MQTTOPT_DEVICE_NAME, "dn");
    vuro_mqtt_setopt(mqtt, VURO_MQTTOPT_DEVICE_SECRET, "secret");
    vuro_mqtt_setopt(mqtt, VURO_MQTTOPT_DEFAULT_RECV_HANDLER, (void *)on_message);
    if (vuro_mqtt_connect(mqtt) >= 0) {
        vuro_mqtt_sub(mqtt, "/pk/dn/user/get", on_message, 1, NULL);
        vuro_mqtt_pub(mqtt, "/pk/dn/user/update", (const uint8_t *)"{}", 2, 1);
        vuro_mqtt_recv(mqtt);
        vuro_mqtt_process(mqtt);
        vuro_mqtt_disconnect(mqtt);
    }
    return vuro_mqtt_deinit(&mqtt) == 0 ? 0 : 1;
}
