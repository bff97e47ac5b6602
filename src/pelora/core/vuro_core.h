/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Public items of the cloud-connection core: the state-log hook, the
 * diagnostic callback and the state codes shared by every layer.
 *
 * Results of the cloud-connection layers: 0 or a positive count on success,
 * a negative state code on failure. The codes every layer shares (-0x01xx
 * arguments and handle state, -0x02xx memory and network) are defined here,
 * once (with the two codes of the MQTT range that other layers use too);
 * each layer's header defines only its own, named VURO_STATE_<LAYER>_*: -0x03xx
 * MQTT (vuro_mqtt.h), -0x04xx HTTP (vuro_http.h), -0x0Axx thing-model
 * (vuro_dm.h), -0x0Fxx system port and TLS (vuro_sysdep.h), -0x1Exx HTTP/2
 * (vuro_http2.h). Log lines print a code as "-0x%04X" of its negation.
 */
#ifndef VURO_CORE_H
#define VURO_CORE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VURO_STATE_SUCCESS 0

/* ---- Arguments and handle state ---- */
#define VURO_STATE_USER_INPUT_BASE (-0x0100)
#define VURO_STATE_USER_INPUT_NULL_POINTER (-0x0101)          /* a required argument is null */
#define VURO_STATE_USER_INPUT_OUT_RANGE (-0x0102)             /* an argument is out of range */
#define VURO_STATE_USER_INPUT_MISSING_PRODUCT_KEY (-0x0104)   /* no product key */
#define VURO_STATE_USER_INPUT_MISSING_DEVICE_NAME (-0x0105)   /* no device name */
#define VURO_STATE_USER_INPUT_MISSING_DEVICE_SECRET (-0x0106) /* no device secret */
#define VURO_STATE_USER_INPUT_MISSING_HOST (-0x0108)          /* no host */
#define VURO_STATE_USER_INPUT_EXEC_DISABLED (-0x0109)         /* the handle is being destroyed */
#define VURO_STATE_USER_INPUT_JSON_VALUE_NOT_FOUND (-0x010A)  /* key not found or value not terminated */

/* ---- Memory and network ---- */
#define VURO_STATE_SYS_DEPEND_BASE (-0x0200)
#define VURO_STATE_SYS_DEPEND_MALLOC_FAILED (-0x0201)      /* out of memory */
#define VURO_STATE_SYS_DEPEND_NWK_INVALID_OPTION (-0x0202) /* a network option was refused */
#define VURO_STATE_SYS_DEPEND_NWK_EST_FAILED (-0x0203)     /* connection could not be established */
#define VURO_STATE_SYS_DEPEND_NWK_CLOSED (-0x0204)         /* no network connection is open */
#define VURO_STATE_SYS_DEPEND_NWK_READ_LESSDATA (-0x0205)  /* read incomplete within the time-out */
#define VURO_STATE_SYS_DEPEND_NWK_WRITE_LESSDATA (-0x0206) /* write incomplete within the time-out */
#define VURO_STATE_SYS_DEPEND_NWK_INVALID_CRED (-0x0208)   /* network credentials could not be set */
#define VURO_STATE_SYS_DEPEND_NWK_SEND_ERR (-0x0209)       /* network send failed */
#define VURO_STATE_SYS_DEPEND_NWK_RECV_ERR (-0x020A)       /* network receive failed */

/* ---- Two codes of the MQTT range that other layers use too ---- */
/* Core-log code of the connect messages: the MQTT client's, and the HTTP/2
 * client's connecting message (VURO_STATE_HTTP2_CONNECTING). */
#define VURO_STATE_MQTT_LOG_CONNECT (-0x0313)
/* A network connect did not complete within the connect time-out: the port's
 * result, which every layer's connect passes through. The MQTT client also
 * logs its send and receive time-outs under this value
 * (VURO_STATE_MQTT_LOG_TIMEOUT). */
#define VURO_STATE_PORT_NETWORK_CONNECT_TIMEOUT (-0x0315)

/*
 * A short English text for a state code of any layer (the codes of this
 * header, vuro_sysdep.h, vuro_mqtt.h, vuro_dm.h, vuro_http.h, vuro_http2.h and
 * those the state-log hook reports), for log lines and user interfaces:
 * "unknown state code" for a negative code no layer defines, "success" for 0
 * and "success (count)" for a positive result. The text is static; never null.
 */
const char *vuro_state_str(int32_t code);

/*
 * State-log hook: receives every core-log line (at most 160 characters, plus
 * "\r\n" when cut) with its state code. Called from any thread; the result is
 * ignored.
 */
typedef int32_t (*vuro_state_logcb_t)(int32_t state_code, const char *message);

/* Installs the process-wide state-log hook (null removes it); any thread, does not block. Returns 0. */
int32_t vuro_state_set_logcb(vuro_state_logcb_t logcb);

/*
 * Diagnostic callback: context given to core_diag_set_cb, the core log's time
 * stamp in ms, the record's code, its bytes and their count.
 */
typedef void (*vuro_diag_cb_t)(void *diag_handle, uint64_t timestamp, int32_t code, uint8_t *data,
                               uint32_t data_len);

/* Installs the diagnostic callback and its context; a null callback restores the default (drop).
 * Any thread; the callback runs on the thread that reports a record. */
void core_diag_set_cb(void *diag_handle, vuro_diag_cb_t diag_cb);

#ifdef __cplusplus
}
#endif

#endif /* VURO_CORE_H */
