// SPDX-License-Identifier: Apache-2.0
// The web console: plain HTML, CSS and JavaScript from devcloud/console, a
// small JSON API over the running emulator and server-sent events for what
// happens live. Loopback only.
//
// No cookie is ever set: browsers send a cookie of 127.0.0.1 to every port of
// that host, so a page served from any other local port would ride on it. The
// console's address carries the control token in its fragment (never sent to
// a server); the page exchanges it once for a console session secret, keeps
// that in its own origin's session storage (origins include the port) and
// sends it as "Authorization: Bearer". The control interface refuses session
// secrets. The event stream, which cannot carry a header, takes a one-time
// ticket that lives a few seconds.
import { createHash, randomBytes, timingSafeEqual } from 'node:crypto'
import fs from 'node:fs'
import http from 'node:http'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { CONNECTION_KINDS } from './messages.js'
import { parseFeatureText } from './order.js'
import { SERVICES } from './services.js'
import { absolutePath, failureReasons, fileDetails, groupFaces, PictureIndex, pictureType } from './storeview.js'
import { validName } from './state.js'

const ASSETS = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'console')
const STATIC = {
  '/': ['index.html', 'text/html; charset=utf-8'],
  '/app.js': ['app.js', 'text/javascript; charset=utf-8'],
  '/style.css': ['style.css', 'text/css; charset=utf-8']
}
const MAX_BODY = 1024 * 1024
const MAX_SESSIONS = 32
const TICKET_MS = 20000
const SECURITY_HEADERS = {
  'Content-Security-Policy': "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'",
  'X-Content-Type-Options': 'nosniff',
  'Referrer-Policy': 'no-referrer',
  'Cache-Control': 'no-store'
}

const digest = t => createHash('sha256').update(String(t)).digest()

// Tokens are compared as digests: equal length, constant time.
export function tokenMatches (expected, presented) {
  if (typeof presented !== 'string' || presented === '') return false
  return timingSafeEqual(digest(expected), digest(presented))
}

const secret = () => randomBytes(24).toString('base64url')

export class ConsoleServer {
  constructor ({ emu, token, log, pictureDirs }) {
    this.emu = emu
    this.token = token
    this.log = log
    this.pictureDirs = pictureDirs
    this.pictures = new PictureIndex(() => [...pictureDirs, ...orderDirs(emu.state)])
    this.clients = new Set()
    this.sessions = new Map() // session secret -> last use (ms)
    this.tickets = new Map() // stream ticket -> expiry (ms)
  }

  async start (host, port, listen) {
    this.server = http.createServer((req, res) => this._handle(req, res).catch(err => this._json(res, 500, { error: err.message })))
    await listen(this.server, host, port)
    this.port = this.server.address().port
    const bus = this.emu.messages.events
    for (const kind of ['message', 'file', 'device']) {
      bus.on(kind, entry => this._broadcast(kind, entry))
    }
    // Uploads are live messages too.
    bus.on('file', entry => this._broadcast('message', uploadMessage(entry)))
    this.heartbeat = setInterval(() => { for (const c of this.clients) c.write(': keep-alive\n\n') }, 15000)
    this.heartbeat.unref()
    return this.port
  }

  url (urlHost) { return `http://${urlHost}:${this.port}/#token=${encodeURIComponent(this.token)}` }

  _broadcast (kind, entry) {
    const text = `event: ${kind}\ndata: ${JSON.stringify(entry)}\n\n`
    for (const c of this.clients) c.write(text)
  }

  _send (res, status, type, body, extra = {}) {
    res.writeHead(status, { ...SECURITY_HEADERS, 'Content-Type': type, 'Content-Length': Buffer.byteLength(body), ...extra })
    res.end(body)
  }

  _json (res, status, obj) { this._send(res, status, 'application/json', JSON.stringify(obj)) }

  // A name the browser used for this host: loopback only, so a page of some
  // other site that rebinds its name to 127.0.0.1 is not served.
  _hostOk (req) {
    const h = String(req.headers.host || '')
    return [`127.0.0.1:${this.port}`, `localhost:${this.port}`, `[::1]:${this.port}`].includes(h)
  }

  _bearer (req) {
    const auth = String(req.headers.authorization || '')
    return auth.startsWith('Bearer ') ? auth.slice(7) : ''
  }

  // The control token itself, or a session secret the page got for it.
  _authorised (presented) {
    if (tokenMatches(this.token, presented)) return true
    if (!presented || !this.sessions.has(presented)) return false
    this.sessions.set(presented, Date.now())
    return true
  }

  _newSession () {
    if (this.sessions.size >= MAX_SESSIONS) {
      const oldest = [...this.sessions.entries()].sort((a, b) => a[1] - b[1])[0][0]
      this.sessions.delete(oldest)
    }
    const s = secret()
    this.sessions.set(s, Date.now())
    return s
  }

  _takeTicket (t) {
    const now = Date.now()
    for (const [k, exp] of this.tickets) if (exp <= now) this.tickets.delete(k)
    if (typeof t !== 'string' || !this.tickets.has(t)) return false
    this.tickets.delete(t)
    return true
  }

  async _handle (req, res) {
    const url = new URL(req.url || '/', 'http://console')
    if (!this._hostOk(req)) return this._send(res, 403, 'text/plain', 'unexpected Host header\n')
    // The page itself holds nothing secret; it asks for the token it needs.
    if (req.method === 'GET' && STATIC[url.pathname]) {
      const [file, type] = STATIC[url.pathname]
      return this._send(res, 200, type, fs.readFileSync(path.join(ASSETS, file)))
    }
    const route = `${req.method} ${url.pathname}`
    if (route === 'GET /api/stream') {
      if (!this._takeTicket(url.searchParams.get('ticket'))) return this._json(res, 401, { error: 'no valid stream ticket' })
      return this._stream(req, res)
    }
    const presented = this._bearer(req)
    // Only the control token opens a session.
    if (route === 'POST /api/session') {
      if (!tokenMatches(this.token, presented)) return this._refuse(res)
      return this._json(res, 200, { session: this._newSession() })
    }
    if (!this._authorised(presented)) return this._refuse(res)
    if (route === 'POST /api/ticket') {
      const t = secret()
      this.tickets.set(t, Date.now() + TICKET_MS)
      return this._json(res, 200, { ticket: t })
    }
    if (req.method === 'POST') {
      // JSON only: a cross-site form cannot send it without the browser asking first.
      if (!String(req.headers['content-type'] || '').startsWith('application/json')) {
        return this._json(res, 415, { error: 'JSON bodies only' })
      }
      const body = await readBody(req)
      if (body === null) return this._json(res, 413, { error: 'body too large or not JSON' })
      const post = this.posts[route]
      if (!post) return this._json(res, 404, { error: 'no such request' })
      try {
        return this._json(res, 200, await post.call(this, body))
      } catch (err) {
        return this._json(res, 400, { error: err.message })
      }
    }
    if (route === 'GET /api/overview') return this._json(res, 200, this._overview())
    if (route === 'GET /api/messages') {
      const all = [...this.emu.state.messages().slice(-300), ...this.emu.state.files().slice(-100).map(uploadMessage)]
      return this._json(res, 200, all.sort((a, b) => String(b.time).localeCompare(String(a.time))).slice(0, 300))
    }
    if (route === 'GET /api/results') return this._json(res, 200, results(this.emu.state.messages()))
    if (route === 'GET /api/files') return this._json(res, 200, this.emu.state.files().map(f => fileDetails(this.emu.state, f)).reverse())
    if (route === 'GET /api/faces') {
      const [pk, dn, group] = ['pk', 'dn', 'group'].map(k => url.searchParams.get(k) || '')
      const v = groupFaces(this.emu.state, pk, dn, group, url.searchParams.get('storeId'))
      if (v) failureReasons(this.emu.state, this.emu.files.served, v.faces)
      return this._json(res, 200, v || { faces: [], storeId: null })
    }
    let m = /^GET \/api\/picture\/([0-9a-f]{32})$/.exec(route)
    if (m) return this._picture(res, this.pictures.find(m[1]))
    m = /^GET \/api\/upload\/([0-9a-f]{1,64})$/.exec(route)
    if (m) {
      const f = this.emu.messages.files.get(m[1])
      return this._picture(res, f ? absolutePath(this.emu.state, f) : null)
    }
    return this._json(res, 404, { error: 'not found' })
  }

  _refuse (res) {
    this.log('console: refused a request without a valid token')
    return this._json(res, 401, {
      error: 'This console needs the emulator\'s token: open the address that "scripts/devcloud.sh start" printed ' +
        '(or print it again with "scripts/devcloud.sh console-url").'
    })
  }

  // Pictures only, by their extension; anything else is not served.
  _picture (res, file) {
    const type = file && pictureType(file)
    let data = null
    try { data = type ? fs.readFileSync(file) : null } catch { data = null }
    if (!data) return this._json(res, 404, { error: 'no such picture' })
    this._send(res, 200, type, data)
  }

  _stream (req, res) {
    res.writeHead(200, { ...SECURITY_HEADERS, 'Content-Type': 'text/event-stream', Connection: 'keep-alive' })
    res.write(': live\n\n')
    this.clients.add(res)
    req.on('close', () => this.clients.delete(res))
  }

  _overview () {
    const { state, mqtt } = this.emu
    const registered = state.devices().map(d => ({ productKey: d.productKey, deviceName: d.deviceName, registered: d.created }))
    const tls = state.messages().filter(m => m.kind === 'tls-failed')
    return {
      devices: registered.map(d => ({ ...d, ...mqtt.devicePresence(d.productKey, d.deviceName) })),
      folders: this.pictureDirs.map((dir, i) => ({ id: i, path: shortPath(dir), pictures: countPictures(dir) })),
      ports: this.emu.ports,
      services: SERVICES,
      filesMode: this.emu.files.mode,
      tlsFailures: { count: tls.length, last: tls.at(-1) || null }
    }
  }

  async close () {
    clearInterval(this.heartbeat)
    for (const c of this.clients) c.end()
    if (this.server) {
      this.server.closeAllConnections()
      await new Promise(resolve => this.server.close(() => resolve()))
    }
  }
}

ConsoleServer.prototype.posts = {
  async 'POST /api/call' (b) {
    device(b)
    let params = b.params ?? {}
    if (typeof params === 'string') {
      try { params = params.trim() ? JSON.parse(params) : {} } catch { throw new Error('params are not JSON') }
    }
    return this.emu.mqtt.call(b.productKey, b.deviceName, String(b.service || ''), params, 15000)
  },
  async 'POST /api/sync' (b) {
    device(b)
    const o = { productKey: b.productKey, deviceName: b.deviceName, group: b.group, timeoutMs: 15000 }
    if (b.folder !== undefined && b.folder !== null && b.folder !== '') {
      const dir = this.pictureDirs[Number(b.folder)]
      if (!dir) throw new Error('no such picture folder')
      o.pictures = dir
    } else {
      o.features = parseFeatureText(String(b.features || ''))
      if (o.features.length === 0) throw new Error('choose a picture folder or give features')
    }
    return this.emu.sync(o)
  },
  async 'POST /api/clear' (b) {
    device(b)
    return this.emu.sync({ productKey: b.productKey, deviceName: b.deviceName, group: b.group, cleanGroup: !b.all, cleanAll: !!b.all, timeoutMs: 15000 })
  },
  async 'POST /api/progress' (b) {
    device(b)
    return this.emu.progress(b.productKey, b.deviceName, b.group)
  },
  async 'POST /api/kick' (b) {
    device(b)
    return this.emu.mqtt.kick(b.productKey, b.deviceName)
  },
  async 'POST /api/files-mode' (b) {
    return this.emu.files.setMode({ mode: String(b.mode || ''), delayMs: b.delayMs === '' ? undefined : b.delayMs })
  },
  async 'POST /api/token' (b) {
    device(b)
    const how = b.how === 'expire' ? 'expire' : 'revoke'
    return { how, tokens: this.emu.http.invalidate(b.productKey, b.deviceName, how) }
  }
}

function device (b) {
  if (!b || !validName(b.productKey) || !validName(b.deviceName)) throw new Error('choose a device')
}

function readBody (req) {
  return new Promise(resolve => {
    const chunks = []
    let size = 0
    req.on('data', c => {
      size += c.length
      if (size <= MAX_BODY) chunks.push(c)
    })
    req.on('end', () => {
      if (size > MAX_BODY) return resolve(null)
      try { resolve(size ? JSON.parse(Buffer.concat(chunks).toString('utf8')) : {}) } catch { resolve(null) }
    })
  })
}

function orderDirs (state) {
  try {
    return fs.readdirSync(state.ordersDir, { withFileTypes: true }).filter(e => e.isDirectory()).map(e => path.join(state.ordersDir, e.name))
  } catch { return [] }
}

const REPO = path.resolve(ASSETS, '..', '..')
function shortPath (dir) {
  const rel = path.relative(REPO, dir)
  return rel && !rel.startsWith('..') && !path.isAbsolute(rel) ? rel : dir
}

function countPictures (dir) {
  try { return fs.readdirSync(dir).filter(f => /\.(png|jpe?g|bmp)$/i.test(f)).length } catch { return 0 }
}

function uploadMessage (f) {
  return {
    time: f.time, transport: 'http2', direction: 'up', productKey: f.productKey, deviceName: f.deviceName,
    topic: '', kind: 'upload', name: f.name, payload: { storeId: f.storeId, size: f.size, crc64: f.crc64, path: f.path }, files: []
  }
}

export { CONNECTION_KINDS }

// Recognition results the devices reported: matched/detected events and history posts.
export function results (messages) {
  return messages.filter(m => m.direction === 'up' && (m.kind === 'history' || (m.kind === 'event' && /^On(Matched|Detect)$/.test(m.name)))).reverse()
}
