// SPDX-License-Identifier: Apache-2.0
// CRC-64/XZ (the ECMA-182 polynomial, reflected, init and xorout all ones): the
// checksum the file store reports for a stored file in "x-file-crc64ecma".
const POLY = 0xC96C5795D7870F42n // ECMA-182 polynomial, bit-reversed
const MASK = 0xFFFFFFFFFFFFFFFFn

const TABLE = (() => {
  const t = new Array(256)
  for (let i = 0; i < 256; i++) {
    let c = BigInt(i)
    for (let k = 0; k < 8; k++) c = (c & 1n) ? (c >> 1n) ^ POLY : c >> 1n
    t[i] = c
  }
  return t
})()

export class Crc64 {
  constructor () { this.crc = MASK }
  update (buf) {
    let c = this.crc
    for (let i = 0; i < buf.length; i++) {
      c = TABLE[Number((c ^ BigInt(buf[i])) & 0xFFn)] ^ (c >> 8n)
    }
    this.crc = c
    return this
  }
  digest () { return this.crc ^ MASK }
}

export function crc64 (buf) {
  return new Crc64().update(buf).digest()
}
