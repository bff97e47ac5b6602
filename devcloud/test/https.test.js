// SPDX-License-Identifier: Apache-2.0
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import fs from 'node:fs'
import https from 'node:https'
import path from 'node:path'
import { after, before, describe, test } from 'node:test'
import { httpSignText, sign } from '../lib/auth.js'
import { answerCalls, connectDevice, startTestEmulator, untilSubscribed } from './helpers.js'

function fetch (emu, port, method, urlPath, { headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = https.request({
      host: '127.0.0.1', port, method, path: urlPath, servername: 'localhost', ca: fs.readFileSync(emu.state.caCertFile), headers, agent: false
    }, res => {
      const chunks = []
      res.on('data', c => chunks.push(c))
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, raw: res.rawHeaders, body: Buffer.concat(chunks) }))
    })
    req.on('error', reject)
    req.end(body)
  })
}

describe('HTTP device endpoint', () => {
  let emu, dev
  before(async () => {
    emu = await startTestEmulator()
    dev = emu.state.addDevice('pkH', 'gate')
  })
  after(() => emu.cleanup())

  const authBody = (d, secret = d.secret) =>
    `{"clientId":"${d.productKey}.${d.deviceName}","signmethod":"hmacsha256","deviceName":"${d.deviceName}","productKey":"${d.productKey}","sign":"${sign(secret, httpSignText(d.productKey, d.deviceName))}"}`
  const post = (p, body, headers = {}) => fetch(emu, emu.ports.http, 'POST', p, { body, headers: { 'Content-Type': 'application/json', ...headers } })
  const postTopic = (token, topic, body = '{"id":"1","params":{}}') =>
    post(`/topic${topic}`, body, { 'Content-Type': 'application/octet-stream', Password: token })
  const auth = async () => JSON.parse((await post('/auth?_v=vad-i-4.1.0&', authBody(dev))).body).info.token

  test('auth issues a token, a topic post with it is accepted and recorded', async () => {
    const a = await post('/auth?_v=vad-i-4.1.0&', authBody(dev))
    assert.equal(a.status, 200)
    // The device reads a compact body of exactly the announced length, header lines under 128 bytes.
    assert.equal(Number(a.headers['content-length']), a.body.length)
    for (let i = 0; i < a.raw.length; i += 2) assert.ok(`${a.raw[i]}: ${a.raw[i + 1]}\r\n`.length < 128)
    assert.match(a.body.toString(), /^\{"code":0,"info":\{"token":"[^"]+"\},"message":"success"\}$/)
    const token = JSON.parse(a.body).info.token
    const t = await postTopic(token, '/sys/pkH/gate/thing/event/property/post')
    assert.equal(JSON.parse(t.body).code, 0)
    assert.ok(emu.state.messages().some(m => m.transport === 'http' && m.kind === 'property'))
  })

  test('auth refuses a wrong signature and an unknown device', async () => {
    assert.equal((await post('/auth', authBody(dev, 'wrong'))).status, 401)
    assert.equal((await post('/auth', authBody({ productKey: 'pkH', deviceName: 'nope', secret: 'x' }))).status, 401)
    assert.equal((await post('/auth', 'not json')).status, 400)
  })

  test('revoked, expired and unknown tokens answer 20003, 20001, 20003; a new auth works again', async () => {
    const codeOf = async token => JSON.parse((await postTopic(token, '/sys/pkH/gate/thing/event/property/post')).body).code
    const t1 = await auth()
    assert.ok(emu.http.invalidate('pkH', 'gate', 'revoke') >= 1)
    assert.equal(await codeOf(t1), 20003)
    const t2 = await auth()
    emu.http.invalidate('pkH', 'gate', 'expire')
    assert.equal(await codeOf(t2), 20001)
    assert.equal(await codeOf('made-up'), 20003)
    assert.equal(await codeOf(await auth()), 0)
  })

  test('a token cannot post to another device\'s topic', async () => {
    const r = await postTopic(await auth(), '/sys/pkH/other/thing/event/property/post')
    assert.equal(r.status, 403)
    assert.equal(JSON.parse(r.body).code, 40300)
  })
})

describe('sync orders and the HTTPS file server', () => {
  let emu, dev, client, calls, picDir
  before(async () => {
    emu = await startTestEmulator()
    dev = emu.state.addDevice('pkS', 'term')
    picDir = fs.mkdtempSync(path.join(emu.state.dir, 'pics-'))
    fs.writeFileSync(path.join(picDir, 'alice.png'), Buffer.from('png-bytes-of-alice'))
    fs.writeFileSync(path.join(picDir, 'bob.jpg'), Buffer.from('jpeg-bytes-of-bob'))
    fs.writeFileSync(path.join(picDir, 'notes.txt'), 'not a picture')
    client = await connectDevice(emu, dev)
    await untilSubscribed(emu, dev)
    calls = answerCalls(client)
  })
  after(async () => {
    client.end(true)
    await emu.cleanup()
  })

  const get = url => { const u = new URL(url); return fetch(emu, Number(u.port), 'GET', u.pathname) }
  const md5 = b => createHash('md5').update(b).digest('hex')

  test('order URLs name a port of at most four digits, which is all the device reads', () => {
    assert.ok(emu.ports.files < 10000, String(emu.ports.files))
  })

  test('a picture order carries faceMd5 of each served picture and is sent as SyncFacePictures', async () => {
    const r = await emu.sync({ productKey: 'pkS', deviceName: 'term', group: 'g1', pictures: picDir, deletes: ['carol=abc'], timeoutMs: 20000 })
    const call = calls.at(-1)
    assert.match(call.topic, /\/thing\/service\/SyncFacePictures$/)
    assert.deepEqual(call.req.params, { FacePicURL: r.orderUrl })
    const order = JSON.parse((await get(r.orderUrl)).body)
    assert.deepEqual([order.groupId, order.isCleanAll, order.deleteFaceInfos], ['g1', 0, [{ faceId: 'carol', faceMd5: 'abc' }]])
    assert.deepEqual(order.addFaceInfos.map(f => f.faceId), ['alice', 'bob'])
    for (const f of order.addFaceInfos) {
      const pic = await get(f.faceUrl)
      assert.equal(pic.status, 200)
      assert.equal(f.faceMd5, md5(pic.body))
      assert.equal(f.faceMd5, md5(fs.readFileSync(path.join(picDir, `${f.faceId}${path.extname(f.faceUrl)}`))))
    }
  })

  test('feature orders go out as SyncFaceFeatures; clear orders have their own shape', async () => {
    const f = await emu.sync({ productKey: 'pkS', deviceName: 'term', group: 'g2', features: [{ faceId: 'f1', features: ['AAA', 'BBB'] }] })
    assert.match(calls.at(-1).topic, /SyncFaceFeatures$/)
    assert.deepEqual(calls.at(-1).req.params, { FacePicFeaturesURL: f.orderUrl })
    const item = JSON.parse((await get(f.orderUrl)).body).addFaceInfos[0]
    assert.deepEqual([item.features, item.faceMd5, item.faceUrl], [['AAA', 'BBB'], md5('AAA\nBBB'), undefined])

    const one = await emu.sync({ productKey: 'pkS', deviceName: 'term', group: 'g2', cleanGroup: true })
    assert.deepEqual(JSON.parse((await get(one.orderUrl)).body), { groupId: 'g2', isCleanAll: 1, addFaceInfos: [], deleteFaceInfos: [] })
    const all = await emu.sync({ productKey: 'pkS', deviceName: 'term', cleanAll: true })
    assert.equal(JSON.parse((await get(all.orderUrl)).body).isCleanAllGroup, 1)
    await assert.rejects(emu.sync({ productKey: 'pkS', deviceName: 'term', group: '../x', features: [] }), /group id/)
  })

  test('file server switches: chunked, 404, slow; paths outside the orders are not served', async () => {
    const { orderUrl } = await emu.sync({ productKey: 'pkS', deviceName: 'term', group: 'g3', pictures: picDir })
    const whole = (await get(orderUrl)).body
    emu.files.setMode({ mode: 'chunked' })
    const c = await get(orderUrl)
    assert.deepEqual([c.headers['transfer-encoding'], c.body], ['chunked', whole])
    emu.files.setMode({ mode: '404' })
    assert.equal((await get(orderUrl)).status, 404)
    emu.files.setMode({ mode: 'slow', delayMs: 60 })
    const t0 = Date.now()
    assert.deepEqual((await get(orderUrl)).body, whole)
    assert.ok(Date.now() - t0 >= 180, 'three pieces, each after the delay')
    emu.files.setMode({ mode: 'normal' })
    for (const p of ['/orders/../devices.json', '/orders/%2e%2e/devices.json', '/devices.json', '/orders/']) {
      assert.equal((await fetch(emu, emu.ports.files, 'GET', p)).status, 404, p)
    }
  })
})
