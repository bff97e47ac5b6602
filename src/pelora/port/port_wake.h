/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A wake-up between two threads of a layer (C++ only): one thread waits for
 * the other's progress and is woken as soon as it is made, instead of
 * finding out at its next poll.
 *
 * Only the port's own POSIX table gets one: its clock and sleep are the
 * system's, so a condition variable on the monotonic clock can stand in for
 * them. An application's own table (its clock may be virtual, its sleep its
 * own) gets none; the layer then polls with the table's sleep as before.
 */
#ifndef PORT_WAKE_H
#define PORT_WAKE_H

#include <cstdint>

#include "vuro_sysdep.h"

namespace port_wake {

struct Wake;

/* A wake-up for handles made with table s, or null when s is not the POSIX
 * table (or memory ran out): the caller then sleeps with the table. */
Wake *create(const vuro_sysdep_portfile_t *s);
void destroy(const vuro_sysdep_portfile_t *s, Wake **w);

/* The count of signals so far. A waiter reads it while it still sees the
 * state the signaller changes (under the same lock), then waits. */
uint64_t signals(const Wake *w);

/* Waits until a signal after `seen` or at most timeout_ms. */
void wait(Wake *w, uint64_t seen, uint32_t timeout_ms);

/* Counts a signal and wakes the waiters; no system call when none waits. */
void signal(Wake *w);

}  // namespace port_wake

#endif  // PORT_WAKE_H
