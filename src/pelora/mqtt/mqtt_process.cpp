// SPDX-License-Identifier: Apache-2.0
/* mqtt_process.cpp - keep-alive, QoS 1 resend, process hooks and the
 * connection supervision (automatic reconnect, heartbeat loss). */
#include "mqtt_internal.h"

using namespace mqtt;

namespace mqtt {

// Sends the keep-alive pings, writes unacknowledged QoS 1 packets again and brings a lost
// connection back. vuro_mqtt_process does the periodic work: a ping when the interval has passed,
// then the due resends, then the process hooks. Each ping it sends raises heartbeat_lost, and
// supervise reads that count: above the limit it reports a disconnect and, where reconnecting is
// allowed, connects again. supervise also handles a connection that is already closed, but there
// it waits between attempts.
int32_t send_pingreq(Handle *h) {
    diag(h, 0x20, 0x00);
    const uint8_t packet[2] = {0xC0, 0x00};
    return send_packet(h, packet, sizeof(packet));
}

namespace {

int32_t _reconnect_success(Handle *h) {
    h->heartbeat_lost.store(0);
    log_text(h, VURO_STATE_MQTT_LOG_CONNECT, "MQTT network reconnect success\r\n");
    deliver_connected(h);
    return 0;
}

}  // namespace

int32_t supervise(Handle *h) {
    if (h->network.load() == nullptr) deliver_disconnect(h, VURO_MQTT_DISCONNECT_REASON_NETWORK);
    const bool auto_reconnect =
        h->reconnect_enabled != 0 && conn_auto_reconnect(static_cast<ConnState>(h->conn_state.load()));
    if (auto_reconnect && h->network.load() == nullptr) {
        {
            Lock data(h->sysdep, h->data_mutex);
            int64_t wait = h->reconnect_interval_ms;
            if (h->reconnect_backoff != 0) {
                // The wait grows by one interval with each failure: an interval of 1000 ms, a
                // jitter of 200 and 2 failures give 3 * 1000 + 200 = 3200 ms.
                wait = static_cast<int64_t>(h->reconnect_failures + 1) * h->reconnect_interval_ms +
                       h->reconnect_jitter_ms;
            }
            const uint64_t now = h->sysdep->core_sysdep_time();
            // After the clock was set back, the difference would turn negative and hold off
            // attempts until the clock caught up, so the wait starts over from now.
            if (h->reconnect_last_time > now) h->reconnect_last_time = now;
            if (static_cast<int64_t>(now - h->reconnect_last_time) < wait)
                return VURO_STATE_SYS_DEPEND_NWK_CLOSED;
        }
        log_text(h, VURO_STATE_MQTT_LOG_RECONNECTING, "MQTT network disconnect, try to reconnecting...\r\n");
        /* No lock held while the network is set up: publishers and a stop
         * are not held up by a slow name resolution or connect. */
        const int32_t res = connect_and_deliver(h, nullptr);
        {
            Lock data(h->sysdep, h->data_mutex);
            // Taken after the attempt, so the time a slow connect used does not count towards the
            // next wait.
            h->reconnect_last_time = h->sysdep->core_sysdep_time();
            if (h->reconnect_backoff != 0) {
                if (res == VURO_STATE_MQTT_CONNECT_SUCCESS) {
                    h->reconnect_failures = 0;
                } else if (h->reconnect_failures < kReconnectFailuresMax) {
                    h->reconnect_failures++;
                }
            }
        }
        if (res != VURO_STATE_MQTT_CONNECT_SUCCESS) return res;
        return _reconnect_success(h);
    }
    const uint32_t lost = h->heartbeat_lost.load();
    // With a limit of 2, a count of 3 gets here. Unlike the closed case above, this path connects
    // without a wait.
    if (lost > h->heartbeat_max_lost) {
        deliver_disconnect(h, VURO_MQTT_DISCONNECT_REASON_HEARTBEAT);
        if (auto_reconnect) {
            log_num(h, VURO_STATE_MQTT_LOG_RECONNECTING,
                    "MQTT heartbeat lost %d times, try to reconnecting...\r\n", lost);
            const int32_t res = connect_and_deliver(h, nullptr);
            if (res != VURO_STATE_MQTT_CONNECT_SUCCESS) return res;
            return _reconnect_success(h);
        }
    }
    return 0;
}

}  // namespace mqtt

extern "C" int32_t vuro_mqtt_heartbeat(void *handle) {
    if (handle == nullptr) return VURO_STATE_USER_INPUT_NULL_POINTER;
    return send_pingreq(static_cast<Handle *>(handle));
}

extern "C" int32_t vuro_mqtt_process(void *handle) {
    if (handle == nullptr) return VURO_STATE_USER_INPUT_NULL_POINTER;
    Handle *h = static_cast<Handle *>(handle);
    Activity act(h);
    if (!act) return VURO_STATE_USER_INPUT_EXEC_DISABLED;

    int32_t result = 0;
    const uint64_t now = h->sysdep->core_sysdep_time();
    // A clock set back would make the unsigned difference huge and send a ping at once; instead
    // the interval starts over.
    if (h->heartbeat_last_send.load() > now) h->heartbeat_last_send.store(now);
    if (now - h->heartbeat_last_send.load() >= h->heartbeat_interval_ms) {
        result = send_pingreq(h);
        // After a failed send neither the time nor the count moves, so the next call tries again.
        if (result >= 0) {
            result = 0;
            h->heartbeat_last_send.store(now);
            h->heartbeat_lost.fetch_add(1);
        }
    }

    {
        Lock resend(h->sysdep, h->resend_mutex);
        for (Resend *r = h->resend_head; r != nullptr; r = r->next) {
            const uint64_t t = h->sysdep->core_sysdep_time();
            if (r->time > t) r->time = t;
            if (t - r->time < h->resend_interval_ms) continue;
            int32_t res;
            bool partial = false;
            {
                Lock send(h->sysdep, h->send_mutex);
                res = net_write(h, r->packet, r->len, h->send_timeout_ms, &partial);
            }
            if (res < 0) {
                // Released before closing. The loop must end here too, since r may be freed by
                // another thread once the lock is gone.
                resend.release();
                if (write_failure_closes(res, partial)) close_connection(h);
                break;
            }
        }
    }

    {
        Lock hooks(h->sysdep, h->hook_mutex);
        for (Hook *k = h->hooks; k != nullptr; k = k->next)
            k->hook.handler(k->hook.context, nullptr, nullptr);
    }
    return result;
}
