// Recording of what devices send, with store ids in a payload linked to the
// uploaded file they name.
export class MessageLog {
  constructor (state) {
    this.state = state
    this.files = new Map()
    for (const f of state.files()) this.files.set(f.storeId, f)
  }

  addFile (entry) {
    this.files.set(entry.storeId, entry)
    this.state.recordFile(entry)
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
    return entry
  }
}

function clip (s, n) { return s.length <= n ? s : s.slice(0, n - 1) + '…' }

// The messages as a readable table.
export function formatMessages (list) {
  const rows = list.map(m => [
    m.time.replace('T', ' ').replace(/\.\d+Z$/, ''),
    `${m.productKey}/${m.deviceName}`,
    `${m.transport} ${m.direction === 'down' ? '→dev' : 'dev→'}`,
    m.kind,
    m.name || '',
    clip(typeof m.payload === 'string' ? m.payload : JSON.stringify(m.payload), 70),
    m.files && m.files.length ? m.files.map(f => f.path).join(' ') : ''
  ])
  const head = ['time (UTC)', 'device', 'via', 'kind', 'name', 'payload', 'linked file']
  const widths = head.map((h, i) => Math.max(h.length, ...rows.map(r => r[i].length)))
  const line = r => r.map((c, i) => c.padEnd(widths[i])).join('  ').trimEnd()
  return [line(head), line(widths.map(w => '-'.repeat(w))), ...rows.map(line)].join('\n') + '\n'
}
