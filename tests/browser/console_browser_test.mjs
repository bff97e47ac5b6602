// SPDX-License-Identifier: Apache-2.0
// The emulator's web console in a real browser, with the demo connected: the
// token stays out of cookies and away from other local ports; the device shows
// online with its connection; syncs sent from the page or from elsewhere are
// followed to 100% with their faces; the demo's results, late ones with their
// recorded time, reach the results panel; live messages filter, pause, clear
// and export; refused logins, kicks and file server faults show; device-supplied
// text is shown as text; and at 1,280 and 800 px no panel is wider than the
// window. Each test saves screenshots. Exits 77 (skipped) when chromium or the
// npm packages are missing.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import http from 'node:http'
import { createRequire } from 'node:module'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, before, describe, test } from 'node:test'

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..')
const DEVCLOUD = path.join(ROOT, 'devcloud')
const CHROMIUM = '/usr/bin/chromium'
const DEMO = process.env.TARSIO_DEMO_E2E_PATH
const SHOTS = process.env.TARSIO_SCREENSHOT_DIR || path.join(ROOT, 'build', 'browser-screenshots')

function skip (why) {
  console.log(`SKIP: ${why}`)
  process.exit(77)
}
if (!fs.existsSync(CHROMIUM)) skip(`${CHROMIUM} is missing (tests/browser/setup.sh installs it)`)
if (!fs.existsSync(path.join(DEVCLOUD, 'node_modules', 'playwright-core'))) skip('devcloud npm packages are missing (tests/browser/setup.sh)')
if (!DEMO || !fs.existsSync(DEMO)) skip('TARSIO_DEMO_E2E_PATH does not name the built tarsio_demo_e2e')

const { chromium } = createRequire(path.join(DEVCLOUD, 'package.json'))('playwright-core')
const { startEmulator } = await import(path.join(DEVCLOUD, 'lib', 'server.js'))
const { buildOrder } = await import(path.join(DEVCLOUD, 'lib', 'order.js'))
const { connectDevice, untilSubscribed } = await import(path.join(DEVCLOUD, 'test', 'helpers.js'))
const WIDTHS = [1280, 800]

const PK = 'browserProduct'
const DN = 'door-7'
const KEY = `${PK}/${DN}`
const PICTURES = path.join(ROOT, 'sample', 'pictures')

const sleep = ms => new Promise(resolve => setTimeout(resolve, ms))
async function until (what, check, ms = 30000) {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(100)) {
    if (await check()) return
  }
  throw new Error(`timed out waiting for ${what}`)
}

function get (port, urlPath, headers = {}) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: urlPath, headers }, res => {
      res.resume()
      res.on('end', () => resolve(res.statusCode))
    }).on('error', reject)
  })
}

// A page of some other program on another loopback port: it records what the
// browser sends it and what the page can see of the console's credentials.
async function otherPortServer () {
  const seen = { cookies: [], reports: [] }
  const server = http.createServer((req, res) => {
    seen.cookies.push(req.headers.cookie)
    if (req.url.startsWith('/report')) {
      const chunks = []
      req.on('data', c => chunks.push(c))
      req.on('end', () => { seen.reports.push(JSON.parse(Buffer.concat(chunks).toString() || '{}')); res.end('ok') })
      return
    }
    res.writeHead(200, { 'Content-Type': 'text/html' })
    res.end(`<!doctype html><script>
      fetch('/report', { method: 'POST', credentials: 'include', body: JSON.stringify({
        cookie: document.cookie, session: JSON.stringify(sessionStorage), local: JSON.stringify(localStorage) }) })
    </script>`)
  })
  await new Promise(resolve => server.listen(0, '127.0.0.1', resolve))
  return { server, seen, port: server.address().port }
}

describe('web console in a browser', { timeout: 280000 }, () => {
  let emu, stateDir, runDir, profileDir, demo, demoOut, browser, page

  const shot = name => page.screenshot({ path: path.join(SHOTS, `${name}.png`), fullPage: true })
  const demoText = () => fs.readFileSync(demoOut, 'utf8')
  const tab = name => page.click(`#tabs button[data-tab="${name}"]`)
  // The sync status reaching its end, or a failure that says where it stood.
  async function syncEnds (want = /^done$/) {
    try {
      await page.locator('#sync-status', { hasText: want }).waitFor({ timeout: 60000 })
    } catch (err) {
      const where = await page.evaluate(() => ['sync-status', 'sync-rate', 'device-store', 'faces-caption'].map(id => document.getElementById(id).textContent))
      throw new Error(`${err.message}\nsync panel: ${JSON.stringify(where)}`)
    }
  }

  // Widest element of the active panel and of the page, against the window.
  async function widths () {
    return page.evaluate(() => {
      const panel = document.querySelector('.panel.active')
      return { window: window.innerWidth, page: document.documentElement.scrollWidth, panel: panel ? Math.ceil(panel.getBoundingClientRect().right) : 0, id: panel && panel.id }
    })
  }

  before(async () => {
    fs.mkdirSync(SHOTS, { recursive: true })
    stateDir = fs.mkdtempSync(path.join(os.tmpdir(), 'devcloud-browser-'))
    runDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarsio-browser-demo-'))
    emu = await startEmulator({ stateDir, log: () => {}, pictureDirs: [PICTURES] })
    const dev = emu.state.addDevice(PK, DN)

    for (const d of ['data', 'logs']) fs.mkdirSync(path.join(runDir, d))
    for (const p of ['match_success.png', 'match_failed.png']) fs.copyFileSync(path.join(PICTURES, p), path.join(runDir, 'data', p))
    demoOut = path.join(runDir, 'console.txt')
    const out = fs.openSync(demoOut, 'w')
    demo = spawn(DEMO, [PK, DN, dev.secret, path.join(runDir, 'data'), path.join(runDir, 'logs')], {
      stdio: ['ignore', out, out],
      env: {
        ...process.env,
        TARSIO_E2E_MQTT_PORT: String(emu.ports.mqtt),
        TARSIO_E2E_HTTP2_PORT: String(emu.ports.http2),
        TARSIO_E2E_CA_FILE: emu.state.caCertFile
      }
    })
    fs.closeSync(out)
    await until('the demo to start the SDK', () => demoText().includes('tarsio sdk init done'))

    profileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'chromium-profile-'))
    browser = await chromium.launchPersistentContext(profileDir, {
      executablePath: CHROMIUM,
      headless: true,
      acceptDownloads: true,
      viewport: { width: 1280, height: 800 },
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync']
    })
    browser.setDefaultTimeout(30000)
    page = browser.pages()[0] || await browser.newPage()
    page.on('dialog', d => d.accept())
    page.on('pageerror', err => console.log(`page error: ${err.message}`))
  })

  after(async () => {
    if (browser) await browser.close()
    if (demo && demo.exitCode === null) {
      demo.kill('SIGINT')
      const exited = new Promise(resolve => demo.once('exit', resolve))
      const t = setTimeout(() => demo.kill('SIGKILL'), 60000)
      await exited
      clearTimeout(t)
    }
    if (emu) await emu.stop()
    for (const d of [stateDir, runDir, profileDir]) if (d) fs.rmSync(d, { recursive: true, force: true })
  })

  test('without the token the page says how to open it, and the API answers 401', async () => {
    await page.goto(emu.consoleBase)
    await page.locator('#need-token').waitFor()
    assert.match(await page.textContent('#need-token'), /scripts\/devcloud.sh console-url/)
    await shot('01-no-token')
    assert.equal(await get(emu.ports.console, '/api/overview'), 401)
    assert.equal(await get(emu.ports.console, '/api/overview', { Cookie: `devcloud_console_${emu.ports.console}=${emu.state.controlToken()}` }), 401)
    assert.equal(await get(emu.ports.console, '/api/stream'), 401)
  })

  test('the token leaves the address bar, sets no cookie, reaches no other port, and the control API refuses what the browser holds', async () => {
    await page.goto(emu.consoleUrl())
    await page.locator('#link.live').waitFor()
    assert.equal(new URL(page.url()).hash, '', 'the token leaves the address bar')
    assert.deepEqual(await browser.cookies(), [], 'no cookie at all')
    const held = await page.evaluate(() => [...Object.values(sessionStorage), ...Object.values(localStorage)])
    assert.equal(held.length, 1, 'one session secret in the console origin\'s session storage')
    assert.ok(!held.includes(emu.state.controlToken()), 'the control token itself is not kept')
    // Whatever the browser holds opens nothing on the control interface.
    for (const v of held) {
      assert.equal(await get(emu.ports.control, '/status', { Authorization: `Bearer ${v}` }), 401)
      assert.equal(await get(emu.ports.control, '/status', { Cookie: `devcloud=${v}` }), 401)
    }
    // A page of another local port sees and receives nothing of it.
    const other = await otherPortServer()
    try {
      const tabOther = await browser.newPage()
      await tabOther.goto(`http://127.0.0.1:${other.port}/`)
      await until('the other page\'s report', () => other.seen.reports.length === 1)
      await tabOther.close()
      assert.deepEqual(other.seen.reports[0], { cookie: '', session: '{}', local: '{}' })
      assert.ok(other.seen.cookies.length >= 2 && other.seen.cookies.every(c => c === undefined), 'the browser sent no cookie to the other port')
    } finally { other.server.close() }
    // A reload keeps the page's session.
    await page.reload()
    await page.locator('#link.live').waitFor()
  })

  test('the device shows online with its connection details; a wrong secret shows as a refused login', async () => {
    await tab('devices')
    const row = page.locator(`tr.device-row[data-device="${KEY}"]`)
    await row.locator('.state.online').waitFor()
    assert.equal(await row.locator('td').nth(3).textContent(), '1')
    await row.locator('button.link').click()
    const details = page.locator(`tr.device-details[data-device="${KEY}"]`)
    assert.match(await details.textContent(), /client id.*browserProduct\.door-7\|.*MQTT version3\.1\.1.*keep-alive\d+ s.*TLSTLSv1\.[23]/)
    await assert.rejects(connectDevice(emu, { productKey: PK, deviceName: DN, secret: 'wrong' }), e => e.code === 4)
    // The demo's own connection stays.
    await row.locator('.problem', { hasText: 'login refused: bad password (CONNACK 4), 1×' }).waitFor()
    assert.equal(await row.locator('.state.online').count(), 1)
    await page.click('#tabs button[data-tab="live"]')
    await page.locator('#messages li.problem', { hasText: 'refused' }).first().waitFor()
    for (const w of WIDTHS) {
      await page.setViewportSize({ width: w, height: 800 })
      await tab('devices')
      await shot(`02-devices-${w}`)
    }
    await page.setViewportSize({ width: 1280, height: 800 })
  })

  test('a sync sent from the page reaches 100% and shows each face with its state', async () => {
    await tab('sync')
    await page.selectOption('#sync-device', KEY)
    await page.fill('#sync-group', 'browser')
    await page.selectOption('#sync-source', '0')
    // Every value the bar takes, to show it was fed while the job ran.
    await page.evaluate(() => {
      window.barValues = []
      new MutationObserver(() => window.barValues.push(document.getElementById('sync-rate').textContent))
        .observe(document.getElementById('sync-rate'), { childList: true, characterData: true, subtree: true })
    })
    await page.click('#sync-send')
    await syncEnds()
    assert.equal(await page.$eval('#sync-progress', e => e.value), 100)
    assert.ok((await page.evaluate(() => window.barValues)).includes('100%'))

    const faces = page.locator('#faces .face')
    await until('two thumbnails', async () => (await faces.count()) === 2)
    await until('the pictures', async () => (await page.locator('#faces img').evaluateAll(l => l.filter(i => i.naturalWidth > 0).length)) === 2)
    const shown = await faces.evaluateAll(list => list.map(f => ({
      faceId: f.dataset.faceId, state: f.querySelector('.face-state').textContent, info: f.querySelector('.face-info').textContent
    })))
    assert.deepEqual(shown, [
      { faceId: 'match_failed', state: 'added', info: 'match_failed' },
      { faceId: 'match_success', state: 'added', info: 'match_success' }
    ])
    const store = emu.state.files().filter(f => f.name === 's_browser').at(-1)
    assert.match(await page.textContent('#faces-caption'), new RegExp(`store ${store.storeId} — 2 added, 0 kept, 0 failed\\. From: the device's store of group browser`))
    assert.match(await page.textContent('#device-store'), new RegExp(`StoreID "${store.storeId}"`))
    await shot('03-sync-done')
  })

  test('a sync sent from elsewhere is followed, and a reload shows the device\'s store with its origin', async () => {
    await tab('sync')
    await page.selectOption('#sync-device', KEY)
    await page.fill('#sync-group', 'cli')
    await page.dispatchEvent('#sync-group', 'change')
    await page.locator('#faces-caption', { hasText: 'group cli: no store of it uploaded yet' }).waitFor()
    // As the command line does it: through the emulator, not the page.
    const r = await emu.sync({ productKey: PK, deviceName: DN, group: 'cli', pictures: PICTURES, timeoutMs: 15000 })
    assert.equal(r.reply.data.SyncPicStatus, 0)
    await syncEnds()
    await until('the faces of the other sync', async () => (await page.locator('#faces .face').count()) === 2)
    await page.reload()
    await page.locator('#link.live').waitFor()
    await tab('sync')
    await page.selectOption('#sync-device', KEY)
    await page.fill('#sync-group', 'cli')
    await page.dispatchEvent('#sync-group', 'change')
    await page.locator('#faces-caption', { hasText: 'From: the device\'s store of group cli' }).waitFor()
    assert.equal(await page.locator('#faces .face').count(), 2)
  })

  test('a failed face shows why it failed', async () => {
    await tab('sync')
    await page.fill('#sync-group', 'fails')
    await page.dispatchEvent('#sync-group', 'change')
    // An order of two pictures, one of which the file server no longer has.
    const built = buildOrder(emu.state, emu.filesBase, { productKey: PK, deviceName: DN, group: 'fails', pictures: PICTURES })
    fs.rmSync(path.join(emu.state.ordersDir, built.orderId, 'match_failed.png'))
    const r = await emu.mqtt.call(PK, DN, 'SyncFacePictures', { FacePicURL: built.url }, 15000)
    assert.equal(r.reply.data.SyncPicStatus, 0)
    await syncEnds()
    const failed = page.locator('#faces .face[data-state="failed"]')
    await failed.waitFor()
    assert.equal(await failed.getAttribute('data-face-id'), 'match_failed')
    assert.equal(await failed.locator('.face-reason').textContent(), 'picture download answered 404 (file server mode normal)')
    assert.equal(await page.locator('#faces .face[data-state="added"]').getAttribute('data-face-id'), 'match_success')
  })

  test('the files panel lists each upload with its CRC-64 and a store as a table of faces', async () => {
    await tab('files')
    const card = page.locator('#file-rows .file-card', { hasText: 's_browser' }).first()
    await card.waitFor()
    assert.match(await card.textContent(), /matches the bytes/)
    await card.locator('summary').click()
    assert.deepEqual(await card.locator('table.store tbody tr td:nth-child(2)').allTextContents(), ['match_failed', 'match_success'])
    assert.equal(await card.locator('pre').count(), 0, 'no raw JSON for a store')
    for (const w of WIDTHS) {
      await page.setViewportSize({ width: w, height: 800 })
      await shot(`04-files-${w}`)
    }
    await page.setViewportSize({ width: 1280, height: 800 })
  })

  test('the call form warns about a service the device does not have, offers templates and shows the reply', async () => {
    await tab('call')
    await page.selectOption('#call-device', KEY)
    await page.fill('#call-service', 'QueryAddedUserinfo')
    await page.locator('#call-warning', { hasText: 'Did you mean QueryAddedUserInfo?' }).waitFor()
    await page.click('#call-templates button:text("QueryAddedUserInfo")')
    assert.equal(await page.locator('#call-warning').isHidden(), true)
    assert.equal(await page.inputValue('#call-params'), '{"GroupID":"demo"}')
    await page.fill('#call-params', '{"GroupID":"browser"}')
    await page.click('#call-send')
    const store = emu.state.files().filter(f => f.name === 's_browser').at(-1)
    await page.locator('#call-reply', { hasText: `"StoreID": "${store.storeId}"` }).waitFor()
    await shot('05-service-call')
  })

  test('results the demo reports appear, history ones with the time they were recorded', async () => {
    await tab('results')
    // The demo reports four results (two events, two history records) every 30 seconds.
    const rows = page.locator('#result-rows .result-row')
    await until('the demo\'s first results', async () => (await rows.count()) >= 4, 60000)
    const kinds = await rows.evaluateAll(list => list.map(r => `${r.dataset.kind} ${r.dataset.name}`))
    for (const want of ['event OnDetect', 'event OnMatched', 'history OnDetect', 'history OnMatched']) {
      assert.ok(kinds.includes(want), `${want} in ${JSON.stringify(kinds)}`)
    }
    const history = page.locator('#result-rows .result-row[data-kind="history"]').first()
    assert.match(await history.textContent(), /recorded 2021-07-21 \d\d:\d\d:\d\d — arrived [\d.]+ years later/)
    const matched = emu.state.messages().find(m => m.kind === 'event' && m.name === 'OnMatched')
    assert.match(await page.textContent('#result-rows'), new RegExp(matched.payload.params.FaceMatchedPicStorID))
    await until('a result picture', async () => (await page.locator('#result-rows img.result').evaluateAll(l => l.filter(i => i.naturalWidth > 0).length)) > 0)
    for (const w of WIDTHS) {
      await page.setViewportSize({ width: w, height: 800 })
      await shot(`06-results-${w}`)
      // Ids wrap as wholes: a field value is never cut into a column of a few letters.
      const narrowest = await page.locator('#result-rows dd').evaluateAll(l => Math.min(...l.map(d => d.getBoundingClientRect().width)))
      assert.ok(narrowest >= 150, `narrowest field ${narrowest} px at ${w}`)
    }
    await page.setViewportSize({ width: 1280, height: 800 })
  })

  test('live messages: topic, QoS and direction; filter, pause, clear and export', async () => {
    await tab('live')
    const first = page.locator('#messages li', { hasText: 'event OnMatched' }).first()
    await first.waitFor()
    assert.match(await first.locator('.topic').textContent(), /^\/sys\/browserProduct\/door-7\/thing\/event\/OnMatched\/post$/)
    assert.match(await first.locator('.qos').textContent(), /^QoS [01]$/)
    assert.equal(await first.locator('.dir').textContent(), 'mqtt dev →')
    await page.locator('#messages li .what', { hasText: /^connect$/ }).first().waitFor()

    await page.fill('#live-filter', 'QueryAddedUserInfo')
    const texts = await page.locator('#messages li').allTextContents()
    assert.ok(texts.length > 0 && texts.every(t => t.includes('QueryAddedUserInfo')))
    const download = page.waitForEvent('download')
    await page.click('#live-export')
    const lines = fs.readFileSync(await (await download).path(), 'utf8').trim().split('\n').map(l => JSON.parse(l))
    assert.equal(lines.length, texts.length)
    assert.ok(lines.every(m => JSON.stringify(m).includes('QueryAddedUserInfo')))
    await page.fill('#live-filter', '')

    await page.click('#live-pause')
    const before = await page.locator('#messages li').count()
    await emu.mqtt.call(PK, DN, 'QuerySyncPicSchedule', {}, 15000)
    await page.locator('#live-count', { hasText: 'new while paused' }).waitFor()
    assert.equal(await page.locator('#messages li').count(), before)
    await page.click('#live-pause')
    assert.ok(await page.locator('#messages li').count() > before)
    for (const w of WIDTHS) {
      await page.setViewportSize({ width: w, height: 800 })
      await shot(`07-live-${w}`)
    }
    await page.setViewportSize({ width: 1280, height: 800 })
    await page.click('#live-clear')
    assert.equal(await page.locator('#messages li').count(), 0)
  })

  test('faults from the console: the file server mode, and a kick the device recovers from', async () => {
    await tab('faults')
    await page.selectOption('#fault-device', KEY)
    await page.selectOption('#files-mode', 'slow')
    await page.fill('#files-delay', '50')
    await page.click('#files-mode-form button[type=submit]')
    await page.locator('#fault-status', { hasText: 'slow, 50 ms between pieces' }).waitFor()
    assert.deepEqual(emu.files.mode, { mode: 'slow', delayMs: 50 })
    await page.selectOption('#files-mode', 'normal')
    await page.click('#files-mode-form button[type=submit]')
    await page.locator('#fault-status', { hasText: 'HTTPS file server: normal' }).waitFor()
    await page.click('#fault-kick')
    await page.locator('#fault-status', { hasText: `closed the connection of ${KEY}` }).waitFor()
    await tab('devices')
    const row = page.locator(`tr.device-row[data-device="${KEY}"]`)
    // The demo logs in again by itself.
    await until('the demo back online', async () => (await row.locator('td').nth(3).textContent()) === '2', 60000)
    await row.locator('.state.online').waitFor()
    const details = page.locator(`tr.device-details[data-device="${KEY}"]`)
    if (await details.count() === 0) await row.locator('button.link').click()
    await details.locator('dd', { hasText: /kicked/ }).waitFor()
    await shot('08-faults')
  })

  test('no panel is wider than the window at 1,280 and 800 px', async () => {
    for (const w of WIDTHS) {
      await page.setViewportSize({ width: w, height: 800 })
      for (const name of ['devices', 'live', 'sync', 'results', 'files', 'call', 'faults']) {
        await tab(name)
        await page.waitForTimeout(50)
        const m = await widths()
        assert.equal(m.id, name)
        assert.ok(m.page <= m.window && m.panel <= m.window, `${name} at ${w}: page ${m.page}, panel right edge ${m.panel}`)
      }
    }
    await page.setViewportSize({ width: 1280, height: 800 })
  })

  test('text a device sends is shown as text, never run as markup', async () => {
    const other = emu.state.addDevice(PK, 'hostile')
    const client = await connectDevice(emu, other)
    try {
      await untilSubscribed(emu, other)
      const evil = '<img src=x onerror=window.pwned=1>'
      client.publish(`/sys/${PK}/hostile/thing/event/OnMatched/post`, JSON.stringify({ id: '9', params: { UserPicID: evil } }))
      await tab('results')
      await page.locator('#result-rows dd', { hasText: evil }).first().waitFor()
      await tab('live')
      await page.locator('#messages summary', { hasText: evil }).first().waitFor()
      assert.equal(await page.evaluate(() => window.pwned), undefined)
      assert.equal(await page.locator('#result-rows img[src="x"]').count(), 0)
      await shot('09-live-messages')
    } finally { client.end(true) }
  })
})
