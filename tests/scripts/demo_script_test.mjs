// SPDX-License-Identifier: Apache-2.0
// scripts/demo.sh as a supervisor or a second terminal meets it: two demos
// with their own state directories and ports keep their own build and run
// directories; a third on a state directory in use is refused with the command
// that stops the emulator it found; TERM or HUP to demo.sh ends the demo and
// the emulator (the demo gets SIGINT, its one stop signal), leaving no process behind. The demo is the e2e build
// (TARSIO_DEMO_PROGRAM), so nothing is compiled here. Exits 77 (skipped)
// without it or without the emulator's npm packages.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, test } from 'node:test'

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..')
const DEMO = process.env.TARSIO_DEMO_E2E_PATH
if (!DEMO || !fs.existsSync(DEMO)) { console.log('SKIP: TARSIO_DEMO_E2E_PATH does not name the built tarsio_demo_e2e'); process.exit(77) }
if (!fs.existsSync(path.join(ROOT, 'devcloud', 'node_modules', 'aedes'))) { console.log('SKIP: devcloud npm packages are missing'); process.exit(77) }

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-script-'))
const started = []
after(() => {
  for (const d of started) {
    if (d.child.exitCode === null && d.child.signalCode === null) d.child.kill('SIGKILL')
    // A failed assertion leaves what the killed script started: end those too.
    for (const pid of Object.values(d.pids ?? {})) if (alive(pid)) process.kill(pid, 'SIGKILL')
  }
  fs.rmSync(tmp, { recursive: true, force: true })
})

const sleep = ms => new Promise(resolve => setTimeout(resolve, ms))
const alive = pid => { try { process.kill(pid, 0); return true } catch { return false } }

function demo (name, state) {
  const out = path.join(tmp, `${name}.out`)
  const fd = fs.openSync(out, 'w')
  const child = spawn(path.join(ROOT, 'scripts', 'demo.sh'), ['--any-ports'], {
    stdio: ['ignore', fd, fd],
    env: { ...process.env, DEVCLOUD_STATE: path.join(tmp, state), TARSIO_DEMO_DIR: path.join(tmp, 'build'), TARSIO_DEMO_PROGRAM: DEMO }
  })
  fs.closeSync(fd)
  const exited = new Promise(resolve => child.once('exit', (code, signal) => resolve(code ?? signal)))
  const d = { child, exited, text: () => fs.readFileSync(out, 'utf8') }
  started.push(d)
  return d
}

async function until (what, check) {
  for (let i = 0; i < 600; i++) {
    if (check()) return
    await sleep(100)
  }
  throw new Error(`timed out waiting for ${what}`)
}

// The pids and run directory the demo's lines name, once the SDK runs.
async function running (d) {
  await until('the SDK to start', () => d.text().includes('tarsio sdk init done'))
  const t = d.text()
  d.pids = {
    demoPid: Number(/tarsio_demo runs as pid (\d+)/.exec(t)[1]),
    emulatorPid: Number(/devcloud running, pid (\d+)/.exec(t)[1])
  }
  return d.pids
}

test('two demos keep their own data; a busy state directory is refused; TERM and HUP leave no process', { timeout: 120000 }, async () => {
  const a = demo('a', 'state-a')
  const ra = await running(a)
  const b = demo('b', 'state-b')
  const rb = await running(b)
  const runA = /its log: (\S+)\/logs\/log\/log\.INFO/.exec(a.text())[1]
  const runB = /its log: (\S+)\/logs\/log\/log\.INFO/.exec(b.text())[1]
  assert.notEqual(runA, runB)
  // The second demo left the first one's run directory alone.
  for (const run of [runA, runB]) {
    assert.ok(fs.existsSync(path.join(run, 'data', 'match_success.png')), run)
    assert.ok(fs.existsSync(path.join(run, 'logs', 'log', 'log.INFO')), run)
  }
  assert.deepEqual([alive(ra.demoPid), alive(ra.emulatorPid)], [true, true])

  // A third demo on the first one's state directory names the emulator that runs there.
  const c = demo('c', 'state-a')
  assert.equal(await c.exited, 1)
  assert.match(c.text(), new RegExp(`an emulator \\(pid ${ra.emulatorPid}\\) already runs for .*state-a; ` +
    `stop it with: DEVCLOUD_STATE=\\S*state-a scripts/devcloud.sh stop`))
  assert.ok(alive(ra.demoPid), 'the refused demo left the running one alone')

  for (const [d, r, signal, code] of [[a, ra, 'SIGTERM', 143], [b, rb, 'SIGHUP', 129]]) {
    d.child.kill(signal)
    assert.equal(await d.exited, code, signal)
    assert.deepEqual([alive(r.demoPid), alive(r.emulatorPid)], [false, false], `${signal}: demo and emulator are gone`)
    // The demo stops cleanly only on SIGINT: it got one, whatever reached the script.
    assert.match(d.text(), /catch the signal SIGINT 2/, `${signal}: the demo's own stop ran`)
  }
  assert.ok(!fs.existsSync(path.join(tmp, 'state-a', 'run.json')))
})
