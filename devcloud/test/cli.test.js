import assert from 'node:assert/strict'
import { execFile, spawn } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { test } from 'node:test'
import { promisify } from 'node:util'
import { answerCalls, connectDevice } from './helpers.js'

const CLI = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'bin', 'devcloud.js')
const run = promisify(execFile)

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
    if (child.exitCode === null) child.kill()
    fs.rmSync(dir, { recursive: true, force: true })
  }
})
