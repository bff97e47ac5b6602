// The device's HTTP/2 requests carry no ":authority" (nor "host"), which the
// HTTP/2 library under Node's server takes for a malformed request and resets.
// On connections without ALPN (the device speaks HTTP/2 with prior knowledge)
// this stream sits between the TLS socket and the HTTP/2 server and prepends
// ":authority: localhost" to the header block of every HEADERS frame, as a
// literal that leaves the HPACK dynamic table untouched.
import { Duplex } from 'node:stream'

const PREFACE = Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n')
const TYPE_HEADERS = 0x1
const FLAG_PADDED = 0x8
const FLAG_PRIORITY = 0x20
const AUTHORITY_VALUE = 'localhost'
// Literal header field without indexing, name = static table entry 1 (":authority").
const AUTHORITY = Buffer.concat([Buffer.from([0x01, AUTHORITY_VALUE.length]), Buffer.from(AUTHORITY_VALUE)])

// Offset behind any dynamic table size updates at the start of a header block:
// they must stay first.
function afterTableSizeUpdates (buf, p) {
  while (p < buf.length && (buf[p] & 0xE0) === 0x20) {
    if ((buf[p++] & 0x1F) === 0x1F) {
      while (p < buf.length && (buf[p] & 0x80)) p++
      p++
    }
  }
  return Math.min(p, buf.length)
}

export function addAuthority (flags, payload) {
  let p = 0
  if (flags & FLAG_PADDED) p += 1
  if (flags & FLAG_PRIORITY) p += 5
  if (p > payload.length) return payload
  p = afterTableSizeUpdates(payload, p)
  return Buffer.concat([payload.subarray(0, p), AUTHORITY, payload.subarray(p)])
}

export class AuthorityFixer extends Duplex {
  constructor (socket) {
    super()
    this.socket = socket
    this.pending = Buffer.alloc(0)
    this.prefaceDone = false
    socket.on('data', chunk => this._input(chunk))
    socket.on('end', () => this.push(null))
    socket.on('error', err => this.destroy(err))
    socket.on('close', () => this.destroy())
  }

  _input (chunk) {
    this.pending = this.pending.length ? Buffer.concat([this.pending, chunk]) : chunk
    const out = []
    if (!this.prefaceDone) {
      if (this.pending.length < PREFACE.length) return
      out.push(this.pending.subarray(0, PREFACE.length))
      this.pending = this.pending.subarray(PREFACE.length)
      this.prefaceDone = true
    }
    while (this.pending.length >= 9) {
      const len = this.pending.readUIntBE(0, 3)
      if (this.pending.length < 9 + len) break
      const header = Buffer.from(this.pending.subarray(0, 9))
      let payload = this.pending.subarray(9, 9 + len)
      this.pending = this.pending.subarray(9 + len)
      if (header[3] === TYPE_HEADERS) {
        payload = addAuthority(header[4], payload)
        header.writeUIntBE(payload.length, 0, 3)
      }
      out.push(header, payload)
    }
    if (out.length && !this.push(Buffer.concat(out))) this.socket.pause()
  }

  _read () { this.socket.resume() }

  _write (chunk, enc, cb) { this.socket.write(chunk, enc, cb) }

  _final (cb) { this.socket.end(cb) }

  _destroy (err, cb) {
    this.socket.destroy()
    cb(err)
  }
}
