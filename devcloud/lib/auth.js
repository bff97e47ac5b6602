// SPDX-License-Identifier: Apache-2.0
// The device's credential texts as the cloud checks them: the MQTT login
// (user name, HMAC password, client identifier) and the HTTP/HTTP2 signature.
import { createHmac, timingSafeEqual } from 'node:crypto'

export function sign (secret, text) {
  return createHmac('sha256', Buffer.from(secret, 'utf8')).update(text, 'utf8').digest('hex').toUpperCase()
}

// Compares a presented signature with the expected one without leaking timing;
// the device writes upper-case hex, lower case is accepted too.
export function signatureMatches (expected, presented) {
  if (typeof presented !== 'string') return false
  const a = Buffer.from(expected, 'utf8')
  const b = Buffer.from(presented.toUpperCase(), 'utf8')
  return a.length === b.length && timingSafeEqual(a, b)
}

export function httpSignText (productKey, deviceName) {
  return `clientId${productKey}.${deviceName}deviceName${deviceName}productKey${productKey}`
}

// Splits "pk.dn|k=v,k=v,...|" (normal form) or "|k=v,...|" (bare form).
// Returns null when the identifier does not have that shape.
export function parseClientId (clientId) {
  if (typeof clientId !== 'string') return null
  const first = clientId.indexOf('|')
  if (first < 0 || !clientId.endsWith('|') || clientId.length < first + 2) return null
  const prefix = clientId.slice(0, first)
  const params = {}
  for (const item of clientId.slice(first + 1, -1).split(',')) {
    if (item === '') continue
    const eq = item.indexOf('=')
    if (eq <= 0) return null
    params[item.slice(0, eq)] = item.slice(eq + 1)
  }
  let productKey = null
  let deviceName = null
  if (prefix !== '') {
    const dot = prefix.indexOf('.')
    if (dot <= 0 || dot === prefix.length - 1) return null
    productKey = prefix.slice(0, dot)
    deviceName = prefix.slice(dot + 1)
  }
  return { bare: prefix === '', productKey, deviceName, params }
}

export function parseUsername (username) {
  if (typeof username !== 'string') return null
  const amp = username.lastIndexOf('&')
  if (amp <= 0 || amp === username.length - 1) return null
  return { deviceName: username.slice(0, amp), productKey: username.slice(amp + 1) }
}

// Checks an MQTT login. lookup(productKey, deviceName) returns the device
// record ({ secret }) or null. Result: { ok: true, productKey, deviceName } or
// { ok: false, returnCode, reason } with the CONNACK return code to answer.
export function checkMqttLogin ({ clientId, username, password }, lookup) {
  const user = parseUsername(username)
  if (!user) return { ok: false, returnCode: 4, reason: 'malformed user name' }
  const cid = parseClientId(clientId)
  if (!cid) return { ok: false, returnCode: 2, reason: 'malformed client identifier' }
  if (!cid.bare && (cid.productKey !== user.productKey || cid.deviceName !== user.deviceName)) {
    return { ok: false, returnCode: 2, reason: 'client identifier names another device' }
  }
  if (cid.params.signmethod !== 'hmacsha256') {
    return { ok: false, returnCode: 2, reason: 'unsupported sign method' }
  }
  const timestamp = cid.params.timestamp
  if (timestamp === undefined || !/^[0-9]+$/.test(timestamp)) {
    return { ok: false, returnCode: 2, reason: 'client identifier without timestamp' }
  }
  const device = lookup(user.productKey, user.deviceName)
  if (!device) return { ok: false, returnCode: 4, reason: 'unknown device' }
  const { productKey, deviceName } = user
  const text = cid.bare
    ? `clientIddeviceName${deviceName}productKey${productKey}timestamp${timestamp}`
    : `clientId${productKey}.${deviceName}deviceName${deviceName}productKey${productKey}timestamp${timestamp}`
  const presented = Buffer.isBuffer(password) ? password.toString('utf8') : password
  if (!signatureMatches(sign(device.secret, text), presented)) {
    return { ok: false, returnCode: 4, reason: 'bad password' }
  }
  return { ok: true, productKey, deviceName, bare: cid.bare, params: cid.params }
}

// What a device would send, for tests and for the emulator's own clients.
export function deviceCredentials (productKey, deviceName, secret, { bare = false, secureMode = '2', ext = '' } = {}) {
  const ts = '2524608000000'
  const tail = `|timestamp=${ts},_ss=1,_v=vad-i-4.1.0,securemode=${secureMode},signmethod=hmacsha256,ext=3,${ext}|`
  const clientId = bare ? tail : `${productKey}.${deviceName}${tail}`
  const text = bare
    ? `clientIddeviceName${deviceName}productKey${productKey}timestamp${ts}`
    : `clientId${productKey}.${deviceName}deviceName${deviceName}productKey${productKey}timestamp${ts}`
  return { clientId, username: `${deviceName}&${productKey}`, password: sign(secret, text) }
}
