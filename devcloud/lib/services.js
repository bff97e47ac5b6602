// SPDX-License-Identifier: Apache-2.0
// The device's synchronous services. It answers these four only: a call of
// any other name gets no reply and times out, so the command line and the
// console warn before sending one and offer these, with parameter templates.
export const SERVICES = [
  { name: 'QuerySyncPicSchedule', params: {}, about: 'progress of the running sync job, in percent' },
  { name: 'QueryAddedUserInfo', params: { GroupID: 'demo' }, about: 'store id of a group and whether a sync job runs' },
  { name: 'SyncFacePictures', params: { FacePicURL: 'https://127.0.0.1:9444/orders/ORDER/order.json' }, about: 'starts a sync job from an order of pictures (the sync command builds and serves one)' },
  { name: 'SyncFaceFeatures', params: { FacePicFeaturesURL: 'https://127.0.0.1:9444/orders/ORDER/order.json' }, about: 'starts a sync job from an order of feature strings' }
]

// null for a known service; otherwise the warning, naming a service that
// differs only in case, and the known ones with their templates.
export function serviceWarning (name) {
  const text = String(name ?? '')
  if (SERVICES.some(s => s.name === text)) return null
  const near = SERVICES.find(s => s.name.toLowerCase() === text.trim().toLowerCase())
  const known = SERVICES.map(s => `  ${s.name} ${JSON.stringify(s.params)}`).join('\n')
  return `"${text}" is not one of the device's services: the device answers no other, so the call will time out.` +
    (near ? ` Did you mean ${near.name}?` : '') + `\nKnown services and their parameters:\n${known}`
}
