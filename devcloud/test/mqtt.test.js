import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { answerCalls, connectDevice, startTestEmulator, untilSubscribed } from './helpers.js'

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
})
