/* SPDX-License-Identifier: Apache-2.0 */
/*
 * mqtt_internal.h - the MQTT handle record and the functions the MQTT
 * source files share. Not part of any public interface.
 */
#ifndef MQTT_INTERNAL_H
#define MQTT_INTERNAL_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core_mqtt.h"
#include "core_sync.h"
#include "vuro_mqtt.h"
#include "vuro_sysdep.h"

namespace mqtt {

using vuro_core::CallScope;
using vuro_core::Lock;
using vuro_core::TableBuffer;
using vuro_core::TableMutex;

constexpr const char *kModule = "MQTT";

constexpr uint32_t kTopicMax = 127;
constexpr uint32_t kPayloadMax = 1048576;
constexpr uint32_t kPacketMax = 262144;
/* Largest packet taken from the server unless option 31 says otherwise: room
 * for any service call, far below what a remaining length can announce. */
constexpr uint32_t kRecvPacketMaxDefault = 1024 * 1024;
constexpr uint16_t kSendQuotaMax = 10;
constexpr uint32_t kReconnectFailuresMax = 60;
constexpr uint64_t kRttMaxMs = 9999;

/* ---- records kept in the handle's lists (all memory from the table) ---- */
struct SubHandler {
    SubHandler *next;
    vuro_mqtt_recv_handler_t handler;
    void *userdata;
};

struct Sub {
    Sub *next;
    char *topic; /* terminated copy */
    uint32_t topic_len;
    SubHandler *handlers;
};

struct Resend {
    Resend *prev;
    Resend *next;
    uint16_t packet_id;
    uint8_t holds_quota;   /* took a unit of the send quota, given back by its PUBACK */
    uint8_t packet_inline; /* packet lives in the same block, right behind the entry */
    uint8_t *packet;       /* always the full-topic form without a topic alias */
    uint32_t len;
    uint64_t time;
};

struct Hook {
    Hook *next;
    core_mqtt_process_hook_t hook;
};

/* Send-side alias. The server knows the binding only once the packet that
 * carries it has been written, so an entry is usable only when bound. */
enum AliasState : uint8_t { kAliasUnbound = 0, kAliasBinding = 1, kAliasBound = 2 };

struct Alias {
    Alias *next;
    char *topic;
    uint16_t topic_len;
    uint16_t alias;
    uint8_t state; /* AliasState */
};

/* Receive-side alias, one slot per alias number up to the announced maximum. */
struct RxAlias {
    char *topic;
    uint16_t topic_len;
};

/* Every MQTT 5.0 property the client sends or reads, in one set. */
struct Props {
    uint8_t max_qos;
    uint16_t topic_alias_max;
    uint16_t topic_alias;
    char *assigned_clientid;
    uint32_t max_packet_size;
    uint16_t receive_max;
    uint8_t wildcard_available;
    uint8_t subid_available;
    uint8_t shared_available;
    uint32_t message_expire;
    vuro_mqtt_bytes_t response_topic;
    vuro_mqtt_bytes_t correlation_data;
    uint32_t subscription_id;
    vuro_mqtt_bytes_t *reason_string;
    vuro_mqtt_user_prop_t *user_property[VURO_MQTT_USER_PROP_MAX];
};

/* An MQTT 5.0 CONNACK read by the connect procedure, handed to the receive
 * handler only after the connect has released its locks. */
struct Connack {
    uint8_t *body = nullptr; /* owned; the properties point into it */
    Props props = {};
    uint8_t reason = 0;
    bool present = false;
};

/* ---- the handle ---------------------------------------------------------- */
struct Handle {
    vuro_sysdep_portfile_t *sysdep;
    std::atomic<void *> network;

    char *host;
    uint16_t port;
    char *product_key;
    char *device_name;
    char *device_secret;
    char *username;
    char *password;
    char *clientid;
    char *extend_clientid;
    char *security_mode;
    uint16_t keep_alive_s;
    uint8_t clean_session;
    uint8_t append_requestid;
    uint32_t connect_timeout_ms;

    uint32_t heartbeat_interval_ms;
    uint8_t heartbeat_max_lost;
    std::atomic<uint32_t> heartbeat_lost;
    std::atomic<uint64_t> heartbeat_last_send;

    uint8_t reconnect_enabled;
    uint32_t reconnect_interval_ms;
    uint64_t reconnect_last_time VURO_GUARDED_BY(data_mutex);
    uint8_t reconnect_backoff;
    int32_t reconnect_jitter_ms;
    uint32_t reconnect_failures VURO_GUARDED_BY(data_mutex);

    uint32_t send_timeout_ms;
    uint32_t recv_timeout_ms;
    uint32_t resend_interval_ms;
    vuro_tls_credential_t *cred;

    std::atomic<uint8_t> conn_state; /* ConnState; changed by conn_event() only */
    /* Bumped by every disconnect of the application and by deinit: a connect
     * that was establishing its network meanwhile drops it instead of
     * putting it in. */
    std::atomic<uint32_t> stop_epoch;
    vuro_core::CallCount calls; /* counted in and out by its own calls (lock-free) */
    uint32_t deinit_timeout_ms;
    std::atomic<uint16_t> packet_id; /* the last one handed out; 0 before the first */

    TableMutex data_mutex;
    TableMutex send_mutex;
    TableMutex recv_mutex;
    TableMutex sub_mutex;
    TableMutex resend_mutex;
    TableMutex hook_mutex;
    TableMutex alias_mutex;

    Sub *subs VURO_GUARDED_BY(sub_mutex);
    Resend *resend_head VURO_GUARDED_BY(resend_mutex); /* oldest first */
    Resend *resend_tail VURO_GUARDED_BY(resend_mutex);
    uint32_t resend_count VURO_GUARDED_BY(resend_mutex);
    /* resend_count as of its latest change, read by the receive thread
     * without the lock: a hint of how many acknowledgements are on their way. */
    std::atomic<uint32_t> acks_awaited;
    uint8_t *resend_ids VURO_GUARDED_BY(resend_mutex); /* bitmap of packet ids in the resend list */
    Hook *hooks VURO_GUARDED_BY(hook_mutex);

    vuro_mqtt_recv_handler_t recv_handler;
    vuro_mqtt_event_handler_t event_handler;
    core_mqtt_nwkstats_rec_t nwkstats; /* send + recv locks, rtt below */
    std::atomic<uint64_t> rtt;
    void *userdata;

    uint8_t protocol_version;                       /* 1: MQTT 5.0 */
    RxAlias *rx_alias VURO_GUARDED_BY(alias_mutex); /* rx_alias_max slots, allocated at first use */
    uint16_t rx_alias_max;                          /* Topic Alias Maximum this client announced in CONNECT */
    Alias *tx_alias VURO_GUARDED_BY(alias_mutex);
    /* Bumped whenever the alias tables are emptied; changed only with the
     * send lock held, so a writer holding it sees the tables of its connection. */
    std::atomic<uint32_t> alias_gen;
    uint8_t *connect_props; /* cached encoded CONNECT property block */
    uint32_t connect_props_len;
    uint8_t bare_clientid;
    uint32_t max_packet_size;
    uint32_t rx_packet_max; /* largest packet taken from the server (option 31) */
    std::atomic<uint32_t> server_alias_max;
    uint32_t last_tx_alias VURO_GUARDED_BY(alias_mutex);
    uint16_t send_quota VURO_GUARDED_BY(resend_mutex);
    uint8_t flow_control;
};

/* ---- memory, locks and logging through the table ------------------------ */
void *mem_alloc(Handle *h, uint32_t size);
void mem_free(Handle *h, void *p);
char *mem_strndup(Handle *h, const char *s, uint32_t len);

void log_text(Handle *h, int32_t code, const char *text);
void log_num(Handle *h, int32_t code, const char *fmt, uint32_t value);
void log_str(Handle *h, int32_t code, const char *fmt, const char *value);
void log_topic(Handle *h, int32_t code, const char *fmt, const char *topic, uint32_t len);
void log_hexdump(int32_t code, char marker, const uint8_t *data, uint32_t len);
void diag(Handle *h, uint8_t b2, uint8_t b3);

/* ---- handle state (mqtt_handle.cpp) ------------------------------------- */
bool is_v5(const Handle *h);
/* Counts an application call as in progress for the scope; false when the
 * handle is being destroyed. */
class Activity : public CallScope {
   public:
    explicit Activity(Handle *h) : CallScope(h->calls) {}
};

/*
 * The connection as one state: whether it was ever up, whether its loss has
 * been reported, and whether the application asked it down (which stops the
 * automatic reconnect). Events move it along this table only:
 *
 *   state        user connect  user disconnect  link up       link down
 *   kNew         kNew          kNewStopped      kUp           kNew
 *   kNewStopped  kNew          kNewStopped      kUpStopping   kNewStopped
 *   kUp          kUp           kUpStopping      kUp           kLost (reported)
 *   kUpStopping  kUp           kUpStopping      kUpStopping   kClosed (reported)
 *   kLost        kLost         kClosed          kUp           kLost
 *   kClosed      kLost         kClosed          kUpStopping   kClosed
 *
 * The network handle itself says whether a connection is open right now.
 */
enum class ConnState : uint8_t {
    kNew,        /* never connected */
    kNewStopped, /* never connected; the application disconnected */
    kUp,         /* connected (a loss not noticed yet) */
    kUpStopping, /* the application is disconnecting; the loss is still to report */
    kLost,       /* lost and reported; the receive loop reconnects */
    kClosed,     /* disconnected by the application and reported */
};
enum class ConnEvent : uint8_t { kUserConnect, kUserDisconnect, kLinkUp, kLinkDown };
/* Applies the event; returns the state before it. */
ConnState conn_event(Handle *h, ConnEvent e);
bool conn_ever_up(ConnState s);
/* The receive loop may reconnect on its own. */
bool conn_auto_reconnect(ConnState s);

/* Releases everything the handle holds, and the handle (no waiting, no hooks). */
void handle_destroy(Handle *h);
uint16_t next_packet_id(Handle *h);
/* Send lock, receive lock, close the network handle, release both. */
void close_connection(Handle *h);
/* Closes the network handle; the caller holds the send and receive locks. */
void close_network_locked(Handle *h);
void deliver_connected(Handle *h);
void deliver_disconnect(Handle *h, uint32_t reason);
/* Empties both alias tables; the caller holds the send lock. */
void alias_tables_clear(Handle *h);
/* Hands a CONNACK kept by the connect to the receive handler (no lock held)
 * and releases it. */
void connack_deliver(Handle *h, Connack *c);
void connack_release(Handle *h, Connack *c);

/* ---- codec (mqtt_codec.cpp) ---------------------------------------------- */
/* Bytes of a variable byte integer for the value (1..4). */
uint32_t varint_size(uint32_t value);
/* Writes the value at buf, returns the bytes written. */
uint32_t varint_encode(uint8_t *buf, uint32_t value);
/* Decodes at most four bytes from buf[0..avail); 0 or -0x030C. */
int32_t varint_decode(const uint8_t *buf, uint32_t avail, uint32_t *value, uint32_t *used);
void put_u16(uint8_t *buf, uint16_t v);
uint16_t get_u16(const uint8_t *buf);
void put_u32(uint8_t *buf, uint32_t v);
uint32_t get_u32(const uint8_t *buf);

/* One network transfer; the caller holds the matching lock. */
int32_t net_read(Handle *h, uint8_t *buf, uint32_t len, uint32_t timeout_ms);
/* Writes the whole buffer or fails; *partial (when given) tells whether a
 * failure left part of it on the wire. */
int32_t net_write(Handle *h, const uint8_t *buf, uint32_t len, uint32_t timeout_ms, bool *partial = nullptr);
/* Whether a failed write must close the connection. */
bool write_failure_closes(int32_t res, bool partial);
/* Write under the send lock; a failure other than -0x0206 closes the connection. */
int32_t send_packet(Handle *h, const uint8_t *buf, uint32_t len);
/* Remaining length of an incoming packet, one byte at a time, at most
 * max_bytes of them (fewer when the first were read already). */
int32_t read_remaining_length(Handle *h, uint32_t *value, uint32_t max_bytes = 4);

/* ---- MQTT 5.0 properties (mqtt_props.cpp) ------------------------------- */
int32_t props_validate(const Props *p);
uint32_t props_length(const Props *p);
/* Writes the length prefix and the properties at buf + *pos, advances *pos. */
void props_encode(uint8_t *buf, uint32_t *pos, const Props *p, const uint8_t *prefix, uint32_t prefix_len);
/* Parses the block at bytes[0..avail). */
int32_t props_parse(Handle *h, const uint8_t *bytes, Props *p, uint32_t *props_len, uint32_t *prefix_len,
                    uint32_t avail);
void props_release_user(Handle *h, Props *p);
void props_copy_user(Props *p, vuro_mqtt_user_prop_t *const user[VURO_MQTT_USER_PROP_MAX]);

/* ---- connect (mqtt_connect.cpp) ----------------------------------------- */
/* The connect procedure: name resolution, connect and TLS set-up on a new
 * network handle with no lock of the handle held (they last as long as the
 * network makes them; publishers meanwhile find no connection and fail at
 * once), then, under the send and receive locks, the new network put in and
 * CONNECT/CONNACK on it, unless the application disconnected (or the handle
 * is being destroyed) meanwhile or another connect was quicker. The CONNACK is
 * handed to the receive handler outside the locks (the handler may call into
 * the handle). Returns -0x030B on success. */
int32_t connect_and_deliver(Handle *h, const vuro_mqtt_connect_props_t *props);

/* ---- subscriptions and topics (mqtt_publish.cpp, mqtt_recv.cpp) -------- */
int32_t topic_filter_check(const char *topic, uint32_t len);
int32_t sub_insert(Handle *h, const char *topic, uint32_t len, vuro_mqtt_recv_handler_t handler,
                   void *userdata);
void sub_remove_handler(Handle *h, const char *topic, uint32_t len, vuro_mqtt_recv_handler_t handler);
void sub_remove(Handle *h, const char *topic, uint32_t len);
void subs_release(Handle *h);
bool topic_match(const char *filter, uint32_t filter_len, const char *topic, uint32_t topic_len);

/* ---- resend list (mqtt_resend.cpp) --------------------------------------- */
bool resend_has(Handle *h, uint16_t packet_id) VURO_REQUIRES(h->resend_mutex);
/* The stores and the acknowledgement take the resend lock themselves and
 * allocate and free outside it, so the publishing thread and the receive
 * thread hold it only to link or unlink an entry. A store returns -0x0307
 * when the list holds the identifier already (nothing stored), -0x0201 when
 * out of memory. */
/* Takes ownership of packet (allocated from the table) on success. */
int32_t resend_store(Handle *h, uint16_t packet_id, uint8_t *packet, uint32_t len, bool holds_quota)
    VURO_EXCLUDES(h->resend_mutex);
/* Stores a copy of packet in one allocation with its entry. */
int32_t resend_store_copy(Handle *h, uint16_t packet_id, const uint8_t *packet, uint32_t len,
                          bool holds_quota) VURO_EXCLUDES(h->resend_mutex);
/* A PUBACK: removes the oldest entry with the identifier and gives its unit
 * of the send quota back (up to the maximum), so a repeated or unknown
 * PUBACK cannot raise the quota. */
void resend_acknowledge(Handle *h, uint16_t packet_id) VURO_EXCLUDES(h->resend_mutex);
/* At teardown, when no other thread uses the handle. */
void resend_release_all(Handle *h);

/* ---- supervision (mqtt_process.cpp) -------------------------------------- */
/* Reconnect and heartbeat-loss handling at the start of vuro_mqtt_recv. */
int32_t supervise(Handle *h);
int32_t send_pingreq(Handle *h);

}  // namespace mqtt

#endif /* MQTT_INTERNAL_H */
