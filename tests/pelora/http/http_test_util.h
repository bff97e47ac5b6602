/* SPDX-License-Identifier: Apache-2.0 */
// Handlers and log capture shared by the HTTP client tests.
#ifndef TARSIO_TESTS_HTTP_TEST_UTIL_H
#define TARSIO_TESTS_HTTP_TEST_UTIL_H

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vuro_http.h"

namespace http_test {

// What the application's handlers saw, in order: "status:200", "header:Name=Value",
// "event:0", "body:...".
struct Received {
    // One list for every kind of callback, so a test can check the order between them, such as an
    // event arriving before the body.
    std::vector<std::string> order;
};

// Expects the user data to be a Received. Each callback adds one entry, so a body handed over in
// several pieces gives several "body:" entries; other packet types are ignored.
inline void on_recv(void *, const vuro_http_recv_t *packet, void *userdata) {
    auto *r = static_cast<Received *>(userdata);
    switch (packet->type) {
        case VURO_HTTPRECV_STATUS_CODE:
            r->order.push_back("status:" + std::to_string(packet->data.status_code.code));
            break;
        case VURO_HTTPRECV_HEADER:
            r->order.push_back(std::string("header:") + packet->data.header.key + "=" +
                               packet->data.header.value);
            break;
        case VURO_HTTPRECV_BODY:
            r->order.push_back("body:" + std::string(reinterpret_cast<char *>(packet->data.body.buffer),
                                                     packet->data.body.len));
            break;
    }
}

inline void on_event(void *, const vuro_http_event_t *event, void *userdata) {
    static_cast<Received *>(userdata)->order.push_back("event:" + std::to_string(event->type));
}

// Core-log lines seen by the state-log hook.
class LogCapture {
   public:
    static int32_t hook(int32_t code, const char *message) {
        std::lock_guard<std::mutex> g(mu());
        lines().emplace_back(code, message);
        return 0;
    }
    static void clear() {
        std::lock_guard<std::mutex> g(mu());
        lines().clear();
    }
    // Joins the messages without a separator, for tests that just search for a piece of text.
    static std::string all() {
        std::lock_guard<std::mutex> g(mu());
        std::string s;
        for (auto &l : lines()) s += l.second;
        return s;
    }
    // Returns copies, so the result stays valid after the lock is released and later lines are
    // added.
    static std::vector<std::string> with_code(int32_t code) {
        std::lock_guard<std::mutex> g(mu());
        std::vector<std::string> out;
        for (auto &l : lines()) {
            if (l.first == code) out.push_back(l.second);
        }
        return out;
    }

   private:
    // Function-local statics in inline members give one mutex and one list for the whole test
    // program, created on first use.
    static std::mutex &mu() {
        static std::mutex m;
        return m;
    }
    // Hands out a bare reference, so callers must hold mu() for as long as they use it.
    static std::vector<std::pair<int32_t, std::string>> &lines() {
        static std::vector<std::pair<int32_t, std::string>> v;
        return v;
    }
};

// The size test comes first because the subtraction is unsigned: for "ab" and suffix "abc", 2 - 3
// would wrap to a huge offset.
inline bool ends_with(const std::string &s, const std::string &suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace http_test

#endif  // TARSIO_TESTS_HTTP_TEST_UTIL_H
