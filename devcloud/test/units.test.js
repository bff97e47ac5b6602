// SPDX-License-Identifier: Apache-2.0
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { describe, test } from 'node:test'
import { checkMqttLogin, deviceCredentials, sign } from '../lib/auth.js'
import { Crc64, crc64 } from '../lib/crc64.js'
import { classifyUplink, isOwnTopic } from '../lib/topics.js'

describe('crc64', () => {
  test('CRC-64/XZ check value of "123456789"', () => {
    assert.equal(crc64(Buffer.from('123456789')), 0x995DC9BBDF1939FAn)
  })
  test('pieces give the same value as the whole', () => {
    const data = Buffer.from('The quick brown fox jumps over the lazy dog, again and again.')
    assert.equal(new Crc64().update(data.subarray(0, 7)).update(data.subarray(7)).digest(), crc64(data))
    assert.equal(crc64(Buffer.alloc(0)), 0n)
  })
})

describe('MQTT login check', () => {
  const dev = { productKey: 'pk1', deviceName: 'dev1', secret: 's3cret' }
  const lookup = (pk, dn) => (pk === dev.productKey && dn === dev.deviceName ? dev : null)

  test('password agrees with an independent HMAC-SHA256', () => {
    const text = 'clientIdpk1.dev1deviceNamedev1productKeypk1timestamp2524608000000'
    const out = execFileSync('openssl', ['dgst', '-sha256', '-hmac', 's3cret'], { input: text }).toString()
    assert.equal(sign('s3cret', text), out.trim().split(' ').pop().toUpperCase())
  })

  const good = deviceCredentials('pk1', 'dev1', 's3cret')
  const bare = deviceCredentials('pk1', 'dev1', 's3cret', { bare: true })
  const cases = [
    ['normal form', good, true],
    ['bare-identifier form', bare, true],
    ['lower-case hex password', { ...good, password: good.password.toLowerCase() }, true],
    ['wrong secret', deviceCredentials('pk1', 'dev1', 'other'), 4],
    ['unknown device', deviceCredentials('pk1', 'nobody', 's3cret'), 4],
    ['bare password presented with the normal identifier', { ...good, password: bare.password }, 4],
    ['user name without "&"', { ...good, username: 'dev1pk1' }, 4],
    ['client identifier of another device', { ...good, clientId: good.clientId.replace('pk1.dev1', 'pk1.dev2') }, 2],
    ['client identifier without its parameters', { ...good, clientId: 'pk1.dev1' }, 2],
    ['other sign method', { ...good, clientId: good.clientId.replace('hmacsha256', 'hmacmd5') }, 2]
  ]
  for (const [name, login, expected] of cases) {
    test(name, () => {
      const r = checkMqttLogin(login, lookup)
      if (expected === true) assert.deepEqual([r.ok, r.productKey, r.deviceName], [true, 'pk1', 'dev1'])
      else assert.deepEqual([r.ok, r.returnCode], [false, expected], r.reason)
    })
  }
})

describe('topics', () => {
  test('own topics of a device', () => {
    const table = [
      ['/sys/pk/dn/thing/event/OnMatched/post', true],
      ['/ext/rrpc/123/sys/pk/dn/thing/service/SyncFacePictures', true],
      ['/sys/pk/dn/', false],
      ['/sys/pk/dn2/thing/event/x/post', false],
      ['/sys/pk/d/thing/event/x/post', false],
      ['/ext/rrpc/1/2/sys/pk/dn/thing/service/x', false],
      ['/sys/pkX/dn/thing', false]
    ]
    for (const [topic, own] of table) assert.equal(isOwnTopic(topic, 'pk', 'dn'), own, topic)
  })
  test('uplinks are sorted by what they are', () => {
    const table = [
      ['/sys/pk/dn/thing/event/OnDetect/post', 'event', 'OnDetect'],
      ['/sys/pk/dn/thing/event/property/history/post', 'history', 'history'],
      ['/sys/pk/dn/thing/event/property/post', 'property', 'property'],
      ['/ext/rrpc/77/sys/pk/dn/thing/service/QueryAddedUserInfo', 'reply', 'QueryAddedUserInfo'],
      ['/sys/pk/dn/thing/service/property/set_reply', 'reply', 'property/set']
    ]
    for (const [topic, kind, name] of table) {
      const c = classifyUplink(topic, 'pk', 'dn')
      assert.deepEqual([c.kind, c.name], [kind, name], topic)
    }
  })
})
