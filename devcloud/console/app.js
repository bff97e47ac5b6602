// SPDX-License-Identifier: Apache-2.0
// The console page. Everything a device or the cloud sent is put in the page
// as text (textContent, attributes set one by one), never parsed as HTML.
//
// Credentials: the address carries the control token in its fragment, which
// no browser sends to a server. The page trades it once for a console
// session secret, drops it from the address bar, and keeps the secret in
// this origin's session storage (an origin includes the port, unlike a
// cookie); every request carries it as "Authorization: Bearer". Pictures are
// fetched with that header too, and the event stream takes a one-time ticket.
'use strict'

const $ = id => document.getElementById(id)
const SESSION_KEY = 'devcloud-console-session'

function el (tag, props = {}, ...children) {
  const e = document.createElement(tag)
  for (const [k, v] of Object.entries(props)) {
    if (k === 'text') e.textContent = v
    else if (k === 'class') e.className = v
    else if (k === 'data') for (const [dk, dv] of Object.entries(v)) e.dataset[dk] = dv
    else e.setAttribute(k, v)
  }
  for (const c of children) if (c !== null && c !== undefined && c !== false) e.append(c)
  return e
}

// Session ---------------------------------------------------------------------
let session = null

class Unauthorised extends Error {}

async function openSession () {
  const m = /(?:^#|&)token=([^&]*)/.exec(location.hash)
  if (m) {
    // Out of the address bar (and the history) before anything else.
    history.replaceState(null, '', location.pathname)
    const res = await fetch('/api/session', { method: 'POST', headers: { Authorization: `Bearer ${decodeURIComponent(m[1])}` } })
    if (!res.ok) throw new Unauthorised('the token in the address is not this emulator\'s')
    session = (await res.json()).session
    sessionStorage.setItem(SESSION_KEY, session)
    return
  }
  session = sessionStorage.getItem(SESSION_KEY)
  if (!session) throw new Unauthorised('')
}

// A console address pasted over this page only changes the fragment: start again with it.
window.addEventListener('hashchange', () => { if (/(?:^#|&)token=/.test(location.hash)) location.reload() })

function needToken (why) {
  sessionStorage.removeItem(SESSION_KEY)
  session = null
  for (const s of document.querySelectorAll('.panel')) s.classList.remove('active')
  $('tabs').hidden = true
  $('need-token').hidden = false
  $('need-token').classList.add('active')
  $('need-token-why').textContent = why || ''
  $('link').textContent = 'no token'
  $('link').className = 'badge bad'
}

async function api (path, body) {
  const headers = { Authorization: `Bearer ${session}` }
  const init = body === undefined ? { headers } : { method: 'POST', headers: { ...headers, 'Content-Type': 'application/json' }, body: JSON.stringify(body) }
  const res = await fetch(path, init)
  const obj = await res.json().catch(() => ({}))
  if (res.status === 401) {
    needToken('The emulator no longer knows this page\'s session (it was restarted, or the session expired).')
    throw new Unauthorised(obj.error || 'not authorised')
  }
  if (!res.ok) throw new Error(obj.error || `${res.status} ${res.statusText}`)
  return obj
}

// Pictures come with the session header, as blobs; each address is fetched once.
const pictureCache = new Map()
function picture (url, alt, cls) {
  const img = el('img', { alt, title: alt, ...(cls ? { class: cls } : {}) })
  let p = pictureCache.get(url)
  if (!p) {
    p = fetch(url, { headers: { Authorization: `Bearer ${session}` } })
      .then(r => (r.ok ? r.blob() : null)).then(b => (b ? URL.createObjectURL(b) : null)).catch(() => null)
    pictureCache.set(url, p)
  }
  p.then(src => {
    if (src) img.src = src
    else img.replaceWith(el('span', { class: `nopic ${cls || ''}`, text: 'no picture' }))
  })
  return img
}

const shortTime = t => (t ? String(t).replace('T', ' ').replace(/\.\d+Z$/, '') : '')
const json = v => JSON.stringify(v, null, 2)
const keyOf = d => `${d.productKey}/${d.deviceName}`

function ago (t) {
  const s = Math.max(0, Math.round((Date.now() - Date.parse(t)) / 1000))
  if (!Number.isFinite(s)) return ''
  if (s < 60) return `${s} s ago`
  if (s < 3600) return `${Math.round(s / 60)} min ago`
  return `${Math.round(s / 3600)} h ago`
}

function span (ms) {
  const s = Math.round(ms / 1000)
  if (s < 120) return `${s} s`
  if (s < 7200) return `${Math.round(s / 60)} min`
  if (s < 172800) return `${Math.round(s / 3600)} h`
  if (s < 63072000) return `${Math.round(s / 86400)} days`
  return `${(s / 31557600).toFixed(1)} years`
}

function showError (target, err) {
  if (err instanceof Unauthorised) return
  target.textContent = `failed: ${err.message}`
  target.classList.add('error')
}

// Tabs ------------------------------------------------------------------------
for (const b of document.querySelectorAll('#tabs button')) {
  b.addEventListener('click', () => showTab(b.dataset.tab))
}
function showTab (name) {
  for (const b of document.querySelectorAll('#tabs button')) b.classList.toggle('active', b.dataset.tab === name)
  for (const s of document.querySelectorAll('.panel')) s.classList.toggle('active', s.id === name)
  if (name === 'files') loadFiles()
  if (name === 'sync') syncSelectionChanged()
  history.replaceState(null, '', `#${name}`)
}

// Devices ---------------------------------------------------------------------
const devices = new Map()
const openDetails = new Set()

function stateCell (d) {
  const td = el('td', { class: `state ${d.online ? 'online' : 'offline'}` }, el('div', { text: d.online ? 'online' : 'offline' }))
  const refused = d.lastRefused
  // A refused login is news until the device is connected again after it.
  if (refused && !(d.online && d.since && d.since > refused.time)) {
    td.append(el('div', {
      class: 'problem',
      text: `login refused: ${refused.reason} (CONNACK ${refused.returnCode}), ${refused.count}× — last ${ago(refused.time)}`
    }))
  }
  if (d.note && d.online) td.append(el('div', { class: 'note', text: `${d.note.text} (${shortTime(d.note.time)})` }))
  return td
}

function connectionDetails (d) {
  const c = d.connection
  const rows = []
  if (c) {
    rows.push(['client id', c.clientId], ['address', c.address], ['MQTT version', c.mqttVersion],
      ['keep-alive', c.keepAlive === null ? '' : `${c.keepAlive} s`], ['TLS', [c.tlsVersion, c.cipher].filter(Boolean).join(', ')],
      [d.online ? 'connected since' : 'last connected', shortTime(c.since)])
  }
  if (d.lastDisconnect) rows.push(['last disconnect', `${shortTime(d.lastDisconnect.time)}: ${d.lastDisconnect.reason}`])
  if (d.lastRefused) rows.push(['last refused login', `${shortTime(d.lastRefused.time)}: ${d.lastRefused.reason} (CONNACK ${d.lastRefused.returnCode})`])
  if (rows.length === 0) return el('p', { class: 'muted', text: 'not connected since the emulator started' })
  return el('dl', { class: 'details' }, ...rows.flatMap(([k, v]) => [el('dt', { text: k }), el('dd', { text: String(v ?? '') })]))
}

function renderDevices () {
  const list = [...devices.values()]
  $('devices-empty').hidden = list.length > 0
  $('device-table').hidden = list.length === 0
  const rows = list.flatMap(d => {
    const key = keyOf(d)
    const last = d.lastMessage
    const open = openDetails.has(key)
    const toggle = el('button', { type: 'button', class: 'link', 'aria-expanded': String(open), text: open ? 'hide connection' : 'connection' })
    toggle.addEventListener('click', () => {
      if (openDetails.has(key)) openDetails.delete(key)
      else openDetails.add(key)
      renderDevices()
    })
    const kick = el('button', { type: 'button', class: 'danger kick', text: 'Kick' })
    kick.disabled = !d.online
    kick.addEventListener('click', () => kickDevice(d))
    const row = el('tr', { class: 'device-row', data: { device: key } },
      el('td', { class: 'wrap' }, el('div', { text: key }), toggle),
      stateCell(d),
      el('td', { text: d.since ? shortTime(d.since) : (d.online ? '' : 'not seen since start') }),
      el('td', { class: 'num', text: String(d.connections || 0) }),
      el('td', { class: 'wrap', text: last ? `${last.kind} ${last.name || ''} at ${shortTime(last.time)}` : '—' }),
      el('td', {}, kick))
    if (!open) return [row]
    return [row, el('tr', { class: 'device-details', data: { device: key } }, el('td', { colspan: '6' }, connectionDetails(d)))]
  })
  $('device-rows').replaceChildren(...rows)
  for (const sel of document.querySelectorAll('.device-select')) {
    const keep = sel.value
    sel.replaceChildren(...list.map(d => el('option', { value: keyOf(d), text: `${keyOf(d)}${d.online ? '' : ' (offline)'}` })))
    if (list.length === 0) sel.append(el('option', { value: '', text: 'no device yet' }))
    if ([...sel.options].some(o => o.value === keep && keep)) sel.value = keep
    else {
      const online = list.find(d => d.online)
      if (online) sel.value = keyOf(online)
    }
    if (sel.value !== keep) sel.dispatchEvent(new Event('change'))
  }
}

function renderTlsFailures (t) {
  const p = $('tls-failures')
  if (!t || !t.count || !t.last) { p.hidden = true; return }
  const where = t.last.payload && t.last.payload.address ? ` from ${t.last.payload.address}` : ''
  p.hidden = false
  p.textContent = `TLS handshakes failed: ${t.count}; the last ${ago(t.last.time)} on the ${t.last.transport} endpoint${where}: ` +
    `${t.last.payload ? t.last.payload.reason : ''} (a handshake names no device; a device that does not trust the emulator's CA fails here)`
}

async function kickDevice (d) {
  const status = $('fault-status')
  status.classList.remove('error')
  try {
    const r = await api('/api/kick', { productKey: d.productKey, deviceName: d.deviceName })
    status.textContent = `closed the connection of ${r.kicked}`
  } catch (err) { showError(status, err) }
}

function selected (id) {
  const v = $(id).value
  const at = v.indexOf('/')
  if (at <= 0) throw new Error('choose a device (none is registered yet)')
  return { productKey: v.slice(0, at), deviceName: v.slice(at + 1) }
}

// Live messages ---------------------------------------------------------------
const shown = [] // newest first, as in the list
const held = [] // arrived while paused
let paused = false
const MAX_SHOWN = 500

function liveFilter () {
  const text = $('live-filter').value.trim().toLowerCase()
  const kinds = $('live-kind').value ? new Set($('live-kind').value.split(',')) : null
  return m => (!kinds || kinds.has(m.kind)) && (!text || JSON.stringify(m).toLowerCase().includes(text))
}

function messageItem (m) {
  const arrow = m.direction === 'down' ? '→ dev' : 'dev →'
  const body = typeof m.payload === 'string' ? m.payload : JSON.stringify(m.payload)
  const device = m.productKey || m.deviceName ? keyOf(m) : '—'
  const qos = m.qos === undefined ? '' : `QoS ${m.qos}`
  const cls = ['msg', ['refused', 'tls-failed'].includes(m.kind) ? 'problem' : '', ['connect', 'disconnect'].includes(m.kind) ? 'conn' : ''].filter(Boolean).join(' ')
  return el('li', { class: cls, data: { kind: m.kind || '' } }, el('details', {},
    el('summary', {},
      el('span', { class: 'time', text: shortTime(m.time) }),
      el('span', { class: 'dir', text: `${m.transport} ${arrow}` }),
      el('span', { class: 'dev', text: device }),
      el('span', { class: 'what', text: `${m.kind} ${m.name || ''}`.trim() }),
      el('span', { class: 'qos', text: qos }),
      el('span', { class: 'topic', text: m.topic || '' }),
      el('span', { class: 'body', text: body })),
    el('pre', { text: json(m) })))
}

function renderMessages () {
  const keep = liveFilter()
  const list = shown.filter(keep)
  $('messages').replaceChildren(...list.map(messageItem))
  $('live-empty').hidden = shown.length > 0
  $('live-count').textContent = `${list.length} shown${list.length !== shown.length ? ` of ${shown.length}` : ''}` +
    (held.length ? `; ${held.length} new while paused` : '')
}

function addMessage (m) {
  if (paused) { held.push(m); renderCount(); return }
  shown.unshift(m)
  if (shown.length > MAX_SHOWN) shown.length = MAX_SHOWN
  if (liveFilter()(m)) {
    $('messages').prepend(messageItem(m))
    while ($('messages').children.length > MAX_SHOWN) $('messages').lastChild.remove()
  }
  $('live-empty').hidden = true
  renderCount()
}

function renderCount () {
  const n = $('messages').children.length
  $('live-count').textContent = `${n} shown${n !== shown.length ? ` of ${shown.length}` : ''}` + (held.length ? `; ${held.length} new while paused` : '')
}

$('live-filter').addEventListener('input', renderMessages)
$('live-kind').addEventListener('change', renderMessages)
$('live-pause').addEventListener('click', () => {
  paused = !paused
  $('live-pause').textContent = paused ? 'Resume' : 'Pause'
  $('live-pause').setAttribute('aria-pressed', String(paused))
  if (!paused) {
    shown.unshift(...held.reverse())
    held.length = 0
    if (shown.length > MAX_SHOWN) shown.length = MAX_SHOWN
    renderMessages()
  } else renderCount()
})
$('live-clear').addEventListener('click', () => {
  shown.length = 0
  held.length = 0
  renderMessages()
})
$('live-export').addEventListener('click', () => {
  const list = shown.filter(liveFilter()).slice().reverse()
  const blob = new Blob(list.map(m => JSON.stringify(m) + '\n'), { type: 'application/x-ndjson' })
  const a = el('a', { href: URL.createObjectURL(blob), download: `devcloud-messages-${new Date().toISOString().replace(/[:.]/g, '-')}.jsonl` })
  document.body.append(a)
  a.click()
  a.remove()
  setTimeout(() => URL.revokeObjectURL(a.href), 10000)
})

// Results ---------------------------------------------------------------------
// Delivery is at least once: a result that comes again carries the same id.
const seenResults = new Set()

function resultCards (m) {
  const cards = []
  const pics = () => (m.files || []).map(f => picture(`/api/upload/${encodeURIComponent(f.storeId)}`, f.name, 'result'))
  const fields = obj => el('dl', {}, ...Object.entries(obj || {}).flatMap(([k, v]) =>
    [el('dt', { text: k }), el('dd', { text: typeof v === 'string' ? v : JSON.stringify(v) })]))
  const payload = m.payload && typeof m.payload === 'object' ? m.payload : {}
  const id = payload.id === undefined ? '' : String(payload.id)
  const dupKey = id && `${keyOf(m)}\n${id}`
  const repeat = dupKey && seenResults.has(dupKey)
  if (dupKey) seenResults.add(dupKey)
  const card = (via, name, values, recorded) => {
    const head = [el('span', { class: 'time', text: `received ${shortTime(m.time)}` }), el('span', { class: 'dev', text: keyOf(m) }),
      el('span', { class: 'what', text: `${via} ${name}` })]
    if (m.qos !== undefined) head.push(el('span', { class: 'muted', text: `QoS ${m.qos}` }))
    if (repeat) head.push(el('span', { class: 'note', text: 'repeat (same id as an earlier copy)' }))
    if (recorded !== undefined) {
      const late = Date.parse(m.time) - recorded
      head.push(el('span', { class: late > 60000 ? 'late' : 'muted', text: `recorded ${shortTime(new Date(recorded).toISOString())}${late > 60000 ? ` — arrived ${span(late)} later` : ''}` }))
    }
    return el('article', { class: `result-row${repeat ? ' repeat' : ''}`, data: { kind: via, name } },
      el('div', { class: 'result-head' }, ...head), el('div', { class: 'result-body' }, fields(values), el('div', { class: 'pics' }, ...pics())))
  }
  if (m.kind === 'event') {
    cards.push(card('event', m.name, payload.params))
  } else {
    // A history post carries records of earlier results, each with its own time.
    for (const block of Array.isArray(payload.params) ? payload.params : []) {
      for (const ev of Array.isArray(block && block.events) ? block.events : []) {
        for (const [name, rec] of Object.entries(ev || {})) {
          const value = rec && typeof rec === 'object' ? rec.value : rec
          const when = rec && typeof rec.time === 'number' ? rec.time : undefined
          cards.push(card('history', name, value, when))
        }
      }
    }
  }
  return cards
}

function isResult (m) {
  return m.direction === 'up' && (m.kind === 'history' || (m.kind === 'event' && /^On(Matched|Detect)$/.test(m.name)))
}

// Files -----------------------------------------------------------------------
function storeTable (doc) {
  const faces = [
    ...(Array.isArray(doc.currentFaceInfos) ? doc.currentFaceInfos : []).map(f => ({ ...f, list: 'current' })),
    ...(Array.isArray(doc.failedFaceInfos) ? doc.failedFaceInfos : []).map(f => ({ ...f, list: 'failed' }))
  ].filter(f => f && typeof f === 'object')
  if (faces.length === 0) return el('p', { class: 'muted', text: `group ${doc.groupId ?? ''}: no faces` })
  return el('table', { class: 'store' },
    el('thead', {}, el('tr', {}, ...['list', 'face id', 'user info', 'faceMd5'].map(h => el('th', { text: h })))),
    el('tbody', {}, ...faces.map(f => el('tr', {},
      el('td', { class: `face-state ${f.list}`, text: f.list }), el('td', { class: 'wrap', text: String(f.faceId ?? '') }),
      el('td', { class: 'wrap', text: String(f.userInfo ?? '') }), el('td', { class: 'mono wrap', text: String(f.faceMd5 ?? '') })))))
}

async function loadFiles () {
  let files
  try { files = await api('/api/files') } catch (err) { return showError($('file-rows'), err) }
  $('files-empty').hidden = files.length > 0
  $('file-rows').replaceChildren(...files.map(f => {
    const isStore = f.content && typeof f.content === 'object' && !Array.isArray(f.content) && 'currentFaceInfos' in f.content
    let content = null
    if (isStore) content = el('details', {}, el('summary', { text: `store of group ${f.content.groupId ?? ''}` }), storeTable(f.content))
    else if (f.content !== undefined) content = el('details', {}, el('summary', { text: 'JSON' }), el('pre', { text: json(f.content) }))
    else if (/^[md]_/.test(f.name)) content = picture(`/api/upload/${encodeURIComponent(f.storeId)}`, f.name, 'result')
    return el('article', { class: 'file-card' },
      el('div', { class: 'file-head' }, el('strong', { class: 'wrap', text: f.name }), el('span', { class: 'muted', text: `${f.device} · ${shortTime(f.time)} · ${f.size} bytes` })),
      el('div', { class: 'mono wrap', text: `store id ${f.storeId}` }),
      el('div', { class: 'mono wrap' }, `CRC-64 ${f.crc64} `,
        el('span', { class: f.crcOk ? 'ok' : 'bad', text: f.missing ? 'file missing' : f.crcOk ? 'matches the bytes' : 'DOES NOT match the bytes' })),
      el('div', { class: 'muted wrap', text: f.path || '' }),
      content)
  }))
}

// Sync ------------------------------------------------------------------------
// The panel follows the selected device and group whatever started a job
// there (this page, the command line, a script): it asks the device once when
// the selection changes, and again each time a sync call is seen on the
// message stream, until the job ends.
let following = 0
let lastGroupView = null
let jobRunning = false
let expecting = null
// How the last job followed on a device ended, shown until another one starts.
const lastEnd = new Map()

function setProgress (rate, status, isError = false) {
  const r = Math.max(0, Math.min(100, Number(rate) || 0))
  $('sync-progress').value = r
  $('sync-rate').textContent = `${r.toFixed(0)}%`
  if (status !== undefined) {
    $('sync-status').textContent = status
    $('sync-status').classList.toggle('error', isError)
  }
}

function syncTarget () {
  try { return { dev: selected('sync-device'), group: $('sync-group').value.trim() } } catch { return null }
}

async function showFaces (dev, group, deviceStoreId) {
  const q = new URLSearchParams({ pk: dev.productKey, dn: dev.deviceName, group })
  const latest = await api(`/api/faces?${q}`)
  let v = latest
  let origin
  if (deviceStoreId === undefined) {
    origin = latest.storeId ? `the last store of group ${group} this device uploaded (${shortTime(latest.time)}); the device is not connected, so its own store is unknown` : null
  } else if (deviceStoreId === '') {
    origin = latest.storeId ? `NOT on the device: it reports no store for group ${group}; shown is its last upload of it (${shortTime(latest.time)})` : null
  } else if (deviceStoreId === latest.storeId) {
    origin = `the device's store of group ${group}, uploaded ${shortTime(latest.time)}`
  } else {
    q.set('storeId', deviceStoreId)
    const own = await api(`/api/faces?${q}`)
    if (own.storeId) { v = own; origin = `the device's store of group ${group}, uploaded ${shortTime(own.time)} (an older upload than the last one)` } else origin = `NOT on the device: it reports store ${deviceStoreId}, which this emulator never received; shown is the last upload (${shortTime(latest.time)})`
  }
  const stale = origin && origin.startsWith('NOT')
  lastGroupView = { key: `${keyOf(dev)}\n${group}`, storeId: v.storeId }
  $('faces-caption').textContent = v.storeId
    ? `${v.faces.length} face(s) in store ${v.storeId} — ${v.added} added, ${v.current} kept, ${v.failed} failed. From: ${origin}`
    : `group ${group}: no store of it uploaded yet${deviceStoreId === '' ? '; the device has none either' : ''}`
  $('faces-caption').classList.toggle('warning', !!stale)
  $('faces').classList.toggle('stale', !!stale)
  $('faces').replaceChildren(...v.faces.map(f => el('div', { class: 'face', data: { state: f.state, faceId: f.faceId } },
    picture(`/api/picture/${encodeURIComponent(f.faceMd5)}`, f.faceId),
    el('div', { class: 'face-info', text: f.userInfo }),
    el('div', { class: 'face-id', text: f.faceId }),
    el('div', { class: `face-state ${f.state}`, text: f.state }),
    f.reason ? el('div', { class: 'face-reason', text: f.reason }) : null)))
}

// Asks the device until its job ends; a newer call of follow() takes over.
async function follow (dev, group, { expectJob = false } = {}) {
  const target = `${keyOf(dev)}\n${group}`
  // A follow that waits for a job it knows of is not replaced by a mere look at the same target.
  if (!expectJob && expecting === target) return
  const mine = ++following
  expecting = expectJob ? target : null
  let lowerSeen = false
  let sawJob = false
  try {
    for (;;) {
      const p = await api('/api/progress', { ...dev, group })
      if (mine !== following) return
      $('device-store').textContent = `The device answers QueryAddedUserInfo for group ${group}: StoreID "${p.storeId}", ` +
        `SyncPicStatus ${p.deploying ? 1 : 0}; QuerySyncPicSchedule: ${p.rate === null ? '?' : `${p.rate.toFixed(0)}%`}`
      let rate = p.rate ?? 0
      // Until a new job has reset it, the device still reports the previous job's 100.
      if (p.deploying && rate >= 100 && !lowerSeen) rate = 0
      if (rate < 100) lowerSeen = true
      if (!p.deploying) {
        jobRunning = false
        if (sawJob || expectJob) {
          const done = (p.rate ?? 0) >= 100
          lastEnd.set(keyOf(dev), done ? ['done', false] : [`ended at ${Number(p.rate || 0).toFixed(0)}%: the job did not finish (see the device's log)`, true])
        }
        const [text, bad] = lastEnd.get(keyOf(dev)) || ['no sync job running on the device', false]
        setProgress(p.rate, text, bad)
        if (group) await showFaces(dev, group, p.storeId)
        return
      }
      if (!sawJob) lastEnd.delete(keyOf(dev))
      sawJob = true
      jobRunning = true
      setProgress(rate, 'the device is working on a sync job…')
      await new Promise(resolve => setTimeout(resolve, 700))
    }
  } catch (err) {
    if (mine === following && !(err instanceof Unauthorised)) setProgress(0, `failed: ${err.message}`, true)
  } finally {
    if (mine === following) {
      expecting = null
      jobRunning = false
    }
  }
}

async function syncSelectionChanged () {
  const t = syncTarget()
  if (!t) {
    setProgress(0, 'no device yet: run ./scripts/demo.sh, or add one with ./scripts/devcloud.sh add-device')
    return
  }
  const d = devices.get(keyOf(t.dev))
  if (d && d.online) return follow(t.dev, t.group)
  following++
  expecting = null
  $('device-store').textContent = `${keyOf(t.dev)} is offline: what it holds now is unknown.`
  setProgress(0, '')
  if (t.group) await showFaces(t.dev, t.group).catch(err => showError($('faces-caption'), err))
}

async function order (path, body, group) {
  let dev
  try { dev = selected('sync-device') } catch (err) { return setProgress(0, err.message, true) }
  following++
  expecting = `${keyOf(dev)}\n${group}`
  setProgress(0, 'sending the order…')
  try {
    const r = await api(path, { ...dev, ...body })
    const status = r.reply && r.reply.data ? r.reply.data.SyncPicStatus : undefined
    if (status !== 0) return setProgress(0, `the device is busy with another sync (SyncPicStatus ${status})`, true)
    await follow(dev, group, { expectJob: true })
  } catch (err) {
    if (!(err instanceof Unauthorised)) setProgress(0, `failed: ${err.message}`, true)
  }
}

// A sync call to the selected device, from anywhere: follow its job.
function watchSyncCalls (m) {
  const t = syncTarget()
  if (!t || keyOf(m) !== keyOf(t.dev)) return
  if (m.kind === 'reply' && /^Sync(FacePictures|FaceFeatures)$/.test(m.name) && m.payload && m.payload.data && m.payload.data.SyncPicStatus === 0) {
    // Whoever sent it (the page's own order is then followed twice; the later one goes on).
    follow(t.dev, t.group, { expectJob: true })
  }
  // A new store of the group outside a followed job (a job's end shows its own).
  if (m.kind === 'upload' && !jobRunning && m.name === `s_${t.group}` && lastGroupView && lastGroupView.storeId !== m.payload.storeId) {
    syncSelectionChanged()
  }
}

$('sync-source').addEventListener('change', () => { $('sync-features').hidden = $('sync-source').value !== 'features' })
$('sync-form').addEventListener('submit', e => {
  e.preventDefault()
  const group = $('sync-group').value.trim()
  const src = $('sync-source').value
  order('/api/sync', src === 'features' ? { group, features: $('sync-features').value } : { group, folder: src }, group)
})
$('clear-group').addEventListener('click', () => {
  const group = $('sync-group').value.trim()
  if (confirm(`Clear every face of group ${group} on the device?`)) order('/api/clear', { group }, group)
})
$('clear-all').addEventListener('click', () => {
  if (confirm('Clear every group on the device?')) order('/api/clear', { all: true }, '')
})
$('sync-group').addEventListener('change', syncSelectionChanged)
$('sync-device').addEventListener('change', syncSelectionChanged)

// Service call ----------------------------------------------------------------
let services = []

function serviceWarning (name) {
  if (services.some(s => s.name === name)) return null
  const near = services.find(s => s.name.toLowerCase() === name.trim().toLowerCase())
  return `"${name}" is not one of the device's services: it answers no other, so the call will time out.` + (near ? ` Did you mean ${near.name}?` : '')
}

function renderServices () {
  $('service-names').replaceChildren(...services.map(s => el('option', { value: s.name, text: s.about })))
  $('call-templates').replaceChildren(el('span', { class: 'muted', text: 'templates:' }), ...services.map(s => {
    const b = el('button', { type: 'button', class: 'template', title: s.about, text: s.name })
    b.addEventListener('click', () => {
      $('call-service').value = s.name
      $('call-params').value = JSON.stringify(s.params)
      checkService()
    })
    return b
  }))
}

function checkService () {
  const w = serviceWarning($('call-service').value)
  $('call-warning').hidden = !w
  $('call-warning').textContent = w || ''
}
$('call-service').addEventListener('input', checkService)

$('call-form').addEventListener('submit', async e => {
  e.preventDefault()
  const name = $('call-service').value.trim()
  const reply = $('call-reply')
  reply.classList.remove('error')
  if (serviceWarning(name) && !confirm(`${serviceWarning(name)}\n\nSend it anyway?`)) return
  reply.textContent = 'waiting for the reply…'
  try {
    const r = await api('/api/call', { ...selected('call-device'), service: name, params: $('call-params').value })
    reply.textContent = `request ${r.topic}\n${json(r.request)}\n\nreply ${r.replyTopic}\n${json(r.reply)}`
  } catch (err) { showError(reply, err) }
})

// Faults ----------------------------------------------------------------------
function faultDevice () { return selected('fault-device') }

$('fault-kick').addEventListener('click', () => {
  try { kickDevice(faultDevice()) } catch (err) { showError($('fault-status'), err) }
})
for (const [id, how] of [['fault-revoke', 'revoke'], ['fault-expire', 'expire']]) {
  $(id).addEventListener('click', async () => {
    const status = $('fault-status')
    status.classList.remove('error')
    try {
      const r = await api('/api/token', { ...faultDevice(), how })
      status.textContent = `${r.tokens} HTTP token(s) ${how === 'expire' ? 'expired (answer 20001)' : 'revoked (answer 20003)'}`
    } catch (err) { showError(status, err) }
  })
}
function showFilesMode (m) {
  $('files-mode').value = m.mode
  $('fault-status').textContent = `HTTPS file server: ${m.mode}${m.mode === 'slow' ? `, ${m.delayMs} ms between pieces` : ''}`
}
$('files-mode-form').addEventListener('submit', async e => {
  e.preventDefault()
  $('fault-status').classList.remove('error')
  try {
    showFilesMode(await api('/api/files-mode', { mode: $('files-mode').value, delayMs: $('files-delay').value === '' ? undefined : Number($('files-delay').value) }))
  } catch (err) { showError($('fault-status'), err) }
})

// Live stream -----------------------------------------------------------------
// A ticket for each (re)connection: it is good once and for a few seconds.
let stream = null
async function openStream () {
  let t
  try { t = await api('/api/ticket', {}) } catch (err) {
    if (err instanceof Unauthorised) return
    $('link').textContent = 'reconnecting…'
    $('link').className = 'badge'
    return setTimeout(openStream, 3000)
  }
  stream = new EventSource(`/api/stream?ticket=${encodeURIComponent(t.ticket)}`)
  stream.addEventListener('open', () => { $('link').textContent = 'live'; $('link').className = 'badge live' })
  stream.addEventListener('error', () => {
    stream.close()
    $('link').textContent = 'reconnecting…'
    $('link').className = 'badge'
    setTimeout(openStream, 2000)
  })
  stream.addEventListener('message', e => {
    const m = JSON.parse(e.data)
    addMessage(m)
    if (isResult(m)) {
      $('result-rows').prepend(...resultCards(m))
      $('results-empty').hidden = true
    }
    if (m.kind === 'tls-failed') refreshOverview()
    watchSyncCalls(m)
  })
  stream.addEventListener('device', e => {
    const d = JSON.parse(e.data)
    const key = keyOf(d)
    const was = devices.get(key)
    devices.set(key, { ...(was || {}), ...d })
    renderDevices()
    const t = syncTarget()
    if (t && keyOf(t.dev) === key && was && was.online !== d.online) syncSelectionChanged()
  })
  stream.addEventListener('file', () => { if ($('files').classList.contains('active')) loadFiles() })
}

async function refreshOverview () {
  const o = await api('/api/overview')
  renderTlsFailures(o.tlsFailures)
  return o
}

// Start -----------------------------------------------------------------------
async function start () {
  try { await openSession() } catch (err) {
    if (err instanceof Unauthorised) return needToken(err.message)
    throw err
  }
  const o = await refreshOverview()
  for (const d of o.devices) devices.set(keyOf(d), d)
  services = o.services || []
  renderServices()
  checkService()
  showFilesMode(o.filesMode)
  $('fault-status').textContent = ''
  $('sync-source').replaceChildren(
    ...o.folders.map(f => el('option', { value: String(f.id), text: `pictures: ${f.path} (${f.pictures})` })),
    el('option', { value: 'features', text: 'features (typed below)' }))
  renderDevices()
  for (const m of await api('/api/messages')) shown.push(m)
  renderMessages()
  const results = await api('/api/results')
  // Oldest first, so that a repeat is the later copy.
  const cards = results.slice().reverse().map(resultCards).reverse()
  $('result-rows').replaceChildren(...cards.flat())
  $('results-empty').hidden = results.length > 0
  await openStream()
  const tab = location.hash.slice(1)
  if (tab && $(tab) && $(tab).classList.contains('panel') && tab !== 'need-token') showTab(tab)
  else syncSelectionChanged()
}

start().catch(err => {
  if (err instanceof Unauthorised) return
  $('link').textContent = `error: ${err.message}`
  $('link').className = 'badge bad'
})
