// SPDX-License-Identifier: Apache-2.0
import assert from 'node:assert/strict'
import { execFile, spawn } from 'node:child_process'
import fs from 'node:fs'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { test } from 'node:test'
import { promisify } from 'node:util'
import { State } from '../lib/state.js'
import { answerCalls, connectDevice } from './helpers.js'

const CLI = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'bin', 'devcloud.js')
const run = promisify(execFile)

// Ends an emulator a test started and waits (at most 5 s) until it is gone:
// one still shutting down writes into its state directory while the test
// removes it.
async function stopChild (child, signal = 'SIGTERM') {
  if (child.exitCode !== null || child.signalCode !== null) return
  const exited = new Promise(resolve => child.once('exit', resolve))
  child.kill(signal)
  let timer
  await Promise.race([exited, new Promise(resolve => { timer = setTimeout(resolve, 5000) })])
  clearTimeout(timer)
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL')
}

test('command line: add a device, start, call it, list what it sent, stop', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'devcloud-cli-'))
  const cli = (...args) => run(process.execPath, [CLI, '--state', dir, ...args], { timeout: 60000 })
  const child = spawn(process.execPath, [CLI, '--state', dir, 'start', '--quiet', '--any-ports'], { stdio: 'ignore' })
  let client
  try {
    const [pk, dn, secret] = (await cli('add-device', 'pkC', 'lobby')).stdout.trim().split(' ')
    assert.deepEqual([pk, dn], ['pkC', 'lobby'])
    assert.match(secret, /^[0-9a-f]{32}$/)
    await assert.rejects(cli('add-device', 'pkC', 'lobby'), /already exists/)
    await assert.rejects(cli('add-device', 'pkC', '../x'), /invalid device name/)

    let info = null
    for (let i = 0; i < 3000 && !info; i++) {
      try { info = JSON.parse(fs.readFileSync(path.join(dir, 'run.json'), 'utf8')) } catch { await new Promise(resolve => setTimeout(resolve, 20)) }
    }
    assert.equal(info.pid, child.pid)
    const emu = { ports: info.ports, state: { caCertFile: info.caCert } }
    client = await connectDevice(emu, { productKey: pk, deviceName: dn, secret })
    answerCalls(client, () => ({ StoreID: '', Type: 0, SyncPicStatus: 0 }))
    let out
    for (let i = 0; i < 1000; i++) {
      try { out = (await cli('call', pk, dn, 'QueryAddedUserInfo', '{"GroupID":"g1"}', '--timeout', '20000')).stdout; break } catch (e) {
        if (!/not connected/.test(e.stderr)) throw e
        await new Promise(resolve => setTimeout(resolve, 20))
      }
    }
    assert.match(out, /"params":\{"GroupID":"g1"\}/)
    assert.match(out, /"data":\{"StoreID":"","Type":0,"SyncPicStatus":0\}/)

    const table = (await cli('events')).stdout.split('\n')
    assert.match(table[0], /^time \(UTC\)\s+device\s+via\s+kind/)
    assert.ok(table.some(l => /pkC\/lobby\s+mqtt dev→\s+reply\s+QueryAddedUserInfo/.test(l)), table.join('\n'))

    const exited = new Promise(resolve => child.once('exit', resolve))
    await cli('stop')
    assert.equal(await exited, 0)
    assert.equal(fs.existsSync(path.join(dir, 'run.json')), false)
  } finally {
    if (client) client.end(true)
    await stopChild(child)
    fs.rmSync(dir, { recursive: true, force: true })
  }
})

// A device that answers the follow-up queries from a script: the previous
// job's 100 first, then 50 while deploying, then the end with its store id.
test('sync --wait: plain progress lines off a terminal, then the summary from the uploaded store file', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'devcloud-cli-'))
  const cli = (...args) => run(process.execPath, [CLI, '--state', dir, ...args], { timeout: 60000 })
  const child = spawn(process.execPath, [CLI, '--state', dir, 'start', '--quiet', '--any-ports'], { stdio: 'ignore' })
  let client
  try {
    const dev = { productKey: 'pkW', deviceName: 'wait1' }
    dev.secret = (await cli('add-device', dev.productKey, dev.deviceName)).stdout.trim().split(' ')[2]
    let info = null
    for (let i = 0; i < 3000 && !info; i++) {
      try { info = JSON.parse(fs.readFileSync(path.join(dir, 'run.json'), 'utf8')) } catch { await new Promise(resolve => setTimeout(resolve, 20)) }
    }
    // Two uploads of the group's store: "a" was there before, "b" is new, "c" failed.
    const state = new State(dir)
    const store = (storeId, current, failed) => {
      const rel = path.join('files', 'pkW', 'wait1', 's_g1')
      fs.mkdirSync(path.join(dir, 'files', 'pkW', 'wait1'), { recursive: true })
      const face = id => ({ userInfo: `user ${id}`, faceId: id, clientTag: 'devcloud', index: 0, faceMd5: `md5${id}` })
      const text = JSON.stringify({ failedFaceInfos: failed.map(face), addFaceInfos: [], currentFaceInfos: current.map(face), groupId: 'g1', isCleanAll: '', isCleanAllGroup: '' })
      fs.writeFileSync(path.join(dir, `${rel}.${storeId}`), text)
      state.recordFile({ storeId, productKey: 'pkW', deviceName: 'wait1', name: 's_g1', path: `${rel}.${storeId}`, size: text.length, crc64: '0', time: new Date().toISOString() })
    }
    store('S1', ['a'], [])
    store('S2', ['a', 'b'], ['c'])

    const emu = { ports: info.ports, state: { caCertFile: info.caCert } }
    client = await connectDevice(emu, dev)
    let polls = 0
    answerCalls(client, topic => {
      if (topic.endsWith('/SyncFacePictures')) return { SyncPicStatus: 0 }
      if (topic.endsWith('/QueryAddedUserInfo')) return polls++ < 2 ? { StoreID: 'S1', Type: 0, SyncPicStatus: 1 } : { StoreID: 'S2', Type: 0, SyncPicStatus: 0 }
      return { Rate: [100, 50, 100][polls - 1] }
    })
    const pics = fs.mkdtempSync(path.join(dir, 'pics-'))
    fs.writeFileSync(path.join(pics, 'b.png'), 'png')
    let out
    for (let i = 0; i < 1000 && out === undefined; i++) {
      try { out = (await cli('sync', 'pkW', 'wait1', '--group', 'g1', '--pictures', pics, '--wait')).stdout } catch (e) {
        if (!/not connected/.test(e.stderr)) throw e
        await new Promise(resolve => setTimeout(resolve, 20))
      }
    }
    const tail = out.split('\n').slice(-6)
    assert.deepEqual(tail, [
      'progress 0%',
      'progress 50%',
      'progress 100%',
      'sync of group g1 on pkW/wait1 done: 1 face(s) added, 1 failed, 1 kept; store id S2',
      '  failed  c  user c',
      ''
    ], out)
  } finally {
    if (client) client.end(true)
    await stopChild(child)
    fs.rmSync(dir, { recursive: true, force: true })
  }
})

test('a taken port is named with the setting that changes it, in the user\'s command', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'devcloud-cli-'))
  const blocker = net.createServer()
  await new Promise(resolve => blocker.listen(0, '127.0.0.1', resolve))
  const taken = blocker.address().port
  const env = { ...process.env, DEVCLOUD_PROG: 'scripts/devcloud.sh' }
  try {
    const start = await run(process.execPath, [CLI, '--state', dir, 'start', '--any-ports', '--mqtt-port', String(taken)], { env, timeout: 60000 })
      .then(() => assert.fail('start succeeded on a taken port'), e => e)
    assert.equal(start.code, 1)
    assert.equal(start.stderr.split('\n').at(-2), `scripts/devcloud.sh: port ${taken} (MQTT over TLS) on 127.0.0.1 is taken by another program; ` +
      'choose another with --mqtt-port N, or --any-ports to take free ones')
    assert.equal(fs.existsSync(path.join(dir, 'run.json')), false)

    const check = await run(process.execPath, [CLI, '--state', dir, 'check-ports', '--console-port', String(taken),
      '--mqtt-port', '0', '--http2-port', '0', '--files-port', '0', '--http-port', '0', '--control-port', '0'], { env })
      .then(() => assert.fail('check-ports passed'), e => e)
    assert.deepEqual([check.code, check.stdout], [1, `taken console ${taken} web console\n`])

    const stop = await run(process.execPath, [CLI, '--state', dir, 'stop'], { env }).then(() => assert.fail('stop passed'), e => e)
    assert.match(stop.stderr, /start it with "scripts\/devcloud.sh start"/)
  } finally {
    blocker.close()
    fs.rmSync(dir, { recursive: true, force: true })
  }
})

test('events --follow prints the last matches, then each new one that passes every filter, also after the file is replaced', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'devcloud-cli-'))
  const state = new State(dir)
  fs.mkdirSync(dir, { recursive: true })
  let n = 0
  const msg = (over = {}) => ({
    time: `2026-01-02T03:04:${String(n++).padStart(2, '0')}.000Z`, transport: 'mqtt', direction: 'up', productKey: 'pkF', deviceName: 'd1',
    topic: '/sys/pkF/d1/thing/event/OnMatched/post', kind: 'event', name: 'OnMatched', payload: { params: { UserInfo: 'hello' } }, files: [], ...over
  })
  state.recordMessage(msg({ payload: { params: { UserInfo: 'hello, old' } } }))
  state.recordMessage(msg({ payload: { params: { UserInfo: 'hello, last' } } }))
  const child = spawn(process.execPath, [CLI, '--state', dir, 'events', '--follow', '--last', '1', '--json',
    '--device', 'pkF/d1', '--kind', 'event,history', '--topic', '/sys/+/d1/#', '--text', 'HELLO'], { stdio: ['ignore', 'pipe', 'pipe'] })
  const seen = []
  let buf = ''
  child.stdout.on('data', d => {
    buf += d
    const lines = buf.split('\n')
    buf = lines.pop()
    for (const l of lines) seen.push(JSON.parse(l).payload.params.UserInfo)
  })
  const waitFor = async count => {
    for (let i = 0; i < 1500 && seen.length < count; i++) await new Promise(resolve => setTimeout(resolve, 10))
    assert.equal(seen.length, count, seen.join(' | '))
  }
  try {
    await waitFor(1)
    state.recordMessage(msg({ deviceName: 'd2', topic: '/sys/pkF/d2/thing/event/OnMatched/post', payload: { params: { UserInfo: 'hello, other device' } } }))
    state.recordMessage(msg({ kind: 'reply', name: 'QueryAddedUserInfo', payload: { params: { UserInfo: 'hello, a reply' } } }))
    state.recordMessage(msg({ topic: '/sys/pkF/d9/thing/event/OnMatched/post', payload: { params: { UserInfo: 'hello, other topic' } } }))
    state.recordMessage(msg({ payload: { params: { UserInfo: 'no greeting' } } }))
    state.recordMessage(msg({ payload: { params: { UserInfo: 'hello, new' } } }))
    await waitFor(2)
    // The state directory made afresh: the new file is read from its start.
    fs.rmSync(state.messagesFile)
    state.recordMessage(msg({ kind: 'history', name: 'history', topic: '/sys/pkF/d1/thing/event/property/history/post', payload: { params: { UserInfo: 'hello, fresh' } } }))
    await waitFor(3)
    assert.deepEqual(seen, ['hello, last', 'hello, new', 'hello, fresh'])
    const exited = new Promise(resolve => child.once('exit', resolve))
    child.kill('SIGTERM')
    assert.equal(await exited, 0)
  } finally {
    await stopChild(child, 'SIGKILL')
    fs.rmSync(dir, { recursive: true, force: true })
  }
})

test('a service the device does not have is warned about before it is sent, with the known ones and their parameters', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'devcloud-cli-'))
  try {
    const r = await run(process.execPath, [CLI, '--state', dir, 'call', 'pk', 'dn', 'querysyncpicschedule'], { env: { ...process.env, DEVCLOUD_PROG: 'dc' } })
      .then(() => assert.fail('call passed without an emulator'), e => e)
    const lines = r.stderr.split('\n')
    assert.equal(lines[0], 'dc: warning: "querysyncpicschedule" is not one of the device\'s services: the device answers no other, ' +
      'so the call will time out. Did you mean QuerySyncPicSchedule?')
    assert.ok(lines.includes('  QueryAddedUserInfo {"GroupID":"demo"}'), r.stderr)
    assert.ok(lines.includes('  QuerySyncPicSchedule {}'), r.stderr)
    // Known names pass without a word.
    const known = await run(process.execPath, [CLI, '--state', dir, 'call', 'pk', 'dn', 'QueryAddedUserInfo', '{"GroupID":"g"}']).then(() => null, e => e)
    assert.doesNotMatch(known.stderr, /warning/)
  } finally { fs.rmSync(dir, { recursive: true, force: true }) }
})
