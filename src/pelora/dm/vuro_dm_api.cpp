// SPDX-License-Identifier: Apache-2.0
// Thing-model request/reply layer: typed records <-> topics and JSON envelopes.
#include <cstring>
#include <initializer_list>

#include "core_global.h"
#include "core_log.h"
#include "core_mqtt.h"
#include "core_string.h"
#include "core_sync.h"
#include "vuro_dm.h"
#include "vuro_mqtt.h"
#include "vuro_sysdep.h"

namespace {

using vuro_core::TableBuffer;

constexpr const char *kModule = "dm";

// State behind the opaque handle of the public calls. The MQTT handle is borrowed: vuro_dm_setopt
// stores it, the process hook clears it when its owner destroys it, and vuro_dm_deinit only
// unregisters from it. The struct is zeroed with memset and freed as raw memory, so its members
// must stay types that need no constructor or destructor.
struct DmHandle {
    vuro_sysdep_portfile_t *sysdep;
    void *mqtt_handle;
    vuro_dm_recv_handler_t recv_handler;
    void *userdata;
    // Nonzero puts "ack":1 into a request, zero puts "ack":0. Replies and raw data do not carry
    // it.
    uint8_t post_reply;
};

// Byte 3 tells a received reply (1) from a sent request (0). The last four bytes hold the message
// id, high byte first, so id 258 ends in 00 00 01 02 whatever the byte order of the host.
void _dm_report_diag(const vuro_sysdep_portfile_t *sysdep, uint8_t is_reply, uint32_t msg_id) {
    uint8_t rec[11] = {0x00,
                       0x30,
                       0x01,
                       is_reply,
                       0x00,
                       0x31,
                       0x04,
                       static_cast<uint8_t>(msg_id >> 24),
                       static_cast<uint8_t>(msg_id >> 16),
                       static_cast<uint8_t>(msg_id >> 8),
                       static_cast<uint8_t>(msg_id)};
    core_diag(sysdep, VURO_STATE_DM_DIAG, rec, sizeof(rec));
}

// Takes an explicit length, so raw payloads may contain zero bytes. The MQTT handle is not tested
// here because vuro_dm_send has already refused a null one.
int32_t _dm_publish(DmHandle *dm, const char *topic, const void *payload, uint32_t len) {
    return vuro_mqtt_pub(dm->mqtt_handle, topic, static_cast<const uint8_t *>(payload), len, 0);
}

// ---- senders ---------------------------------------------------------------

const char *_dm_request_params(const vuro_dm_send_msg_t *msg) {
    // Reached only for the types that _dm_send leaves to its default branch. Property batch post
    // is the default here, so a new request type needs its own case, or params would be read from
    // the wrong member.
    switch (msg->type) {
        case VURO_DMSEND_PROPERTY_POST:
            return msg->data.property_post.params;
        case VURO_DMSEND_EVENT_POST:
            return msg->data.event_post.params;
        case VURO_DMSEND_GET_DESIRED:
            return msg->data.get_desired.params;
        case VURO_DMSEND_DELETE_DESIRED:
            return msg->data.delete_desired.params;
        default:
            return msg->data.property_batch_post.params;
    }
}

// Returns the message id (not 0) when the publish succeeds, so the caller can match it against
// msg_id in a later generic reply.
int32_t _dm_send_rilo_req(DmHandle *dm, const char *topic, const vuro_dm_send_msg_t *msg) {
    const char *params = _dm_request_params(msg);
    // Tested before an id is drawn, so a message without params uses none up.
    if (params == nullptr) return VURO_STATE_DM_NO_PARAMS;

    int32_t id = 0;
    int32_t res = core_global_rilo_id_next(dm->sysdep, &id);
    if (res < 0) return res;
    // The longest int32_t text, -2147483648, has 11 characters and needs 12 bytes with its
    // terminator.
    char id_str[12] = {0};
    core_int2str(id, id_str, nullptr);
    _dm_report_diag(dm->sysdep, 0, static_cast<uint32_t>(id));

    // The params text is inserted without quotes, so it must already be valid JSON. Id 7, params
    // {"t":1} and a set post_reply give
    // {"id":"7","version":"1.0","params":{"t":1},"sys":{"ack":1}}.
    const char *src[] = {id_str, params, dm->post_reply ? "1" : "0"};
    TableBuffer payload(dm->sysdep);
    res = core_sprintf(dm->sysdep, payload.text_out(),
                       "{\"id\":\"%s\",\"version\":\"1.0\",\"params\":%s,\"sys\":{\"ack\":%s}}", src, 3,
                       kModule);
    if (res < 0) return res;
    res = _dm_publish(dm, topic, payload.text(), static_cast<uint32_t>(std::strlen(payload.text())));
    return res == 0 ? id : res;
}

// Answers a request by repeating its msg_id. The data text is inserted unquoted and must be JSON
// itself: msg_id 7, code 200 and data {} give {"id":"7","code":200,"data":{}}. The result is that
// of the publish, with no new id drawn.
int32_t _dm_send_rilo_reply(DmHandle *dm, const char *topic, uint64_t msg_id, uint32_t code,
                            const char *data) {
    if (data == nullptr) return VURO_STATE_DM_NO_DATA;
    // A uint64_t has at most 20 digits and a uint32_t at most 10, so both buffers have room for
    // the terminator.
    char id_str[22] = {0};
    char code_str[12] = {0};
    core_uint642str(msg_id, id_str, nullptr);
    core_uint2str(code, code_str, nullptr);
    const char *src[] = {id_str, code_str, data};
    TableBuffer payload(dm->sysdep);
    int32_t res = core_sprintf(dm->sysdep, payload.text_out(), "{\"id\":\"%s\",\"code\":%s,\"data\":%s}", src,
                               3, kModule);
    if (res < 0) return res;
    return _dm_publish(dm, topic, payload.text(), static_cast<uint32_t>(std::strlen(payload.text())));
}

// Chooses the payload form once the topic is built. The three reply types get the id/code/data
// envelope, the two raw types go out byte for byte, and whatever is left is treated as a request
// with params.
int32_t _dm_send(DmHandle *dm, const char *topic, const vuro_dm_send_msg_t *msg) {
    switch (msg->type) {
        case VURO_DMSEND_PROPERTY_SET_REPLY: {
            const auto &r = msg->data.property_set_reply;
            return _dm_send_rilo_reply(dm, topic, r.msg_id, r.code, r.data);
        }
        case VURO_DMSEND_ASYNC_SERVICE_REPLY: {
            const auto &r = msg->data.async_service_reply;
            return _dm_send_rilo_reply(dm, topic, r.msg_id, r.code, r.data);
        }
        case VURO_DMSEND_SYNC_SERVICE_REPLY: {
            const auto &r = msg->data.sync_service_reply;
            return _dm_send_rilo_reply(dm, topic, r.msg_id, r.code, r.data);
        }
        case VURO_DMSEND_RAW_DATA:
            return _dm_publish(dm, topic, msg->data.raw_data.data, msg->data.raw_data.data_len);
        case VURO_DMSEND_RAW_SERVICE_REPLY:
            return _dm_publish(dm, topic, msg->data.raw_service_reply.data,
                               msg->data.raw_service_reply.data_len);
        default:
            return _dm_send_rilo_req(dm, topic, msg);
    }
}

// The count must equal the number of %s fields in format, because it tells core_sprintf how many
// entries of src to use.
struct SendTopic {
    const char *format;
    uint8_t count;
};

// Indexed directly by msg->type, so the rows must stay in the order of the enum values. The
// /ext/rrpc rows start with the rrpc id instead of the product key, which is why vuro_dm_send
// shifts src for them.
constexpr SendTopic kSendTopics[VURO_DMSEND_MAX] = {
    {"/sys/%s/%s/thing/event/property/post", 2},        {"/sys/%s/%s/thing/event/%s/post", 3},
    {"/sys/%s/%s/thing/service/property/set_reply", 2}, {"/sys/%s/%s/thing/service/%s_reply", 3},
    {"/ext/rrpc/%s/sys/%s/%s/thing/service/%s", 4},     {"/sys/%s/%s/thing/model/up_raw", 2},
    {"/ext/rrpc/%s/sys/%s/%s/thing/model/down_raw", 3}, {"/sys/%s/%s/thing/property/desired/get", 2},
    {"/sys/%s/%s/thing/property/desired/delete", 2},    {"/sys/%s/%s/thing/event/property/batch/post", 2},
};

// ---- receive ---------------------------------------------------------------

// Copies the level-th "/"-separated segment (level 1 is the first) into a new text.
int32_t _dm_get_topic_level(const vuro_sysdep_portfile_t *sysdep, const char *topic, uint32_t topic_len,
                            uint32_t level, char **out) {
    // Level n starts after the nth slash and ends before the next one, or at the end of the topic.
    // In "/sys/pk/dn/thing" level 2 starts at index 5, after the slash at 4, and ends at the slash
    // at 7, which gives "pk".
    uint32_t count = 0;
    uint32_t start = 0;
    uint32_t end = topic_len;
    bool found = false;
    for (uint32_t i = 0; i + 1 < topic_len; i++) {
        if (topic[i] != '/') continue;
        count++;
        if (count == level) {
            start = i + 1;
            found = true;
        } else if (count == level + 1) {
            end = i;
            break;
        }
    }
    // On this path and on a failed allocation *out keeps its old value, so the caller's slot stays
    // null if it was null before.
    if (!found) return VURO_STATE_DM_TOPIC_LEVEL;
    char *text = static_cast<char *>(sysdep->core_sysdep_malloc(end - start + 1, kModule));
    if (text == nullptr) return VURO_STATE_SYS_DEPEND_MALLOC_FAILED;
    std::memcpy(text, topic + start, end - start);
    text[end - start] = '\0';
    *out = text;
    return 0;
}

// The search is bounded by payload_len, not by a terminator. A value comes back as a pointer and a
// length that must be used together.
int32_t _dm_json(const vuro_mqtt_packet_t *packet, const char *key, const char **value, uint32_t *len) {
    return core_json_value(reinterpret_cast<const char *>(packet->data.pub.payload),
                           packet->data.pub.payload_len, key, static_cast<uint32_t>(std::strlen(key)), value,
                           len);
}

// Reads the two members that property-set and service requests share. The id is kept as 64 bits,
// the width in which _dm_send_rilo_reply writes it back. Any failure means the handler does not
// call the application.
int32_t _dm_parse_rilo_request(const vuro_mqtt_packet_t *packet, uint64_t *msg_id, const char **params,
                               uint32_t *params_len) {
    const char *id = nullptr;
    uint32_t id_len = 0;
    int32_t res = _dm_json(packet, "id", &id, &id_len);
    if (res < 0) return res;
    res = core_str2uint64(id, id_len, msg_id);
    if (res < 0) return res;
    return _dm_json(packet, "params", params, params_len);
}

// What every receive handler starts from: the handle (none when the packet is
// not a publication it takes), the "DM recv ..." line, the topic levels the
// handler needs (released when it returns; the first two name the device) and
// the record handed to the application.
class Incoming {
   public:
    // The order of levels decides the slot, not the order in the topic: the first two must be
    // product key and device name, and further ones are read back with level(2) and level(3).
    // There are four slots, so a list may have at most four entries.
    Incoming(const vuro_mqtt_packet_t *packet, void *userdata, const char *recv_line, uint32_t type,
             std::initializer_list<uint32_t> levels)
        : dm_(static_cast<DmHandle *>(userdata)), packet_(packet) {
        if (dm_ == nullptr || packet == nullptr || packet->type != VURO_MQTTPKT_PUBLISH ||
            dm_->recv_handler == nullptr) {
            dm_ = nullptr;
            return;
        }
        core_log(dm_->sysdep, VURO_STATE_DM_LOG_RECV, recv_line);
        size_t i = 0;
        for (uint32_t level : levels) {
            if (_dm_get_topic_level(dm_->sysdep, packet->data.pub.topic, packet->data.pub.topic_len, level,
                                    &levels_[i++]) < 0) {
                // Must come before dm_ is cleared, since release() frees through dm_->sysdep. It
                // also nulls the slots, so the destructor later finds nothing to free and does not
                // touch the null dm_.
                release();
                dm_ = nullptr;
                return;
            }
        }
        // These pointers borrow from levels_ and die with this object. An application that needs
        // the names after its callback returns has to copy them.
        recv.product_key = levels_[0];
        recv.device_name = levels_[1];
        recv.type = type;
    }
    ~Incoming() { release(); }
    Incoming(const Incoming &) = delete;
    Incoming &operator=(const Incoming &) = delete;

    // Handlers must test this first: json(), deliver() and the logging helpers use dm_ or packet_
    // without a check.
    explicit operator bool() const { return dm_ != nullptr; }
    const char *level(size_t i) const { return levels_[i]; }
    int32_t json(const char *key, const char **value, uint32_t *len) const {
        return _dm_json(packet_, key, value, len);
    }
    void log_parse_failed(const char *line) const {
        core_log(dm_->sysdep, VURO_STATE_DM_LOG_PARSE_FAILED, line);
    }
    void report_reply_diag(uint32_t msg_id) const { _dm_report_diag(dm_->sysdep, 1, msg_id); }
    // Runs the application's handler on the current thread, so the MQTT handler does not return
    // until the application does.
    void deliver() { dm_->recv_handler(dm_, &recv, dm_->userdata); }

    vuro_dm_recv_t recv{};

   private:
    void release() {
        for (char *&t : levels_) {
            if (t != nullptr) dm_->sysdep->core_sysdep_free(t);
            t = nullptr;
        }
    }
    DmHandle *dm_;
    const vuro_mqtt_packet_t *packet_;
    char *levels_[4] = {nullptr, nullptr, nullptr, nullptr};
};

void _dm_recv_generic_reply(void *, const vuro_mqtt_packet_t *packet, void *userdata) {
    Incoming in(packet, userdata, "DM recv generic reply\r\n", VURO_DMRECV_GENERIC_REPLY, {2, 3});
    if (!in) return;
    auto &r = in.recv.data.generic_reply;
    const char *id = nullptr;
    const char *code = nullptr;
    uint32_t id_len = 0;
    uint32_t code_len = 0;
    // All three members are required and the chain stops at the first failure, so a reply that
    // lacks one is logged and dropped.
    if (in.json("id", &id, &id_len) < 0 || core_str2uint(id, id_len, &r.msg_id) < 0 ||
        in.json("code", &code, &code_len) < 0 || core_str2uint(code, code_len, &r.code) < 0 ||
        in.json("data", &r.data, &r.data_len) < 0) {
        in.log_parse_failed("DM parse generic reply failed\r\n");
        return;
    }
    // The message member is optional. Its fields are reset on failure so the application sees null
    // and 0, whatever the lookup left in them.
    if (in.json("message", &r.message, &r.message_len) < 0) {
        r.message = nullptr;
        r.message_len = 0;
    }
    in.report_reply_diag(r.msg_id);
    in.deliver();
}

void _dm_recv_property_set(void *, const vuro_mqtt_packet_t *packet, void *userdata) {
    Incoming in(packet, userdata, "DM recv property set\r\n", VURO_DMRECV_PROPERTY_SET, {2, 3});
    if (!in) return;
    auto &r = in.recv.data.property_set;
    // Nothing is sent back from here. For a delivered request, the application answers with
    // VURO_DMSEND_PROPERTY_SET_REPLY and this msg_id.
    if (_dm_parse_rilo_request(packet, &r.msg_id, &r.params, &r.params_len) < 0) {
        in.log_parse_failed("DM parse property set failed\r\n");
        return;
    }
    in.deliver();
}

void _dm_recv_async_service_invoke(void *, const vuro_mqtt_packet_t *packet, void *userdata) {
    Incoming in(packet, userdata, "DM recv async service invoke\r\n", VURO_DMRECV_ASYNC_SERVICE_INVOKE,
                {2, 3, 6});
    if (!in) return;
    auto &r = in.recv.data.async_service_invoke;
    // In "/sys/pk/dn/thing/service/reboot" level 6 is "reboot". The application passes it back in
    // the reply, where it becomes part of the topic.
    r.service_id = in.level(2);
    if (_dm_parse_rilo_request(packet, &r.msg_id, &r.params, &r.params_len) < 0) return;
    in.deliver();
}

void _dm_recv_sync_service_invoke(void *, const vuro_mqtt_packet_t *packet, void *userdata) {
    Incoming in(packet, userdata, "DM recv sync service invoke\r\n", VURO_DMRECV_SYNC_SERVICE_INVOKE,
                {5, 6, 3, 9});
    if (!in) return;
    auto &r = in.recv.data.sync_service_invoke;
    // In "/ext/rrpc/77/sys/pk/dn/thing/service/reboot" the device is at levels 5 and 6, the rrpc
    // id 77 at level 3 and the service at level 9. The reply needs both ids, since vuro_dm_send
    // builds its topic from them.
    r.rrpc_id = in.level(2);
    r.service_id = in.level(3);
    if (_dm_parse_rilo_request(packet, &r.msg_id, &r.params, &r.params_len) < 0) {
        in.log_parse_failed("DM parse sync service failed\r\n");
        return;
    }
    in.deliver();
}

void _dm_recv_raw(const vuro_mqtt_packet_t *packet, void *userdata, uint32_t type) {
    Incoming in(packet, userdata, "DM recv raw data\r\n", type, {2, 3});
    if (!in) return;
    // The payload is neither parsed nor copied. The application gets a pointer into the packet,
    // which is good only as long as the packet is.
    in.recv.data.raw_data.data = packet->data.pub.payload;
    in.recv.data.raw_data.data_len = packet->data.pub.payload_len;
    in.deliver();
}

void _dm_recv_raw_data(void *, const vuro_mqtt_packet_t *packet, void *userdata) {
    _dm_recv_raw(packet, userdata, VURO_DMRECV_RAW_DATA);
}

void _dm_recv_raw_data_reply(void *, const vuro_mqtt_packet_t *packet, void *userdata) {
    _dm_recv_raw(packet, userdata, VURO_DMRECV_RAW_DATA_REPLY);
}

void _dm_recv_raw_sync_service_invoke(void *, const vuro_mqtt_packet_t *packet, void *userdata) {
    Incoming in(packet, userdata, "DM recv raw sync service invoke\r\n", VURO_DMRECV_RAW_SYNC_SERVICE_INVOKE,
                {5, 6, 3});
    if (!in) return;
    auto &r = in.recv.data.raw_service_invoke;
    r.rrpc_id = in.level(2);
    r.data = packet->data.pub.payload;
    r.data_len = packet->data.pub.payload_len;
    in.deliver();
}

struct RecvTopic {
    const char *topic;
    vuro_mqtt_recv_handler_t handler;
};

// Both _dm_bind and vuro_dm_deinit walk this table, so each handler that is added is also removed.
// The MQTT wildcard + stands for exactly one level, so "/sys/+/+/thing/service/+" does not also
// catch ".../service/property/set", which is one level longer.
constexpr RecvTopic kRecvTopics[] = {
    {"/sys/+/+/thing/event/+/post_reply", _dm_recv_generic_reply},
    {"/sys/+/+/thing/service/property/set", _dm_recv_property_set},
    {"/sys/+/+/thing/service/+", _dm_recv_async_service_invoke},
    {"/ext/rrpc/+/sys/+/+/thing/service/+", _dm_recv_sync_service_invoke},
    {"/sys/+/+/thing/model/down_raw", _dm_recv_raw_data},
    {"/sys/+/+/thing/model/up_raw_reply", _dm_recv_raw_data_reply},
    {"/ext/rrpc/+/sys/+/+/thing/model/down_raw", _dm_recv_raw_sync_service_invoke},
    {"/sys/+/+/thing/property/desired/get_reply", _dm_recv_generic_reply},
    {"/sys/+/+/thing/property/desired/delete_reply", _dm_recv_generic_reply},
    {"/sys/+/+/thing/event/property/batch/post_reply", _dm_recv_generic_reply},
};

// A destroyed MQTT handle notifies its hooks: forget it so later sends fail cleanly.
void _dm_core_mqtt_process_handler(void *context, vuro_mqtt_event_info_t *, core_mqtt_process_data_t *data) {
    auto *dm = static_cast<DmHandle *>(context);
    // After this vuro_dm_send returns VURO_STATE_DM_NO_MQTT_HANDLE, and vuro_dm_deinit skips
    // unregistering from a handle that is gone.
    if (dm != nullptr && data != nullptr && data->type == CORE_MQTTPROCESS_MQTT_HANDLE_DEINIT) {
        dm->mqtt_handle = nullptr;
    }
}

// The handle is stored before anything is registered. If a registration then fails, vuro_dm_deinit
// still finds the handle and removes what was added.
int32_t _dm_bind(DmHandle *dm, void *mqtt_handle) {
    dm->mqtt_handle = mqtt_handle;
    for (const auto &entry : kRecvTopics) {
        vuro_mqtt_topic_handler_t th = {entry.topic, entry.handler, dm};
        int32_t res = vuro_mqtt_setopt(mqtt_handle, VURO_MQTTOPT_ADD_TOPIC_HANDLER, &th);
        if (res < 0) return res;
    }
    core_mqtt_process_hook_t hook = {_dm_core_mqtt_process_handler, dm};
    return core_mqtt_setopt(mqtt_handle, CORE_MQTTOPT_ADD_PROCESS_HOOK, &hook);
}

}  // namespace

extern "C" {

// The new handle cannot send until VURO_DMOPT_MQTT_HANDLE is set, and incoming packets are ignored
// until VURO_DMOPT_RECV_HANDLER is. The core_global_init call is paired with the one to
// core_global_deinit in vuro_dm_deinit.
void *vuro_dm_init(void) {
    vuro_sysdep_portfile_t *sysdep = vuro_sysdep_get_portfile();
    if (sysdep == nullptr) return nullptr;
    auto *dm = static_cast<DmHandle *>(sysdep->core_sysdep_malloc(sizeof(DmHandle), kModule));
    if (dm == nullptr) return nullptr;
    std::memset(dm, 0, sizeof(*dm));
    dm->sysdep = sysdep;
    dm->post_reply = 1;
    core_global_init(sysdep);
    return dm;
}

// For the MQTT handle, receive handler and userdata, data is the value itself; for the post-reply
// option it points to a uint8_t. As null is refused, none of the three pointers can be cleared
// through this call.
int32_t vuro_dm_setopt(void *dm_handle, vuro_dm_option_t option, void *data) {
    if (dm_handle == nullptr || data == nullptr) return VURO_STATE_USER_INPUT_NULL_POINTER;
    if (static_cast<uint32_t>(option) >= VURO_DMOPT_MAX) return VURO_STATE_USER_INPUT_OUT_RANGE;
    auto *dm = static_cast<DmHandle *>(dm_handle);
    switch (option) {
        case VURO_DMOPT_MQTT_HANDLE:
            return _dm_bind(dm, data);
        case VURO_DMOPT_RECV_HANDLER:
            dm->recv_handler = reinterpret_cast<vuro_dm_recv_handler_t>(data);
            break;
        case VURO_DMOPT_USERDATA:
            dm->userdata = data;
            break;
        default:
            dm->post_reply = *static_cast<uint8_t *>(data);
            break;
    }
    return 0;
}

// Returns the message id for requests and the publish result for replies and raw data. A product
// key or device name set in msg takes precedence over the one of the MQTT handle.
int32_t vuro_dm_send(void *dm_handle, const vuro_dm_send_msg_t *msg) {
    if (dm_handle == nullptr || msg == nullptr) return VURO_STATE_USER_INPUT_NULL_POINTER;
    // The type indexes kSendTopics further down, so it has to be in range.
    if (msg->type >= VURO_DMSEND_MAX) return VURO_STATE_USER_INPUT_OUT_RANGE;
    auto *dm = static_cast<DmHandle *>(dm_handle);
    if (dm->mqtt_handle == nullptr) return VURO_STATE_DM_NO_MQTT_HANDLE;

    const char *pk =
        msg->product_key != nullptr ? msg->product_key : core_mqtt_get_product_key(dm->mqtt_handle);
    if (pk == nullptr) return VURO_STATE_USER_INPUT_MISSING_PRODUCT_KEY;
    const char *dn =
        msg->device_name != nullptr ? msg->device_name : core_mqtt_get_device_name(dm->mqtt_handle);
    if (dn == nullptr) return VURO_STATE_USER_INPUT_MISSING_DEVICE_NAME;

    // Filled in the order of the %s fields in the topic format. Types that need only product key
    // and device name pass through the switch unchanged.
    const char *src[4] = {pk, dn, nullptr, nullptr};
    switch (msg->type) {
        case VURO_DMSEND_EVENT_POST:
            if (msg->data.event_post.event_id == nullptr) return VURO_STATE_DM_NO_EVENT_ID;
            src[2] = msg->data.event_post.event_id;
            break;
        case VURO_DMSEND_ASYNC_SERVICE_REPLY:
            if (msg->data.async_service_reply.service_id == nullptr) return VURO_STATE_DM_NO_SERVICE_ID;
            src[2] = msg->data.async_service_reply.service_id;
            break;
        case VURO_DMSEND_SYNC_SERVICE_REPLY:
            if (msg->data.sync_service_reply.rrpc_id == nullptr) return VURO_STATE_DM_NO_RRPC_ID;
            if (msg->data.sync_service_reply.service_id == nullptr) return VURO_STATE_DM_NO_SERVICE_ID;
            // The rrpc id comes first in this topic, so the names move up one place: 77, pk, dn
            // and "reboot" give "/ext/rrpc/77/sys/pk/dn/thing/service/reboot".
            src[0] = msg->data.sync_service_reply.rrpc_id;
            src[1] = pk;
            src[2] = dn;
            src[3] = msg->data.sync_service_reply.service_id;
            break;
        case VURO_DMSEND_RAW_SERVICE_REPLY:
            if (msg->data.raw_service_reply.rrpc_id == nullptr) return VURO_STATE_DM_NO_RRPC_ID;
            src[0] = msg->data.raw_service_reply.rrpc_id;
            src[1] = pk;
            src[2] = dn;
            break;
        default:
            break;
    }

    const SendTopic &t = kSendTopics[msg->type];
    TableBuffer topic(dm->sysdep);
    int32_t res = core_sprintf(dm->sysdep, topic.text_out(), t.format, src, t.count, kModule);
    if (res < 0) return res;
    return _dm_send(dm, topic.text(), msg);
}

int32_t vuro_dm_deinit(void **dm_handle) {
    if (dm_handle == nullptr || *dm_handle == nullptr) return VURO_STATE_USER_INPUT_NULL_POINTER;
    auto *dm = static_cast<DmHandle *>(*dm_handle);
    *dm_handle = nullptr;
    if (dm->mqtt_handle != nullptr) {
        // The hook and the topic handlers all carry dm as their context, so they must be gone
        // before dm is freed, or a later packet would reach released memory.
        core_mqtt_process_hook_t hook = {_dm_core_mqtt_process_handler, dm};
        core_mqtt_setopt(dm->mqtt_handle, CORE_MQTTOPT_REMOVE_PROCESS_HOOK, &hook);
        for (const auto &entry : kRecvTopics) {
            vuro_mqtt_topic_handler_t th = {entry.topic, entry.handler, dm};
            vuro_mqtt_setopt(dm->mqtt_handle, VURO_MQTTOPT_REMOVE_TOPIC_HANDLER, &th);
        }
    }
    // Copied out because core_global_deinit still needs it after dm is freed.
    vuro_sysdep_portfile_t *sysdep = dm->sysdep;
    sysdep->core_sysdep_free(dm);
    core_global_deinit(sysdep);
    return 0;
}

}  // extern "C"
