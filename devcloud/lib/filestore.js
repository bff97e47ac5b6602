// SPDX-License-Identifier: Apache-2.0
// The file store over HTTP/2 on TLS. Devices speak HTTP/2 with prior knowledge
// (they offer no ALPN), so TLS is terminated here and each connection handed
// to a plain HTTP/2 server. Protocol: open (authenticated) -> send -> close.
import { randomBytes } from 'node:crypto'
import fs from 'node:fs'
import http2 from 'node:http2'
import path from 'node:path'
import tls from 'node:tls'
import { httpSignText, sign, signatureMatches } from './auth.js'
import { Crc64 } from './crc64.js'
import { quote } from './messages.js'
import { listen } from './mqtt.js'
import { validName } from './state.js'

const RESOURCE = 'c/iot/sys/thing/file/upload'
const MAX_FILE = 64 * 1024 * 1024
const FILE_NAME_RE = /^[A-Za-z0-9_][A-Za-z0-9_.@:-]{0,199}$/

function id () { return randomBytes(12).toString('hex') }

export class FileStore {
  constructor ({ state, messages, log }) {
    this.state = state
    this.messages = messages
    this.log = log
    this.uploads = new Map() // upload id -> { productKey, deviceName, name, chunks, size, crc }
  }

  async start (host, port) {
    this.h2 = http2.createServer()
    this.h2.on('stream', (stream, headers) => this._stream(stream, headers))
    this.sessions = new Set()
    this.h2.on('session', session => {
      this.sessions.add(session)
      session.on('close', () => this.sessions.delete(session))
      session.devcloudStreams = new Map() // data stream id -> upload
      // The device counts an unanswered PING as outstanding until it sees SETTINGS.
      session.on('ping', () => { try { session.settings({}) } catch { /* closing */ } })
      session.on('error', err => this.log(`http2: session error: ${err.message}`))
    })
    this.server = tls.createServer({ ...this.state.tlsOptions(), ALPNProtocols: ['h2'] }, socket => {
      // Without a negotiated protocol the HTTP/2 server would take the socket
      // for HTTP/1.1; the device speaks HTTP/2 with prior knowledge.
      if (!socket.alpnProtocol) socket.alpnProtocol = 'h2'
      this.h2.emit('connection', socket)
    })
    this.server.on('tlsClientError', err => {
      this.log(`http2: TLS handshake failed: ${err.message}`)
      this.messages.recordEvent({ transport: 'http2', productKey: '', deviceName: '', kind: 'tls-failed', payload: { reason: err.message } })
    })
    await listen(this.server, host, port)
    return this.server.address().port
  }

  _respond (stream, status, extra = {}) {
    if (stream.destroyed || stream.headersSent) return
    stream.respond({ ':status': status, 'content-length': '0', ...extra }, { endStream: true })
  }

  _stream (stream, headers) {
    const p = headers[':path'] || ''
    const m = /^\/stream\/(open|send|close)\/(.*)$/.exec(p)
    if (headers[':method'] !== 'POST' || !m) {
      stream.resume()
      return this._respond(stream, 404)
    }
    if (m[2] !== RESOURCE) {
      stream.resume()
      return this._respond(stream, 404)
    }
    if (m[1] === 'open') return this._open(stream, headers)
    if (m[1] === 'send') return this._send(stream, headers)
    return this._close(stream, headers)
  }

  _open (stream, h) {
    stream.resume()
    const pk = h['x-auth-param-product-key']
    const dn = h['x-auth-param-device-name']
    const device = validName(pk) && validName(dn) ? this.state.findDevice(pk, dn) : null
    if (!device || h['x-auth-name'] !== 'devicename' || h['x-auth-param-signmethod'] !== 'hmacsha256' ||
        h['x-auth-param-client-id'] !== `${pk}.${dn}` ||
        !signatureMatches(sign(device.secret, httpSignText(pk, dn)), h['x-auth-param-sign'])) {
      this.log(`http2: open refused: bad authentication for ${quote(pk)}/${quote(dn)}`)
      return this._respond(stream, 403)
    }
    const name = h['x-file-name']
    if (typeof name !== 'string' || !FILE_NAME_RE.test(name)) {
      this.log(`http2: open refused: unusable file name ${quote(name)}`)
      return this._respond(stream, 400)
    }
    let upload
    const continued = h['x-file-upload-id']
    if (continued !== undefined && h['x-file-overwrite'] === undefined) {
      upload = this.uploads.get(continued)
      if (!upload || upload.productKey !== pk || upload.deviceName !== dn || upload.name !== name) {
        return this._respond(stream, 404)
      }
    } else {
      const target = path.join(this.state.deviceFilesDir(pk, dn), name)
      if (h['x-file-overwrite'] !== '1' && fs.existsSync(target)) {
        this.log(`http2: open refused: ${pk}/${dn} ${name} exists and overwrite is off`)
        return this._respond(stream, 409)
      }
      upload = { uploadId: id(), productKey: pk, deviceName: dn, name, chunks: [], size: 0, crc: new Crc64() }
      this.uploads.set(upload.uploadId, upload)
    }
    const dataStreamId = id()
    stream.session.devcloudStreams.set(dataStreamId, upload)
    this.log(`http2: ${pk}/${dn} opened upload of ${name}`)
    this._respond(stream, 200, { 'x-data-stream-id': dataStreamId, 'x-file-upload-id': upload.uploadId })
  }

  // Send and close carry no signature: they are accepted only on the
  // connection whose authenticated open handed out the data stream id.
  _lookup (stream, h) {
    const upload = stream.session.devcloudStreams.get(h['x-data-stream-id'])
    if (!upload || h['x-file-upload-id'] !== upload.uploadId) return null
    return upload
  }

  _send (stream, h) {
    const upload = this._lookup(stream, h)
    if (!upload) {
      stream.resume()
      return this._respond(stream, 403)
    }
    const declared = h['content-length'] === undefined ? null : Number(h['content-length'])
    const chunks = []
    let got = 0
    let tooBig = false
    stream.on('data', c => {
      got += c.length
      if (upload.size + got > MAX_FILE) tooBig = true
      else chunks.push(c)
    })
    stream.on('end', () => {
      if (tooBig) return this._respond(stream, 413)
      if (declared !== null && declared !== got) return this._respond(stream, 400)
      for (const c of chunks) {
        upload.chunks.push(c)
        upload.crc.update(c)
      }
      upload.size += got
      this._respond(stream, 200, { 'x-next-append-position': String(upload.size) })
    })
    stream.on('error', () => {})
  }

  _close (stream, h) {
    stream.resume()
    const upload = this._lookup(stream, h)
    if (!upload) return this._respond(stream, 403)
    stream.session.devcloudStreams.delete(h['x-data-stream-id'])
    this.uploads.delete(upload.uploadId)
    const dir = this.state.deviceFilesDir(upload.productKey, upload.deviceName)
    fs.mkdirSync(dir, { recursive: true, mode: 0o700 })
    const file = path.join(dir, upload.name)
    const tmp = `${file}.part-${upload.uploadId}`
    fs.writeFileSync(tmp, Buffer.concat(upload.chunks))
    fs.renameSync(tmp, file)
    const crc = upload.crc.digest().toString()
    const storeId = id()
    this.messages.addFile({
      storeId, productKey: upload.productKey, deviceName: upload.deviceName, name: upload.name,
      path: path.relative(this.state.dir, file), size: upload.size, crc64: crc, time: new Date().toISOString()
    })
    this.log(`http2: stored ${upload.productKey}/${upload.deviceName} ${upload.name} (${upload.size} bytes) as ${storeId}`)
    this._respond(stream, 200, { 'x-file-store-id': storeId, 'x-file-crc64ecma': crc })
  }

  async close () {
    if (!this.server) return
    const closed = new Promise(resolve => this.server.close(() => resolve()))
    for (const s of this.sessions) s.destroy()
    await closed
  }
}
