// Recording of what devices send, with store ids in a payload linked to the
// uploaded file they name. Every record and upload is also announced on
// `events` ("message", "file"), which feeds the console's live view.
import { EventEmitter } from 'node:events'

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

  record ({ transport, direction, productKey, deviceName, topic, kind, name, payload }) {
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
      payload: json === undefined ? text : json,
      files: files.map(f => ({ storeId: f.storeId, name: f.name, path: f.path }))
    }
    this.state.recordMessage(entry)
    this.events.emit('message', entry)
    return entry
  }
}

function clip (s, n) { return s.length <= n ? s : n <= 1 ? s.slice(0, n) : s.slice(0, n - 1) + '…' }

// Widest and narrowest each column may get; the time, "via" and kind columns
// keep their width, the others give way in turns, [column, down to], until a line fits.
const CAPS = [19, 40, 9, 8, 24, Infinity, 40]
const MINS = [19, 8, 9, 4, 4, 8, 11]
const GIVE_WAY = [[6, 16], [5, 32], [6], [1, 16], [4, 12], [5], [1], [4]]

// The messages as a readable table of at most `width` characters a line.
export function formatMessages (list, width = 120) {
  const oneLine = s => s.replace(/[\x00-\x1f\x7f]/g, ' ')
  const rows = list.map(m => [
    String(m.time).replace('T', ' ').replace(/\.\d+Z$/, ''),
    `${m.productKey}/${m.deviceName}`,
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
