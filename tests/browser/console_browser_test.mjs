// The emulator's web console in a real browser, with the demo connected: the
// device shows online, a sync sent from the page runs to 100% and shows its
// faces, the demo's results reach the results panel, device-supplied text is
// shown as text, and nothing is served without the token. Each test saves a
// screenshot. Exits 77 (skipped) when chromium or the npm packages are missing.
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
const { connectDevice, untilSubscribed } = await import(path.join(DEVCLOUD, 'test', 'helpers.js'))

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

describe('web console in a browser', { timeout: 240000 }, () => {
  let emu, stateDir, runDir, demo, demoOut, browser, page

  const shot = name => page.screenshot({ path: path.join(SHOTS, `${name}.png`), fullPage: true })
  const demoText = () => fs.readFileSync(demoOut, 'utf8')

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

    browser = await chromium.launchPersistentContext(fs.mkdtempSync(path.join(os.tmpdir(), 'chromium-profile-')), {
      executablePath: CHROMIUM,
      headless: true,
      viewport: { width: 1280, height: 800 },
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync']
    })
    browser.setDefaultTimeout(30000)
    page = browser.pages()[0] || await browser.newPage()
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
    for (const d of [stateDir, runDir]) if (d) fs.rmSync(d, { recursive: true, force: true })
  })

  test('without the token the console answers 401, pages and API alike', async () => {
    const res = await page.goto(emu.consoleBase)
    assert.equal(res.status(), 401)
    assert.match(await page.textContent('body'), /needs the emulator's token/)
    await shot('01-no-token-401')
    assert.equal(await get(emu.ports.console, '/api/overview'), 401)
    assert.equal(await get(emu.ports.console, '/api/stream', { Cookie: `devcloud_console_${emu.ports.console}=wrong` }), 401)
    assert.equal(await get(emu.ports.console, '/?token=wrong'), 401)
  })

  test('the device shows online with its connection count', async () => {
    await page.goto(emu.consoleUrl())
    assert.equal(new URL(page.url()).search, '', 'the token leaves the address bar')
    const row = page.locator(`tr[data-device="${KEY}"]`)
    await row.locator('.state.online').waitFor()
    assert.equal(await row.locator('td').nth(3).textContent(), '1')
    await page.locator('#link.live').waitFor()
    await shot('02-device-online')
  })

  test('a sync of the sample pictures sent from the page reaches 100% and shows each face with its state', async () => {
    await page.click('#tabs button[data-tab="sync"]')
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
    await page.locator('#sync-status', { hasText: /^done$/ }).waitFor({ timeout: 60000 })
    assert.equal(await page.$eval('#sync-progress', e => e.value), 100)
    assert.equal(await page.textContent('#sync-rate'), '100%')
    assert.ok((await page.evaluate(() => window.barValues)).includes('100%'))

    const faces = page.locator('#faces .face')
    await until('two thumbnails', async () => (await faces.count()) === 2)
    const shown = await faces.evaluateAll(list => list.map(f => ({
      faceId: f.dataset.faceId,
      state: f.querySelector('.face-state').textContent,
      info: f.querySelector('.face-info').textContent,
      picture: f.querySelector('img') ? f.querySelector('img').naturalWidth > 0 : false
    })))
    assert.deepEqual(shown, [
      { faceId: 'match_failed', state: 'added', info: 'match_failed', picture: true },
      { faceId: 'match_success', state: 'added', info: 'match_success', picture: true }
    ])
    // The page's states come from the store file the device uploaded.
    const store = emu.state.files().filter(f => f.name === 's_browser').at(-1)
    const doc = JSON.parse(fs.readFileSync(path.join(emu.state.dir, store.path), 'utf8'))
    assert.deepEqual(doc.currentFaceInfos.map(f => f.faceId), ['match_failed', 'match_success'])
    assert.match(await page.textContent('#faces-caption'), new RegExp(`store ${store.storeId} .* 2 added, 0 kept, 0 failed`))
    await shot('03-sync-done')
  })

  test('the files panel checks each upload against its CRC-64; the call form shows the device\'s reply', async () => {
    await page.click('#tabs button[data-tab="files"]')
    const row = page.locator('#file-rows tr', { hasText: 's_browser' })
    await row.waitFor()
    assert.match(await row.textContent(), /matches the bytes/)
    await shot('04-files')
    await page.click('#tabs button[data-tab="call"]')
    await page.selectOption('#call-device', KEY)
    await page.fill('#call-service', 'QueryAddedUserInfo')
    await page.fill('#call-params', '{"GroupID":"browser"}')
    await page.click('#call-send')
    const store = emu.state.files().filter(f => f.name === 's_browser').at(-1)
    await page.locator('#call-reply', { hasText: `"StoreID": "${store.storeId}"` }).waitFor()
    await shot('05-service-call')
  })

  test('results the demo reports appear on the results panel', async () => {
    await page.click('#tabs button[data-tab="results"]')
    // The demo reports four results (two events, two history records) every 30 seconds.
    const rows = page.locator('#result-rows tr.result-row')
    await until('the demo\'s first results', async () => (await rows.count()) >= 4, 60000)
    const cells = await rows.evaluateAll(list => list.map(r => [...r.children].slice(2, 4).map(c => c.textContent).join(' ')))
    for (const want of ['event OnDetect', 'event OnMatched', 'history OnDetect', 'history OnMatched']) {
      assert.ok(cells.includes(want), `${want} in ${JSON.stringify(cells)}`)
    }
    const matched = emu.state.messages().find(m => m.kind === 'event' && m.name === 'OnMatched')
    assert.match(await page.textContent('#result-rows'), new RegExp(matched.payload.params.FaceMatchedPicStorID))
    await page.locator('#result-rows img.result').first().waitFor()
    await shot('06-results')
  })

  test('text a device sends is shown as text, never run as markup', async () => {
    const other = emu.state.addDevice(PK, 'hostile')
    const client = await connectDevice(emu, other)
    try {
      await untilSubscribed(emu, other)
      const evil = '<img src=x onerror=window.pwned=1>'
      client.publish(`/sys/${PK}/hostile/thing/event/OnMatched/post`, JSON.stringify({ id: '9', params: { UserPicID: evil } }))
      await page.locator('#result-rows dd', { hasText: evil }).first().waitFor()
      await page.click('#tabs button[data-tab="live"]')
      await page.locator('#messages summary', { hasText: evil }).first().waitFor()
      // Uploads are listed with the messages: the store file of the sync above.
      await page.locator('#messages summary', { hasText: 'upload s_browser' }).first().waitFor()
      assert.equal(await page.evaluate(() => window.pwned), undefined)
      assert.equal(await page.locator('#result-rows img[src="x"]').count(), 0)
      await shot('07-live-messages')
    } finally { client.end(true) }
  })
})
