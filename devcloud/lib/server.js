// Starts every endpoint on loopback and the control interface that the
// command line uses to drive a running emulator.
import { timingSafeEqual } from 'node:crypto'
import http from 'node:http'
import path from 'node:path'
import { FileServer } from './fileserver.js'
import { FileStore } from './filestore.js'
import { HttpDeviceEndpoint } from './httpdevice.js'
import { MessageLog } from './messages.js'
import { listen, MqttEndpoint } from './mqtt.js'
import { buildOrder } from './order.js'
import { State } from './state.js'

const LOOPBACK = new Set(['127.0.0.1', '::1', 'localhost'])

export async function startEmulator ({
  stateDir, host = '127.0.0.1', publicHost, ports = {}, log = console.log, tokenTtlMs
}) {
  if (!LOOPBACK.has(host)) throw new Error(`the emulator listens on loopback only, not "${host}"`)
  const state = new State(stateDir).init()
  const messages = new MessageLog(state)
  const mqtt = new MqttEndpoint({ state, messages, log })
  const store = new FileStore({ state, messages, log })
  const files = new FileServer({ state, log })
  const httpDev = new HttpDeviceEndpoint({ state, messages, log, tokenTtlMs })
  const parts = [mqtt, store, files, httpDev]
  const bound = {}
  let control
  try {
    bound.mqtt = await mqtt.start(host, ports.mqtt ?? 0)
    bound.http2 = await store.start(host, ports.http2 ?? 0)
    bound.files = await files.start(host, ports.files ?? 0)
    bound.http = await httpDev.start(host, ports.http ?? 0)
    control = http.createServer((req, res) => handleControl(req, res))
    await listen(control, host, ports.control ?? 0)
    bound.control = control.address().port
  } catch (err) {
    for (const p of parts) await p.close().catch(() => {})
    if (control) control.close()
    throw err
  }
  const urlHost = publicHost || (host === '::1' ? '[::1]' : host)
  const filesBase = `https://${urlHost}:${bound.files}`
  const token = Buffer.from(state.controlToken())

  let stopping = null
  const emu = {
    state, mqtt, store, files, http: httpDev, messages, ports: bound, host, filesBase,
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
    }
  }

  // Control requests: JSON bodies, authorised by the token in the state directory.
  const routes = {
    'GET /status': async () => ({ ports: bound, host, filesBase, connected: mqtt.connectedDevices(), pid: process.pid }),
    'POST /call': async b => mqtt.call(b.productKey, b.deviceName, b.serviceId, b.params, b.timeoutMs),
    'POST /sync': async b => emu.sync(b),
    'POST /files-mode': async b => files.setMode(b),
    'POST /token': async b => ({ tokens: httpDev.invalidate(b.productKey, b.deviceName, b.how) }),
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
    pid: process.pid, host, ports: bound, filesBase, caCert: state.caCertFile, started: new Date().toISOString()
  })
  log(`devcloud: state ${path.relative(process.cwd(), state.dir) || '.'}; mqtt ${host}:${bound.mqtt}, http2 file store ${host}:${bound.http2}, ` +
    `files ${filesBase}, http device endpoint ${host}:${bound.http}, control ${host}:${bound.control}`)
  return emu
}
