/* SPDX-License-Identifier: Apache-2.0 */
// CRC-64/XZ: the ECMA-182 polynomial, reflected, initial value and final XOR
// all ones. The file store reports it for a stored file in "x-file-crc64ecma"
// (as decimal text); an upload compares it with the bytes it sent.
#ifndef HTTP2_CRC64_H
#define HTTP2_CRC64_H

#include <cstddef>
#include <cstdint>

// Continues crc over len more bytes; start with 0 (the value of no bytes).
uint64_t http2_crc64_update(uint64_t crc, const uint8_t *data, size_t len);

// Parses the server's decimal text; false for anything but 1-20 digits within range.
bool http2_crc64_parse(const char *text, uint64_t *out);

#endif  // HTTP2_CRC64_H
