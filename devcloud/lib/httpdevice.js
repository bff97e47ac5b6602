// SPDX-License-Identifier: Apache-2.0
// HTTP device endpoint over TLS: "/auth" checks the signed body and issues a
// token; "/topic" + a device topic accepts a message carrying a valid token.
import { randomBytes } from 'node:crypto'
import https from 'node:https'
import { httpSignText, sign, signatureMatches } from './auth.js'
import { quote } from './messages.js'
import { listen } from './mqtt.js'
import { classifyUplink, isOwnTopic } from './topics.js'

export const CODE_OK = 0
export const CODE_TOKEN_EXPIRED = 20001
export const CODE_TOKEN_INVALID = 20003
const MAX_BODY = 256 * 1024

export class HttpDeviceEndpoint {
  constructor ({ state, messages, log, tokenTtlMs = 48 * 3600 * 1000 }) {
    this.state = state
    this.messages = messages
    this.log = log
    this.tokenTtlMs = tokenTtlMs
    this.tokens = new Map() // token -> { productKey, deviceName, expires, revoked }
    this.nextMessageId = 1
  }

  async start (host, port) {
    this.server = https.createServer(this.state.tlsOptions(), (req, res) => this._handle(req, res))
    // Devices keep one connection for auth and posts ("long connection"): an
    // idle one is kept for two minutes, not the few seconds of Node's default.
    this.server.keepAliveTimeout = 120000
    this.server.on('tlsClientError', err => {
      this.log(`http: TLS handshake failed: ${err.message}`)
      this.messages.recordEvent({ transport: 'http', productKey: '', deviceName: '', kind: 'tls-failed', payload: { reason: err.message } })
    })
    await listen(this.server, host, port)
    return this.server.address().port
  }

  // Every answer is compact JSON with a length: the device reads exactly that.
  _json (res, status, obj) {
    const text = JSON.stringify(obj)
    res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) })
    res.end(text)
  }

  _handle (req, res) {
    const chunks = []
    let size = 0
    req.on('data', c => {
      size += c.length
      if (size <= MAX_BODY) chunks.push(c)
    })
    req.on('end', () => {
      if (size > MAX_BODY) return this._json(res, 413, { code: 41300, message: 'body too large' })
      const body = Buffer.concat(chunks)
      const url = req.url || ''
      if (req.method === 'POST' && (url === '/auth' || url.startsWith('/auth?'))) return this._auth(res, body)
      if (req.method === 'POST' && url.startsWith('/topic/')) return this._topic(req, res, url.slice('/topic'.length), body)
      this._json(res, 404, { code: 40400, message: 'not found' })
    })
  }

  _auth (res, body) {
    let req
    try { req = JSON.parse(body.toString('utf8')) } catch { req = null }
    if (!req || typeof req !== 'object') return this._json(res, 400, { code: 40000, message: 'body is not a JSON object' })
    const { productKey: pk, deviceName: dn, clientId, signmethod } = req
    const device = typeof pk === 'string' && typeof dn === 'string' ? this.state.findDevice(pk, dn) : null
    if (!device || signmethod !== 'hmacsha256' || clientId !== `${pk}.${dn}` ||
        !signatureMatches(sign(device.secret, httpSignText(pk, dn)), req.sign)) {
      this.log(`http: auth refused for ${quote(pk)}/${quote(dn)}`)
      return this._json(res, 401, { code: 40100, message: 'authentication failed' })
    }
    const token = randomBytes(18).toString('base64url')
    this.tokens.set(token, { productKey: pk, deviceName: dn, expires: Date.now() + this.tokenTtlMs, revoked: false })
    this.log(`http: ${pk}/${dn} authenticated`)
    this._json(res, 200, { code: CODE_OK, info: { token }, message: 'success' })
  }

  _topic (req, res, topic, body) {
    const t = this.tokens.get(req.headers.password)
    if (!t || t.revoked) return this._json(res, 200, { code: CODE_TOKEN_INVALID, message: 'token is invalid or revoked' })
    if (Date.now() >= t.expires) return this._json(res, 200, { code: CODE_TOKEN_EXPIRED, message: 'token is expired' })
    const { productKey: pk, deviceName: dn } = t
    if (!isOwnTopic(topic, pk, dn)) {
      this.log(`http: ${pk}/${dn} may not post to ${quote(topic)}`)
      return this._json(res, 403, { code: 40300, message: 'topic not allowed' })
    }
    const cls = classifyUplink(topic, pk, dn)
    this.messages.record({ transport: 'http', direction: 'up', productKey: pk, deviceName: dn, topic, kind: cls.kind, name: cls.name, payload: body })
    this._json(res, 200, { code: CODE_OK, info: { messageId: this.nextMessageId++ }, message: 'success' })
  }

  // Makes every token of a device answer "revoked" (or "expired").
  invalidate (pk, dn, how = 'revoke') {
    let n = 0
    for (const t of this.tokens.values()) {
      if (t.productKey === pk && t.deviceName === dn) {
        if (how === 'expire') t.expires = 0
        else t.revoked = true
        n++
      }
    }
    return n
  }

  async close () {
    if (this.server) {
      this.server.closeAllConnections()
      await new Promise(resolve => this.server.close(() => resolve()))
    }
  }
}
