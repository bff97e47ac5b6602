/* SPDX-License-Identifier: Apache-2.0 */
/*
 * tarsio-sdk public interface: configuration and user records, start/stop,
 * user-database callbacks and recognition-result reporting.
 *
 * Ownership: the configuration record and everything it points to belong to
 * the application and must stay valid and unchanged until ovra_tg_deinit()
 * has returned. The user record handed to the add-user callback belongs to
 * the SDK and is valid only during the call.
 */
#ifndef TARSIO_SDK_H
#define TARSIO_SDK_H

#include <semaphore.h>
#include <stdint.h>

#include "tarsio_version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Results of ovra_tg_init. */
#define OVRA_TG_RUNNING 1
#define OVRA_TG_FAILED (-1)
#define OVRA_TG_INVALID_CONFIG (-2)

/* Log settings of the configuration record. */
typedef struct {
    int32_t lvl;             /* threshold 0-3: DEBUG, INFO, WARN, ERROR */
    int32_t dst;             /* 0 console only, 1 console and log files */
    char *log_path;          /* log files go to its subdirectory "log" */
    int32_t max_size_log_mb; /* budget of all log files; each file at most 1 MB */
} ovra_tg_log_config_t;

typedef struct {
    uint8_t public_instance;  /* 0 or 1 */
    char *mqtt_url;           /* MQTT endpoint host; required */
    char *http2_url;          /* HTTP/2 file-store host; required */
    char *product_key;        /* required */
    char *product_credential; /* 16 letters and digits; carried only */
    char *device_name;        /* required */
    char *device_secret;      /* signs the device's logins only; required */
    char *data_path;          /* directory of the group store files; required */
    int32_t force_resync;     /* non-zero: every listed picture is handed over again */
    ovra_tg_log_config_t cfg_log;
    void *mqtt_handle; /* adapter mode: the application's connected MQTT handle */
    void *dm_handle;   /* adapter mode: its thing-model handle */
} ovra_tg_config_t;

typedef struct {
    char face_id[64];     /* NUL-terminated, at most 63 characters */
    char user_info[1024]; /* NUL-terminated, at most 1023 characters */
    int32_t pic_flag;     /* 1 for every record the sync job hands over */
    int32_t pic_len;      /* picture bytes; 0 when features are given */
    uint8_t *pic;         /* picture followed by one NUL byte, or null */
    char **features;      /* feature strings, or null */
    int32_t feature_num;
} ovra_user_info_t;

typedef struct {
    char device_id[32];   /* capturing device; first part of the upload name */
    uint64_t time_msec;   /* ms since the epoch; required for history results */
    uint32_t is_realtime; /* 1 realtime event, 0 history post */
    int32_t is_matched;   /* 1 matched ("OnMatched"), else detected ("OnDetect") */
    char user_pic_id[64]; /* matched user picture id */
    char user_info[256];  /* matched user's information text */
    int32_t similarity;
    uint32_t pic_len;
    uint8_t *pic;   /* captured picture, owned by the application */
    char *pic_name; /* last part of the upload file name */
} ovra_match_result_t;

/* Built-in root CA certificate (PEM text with CR LF line ends), the only trust
 * anchor of the SDK's TLS connections; an adapter connection passes it too. */
extern const char *kor_tg_ca_cert;

/*
 * The application's face-database callbacks. All three run on the sync job's
 * thread (one job at a time, so never concurrently with each other), while
 * the MQTT threads and the application's own threads go on; they may block
 * (each blocked call holds up only the sync job).
 *
 * add: the record and its buffers belong to the SDK and are valid only during
 *      the call; copy what you keep. Returns 0 or -1 when the face was taken
 *      (both count as accepted: the face goes to the store's success list),
 *      any other value when it was refused (it goes to the failed list and is
 *      offered again by the next order).
 * delete: face_id is valid only during the call. 0 deleted (the face leaves
 *      the store); any other value is logged and the face stays in the store.
 * delete all: called when the order clears every group; the result is logged
 *      only (the groups' store files are removed either way).
 */
typedef int (*ovra_add_user_cb_t)(ovra_user_info_t *user_info);
typedef int (*ovra_delete_user_cb_t)(char *face_id);
typedef int (*ovra_delete_all_cb_t)(void);

/*
 * Starts the SDK in adapter mode: validates the record, starts the logger and
 * the group store, and takes over mqtt_handle/dm_handle. Returns 1 running
 * (also when already running), -2 invalid record, -1 start failure (clean up
 * with ovra_tg_deinit after stopping the connection).
 */
int32_t ovra_tg_init(ovra_tg_config_t *config);

/*
 * Adapter mode: the application owns the cloud connection (vuro_mqtt.h,
 * vuro_dm.h, vuro_sysdep.h) and, besides its two MQTT threads (one calling
 * vuro_mqtt_process about once a second, one calling vuro_mqtt_recv), runs a
 * loop thread whose start and end it signals on this semaphore:
 *
 *   1. connect, start the MQTT threads, then sem_init(&g_sem_tarsio_loop, 0, 0)
 *      and start the loop thread (detached);
 *   2. the loop thread calls sem_post(&g_sem_tarsio_loop) once when it starts,
 *      runs while the connection runs, and calls sem_post(&g_sem_tarsio_loop)
 *      once more as its last step;
 *   3. the application waits for the first post (sem_wait, repeated on EINTR),
 *      puts both handles into the configuration record and calls
 *      ovra_tg_init(); its thing-model receive handler answers the cloud's
 *      service calls with service_event_handler();
 *   4. to stop: end the connection first (disconnect, vuro_dm_deinit,
 *      vuro_mqtt_deinit, join the MQTT threads, let the loop thread end), then
 *      call ovra_tg_deinit(), which waits for the loop thread's last post and
 *      destroys the semaphore. In the other order ovra_tg_deinit() waits
 *      forever. The SDK registers itself on the MQTT handle and forgets both
 *      handles when it is destroyed (after its calls in progress ended), so
 *      upload_match_result calls racing the teardown fail cleanly (or, with
 *      the outbox on, are kept in it).
 *
 * In standalone mode (singleton_tg_init) the SDK's own loop thread posts it;
 * the application does not touch it.
 */
extern sem_t g_sem_tarsio_loop;

/* Takes over the record's handles: 1, or -1 when either handle is null. */
int32_t adapter_tg_init(ovra_tg_config_t *config);

/*
 * Stops the SDK: waits until the connection's loop thread has posted its end,
 * then closes the logger. Stop the connection first or this call waits forever.
 */
void ovra_tg_deinit(void);

/*
 * Wipes the TLS sessions kept for resuming handshakes, master secrets
 * included: those of the cloud connections (vuro_sysdep_flush_tls_sessions)
 * and those of the order and picture downloads. Later connections run a full
 * handshake once. ovra_tg_deinit does it; call it yourself when saved secrets
 * must not stay in memory before that. Any thread, any time; connections
 * already established are not affected.
 */
void ovra_tg_flush_tls_sessions(void);

/*
 * Standalone mode: the SDK opens the cloud connection itself (TLS to
 * mqtt_url, its own MQTT threads and loop thread) and answers the cloud's
 * service calls. The sequence for an application:
 *   1. register_add_user / register_delete_user / register_delete_all;
 *   2. singleton_tg_init(&config) with mqtt_handle and dm_handle null: it
 *      validates the record and prepares the logger and the group store as
 *      ovra_tg_init does, then connects. 1 running, -1 failure (nothing left
 *      running; retry later);
 *   3. upload_match_result as needed;
 *   4. pelora_deinit() to close the connection, then ovra_tg_deinit().
 * Do not call ovra_tg_init in this mode.
 */
int32_t singleton_tg_init(ovra_tg_config_t *config);

/* Standalone connection alone (singleton_tg_init calls it): 0 connected with
 * its threads running, -1 failure. */
int32_t pelora_init(ovra_tg_config_t *config);

/* Closes the standalone connection: stops and joins its threads, then
 * releases the handles. 0, or -1 when a step failed (all is released anyway). */
int32_t pelora_deinit(void);

/*
 * Lets the sync job fetch orders and face pictures over plain http, and from
 * URLs without a scheme (which mean plain http). Off by default: an order or
 * picture URL that is not https:// (in any case) is then refused and counts
 * as a failed download, because a face fetched in clear can be chosen by
 * anyone on the network path. Meant for a lab without TLS. Any thread, any
 * time; the next download follows it. allow: non-zero on, 0 off.
 */
void ovra_tg_set_plain_http(int32_t allow);

/* Callback registration; allowed before or after ovra_tg_init. */
void register_add_user(ovra_add_user_cb_t callback);
void register_delete_user(ovra_delete_user_cb_t callback);
void register_delete_all(ovra_delete_all_cb_t callback);

/*
 * Uploads the result's picture over HTTP/2 and posts the result: an
 * "OnMatched"/"OnDetect" event when is_realtime is 1, a history post when 0.
 * Call it from any application thread once the SDK runs. It blocks for the
 * whole upload (its own HTTP/2 connection, up to the upload's time-outs) and
 * the publish; it may run while a sync job runs and from several threads at
 * once. The record and its picture stay the application's. 0 reported, -1 not
 * (not running, invalid record, upload or publish failed). "Reported" means
 * handed to the MQTT client at QoS 0, not received by the cloud; for that
 * promise switch the outbox on (tarsio_outbox_enable below), with which this
 * call only writes the result to the outbox and returns (0 written, -1 not).
 * Calls in progress when the connection is torn down fail cleanly.
 */
int32_t upload_match_result(ovra_match_result_t *result);

/*
 * Guaranteed result delivery (opt-in): a store-and-forward outbox.
 *
 * Without it, upload_match_result hands the event to the MQTT client at QoS 0:
 * a 0 means "handed over", and a result sent on a link that has just died is
 * lost without notice. With it, upload_match_result returns 0 once the result
 * (its record and picture bytes) is written to the outbox directory and
 * fsynced; a delivery thread of the SDK then sends the queued results, oldest
 * first, whenever the connection is up: the picture upload (its CRC-64
 * checked), then the event or history post at QoS 1. A result leaves the
 * outbox only after the cloud's PUBACK. A realtime result that could not go
 * out within a few seconds of the call is sent as a history post carrying the
 * time of the call. Every result keeps one message id (the post's "id") on
 * every resend, across restarts too, so the cloud can drop duplicates:
 * delivery is at least once.
 *
 * A QoS 1 post without PUBACK within 10 s marks the link dead: the
 * connection is closed and the MQTT receive loop reconnects.
 *
 * Durability: entries are written to a temporary file, fsynced, renamed and
 * the directory fsynced, so a result acknowledged with 0 survives a power
 * cut or kill -9 at any moment. An entry that cannot be read back whole
 * (damaged storage) is moved to the subdirectory "damaged", counted, and
 * never blocks the queue.
 *
 * Full policy: the entries never take more than max_mb MiB. A result that
 * does not fit is refused: upload_match_result returns -1 (the application
 * keeps it or drops it), the refusal is counted in `dropped` and logged at
 * WARN. Results already acknowledged are never evicted.
 *
 * tarsio_outbox_enable: call before ovra_tg_init / singleton_tg_init, from
 * one thread, not while the SDK runs. `dir` is created when missing (its
 * parent must exist); the text is copied. Results left from an earlier run
 * are delivered after the start. 0, or -1 (null or empty dir, max_mb 0, the
 * SDK running, the directory not usable). Blocks for the directory scan.
 * The outbox stays enabled for the process; the delivery thread runs from
 * the start to ovra_tg_deinit, which stops it (waiting at most for the step
 * in progress: one bounded upload or publish).
 */
typedef struct {
    uint32_t queued;       /* results in the outbox, not yet acknowledged by the cloud */
    uint64_t queued_bytes; /* bytes their entries take */
    uint32_t delivered;    /* acknowledged by the cloud (PUBACK) since enabling */
    uint32_t dropped;      /* refused because the outbox was full */
    uint32_t damaged;      /* unreadable entries moved aside */
} tarsio_outbox_stats_t;

int32_t tarsio_outbox_enable(const char *dir, uint32_t max_mb);

/* Copies the counters into *out. Any thread, at any time; does not block
 * beyond a short lock. 0, or -1 (null out, outbox not enabled). */
int32_t tarsio_outbox_stats(tarsio_outbox_stats_t *out);

/*
 * Answers one cloud service call. Adapter-mode applications call it from their
 * thing-model receive handler, that is on the MQTT receive thread (the
 * standalone connection does the same on its own receive thread); it does not
 * block: a sync order starts a detached job thread and returns at once. Set *response to null and
 * *response_len to 0 before the call. 0: handled, and when the service has an
 * answer *response holds it (heap text, release it with free after sending it
 * as the synchronous service reply with code 200); -1: not handled (no id,
 * params not a JSON object, out of memory); release *response if set.
 */
int32_t service_event_handler(int32_t service_id_len, const char *service_id, int32_t request_len,
                              const char *request, char **response, int32_t *response_len);

#ifdef __cplusplus
}
#endif

#endif /* TARSIO_SDK_H */
