/* SPDX-License-Identifier: Apache-2.0 */
// Items shared by the HTTP core and the device layer (C++ only).
#ifndef HTTP_COMMON_H
#define HTTP_COMMON_H

#include <cstdint>

#include "core_http.h"
#include "core_sync.h"
#include "vuro_core.h"

namespace vuro_http_detail {

using vuro_core::CallScope;
using vuro_core::Lock;
using vuro_core::TableBuffer;

// Module name of the layer's allocations.
constexpr const char *kModule = "HTTP";

// Overwrites the value of a flat JSON key with '*' so a secret never reaches the log.
void mask_json_value(char *json, uint32_t len, const char *key);

}  // namespace vuro_http_detail

#endif  // HTTP_COMMON_H
