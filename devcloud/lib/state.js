// SPDX-License-Identifier: Apache-2.0
// The emulator's state directory: local CA and server certificate, the device
// registry, uploaded files and recorded messages. Nothing in it is committed.
import { execFileSync } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import fs from 'node:fs'
import path from 'node:path'

// Names end up in topics and file paths: keep them to a safe alphabet.
const NAME_RE = /^[A-Za-z0-9][A-Za-z0-9_.:@-]{0,63}$/

export function validName (name) {
  return typeof name === 'string' && NAME_RE.test(name) && name !== '.' && name !== '..'
}

function writePrivate (file, text) {
  const tmp = `${file}.tmp${process.pid}`
  fs.writeFileSync(tmp, text, { mode: 0o600 })
  fs.renameSync(tmp, file)
}

function openssl (args, cwd) {
  execFileSync('openssl', args, { cwd, stdio: ['ignore', 'ignore', 'pipe'] })
}

export class State {
  constructor (dir) {
    this.dir = path.resolve(dir)
    this.certDir = path.join(this.dir, 'certs')
    this.filesDir = path.join(this.dir, 'files')
    this.ordersDir = path.join(this.dir, 'orders')
    this.devicesFile = path.join(this.dir, 'devices.json')
    this.filesIndex = path.join(this.dir, 'files.jsonl')
    this.messagesFile = path.join(this.dir, 'messages.jsonl')
    this.runFile = path.join(this.dir, 'run.json')
    this.controlTokenFile = path.join(this.dir, 'control.token')
  }

  // Creates the directory layout, the CA and the localhost certificate on first use.
  init () {
    for (const d of [this.dir, this.certDir, this.filesDir, this.ordersDir]) {
      fs.mkdirSync(d, { recursive: true, mode: 0o700 })
    }
    if (!fs.existsSync(this.devicesFile)) writePrivate(this.devicesFile, '[]\n')
    if (!fs.existsSync(this.controlTokenFile)) writePrivate(this.controlTokenFile, randomBytes(24).toString('hex') + '\n')
    this.ensureCertificates()
    return this
  }

  get caCertFile () { return path.join(this.certDir, 'ca.pem') }
  get serverCertFile () { return path.join(this.certDir, 'server.pem') }
  get serverKeyFile () { return path.join(this.certDir, 'server.key') }

  haveCertificates () {
    return [this.caCertFile, this.serverKeyFile, this.serverCertFile].every(f => fs.existsSync(f))
  }

  // Two commands may start on a fresh directory at once: one makes the
  // certificates under a lock, the other waits for them.
  ensureCertificates () {
    if (this.haveCertificates()) return
    const lock = path.join(this.certDir, '.lock')
    let fd
    try {
      fd = fs.openSync(lock, 'wx')
    } catch (err) {
      if (err.code !== 'EEXIST') throw err
      const sleeper = new Int32Array(new SharedArrayBuffer(4))
      for (let i = 0; i < 600 && !this.haveCertificates(); i++) Atomics.wait(sleeper, 0, 0, 50)
      if (!this.haveCertificates()) throw new Error(`certificates not made; remove ${lock} if no other devcloud runs`)
      return
    }
    const d = fs.mkdtempSync(path.join(this.certDir, 'new-'))
    try {
      openssl(['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-sha256', '-days', '3650',
        '-subj', '/CN=devcloud local CA', '-keyout', 'ca.key', '-out', 'ca.pem',
        '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign'], d)
      openssl(['req', '-newkey', 'rsa:2048', '-nodes', '-sha256', '-subj', '/CN=localhost',
        '-keyout', 'server.key', '-out', 'server.csr'], d)
      // "DNS:127.0.0.1" as well as the IP entry: some TLS stacks match a host
      // given as an address against DNS names only.
      fs.writeFileSync(path.join(d, 'server.ext'),
        'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' +
        'subjectAltName=DNS:localhost,DNS:127.0.0.1,IP:127.0.0.1,IP:::1\n')
      openssl(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
        '-days', '3650', '-sha256', '-extfile', 'server.ext', '-out', 'server.pem'], d)
      for (const f of ['ca.key', 'server.key']) fs.chmodSync(path.join(d, f), 0o600)
      for (const f of ['ca.key', 'ca.pem', 'server.key', 'server.pem']) fs.renameSync(path.join(d, f), path.join(this.certDir, f))
    } finally {
      fs.rmSync(d, { recursive: true, force: true })
      fs.closeSync(fd)
      fs.rmSync(lock, { force: true })
    }
  }

  tlsOptions () {
    return { key: fs.readFileSync(this.serverKeyFile), cert: fs.readFileSync(this.serverCertFile) }
  }

  controlToken () { return fs.readFileSync(this.controlTokenFile, 'utf8').trim() }

  // Device registry --------------------------------------------------------
  devices () {
    try { return JSON.parse(fs.readFileSync(this.devicesFile, 'utf8')) } catch { return [] }
  }

  findDevice (productKey, deviceName) {
    return this.devices().find(d => d.productKey === productKey && d.deviceName === deviceName) || null
  }

  addDevice (productKey, deviceName, secret) {
    if (!validName(productKey)) throw new Error(`invalid product key "${productKey}"`)
    if (!validName(deviceName)) throw new Error(`invalid device name "${deviceName}"`)
    // The device signs with the secret as an HMAC key of at most 64 bytes.
    if (secret !== undefined && (typeof secret !== 'string' || secret.length === 0 || Buffer.byteLength(secret) > 64)) {
      throw new Error('device secret must be 1 to 64 bytes')
    }
    const list = this.devices()
    if (list.some(d => d.productKey === productKey && d.deviceName === deviceName)) {
      throw new Error(`device ${productKey}/${deviceName} already exists`)
    }
    const device = { productKey, deviceName, secret: secret || randomBytes(16).toString('hex'), created: new Date().toISOString() }
    list.push(device)
    writePrivate(this.devicesFile, JSON.stringify(list, null, 2) + '\n')
    return device
  }

  removeDevice (productKey, deviceName) {
    const list = this.devices()
    const rest = list.filter(d => !(d.productKey === productKey && d.deviceName === deviceName))
    if (rest.length === list.length) return false
    writePrivate(this.devicesFile, JSON.stringify(rest, null, 2) + '\n')
    return true
  }

  // Uploaded files -------------------------------------------------------------
  deviceFilesDir (productKey, deviceName) {
    return path.join(this.filesDir, productKey, deviceName)
  }

  recordFile (entry) {
    fs.appendFileSync(this.filesIndex, JSON.stringify(entry) + '\n', { mode: 0o600 })
  }

  files () { return readJsonLines(this.filesIndex) }

  // Recorded messages ----------------------------------------------------------
  recordMessage (entry) {
    fs.appendFileSync(this.messagesFile, JSON.stringify(entry) + '\n', { mode: 0o600 })
  }

  messages () { return readJsonLines(this.messagesFile) }

  // Run file: where a running emulator listens --------------------------------
  readRun () {
    try { return JSON.parse(fs.readFileSync(this.runFile, 'utf8')) } catch { return null }
  }

  writeRun (info) { writePrivate(this.runFile, JSON.stringify(info, null, 2) + '\n') }

  clearRun (pid) {
    const run = this.readRun()
    if (run && run.pid === pid) fs.rmSync(this.runFile, { force: true })
  }
}

function readJsonLines (file) {
  let text
  try { text = fs.readFileSync(file, 'utf8') } catch { return [] }
  const out = []
  for (const line of text.split('\n')) {
    if (!line) continue
    try { out.push(JSON.parse(line)) } catch { /* a torn last line after a crash */ }
  }
  return out
}
