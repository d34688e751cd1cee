import { describe, expect, it } from 'vitest'
import { calendarRouteForProvider, normalizeCalendarTargetMap, normalizeInviteSourceMap, supportsCalendar } from './targets'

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
