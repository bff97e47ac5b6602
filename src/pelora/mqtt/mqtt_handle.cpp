// SPDX-License-Identifier: Apache-2.0
/* mqtt_handle.cpp - handle creation and destruction, options, activity
 * counter, packet identifiers and event delivery. */
#include <cstring>
#include <new>

#include "core_global.h"
#include "core_string.h"
#include "mqtt_internal.h"

using namespace mqtt;

namespace mqtt {

// Carries a client handle from creation to release and tracks its connection state. vuro_mqtt_init
// fills a zeroed handle with defaults, the two setopt functions change it, and vuro_mqtt_deinit
// refuses new calls, waits for running ones, tells the hooks and then frees it through
// handle_destroy. Connection changes go through conn_event, which steps a transition table
// atomically and returns the earlier state; the deliver functions use that state to choose what
// the application and the hooks hear. Options are written under the data lock and hooks under
// their own lock, while the state and packet identifiers need none.
bool is_v5(const Handle *h) {
    return h->protocol_version == 1;
}

namespace {

// Rows: the state before the event; columns: user connect, user disconnect,
// link up, link down (the table of mqtt_internal.h).
using S = ConnState;
// Indexed by the numeric values of ConnState and ConnEvent with no range check, so a reordered or
// added enumerator needs the same change here. Example: kUp is row 2 and kLinkDown column 3, which
// gives kLost; a second kLinkDown from row 4 stays at kLost.
constexpr ConnState kConnNext[6][4] = {
    {S::kNew, S::kNewStopped, S::kUp, S::kNew},                 // kNew
    {S::kNew, S::kNewStopped, S::kUpStopping, S::kNewStopped},  // kNewStopped
    {S::kUp, S::kUpStopping, S::kUp, S::kLost},                 // kUp
    {S::kUp, S::kUpStopping, S::kUpStopping, S::kClosed},       // kUpStopping
    {S::kLost, S::kClosed, S::kUp, S::kLost},                   // kLost
    {S::kLost, S::kClosed, S::kUpStopping, S::kClosed},         // kClosed
};

}  // namespace

// Returning the earlier state lets callers tell who caused a change: if two threads report the
// same loss, one gets kUp back and the other kLost.
ConnState conn_event(Handle *h, ConnEvent e) {
    uint8_t prev = h->conn_state.load();
    for (;;) {
        // Looked up again on each pass, because a failed exchange reloads prev with the state
        // another thread has just stored.
        const ConnState next = kConnNext[prev][static_cast<uint8_t>(e)];
        if (h->conn_state.compare_exchange_weak(prev, static_cast<uint8_t>(next))) {
            return static_cast<ConnState>(prev);
        }
    }
}

// No row of the table leads from the other four states back to these two, so once true this stays
// true for the handle.
bool conn_ever_up(ConnState s) {
    return s != ConnState::kNew && s != ConnState::kNewStopped;
}

// The three states left out are those a user disconnect leads to. A user connect moves each of
// them back to one listed here, which allows reconnecting again.
bool conn_auto_reconnect(ConnState s) {
    return s == ConnState::kNew || s == ConnState::kUp || s == ConnState::kLost;
}

// Yields 1 to 65535 and skips 0, which MQTT does not allow as a packet identifier. It does not
// consult the resend list.
uint16_t next_packet_id(Handle *h) {
    /* Without a lock: publishing and the receive thread (its PUBACKs) never
     * meet on a mutex for an identifier. */
    uint16_t prev = h->packet_id.load();
    uint16_t next;
    do {
        // The first call on a new handle turns 0 into 1; after 65535 the sequence starts again at
        // 1. A lost race reloads prev and computes the successor anew, so two threads do not get
        // the same step.
        next = (prev >= 65535) ? 1 : static_cast<uint16_t>(prev + 1);
    } while (!h->packet_id.compare_exchange_weak(prev, next));
    return next;
}

// The pointer is swapped out before it is released, so a repeated close finds null and does
// nothing, and the same network handle is not released twice.
void close_network_locked(Handle *h) {
    void *nwk = h->network.exchange(nullptr);
    if (nwk != nullptr) h->sysdep->core_sysdep_network_deinit(&nwk);
}

// Takes the send lock before the receive lock, as core_mqtt_get_nwkstats does; code needing both
// must keep this order or two threads can block each other.
void close_connection(Handle *h) {
    Lock send(h->sysdep, h->send_mutex);
    Lock recv(h->sysdep, h->recv_mutex);
    close_network_locked(h);
}

namespace {

// The application handler runs first, before the hook lock is taken. Hooks run with it held, so
// the list cannot change during the walk. Their null third argument marks an event; the teardown
// notice in vuro_mqtt_deinit passes null for the event instead.
void _deliver_event(Handle *h, vuro_mqtt_event_info_t *ev) {
    if (h->event_handler != nullptr) h->event_handler(h, ev, h->userdata);
    Lock hooks(h->sysdep, h->hook_mutex);
    for (Hook *k = h->hooks; k != nullptr; k = k->next) k->hook.handler(k->hook.context, ev, nullptr);
}

}  // namespace

void deliver_connected(Handle *h) {
    vuro_mqtt_event_info_t ev = {};
    // The state moves before any handler runs. From kNew the earlier state was never up, so
    // CONNECT is sent; from kLost it was, so RECONNECT is sent.
    ev.type = conn_ever_up(conn_event(h, ConnEvent::kLinkUp)) ? VURO_MQTTEVT_RECONNECT : VURO_MQTTEVT_CONNECT;
    _deliver_event(h, &ev);
}

void deliver_disconnect(Handle *h, uint32_t reason) {
    // Only the first notice of a loss of a connection that was up is reported.
    const ConnState before = conn_event(h, ConnEvent::kLinkDown);
    // After a user disconnect the state is kUpStopping, so the first link down is reported and
    // leaves kClosed; a further one finds kClosed and ends here.
    if (before != ConnState::kUp && before != ConnState::kUpStopping) return;
    vuro_mqtt_event_info_t ev = {};
    ev.type = VURO_MQTTEVT_DISCONNECT;
    ev.disconnect_reason = reason;
    _deliver_event(h, &ev);
}

namespace {

void _alias_list_free(Handle *h, Alias **list) {
    for (Alias *a = *list; a != nullptr;) {
        // Read before the entry is freed, since the link lives inside it.
        Alias *next = a->next;
        mem_free(h, a->topic);
        mem_free(h, a);
        a = next;
    }
    *list = nullptr;
}

// Walks rx_alias_max slots, so that value must still be the one the array was allocated with.
// Clearing the pointer makes a second call harmless, as happens when vuro_mqtt_deinit empties the
// tables before handle_destroy.
void _rx_alias_free(Handle *h) VURO_REQUIRES(h->alias_mutex) {
    if (h->rx_alias == nullptr) return;
    for (uint32_t i = 0; i < h->rx_alias_max; i++) mem_free(h, h->rx_alias[i].topic);
    mem_free(h, h->rx_alias);
    h->rx_alias = nullptr;
}

}  // namespace

void alias_tables_clear(Handle *h) {
    Lock alias(h->sysdep, h->alias_mutex);
    _rx_alias_free(h);
    _alias_list_free(h, &h->tx_alias);
    // Raised while the alias lock is still held, so a holder of that lock sees either the old
    // tables with the old number or empty tables with the new one.
    h->alias_gen.fetch_add(1);
}

}  // namespace mqtt

namespace {

// Must equal the number of entries in _mutex_slots: a longer list does not compile, a shorter one
// leaves null slots that the set-up and teardown loops would dereference.
constexpr size_t kMutexCount = 7;

void _mutex_slots(Handle *h, TableMutex *slots[kMutexCount]) {
    TableMutex *all[kMutexCount] = {&h->data_mutex,   &h->send_mutex, &h->recv_mutex, &h->sub_mutex,
                                    &h->resend_mutex, &h->hook_mutex, &h->alias_mutex};
    for (size_t i = 0; i < kMutexCount; i++) slots[i] = all[i];
}

// Works on the addresses of the fields, so that each is nulled in the handle and not just in a
// local copy.
void _release_texts(Handle *h) {
    char **texts[] = {&h->host,     &h->product_key, &h->device_name,     &h->device_secret, &h->username,
                      &h->password, &h->clientid,    &h->extend_clientid, &h->security_mode};
    for (char **t : texts) {
        mem_free(h, *t);
        *t = nullptr;
    }
    mem_free(h, h->cred);
    h->cred = nullptr;
    mem_free(h, h->connect_props);
    h->connect_props = nullptr;
}

}  // namespace

namespace mqtt {

// Teardown: no other thread uses the handle any more.
void handle_destroy(Handle *h) VURO_NO_THREAD_SAFETY_ANALYSIS {
    // Kept in a local because the last two calls need the table after the handle is gone. This
    // also serves as the failure path of vuro_mqtt_init, so it has to cope with a handle that
    // holds nothing yet.
    vuro_sysdep_portfile_t *sysdep = h->sysdep;
    _release_texts(h);
    TableMutex *mutexes[kMutexCount];
    _mutex_slots(h, mutexes);
    for (TableMutex *m : mutexes) m->deinit(sysdep);
    subs_release(h);
    resend_release_all(h);
    for (Hook *k = h->hooks; k != nullptr;) {
        Hook *next = k->next;
        mem_free(h, k);
        k = next;
    }
    h->hooks = nullptr;
    // The mutexes are already gone at this point, so the unlocked helpers are used instead of
    // alias_tables_clear, which would take the alias lock.
    _rx_alias_free(h);
    _alias_list_free(h, &h->tx_alias);
    // The handle was built by placement new in memory from the table, so its destructor is called
    // by hand and the memory goes back to the same table.
    h->~Handle();
    sysdep->core_sysdep_free(h);
    // Balances the core_global_init of vuro_mqtt_init.
    core_global_deinit(sysdep);
}

}  // namespace mqtt

namespace {

// Called when any of five identity options changes, so that login texts belonging to the former
// identity are not kept. Explicit login options therefore have to be set after the identity
// options, or they are dropped.
void _clear_login(Handle *h) {
    mem_free(h, h->username);
    mem_free(h, h->password);
    mem_free(h, h->clientid);
    h->username = h->password = h->clientid = nullptr;
}

int32_t _set_text(Handle *h, char **dest, const char *text) {
    return core_strdup(h->sysdep, dest, const_cast<char *>(text), const_cast<char *>(kModule)) < 0
               ? VURO_STATE_SYS_DEPEND_MALLOC_FAILED
               : 0;
}

// A filter of 127 characters is accepted and one of 128 refused. Removal returns 0 even if nothing
// matched, as sub_remove_handler reports no result.
int32_t _topic_handler_opt(Handle *h, const vuro_mqtt_topic_handler_t *th, bool add) {
    if (th->topic == nullptr) return VURO_STATE_USER_INPUT_NULL_POINTER;
    uint32_t len = static_cast<uint32_t>(strlen(th->topic));
    if (len > kTopicMax) return VURO_STATE_MQTT_TOPIC_TOO_LONG;
    int32_t res = topic_filter_check(th->topic, len);
    if (res < 0) return res;
    if (add) return sub_insert(h, th->topic, len, th->handler, th->userdata);
    sub_remove_handler(h, th->topic, len, th->handler);
    return 0;
}

// The caller holds the data lock and has ruled out null data. For most options data is the address
// of the value, whose width must match the cast; for the two handlers and the user context it is
// the value itself.
int32_t _apply_option(Handle *h, vuro_mqtt_option_t option, void *data) {
    switch (option) {
        case VURO_MQTTOPT_SERVER_HOST:
            return _set_text(h, &h->host, static_cast<const char *>(data));
        case VURO_MQTTOPT_SERVER_PORT:
            h->port = *static_cast<uint16_t *>(data);
            return 0;
        case VURO_MQTTOPT_PRODUCT_KEY:
            _clear_login(h);
            return _set_text(h, &h->product_key, static_cast<const char *>(data));
        case VURO_MQTTOPT_DEVICE_NAME:
            _clear_login(h);
            return _set_text(h, &h->device_name, static_cast<const char *>(data));
        case VURO_MQTTOPT_DEVICE_SECRET:
            _clear_login(h);
            return _set_text(h, &h->device_secret, static_cast<const char *>(data));
        case VURO_MQTTOPT_CLIENTID_EXT:
            _clear_login(h);
            return _set_text(h, &h->extend_clientid, static_cast<const char *>(data));
        case VURO_MQTTOPT_SECURE_MODE:
            _clear_login(h);
            return _set_text(h, &h->security_mode, static_cast<const char *>(data));
        case VURO_MQTTOPT_LOGIN_USERNAME:
            return _set_text(h, &h->username, static_cast<const char *>(data));
        case VURO_MQTTOPT_LOGIN_PASSWORD:
            return _set_text(h, &h->password, static_cast<const char *>(data));
        case VURO_MQTTOPT_LOGIN_CLIENTID:
            return _set_text(h, &h->clientid, static_cast<const char *>(data));
        case VURO_MQTTOPT_KEEPALIVE_S:
            h->keep_alive_s = *static_cast<uint16_t *>(data);
            return 0;
        case VURO_MQTTOPT_CLEAN_SESSION: {
            uint8_t v = *static_cast<uint8_t *>(data);
            if (v > 1) return VURO_STATE_USER_INPUT_OUT_RANGE;
            h->clean_session = v;
            return 0;
        }
        case VURO_MQTTOPT_NETWORK_CREDENTIAL: {
            // The old credential goes first, so a failed allocation leaves none set. The copy
            // covers only the structure's own bytes; whatever it points to must outlive its use.
            mem_free(h, h->cred);
            h->cred = static_cast<vuro_tls_credential_t *>(mem_alloc(h, sizeof(vuro_tls_credential_t)));
            if (h->cred == nullptr) return VURO_STATE_SYS_DEPEND_MALLOC_FAILED;
            memcpy(h->cred, data, sizeof(vuro_tls_credential_t));
            return 0;
        }
        case VURO_MQTTOPT_CONNECT_TIMEOUT:
            h->connect_timeout_ms = *static_cast<uint32_t *>(data);
            return 0;
        case VURO_MQTTOPT_PING_INTERVAL:
            h->heartbeat_interval_ms = *static_cast<uint32_t *>(data);
            return 0;
        case VURO_MQTTOPT_PING_MAX_MISSED:
            h->heartbeat_max_lost = *static_cast<uint8_t *>(data);
            return 0;
        case VURO_MQTTOPT_AUTO_RECONNECT: {
            uint8_t v = *static_cast<uint8_t *>(data);
            if (v > 1) return VURO_STATE_USER_INPUT_OUT_RANGE;
            h->reconnect_enabled = v;
            return 0;
        }
        case VURO_MQTTOPT_RECONNECT_INTERVAL:
            h->reconnect_interval_ms = *static_cast<uint32_t *>(data);
            // An interval chosen by the application clears the backoff flag that vuro_mqtt_init
            // sets to 1.
            h->reconnect_backoff = 0;
            return 0;
        case VURO_MQTTOPT_SEND_TIMEOUT:
            h->send_timeout_ms = *static_cast<uint32_t *>(data);
            return 0;
        case VURO_MQTTOPT_RECV_TIMEOUT:
            h->recv_timeout_ms = *static_cast<uint32_t *>(data);
            return 0;
        case VURO_MQTTOPT_RESEND_INTERVAL:
            h->resend_interval_ms = *static_cast<uint32_t *>(data);
            return 0;
        case VURO_MQTTOPT_DEINIT_TIMEOUT:
            h->deinit_timeout_ms = *static_cast<uint32_t *>(data);
            return 0;
        case VURO_MQTTOPT_DEFAULT_RECV_HANDLER:
            h->recv_handler = reinterpret_cast<vuro_mqtt_recv_handler_t>(data);
            return 0;
        case VURO_MQTTOPT_EVENT_HANDLER:
            h->event_handler = reinterpret_cast<vuro_mqtt_event_handler_t>(data);
            return 0;
        case VURO_MQTTOPT_TOPIC_REQUEST_ID:
            h->append_requestid = *static_cast<uint8_t *>(data);
            return 0;
        case VURO_MQTTOPT_USER_CONTEXT:
            h->userdata = data;
            return 0;
        case VURO_MQTTOPT_PROTOCOL_V5:
            // Stored unchecked; is_v5 accepts only 1, and any other value counts as not MQTT 5.0.
            h->protocol_version = *static_cast<uint8_t *>(data);
            return 0;
        case VURO_MQTTOPT_BARE_CLIENTID:
            h->bare_clientid = *static_cast<uint8_t *>(data);
            return 0;
        case VURO_MQTTOPT_FLOW_CONTROL:
            h->flow_control = *static_cast<uint8_t *>(data);
            return 0;
        case VURO_MQTTOPT_RECV_PACKET_MAX: {
            const uint32_t v = *static_cast<uint32_t *>(data);
            // Zero restores the default of 1048576 bytes rather than setting a limit of nothing.
            h->rx_packet_max = v != 0 ? v : kRecvPacketMaxDefault;
            return 0;
        }
        default:
            return VURO_STATE_USER_INPUT_OUT_RANGE;
    }
}

}  // namespace

// Set-up: no other thread sees the handle yet.
extern "C" void *vuro_mqtt_init(void) VURO_NO_THREAD_SAFETY_ANALYSIS {
    vuro_sysdep_portfile_t *sysdep = vuro_sysdep_get_portfile();
    if (sysdep == nullptr) return nullptr;
    if (core_global_init(sysdep) < 0) return nullptr;
    void *mem = sysdep->core_sysdep_malloc(sizeof(Handle), const_cast<char *>(kModule));
    if (mem == nullptr) {
        // Every exit after a successful core_global_init has to undo it; here directly, further
        // down through handle_destroy.
        core_global_deinit(sysdep);
        return nullptr;
    }
    uint8_t rnd[4] = {0};
    sysdep->core_sysdep_rand(rnd, sizeof(rnd));
    memset(mem, 0, sizeof(Handle));
    Handle *h = new (mem) Handle();
    h->sysdep = sysdep;
    h->keep_alive_s = 1200;
    h->clean_session = 1;
    h->connect_timeout_ms = 10000;
    h->heartbeat_interval_ms = 25000;
    h->heartbeat_max_lost = 2;
    h->reconnect_enabled = 1;
    h->reconnect_interval_ms = 2000;
    h->reconnect_backoff = 1;
    // Gives -500 to 499 ms: a random value of 1234 leaves 234, hence -266. The cast comes before
    // the subtraction, which would wrap around in unsigned arithmetic.
    h->reconnect_jitter_ms = static_cast<int32_t>(get_u32(rnd) % 1000u) - 500;
    h->send_timeout_ms = 5000;
    h->recv_timeout_ms = 5000;
    h->resend_interval_ms = 3000;
    h->calls.open();
    h->deinit_timeout_ms = 2000;
    h->max_packet_size = kPacketMax;
    h->rx_packet_max = kRecvPacketMaxDefault;
    h->send_quota = kSendQuotaMax;

    TableMutex *mutexes[kMutexCount];
    _mutex_slots(h, mutexes);
    for (TableMutex *m : mutexes) {
        if (!m->init(sysdep)) {
            handle_destroy(h);
            return nullptr;
        }
    }
    return h;
}

extern "C" int32_t vuro_mqtt_setopt(void *handle, vuro_mqtt_option_t option, void *data) {
    if (handle == nullptr || data == nullptr) return VURO_STATE_USER_INPUT_NULL_POINTER;
    if (static_cast<uint32_t>(option) >= VURO_MQTTOPT_MAX) return VURO_STATE_USER_INPUT_OUT_RANGE;
    Handle *h = static_cast<Handle *>(handle);
    // Counted until this function returns, so the drain in vuro_mqtt_deinit waits for it and the
    // handle is not freed underneath.
    Activity act(h);
    if (!act) return VURO_STATE_USER_INPUT_EXEC_DISABLED;
    /* The subscription lock is never taken while the data lock is held. */
    if (option == VURO_MQTTOPT_ADD_TOPIC_HANDLER || option == VURO_MQTTOPT_REMOVE_TOPIC_HANDLER) {
        return _topic_handler_opt(h, static_cast<vuro_mqtt_topic_handler_t *>(data),
                                  option == VURO_MQTTOPT_ADD_TOPIC_HANDLER);
    }
    Lock lock(h->sysdep, h->data_mutex);
    return _apply_option(h, option, data);
}

// A hook is identified by its handler alone: adding the same handler again replaces its context
// instead of making a second entry.
extern "C" int32_t core_mqtt_setopt(void *handle, core_mqtt_option_t option, void *data) {
    if (handle == nullptr || data == nullptr) return VURO_STATE_USER_INPUT_NULL_POINTER;
    if (static_cast<uint32_t>(option) >= CORE_MQTTOPT_MAX) return VURO_STATE_USER_INPUT_OUT_RANGE;
    Handle *h = static_cast<Handle *>(handle);
    const core_mqtt_process_hook_t *hook = static_cast<core_mqtt_process_hook_t *>(data);
    if (hook->handler == nullptr) return VURO_STATE_USER_INPUT_NULL_POINTER;
    Lock lock(h->sysdep, h->hook_mutex);
    if (option == CORE_MQTTOPT_REMOVE_PROCESS_HOOK) {
        // Walks the links rather than the entries, so removing the head needs no special case.
        // Stopping at the first match is enough, as a handler is listed once. An unknown handler
        // still yields 0.
        for (Hook **pp = &h->hooks; *pp != nullptr; pp = &(*pp)->next) {
            if ((*pp)->hook.handler == hook->handler) {
                Hook *gone = *pp;
                *pp = gone->next;
                mem_free(h, gone);
                break;
            }
        }
        return 0;
    }
    Hook *found = nullptr;
    Hook **tail = &h->hooks;
    // Runs to the end even after a match, so that tail rests on the final null link; a new hook is
    // appended there and hooks are called in the order they were added.
    for (; *tail != nullptr; tail = &(*tail)->next) {
        if ((*tail)->hook.handler == hook->handler) found = *tail;
    }
    if (found != nullptr) {
        found->hook.context = hook->context;
    } else {
        found = static_cast<Hook *>(mem_alloc(h, sizeof(Hook)));
        if (found == nullptr) return VURO_STATE_SYS_DEPEND_MALLOC_FAILED;
        found->next = nullptr;
        found->hook = *hook;
        *tail = found;
    }
    // A hook added late would have missed the connect event, so it gets one now, with the hook
    // lock held. The test is whether the connection was ever up, so this also happens in kLost and
    // kClosed.
    if (conn_ever_up(static_cast<ConnState>(h->conn_state.load()))) {
        vuro_mqtt_event_info_t ev = {};
        ev.type = VURO_MQTTEVT_CONNECT;
        found->hook.handler(found->hook.context, &ev, nullptr);
    }
    return 0;
}

// Returns the handle's own text, not a copy: the caller must not free it, and it does not outlive
// the handle.
extern "C" const char *core_mqtt_get_product_key(void *handle) {
    return handle == nullptr ? nullptr : static_cast<Handle *>(handle)->product_key;
}

extern "C" const char *core_mqtt_get_device_name(void *handle) {
    return handle == nullptr ? nullptr : static_cast<Handle *>(handle)->device_name;
}

extern "C" uint16_t core_mqtt_get_port(void *handle) {
    return handle == nullptr ? 0 : static_cast<Handle *>(handle)->port;
}

extern "C" int32_t core_mqtt_get_nwkstats(void *handle, core_mqtt_nwkstats_rec_t *nwk_stats) {
    if (handle == nullptr || nwk_stats == nullptr) return 0;
    Handle *h = static_cast<Handle *>(handle);
    Lock send(h->sysdep, h->send_mutex);
    Lock recv(h->sysdep, h->recv_mutex);
    *nwk_stats = h->nwkstats;
    // Round-trip time is kept as a separate atomic, so it has to be filled in after the structure
    // copy, which would otherwise overwrite it.
    nwk_stats->rtt = h->rtt.load();
    // These two figures are handed out once and start again from zero; the rest of the record is
    // left as it is.
    h->nwkstats.connect_time_used = 0;
    h->nwkstats.failed_error_code = 0;
    return 0;
}

extern "C" int32_t vuro_mqtt_deinit(void **handle) {
    if (handle == nullptr || *handle == nullptr) return VURO_STATE_USER_INPUT_NULL_POINTER;
    Handle *h = static_cast<Handle *>(*handle);
    if (!h->calls.close()) return VURO_STATE_USER_INPUT_EXEC_DISABLED;
    // Raised before the wait, so that a connect still setting up its network gives up instead of
    // installing it on a handle about to go.
    h->stop_epoch.fetch_add(1);
    // On a timeout nothing has been freed and the caller's pointer is unchanged, because running
    // calls may still use the handle.
    if (!h->calls.drain(h->sysdep, h->deinit_timeout_ms)) return VURO_STATE_MQTT_DEINIT_TIMEOUT;
    alias_tables_clear(h);
    {
        // Hooks are told while the handle is still whole, before the network is closed and the
        // hook list freed.
        core_mqtt_process_data_t notice = {CORE_MQTTPROCESS_MQTT_HANDLE_DEINIT};
        Lock hooks(h->sysdep, h->hook_mutex);
        for (Hook *k = h->hooks; k != nullptr; k = k->next)
            k->hook.handler(k->hook.context, nullptr, &notice);
    }
    *handle = nullptr;
    // Done without the send and receive locks, as the counted calls have ended. It must precede
    // handle_destroy, which does not close the network itself.
    close_network_locked(h);
    handle_destroy(h);
    return 0;
}
