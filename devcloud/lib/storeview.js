// SPDX-License-Identifier: Apache-2.0
// Views of what devices uploaded: the store files of a group with the state of
// each face, an upload checked against its recorded CRC-64, and the sample
// pictures behind the faces (found by the "faceMd5" the order gave them).
import { createHash } from 'node:crypto'
import fs from 'node:fs'
import path from 'node:path'
import { crc64 } from './crc64.js'

const PICTURE_EXT = new Set(['.jpg', '.jpeg', '.png', '.bmp'])
const MAX_PARSED = 1024 * 1024

export function absolutePath (state, f) {
  const p = path.resolve(state.dir, f.path)
  return p.startsWith(state.dir + path.sep) ? p : null
}

function readJson (file) {
  try {
    if (fs.statSync(file).size > MAX_PARSED) return null
    return JSON.parse(fs.readFileSync(file, 'utf8'))
  } catch { return null }
}

const faceKey = f => `${f.faceId}\n${f.faceMd5}`
const list = v => Array.isArray(v) ? v.filter(f => f && typeof f === 'object') : []

// The faces of a group after the device's last upload of its store file:
// "added" when this upload brought them in, "current" when the previous
// upload had them already, "failed" from the failed list. A store id narrows
// the view to that upload.
export function groupFaces (state, pk, dn, group, storeId) {
  const uploads = state.files().filter(f => f.productKey === pk && f.deviceName === dn && f.name === `s_${group}`)
  let at = uploads.length - 1
  if (storeId) at = uploads.findIndex(f => f.storeId === storeId)
  if (at < 0) return null
  const file = absolutePath(state, uploads[at])
  const doc = file && readJson(file)
  if (!doc) return { storeId: uploads[at].storeId, time: uploads[at].time, faces: [], readable: false, added: 0, current: 0, failed: 0 }
  const prevFile = at > 0 ? absolutePath(state, uploads[at - 1]) : null
  const prev = prevFile ? readJson(prevFile) : null
  const had = new Set(list(prev && prev.currentFaceInfos).map(faceKey))
  const faces = [
    ...list(doc.currentFaceInfos).map(f => ({ ...pick(f), state: had.has(faceKey(f)) ? 'current' : 'added' })),
    ...list(doc.failedFaceInfos).map(f => ({ ...pick(f), state: 'failed' }))
  ]
  const count = s => faces.filter(f => f.state === s).length
  return { storeId: uploads[at].storeId, time: uploads[at].time, faces, readable: true, added: count('added'), current: count('current'), failed: count('failed') }
}

function pick (f) {
  const text = v => (typeof v === 'string' ? v : v === undefined ? '' : String(v))
  return { faceId: text(f.faceId), userInfo: text(f.userInfo), faceMd5: text(f.faceMd5) }
}

// An uploaded file as the console lists it: where it is, whether its bytes
// still match the CRC-64 recorded at upload, and its JSON content if any.
export function fileDetails (state, f) {
  const file = absolutePath(state, f)
  let bytes = null
  try { bytes = file && fs.readFileSync(file) } catch { bytes = null }
  let content
  if (bytes && bytes.length <= MAX_PARSED && /^\s*[[{]/.test(bytes.subarray(0, 16).toString('latin1'))) {
    try { content = JSON.parse(bytes.toString('utf8')) } catch { content = undefined }
  }
  return {
    storeId: f.storeId,
    device: `${f.productKey}/${f.deviceName}`,
    name: f.name,
    time: f.time,
    path: file,
    size: f.size,
    crc64: f.crc64,
    crcOk: bytes ? crc64(bytes).toString() === String(f.crc64) : false,
    missing: !bytes,
    content
  }
}

// md5 -> picture file, over folders of sample pictures and the served orders.
export class PictureIndex {
  constructor (dirs) {
    this.dirs = dirs
    this.byMd5 = new Map()
  }

  _scan () {
    for (const dir of this.dirs()) {
      let names
      try { names = fs.readdirSync(dir, { withFileTypes: true }) } catch { continue }
      for (const e of names) {
        if (!e.isFile() || !PICTURE_EXT.has(path.extname(e.name).toLowerCase())) continue
        const file = path.join(dir, e.name)
        try {
          const md5 = createHash('md5').update(fs.readFileSync(file)).digest('hex')
          if (!this.byMd5.has(md5)) this.byMd5.set(md5, file)
        } catch { /* vanished */ }
      }
    }
  }

  find (md5) {
    if (!/^[0-9a-f]{32}$/.test(md5)) return null
    // A face without a picture (features) must not make every request rescan.
    if (!this.byMd5.has(md5) && Date.now() - (this.scannedAt || 0) > 2000) {
      this._scan()
      this.scannedAt = Date.now()
    }
    return this.byMd5.get(md5) || null
  }
}

export function pictureType (file) {
  return { '.png': 'image/png', '.jpg': 'image/jpeg', '.jpeg': 'image/jpeg', '.bmp': 'image/bmp' }[path.extname(file).toLowerCase()] || null
}

// Why each failed face failed, as far as the emulator saw it: the newest order
// that offered the face, and how the file server answered for its picture.
export function failureReasons (state, served, faces) {
  const failed = faces.filter(f => f.state === 'failed')
  if (failed.length === 0) return faces
  let orders = []
  try { orders = fs.readdirSync(state.ordersDir).sort().reverse().slice(0, 200) } catch { orders = [] }
  const items = new Map()
  for (const id of orders) {
    const doc = readJson(path.join(state.ordersDir, id, 'order.json'))
    for (const it of list(doc && doc.addFaceInfos)) {
      const key = faceKey({ faceId: String(it.faceId ?? ''), faceMd5: String(it.faceMd5 ?? '') })
      if (!items.has(key)) items.set(key, it)
    }
  }
  for (const f of failed) {
    const it = items.get(faceKey(f))
    if (!it) { f.reason = 'not in any order this emulator served'; continue }
    if (Array.isArray(it.features)) { f.reason = 'the application refused its features'; continue }
    if (typeof it.faceUrl !== 'string' || it.faceUrl === '') { f.reason = 'the order gave no picture or features'; continue }
    let p = ''
    try { p = new URL(it.faceUrl).pathname } catch { p = '' }
    const got = served && served.get(p)
    if (!got) f.reason = 'the device never downloaded its picture (refused URL, failed connection, or the emulator restarted since)'
    else if (got.status !== 200) f.reason = `picture download answered ${got.status} (file server mode ${got.mode})`
    else f.reason = 'picture downloaded; the device or the application refused it'
  }
  return faces
}
