import { beforeEach, describe, expect, it } from 'vitest'
import { createDesktopMailPreferences, DESKTOP_MAIL_PREFERENCES_KEY } from './desktopMailPreferences'

const stored = () => JSON.parse(localStorage.getItem(DESKTOP_MAIL_PREFERENCES_KEY) ?? 'null')

function open(record?: unknown) {
  if (record !== undefined)
    localStorage.setItem(DESKTOP_MAIL_PREFERENCES_KEY, typeof record === 'string' ? record : JSON.stringify(record))
  return createDesktopMailPreferences()()
}

beforeEach(() => localStorage.clear())

describe('the stored record', () => {
  it.each([
    ['nothing stored', undefined, { autoRefresh: true, refreshInterval: 10, desktopNotifications: true }],
    ['text that is not JSON', '{oops', { autoRefresh: true, refreshInterval: 10, desktopNotifications: true }],
    ['a list', '[1]', { autoRefresh: true, refreshInterval: 10, desktopNotifications: true }],
    ['every field set', { autoRefresh: false, refreshInterval: 1, desktopNotifications: false }, { autoRefresh: false, refreshInterval: 1, desktopNotifications: false }],
    ['an interval as text', { refreshInterval: '5' }, { autoRefresh: true, refreshInterval: 5, desktopNotifications: true }],
    ['an interval of 2', { refreshInterval: 2 }, { autoRefresh: true, refreshInterval: 10, desktopNotifications: true }],
    ['an interval of true', { refreshInterval: true }, { autoRefresh: true, refreshInterval: 10, desktopNotifications: true }],
    ['an empty interval text', { refreshInterval: '' }, { autoRefresh: true, refreshInterval: 10, desktopNotifications: true }],
    ['switches that are not booleans', { autoRefresh: 'false', desktopNotifications: 0 }, { autoRefresh: true, refreshInterval: 10, desktopNotifications: true }],
  ])('%s', (_name, record, expected) => {
    const prefs = open(record)
    expect({ ...prefs.preferences }).toEqual(expected)
    expect([prefs.autoRefresh.value, prefs.refreshInterval.value, prefs.desktopNotifications.value]).toEqual([
      expected.autoRefresh,
      expected.refreshInterval,
      expected.desktopNotifications,
    ])
  })

  it('is read once: a later change in storage is not taken', () => {
    const use = createDesktopMailPreferences()
    use()
    localStorage.setItem(DESKTOP_MAIL_PREFERENCES_KEY, JSON.stringify({ autoRefresh: false }))
    expect(use().autoRefresh.value).toBe(true)
  })
})

describe('changes', () => {
  it.each([
    [(p: ReturnType<typeof open>) => p.setRefreshInterval(0), { autoRefresh: true, refreshInterval: 10, desktopNotifications: true }],
    [(p: ReturnType<typeof open>) => p.setRefreshInterval(3), { autoRefresh: true, refreshInterval: 10, desktopNotifications: true }],
    [(p: ReturnType<typeof open>) => p.setRefreshInterval(1), { autoRefresh: true, refreshInterval: 1, desktopNotifications: true }],
    [(p: ReturnType<typeof open>) => p.setAutoRefresh(false), { autoRefresh: false, refreshInterval: 10, desktopNotifications: true }],
    [(p: ReturnType<typeof open>) => p.setDesktopNotifications(false), { autoRefresh: true, refreshInterval: 10, desktopNotifications: false }],
  ])('each change writes the whole record (%#)', (change, expected) => {
    const prefs = open()
    change(prefs)
    expect(stored()).toEqual(expected)
    expect({ ...prefs.preferences }).toEqual(expected)
  })

  it('a change over an unreadable record keeps what could be read and overwrites it', () => {
    const prefs = open('{"autoRefresh": false, "refreshInterval": 5}trailing')
    prefs.setDesktopNotifications(false)
    expect(stored()).toEqual({ autoRefresh: true, refreshInterval: 10, desktopNotifications: false })
  })
})
