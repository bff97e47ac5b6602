// SPDX-License-Identifier: Apache-2.0
// Starts every endpoint on loopback and the control interface that the
// command line uses to drive a running emulator.
import { timingSafeEqual } from 'node:crypto'
import http from 'node:http'
import path from 'node:path'
import { ConsoleServer } from './console.js'
import { FileServer } from './fileserver.js'
import { FileStore } from './filestore.js'
import { HttpDeviceEndpoint } from './httpdevice.js'
import { MessageLog } from './messages.js'
import { listen, MqttEndpoint } from './mqtt.js'
import { fileURLToPath } from 'node:url'
import { buildOrder } from './order.js'
import { State } from './state.js'
import { groupFaces } from './storeview.js'

const LOOPBACK = new Set(['127.0.0.1', '::1', 'localhost'])
const SAMPLE_PICTURES = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'sample', 'pictures')

export const ENDPOINTS = {
  mqtt: 'MQTT over TLS',
  http2: 'HTTP/2 file store',
  files: 'HTTPS file server',
  http: 'HTTP device endpoint',
  control: 'control interface',
  console: 'web console'
}

// A port that another program holds, named with the endpoint that wanted it.
export class PortTakenError extends Error {
  constructor (endpoint, host, port) {
    super(`port ${port} (${ENDPOINTS[endpoint]}) on ${host} is taken by another program`)
    this.code = 'EADDRINUSE'
    this.endpoint = endpoint
    this.port = port
  }
}

// What a device is doing with its sync job, from its own answers: the
// deploy status (in the reply to QueryAddedUserInfo) and the progress rate.
// The status is asked first, so a rate read after "not deploying" is final.
export async function deviceProgress (call, group) {
  const added = await call('QueryAddedUserInfo', { GroupID: String(group || '') })
  const sched = await call('QuerySyncPicSchedule', {})
  const data = r => (r.reply && typeof r.reply === 'object' && r.reply.data) || {}
  const rate = Number(data(sched).Rate)
  return {
    deploying: data(added).SyncPicStatus === 1,
    rate: Number.isFinite(rate) ? rate : null,
    storeId: typeof data(added).StoreID === 'string' ? data(added).StoreID : ''
  }
}

export async function startEmulator ({
  stateDir, host = '127.0.0.1', publicHost, ports = {}, log = console.log, tokenTtlMs, pictureDirs = [SAMPLE_PICTURES]
}) {
  if (!LOOPBACK.has(host)) throw new Error(`the emulator listens on loopback only, not "${host}"`)
  const state = new State(stateDir).init()
  const messages = new MessageLog(state)
  const mqtt = new MqttEndpoint({ state, messages, log })
  const store = new FileStore({ state, messages, log })
  const files = new FileServer({ state, log, messages })
  const httpDev = new HttpDeviceEndpoint({ state, messages, log, tokenTtlMs })
  const parts = [mqtt, store, files, httpDev]
  const bound = {}
  const token = Buffer.from(state.controlToken())
  let control
  const emu = { state, mqtt, store, files, http: httpDev, messages, ports: bound, host }
  const web = new ConsoleServer({ emu, token: state.controlToken(), log, pictureDirs: pictureDirs.map(d => path.resolve(d)) })
  const bind = async (endpoint, start) => {
    try {
      bound[endpoint] = await start(ports[endpoint] ?? 0)
    } catch (err) {
      if (err.code === 'EADDRINUSE') throw new PortTakenError(endpoint, host, ports[endpoint])
      throw err
    }
  }
  try {
    await bind('mqtt', p => mqtt.start(host, p))
    await bind('http2', p => store.start(host, p))
    await bind('files', p => files.start(host, p))
    await bind('http', p => httpDev.start(host, p))
    await bind('control', async p => {
      control = http.createServer((req, res) => handleControl(req, res))
      await listen(control, host, p)
      return control.address().port
    })
    parts.push(web)
    await bind('console', p => web.start(host, p, listen))
  } catch (err) {
    for (const p of parts) await p.close().catch(() => {})
    if (control) control.close()
    throw err
  }
  const urlHost = publicHost || (host === '::1' ? '[::1]' : host)
  const filesBase = `https://${urlHost}:${bound.files}`
  const consoleBase = `http://${urlHost}:${bound.console}/`

  let stopping = null
  Object.assign(emu, {
    filesBase,
    consoleBase,
    console: web,
    // The console's address with the token: for the one who started the emulator, never for a log.
    consoleUrl: () => web.url(urlHost),
    async stop () {
      if (!stopping) {
        stopping = (async () => {
          control.closeAllConnections()
          await new Promise(resolve => control.close(() => resolve()))
          for (const p of parts) await p.close()
          state.clearRun(process.pid)
        })()
      }
      return stopping
    },
    async sync (o) {
      const built = buildOrder(state, filesBase, o)
      const serviceId = o.service || (o.features && o.features.length && !o.pictures ? 'SyncFaceFeatures' : 'SyncFacePictures')
      const params = serviceId === 'SyncFaceFeatures' ? { FacePicFeaturesURL: built.url } : { FacePicURL: built.url }
      const result = await mqtt.call(o.productKey, o.deviceName, serviceId, params, o.timeoutMs)
      return { ...result, orderUrl: built.url, order: built.order }
    },
    progress (pk, dn, group) {
      return deviceProgress((service, params) => mqtt.call(pk, dn, service, params, 15000, { quiet: true }), group)
    },
    faces (pk, dn, group, storeId) { return groupFaces(state, pk, dn, group, storeId) }
  })

  // Control requests: JSON bodies, authorised by the token in the state directory.
  const routes = {
    'GET /status': async () => ({ ports: bound, host, filesBase, connected: mqtt.connectedDevices(), pid: process.pid }),
    'POST /call': async b => mqtt.call(b.productKey, b.deviceName, b.serviceId, b.params, b.timeoutMs),
    'POST /sync': async b => emu.sync(b),
    'POST /files-mode': async b => files.setMode(b),
    'POST /token': async b => ({ tokens: httpDev.invalidate(b.productKey, b.deviceName, b.how) }),
    'POST /kick': async b => mqtt.kick(b.productKey, b.deviceName),
    'POST /progress': async b => emu.progress(b.productKey, b.deviceName, b.group),
    'POST /faces': async b => emu.faces(b.productKey, b.deviceName, b.group, b.storeId),
    'POST /stop': async () => { setImmediate(() => emu.stop().then(() => emu.onStopped && emu.onStopped())); return { stopping: true } }
  }
  function handleControl (req, res) {
    const chunks = []
    req.on('data', c => chunks.push(c))
    req.on('end', async () => {
      const send = (status, obj) => {
        const text = JSON.stringify(obj)
        res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) })
        res.end(text)
      }
      const auth = Buffer.from(String(req.headers.authorization || '').replace(/^Bearer /, ''))
      if (auth.length !== token.length || !timingSafeEqual(auth, token)) return send(401, { error: 'bad control token' })
      const route = routes[`${req.method} ${req.url}`]
      if (!route) return send(404, { error: 'no such command' })
      try {
        const body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString('utf8')) : {}
        send(200, await route(body))
      } catch (err) {
        send(400, { error: err.message })
      }
    })
  }

  state.writeRun({
    pid: process.pid, host, ports: bound, filesBase, consoleBase, caCert: state.caCertFile, started: new Date().toISOString()
  })
  log(`devcloud: state ${path.relative(process.cwd(), state.dir) || '.'}; mqtt ${host}:${bound.mqtt}, http2 file store ${host}:${bound.http2}, ` +
    `files ${filesBase}, http device endpoint ${host}:${bound.http}, control ${host}:${bound.control}, console ${consoleBase}`)
  return emu
}
