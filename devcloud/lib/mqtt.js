// SPDX-License-Identifier: Apache-2.0
// MQTT endpoint over TLS: logins checked like the cloud does, each device
// subscribed server-side to its own receive topics (devices never SUBSCRIBE),
// uplinks recorded and answered, synchronous service calls (rrpc) sent.
import { Aedes } from 'aedes'
import tls from 'node:tls'
import { checkMqttLogin, parseUsername } from './auth.js'
import { CONNECTION_KINDS, quote } from './messages.js'
import { classifyUplink, deviceReceiveTopics, isOwnTopic } from './topics.js'

// Uplinks are taken out of the broker's routing under this prefix, so that a
// device never gets its own publication (its rrpc reply shares the request's topic).
const SINK = '$devcloud/uplink'

export class MqttEndpoint {
  constructor ({ state, messages, log }) {
    this.state = state
    this.messages = messages
    this.log = log
    this.devices = new Map() // "pk/dn" -> aedes client with subscriptions in place
    this.latest = new Map() // "pk/dn" -> the device's newest logged-in client, ready or not
    this.pending = new Map() // rrpc id -> { resolve, reject, timer, key }
    this.nextRrpc = BigInt(Date.now()) * 1000n
    this.nextMsgId = 1
    // "pk/dn" -> { online, since, connections, lastMessage, connection, lastDisconnect,
    // lastRefused, note }: what the console shows per device.
    this.presence = new Map()
    for (const m of state.messages()) {
      if (m.direction === 'up' && !CONNECTION_KINDS.has(m.kind) && m.productKey) this._presenceOf(m.productKey, m.deviceName).lastMessage = summary(m)
    }
  }

  _presenceOf (pk, dn) {
    const key = `${pk}/${dn}`
    let p = this.presence.get(key)
    if (!p) {
      p = { online: false, since: null, connections: 0, lastMessage: null, connection: null, lastDisconnect: null, lastRefused: null, note: null }
      this.presence.set(key, p)
    }
    return p
  }

  _presenceChanged (pk, dn) {
    this.messages.events.emit('device', { productKey: pk, deviceName: dn, ...this._presenceOf(pk, dn) })
  }

  // Presence of every device seen since start (registered or not).
  devicePresence (pk, dn) { return { ...this._presenceOf(pk, dn) } }

  // Connection events (connect, disconnect, refused login, failed TLS handshake)
  // are recorded and shown with the messages.
  _connectionEvent (kind, pk, dn, payload) {
    return this.messages.recordEvent({ transport: 'mqtt', direction: 'up', productKey: pk, deviceName: dn, kind, payload })
  }

  async start (host, port) {
    const broker = await Aedes.createBroker({ heartbeatInterval: 3600000, drainTimeout: 10000 })
    this.broker = broker
    // The CONNECT packet's own settings, for the connection details.
    broker.preConnect = (client, packet, cb) => {
      client.devcloudConnect = { keepAlive: packet.keepalive, protocolVersion: packet.protocolVersion, clean: packet.clean }
      cb(null, true)
    }
    broker.authenticate = (client, username, password, cb) => this._authenticate(client, username, password, cb)
    broker.authorizePublish = (client, packet, cb) => this._authorizePublish(client, packet, cb)
    broker.authorizeSubscribe = (client, sub, cb) => {
      const dev = client && client.devcloud
      if (!dev || !isOwnTopic(sub.topic, dev.productKey, dev.deviceName)) return cb(new Error('subscription not allowed'))
      cb(null, sub)
    }
    broker.on('clientReady', client => this._clientReady(client))
    broker.on('clientDisconnect', client => this._clientGone(client))
    broker.on('clientError', (client, err) => {
      if (client && client.devcloud && !client.devcloud.closeReason) client.devcloud.closeReason = err.message
      this.log(`mqtt: ${client ? quote(client.id) : 'a client'}: ${err.message}`)
    })
    broker.on('keepaliveTimeout', client => {
      if (client && client.devcloud) client.devcloud.closeReason = 'keep-alive timeout'
    })
    this.server = tls.createServer(this.state.tlsOptions(), broker.handle)
    // A failed handshake's socket is gone by the time it is reported: the address is kept from the start.
    this.server.on('connection', raw => { raw.devcloudAddress = this._address(raw) })
    this.server.on('tlsClientError', (err, socket) => this._tlsFailed(err, socket))
    await listen(this.server, host, port)
    return this.server.address().port
  }

  _address (socket) {
    if (!socket || !socket.remoteAddress) return ''
    return socket.remoteAddress.includes(':') ? `[${socket.remoteAddress}]:${socket.remotePort}` : `${socket.remoteAddress}:${socket.remotePort}`
  }

  // A handshake that failed names no device: it is shown on its own, with the address.
  _tlsFailed (err, socket) {
    const address = this._address(socket) || (socket && socket._parent && socket._parent.devcloudAddress) || ''
    this.log(`mqtt: TLS handshake failed${address ? ` from ${address}` : ''}: ${err.message}`)
    this._connectionEvent('tls-failed', '', '', { address, reason: err.message })
  }

  _authenticate (client, username, password, cb) {
    const user = typeof username === 'string' ? username : username === undefined ? '' : String(username)
    const res = checkMqttLogin({ clientId: client.id, username, password },
      (pk, dn) => this.state.findDevice(pk, dn))
    if (!res.ok) {
      // The user name and client id are the device's own text: quoted, so they cannot end the line or drive the terminal.
      this.log(`mqtt: login refused (${res.reason}) for user ${quote(user)}, client id ${quote(client.id)}, return code ${res.returnCode}`)
      const named = parseUsername(user)
      const registered = named && this.state.findDevice(named.productKey, named.deviceName)
      const pk = registered ? named.productKey : ''
      const dn = registered ? named.deviceName : ''
      const details = { reason: res.reason, returnCode: res.returnCode, username: user, clientId: String(client.id ?? ''), address: this._address(client.conn) }
      if (registered) {
        const p = this._presenceOf(pk, dn)
        p.lastRefused = { time: new Date().toISOString(), reason: res.reason, returnCode: res.returnCode, count: (p.lastRefused?.count || 0) + 1 }
        this._presenceChanged(pk, dn)
      }
      this._connectionEvent('refused', pk, dn, details)
      const err = new Error(res.reason)
      err.returnCode = res.returnCode
      return cb(err, false)
    }
    const key = `${res.productKey}/${res.deviceName}`
    client.devcloud = { productKey: res.productKey, deviceName: res.deviceName, since: new Date().toISOString() }
    // One connection per device: the newest login takes over from an older connection.
    const prev = this.latest.get(key)
    if (prev && prev !== client && !prev.closed) {
      prev.devcloud.replacedBy = client
      client.devcloud.replaces = prev
    }
    this.latest.set(key, client)
    this.log(`mqtt: ${key} logged in${res.bare ? ' (bare identifier)' : ''}`)
    cb(null, true)
  }

  _clientReady (client) {
    const dev = client.devcloud
    if (!dev) return
    const key = `${dev.productKey}/${dev.deviceName}`
    const subs = deviceReceiveTopics(dev.productKey, dev.deviceName).map(topic => ({ topic, qos: 0 }))
    client.subscribe(subs, err => {
      if (err) {
        this.log(`mqtt: server-side subscription for ${key} failed: ${err.message}`)
        return client.close(() => {})
      }
      if (client.closed) return
      const prev = dev.replaces
      this.devices.set(key, client)
      const p = this._presenceOf(dev.productKey, dev.deviceName)
      const c = client.devcloudConnect || {}
      const sock = client.conn
      const cipher = sock && typeof sock.getCipher === 'function' ? sock.getCipher() : null
      const connection = {
        clientId: String(client.id),
        address: this._address(sock),
        mqttVersion: { 3: '3.1', 4: '3.1.1', 5: '5.0' }[c.protocolVersion] || String(c.protocolVersion ?? ''),
        keepAlive: c.keepAlive ?? null,
        cleanSession: c.clean ?? null,
        tlsVersion: sock && typeof sock.getProtocol === 'function' ? sock.getProtocol() : null,
        cipher: cipher ? cipher.standardName || cipher.name : null,
        since: new Date().toISOString()
      }
      let note = null
      if (prev) {
        dev.replaces = null
        note = { time: connection.since, text: 'logged in again; previous connection closed' }
        if (!prev.closed) {
          prev.devcloud.closeReason = 'logged in again elsewhere; this connection closed'
          prev.close(() => {})
        }
        this.log(`mqtt: ${key} logged in again; previous connection closed`)
      }
      Object.assign(p, { online: true, since: connection.since, connections: p.connections + 1, connection, note })
      this._presenceChanged(dev.productKey, dev.deviceName)
      this._connectionEvent('connect', dev.productKey, dev.deviceName, note ? { ...connection, note: note.text } : connection)
      this.log(`mqtt: ${key} subscribed to its ${subs.length} receive topics`)
    })
  }

  _clientGone (client) {
    const dev = client.devcloud
    if (!dev) return
    const key = `${dev.productKey}/${dev.deviceName}`
    if (this.latest.get(key) === client) this.latest.delete(key)
    const wasReady = this.devices.get(key) === client
    if (wasReady) this.devices.delete(key)
    // aedes marks a client that ended with a DISCONNECT packet; anything else is a dropped connection.
    const reason = dev.closeReason || (client._disconnected ? 'DISCONNECT received' : 'connection closed without DISCONNECT')
    const now = new Date().toISOString()
    const p = this._presenceOf(dev.productKey, dev.deviceName)
    // A connection that a newer login replaced leaves the device online with the new one.
    const replaced = dev.replacedBy && !dev.replacedBy.closed
    if (wasReady && !replaced) Object.assign(p, { online: false, since: now })
    if (wasReady || dev.replacedBy) {
      p.lastDisconnect = { time: now, reason, clientId: String(client.id), address: p.connection?.clientId === String(client.id) ? p.connection.address : '' }
      this._presenceChanged(dev.productKey, dev.deviceName)
      this._connectionEvent('disconnect', dev.productKey, dev.deviceName, { clientId: String(client.id), reason })
      this.log(`mqtt: ${key} disconnected (${reason})`)
    } else if (p.online && !this.devices.has(key) && !this.latest.has(key)) {
      // The login that was to replace the ready connection ended before it was ready.
      Object.assign(p, { online: false, since: now })
      this._presenceChanged(dev.productKey, dev.deviceName)
    }
  }

  // Closes the device's connection, as the cloud does when it drops a device.
  kick (pk, dn) {
    const client = this.devices.get(`${pk}/${dn}`)
    if (!client) throw new Error(`device ${pk}/${dn} is not connected`)
    client.devcloud.closeReason = 'kicked (closed by the emulator)'
    this.log(`mqtt: closing the connection of ${pk}/${dn} on request`)
    return new Promise(resolve => client.close(() => resolve({ kicked: `${pk}/${dn}` })))
  }

  isConnected (pk, dn) { return this.devices.has(`${pk}/${dn}`) }

  connectedDevices () { return [...this.devices.keys()] }

  _authorizePublish (client, packet, cb) {
    const dev = client && client.devcloud
    if (!dev) return cb(new Error('not a device'))
    const { productKey: pk, deviceName: dn } = dev
    if (!isOwnTopic(packet.topic, pk, dn)) {
      this.log(`mqtt: ${pk}/${dn} may not publish to ${quote(packet.topic)}; disconnecting it`)
      dev.closeReason = 'published to a topic of another device'
      return cb(new Error('publish to a foreign topic'))
    }
    const topic = packet.topic
    const cls = classifyUplink(topic, pk, dn)
    const quiet = cls.rrpcId !== undefined && this.pending.get(cls.rrpcId)?.quiet
    const entry = quiet
      ? { topic, payload: parseOrText(packet.payload) }
      : this.messages.record({
        transport: 'mqtt', direction: 'up', productKey: pk, deviceName: dn, topic, kind: cls.kind, name: cls.name, qos: packet.qos, payload: packet.payload
      })
    if (!quiet) {
      this._presenceOf(pk, dn).lastMessage = summary(entry)
      this._presenceChanged(pk, dn)
    }
    this._answer(pk, dn, cls, entry, packet)
    packet.topic = SINK + topic
    packet.retain = false
    cb(null)
  }

  _answer (pk, dn, cls, entry, packet) {
    if (cls.rrpcId !== undefined) {
      const p = this.pending.get(cls.rrpcId)
      if (p && p.key === `${pk}/${dn}`) {
        this.pending.delete(cls.rrpcId)
        clearTimeout(p.timer)
        p.resolve({ topic: entry.topic, payload: entry.payload, text: packet.payload.toString('utf8') })
      }
      return
    }
    // Requests that ask for a reply ("sys":{"ack":1}) get the cloud's generic reply.
    const req = entry.payload
    if (cls.replyTopic && req && typeof req === 'object' && req.id !== undefined && !(req.sys && req.sys.ack === 0)) {
      const reply = JSON.stringify({ code: 200, data: {}, id: String(req.id), message: 'success', version: '1.0' })
      this.publish(cls.replyTopic, reply)
    }
  }

  publish (topic, payload) {
    return new Promise((resolve, reject) => {
      this.broker.publish({ cmd: 'publish', topic, payload: Buffer.from(payload), qos: 0, retain: false },
        err => err ? reject(err) : resolve())
    })
  }

  // Sends a synchronous service call and waits for the device's reply. A quiet
  // call (the emulator's own progress polling) is neither recorded nor shown.
  async call (pk, dn, serviceId, params, timeoutMs = 10000, { quiet = false } = {}) {
    if (!/^[A-Za-z0-9_]+$/.test(serviceId)) throw new Error(`invalid service id "${serviceId}"`)
    if (!this.isConnected(pk, dn)) throw new Error(`device ${pk}/${dn} is not connected`)
    const rrpcId = String(this.nextRrpc++)
    const msgId = String(this.nextMsgId++)
    const topic = `/ext/rrpc/${rrpcId}/sys/${pk}/${dn}/thing/service/${serviceId}`
    // Compact JSON with "id" first: the device scans the text rather than parsing it.
    const payload = `{"id":"${msgId}","version":"1.0","params":${JSON.stringify(params ?? {})},"method":"thing.service.${serviceId}"}`
    const reply = new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(rrpcId)
        reject(new Error(`no reply from ${pk}/${dn} to ${serviceId} within ${timeoutMs} ms`))
      }, timeoutMs)
      this.pending.set(rrpcId, { resolve, reject, timer, key: `${pk}/${dn}`, quiet })
    })
    if (!quiet) this.messages.record({ transport: 'mqtt', direction: 'down', productKey: pk, deviceName: dn, topic, kind: 'call', name: serviceId, qos: 0, payload })
    await this.publish(topic, payload)
    if (!quiet) this.log(`mqtt: service call ${serviceId} to ${pk}/${dn} (rrpc id ${rrpcId})`)
    const r = await reply
    return { rrpcId, msgId, topic, request: JSON.parse(payload), reply: r.payload, replyText: r.text, replyTopic: r.topic }
  }

  async close () {
    for (const [id, p] of this.pending) {
      clearTimeout(p.timer)
      p.reject(new Error('emulator stopping'))
      this.pending.delete(id)
    }
    if (this.broker) await new Promise(resolve => this.broker.close(() => resolve()))
    if (this.server) await new Promise(resolve => this.server.close(() => resolve()))
  }
}

function parseOrText (payload) {
  const text = payload.toString('utf8')
  try { return JSON.parse(text) } catch { return text }
}

function summary (m) {
  return { time: m.time, kind: m.kind, name: m.name, topic: m.topic }
}

export function listen (server, host, port) {
  return new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(port, host, () => { server.off('error', reject); resolve() })
  })
}
