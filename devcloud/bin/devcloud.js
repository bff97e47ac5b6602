#!/usr/bin/env node
// SPDX-License-Identifier: Apache-2.0
// devcloud: a local stand-in for the cloud that the SDK talks to.
import http from 'node:http'
import net from 'node:net'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { followMessages, formatMessages, messageFilter } from '../lib/messages.js'
import { readFeatureFile } from '../lib/order.js'
import { serviceWarning } from '../lib/services.js'
import { State } from '../lib/state.js'

const HERE = path.dirname(fileURLToPath(import.meta.url))
// Fixed ports by default, so that a build of the demo keeps matching them. All
// below 10000: the device keeps at most four digits of a download URL's port.
const DEFAULT_PORTS = { mqtt: 9883, http2: 9443, files: 9444, http: 9445, control: 9446, console: 9447 }
// The command the user typed (scripts/devcloud.sh sets it), for messages.
const PROG = process.env.DEVCLOUD_PROG || 'devcloud'

const USAGE = `usage: ${PROG} [--state DIR] COMMAND ...
  init                                   create the state directory, local CA and server certificate
  add-device PK DN [--secret S]          register a device (random secret unless given); prints PK DN SECRET
  remove-device PK DN                    unregister a device
  devices                                list registered devices
  start [--host H] [--mqtt-port N] [--http2-port N] [--files-port N] [--http-port N]
        [--control-port N] [--console-port N] [--any-ports] [--token-ttl SECONDS]
        [--pictures-dir DIR]... [--quiet]
                                         run the emulator in the foreground; ports default to
                                         9883 (MQTT), 9443 (HTTP/2), 9444 (files), 9445 (HTTP),
                                         9446 (control), 9447 (web console); 0 or --any-ports
                                         takes free ones; the console offers the sample pictures
                                         and each --pictures-dir for syncs
  console-url                            the web console's address, with its token
  check-ports [--host H] [--mqtt-port N] ...
                                         list the emulator's ports that are taken (exit 1 if any)
  status                                 ports of the running emulator and its connected devices
  stop                                   stop the running emulator
  call PK DN SERVICE [PARAMS_JSON] [--timeout MS]
                                         synchronous service call; prints the device's reply
  sync PK DN --group G [--pictures DIR] [--features FILE] [--feature ID:TEXT]...
        [--delete ID[=MD5]]... [--service SyncFacePictures|SyncFaceFeatures] [--timeout MS] [--wait]
                                         build a sync order, serve it and send it to the device;
                                         --wait follows the job and sums it up
  clear-group PK DN --group G            order the device to clear one group
  clear-all PK DN                        order the device to clear all groups
  events [--device PK/DN] [--kind K[,K]] [--topic FILTER] [--text T] [--json] [--width N]
         [--follow [--last N]]
                                         what devices sent (events, history posts, replies) and
                                         connection events, in lines of at most 120 (N) columns,
                                         or JSON lines; --follow prints the last N (10) and then
                                         each new one as it comes until Ctrl-C; --topic takes
                                         MQTT wildcards (+, #); --text matches anywhere
  kick PK DN                             close the device's MQTT connection
  files                                  files uploaded to the file store
  files-mode normal|chunked|404|slow [--delay MS]
                                         how the HTTPS file server answers
  revoke-token PK DN | expire-token PK DN
                                         make the device's HTTP tokens answer 20003 / 20001
The state directory defaults to $DEVCLOUD_STATE, else devcloud/state.`

function parse (argv) {
  const pos = []
  const opt = {}
  const multi = new Set(['feature', 'delete', 'pictures-dir'])
  const flags = new Set(['quiet', 'json', 'help', 'any-ports', 'wait', 'follow'])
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
  if (!run) throw new Error(`no emulator running for state ${state.dir} (start it with "${PROG} start")`)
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
    req.on('error', err => reject(new Error(`cannot reach the emulator (${err.message}); is it running? ("${PROG} status")`)))
    req.end(payload)
  })
}

const sleep = ms => new Promise(resolve => setTimeout(resolve, ms))

// "[##########----------]  50%": the job's progress as the device reports it.
function progressBar (rate, width = 30) {
  const r = Math.max(0, Math.min(100, Number(rate) || 0))
  const full = Math.round((r / 100) * width)
  return `[${'#'.repeat(full)}${'-'.repeat(width - full)}] ${r.toFixed(0).padStart(3)}%`
}

// Follows a sync job on the device until it no longer deploys: a bar redrawn
// in place on a terminal, a line per change otherwise. Returns the last progress.
async function followSync (state, pk, dn, group, out, tty) {
  let last = null
  let lowerSeen = false
  for (;;) {
    const p = await control(state, 'POST', '/progress', { productKey: pk, deviceName: dn, group })
    let rate = p.rate ?? 0
    // Until the new job has reset it, the device still reports the previous job's 100.
    if (p.deploying && rate >= 100 && !lowerSeen) rate = 0
    if (rate < 100) lowerSeen = true
    const shown = p.deploying ? rate : (p.rate ?? 0)
    if (tty) out.write(`\r${progressBar(shown)}`)
    else if (shown !== last) out.write(`progress ${shown.toFixed(0)}%\n`)
    last = shown
    if (!p.deploying) {
      if (tty) out.write('\n')
      return { ...p, rate: shown }
    }
    await sleep(500)
  }
}

function portTakenHelp (err) {
  return `${err.message}; choose another with --${err.endpoint}-port N, or --any-ports to take free ones`
}

function canListen (host, port) {
  return new Promise(resolve => {
    const srv = net.createServer()
    srv.once('error', () => resolve(false))
    srv.listen(port, host, () => srv.close(() => resolve(true)))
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
      firstRunNotice(state)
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
      firstRunNotice(state)
      // The broker and servers are loaded only to run them: other commands start faster.
      const { startEmulator } = await import('../lib/server.js')
      let emu
      try {
        emu = await startEmulator({
          stateDir: state.dir,
          host: opt.host || '127.0.0.1',
          ports: Object.fromEntries(Object.entries(DEFAULT_PORTS).map(([k, v]) =>
            [k, port(opt[`${k}-port`], `${k}-port`) ?? (opt['any-ports'] ? 0 : v)])),
          tokenTtlMs: opt['token-ttl'] === undefined ? undefined : Number(opt['token-ttl']) * 1000,
          pictureDirs: [path.join(HERE, '..', '..', 'sample', 'pictures'), ...(opt['pictures-dir'] || [])],
          log: opt.quiet ? () => {} : (...a) => console.log(new Date().toISOString(), ...a)
        })
      } catch (err) {
        if (err.code === 'EADDRINUSE' && err.endpoint) throw new Error(portTakenHelp(err))
        throw err
      }
      // The token goes to the one who started the emulator, not into a log file.
      if (process.stdout.isTTY) console.log(`web console: ${emu.consoleUrl()}`)
      else if (!opt.quiet) console.log(`web console: ${emu.consoleBase} (its address with the token: ${PROG} console-url)`)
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
    case 'stop': {
      const run = state.readRun()
      await control(state, 'POST', '/stop', {})
      for (let i = 0; i < 100 && state.readRun(); i++) await sleep(100)
      console.log(state.readRun() ? `devcloud (pid ${run.pid}) is stopping` : `devcloud stopped (pid ${run.pid})`)
      return 0
    }
    case 'console-url': {
      const run = state.readRun()
      if (!run || !run.consoleBase) throw new Error(`no emulator running for state ${state.dir} (start it with "${PROG} start")`)
      console.log(`${run.consoleBase}#token=${encodeURIComponent(state.controlToken())}`)
      return 0
    }
    case 'check-ports': {
      const host = opt.host || '127.0.0.1'
      const { ENDPOINTS } = await import('../lib/server.js')
      let taken = 0
      for (const [k, v] of Object.entries(DEFAULT_PORTS)) {
        const p = port(opt[`${k}-port`], `${k}-port`) ?? v
        if (p !== 0 && !(await canListen(host, p))) {
          console.log(`taken ${k} ${p} ${ENDPOINTS[k]}`)
          taken++
        }
      }
      return taken ? 1 : 0
    }
    case 'call': {
      need(args, 3, 'product key, device name and service id')
      let params = {}
      if (args[3] !== undefined) {
        try { params = JSON.parse(args[3]) } catch { throw new Error('PARAMS_JSON is not JSON') }
      }
      const warning = serviceWarning(args[2])
      if (warning) console.error(`${PROG}: warning: ${warning}\nsending it anyway`)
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
      if (!opt.wait) return 0
      const status = r.reply && r.reply.data ? r.reply.data.SyncPicStatus : undefined
      if (status !== 0) {
        console.log(`the device did not start the job (SyncPicStatus ${status}): it is busy with another sync`)
        return 1
      }
      const end = await followSync(state, args[0], args[1], opt.group || '', process.stdout, !!process.stdout.isTTY)
      const what = cmd === 'clear-all' ? 'all groups' : `group ${opt.group}`
      if (end.rate < 100) {
        console.log(`${cmd} of ${what} on ${args[0]}/${args[1]} ended at ${end.rate.toFixed(0)}%: the job did not finish (see the device's log)`)
        return 1
      }
      if (cmd === 'clear-all') {
        console.log(`${cmd} on ${args[0]}/${args[1]} done`)
        return 0
      }
      const faces = end.storeId ? await control(state, 'POST', '/faces', { productKey: args[0], deviceName: args[1], group: opt.group, storeId: end.storeId }) : null
      if (!faces) {
        console.log(`${cmd} of ${what} on ${args[0]}/${args[1]} done; no store file of it was uploaded`)
        return 1
      }
      console.log(`${cmd} of ${what} on ${args[0]}/${args[1]} done: ${faces.added} face(s) added, ${faces.failed} failed, ` +
        `${faces.current} kept; store id ${faces.storeId}`)
      for (const f of faces.faces.filter(x => x.state === 'failed')) console.log(`  failed  ${f.faceId}  ${f.userInfo}`)
      return 0
    }
    case 'events': {
      const keep = messageFilter({ device: opt.device, kind: opt.kind, topic: opt.topic, text: opt.text })
      const width = opt.width === undefined ? 120 : Number(opt.width)
      if (!Number.isInteger(width) || width < 40) throw new Error('--width must be a number of columns, at least 40')
      if (opt.follow) {
        const last = opt.last === undefined ? 10 : Number(opt.last)
        if (!Number.isInteger(last) || last < 0) throw new Error('--last must be a number of messages')
        const stop = followMessages(state, { keep, last, json: !!opt.json, width, out: process.stdout })
        await new Promise(resolve => {
          for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.once(sig, resolve)
          process.stdout.once('error', resolve)
        })
        stop()
        return 0
      }
      const list = state.messages().filter(keep)
      process.stdout.write(opt.json ? list.map(m => JSON.stringify(m)).join('\n') + (list.length ? '\n' : '') : formatMessages(list, width))
      return 0
    }
    case 'kick': {
      need(args, 2, 'product key and device name')
      const r = await control(state, 'POST', '/kick', { productKey: args[0], deviceName: args[1] })
      console.log(`closed the connection of ${r.kicked}`)
      return 0
    }
    case 'files': {
      const rows = state.files().map(f => [f.time, f.storeId, `${f.productKey}/${f.deviceName}`, String(f.size), f.crc64, path.resolve(state.dir, f.path)])
      const head = ['time (UTC)', 'store id', 'device', 'bytes', 'crc64', 'path']
      const widths = head.map((h, i) => Math.max(h.length, ...rows.map(r => r[i].length)))
      for (const r of [head, ...rows]) console.log(r.map((c, i) => i === 3 ? c.padStart(widths[i]) : c.padEnd(widths[i])).join('  ').trimEnd())
      if (rows.length === 0) console.log('(no uploads yet)')
      return 0
    }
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

// Making the CA and the server certificate takes a few seconds the first time.
function firstRunNotice (state) {
  if (!state.haveCertificates()) console.error(`devcloud: first run: creating the local CA and server certificate in ${state.certDir} (a few seconds)`)
}

main().then(code => { process.exitCode = code }, err => {
  console.error(`${PROG}: ${err.message}`)
  process.exitCode = 1
})
