// SPDX-License-Identifier: Apache-2.0
import assert from 'node:assert/strict'
import fs from 'node:fs'
import http2 from 'node:http2'
import path from 'node:path'
import tls from 'node:tls'
import { after, before, describe, test } from 'node:test'
import { httpSignText, sign } from '../lib/auth.js'
import { crc64 } from '../lib/crc64.js'
import { startTestEmulator } from './helpers.js'

const RESOURCE = 'c/iot/sys/thing/file/upload'

function authHeaders (pk, dn, secret) {
  return {
    'x-auth-name': 'devicename',
    'x-auth-param-client-id': `${pk}.${dn}`,
    'x-auth-param-signmethod': 'hmacsha256',
    'x-auth-param-product-key': pk,
    'x-auth-param-device-name': dn,
    'x-auth-param-sign': sign(secret, httpSignText(pk, dn)),
    'x-sdk-version': '400',
    'x-sdk-version-name': '4.0.0',
    'x-sdk-platform': 'c'
  }
}

// Like the device: TLS without ALPN, then HTTP/2 with prior knowledge.
function connect (emu) {
  const ca = fs.readFileSync(emu.state.caCertFile)
  return http2.connect(`https://127.0.0.1:${emu.ports.http2}`, {
    createConnection: () => tls.connect({ host: '127.0.0.1', port: emu.ports.http2, servername: 'localhost', ca })
  })
}

function request (session, headers, body) {
  return new Promise((resolve, reject) => {
    const req = session.request({ ':method': 'POST', ...headers })
    let h
    req.on('response', r => { h = r })
    req.on('error', reject)
    req.resume()
    req.on('end', () => resolve(h))
    req.end(body)
  })
}

async function open (session, dev, name, extra = {}) {
  return request(session, {
    ':path': `/stream/open/${RESOURCE}`, ...authHeaders(dev.productKey, dev.deviceName, dev.secret),
    'content-length': '0', 'x-file-name': name, 'x-file-overwrite': '1', ...extra
  })
}

describe('HTTP/2 file store', () => {
  let emu, dev, session
  before(async () => {
    emu = await startTestEmulator()
    dev = emu.state.addDevice('pkF', 'cam1')
    session = connect(emu)
  })
  after(async () => {
    session.close()
    await emu.cleanup()
  })

  test('an upload in open/send/close stores the file with its CRC-64', async () => {
    const data = Buffer.from('123456789')
    const o = await open(session, dev, 'd_cam_1700000000000_pic.png')
    assert.equal(o[':status'], 200)
    const ids = { 'x-data-stream-id': o['x-data-stream-id'], 'x-file-upload-id': o['x-file-upload-id'] }
    assert.ok(ids['x-data-stream-id'] && ids['x-file-upload-id'])
    const s = await request(session, { ':path': `/stream/send/${RESOURCE}`, ...ids, 'content-length': String(data.length) }, data)
    assert.equal(s[':status'], 200)
    assert.equal(s['x-next-append-position'], '9')
    const c = await request(session, { ':path': `/stream/close/${RESOURCE}`, ...ids, 'content-length': '0' })
    assert.equal(c[':status'], 200)
    assert.equal(c['x-file-crc64ecma'], String(0x995DC9BBDF1939FAn))
    const stored = emu.state.files().find(f => f.storeId === c['x-file-store-id'])
    assert.equal(stored.name, 'd_cam_1700000000000_pic.png')
    assert.deepEqual(fs.readFileSync(path.join(emu.state.dir, stored.path)), data)
  })

  test('a body sent in several requests is stored whole', async () => {
    const parts = [Buffer.alloc(40000, 1), Buffer.from('tail')]
    const o = await open(session, dev, 's_group1')
    const ids = { 'x-data-stream-id': o['x-data-stream-id'], 'x-file-upload-id': o['x-file-upload-id'] }
    for (const p of parts) {
      const s = await request(session, { ':path': `/stream/send/${RESOURCE}`, ...ids, 'content-length': String(p.length) }, p)
      assert.equal(s[':status'], 200)
    }
    const c = await request(session, { ':path': `/stream/close/${RESOURCE}`, ...ids })
    assert.equal(c['x-file-crc64ecma'], crc64(Buffer.concat(parts)).toString())
  })

  test('refusals: bad signature, unknown device, stream id of another connection, unsafe file name', async () => {
    const bad = await request(session, {
      ':path': `/stream/open/${RESOURCE}`, ...authHeaders(dev.productKey, dev.deviceName, 'wrong'), 'x-file-name': 'a.png', 'x-file-overwrite': '1'
    })
    assert.equal(bad[':status'], 403)
    const ghost = await open(session, { productKey: 'pkF', deviceName: 'ghost', secret: 'x' }, 'a.png')
    assert.equal(ghost[':status'], 403)

    const o = await open(session, dev, 'b.png')
    const ids = { 'x-data-stream-id': o['x-data-stream-id'], 'x-file-upload-id': o['x-file-upload-id'] }
    const second = connect(emu)
    try {
      const s = await request(second, { ':path': `/stream/send/${RESOURCE}`, ...ids, 'content-length': '1' }, Buffer.from('x'))
      assert.equal(s[':status'], 403)
    } finally { second.close() }

    for (const name of ['../escape', 'a/b', '.hidden', '']) {
      const r = await open(session, dev, name)
      assert.equal(r[':status'], 400, JSON.stringify(name))
    }
  })
})
