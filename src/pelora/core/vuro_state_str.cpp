// SPDX-License-Identifier: Apache-2.0
// Short English texts of the state codes of every cloud-connection layer. One
// table for all layers: the layers share the argument, memory and network codes,
// and where two layers gave one value two meanings the text names both.
#include <cstddef>

#include "vuro_core.h"

namespace {

struct StateText {
    int32_t code;
    const char *text;
};

constexpr StateText kStateTexts[] = {
    {0, "success"},
    // arguments and handle state
    {-0x0101, "null argument"},
    {-0x0102, "argument out of range"},
    {-0x0104, "missing product key"},
    {-0x0105, "missing device name"},
    {-0x0106, "missing device secret"},
    {-0x0108, "missing host"},
    {-0x0109, "handle is being destroyed"},
    {-0x010A, "JSON key not found or value not terminated"},
    // memory and network
    {-0x0201, "out of memory"},
    {-0x0202, "network option refused"},
    {-0x0203, "connection could not be established"},
    {-0x0204, "not connected"},
    {-0x0205, "receive incomplete within the time-out"},
    {-0x0206, "send incomplete within the time-out"},
    {-0x0208, "network credential could not be set"},
    {-0x0209, "network send failed"},
    {-0x020A, "network receive failed"},
    // MQTT
    {-0x0300, "MQTT diagnostic record"},
    {-0x0301, "MQTT CONNACK malformed"},
    {-0x0302, "MQTT connection refused: protocol version"},
    {-0x0303, "MQTT connection refused: server unavailable"},
    {-0x0304, "MQTT connection refused: bad user name or password"},
    {-0x0305, "MQTT connection refused: not authorized"},
    {-0x0306, "MQTT connection refused"},
    {-0x0307, "MQTT packet identifier still in use"},
    {-0x0308, "MQTT topic invalid"},
    {-0x0309, "MQTT topic (log)"},
    {-0x030A, "MQTT packet dump (log)"},
    {-0x030B, "MQTT connected"},
    {-0x030C, "MQTT remaining length malformed"},
    {-0x030D, "MQTT packet body not received within the time-out"},
    {-0x030E, "MQTT unexpected packet type"},
    {-0x030F, "MQTT subscription refused"},
    {-0x0310, "MQTT subscription granted with another QoS"},
    {-0x0312, "MQTT handle destruction timed out"},
    {-0x0313, "connecting (MQTT or HTTP/2)"},
    {-0x0314, "MQTT reconnecting"},
    {-0x0315, "time-out (MQTT keep-alive or network connect)"},
    {-0x0316, "MQTT disconnected"},
    {-0x0317, "MQTT user name (log)"},
    {-0x031A, "MQTT pre-shared-key identity (log)"},
    {-0x031B, "MQTT topic too long"},
    {-0x031C, "MQTT payload too long"},
    {-0x031D, "MQTT backup IP in use (log)"},
    {-0x031E, "MQTT PINGRESP malformed"},
    {-0x031F, "MQTT PUBLISH malformed"},
    {-0x0320, "MQTT PUBACK malformed"},
    {-0x0321, "MQTT 5.0 property unknown"},
    {-0x0322, "MQTT 5.0 feature used on an MQTT 3.1.1 connection"},
    {-0x0324, "MQTT 5.0 user property without data"},
    {-0x0325, "MQTT 5.0 user property too long"},
    {-0x0326, "MQTT packet larger than the server accepts"},
    {-0x0327, "MQTT 5.0 send quota used up"},
    {-0x0328, "MQTT 5.0 subscription identifier too large"},
    {-0x0329, "MQTT 5.0 properties too long"},
    {-0x032A, "MQTT host (log)"},
    {-0x032B, "MQTT packet from the server above the receive maximum"},
    // HTTP device client
    {-0x0401, "HTTP status line malformed"},
    {-0x0402, "HTTP body complete"},
    {-0x0403, "HTTP handle destruction timed out"},
    {-0x0404, "HTTP authentication refused"},
    {-0x0405, "HTTP authentication response incomplete"},
    {-0x0406, "HTTP authentication response without token"},
    {-0x0407, "HTTP token needed: authenticate first"},
    {-0x0408, "HTTP response incomplete within the time-out"},
    {-0x0409, "HTTP header line too long"},
    {-0x040A, "HTTP header incomplete within the time-out"},
    {-0x040B, "HTTP request header (log)"},
    {-0x040C, "HTTP request body (log)"},
    {-0x040D, "HTTP response header (log)"},
    {-0x040E, "HTTP response body (log)"},
    {-0x040F, "HTTP connection dropped after a network error"},
    {-0x0410, "HTTP authentication response (log)"},
    {-0x0411, "HTTP authentication response body missing or incomplete"},
    {-0x0412, "HTTP response without body length"},
    // thing model
    {-0x0A00, "thing-model diagnostic record"},
    {-0x0A01, "thing-model message without event id"},
    {-0x0A02, "thing-model message without service id"},
    {-0x0A03, "thing-model message without rrpc id"},
    {-0x0A04, "thing-model message without params"},
    {-0x0A05, "thing-model message without data"},
    {-0x0A06, "thing-model topic has too few levels"},
    {-0x0A07, "thing-model handle has no MQTT handle"},
    {-0x0A08, "thing-model message received (log)"},
    {-0x0A09, "thing-model message could not be parsed"},
    // system port and TLS
    {-0x0F01, "port: null argument"},
    {-0x0F02, "port: option out of range"},
    {-0x0F03, "out of memory (port)"},
    {-0x0F04, "port: no host set"},
    {-0x0F06, "port: TCP server sockets not supported"},
    {-0x0F0A, "port: unknown socket type"},
    {-0x0F0B, "host name resolution failed"},
    {-0x0F0C, "socket creation failed"},
    {-0x0F0D, "SO_REUSEADDR could not be set"},
    {-0x0F0E, "bind failed"},
    {-0x0F10, "connect failed"},
    {-0x0F11, "select failed"},
    {-0x0F12, "send failed"},
    {-0x0F13, "receive failed"},
    {-0x0F14, "connection took no data"},
    {-0x0F15, "peer closed the connection"},
    {-0x0F16, "TLS: unsupported security option"},
    {-0x0F17, "TLS: maximum fragment length is 0"},
    {-0x0F18, "TLS: CA certificate missing or not parsable"},
    {-0x0F19, "TLS: client certificate refused"},
    {-0x0F1A, "TLS: client key not parsable"},
    {-0x0F1D, "TLS: invalid record"},
    {-0x0F1E, "TLS receive failed"},
    {-0x0F1F, "TLS send failed"},
    {-0x0F20, "TLS: peer closed the connection (receive)"},
    {-0x0F21, "TLS: peer closed the connection (send)"},
    {-0x0F22, "TLS: pre-shared key could not be configured"},
    {-0x0F23, "TLS handshake failed"},
    {-0x0F24, "network set-up stopped by its caller"},
    {-0x1000, "TLS adapter (log)"},
    // HTTP/2
    {-0x1E01, "HTTP/2: product key, device name or device secret missing"},
    {-0x1E02, "HTTP/2: no credential set"},
    {-0x1E03, "HTTP/2: credential not in certificate mode"},
    {-0x1E05, "HTTP/2: no response within the time-out"},
    {-0x1E06, "HTTP/2: response status not 200"},
    {-0x1E07, "HTTP/2: file name or upload id missing"},
    {-0x1E09, "HTTP/2: receive failed"},
    {-0x1E0A, "HTTP/2: connection lost"},
    {-0x1E0B, "HTTP/2: path or client id too long"},
    {-0x1E0C, "HTTP/2: stream closed before its answer (reset or refused)"},
    {-0x1E0D, "HTTP/2: session failed"},
    {-0x1E0E, "HTTP/2: upload not done within its total deadline"},
};

}  // namespace

extern "C" const char *vuro_state_str(int32_t code) {
    for (const StateText &s : kStateTexts) {
        if (s.code == code) return s.text;
    }
    return code > 0 ? "success (count)" : "unknown state code";
}
