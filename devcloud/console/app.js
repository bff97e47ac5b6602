// The console page. Everything a device or the cloud sent is put in the page
// as text (textContent, attributes set one by one), never parsed as HTML.
'use strict'

const $ = id => document.getElementById(id)

function el (tag, props = {}, ...children) {
  const e = document.createElement(tag)
  for (const [k, v] of Object.entries(props)) {
    if (k === 'text') e.textContent = v
    else if (k === 'class') e.className = v
    else if (k === 'data') for (const [dk, dv] of Object.entries(v)) e.dataset[dk] = dv
    else e.setAttribute(k, v)
  }
  for (const c of children) if (c !== null && c !== undefined) e.append(c)
  return e
}

async function api (path, body) {
  const res = await fetch(path, body === undefined
    ? { credentials: 'same-origin' }
    : { method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })
  const obj = await res.json().catch(() => ({}))
  if (!res.ok) throw new Error(obj.error || `${res.status} ${res.statusText}`)
  return obj
}

const shortTime = t => (t ? String(t).replace('T', ' ').replace(/\.\d+Z$/, '') : '')
const json = v => JSON.stringify(v, null, 2)

// Tabs ------------------------------------------------------------------------
for (const b of document.querySelectorAll('#tabs button')) {
  b.addEventListener('click', () => showTab(b.dataset.tab))
}
function showTab (name) {
  for (const b of document.querySelectorAll('#tabs button')) b.classList.toggle('active', b.dataset.tab === name)
  for (const s of document.querySelectorAll('.panel')) s.classList.toggle('active', s.id === name)
  if (name === 'files') loadFiles()
  location.hash = name
}

// Devices ---------------------------------------------------------------------
const devices = new Map()

function renderDevices () {
  const rows = [...devices.values()].map(d => {
    const last = d.lastMessage
    return el('tr', { data: { device: `${d.productKey}/${d.deviceName}` } },
      el('td', { text: `${d.productKey}/${d.deviceName}` }),
      el('td', { class: `state ${d.online ? 'online' : 'offline'}`, text: d.online ? 'online' : 'offline' }),
      el('td', { text: d.since ? shortTime(d.since) : (d.online ? '' : 'not seen since start') }),
      el('td', { class: 'num', text: String(d.connections || 0) }),
      el('td', { text: last ? `${last.kind} ${last.name || ''} at ${shortTime(last.time)}` : '—' }))
  })
  $('device-rows').replaceChildren(...rows)
  for (const sel of document.querySelectorAll('.device-select')) {
    const keep = sel.value
    sel.replaceChildren(...[...devices.values()].map(d => {
      const key = `${d.productKey}/${d.deviceName}`
      return el('option', { value: key, text: `${key}${d.online ? '' : ' (offline)'}` })
    }))
    if ([...sel.options].some(o => o.value === keep)) sel.value = keep
    else {
      const online = [...devices.values()].find(d => d.online)
      if (online) sel.value = `${online.productKey}/${online.deviceName}`
    }
  }
}

function selected (id) {
  const v = $(id).value
  const at = v.indexOf('/')
  if (at <= 0) throw new Error('choose a device')
  return { productKey: v.slice(0, at), deviceName: v.slice(at + 1) }
}

// Live messages ---------------------------------------------------------------
function messageItem (m) {
  const arrow = m.direction === 'down' ? '→ dev' : 'dev →'
  const body = typeof m.payload === 'string' ? m.payload : JSON.stringify(m.payload)
  return el('li', { class: 'msg' }, el('details', {},
    el('summary', {},
      `${shortTime(m.time)}  `, el('span', { class: 'dir', text: arrow }),
      ` ${m.productKey}/${m.deviceName}  ${m.kind} ${m.name || ''}  ${body}`),
    el('pre', { text: json(m) })))
}

function addMessage (m, atTop = true) {
  const list = $('messages')
  const item = messageItem(m)
  if (atTop) list.prepend(item)
  else list.append(item)
  while (list.children.length > 500) list.lastChild.remove()
}

// Results ---------------------------------------------------------------------
function resultRows (m) {
  const rows = []
  const pics = (m.files || []).map(f => el('img', { class: 'result', src: `/api/upload/${encodeURIComponent(f.storeId)}`, alt: f.name, title: f.name }))
  const base = [el('td', { text: shortTime(m.time) }), el('td', { text: `${m.productKey}/${m.deviceName}` })]
  const fields = obj => el('dl', {}, ...Object.entries(obj || {}).flatMap(([k, v]) =>
    [el('dt', { text: k }), el('dd', { text: typeof v === 'string' ? v : JSON.stringify(v) })]))
  const params = m.payload && typeof m.payload === 'object' ? m.payload.params : undefined
  if (m.kind === 'event') {
    rows.push(el('tr', { class: 'result-row' }, ...base, el('td', { text: 'event' }), el('td', { text: m.name }), el('td', {}, fields(params)), el('td', {}, ...pics)))
  } else {
    // A history post carries records of earlier results, each with its own time.
    for (const block of Array.isArray(params) ? params : []) {
      for (const ev of Array.isArray(block && block.events) ? block.events : []) {
        for (const [name, rec] of Object.entries(ev || {})) {
          const value = rec && typeof rec === 'object' ? rec.value : rec
          const when = rec && typeof rec.time === 'number' ? new Date(rec.time).toISOString() : ''
          rows.push(el('tr', { class: 'result-row' }, ...base.map(c => c.cloneNode(true)), el('td', { text: 'history' }),
            el('td', { text: name }), el('td', {}, fields({ ...(value || {}), 'record time': shortTime(when) })), el('td', {}, ...pics.map(p => p.cloneNode(true)))))
        }
      }
    }
  }
  return rows
}

function isResult (m) {
  return m.direction === 'up' && (m.kind === 'history' || (m.kind === 'event' && /^On(Matched|Detect)$/.test(m.name)))
}

// Files -----------------------------------------------------------------------
async function loadFiles () {
  const files = await api('/api/files')
  $('file-rows').replaceChildren(...files.map(f => el('tr', {},
    el('td', { text: shortTime(f.time) }),
    el('td', { text: f.device }),
    el('td', {}, el('div', { text: f.name }), el('div', { class: 'muted', text: f.path || '' })),
    el('td', { class: 'num', text: String(f.size) }),
    el('td', { text: f.storeId }),
    el('td', {}, el('div', { text: f.crc64 }),
      el('div', { class: f.crcOk ? 'ok' : 'bad', text: f.missing ? 'file missing' : f.crcOk ? 'matches the bytes' : 'DOES NOT match the bytes' })),
    el('td', {}, f.content === undefined ? '' : el('details', {}, el('summary', { text: 'parsed' }), el('pre', { text: json(f.content) }))))))
}

// Sync ------------------------------------------------------------------------
let following = 0

function setProgress (rate, status) {
  const r = Math.max(0, Math.min(100, Number(rate) || 0))
  $('sync-progress').value = r
  $('sync-rate').textContent = `${r.toFixed(0)}%`
  if (status !== undefined) $('sync-status').textContent = status
}

async function showFaces (dev, group, storeId) {
  const q = new URLSearchParams({ pk: dev.productKey, dn: dev.deviceName, group })
  if (storeId) q.set('storeId', storeId)
  const v = await api(`/api/faces?${q}`)
  $('faces-caption').textContent = v.storeId
    ? `group ${group}: ${v.faces.length} face(s) in store ${v.storeId} uploaded ${shortTime(v.time)} — ${v.added} added, ${v.current} kept, ${v.failed} failed`
    : `group ${group}: no store file uploaded yet`
  $('faces').replaceChildren(...v.faces.map(f => {
    const pic = el('img', { src: `/api/picture/${encodeURIComponent(f.faceMd5)}`, alt: f.faceId })
    pic.addEventListener('error', () => pic.replaceWith(el('span', { class: 'nopic', text: 'no picture' })), { once: true })
    return el('div', { class: 'face', data: { state: f.state, faceId: f.faceId } }, pic,
      el('div', { class: 'face-info', text: f.userInfo }),
      el('div', { class: 'face-id', text: f.faceId }),
      el('div', { class: `face-state ${f.state}`, text: f.state }))
  }))
}

// Polls the device's own answers until its job ends.
async function follow (dev, group) {
  const mine = ++following
  let lowerSeen = false
  for (;;) {
    const p = await api('/api/progress', { ...dev, group })
    if (mine !== following) return
    let rate = p.rate ?? 0
    // Until the new job has reset it, the device still reports the previous job's 100.
    if (p.deploying && rate >= 100 && !lowerSeen) rate = 0
    if (rate < 100) lowerSeen = true
    if (!p.deploying) {
      const done = (p.rate ?? 0) >= 100
      setProgress(p.rate, done ? 'done' : `ended at ${Number(p.rate || 0).toFixed(0)}%: the job did not finish`)
      if (group) await showFaces(dev, group, p.storeId)
      return
    }
    setProgress(rate, 'the device is working on it…')
    await new Promise(resolve => setTimeout(resolve, 600))
  }
}

async function order (path, body, group) {
  const dev = selected('sync-device')
  setProgress(0, 'sending the order…')
  try {
    const r = await api(path, { ...dev, ...body })
    const status = r.reply && r.reply.data ? r.reply.data.SyncPicStatus : undefined
    if (status !== 0) return setProgress(0, `the device is busy with another sync (SyncPicStatus ${status})`)
    await follow(dev, group)
  } catch (err) {
    setProgress(0, `failed: ${err.message}`)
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
$('sync-group').addEventListener('change', () => {
  try { showFaces(selected('sync-device'), $('sync-group').value.trim()) } catch { /* no device yet */ }
})

// Service call ----------------------------------------------------------------
$('call-form').addEventListener('submit', async e => {
  e.preventDefault()
  $('call-reply').textContent = 'waiting for the reply…'
  try {
    const r = await api('/api/call', { ...selected('call-device'), service: $('call-service').value.trim(), params: $('call-params').value })
    $('call-reply').textContent = `request ${r.topic}\n${json(r.request)}\n\nreply ${r.replyTopic}\n${json(r.reply)}`
  } catch (err) {
    $('call-reply').textContent = `failed: ${err.message}`
  }
})

// Start -----------------------------------------------------------------------
async function start () {
  const o = await api('/api/overview')
  for (const d of o.devices) devices.set(`${d.productKey}/${d.deviceName}`, d)
  renderDevices()
  $('sync-source').replaceChildren(
    ...o.folders.map(f => el('option', { value: String(f.id), text: `pictures: ${f.path} (${f.pictures})` })),
    el('option', { value: 'features', text: 'features (typed below)' }))
  for (const m of await api('/api/messages')) addMessage(m, false)
  for (const m of (await api('/api/results'))) $('result-rows').append(...resultRows(m))

  const live = new EventSource('/api/stream')
  live.addEventListener('open', () => { $('link').textContent = 'live'; $('link').className = 'badge live' })
  live.addEventListener('error', () => { $('link').textContent = 'reconnecting…'; $('link').className = 'badge' })
  live.addEventListener('message', e => {
    const m = JSON.parse(e.data)
    addMessage(m)
    if (isResult(m)) $('result-rows').prepend(...resultRows(m))
  })
  live.addEventListener('device', e => {
    const d = JSON.parse(e.data)
    const key = `${d.productKey}/${d.deviceName}`
    devices.set(key, { ...(devices.get(key) || {}), ...d })
    renderDevices()
  })
  live.addEventListener('file', () => { if ($('files').classList.contains('active')) loadFiles() })
  const tab = location.hash.slice(1)
  if (tab && $(tab) && $(tab).classList.contains('panel')) showTab(tab)
}

start().catch(err => { $('link').textContent = `error: ${err.message}` })
