// SPDX-License-Identifier: Apache-2.0
/* mqtt_link.cpp - what a caller that needs proof of delivery may ask of the
 * connection: whether a QoS 1 publish still waits for its PUBACK, and closing
 * a link that it found silent so that the receive loop reconnects at once
 * instead of after several unanswered keep-alives. */
#include "mqtt_internal.h"

using namespace mqtt;

extern "C" int32_t vuro_mqtt_pub_pending(void *handle, uint16_t packet_id) {
    if (handle == nullptr) return VURO_STATE_USER_INPUT_NULL_POINTER;
    Handle *h = static_cast<Handle *>(handle);
    Activity act(h);
    if (!act) return VURO_STATE_USER_INPUT_EXEC_DISABLED;
    Lock resend(h->sysdep, h->resend_mutex);
    return resend_has(h, packet_id) ? 1 : 0;
}

extern "C" int32_t vuro_mqtt_drop_link(void *handle) {
    if (handle == nullptr) return VURO_STATE_USER_INPUT_NULL_POINTER;
    Handle *h = static_cast<Handle *>(handle);
    Activity act(h);
    if (!act) return VURO_STATE_USER_INPUT_EXEC_DISABLED;
    close_connection(h);
    return 0;
}
