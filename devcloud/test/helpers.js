// SPDX-License-Identifier: Apache-2.0
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import mqtt from 'mqtt'
import { deviceCredentials } from '../lib/auth.js'
import { startEmulator } from '../lib/server.js'

export async function startTestEmulator (opts = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'devcloud-test-'))
  const lines = []
  const emu = await startEmulator({ stateDir: dir, log: l => lines.push(l), ...opts })
  emu.logLines = lines
  emu.cleanup = async () => {
    await emu.stop()
    fs.rmSync(dir, { recursive: true, force: true })
  }
  return emu
}

// Connects like a device: derived login, TLS against the emulator's CA, and
// never a SUBSCRIBE. Resolves with the client, or rejects with the CONNACK error.
export function connectDevice (emu, device, { secret = device.secret, bare = false } = {}) {
  const c = deviceCredentials(device.productKey, device.deviceName, secret, { bare })
  const client = mqtt.connect({
    host: '127.0.0.1', port: emu.ports.mqtt, protocol: 'mqtts', servername: 'localhost',
    ca: fs.readFileSync(emu.state.caCertFile), protocolVersion: 4, reconnectPeriod: 0, connectTimeout: 30000,
    clientId: c.clientId, username: c.username, password: c.password
  })
  return new Promise((resolve, reject) => {
    client.once('connect', () => resolve(client))
    client.once('error', err => { client.end(true); reject(err) })
  })
}

// Waits until the emulator has the device's server-side subscriptions in place.
export async function untilSubscribed (emu, device) {
  for (let i = 0; i < 2000 && !emu.mqtt.isConnected(device.productKey, device.deviceName); i++) {
    await new Promise(resolve => setTimeout(resolve, 10))
  }
  if (!emu.mqtt.isConnected(device.productKey, device.deviceName)) throw new Error('device never became ready')
}

// Answers every synchronous service call like the SDK does: the reply envelope
// on the request's own topic.
export function answerCalls (client, data = () => ({ SyncPicStatus: 0 })) {
  const calls = []
  client.on('message', (topic, payload) => {
    if (!topic.startsWith('/ext/rrpc/')) return
    const req = JSON.parse(payload.toString())
    calls.push({ topic, req })
    client.publish(topic, `{"id":"${req.id}","code":200,"data":${JSON.stringify(data(topic, req))}}`)
  })
  return calls
}
