// SPDX-License-Identifier: Apache-2.0
// Thing-model topics as the device sees them.

// The receive patterns of the device's thing-model layer, narrowed to one device.
export function deviceReceiveTopics (pk, dn) {
  return [
    `/sys/${pk}/${dn}/thing/event/+/post_reply`,
    `/sys/${pk}/${dn}/thing/service/property/set`,
    `/sys/${pk}/${dn}/thing/service/+`,
    `/ext/rrpc/+/sys/${pk}/${dn}/thing/service/+`,
    `/sys/${pk}/${dn}/thing/model/down_raw`,
    `/sys/${pk}/${dn}/thing/model/up_raw_reply`,
    `/ext/rrpc/+/sys/${pk}/${dn}/thing/model/down_raw`,
    `/sys/${pk}/${dn}/thing/property/desired/get_reply`,
    `/sys/${pk}/${dn}/thing/property/desired/delete_reply`,
    `/sys/${pk}/${dn}/thing/event/property/batch/post_reply`
  ]
}

// True when a topic (or a subscription filter) lies in the device's own space.
export function isOwnTopic (topic, pk, dn) {
  if (typeof topic !== 'string') return false
  const own = `/sys/${pk}/${dn}/`
  if (topic.startsWith(own) && topic.length > own.length) return true
  const m = /^\/ext\/rrpc\/([^/]+)(\/sys\/.*)$/.exec(topic)
  return m !== null && m[2].startsWith(own) && m[2].length > own.length
}

// Sorts an uplink topic into what the cloud does with it.
export function classifyUplink (topic, pk, dn) {
  const base = `/sys/${pk}/${dn}/thing/`
  let m = /^\/ext\/rrpc\/([^/]+)\/sys\/[^/]+\/[^/]+\/thing\/(service|model)\/(.+)$/.exec(topic)
  if (m) return { kind: m[2] === 'service' ? 'reply' : 'raw-reply', rrpcId: m[1], name: m[3] }
  if (!topic.startsWith(base)) return { kind: 'message', name: '' }
  const rest = topic.slice(base.length)
  if (rest === 'event/property/history/post') return { kind: 'history', name: 'history' }
  if (rest === 'event/property/post') return { kind: 'property', name: 'property', replyTopic: topic + '_reply' }
  if (rest === 'event/property/batch/post') return { kind: 'property', name: 'batch', replyTopic: topic + '_reply' }
  m = /^event\/([^/]+)\/post$/.exec(rest)
  if (m) return { kind: 'event', name: m[1], replyTopic: topic + '_reply' }
  m = /^service\/(.+)_reply$/.exec(rest)
  if (m) return { kind: 'reply', name: m[1] }
  return { kind: 'message', name: rest }
}
