/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The result outbox behind tarsio_outbox_enable (documented in tarsio_sdk.h):
 * durable entries in one directory, a delivery thread, the counters.
 *
 * Entry file "<16 hex digits of the message id>.res", written as
 * ".tmp-<id>" and renamed once fsynced:
 *   "TRSOBX01", then little-endian: u64 message id, u64 recorded ms,
 *   u32 is_realtime, i32 is_matched, i32 similarity, four texts as u16 length
 *   and bytes (device_id, user_pic_id, user_info, pic_name), u32 picture
 *   length and bytes, and u64 CRC-64 of everything before it.
 */
#ifndef TARSIO_OUTBOX_H
#define TARSIO_OUTBOX_H

#include <cstdint>

#include "tarsio_sdk.h"

namespace tarsio {

bool outbox_enabled();

/* Writes the result durably: 0, or -1 (no picture, outbox full, write
 * failed). Any thread. */
int32_t outbox_put(const ovra_match_result_t *result);

/* Starts the delivery thread (when enabled and not running). */
void outbox_start();

/* Stops and joins the delivery thread; the entries stay for the next start. */
void outbox_stop();

/* Tests: switches the outbox off again (the thread must be stopped). */
void outbox_disable();

}  // namespace tarsio

#endif /* TARSIO_OUTBOX_H */
