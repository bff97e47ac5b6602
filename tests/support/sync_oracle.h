// SPDX-License-Identifier: Apache-2.0
// Test oracle: the sync job's passes as whole in-memory documents.
#ifndef SYNC_ORACLE_H
#define SYNC_ORACLE_H

#include <stdint.h>

#include <string>

/* The job from the "download done" line on, for an order that arrived as
 * order_text. 1 when a clear pass ended the job, else 0 (as sync_apply_order). */
int32_t sync_oracle_apply_order(const std::string &order_text);

#endif /* SYNC_ORACLE_H */
