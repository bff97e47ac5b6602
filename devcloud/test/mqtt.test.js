// SPDX-License-Identifier: Apache-2.0
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import mqtt from 'mqtt'
import fs from 'node:fs'
import tls from 'node:tls'
import { answerCalls, connectDevice, startTestEmulator, untilSubscribed } from './helpers.js'

const until = async (what, check) => {
  for (let i = 0; i < 2000; i++) {
    if (check()) return
    await new Promise(resolve => setTimeout(resolve, 10))
  }
  throw new Error(`timed out waiting for ${what}`)
}

describe('MQTT endpoint', () => {
  let emu, dev, other
  before(async () => {
    emu = await startTestEmulator()
    dev = emu.state.addDevice('pkA', 'door1')
    other = emu.state.addDevice('pkA', 'door2')
  })
  after(() => emu.cleanup())

  test('a device that never subscribes receives a service call and its reply comes back', async () => {
    const client = await connectDevice(emu, dev)
    try {
      await untilSubscribed(emu, dev)
      const calls = answerCalls(client, () => ({ Rate: 50 }))
      const r = await emu.mqtt.call(dev.productKey, dev.deviceName, 'QuerySyncPicSchedule', {}, 20000)
      assert.equal(calls.length, 1, 'exactly one call delivered: the device does not get its own reply back')
      assert.match(r.topic, /^\/ext\/rrpc\/\d+\/sys\/pkA\/door1\/thing\/service\/QuerySyncPicSchedule$/)
      assert.equal(calls[0].topic, r.topic)
      assert.deepEqual(calls[0].req, { id: r.msgId, version: '1.0', params: {}, method: 'thing.service.QuerySyncPicSchedule' })
      assert.deepEqual(r.reply, { id: r.msgId, code: 200, data: { Rate: 50 } })
      const again = await emu.mqtt.call(dev.productKey, dev.deviceName, 'QuerySyncPicSchedule', {}, 20000)
      assert.notEqual(again.rrpcId, r.rrpcId, 'fresh rrpc id per call')
      assert.notEqual(again.msgId, r.msgId, 'fresh message id per call')
    } finally { client.end(true) }
  })

  test('bare-identifier login works and a silent device makes the call time out', async () => {
    const client = await connectDevice(emu, dev, { bare: true })
    try {
      await untilSubscribed(emu, dev)
      await assert.rejects(emu.mqtt.call(dev.productKey, dev.deviceName, 'QuerySyncPicSchedule', {}, 200), /no reply/)
    } finally { client.end(true) }
  })

  test('wrong secret and unknown device are refused with return code 4', async () => {
    await assert.rejects(connectDevice(emu, dev, { secret: 'not-the-secret' }), e => e.code === 4)
    await assert.rejects(connectDevice(emu, { productKey: 'pkA', deviceName: 'ghost', secret: 'x' }), e => e.code === 4)
  })

  test('event posts are answered and recorded; a foreign topic ends the connection', async () => {
    const client = await connectDevice(emu, other)
    try {
      await untilSubscribed(emu, other)
      const reply = new Promise(resolve => client.once('message', (t, p) => resolve([t, JSON.parse(p)])))
      client.publish('/sys/pkA/door2/thing/event/OnDetect/post', '{"id":"41","version":"1.0","params":{"StoreID":"abc"},"sys":{"ack":1}}')
      const [topic, body] = await reply
      assert.equal(topic, '/sys/pkA/door2/thing/event/OnDetect/post_reply')
      assert.deepEqual(body, { code: 200, data: {}, id: '41', message: 'success', version: '1.0' })
      const rec = emu.state.messages().find(m => m.kind === 'event' && m.deviceName === 'door2')
      assert.deepEqual([rec.name, rec.payload.params.StoreID], ['OnDetect', 'abc'])

      const closed = new Promise(resolve => client.once('close', resolve))
      client.publish('/sys/pkA/door1/thing/event/OnDetect/post', '{}')
      await closed
    } finally { client.end(true) }
  })

  test('a call to a device that is not connected fails at once', async () => {
    await assert.rejects(emu.mqtt.call('pkA', 'nobody', 'QuerySyncPicSchedule', {}, 20000), /not connected/)
  })

  // Two logins of one device with different client ids (normal and bare form)
  // and with the same one: the newer connection takes over either way.
  for (const [name, firstBare, secondBare] of [['another client id', false, true], ['the same client id', false, false]]) {
    test(`a second login of a device (${name}) closes the first; calls reach the new one only`, async () => {
      const before = emu.mqtt.devicePresence(dev.productKey, dev.deviceName).connections
      const first = await connectDevice(emu, dev, { bare: firstBare })
      let second
      try {
        await until('the first connection', () => emu.mqtt.devicePresence(dev.productKey, dev.deviceName).connections === before + 1)
        const firstCalls = answerCalls(first)
        const firstClosed = new Promise(resolve => first.once('close', resolve))
        second = await connectDevice(emu, dev, { bare: secondBare })
        const secondCalls = answerCalls(second)
        await firstClosed
        await until('the take-over', () => emu.mqtt.devicePresence(dev.productKey, dev.deviceName).connections === before + 2)
        const p = emu.mqtt.devicePresence(dev.productKey, dev.deviceName)
        assert.equal(p.online, true, 'the device stays online with its new connection')
        assert.equal(p.note.text, 'logged in again; previous connection closed')
        assert.equal(p.connection.clientId, second.options.clientId)
        assert.ok(emu.logLines.includes('mqtt: pkA/door1 logged in again; previous connection closed'), emu.logLines.join('\n'))
        await emu.mqtt.call(dev.productKey, dev.deviceName, 'QuerySyncPicSchedule', {}, 20000)
        assert.deepEqual([firstCalls.length, secondCalls.length], [0, 1])
        const events = emu.state.messages().filter(m => m.deviceName === 'door1' && ['connect', 'disconnect'].includes(m.kind)).slice(-2)
        assert.deepEqual(events.map(m => m.kind).sort(), ['connect', 'disconnect'])
        assert.equal(events.find(m => m.kind === 'connect').payload.note, 'logged in again; previous connection closed')
        // The new connection ending leaves the device offline, with the reason.
        const secondClosed = new Promise(resolve => second.once('close', resolve))
        await emu.mqtt.kick(dev.productKey, dev.deviceName)
        await secondClosed
        await until('offline', () => !emu.mqtt.devicePresence(dev.productKey, dev.deviceName).online)
        assert.match(emu.mqtt.devicePresence(dev.productKey, dev.deviceName).lastDisconnect.reason, /^kicked/)
      } finally {
        first.end(true)
        if (second) second.end(true)
      }
    })
  }

  test('connection details: client id, address, MQTT version, keep-alive, TLS version and cipher', async () => {
    const client = await connectDevice(emu, other)
    try {
      await untilSubscribed(emu, other)
      const c = emu.mqtt.devicePresence(other.productKey, other.deviceName).connection
      assert.equal(c.clientId, client.options.clientId)
      assert.match(c.address, /^127\.0\.0\.1:\d+$/)
      assert.deepEqual([c.mqttVersion, c.keepAlive], ['3.1.1', 60])
      assert.match(c.tlsVersion, /^TLSv1\.[23]$/)
      assert.ok(c.cipher)
    } finally { client.end(true) }
  })

  test('a refused login is shown with the device and logged with the client\'s texts quoted', async () => {
    await assert.rejects(connectDevice(emu, other, { secret: 'wrong' }), e => e.code === 4)
    const p = emu.mqtt.devicePresence(other.productKey, other.deviceName)
    assert.deepEqual([p.lastRefused.reason, p.lastRefused.returnCode], ['bad password', 4])
    const ev = emu.state.messages().filter(m => m.kind === 'refused').at(-1)
    assert.deepEqual([ev.productKey, ev.deviceName, ev.payload.reason], ['pkA', 'door2', 'bad password'])

    // Escapes and line ends in the user name and client id stay inside one quoted log line.
    const evil = '\x1b[2J\x1b[H\nmqtt: pkA/door1 logged in\x9b31m'
    const client = mqtt.connect({
      host: '127.0.0.1', port: emu.ports.mqtt, protocol: 'mqtts', servername: 'localhost', ca: fs.readFileSync(emu.state.caCertFile),
      protocolVersion: 4, reconnectPeriod: 0, clientId: `id${evil}`, username: `user${evil}`, password: 'x'
    })
    await new Promise(resolve => { client.once('error', resolve); client.once('close', resolve) })
    client.end(true)
    const line = emu.logLines.find(l => l.includes('for user "user'))
    assert.ok(line, emu.logLines.join('\n'))
    assert.doesNotMatch(line, /[\x00-\x1f\x7f-\x9f]/)
    assert.ok(line.includes('for user "user\\u001b[2J\\u001b[H\\nmqtt: pkA/door1 logged in\\u009b31m", client id "id\\u001b[2J'), line)
  })

  test('a TLS handshake the client gives up on is recorded, with the reason', async () => {
    // A client that does not trust the emulator's CA, as a device built with another one.
    await new Promise(resolve => {
      const sock = tls.connect({ host: '127.0.0.1', port: emu.ports.mqtt, servername: 'localhost' })
      sock.once('error', resolve)
      sock.once('secureConnect', () => { sock.destroy(); resolve() })
    })
    await until('the failure on record', () => emu.state.messages().some(m => m.kind === 'tls-failed'))
    const ev = emu.state.messages().filter(m => m.kind === 'tls-failed').at(-1)
    assert.equal(ev.transport, 'mqtt')
    // OpenSSL's words for it depend on the TLS version ("alert unknown ca", "socket hang up").
    assert.ok(ev.payload.reason)
    assert.match(ev.payload.address, /^127\.0\.0\.1:\d+$/)
  })
})
