import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick, reactive } from 'vue'
import { mount } from '@vue/test-utils'
import { createAutoRefreshScheduler, TEST_PERIOD_KEY, testPeriodFromStorage, useAutoRefreshScheduler } from './autoRefresh'
import { useDesktopMailPreferences } from './desktopMailPreferences'

const MINUTE = 60_000

function fakeStore(overrides: Partial<{ isAuthenticated: boolean; isComposing: boolean; loading: boolean; refreshing: boolean; currentFolder: string }> = {}) {
  return reactive({
    isAuthenticated: true,
    isComposing: false,
    loading: false,
    refreshing: false,
    currentFolder: 'inbox',
    ...overrides,
    refreshMessages: vi.fn(() => Promise.resolve(null)),
    refreshInboxNotifications: vi.fn(() => Promise.resolve(null)),
  })
}

beforeEach(() => {
  vi.useFakeTimers()
  localStorage.clear()
})
afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('one refresh', () => {
  it.each([
    ['in the inbox', {}, 1, 0],
    ['in another folder', { currentFolder: 'sent' }, 1, 1],
    ['outside the inbox while the store loads', { currentFolder: 'archive', loading: true }, 0, 1],
    ['in the inbox while the store refreshes', { refreshing: true }, 0, 0],
    ['while the composer is open', { isComposing: true, currentFolder: 'sent' }, 0, 0],
    ['without a mailbox session', { isAuthenticated: false, currentFolder: 'sent' }, 0, 0],
  ])('%s', async (_name, state, views, inboxChecks) => {
    const store = fakeStore(state)
    await createAutoRefreshScheduler({ store, preferences: { autoRefresh: true, refreshInterval: 1 } }).refreshMailbox()
    expect(store.refreshMessages).toHaveBeenCalledTimes(views)
    expect(store.refreshInboxNotifications).toHaveBeenCalledTimes(inboxChecks)
  })

  it('waits for both and only warns about a failure', async () => {
    const store = fakeStore({ currentFolder: 'sent' })
    const failure = new Error('HTTP 503: down')
    store.refreshMessages.mockRejectedValueOnce(failure)
    let inboxDone = false
    store.refreshInboxNotifications.mockImplementationOnce(
      () =>
        new Promise((resolve) =>
          setTimeout(() => {
            inboxDone = true
            resolve(null)
          }, 500),
        ),
    )
    const warn = vi.fn()
    const run = createAutoRefreshScheduler({ store, preferences: { autoRefresh: true, refreshInterval: 1 }, console: { warn } }).refreshMailbox()
    let settled = false
    void run.then(() => (settled = true))
    await vi.advanceTimersByTimeAsync(499)
    expect(settled).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    await run
    expect(inboxDone).toBe(true)
    expect(warn.mock.calls).toEqual([['[Corvella] Automatic mailbox refresh failed:', failure]])
  })
})

describe('the timer', () => {
  it('the first refresh comes one whole period after the start, then every period', async () => {
    const store = fakeStore()
    createAutoRefreshScheduler({ store, preferences: { autoRefresh: true, refreshInterval: 5 } }).startAutoRefresh()
    await vi.advanceTimersByTimeAsync(5 * MINUTE - 1)
    expect(store.refreshMessages).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(1)
    expect(store.refreshMessages).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(10 * MINUTE)
    expect(store.refreshMessages).toHaveBeenCalledTimes(3)
  })

  it('keeps running while the composer is open and refreshes again once it closes', async () => {
    const store = fakeStore({ isComposing: true })
    createAutoRefreshScheduler({ store, preferences: { autoRefresh: true, refreshInterval: 1 } }).startAutoRefresh()
    await vi.advanceTimersByTimeAsync(3 * MINUTE)
    expect(store.refreshMessages).not.toHaveBeenCalled()
    store.isComposing = false
    await vi.advanceTimersByTimeAsync(MINUTE)
    expect(store.refreshMessages).toHaveBeenCalledTimes(1)
  })

  it('stop ends it, and a start with automatic refresh off starts nothing', async () => {
    const store = fakeStore()
    const preferences = reactive({ autoRefresh: true, refreshInterval: 1 })
    const scheduler = createAutoRefreshScheduler({ store, preferences })
    scheduler.startAutoRefresh()
    scheduler.stopAutoRefresh()
    preferences.autoRefresh = false
    scheduler.startAutoRefresh()
    await vi.advanceTimersByTimeAsync(20 * MINUTE)
    expect(store.refreshMessages).not.toHaveBeenCalled()
  })
})

describe('the page scheduler', () => {
  function mountRoot(store: ReturnType<typeof fakeStore>) {
    return mount(
      defineComponent({
        setup() {
          useAutoRefreshScheduler(store)
          return () => h('div')
        },
      }),
    )
  }

  it('switching the interval from 10 to 1 restarts it: the next refresh comes a minute after the change', async () => {
    const prefs = useDesktopMailPreferences()
    prefs.setRefreshInterval(10)
    prefs.setAutoRefresh(true)
    const store = fakeStore()
    const root = mountRoot(store)
    await vi.advanceTimersByTimeAsync(9 * MINUTE)
    prefs.setRefreshInterval(1)
    await nextTick()
    await vi.advanceTimersByTimeAsync(MINUTE - 1)
    expect(store.refreshMessages).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(1)
    expect(store.refreshMessages).toHaveBeenCalledTimes(1)

    // A session that begins starts a new period too; switching off stops it.
    await vi.advanceTimersByTimeAsync(MINUTE / 2)
    store.isAuthenticated = false
    await nextTick()
    store.isAuthenticated = true
    await nextTick()
    await vi.advanceTimersByTimeAsync(MINUTE - 1)
    expect(store.refreshMessages).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(store.refreshMessages).toHaveBeenCalledTimes(2)
    prefs.setAutoRefresh(false)
    await nextTick()
    await vi.advanceTimersByTimeAsync(5 * MINUTE)
    expect(store.refreshMessages).toHaveBeenCalledTimes(2)

    prefs.setAutoRefresh(true)
    await nextTick()
    root.unmount()
    await vi.advanceTimersByTimeAsync(5 * MINUTE)
    expect(store.refreshMessages).toHaveBeenCalledTimes(2)
  })

  it.each([
    ['3000', 3000],
    ['999', null],
    ['2.5e3', 2500],
    ['abc', null],
    [null, null],
  ])('an end-to-end period of %j in storage is %j', (text, period) => {
    if (text !== null) localStorage.setItem(TEST_PERIOD_KEY, text)
    expect(testPeriodFromStorage()).toBe(period)
  })
})
