/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The device core's hold on the cloud connection's two handles.
 *
 * The connection (the application's in adapter mode, the SDK's own in
 * standalone mode) may be torn down while application threads are inside
 * upload_match_result. Every use of the handles therefore goes through a
 * LinkUse, which counts the call; the teardown forgets the handles and waits
 * until no call holds them, before they are released. In adapter mode the SDK
 * learns of the teardown from the MQTT handle itself (a process hook that the
 * handle notifies when it is destroyed, after its own calls have drained), so
 * an application that ends the connection first needs no new call.
 *
 * The hook also reports the connection's events, so that a caller can tell
 * whether the link is up and wait for it.
 */
#ifndef TARSIO_LINK_H
#define TARSIO_LINK_H

#include <cstdint>

namespace tarsio {

/* Takes over the handles (both non-null) and registers the hook on the MQTT
 * handle. A link attached before is detached first. */
void link_attach(void *mqtt_handle, void *dm_handle);

/* Forgets the handles and waits until no LinkUse holds them; removes the hook
 * when the MQTT handle still exists. No effect when nothing is attached. */
void link_detach();

/* Whether the last connection event said the link is up (true right after
 * link_attach: the connection is made before it is handed over). */
bool link_up();

/* Called (on the connection's receive thread, or in link_detach) whenever the
 * link comes up, goes down or is detached; it must only signal and return.
 * Null removes it. */
void link_set_listener(void (*listener)());

/* A counted use of the handles for the scope: false (and null handles) when
 * none are attached. Hold it only for calls that are bounded (a publish, a
 * query), never across an upload. */
class LinkUse {
   public:
    LinkUse();
    ~LinkUse();
    LinkUse(const LinkUse &) = delete;
    LinkUse &operator=(const LinkUse &) = delete;
    explicit operator bool() const { return mqtt_ != nullptr; }
    void *mqtt() const { return mqtt_; }
    void *dm() const { return dm_; }
    /* Changes with every attach, so a caller can tell a new handle from the old. */
    uint32_t generation() const { return generation_; }

   private:
    void *mqtt_ = nullptr;
    void *dm_ = nullptr;
    uint32_t generation_ = 0;
};

}  // namespace tarsio

#endif /* TARSIO_LINK_H */
