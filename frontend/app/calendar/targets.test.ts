import { describe, expect, it } from 'vitest'
import {
  applySharedCalendarSettings,
  calendarRouteForProvider,
  hasSharedCalendarSettings,
  isInviteSourceAllowed,
  normalizeCalendarTargetMap,
  normalizeInviteSourceMap,
  normalizeMailboxKey,
  normalizeSharedCalendarSettings,
  orderCalendarCandidates,
  pickPrimaryCalendar,
  resolveCalendarDestination,
  resolveCalendarTargetId,
  setCalendarTargetForAccount,
  sharedCalendarSettingsFingerprint,
  sharedCalendarSettingsFromLocal,
  supportsCalendar,
  toggleInviteSource,
  type CalendarLocalState,
} from './targets'

describe('calendar routes', () => {
  it.each([
    ['gmail', '/gmail'],
    ['outlook_graph', '/graph'],
    ['apple_mail', '/apple'],
    ['icloud', '/imap'],
    ['yahoo', null],
    ['proton', null],
    ['toString', null],
    ['Gmail', null],
  ])('%s has route %j', (provider, route) => {
    expect(calendarRouteForProvider(provider)).toBe(route)
    expect(supportsCalendar(provider)).toBe(route !== null)
  })
})

describe('calendar target map', () => {
  it('keeps non-empty keys with non-blank text values, trimmed values only', () => {
    const map = { a: ' cal-a ', ' b ': 'cal-b', '': 'cal-empty', c: '  ', d: 4, e: null }
    expect(normalizeCalendarTargetMap(map)).toEqual({ a: 'cal-a', ' b ': 'cal-b' })
  })

  it('keeps only allowed inbox ids, compared as they stand', () => {
    expect(normalizeCalendarTargetMap({ a: 'x', ' a': 'y', b: 'z' }, ['a'])).toEqual({ a: 'x' })
  })

  it.each([null, [['a', 'x']], 'a', new Map([['a', 'x']])])('reads %j as an empty map', (value) => {
    expect(normalizeCalendarTargetMap(value)).toEqual({})
  })

  it('leaves its argument unchanged', () => {
    const map = { a: ' x ' }
    normalizeCalendarTargetMap(map)
    expect(map).toEqual({ a: ' x ' })
  })
})

describe('invite-source map', () => {
  const scope = { mailboxAccountIds: ['a', 'b', 'c'], calendarDestinationAccountIds: ['a', 'b'] }

  it('keeps listed sources of known destinations, trimmed, once, in first-seen order', () => {
    const map = { ' a ': ['c', ' b', 'c ', 'zz', 7, 'a'], b: ['zz'], c: ['a'], d: ['a'] }
    expect(normalizeInviteSourceMap(map, scope)).toEqual({ a: ['c', 'b', 'a'] })
  })

  it('drops an entry whose value is not a list', () => {
    expect(normalizeInviteSourceMap({ a: 'b', b: { 0: 'a' } }, scope)).toEqual({})
  })

  it.each([null, ['a'], 'a'])('reads %j as an empty map', (value) => {
    expect(normalizeInviteSourceMap(value, scope)).toEqual({})
  })
})

const emptyLocal = (): CalendarLocalState => ({
  calendarSyncEnabled: false,
  calendarTargetAccountId: null,
  calendarTargetId: null,
  googleCalendarTargetId: null,
  graphCalendarTargetId: null,
  icloudCalendarTargetId: null,
  calendarTargetsByAccount: {},
  calendarInviteSourceAccountIdsByDestination: {},
})

describe('calendar of an inbox', () => {
  it.each([
    ['map entry wins', { accountId: 'g', provider: 'gmail', calendarTargetsByAccount: { g: 'mapped' }, calendarTargetAccountId: 'g', calendarTargetId: 't' }, 'mapped'],
    ['destination takes the target', { accountId: 'g', provider: 'gmail', calendarTargetAccountId: ' g ', calendarTargetId: ' t ' }, 't'],
    ['destination falls back to its family', { accountId: 'g', provider: 'gmail', calendarTargetAccountId: 'g', googleCalendarTargetId: 'fam' }, 'fam'],
    ['another inbox gets nothing', { accountId: 'o', provider: 'outlook_graph', calendarTargetAccountId: 'g', calendarTargetId: 't', graphCalendarTargetId: 'fam' }, null],
    ['no inbox takes the target', { calendarTargetId: 't' }, 't'],
    ['no inbox, family of the provider', { provider: 'icloud', icloudCalendarTargetId: 'ic' }, 'ic'],
    ['no inbox, provider without calendar', { provider: 'yahoo', googleCalendarTargetId: 'x' }, null],
  ])('%s', (_name, input, expected) => {
    expect(resolveCalendarTargetId(input)).toBe(expected)
  })
})

describe('calendar destination', () => {
  const accounts = [
    { id: 'y', provider: 'yahoo' },
    { id: 'g', provider: 'gmail' },
    { id: 'a', provider: 'apple_mail' },
  ]
  it.each([
    ['configured inbox', { calendarTargetAccountId: 'a', calendarTargetsByAccount: { a: 'cal-a' } }, 'g', 'a', 'cal-a'],
    ['configured but disconnected: the preferred inbox', { calendarTargetAccountId: 'gone' }, 'a', 'a', null],
    ['disconnected and no preferred: the first calendar inbox', { calendarTargetAccountId: 'gone' }, null, 'g', null],
    ['a provider without calendar is never chosen', {}, 'y', 'g', null],
    ['the target id stands before the map', { calendarTargetAccountId: 'g', calendarTargetId: 'direct', calendarTargetsByAccount: { g: 'mapped' } }, null, 'g', 'direct'],
  ])('%s', (_name, state, preferred, accountId, calendarId) => {
    const got = resolveCalendarDestination({ ...emptyLocal(), ...state, accounts, preferredAccountId: preferred })
    expect([got.accountId, got.account?.id ?? null, got.calendarId]).toEqual([accountId, accountId, calendarId])
  })

  it('has none without calendar inboxes', () => {
    expect(resolveCalendarDestination({ accounts: [{ id: 'y', provider: 'proton' }], calendarTargetId: null })).toEqual({
      accountId: null,
      account: null,
      calendarId: null,
    })
  })
})

describe('invite sources', () => {
  it.each([
    [{}, 's', 'd', true],
    [{ d: [] }, 's', 'd', true],
    [{ d: ['x'] }, 's', 'd', false],
    [{ d: [' s '] }, 's', 'd', true],
    [{}, '', 'd', false],
    [{}, 's', ' ', false],
  ])('%j allows %s to %s: %s', (map, source, destination, expected) => {
    expect(isInviteSourceAllowed(map, source, destination)).toBe(expected)
  })

  it('toggles from "every inbox" to an explicit list and back to every inbox', () => {
    const all = ['a', 'b']
    const offB = toggleInviteSource({}, 'a', 'b', all)
    expect(offB).toEqual({ a: ['a'] })
    const offA = toggleInviteSource(offB, 'a', 'a', all)
    expect(offA).toEqual({})
    expect(isInviteSourceAllowed(offA, 'b', 'a')).toBe(true)
    expect(toggleInviteSource(offB, 'a', 'b', all)).toEqual({ a: ['a', 'b'] })
  })

  it('ignores an unknown source and leaves its argument alone', () => {
    const map = { a: ['a'] }
    expect(toggleInviteSource(map, 'a', 'zz', ['a'])).toEqual({ a: ['a'] })
    toggleInviteSource(map, 'a', 'a', ['a'])
    expect(map).toEqual({ a: ['a'] })
  })

  it('sets and removes one inbox calendar', () => {
    expect(setCalendarTargetForAccount({ a: 'x' }, 'b', ' y ')).toEqual({ a: 'x', b: 'y' })
    expect(setCalendarTargetForAccount({ a: 'x' }, 'a', '  ')).toEqual({})
    expect(setCalendarTargetForAccount({ a: 'x' }, ' ', 'y')).toEqual({ a: 'x' })
  })

  it('orders candidates: preferred, configured, then every inbox once', () => {
    expect(orderCalendarCandidates([{ id: 'a' }, { id: 'b' }, { id: 'c' }], { preferredAccountId: ' c ', configuredAccountId: 'b' })).toEqual(['c', 'b', 'a'])
  })

  it.each([
    [[{ id: 'a' }, { id: 'b', primary: true }], 'b'],
    [[{ id: ' ' }, { id: 'a' }], 'a'],
    [[{ id: 3, primary: true }], null],
    ['nope', null],
  ])('primary of %j is %s', (list, id) => {
    expect(pickPrimaryCalendar(list)?.id ?? null).toBe(id)
  })
})

describe('shared calendar record', () => {
  it.each([
    ['Gmail:Me@X.org', 'gmail:me@x.org'],
    [' gmail : me@x.org :extra', 'gmail:me@x.org'],
    ['gmail:', null],
    [':me@x.org', null],
    ['nocolon', null],
    [5, null],
  ])('mailbox key %j normalises to %j', (value, expected) => {
    expect(normalizeMailboxKey(value)).toBe(expected)
  })

  it('normalises a damaged record and says when it holds nothing', () => {
    const record = normalizeSharedCalendarSettings({
      version: 7,
      enabled: 'yes',
      destinationMailboxKey: 'bad',
      calendarTargetsByMailboxKey: { 'Gmail:A@x': ' c ', bad: 'c', 'gmail:b@x': ' ' },
      inviteSourceMailboxKeysByDestination: { 'gmail:a@x': ['GMAIL:B@X', 'bad', 'gmail:b@x'], 'gmail:c@x': ['bad'] },
      updatedAt: '  ',
    })
    expect(record).toEqual({
      version: 1,
      enabled: false,
      destinationMailboxKey: null,
      calendarTargetsByMailboxKey: { 'gmail:a@x': 'c' },
      inviteSourceMailboxKeysByDestination: { 'gmail:a@x': ['gmail:b@x'] },
      updatedAt: null,
    })
    expect(hasSharedCalendarSettings(record)).toBe(true)
    expect(hasSharedCalendarSettings(normalizeSharedCalendarSettings('x'))).toBe(false)
  })

  it('gives one fingerprint for the same content in another order', () => {
    const one = normalizeSharedCalendarSettings({
      enabled: true,
      calendarTargetsByMailboxKey: { 'gmail:a@x': '1', 'icloud:b@x': '2' },
      inviteSourceMailboxKeysByDestination: { 'gmail:a@x': ['icloud:b@x', 'gmail:a@x'], 'icloud:b@x': ['gmail:a@x'] },
    })
    const two = normalizeSharedCalendarSettings({
      inviteSourceMailboxKeysByDestination: { 'icloud:b@x': ['gmail:a@x'], 'gmail:a@x': ['gmail:a@x', 'icloud:b@x'] },
      calendarTargetsByMailboxKey: { 'icloud:b@x': '2', 'gmail:a@x': '1' },
      enabled: true,
    })
    expect(sharedCalendarSettingsFingerprint(one)).toBe(sharedCalendarSettingsFingerprint(two))
    expect(sharedCalendarSettingsFingerprint(one)).not.toBe(sharedCalendarSettingsFingerprint({ ...two, enabled: false }))
    expect(Object.keys(JSON.parse(sharedCalendarSettingsFingerprint(one)))).toEqual([
      'version',
      'enabled',
      'destinationMailboxKey',
      'calendarTargetsByMailboxKey',
      'inviteSourceMailboxKeysByDestination',
      'updatedAt',
    ])
  })

  const inboxes = [
    { id: 'g1', provider: 'gmail', userEmail: 'Me@Gmail.com' },
    { id: 'i1', provider: 'icloud', userEmail: 'me@icloud.com' },
    { id: 'y1', provider: 'yahoo', userEmail: 'me@yahoo.com' },
  ]

  it('turns local choices into the shared record and keeps entries of inboxes not on this device', () => {
    const local = {
      ...emptyLocal(),
      calendarSyncEnabled: true,
      calendarTargetAccountId: 'i1',
      calendarTargetId: 'home',
      calendarTargetsByAccount: { g1: 'primary' },
      calendarInviteSourceAccountIdsByDestination: { i1: ['y1', 'gone'] },
    }
    const previous = {
      updatedAt: '2024-01-01T00:00:00Z',
      calendarTargetsByMailboxKey: { 'outlook_graph:other@x': 'elsewhere', 'icloud:me@icloud.com': 'old' },
      inviteSourceMailboxKeysByDestination: { 'gmail:me@gmail.com': ['icloud:me@icloud.com'] },
    }
    expect(sharedCalendarSettingsFromLocal(local, inboxes, previous)).toEqual({
      version: 1,
      enabled: true,
      destinationMailboxKey: 'icloud:me@icloud.com',
      calendarTargetsByMailboxKey: { 'outlook_graph:other@x': 'elsewhere', 'icloud:me@icloud.com': 'home', 'gmail:me@gmail.com': 'primary' },
      inviteSourceMailboxKeysByDestination: { 'icloud:me@icloud.com': ['yahoo:me@yahoo.com'] },
      updatedAt: '2024-01-01T00:00:00Z',
    })
  })

  it.each([
    ['names a connected inbox', 'g1', 'gmail:me@gmail.com'],
    ['names no connected inbox: previous kept', 'gone', 'outlook_graph:other@x'],
    ['empty with calendar inboxes: none', null, null],
  ])('destination %s', (_name, configured, expected) => {
    const got = sharedCalendarSettingsFromLocal({ ...emptyLocal(), calendarTargetAccountId: configured }, inboxes, {
      destinationMailboxKey: 'outlook_graph:other@x',
    })
    expect(got.destinationMailboxKey).toBe(expected)
  })

  it('applies a downloaded record, leaving a device without the destination inbox without destination', () => {
    const record = {
      enabled: true,
      destinationMailboxKey: 'outlook_graph:other@x',
      calendarTargetsByMailboxKey: { 'gmail:me@gmail.com': 'g-cal', 'icloud:me@icloud.com': 'i-cal', 'outlook_graph:other@x': 'o-cal' },
      inviteSourceMailboxKeysByDestination: { 'icloud:me@icloud.com': ['gmail:me@gmail.com', 'proton:nobody@x'], 'gmail:me@gmail.com': ['proton:nobody@x'] },
    }
    const local = { ...emptyLocal(), calendarTargetAccountId: 'g1', calendarTargetId: 'was', extra: 'kept' }
    expect(applySharedCalendarSettings(local, inboxes, record)).toEqual({
      calendarSyncEnabled: true,
      calendarTargetAccountId: null,
      calendarTargetId: null,
      googleCalendarTargetId: 'g-cal',
      graphCalendarTargetId: null,
      icloudCalendarTargetId: 'i-cal',
      calendarTargetsByAccount: { g1: 'g-cal', i1: 'i-cal' },
      calendarInviteSourceAccountIdsByDestination: { i1: ['g1'] },
      extra: 'kept',
    })
  })

  it('round-trips: what one device uploads another applies to the same choices', () => {
    const local = {
      ...emptyLocal(),
      calendarSyncEnabled: true,
      calendarTargetAccountId: 'g1',
      calendarTargetId: 'g-cal',
      googleCalendarTargetId: 'g-cal',
      calendarTargetsByAccount: { g1: 'g-cal' },
      calendarInviteSourceAccountIdsByDestination: { g1: ['i1'] },
    }
    const shared = sharedCalendarSettingsFromLocal(local, inboxes, null)
    // The other device knows the same inboxes under other ids.
    const there = inboxes.map((inbox) => ({ ...inbox, id: `x-${inbox.id}` }))
    const applied = applySharedCalendarSettings(emptyLocal(), there, shared)
    expect(applied).toMatchObject({
      calendarSyncEnabled: true,
      calendarTargetAccountId: 'x-g1',
      calendarTargetId: 'g-cal',
      calendarInviteSourceAccountIdsByDestination: { 'x-g1': ['x-i1'] },
    })
    expect(sharedCalendarSettingsFingerprint(sharedCalendarSettingsFromLocal(applied, there, shared))).toBe(sharedCalendarSettingsFingerprint(shared))
  })
})
