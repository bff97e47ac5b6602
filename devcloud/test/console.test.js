// SPDX-License-Identifier: Apache-2.0
import assert from 'node:assert/strict'
import fs from 'node:fs'
import http from 'node:http'
import path from 'node:path'
import { after, before, describe, test } from 'node:test'
import { crc64 } from '../lib/crc64.js'
import { formatMessages } from '../lib/messages.js'
import { fileDetails, groupFaces } from '../lib/storeview.js'
import { startTestEmulator } from './helpers.js'

function request (port, { method = 'GET', urlPath = '/', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: urlPath, headers }, res => {
      const chunks = []
      res.on('data', c => chunks.push(c))
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }))
    })
    req.on('error', reject)
    req.end(body)
  })
}

describe('web console access', () => {
  let emu, token, port
  before(async () => {
    emu = await startTestEmulator()
    token = emu.state.controlToken()
    port = emu.ports.console
  })
  after(() => emu.cleanup())

  test('the page holds no secret; the API opens to the control token or a session it made, never to a cookie', async () => {
    const wrong = token.replace(/./, c => (c === 'a' ? 'b' : 'a'))
    const host = `127.0.0.1:${port}`
    const bearer = t => ({ Authorization: `Bearer ${t}` })
    const json = { 'Content-Type': 'application/json' }
    const opened = await request(port, { method: 'POST', urlPath: '/api/session', headers: { Host: host, ...bearer(token) } })
    assert.equal(opened.status, 200)
    const session = JSON.parse(opened.body).session
    assert.match(session, /^[A-Za-z0-9_-]{32}$/)
    const cases = [
      ['page without a token', { urlPath: '/' }, 200],
      ['script without a token', { urlPath: '/app.js' }, 200],
      ['API without a token', { urlPath: '/api/overview' }, 401],
      ['token in the query', { urlPath: `/api/overview?token=${token}` }, 401],
      ['token in a cookie of this port', { urlPath: '/api/overview', headers: { Cookie: `devcloud_console_${port}=${token}` } }, 401],
      ['wrong token of the same length', { urlPath: '/api/overview', headers: bearer(wrong) }, 401],
      ['token as a prefix', { urlPath: '/api/overview', headers: bearer(token.slice(0, -1)) }, 401],
      ['control token', { urlPath: '/api/overview', headers: bearer(token) }, 200],
      ['session secret', { urlPath: '/api/overview', headers: bearer(session) }, 200],
      ['a session does not open another', { method: 'POST', urlPath: '/api/session', headers: bearer(session) }, 401],
      ['stream without a ticket', { urlPath: '/api/stream' }, 401],
      ['stream with the session instead of a ticket', { urlPath: `/api/stream?ticket=${session}` }, 401],
      ['token with a foreign Host name', { urlPath: '/api/overview', headers: { Host: `attacker.example:${port}`, ...bearer(token) } }, 403],
      ['page with a foreign Host name', { urlPath: '/', headers: { Host: `attacker.example:${port}` } }, 403],
      ['POST that is not JSON', { method: 'POST', urlPath: '/api/call', headers: { ...bearer(session), 'Content-Type': 'text/plain' }, body: '{}' }, 415]
    ]
    for (const [name, req, status] of cases) {
      const r = await request(port, { ...req, headers: { Host: host, ...req.headers } })
      assert.equal(r.status, status, name)
      assert.equal(r.headers['set-cookie'], undefined, `${name}: no cookie is ever set`)
      assert.ok(!r.body.includes(token), name)
    }
    // The control interface takes the control token only.
    const control = t => request(emu.ports.control, { urlPath: '/status', headers: bearer(t) })
    assert.deepEqual([(await control(session)).status, (await control(token)).status], [401, 200])
    // A stream ticket opens one stream, once.
    const ticket = JSON.parse((await request(port, { method: 'POST', urlPath: '/api/ticket', headers: { Host: host, ...bearer(session), ...json } })).body).ticket
    const first = await new Promise((resolve, reject) => {
      http.get({ host: '127.0.0.1', port, path: `/api/stream?ticket=${ticket}` }, res => { resolve(res.statusCode); res.destroy() }).on('error', reject)
    })
    assert.equal(first, 200)
    assert.equal((await request(port, { urlPath: `/api/stream?ticket=${ticket}` })).status, 401, 'a ticket is good for one stream')
    const page = await request(port, { urlPath: '/' })
    assert.match(page.headers['content-security-policy'], /script-src 'self'/)
    assert.ok(!emu.logLines.join('\n').includes(token), 'the token is not logged')
    assert.ok(!emu.logLines.join('\n').includes(session), 'the session is not logged')
  })

  test('a service call from the console to a device that is not connected is an error, not a hang', async () => {
    const r = await request(port, {
      method: 'POST', urlPath: '/api/call', headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ productKey: 'pkX', deviceName: 'gone', service: 'QuerySyncPicSchedule', params: '{}' })
    })
    assert.deepEqual([r.status, JSON.parse(r.body).error], [400, 'device pkX/gone is not connected'])
  })
})

describe('store views', () => {
  let emu
  before(async () => { emu = await startTestEmulator() })
  after(() => emu.cleanup())

  // Writes one upload of a store file and records it like the file store does.
  const upload = (storeId, name, doc) => {
    const rel = path.join('files', 'pk', 'dn', `${name}.${storeId}`)
    fs.mkdirSync(path.join(emu.state.dir, 'files', 'pk', 'dn'), { recursive: true })
    const bytes = Buffer.from(typeof doc === 'string' ? doc : JSON.stringify(doc))
    fs.writeFileSync(path.join(emu.state.dir, rel), bytes)
    const entry = { storeId, productKey: 'pk', deviceName: 'dn', name, path: rel, size: bytes.length, crc64: crc64(bytes).toString(), time: 't' }
    emu.state.recordFile(entry)
    return entry
  }
  const face = (faceId, faceMd5) => ({ userInfo: `u-${faceId}`, faceId, clientTag: 'c', index: 0, faceMd5 })
  const store = (current, failed) => ({ failedFaceInfos: failed, addFaceInfos: [], currentFaceInfos: current, groupId: 'g', isCleanAll: '', isCleanAllGroup: '' })

  test('face states against the previous upload of the same group: added, current (kept), failed', () => {
    upload('A1', 's_g', store([face('a', '1'), face('b', '1')], []))
    upload('X1', 's_other', store([face('z', '1')], []))
    // "b" came back with another picture: a new face, not a kept one.
    upload('A2', 's_g', store([face('a', '1'), face('b', '2'), face('c', '1')], [face('d', '1')]))
    const v = groupFaces(emu.state, 'pk', 'dn', 'g')
    assert.equal(v.storeId, 'A2')
    assert.deepEqual(v.faces.map(f => `${f.faceId}:${f.state}`), ['a:current', 'b:added', 'c:added', 'd:failed'])
    assert.deepEqual([v.added, v.current, v.failed], [2, 1, 1])
    // The first upload, asked for by its store id, has nothing before it.
    assert.deepEqual(groupFaces(emu.state, 'pk', 'dn', 'g', 'A1').faces.map(f => f.state), ['added', 'added'])
    assert.equal(groupFaces(emu.state, 'pk', 'dn', 'nogroup'), null)
    upload('A3', 's_g', 'not json{')
    assert.deepEqual([groupFaces(emu.state, 'pk', 'dn', 'g').readable, groupFaces(emu.state, 'pk', 'dn', 'g').faces], [false, []])
  })

  test('an upload is checked against its recorded CRC-64 and parsed', () => {
    const entry = upload('F1', 's_crc', store([face('a', '1')], []))
    const ok = fileDetails(emu.state, entry)
    assert.deepEqual([ok.crcOk, ok.content.currentFaceInfos[0].faceId, ok.path], [true, 'a', path.join(emu.state.dir, entry.path)])
    fs.appendFileSync(path.join(emu.state.dir, entry.path), ' ')
    assert.equal(fileDetails(emu.state, entry).crcOk, false)
    fs.rmSync(path.join(emu.state.dir, entry.path))
    assert.deepEqual([fileDetails(emu.state, entry).crcOk, fileDetails(emu.state, entry).missing], [false, true])
  })
})

test('the events table fits its width; long fields are clipped, control characters flattened', () => {
  const m = (over = {}) => ({
    time: '2026-01-02T03:04:05.678Z', transport: 'mqtt', direction: 'up', productKey: 'aVeryLongProductKey0123', deviceName: 'and-a-long-device-name-too',
    kind: 'event', name: 'OnMatched', payload: { id: '1', params: { UserPicID: 'x'.repeat(300) } }, files: [{ name: 'm_device_id_1700000000000_realtime_match_success.png' }], ...over
  })
  const list = [m(), m({ kind: 'reply', name: 'QuerySyncPicSchedule', payload: 'line1\nline2\ttab', files: [] }), m({ productKey: 'p', deviceName: 'd', payload: {} })]
  for (const width of [120, 80, 200]) {
    const lines = formatMessages(list, width).trimEnd().split('\n')
    assert.equal(lines.length, 5, `width ${width}`)
    for (const l of lines) assert.ok(l.length <= width, `width ${width}: ${l.length} columns: ${l}`)
    assert.match(lines[0], /^time \(UTC\)\s+device\s+via\s+kind\s+name\s+payload\s+linked file$/)
    assert.match(lines[2], /^2026-01-02 03:04:05 {2}aVery\S*… +mqtt dev→ {2}event {2,}\S/)
    if (width >= 120) assert.match(lines[2], /event {2,}OnMatched +\{"id":"1","params"/)
    if (width >= 200) assert.match(lines[3], /QuerySyncPicSchedule {2}line1 line2 tab/)
  }
  // Short lines keep their whole payload.
  assert.match(formatMessages([m({ payload: { id: '7' }, files: [] })], 120), /\{"id":"7"\}\n$/)
})
