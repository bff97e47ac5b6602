/* SPDX-License-Identifier: Apache-2.0 */
// A small system table for the fuzz targets: the server's side of the
// connection is the fuzz input, the clock is virtual, and large allocations
// are refused so that a hostile length cannot exhaust memory.
#ifndef TARSIO_FUZZ_SYSDEP_H
#define TARSIO_FUZZ_SYSDEP_H

#include <cstddef>
#include <cstdint>

#include "vuro_sysdep.h"

namespace fuzz {

// Installs the table in force (once per process).
void install();
// Bytes the next network connection delivers, then peer close.
void script(const uint8_t *data, size_t size);
// Blocks allocated through the table and not yet released.
long outstanding();

}  // namespace fuzz

#endif
