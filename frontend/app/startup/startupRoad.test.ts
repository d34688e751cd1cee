import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { reactive, ref } from 'vue'
import {
  createStartupRoad,
  isQuietStartupFailure,
  type RoadStore,
  type StartupHint,
  type StartupRoadDeps,
} from '~/startup/startupRoad'

type FakeStore = RoadStore & {
  isAuthenticated: boolean
  accounts: { sessionId?: string | null; token?: string | null }[]
  corvellaAccount: unknown
}

function fakeStore(overrides: Partial<FakeStore> = {}): FakeStore {
  return reactive({
    isAuthenticated: false,
    accounts: [],
    corvellaAccount: null,
    userEmail: null,
    startupPreloading: false,
    startupPreloadMessage: '',
    hydrateStoredAccounts: vi.fn(async () => undefined),
    hydrateCorvellaAccountState: vi.fn(async () => null),
    checkAuthStatus: vi.fn(async () => undefined),
    tryRestorePersistedMailboxSession: vi.fn(async () => undefined),
    restorePersistedInboxAccounts: vi.fn(async () => undefined),
    openDefaultMailbox: vi.fn(async () => undefined),
    resetMailboxLoadingState: vi.fn(),
    preloadStartupMailbox: vi.fn(async () => undefined),
    showStatus: vi.fn(),
    ...overrides,
  }) as FakeStore
}

function setUp(store: FakeStore, hints: (StartupHint | null)[] = [{ ready: true, hasCredentials: true }], more: Partial<StartupRoadDeps> = {}) {
  const lines: string[] = []
  let hintIndex = 0
  const invokeCommand = vi.fn(async (command: string) => {
    if (command !== 'get_startup_hint') throw new Error(`unexpected ${command}`)
    const hint = hints[Math.min(hintIndex, hints.length - 1)]
    hintIndex += 1
    return hint
  })
  const deps: StartupRoadDeps = {
    store,
    logDiagnostic: vi.fn(async (_level, _source, message) => {
      lines.push(String(message))
    }),
    invokeCommand: invokeCommand as StartupRoadDeps['invokeCommand'],
    ensureSidecarIsRunning: vi.fn(async () => undefined),
    isSidecarVerified: () => false,
    hydrateMailAuth: vi.fn(async () => undefined),
    hydrateAccountState: vi.fn(async () => undefined),
    getMailToken: () => null,
    getAccountSession: () => null,
    accountApiBase: () => ({ baseUrl: 'https://account.example', source: 'default' }),
    announceToScreenReader: vi.fn(),
    playSuccessSound: vi.fn(),
    playErrorSound: vi.fn(),
    primeDesktopNotificationPermission: vi.fn(async () => undefined),
    origin: () => 'http://localhost',
    localStorage: null,
    console: { debug: vi.fn(), warn: vi.fn(), error: vi.fn() },
    ...more,
  }
  const road = createStartupRoad(deps)
  return { road, deps, lines, invokeCommand }
}

// Runs the whole road under fake timers, pauses and limits included.
async function runToEnd(road: ReturnType<typeof createStartupRoad>): Promise<void> {
  const mounted = road.runMount()
  await vi.runAllTimersAsync()
  const { background } = await mounted
  if (background) {
    await vi.runAllTimersAsync()
    await background
  }
}

beforeEach(() => {
  vi.useFakeTimers()
})
afterEach(() => {
  vi.useRealTimers()
})

describe('quiet start-up failures', () => {
  it.each([
    ['HTTP 401: session expired', true],
    ['HTTP 404: no such session', true],
    ['Session restore timed out', true],
    ['TypeError: Failed to fetch', true],
    ['Sidecar not ready yet', true],
    ['HTTP 500: upstream said 404 not found', false],
    ['HTTP 500: token HTTP 401 refused', false],
    ['HTTP 4040: odd', false],
    ['mailbox 404 missing', false],
  ])('%s → quiet %s', (message, quiet) => {
    expect(isQuietStartupFailure(new Error(message))).toBe(quiet)
  })

  it('reads a status code carried on the error', () => {
    expect(isQuietStartupFailure(Object.assign(new Error('gone'), { status: 404 }))).toBe(true)
    expect(isQuietStartupFailure(Object.assign(new Error('boom 404'), { status: 500 }))).toBe(false)
  })
})

describe('start-up road', () => {
  // A back end verified before the hint arrives is the usual case on a warm machine.
  it.each([false, true])('shows the sign-in view at once when nothing is stored and the hint says so (back end verified: %s)', async (verified) => {
    const store = fakeStore()
    const prepareSignedInView = vi.fn()
    const { road, lines } = setUp(store, [{ ready: true, hasCredentials: false }], { isSidecarVerified: () => verified, prepareSignedInView })
    const mounted = road.runMount()
    await vi.advanceTimersByTimeAsync(0)
    const { background } = await mounted
    expect(background).toBeNull()
    expect(road.state.startupStatusText).toBe('Starting…')
    expect(road.showSignIn.value).toBe(true)
    expect(road.showStartupOverlay.value).toBe(false)
    expect(store.checkAuthStatus).not.toHaveBeenCalled()
    // A fresh profile never fetches the mailbox view.
    expect(prepareSignedInView).not.toHaveBeenCalled()
    expect(lines).toEqual(['Corvella desktop frontend starting'])
  })

  it('ends the road on sign-in when a stored credential cannot be read', async () => {
    const store = fakeStore()
    store.hydrateStoredAccounts = vi.fn(async () => {
      throw new Error('store file unreadable')
    })
    const { road } = setUp(store, [{ ready: true, hasCredentials: false }])
    await runToEnd(road)
    expect(road.showStartupOverlay.value).toBe(false)
    expect(road.showSignIn.value).toBe(true)
  })

  it('runs the road when the hint never becomes ready, after exactly eight tries', async () => {
    const store = fakeStore()
    const { road, invokeCommand } = setUp(store, [{ ready: false }])
    await runToEnd(road)
    expect(invokeCommand).toHaveBeenCalledTimes(8)
    expect(store.checkAuthStatus).toHaveBeenCalledTimes(3)
    expect(road.showSignIn.value).toBe(true)
  })

  it('restores the session and opens the default mailbox from the cache', async () => {
    const store = fakeStore({ accounts: [{ sessionId: 'sid-1' }] })
    store.checkAuthStatus = vi.fn(async () => {
      store.isAuthenticated = true
    })
    const prepareSignedInView = vi.fn()
    const { road, deps, lines } = setUp(store, undefined, { prepareSignedInView })
    await runToEnd(road)
    // The mailbox view is asked for once, before the session restore begins.
    expect(prepareSignedInView).toHaveBeenCalledTimes(1)
    expect(prepareSignedInView.mock.invocationCallOrder[0]).toBeLessThan(vi.mocked(store.checkAuthStatus).mock.invocationCallOrder[0]!)
    expect(lines).toEqual([
      'Corvella desktop frontend starting',
      'Starting sidecar auth bootstrap',
      'Completed sidecar auth bootstrap',
    ])
    expect(store.checkAuthStatus).toHaveBeenCalledTimes(1)
    expect(store.openDefaultMailbox).toHaveBeenCalledWith({ preferCache: true, skipNetworkIfFresh: true })
    expect(store.preloadStartupMailbox).toHaveBeenCalled()
    expect(deps.announceToScreenReader).toHaveBeenCalledWith('Email data loaded successfully', 'polite')
    expect(road.state.startupComplete).toBe(true)
    expect(road.showStartupOverlay.value).toBe(false)
  })

  it('stays quiet on three 401 answers and asks to clear the session on the third only', async () => {
    const store = fakeStore({ accounts: [{ token: 'tok' }] })
    store.checkAuthStatus = vi.fn(async () => {
      throw new Error('HTTP 401: expired')
    })
    const { road, deps } = setUp(store)
    await runToEnd(road)
    const clears = vi.mocked(store.checkAuthStatus).mock.calls.map(([options]) => options.clearStoredAuthOnFailure)
    // Three attempts, then three more after the inbox discovery.
    expect(clears).toEqual([false, false, true, false, false, true])
    expect(store.restorePersistedInboxAccounts).toHaveBeenCalled()
    expect(store.showStatus).not.toHaveBeenCalled()
    expect(deps.playErrorSound).not.toHaveBeenCalled()
    expect(road.showSignIn.value).toBe(true)
  })

  it('counts a hanging attempt as timed out and retries it', async () => {
    const store = fakeStore()
    let calls = 0
    store.checkAuthStatus = vi.fn(() => {
      calls += 1
      if (calls === 1) return new Promise<never>(() => undefined)
      store.isAuthenticated = true
      return Promise.resolve()
    })
    const { road, lines } = setUp(store, [{ ready: false }])
    await runToEnd(road)
    expect(store.checkAuthStatus).toHaveBeenCalledTimes(2)
    expect(lines).toContain('Sidecar auth bootstrap attempt failed')
    expect(store.isAuthenticated).toBe(true)
  })

  it('ends at once on a 500 whose body mentions 404 and shows it', async () => {
    const store = fakeStore({ accounts: [{ sessionId: 's' }] })
    store.checkAuthStatus = vi.fn(async () => {
      throw new Error('HTTP 500: folder 404 vanished')
    })
    const { road, deps } = setUp(store)
    await runToEnd(road)
    expect(store.checkAuthStatus).toHaveBeenCalledTimes(1)
    expect(store.tryRestorePersistedMailboxSession).not.toHaveBeenCalled()
    expect(store.showStatus).toHaveBeenCalledWith('Failed to restore session: HTTP 500: folder 404 vanished', 'error')
    expect(deps.announceToScreenReader).toHaveBeenCalledWith(
      'Session restore failed: HTTP 500: folder 404 vanished',
      'assertive',
    )
    expect(deps.playErrorSound).toHaveBeenCalled()
    expect(road.state.startupComplete).toBe(true)
  })

  it('opens the saved mailbox for a product account with inboxes but no session', async () => {
    const store = fakeStore({ corvellaAccount: { email: 'a@b.c' }, accounts: [{ sessionId: '' }] })
    store.checkAuthStatus = vi.fn(async () => {
      throw new Error('HTTP 404: none')
    })
    store.openDefaultMailbox = vi.fn(() => new Promise<never>(() => undefined))
    const { road, deps } = setUp(store)
    await runToEnd(road)
    expect(store.openDefaultMailbox).toHaveBeenCalled()
    expect(deps.console.warn).toHaveBeenCalledWith('[Corvella] Mailbox restore incomplete:', 'Saved mailbox restore timed out')
    expect(store.resetMailboxLoadingState).toHaveBeenCalled()
  })

  it('rotates the loading text and stays on the last one', async () => {
    const store = fakeStore()
    store.checkAuthStatus = vi.fn(() => new Promise<never>(() => undefined))
    const { road } = setUp(store)
    await road.runMount()
    expect(road.loadingText.value).toBe('Starting up…')
    await vi.advanceTimersByTimeAsync(7_500)
    expect(road.loadingText.value).toBe('Almost ready…')
    await vi.advanceTimersByTimeAsync(2_500)
    expect(road.loadingText.value).toBe('Almost ready…')
    road.stop()
  })
})

describe('corner start-up status', () => {
  it('shows while the road runs, not while initialising, and goes with an active session', async () => {
    const store = fakeStore()
    let finishRestore = () => undefined as void
    store.checkAuthStatus = vi.fn(() => new Promise<void>((resolve) => (finishRestore = resolve)))
    const { road } = setUp(store)
    expect(road.showBackgroundSpinner.value).toBe(false)
    await road.runMount()
    expect(road.showBackgroundSpinner.value).toBe(true)
    store.isAuthenticated = true
    expect(road.showBackgroundSpinner.value).toBe(false)
    finishRestore()
    road.stop()
  })

  it.each([
    ['the back end still starting', true, true],
    ['the back end started', false, false],
  ])('after a first start with %s: shown %s', async (_name, starting, shown) => {
    const sidecarStarting = ref(starting)
    const store = fakeStore()
    const { road } = setUp(store, [{ ready: true, hasCredentials: false }], {
      sidecarStartupInProgress: () => sidecarStarting.value,
    })
    await runToEnd(road)
    expect(road.showSignIn.value).toBe(true)
    expect(road.showBackgroundSpinner.value).toBe(shown)
    sidecarStarting.value = false
    expect(road.showBackgroundSpinner.value).toBe(false)
  })
})
