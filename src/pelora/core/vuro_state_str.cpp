// SPDX-License-Identifier: Apache-2.0
// Short English texts of the state codes of every cloud-connection layer. One
// table for all layers: the layers share the argument, memory and network codes,
// and where two layers gave one value two meanings the text names both.
#include <cstddef>

#include "vuro_core.h"
#include "vuro_dm.h"
#include "vuro_http.h"
#include "vuro_http2.h"
#include "vuro_mqtt.h"
#include "vuro_sysdep.h"

namespace {

// Turns a numeric result into a fixed English phrase by searching a constant table of code and
// text pairs. The lookup function walks the table from the top and hands back the text of the
// first row whose code equals its argument. A value without a row falls through to one of two
// fallback texts, chosen by its sign. The table is fixed at compile time and nothing here writes
// to it, so there is no set-up call to make first, and calls from several threads share only
// read-only data.
struct StateText {
    // Signed, and held exactly as the layers return it. Log lines show the negation, so a code
    // printed as -0x0109 is stored here as -265. A caller who passes the positive 265 instead
    // matches no row and gets the text for a count.
    int32_t code;
    // Points to a string literal, which lives as long as the program, so the row owns nothing and
    // nobody has to free it. Each row needs a real text: the lookup returns this pointer
    // unchecked, and a null here would go straight to the caller.
    const char *text;
};

// One row per distinct value, not per macro name. The connecting code -0x0313 and the time-out
// code -0x0315 are each used under a second name by another layer, so each has a single row with a
// text that fits both uses. A second row with an equal code would compile, but the search stops at
// the first and would never reach it. A new state code needs a row here, or it reads as unknown.
// The order of rows with different codes does not affect the result, and the array takes its size
// from the list, so no count has to be kept in step.
constexpr StateText kStateTexts[] = {
    {VURO_STATE_SUCCESS, "success"},
    // arguments and handle state
    {VURO_STATE_USER_INPUT_NULL_POINTER, "null argument"},
    {VURO_STATE_USER_INPUT_OUT_RANGE, "argument out of range"},
    {VURO_STATE_USER_INPUT_MISSING_PRODUCT_KEY, "missing product key"},
    {VURO_STATE_USER_INPUT_MISSING_DEVICE_NAME, "missing device name"},
    {VURO_STATE_USER_INPUT_MISSING_DEVICE_SECRET, "missing device secret"},
    {VURO_STATE_USER_INPUT_MISSING_HOST, "missing host"},
    {VURO_STATE_USER_INPUT_EXEC_DISABLED, "handle is being destroyed"},
    {VURO_STATE_USER_INPUT_JSON_VALUE_NOT_FOUND, "JSON key not found or value not terminated"},
    // memory and network
    {VURO_STATE_SYS_DEPEND_MALLOC_FAILED, "out of memory"},
    {VURO_STATE_SYS_DEPEND_NWK_INVALID_OPTION, "network option refused"},
    {VURO_STATE_SYS_DEPEND_NWK_EST_FAILED, "connection could not be established"},
    {VURO_STATE_SYS_DEPEND_NWK_CLOSED, "not connected"},
    {VURO_STATE_SYS_DEPEND_NWK_READ_LESSDATA, "receive incomplete within the time-out"},
    {VURO_STATE_SYS_DEPEND_NWK_WRITE_LESSDATA, "send incomplete within the time-out"},
    {VURO_STATE_SYS_DEPEND_NWK_INVALID_CRED, "network credential could not be set"},
    {VURO_STATE_SYS_DEPEND_NWK_SEND_ERR, "network send failed"},
    {VURO_STATE_SYS_DEPEND_NWK_RECV_ERR, "network receive failed"},
    // MQTT
    {VURO_STATE_MQTT_DIAG, "MQTT diagnostic record"},
    {VURO_STATE_MQTT_CONNACK_MALFORMED, "MQTT CONNACK malformed"},
    {VURO_STATE_MQTT_CONNACK_PROTOCOL, "MQTT connection refused: protocol version"},
    {VURO_STATE_MQTT_CONNACK_UNAVAILABLE, "MQTT connection refused: server unavailable"},
    {VURO_STATE_MQTT_CONNACK_BAD_LOGIN, "MQTT connection refused: bad user name or password"},
    {VURO_STATE_MQTT_CONNACK_NOT_AUTHORIZED, "MQTT connection refused: not authorized"},
    {VURO_STATE_MQTT_CONNACK_REFUSED, "MQTT connection refused"},
    {VURO_STATE_MQTT_PACKET_ID_PENDING, "MQTT packet identifier still in use"},
    {VURO_STATE_MQTT_TOPIC_INVALID, "MQTT topic invalid"},
    {VURO_STATE_MQTT_LOG_TOPIC, "MQTT topic (log)"},
    {VURO_STATE_MQTT_LOG_HEXDUMP, "MQTT packet dump (log)"},
    {VURO_STATE_MQTT_CONNECT_SUCCESS, "MQTT connected"},
    {VURO_STATE_MQTT_MALFORMED_LENGTH, "MQTT remaining length malformed"},
    {VURO_STATE_MQTT_BODY_TIMEOUT, "MQTT packet body not received within the time-out"},
    {VURO_STATE_MQTT_PACKET_TYPE, "MQTT unexpected packet type"},
    {VURO_STATE_MQTT_SUBACK_REFUSED, "MQTT subscription refused"},
    {VURO_STATE_MQTT_SUBACK_OTHER, "MQTT subscription granted with another QoS"},
    {VURO_STATE_MQTT_DEINIT_TIMEOUT, "MQTT handle destruction timed out"},
    {VURO_STATE_MQTT_LOG_CONNECT, "connecting (MQTT or HTTP/2)"},
    {VURO_STATE_MQTT_LOG_RECONNECTING, "MQTT reconnecting"},
    {VURO_STATE_PORT_NETWORK_CONNECT_TIMEOUT, "time-out (MQTT keep-alive or network connect)"},
    {VURO_STATE_MQTT_LOG_DISCONNECT, "MQTT disconnected"},
    {VURO_STATE_MQTT_LOG_USERNAME, "MQTT user name (log)"},
    {VURO_STATE_MQTT_LOG_PSK_ID, "MQTT pre-shared-key identity (log)"},
    {VURO_STATE_MQTT_TOPIC_TOO_LONG, "MQTT topic too long"},
    {VURO_STATE_MQTT_PAYLOAD_TOO_LONG, "MQTT payload too long"},
    {VURO_STATE_MQTT_LOG_BACKUP_IP, "MQTT backup IP in use (log)"},
    {VURO_STATE_MQTT_PINGRESP_MALFORMED, "MQTT PINGRESP malformed"},
    {VURO_STATE_MQTT_PUBLISH_MALFORMED, "MQTT PUBLISH malformed"},
    {VURO_STATE_MQTT_PUBACK_MALFORMED, "MQTT PUBACK malformed"},
    {VURO_STATE_MQTT_PROP_UNKNOWN, "MQTT 5.0 property unknown"},
    {VURO_STATE_MQTT_NOT_V5, "MQTT 5.0 feature used on an MQTT 3.1.1 connection"},
    {VURO_STATE_MQTT_USER_PROP_NO_DATA, "MQTT 5.0 user property without data"},
    {VURO_STATE_MQTT_USER_PROP_TOO_LONG, "MQTT 5.0 user property too long"},
    {VURO_STATE_MQTT_PACKET_TOO_LARGE, "MQTT packet larger than the server accepts"},
    {VURO_STATE_MQTT_NO_SEND_QUOTA, "MQTT 5.0 send quota used up"},
    {VURO_STATE_MQTT_SUB_ID_TOO_LARGE, "MQTT 5.0 subscription identifier too large"},
    {VURO_STATE_MQTT_PROP_TOO_LONG, "MQTT 5.0 properties too long"},
    {VURO_STATE_MQTT_LOG_HOST, "MQTT host (log)"},
    {VURO_STATE_MQTT_RECV_PACKET_TOO_LARGE, "MQTT packet from the server above the receive maximum"},
    // HTTP device client
    {VURO_STATE_HTTP_STATUS_LINE_INVALID, "HTTP status line malformed"},
    {VURO_STATE_HTTP_READ_BODY_FINISHED, "HTTP body complete"},
    {VURO_STATE_HTTP_DEINIT_TIMEOUT, "HTTP handle destruction timed out"},
    {VURO_STATE_HTTP_AUTH_CODE_FAILED, "HTTP authentication refused"},
    {VURO_STATE_HTTP_AUTH_NOT_FINISHED, "HTTP authentication response incomplete"},
    {VURO_STATE_HTTP_AUTH_TOKEN_FAILED, "HTTP authentication response without token"},
    {VURO_STATE_HTTP_NEED_AUTH, "HTTP token needed: authenticate first"},
    {VURO_STATE_HTTP_RECV_NOT_FINISHED, "HTTP response incomplete within the time-out"},
    {VURO_STATE_HTTP_HEADER_BUFFER_TOO_SHORT, "HTTP header line too long"},
    {VURO_STATE_HTTP_HEADER_INVALID, "HTTP header incomplete within the time-out"},
    {VURO_STATE_HTTP_LOG_SEND_HEADER, "HTTP request header (log)"},
    {VURO_STATE_HTTP_LOG_SEND_CONTENT, "HTTP request body (log)"},
    {VURO_STATE_HTTP_LOG_RECV_HEADER, "HTTP response header (log)"},
    {VURO_STATE_HTTP_LOG_RECV_CONTENT, "HTTP response body (log)"},
    {VURO_STATE_HTTP_LOG_DISCONNECT, "HTTP connection dropped after a network error"},
    {VURO_STATE_HTTP_LOG_AUTH, "HTTP authentication response (log)"},
    {VURO_STATE_HTTP_AUTH_NOT_EXPECTED, "HTTP authentication response body missing or incomplete"},
    {VURO_STATE_HTTP_NO_BODY_LENGTH, "HTTP response without body length"},
    // thing model
    {VURO_STATE_DM_DIAG, "thing-model diagnostic record"},
    {VURO_STATE_DM_NO_EVENT_ID, "thing-model message without event id"},
    {VURO_STATE_DM_NO_SERVICE_ID, "thing-model message without service id"},
    {VURO_STATE_DM_NO_RRPC_ID, "thing-model message without rrpc id"},
    {VURO_STATE_DM_NO_PARAMS, "thing-model message without params"},
    {VURO_STATE_DM_NO_DATA, "thing-model message without data"},
    {VURO_STATE_DM_TOPIC_LEVEL, "thing-model topic has too few levels"},
    {VURO_STATE_DM_NO_MQTT_HANDLE, "thing-model handle has no MQTT handle"},
    {VURO_STATE_DM_LOG_RECV, "thing-model message received (log)"},
    {VURO_STATE_DM_LOG_PARSE_FAILED, "thing-model message could not be parsed"},
    // system port and TLS
    {VURO_STATE_PORT_INPUT_NULL_POINTER, "port: null argument"},
    {VURO_STATE_PORT_INPUT_OUT_RANGE, "port: option out of range"},
    {VURO_STATE_PORT_MALLOC_FAILED, "out of memory (port)"},
    {VURO_STATE_PORT_MISSING_HOST, "port: no host set"},
    {VURO_STATE_PORT_TCP_SERVER_NOT_SUPPORTED, "port: TCP server sockets not supported"},
    {VURO_STATE_PORT_UNKNOWN_SOCKET_TYPE, "port: unknown socket type"},
    {VURO_STATE_PORT_NETWORK_DNS_FAILED, "host name resolution failed"},
    {VURO_STATE_PORT_NETWORK_SOCKET_FAILED, "socket creation failed"},
    {VURO_STATE_PORT_NETWORK_REUSEADDR_FAILED, "SO_REUSEADDR could not be set"},
    {VURO_STATE_PORT_NETWORK_BIND_FAILED, "bind failed"},
    {VURO_STATE_PORT_NETWORK_CONNECT_FAILED, "connect failed"},
    {VURO_STATE_PORT_NETWORK_SELECT_FAILED, "select failed"},
    {VURO_STATE_PORT_NETWORK_SEND_FAILED, "send failed"},
    {VURO_STATE_PORT_NETWORK_RECV_FAILED, "receive failed"},
    {VURO_STATE_PORT_NETWORK_SEND_CLOSED, "connection took no data"},
    {VURO_STATE_PORT_NETWORK_RECV_CLOSED, "peer closed the connection"},
    {VURO_STATE_PORT_TLS_INVALID_CRED_OPTION, "TLS: unsupported security option"},
    {VURO_STATE_PORT_TLS_INVALID_MAX_FRAGMENT, "TLS: maximum fragment length is 0"},
    {VURO_STATE_PORT_TLS_INVALID_SERVER_CERT, "TLS: CA certificate missing or not parsable"},
    {VURO_STATE_PORT_TLS_INVALID_CLIENT_CERT, "TLS: client certificate refused"},
    {VURO_STATE_PORT_TLS_INVALID_CLIENT_KEY, "TLS: client key not parsable"},
    {VURO_STATE_PORT_TLS_INVALID_RECORD, "TLS: invalid record"},
    {VURO_STATE_PORT_TLS_RECV_FAILED, "TLS receive failed"},
    {VURO_STATE_PORT_TLS_SEND_FAILED, "TLS send failed"},
    {VURO_STATE_PORT_TLS_RECV_CLOSED, "TLS: peer closed the connection (receive)"},
    {VURO_STATE_PORT_TLS_SEND_CLOSED, "TLS: peer closed the connection (send)"},
    {VURO_STATE_PORT_TLS_CONFIG_PSK_FAILED, "TLS: pre-shared key could not be configured"},
    {VURO_STATE_PORT_TLS_HANDSHAKE_FAILED, "TLS handshake failed"},
    {VURO_STATE_PORT_NETWORK_ABORTED, "network set-up stopped by its caller"},
    {VURO_STATE_PORT_TLS_LOG, "TLS adapter (log)"},
    // HTTP/2
    {VURO_STATE_HTTP2_MISSING_CONFIG, "HTTP/2: product key, device name or device secret missing"},
    {VURO_STATE_HTTP2_MISSING_CRED, "HTTP/2: no credential set"},
    {VURO_STATE_HTTP2_UNSUPPORT_CRED, "HTTP/2: credential not in certificate mode"},
    {VURO_STATE_HTTP2_RSP_TIMEOUT, "HTTP/2: no response within the time-out"},
    {VURO_STATE_HTTP2_STATUS_NOT_OK, "HTTP/2: response status not 200"},
    {VURO_STATE_HTTP2_FILE_PARAM_MISSING, "HTTP/2: file name or upload id missing"},
    {VURO_STATE_HTTP2_RECV_FAILED, "HTTP/2: receive failed"},
    {VURO_STATE_HTTP2_CONN_GONE, "HTTP/2: connection lost"},
    {VURO_STATE_HTTP2_PATH_TOO_LONG, "HTTP/2: path or client id too long"},
    {VURO_STATE_HTTP2_STREAM_RESET, "HTTP/2: stream closed before its answer (reset or refused)"},
    {VURO_STATE_HTTP2_SESSION_FAILED, "HTTP/2: session failed"},
    {VURO_STATE_HTTP2_UPLOAD_DEADLINE, "HTTP/2: upload not done within its total deadline"},
};

}  // namespace

// Accepts any 32-bit value and has no failure result of its own, so the result of a call can be
// passed in without checking it first. It takes no lock and allocates nothing, which lets it run
// inside log hooks and error paths, out-of-memory ones included. Callers share the returned
// literal and must neither change nor free it. The C linkage matches the declaration in the
// header, so C code can link to it as well.
extern "C" const char *vuro_state_str(int32_t code) {
    // A plain scan from the first row, because the rows are grouped by layer and nothing keeps
    // them sorted by value; a binary search would first need an ordering rule for the table.
    // Success is the first row and is found at once, while a positive count is compared with the
    // whole table before it falls through.
    for (const StateText &s : kStateTexts) {
        // The match is exact, with no ranges or masks. For -0x0109 the first seven rows differ and
        // the eighth gives "handle is being destroyed".
        if (s.code == code) return s.text;
    }
    // Reached only when no row matched. A result of 7 gives "success (count)", while -0x0103,
    // which lies in the argument range but has no row, gives "unknown state code". The base values
    // -0x0100 and -0x0200 have no rows under their names either. Zero relies on its table row:
    // without it, the test for a value above 0 would fail and success would be reported as
    // unknown.
    return code > 0 ? "success (count)" : "unknown state code";
}
