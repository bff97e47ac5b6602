// SPDX-License-Identifier: Apache-2.0
// Sync orders: built from a folder of face pictures and/or feature strings,
// written under the state directory and served by the HTTPS file server.
import { createHash, randomBytes } from 'node:crypto'
import fs from 'node:fs'
import path from 'node:path'

const PICTURE_EXT = new Set(['.jpg', '.jpeg', '.png', '.bmp'])
const SAFE_RE = /^[A-Za-z0-9_][A-Za-z0-9_.-]*$/

function md5 (data) { return createHash('md5').update(data).digest('hex') }

// The md5 the cloud last gave a face of the group, taken from the store file
// the device uploaded after its last sync ("s_" + group id).
function knownFaces (state, pk, dn, group) {
  const faces = new Map()
  try {
    const file = path.join(state.deviceFilesDir(pk, dn), `s_${group}`)
    const doc = JSON.parse(fs.readFileSync(file, 'utf8'))
    for (const list of [doc.failedFaceInfos, doc.currentFaceInfos]) {
      if (!Array.isArray(list)) continue
      for (const f of list) if (f && typeof f.faceId === 'string' && typeof f.faceMd5 === 'string') faces.set(f.faceId, f.faceMd5)
    }
  } catch { /* no store uploaded yet */ }
  return faces
}

// options: { productKey, deviceName, group, pictures (dir), features ([{faceId, features, userInfo}]),
//            deletes ([faceId or faceId=md5]), cleanGroup, cleanAll }
export function buildOrder (state, baseUrl, o) {
  const orderId = `${Date.now()}-${randomBytes(4).toString('hex')}`
  const dir = path.join(state.ordersDir, orderId)
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 })
  let order
  if (o.cleanAll) {
    order = { isCleanAllGroup: 1 }
  } else {
    if (typeof o.group !== 'string' || !SAFE_RE.test(o.group) || o.group.length > 64) {
      throw new Error('a group id of at most 64 letters, digits, "_", "-" or "." is needed')
    }
    const add = []
    if (o.pictures) {
      const files = fs.readdirSync(o.pictures).filter(f => PICTURE_EXT.has(path.extname(f).toLowerCase())).sort()
      if (files.length === 0 && !(o.features && o.features.length)) throw new Error(`no pictures in ${o.pictures}`)
      for (const f of files) {
        const data = fs.readFileSync(path.join(o.pictures, f))
        const faceId = path.basename(f, path.extname(f)).replace(/[^A-Za-z0-9_.-]/g, '_')
        const served = `${faceId}${path.extname(f).toLowerCase()}`
        fs.writeFileSync(path.join(dir, served), data)
        add.push({ faceId, faceMd5: md5(data), faceUrl: `${baseUrl}/orders/${orderId}/${served}`, userInfo: faceId, clientTag: 'devcloud', index: add.length })
      }
    }
    for (const item of o.features || []) {
      if (!item || typeof item.faceId !== 'string' || !Array.isArray(item.features) || !item.features.every(s => typeof s === 'string')) {
        throw new Error('a feature entry needs a "faceId" text and a "features" array of texts')
      }
      add.push({
        faceId: item.faceId,
        faceMd5: md5(item.features.join('\n')),
        features: item.features,
        userInfo: typeof item.userInfo === 'string' ? item.userInfo : item.faceId,
        clientTag: 'devcloud',
        index: add.length
      })
    }
    const known = knownFaces(state, o.productKey, o.deviceName, o.group)
    const del = (o.deletes || []).map(d => {
      const [faceId, given] = String(d).split('=')
      return { faceId, faceMd5: given || known.get(faceId) || '' }
    })
    order = { groupId: o.group, isCleanAll: o.cleanGroup ? 1 : 0, addFaceInfos: o.cleanGroup ? [] : add, deleteFaceInfos: o.cleanGroup ? [] : del }
  }
  fs.writeFileSync(path.join(dir, 'order.json'), JSON.stringify(order, null, 1))
  return { orderId, url: `${baseUrl}/orders/${orderId}/order.json`, order }
}

// Reads a feature file: a JSON array of { faceId, features, userInfo? }, or
// text lines "faceId feature [feature ...]".
export function readFeatureFile (file) {
  return parseFeatureText(fs.readFileSync(file, 'utf8'))
}

export function parseFeatureText (text) {
  if (text.trimStart().startsWith('[')) return JSON.parse(text)
  return text.split('\n').map(l => l.trim()).filter(l => l && !l.startsWith('#')).map(l => {
    const [faceId, ...features] = l.split(/\s+/)
    return { faceId, features }
  })
}
