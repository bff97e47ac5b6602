// SPDX-License-Identifier: Apache-2.0
// HTTPS/1.1 server for sync orders and face pictures. Switches make it answer
// chunked, 404 or slowly, so that the device's download path can be tested.
import fs from 'node:fs'
import https from 'node:https'
import path from 'node:path'
import { quote } from './messages.js'
import { listen } from './mqtt.js'

const SEGMENT_RE = /^[A-Za-z0-9_][A-Za-z0-9_.-]*$/

function contentType (file) {
  const ext = path.extname(file).toLowerCase()
  return { '.json': 'application/json', '.png': 'image/png', '.jpg': 'image/jpeg', '.jpeg': 'image/jpeg', '.bmp': 'image/bmp' }[ext] ||
    'application/octet-stream'
}

export class FileServer {
  constructor ({ state, log, messages }) {
    this.state = state
    this.messages = messages
    this.log = log
    this.mode = { mode: 'normal', delayMs: 0 }
    // path -> how its last download was answered, for the reason a face failed.
    this.served = new Map()
  }

  setMode ({ mode, delayMs }) {
    if (!['normal', 'chunked', '404', 'slow'].includes(mode)) throw new Error(`unknown file server mode "${mode}"`)
    const d = Number(delayMs ?? (mode === 'slow' ? 1000 : 0))
    if (!Number.isFinite(d) || d < 0 || d > 600000) throw new Error('delay must be 0..600000 ms')
    this.mode = { mode, delayMs: d }
    this.log(`files: mode ${mode}${mode === 'slow' ? ` (${d} ms between pieces)` : ''}`)
    return this.mode
  }

  async start (host, port) {
    this.server = https.createServer(this.state.tlsOptions(), (req, res) => this._handle(req, res))
    this.server.on('tlsClientError', err => {
      this.log(`files: TLS handshake failed: ${err.message}`)
      if (this.messages) this.messages.recordEvent({ transport: 'https', productKey: '', deviceName: '', kind: 'tls-failed', payload: { reason: err.message } })
    })
    if (port !== 0) {
      await listen(this.server, host, port)
      return this.server.address().port
    }
    // The device keeps at most four digits of a URL's port: a free port is
    // looked for below 10000 before any port is taken.
    for (let i = 0; i < 50; i++) {
      try {
        await listen(this.server, host, 2000 + Math.floor(Math.random() * 8000))
        return this.server.address().port
      } catch (err) {
        if (err.code !== 'EADDRINUSE' && err.code !== 'EACCES') throw err
      }
    }
    await listen(this.server, host, 0)
    return this.server.address().port
  }

  _resolve (urlPath) {
    const segs = urlPath.split('?')[0].split('/').filter(s => s !== '')
    if (segs.length < 2 || segs[0] !== 'orders' || !segs.slice(1).every(s => SEGMENT_RE.test(s))) return null
    return path.join(this.state.ordersDir, ...segs.slice(1))
  }

  _handle (req, res) {
    const file = req.method === 'GET' ? this._resolve(req.url) : null
    let body = null
    if (file) {
      try { body = fs.readFileSync(file) } catch { body = null }
    }
    const { mode, delayMs } = this.mode
    this.log(`files: ${req.method} ${quote(req.url)} -> ${body && mode !== '404' ? mode : 404}`)
    if (file) {
      if (this.served.size > 10000) this.served.clear()
      this.served.set(String(req.url).split('?')[0], { status: body && mode !== '404' ? 200 : 404, mode, time: new Date().toISOString() })
    }
    if (!body || mode === '404') {
      const text = 'not found\n'
      res.writeHead(404, { 'Content-Type': 'text/plain', 'Content-Length': Buffer.byteLength(text) })
      return res.end(text)
    }
    const type = contentType(file)
    if (mode === 'normal') {
      res.writeHead(200, { 'Content-Type': type, 'Content-Length': body.length })
      return res.end(body)
    }
    // Chunked and slow answers come in three pieces; slow waits before each one.
    res.writeHead(200, mode === 'chunked'
      ? { 'Content-Type': type, 'Transfer-Encoding': 'chunked' }
      : { 'Content-Type': type, 'Content-Length': body.length })
    const cut = [0, Math.floor(body.length / 3), Math.floor((2 * body.length) / 3), body.length]
    let i = 0
    const next = () => {
      if (res.destroyed) return
      if (i === 3) return res.end()
      const piece = body.subarray(cut[i], cut[i + 1])
      i++
      if (piece.length) res.write(piece)
      if (mode === 'slow') setTimeout(next, delayMs).unref()
      else next()
    }
    if (mode === 'slow') setTimeout(next, delayMs).unref()
    else next()
  }

  async close () {
    if (this.server) {
      this.server.closeAllConnections()
      await new Promise(resolve => this.server.close(() => resolve()))
    }
  }
}
