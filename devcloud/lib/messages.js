// SPDX-License-Identifier: Apache-2.0
// Recording of what devices send, with store ids in a payload linked to the
// uploaded file they name. Every record and upload is also announced on
// `events` ("message", "file"), which feeds the console's live view.
import { EventEmitter } from 'node:events'
import fs from 'node:fs'

// A text a device or client sent, for a log line: in double quotes with
// control characters (C0, DEL, C1) and line separators escaped, so that it
// can neither end the line nor drive the terminal.
export function quote (value) {
  const text = Buffer.isBuffer(value) ? value.toString('utf8') : String(value ?? '')
  return JSON.stringify(text).replace(/[\u007f-\u009f\u2028\u2029]/g, c => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`)
}

export class MessageLog {
  constructor (state) {
    this.state = state
    this.files = new Map()
    for (const f of state.files()) this.files.set(f.storeId, f)
    this.events = new EventEmitter()
    this.events.setMaxListeners(0)
  }

  addFile (entry) {
    this.files.set(entry.storeId, entry)
    this.state.recordFile(entry)
    this.events.emit('file', entry)
  }

  // Finds every string in a parsed payload that is a known store id.
  linkedFiles (value, out = []) {
    if (typeof value === 'string') {
      const f = this.files.get(value)
      if (f && !out.includes(f)) out.push(f)
    } else if (Array.isArray(value)) {
      for (const v of value) this.linkedFiles(v, out)
    } else if (value && typeof value === 'object') {
      for (const v of Object.values(value)) this.linkedFiles(v, out)
    }
    return out
  }

  record ({ transport, direction, productKey, deviceName, topic, kind, name, qos, payload }) {
    const text = Buffer.isBuffer(payload) ? payload.toString('utf8') : String(payload ?? '')
    let json
    try { json = JSON.parse(text) } catch { json = undefined }
    const files = json === undefined ? [] : this.linkedFiles(json)
    const entry = {
      time: new Date().toISOString(),
      transport,
      direction,
      productKey,
      deviceName,
      topic,
      kind,
      name,
      ...(qos === undefined ? {} : { qos }),
      payload: json === undefined ? text : json,
      files: files.map(f => ({ storeId: f.storeId, name: f.name, path: f.path }))
    }
    return this._keep(entry)
  }

  // An event of the emulator itself (a connection made, closed or refused): no topic, an object payload.
  recordEvent ({ transport, direction = 'up', productKey, deviceName, kind, name = '', payload }) {
    return this._keep({ time: new Date().toISOString(), transport, direction, productKey, deviceName, topic: '', kind, name, payload, files: [] })
  }

  _keep (entry) {
    this.state.recordMessage(entry)
    this.events.emit('message', entry)
    return entry
  }
}

// The kinds of the emulator's own connection events.
export const CONNECTION_KINDS = new Set(['connect', 'disconnect', 'refused', 'tls-failed'])

function clip (s, n) { return s.length <= n ? s : n <= 1 ? s.slice(0, n) : s.slice(0, n - 1) + '…' }

// Widest and narrowest each column may get; the time, "via" and kind columns
// keep their width, the others give way in turns, [column, down to], until a line fits.
const CAPS = [19, 40, 9, 8, 24, Infinity, 40]
const MINS = [19, 8, 9, 4, 4, 8, 11]
const GIVE_WAY = [[6, 16], [5, 32], [6], [1, 16], [4, 12], [5], [1], [4]]

const oneLine = s => s.replace(/[\x00-\x1f\x7f-\x9f\u2028\u2029]/g, ' ')
const deviceOf = m => (m.productKey || m.deviceName ? `${m.productKey}/${m.deviceName}` : '-')

// The messages as a readable table of at most `width` characters a line.
export function formatMessages (list, width = 120) {
  const rows = list.map(m => [
    String(m.time).replace('T', ' ').replace(/\.\d+Z$/, ''),
    deviceOf(m),
    `${m.transport} ${m.direction === 'down' ? '→dev' : 'dev→'}`,
    m.kind || '',
    m.name || '',
    typeof m.payload === 'string' ? m.payload : JSON.stringify(m.payload),
    m.files && m.files.length ? m.files.map(f => f.name).join(' ') : ''
  ].map(c => oneLine(String(c))))
  const head = ['time (UTC)', 'device', 'via', 'kind', 'name', 'payload', 'linked file']
  const widths = head.map((h, i) => Math.max(MINS[i], h.length, Math.min(CAPS[i], Math.max(0, ...rows.map(r => r[i].length)))))
  const total = () => widths.reduce((a, w) => a + w, 0) + 2 * (head.length - 1)
  for (const [i, floor = MINS[i]] of GIVE_WAY) widths[i] -= Math.max(0, Math.min(widths[i] - floor, total() - width))
  const line = r => r.map((c, i) => clip(c, widths[i]).padEnd(widths[i])).join('  ').trimEnd()
  if (rows.length === 0) return 'no messages yet\n'
  return [line(head), line(widths.map(w => '-'.repeat(w))), ...rows.map(line)].join('\n') + '\n'
}

// True when an MQTT topic filter (with "+" and "#") matches the topic.
export function topicMatches (filter, topic) {
  const f = String(filter).split('/')
  const t = String(topic ?? '').split('/')
  for (let i = 0; i < f.length; i++) {
    if (f[i] === '#') return i === f.length - 1
    if (i >= t.length) return false
    if (f[i] !== '+' && f[i] !== t[i]) return false
  }
  return f.length === t.length
}

// A predicate over recorded messages: device "PK/DN", kinds (comma-separated),
// a topic filter with MQTT wildcards, a text looked for anywhere (case ignored).
export function messageFilter ({ device, kind, topic, text } = {}) {
  const kinds = kind ? new Set(String(kind).split(',').map(k => k.trim()).filter(Boolean)) : null
  const needle = text ? String(text).toLowerCase() : ''
  return m => (!device || deviceOf(m) === device) &&
    (!kinds || kinds.has(m.kind)) &&
    (!topic || topicMatches(topic, m.topic)) &&
    (!needle || JSON.stringify(m).toLowerCase().includes(needle))
}

// One message a line, for following: the columns of the table at fixed widths.
export function formatLine (m, width = 120) {
  const cells = [
    String(m.time).replace('T', ' ').replace(/\.\d+Z$/, ''),
    clip(deviceOf(m), 32),
    `${m.transport} ${m.direction === 'down' ? '→dev' : 'dev→'}`.padEnd(10),
    `${m.kind || ''} ${m.name || ''}`.trim(),
    typeof m.payload === 'string' ? m.payload : JSON.stringify(m.payload)
  ].map(c => oneLine(String(c)))
  return clip(cells.join('  '), width)
}

// Prints the last `last` recorded messages that `keep` accepts, then each new
// one as the emulator appends it (a replaced or emptied file is read from its
// start). Returns the function that stops following.
export function followMessages (state, { keep = () => true, last = 10, json = false, width = 120, out = process.stdout, intervalMs = 200 }) {
  const file = state.messagesFile
  const print = m => out.write((json ? JSON.stringify(m) : formatLine(m, width)) + '\n')
  let offset = 0
  let inode = null
  let partial = ''
  const parse = text => {
    const lines = (partial + text).split('\n')
    partial = lines.pop()
    const out = []
    for (const line of lines) {
      if (!line) continue
      try { out.push(JSON.parse(line)) } catch { /* a torn line */ }
    }
    return out
  }
  const readNew = () => {
    let st
    try { st = fs.statSync(file) } catch { offset = 0; inode = null; partial = ''; return [] }
    if (inode !== null && (st.ino !== inode || st.size < offset)) { offset = 0; partial = '' }
    inode = st.ino
    if (st.size <= offset) return []
    const fd = fs.openSync(file, 'r')
    try {
      const buf = Buffer.alloc(st.size - offset)
      const n = fs.readSync(fd, buf, 0, buf.length, offset)
      offset += n
      return parse(buf.subarray(0, n).toString('utf8'))
    } finally { fs.closeSync(fd) }
  }
  const earlier = readNew().filter(keep)
  for (const m of last > 0 ? earlier.slice(-last) : []) print(m)
  const timer = setInterval(() => { for (const m of readNew()) if (keep(m)) print(m) }, intervalMs)
  return () => clearInterval(timer)
}
