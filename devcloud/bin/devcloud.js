#!/usr/bin/env node
// devcloud: a local stand-in for the cloud that the SDK talks to.
import fs from 'node:fs'
import http from 'node:http'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { formatMessages } from '../lib/messages.js'
import { readFeatureFile } from '../lib/order.js'
import { startEmulator } from '../lib/server.js'
import { State } from '../lib/state.js'

const HERE = path.dirname(fileURLToPath(import.meta.url))
// Fixed ports by default, so that a build of the demo keeps matching them. All
// below 10000: the device keeps at most four digits of a download URL's port.
const DEFAULT_PORTS = { mqtt: 9883, http2: 9443, files: 9444, http: 9445, control: 9446 }

const USAGE = `usage: devcloud [--state DIR] COMMAND ...
  init                                   create the state directory, local CA and server certificate
  add-device PK DN [--secret S]          register a device (random secret unless given); prints PK DN SECRET
  remove-device PK DN                    unregister a device
  devices                                list registered devices
  start [--host H] [--mqtt-port N] [--http2-port N] [--files-port N] [--http-port N]
        [--control-port N] [--any-ports] [--token-ttl SECONDS] [--quiet]
                                         run the emulator in the foreground; ports default to
                                         9883 (MQTT), 9443 (HTTP/2), 9444 (files), 9445 (HTTP),
                                         9446 (control); 0 or --any-ports takes free ones
  status                                 ports of the running emulator and its connected devices
  stop                                   stop the running emulator
  call PK DN SERVICE [PARAMS_JSON] [--timeout MS]
                                         synchronous service call; prints the device's reply
  sync PK DN --group G [--pictures DIR] [--features FILE] [--feature ID:TEXT]...
        [--delete ID[=MD5]]... [--service SyncFacePictures|SyncFaceFeatures] [--timeout MS]
                                         build a sync order, serve it and send it to the device
  clear-group PK DN --group G            order the device to clear one group
  clear-all PK DN                        order the device to clear all groups
  events [--device PK/DN] [--json]       what devices sent (events, history posts, replies)
  files                                  files uploaded to the file store
  files-mode normal|chunked|404|slow [--delay MS]
                                         how the HTTPS file server answers
  revoke-token PK DN | expire-token PK DN
                                         make the device's HTTP tokens answer 20003 / 20001
The state directory defaults to $DEVCLOUD_STATE, else devcloud/state.`

function parse (argv) {
  const pos = []
  const opt = {}
  const multi = new Set(['feature', 'delete'])
  const flags = new Set(['quiet', 'json', 'help', 'any-ports'])
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i]
    if (!a.startsWith('--')) { pos.push(a); continue }
    const name = a.slice(2)
    if (flags.has(name)) { opt[name] = true; continue }
    const v = argv[++i]
    if (v === undefined) throw new Error(`option --${name} needs a value`)
    if (multi.has(name)) (opt[name] ||= []).push(v)
    else opt[name] = v
  }
  return { pos, opt }
}

function need (pos, n, what) {
  if (pos.length < n) throw new Error(`missing ${what}\n${USAGE}`)
}

function port (v, name) {
  if (v === undefined) return undefined
  const n = Number(v)
  if (!Number.isInteger(n) || n < 0 || n > 65535) throw new Error(`--${name} must be a port number`)
  return n
}

function control (state, method, route, body) {
  const run = state.readRun()
  if (!run) throw new Error(`no emulator running for state ${state.dir} (start it with "devcloud start")`)
  const payload = body === undefined ? '' : JSON.stringify(body)
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: run.host, port: run.ports.control, method, path: route,
      headers: { Authorization: `Bearer ${state.controlToken()}`, 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(payload) }
    }, res => {
      const chunks = []
      res.on('data', c => chunks.push(c))
      res.on('end', () => {
        let obj
        try { obj = JSON.parse(Buffer.concat(chunks).toString('utf8')) } catch { obj = {} }
        if (res.statusCode !== 200) reject(new Error(obj.error || `control answered ${res.statusCode}`))
        else resolve(obj)
      })
    })
    req.on('error', err => reject(new Error(`cannot reach the emulator (${err.message}); is it running?`)))
    req.end(payload)
  })
}

function printReply (r) {
  console.log(`request  ${r.topic}\n         ${JSON.stringify(r.request)}`)
  console.log(`reply    ${r.replyTopic}\n         ${r.replyText}`)
}

async function main () {
  const { pos, opt } = parse(process.argv.slice(2))
  if (opt.help || pos.length === 0) { console.log(USAGE); return pos.length === 0 && !opt.help ? 2 : 0 }
  const state = new State(opt.state || process.env.DEVCLOUD_STATE || path.join(HERE, '..', 'state'))
  const [cmd, ...args] = pos
  const timeoutMs = opt.timeout === undefined ? undefined : Number(opt.timeout)
  switch (cmd) {
    case 'init':
      state.init()
      console.log(`state ${state.dir}\nCA certificate ${state.caCertFile}`)
      return 0
    case 'add-device': {
      need(args, 2, 'product key and device name')
      const d = state.init().addDevice(args[0], args[1], opt.secret)
      console.log(`${d.productKey} ${d.deviceName} ${d.secret}`)
      return 0
    }
    case 'remove-device':
      need(args, 2, 'product key and device name')
      if (!state.init().removeDevice(args[0], args[1])) throw new Error('no such device')
      return 0
    case 'devices':
      for (const d of state.init().devices()) console.log(`${d.productKey} ${d.deviceName} ${d.secret}`)
      return 0
    case 'start': {
      const emu = await startEmulator({
        stateDir: state.dir,
        host: opt.host || '127.0.0.1',
        ports: Object.fromEntries(Object.entries(DEFAULT_PORTS).map(([k, v]) =>
          [k, port(opt[`${k}-port`], `${k}-port`) ?? (opt['any-ports'] ? 0 : v)])),
        tokenTtlMs: opt['token-ttl'] === undefined ? undefined : Number(opt['token-ttl']) * 1000,
        log: opt.quiet ? () => {} : (...a) => console.log(new Date().toISOString(), ...a)
      })
      await new Promise(resolve => {
        emu.onStopped = resolve
        for (const sig of ['SIGINT', 'SIGTERM']) process.once(sig, () => emu.stop().then(resolve))
      })
      return 0
    }
    case 'status': {
      const s = await control(state, 'GET', '/status')
      console.log(JSON.stringify(s, null, 2))
      return 0
    }
    case 'stop':
      await control(state, 'POST', '/stop', {})
      return 0
    case 'call': {
      need(args, 3, 'product key, device name and service id')
      let params = {}
      if (args[3] !== undefined) {
        try { params = JSON.parse(args[3]) } catch { throw new Error('PARAMS_JSON is not JSON') }
      }
      printReply(await control(state, 'POST', '/call', { productKey: args[0], deviceName: args[1], serviceId: args[2], params, timeoutMs }))
      return 0
    }
    case 'sync':
    case 'clear-group':
    case 'clear-all': {
      need(args, 2, 'product key and device name')
      const features = []
      if (opt.features) features.push(...readFeatureFile(path.resolve(opt.features)))
      for (const f of opt.feature || []) {
        const i = f.indexOf(':')
        if (i <= 0) throw new Error('--feature takes ID:TEXT')
        features.push({ faceId: f.slice(0, i), features: [f.slice(i + 1)] })
      }
      const body = {
        productKey: args[0], deviceName: args[1], group: opt.group, timeoutMs, service: opt.service,
        pictures: opt.pictures ? path.resolve(opt.pictures) : undefined, features, deletes: opt.delete || [],
        cleanGroup: cmd === 'clear-group', cleanAll: cmd === 'clear-all'
      }
      if (cmd === 'sync' && !opt.pictures && features.length === 0 && body.deletes.length === 0) {
        throw new Error('sync needs --pictures, --features, --feature or --delete')
      }
      const r = await control(state, 'POST', '/sync', body)
      console.log(`order    ${r.orderUrl}`)
      printReply(r)
      return 0
    }
    case 'events': {
      let list = state.messages()
      if (opt.device) list = list.filter(m => `${m.productKey}/${m.deviceName}` === opt.device)
      process.stdout.write(opt.json ? list.map(m => JSON.stringify(m)).join('\n') + (list.length ? '\n' : '') : formatMessages(list))
      return 0
    }
    case 'files':
      for (const f of state.files()) console.log(`${f.time}  ${f.storeId}  ${f.productKey}/${f.deviceName}  ${f.size}  crc64 ${f.crc64}  ${f.path}`)
      return 0
    case 'files-mode':
      need(args, 1, 'mode')
      console.log(JSON.stringify(await control(state, 'POST', '/files-mode', { mode: args[0], delayMs: opt.delay })))
      return 0
    case 'revoke-token':
    case 'expire-token': {
      need(args, 2, 'product key and device name')
      const r = await control(state, 'POST', '/token', { productKey: args[0], deviceName: args[1], how: cmd === 'expire-token' ? 'expire' : 'revoke' })
      console.log(`${r.tokens} token(s) ${cmd === 'expire-token' ? 'expired' : 'revoked'}`)
      return 0
    }
    default:
      throw new Error(`unknown command "${cmd}"\n${USAGE}`)
  }
}

main().then(code => { process.exitCode = code }, err => {
  console.error(`devcloud: ${err.message}`)
  process.exitCode = 1
})
