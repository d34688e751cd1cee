import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { AccountApiError } from '~/account/accountApi'
import { createCredentials, type KeyValueFile, type ProductAccountSession } from './credentials'
import { configureEmailStoreDeps, useEmailStore } from './emailStore'
import { ADA, BOB } from './emailStoreTestSetup'
import { ACCOUNT_REMOVED_TEXT, type ProductAccountClient } from './productAccount'
import type { ApiOptions } from './sessions'

vi.mock('../accessibility/announcer', () => ({ announceToScreenReader: vi.fn() }))

function session(token: string, email = 'ada@example.org'): ProductAccountSession {
  return { token, sessionId: `sid-${token}`, expiresAt: '2030-01-01T00:00:00Z', account: { email, fullName: 'Ada' } }
}

// The shell's secure store and the flags file, in memory.
function storedCredentials(seed: { vault?: unknown; flags?: Record<string, unknown> } = {}) {
  const namespaces = new Map<string, string>()
  if (seed.vault) namespaces.set('session', JSON.stringify(seed.vault))
  const flags = new Map<string, unknown>(Object.entries(seed.flags ?? {}))
  const file: KeyValueFile = {
    get: async <T,>(key: string) => flags.get(key) as T | undefined,
    set: async (key, value) => void flags.set(key, value),
    delete: async (key) => flags.delete(key),
    save: async () => {},
  }
  const credentials = createCredentials({
    invokeCommand: (async (command: string, args: Record<string, unknown> = {}) => {
      const namespace = String(args.namespace)
      if (command === 'read_secure_store') return namespaces.get(namespace) ?? null
      if (command === 'write_secure_store') namespaces.set(namespace, String(args.json))
      if (command === 'delete_secure_store') namespaces.delete(namespace)
      return null
    }) as never,
    openStoreFile: async () => file,
    localStorage: null,
    console: { warn: () => {}, error: () => {} },
  })
  const vault = () => JSON.parse(namespaces.get('session') ?? '{}') as { account?: ProductAccountSession }
  return { credentials, flags, vault }
}

type Client = { [K in keyof ProductAccountClient]: ReturnType<typeof vi.fn> }

function fakeClient(): Client {
  return {
    appAuthMe: vi.fn(async (token: string) => session(token)),
    appAuthLookup: vi.fn(async () => ({ exists: true })),
    appAuthLogin: vi.fn(async () => session('tok-login')),
    appAuthLoginFromMailSession: vi.fn(async () => session('tok-sso')),
    appAuthRegister: vi.fn(async () => ({ success: true })),
    appAuthCompleteOnboarding: vi.fn(async (token: string) => session(token)),
    appAuthLogout: vi.fn(async () => undefined),
    appAuthChangeAssociatedEmail: vi.fn(async (token: string) => session(token, 'new@example.org')),
    appAuthChangePassword: vi.fn(async () => ({ message: 'Your password was updated.' })),
    appAuthSaveCalendarSettings: vi.fn(async (token: string) => session(token)),
  }
}

function setUp(seed: Parameters<typeof storedCredentials>[0] = {}) {
  const { credentials, flags, vault } = storedCredentials(seed)
  const client = fakeClient()
  const calls: string[] = []
  let access: () => unknown = () => ({ access: true })
  let routes: (path: string, options: ApiOptions) => unknown = () => undefined
  let mailToken: string | null = 'mail-tok'
  const wiped = { cache: 0, contacts: 0, invites: 0, attachments: 0, registry: 0, mailAuth: 0 }
  configureEmailStoreDeps({
    api: (async (path: string, options: ApiOptions = {}) => {
      calls.push(`${options.method ?? 'GET'} ${path} ${options.authToken === undefined ? '-' : String(options.authToken)}`)
      if (path === '/client-sync/access') return access()
      if (path === '/sidecar/auth/logout' || path === '/sidecar/auth/purge-local-data') return {}
      const answer = routes(path, options)
      if (answer !== undefined) return answer
      throw new Error(`HTTP 404: ${path}`)
    }) as never,
    registry: { load: async () => ({}) as never, save: async () => {}, clear: async () => void wiped.registry++ },
    auth: {
      getMailToken: () => mailToken,
      setMailToken: (next) => void (mailToken = next),
      setMailProvider: () => {},
      getMailProvider: () => 'gmail',
      clearMailAuth: () => {
        wiped.mailAuth++
        mailToken = null
      },
    },
    storage: null,
    account: {
      client: client as unknown as ProductAccountClient,
      accountState: credentials,
      clearMailCache: async () => void wiped.cache++,
      clearStoredContacts: () => void wiped.contacts++,
      clearInviteResponses: () => void wiped.invites++,
      clearAttachmentResults: () => void wiped.attachments++,
      locale: () => 'en-GB',
      timezone: () => 'Europe/London',
    },
  })
  const store = useEmailStore()
  return {
    store,
    client,
    credentials,
    flags,
    vault,
    calls,
    wiped,
    answerAccess: (next: () => unknown) => void (access = next),
    answerRoutes: (next: typeof routes) => void (routes = next),
    mailToken: () => mailToken,
    signInMail: (inboxes = [ADA]) => {
      store.accounts = inboxes.map((inbox) => ({ ...inbox }))
      store.activeAccountId = inboxes[0]!.id
      store.userEmail = inboxes[0]!.userEmail
      store.isAuthenticated = true
      mailToken = 'mail-tok'
    },
  }
}

beforeEach(() => {
  setActivePinia(createPinia())
  for (const level of ['debug', 'info', 'warn'] as const) vi.spyOn(console, level).mockImplementation(() => {})
})

afterEach(() => {
  configureEmailStoreDeps(null)
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('start-up restore', () => {
  it.each([
    ['a 401 ends it', new AccountApiError('Not authenticated.', 401), false],
    ['an offline start keeps it', new TypeError('Load failed'), true],
    ['a 503 keeps it', new AccountApiError('The service is down.', 503), true],
    ['a time-out keeps it', new Error('Corvella account request timed out. Check your internet connection and try again.'), true],
  ])('a stored session whose check fails: %s', async (_name, failure, kept) => {
    const stored = session('tok-stored')
    const { store, client, credentials, flags, vault } = setUp({ vault: { account: stored }, flags: { locked: true, required: true } })
    await credentials.hydrateAccountState()
    client.appAuthMe.mockRejectedValueOnce(failure)
    await expect(store.hydrateCorvellaAccountState()).resolves.toBe(true)
    expect(store.corvellaAccount?.token ?? null).toBe(kept ? 'tok-stored' : null)
    expect(vault().account?.token ?? null).toBe(kept ? 'tok-stored' : null)
    expect([store.corvellaAccountLocked, store.corvellaAccountGateRequired]).toEqual([false, false])
    expect([flags.get('locked'), flags.get('required')]).toEqual([false, false])
  })

  it('stores the fresh answer of a check that passes', async () => {
    const { store, client, credentials, vault } = setUp({ vault: { account: session('tok-stored') } })
    await credentials.hydrateAccountState()
    client.appAuthMe.mockResolvedValueOnce({ ...session('tok-stored'), account: { email: 'ada@example.org', fullName: 'Ada Lovelace' } })
    await store.hydrateCorvellaAccountState()
    expect(store.corvellaAccount?.account.fullName).toBe('Ada Lovelace')
    expect(vault().account?.account.fullName).toBe('Ada Lovelace')
  })

  it.each([
    [{ locked: true }, false, true],
    [{ required: true }, false, true],
    [{}, false, false],
  ])('without a stored session, flags %j end locked %s, required %s', async (stored, locked, required) => {
    const { store, client, credentials, flags } = setUp({ flags: stored })
    await credentials.hydrateAccountState()
    await store.hydrateCorvellaAccountState()
    expect(client.appAuthMe).not.toHaveBeenCalled()
    expect(store.corvellaAccount).toBeNull()
    expect([store.corvellaAccountLocked, store.corvellaAccountGateRequired]).toEqual([locked, required])
    expect([flags.get('locked'), flags.get('required')]).toEqual([locked, required])
  })
})

describe('registration', () => {
  const details = { email: 'ada@example.org', password: 'correct horse', demographics: { gender: 'female', birthday: '1990-12-10' } }

  it('sends the mailbox context with the details', async () => {
    const { store, client } = setUp()
    store.accounts = [{ ...ADA }, { ...BOB }]
    store.activeAccountId = BOB.id
    await store.registerCorvellaAccount(details)
    expect(client.appAuthRegister).toHaveBeenCalledWith({
      ...details,
      primaryMailboxEmail: 'bob@example.org',
      primaryMailboxProvider: 'gmail',
      locale: 'en-GB',
      timezone: 'Europe/London',
      onboarding: { savedInboxCount: 2, currentMailboxId: BOB.id },
    })
    // Only "success": signed in with the same details.
    expect(client.appAuthLogin).toHaveBeenCalledWith({ email: details.email, password: details.password })
    expect(store.statusMessage).toBe('Corvella account created.')
  })

  it('signs in with the same password when the address already has an account', async () => {
    const { store, client, vault } = setUp()
    client.appAuthRegister.mockRejectedValueOnce(new AccountApiError('An account with this email already exists.', 409))
    const signedIn = await store.registerCorvellaAccount(details)
    expect(signedIn?.token).toBe('tok-login')
    expect(client.appAuthLogin).toHaveBeenCalledWith({ email: details.email, password: details.password })
    expect([store.statusMessage, store.statusTone]).toEqual(['Signed in to Corvella.', 'success'])
    expect(vault().account?.token).toBe('tok-login')
    expect(store.corvellaAccountAuthLoading).toBe(false)
  })

  it.each([
    [{ requiresEmailVerification: true, email: 'ada@example.org' }, 'Check your email for a verification code.', 'Check your email to verify your Corvella account.'],
    [{ requiresEmailVerification: true, email: 'ada@example.org', message: 'Code sent.' }, 'Code sent.', 'Code sent.'],
  ])('a reply %j waits for verification', async (reply, pendingMessage, status) => {
    const { store, client } = setUp()
    client.appAuthRegister.mockResolvedValueOnce(reply)
    await expect(store.registerCorvellaAccount(details)).resolves.toBeNull()
    expect(store.corvellaEmailVerificationPending).toEqual({ email: 'ada@example.org', message: pendingMessage })
    expect([store.statusMessage, store.statusTone]).toEqual([status, 'info'])
    store.cancelCorvellaEmailVerification()
    expect(store.corvellaEmailVerificationPending).toBeNull()
  })

  it('shows the failures it cannot handle', async () => {
    const { store, client } = setUp()
    client.appAuthRegister.mockResolvedValueOnce({ requiresEmailVerification: true })
    await expect(store.registerCorvellaAccount(details)).resolves.toBeNull()
    expect(store.statusMessage).toBe('Unexpected server response while creating your account. Try again or update the app.')
    client.appAuthRegister.mockRejectedValueOnce(new AccountApiError('body.password: Use at least 8 characters.', 422))
    await expect(store.registerCorvellaAccount(details)).rejects.toThrow()
    expect(store.statusMessage).toBe('Could not create Corvella account: body.password: Use at least 8 characters.')
  })
})

describe('sign-out and expiry', () => {
  it.each([
    ['two inboxes lock the mailboxes', [ADA, BOB], true],
    ['no inbox locks nothing', [], false],
  ])('%s', async (_name, inboxes, locked) => {
    const { store, client, calls, flags, vault } = setUp()
    if (inboxes.length > 0) setUpInboxes(store, inboxes)
    await store.setCorvellaAccountState(session('tok-a'))
    await store.logoutCorvellaAccount()
    expect(client.appAuthLogout).toHaveBeenCalledWith('tok-a')
    expect(calls).toContain(`POST /sidecar/auth/logout -`)
    expect(store.corvellaAccount).toBeNull()
    expect(vault().account).toBeUndefined()
    expect([store.corvellaAccountLocked, flags.get('locked')]).toEqual([locked, locked])
    expect(store.lockedInboxCount).toBe(locked ? 2 : 0)
    expect(store.isAuthenticated).toBe(false)
    expect(store.statusMessage).toBe('Logged out and returned to the welcome page.')
  })

  it('keeps the inboxes locked until the account signs in, then restores the active one', async () => {
    const { store, calls, answerRoutes, mailToken } = setUp()
    const inboxes = [ADA, BOB].map((inbox, i) => ({ ...inbox, sessionId: `sid-${i}` }))
    setUpInboxes(store, inboxes)
    await store.setCorvellaAccountState(session('tok-a'))
    await store.logoutCorvellaAccount()
    expect(store.corvellaAccountLocked).toBe(true)
    expect(store.accounts.map((inbox) => [inbox.id, inbox.sessionId, inbox.token])).toEqual([
      [ADA.id, 'sid-0', undefined],
      [BOB.id, 'sid-1', undefined],
    ])
    expect(calls.filter((call) => call.startsWith('DELETE'))).toEqual([])

    calls.length = 0
    const locked = 'Sign in to Corvella to open your inboxes.'
    await expect(store.openAccountSession(ADA.id)).rejects.toThrow(locked)
    await expect(store.switchToAccountBySessionId('sid-1')).rejects.toThrow(locked)
    await expect(store.tryRestorePersistedMailboxSession()).resolves.toBe(false)
    await store.switchToAccount(BOB.id).catch(() => {})
    await store.loadMessages('inbox').catch(() => {})
    await store.refreshMessages().catch(() => {})
    expect(calls).toEqual([])
    expect(store.isAuthenticated).toBe(false)
    expect(mailToken()).toBeNull()

    answerRoutes((path, options) => {
      if (path === '/sidecar/auth/restore') return { token: 'ada-new', session_id: JSON.parse(String(options.body)).session_id }
      if (path.startsWith('/sidecar/auth/switch/sid-0')) {
        return { token: 'ada-new', user_email: ADA.userEmail, provider: 'gmail', session_id: 'sid-0' }
      }
      return undefined
    })
    await store.loginCorvellaAccount({ email: 'ada@example.org', password: 'pw' })
    expect(store.corvellaAccountLocked).toBe(false)
    await vi.waitFor(() => expect(store.isAuthenticated).toBe(true))
    expect([store.activeAccountId, mailToken()]).toEqual([ADA.id, 'ada-new'])
    expect(calls).toContain('POST /sidecar/auth/restore null')
    expect(store.accounts).toHaveLength(2)
  })

  it('forgets the session when the service says it ended', async () => {
    const { store, vault } = setUp()
    await store.setCorvellaAccountState(session('tok-a'), { locked: true, required: true })
    store.showCorvellaAccountOnboarding = true
    await store.invalidateCorvellaAccountSession()
    expect([store.corvellaAccount, store.corvellaAccountLocked, store.corvellaAccountGateRequired, store.showCorvellaAccountOnboarding]).toEqual([null, false, false, false])
    expect(vault().account).toBeUndefined()
  })
})

function setUpInboxes(store: ReturnType<typeof useEmailStore>, inboxes: typeof ADA[]) {
  store.accounts = inboxes.map((inbox) => ({ ...inbox }))
  store.activeAccountId = inboxes[0]!.id
  store.isAuthenticated = true
}

describe('access checks', () => {
  it.each([
    'HTTP 401: {"detail":"This Corvella account was deleted from the admin dashboard. Local data must be cleared."}',
    'HTTP 401: {"detail":"This device was signed out of your Corvella account. Local data must be cleared; sign in again to continue."}',
    'HTTP 401: {"detail":"Sign in again to continue."}',
  ])('a revocation answer wipes what the device keeps: %s', async (text) => {
    const setup = setUp()
    const { store, wiped, calls, vault, flags } = setup
    setup.signInMail([ADA, BOB])
    await store.setCorvellaAccountState(null, { locked: false, required: true })
    setup.answerAccess(() => {
      throw new Error(text)
    })
    await expect(store.ensureCorvellaAccountAccess({ force: true })).resolves.toBe(false)
    expect(calls).toEqual(['GET /client-sync/access mail-tok', 'POST /sidecar/auth/purge-local-data null'])
    expect(wiped).toEqual({ cache: 1, contacts: 1, invites: 1, attachments: 1, registry: 1, mailAuth: expect.any(Number) })
    expect(wiped.mailAuth).toBeGreaterThan(0)
    expect(store.accounts).toEqual([])
    expect([store.activeAccountId, store.isAuthenticated, store.corvellaAccount]).toEqual([null, false, null])
    expect(vault().account).toBeUndefined()
    expect([flags.get('locked'), flags.get('required')]).toEqual([false, false])
    expect([store.statusMessage, store.statusTone]).toEqual([ACCOUNT_REMOVED_TEXT, 'warning'])
  })

  it.each([
    ['a 401 without the phrases', 'HTTP 401: {"detail":"Not authenticated."}'],
    ['the phrases without a 401', 'HTTP 403: {"detail":"Local data must be cleared."}'],
    ['an unreachable service', 'HTTP 503: {"detail":"The Corvella account service cannot be reached right now."}'],
  ])('%s changes nothing', async (_name, text) => {
    const setup = setUp()
    setup.signInMail([ADA, BOB])
    setup.answerAccess(() => {
      throw new Error(text)
    })
    await expect(setup.store.ensureCorvellaAccountAccess({ force: true })).resolves.toBe(true)
    expect(setup.store.accounts).toHaveLength(2)
    expect(setup.wiped).toEqual({ cache: 0, contacts: 0, invites: 0, attachments: 0, registry: 0, mailAuth: 0 })
  })

  it('remembers a passed check for 15 s and shares a running one', async () => {
    vi.useFakeTimers()
    const setup = setUp()
    setup.signInMail()
    await setup.store.setCorvellaAccountState(session('tok-a'))
    await Promise.all([setup.store.ensureCorvellaAccountAccess(), setup.store.ensureCorvellaAccountAccess()])
    expect(setup.client.appAuthMe).toHaveBeenCalledTimes(1)
    expect(setup.calls.filter((call) => call.startsWith('GET /client-sync/access'))).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(14_000)
    await setup.store.ensureCorvellaAccountAccess()
    expect(setup.client.appAuthMe).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(1_500)
    await setup.store.ensureCorvellaAccountAccess()
    expect(setup.client.appAuthMe).toHaveBeenCalledTimes(2)
    expect(setup.calls.filter((call) => call.startsWith('GET /client-sync/access'))).toHaveLength(2)
  })

  it('drops the account session on a 401 of its check but still lets the mailbox open', async () => {
    const setup = setUp()
    setup.signInMail()
    await setup.store.setCorvellaAccountState(session('tok-a'))
    setup.client.appAuthMe.mockRejectedValueOnce(new AccountApiError('Not authenticated.', 401))
    await expect(setup.store.ensureCorvellaAccountAccess({ force: true })).resolves.toBe(true)
    expect(setup.store.corvellaAccount).toBeNull()
    setup.client.appAuthMe.mockRejectedValueOnce(new TypeError('Load failed'))
    await setup.store.setCorvellaAccountState(session('tok-b'))
    await expect(setup.store.ensureCorvellaAccountAccess({ force: true })).resolves.toBe(true)
    expect(setup.store.corvellaAccount?.token).toBe('tok-b')
  })
})

describe('attach from the mail session', () => {
  it.each([
    ['a 503 status', new AccountApiError('The Corvella account service cannot be reached right now.', 503)],
    ['a text naming 503', new Error('HTTP 503')],
  ])('retries %s after 750 ms, then 1500 ms, up to four attempts', async (_name, failure) => {
    vi.useFakeTimers()
    const setup = setUp()
    setup.signInMail()
    const at: number[] = []
    setup.client.appAuthLoginFromMailSession.mockImplementation(async () => {
      at.push(Date.now())
      throw failure
    })
    const result = setup.store.autoResolveCorvellaAccountOnboarding('Ada@Example.org')
    await vi.advanceTimersByTimeAsync(750 + 1500 + 2250)
    await expect(result).resolves.toBe('failed')
    expect(at.slice(1).map((time, index) => time - at[index]!)).toEqual([750, 1500, 2250])
    expect(setup.client.appAuthLookup).toHaveBeenCalledWith({ email: 'ada@example.org' })
    expect(setup.store.statusMessage).toBe(`Corvella sign-in failed: ${failure.message}`)
  })

  it.each([
    ['attaches', async () => session('tok-sso'), 'attached', 1],
    ['a missing account', async () => Promise.reject(new AccountApiError('No Corvella account exists for this mailbox. Create an account first.', 404)), 'missing', 1],
    ['an inbox that cannot prove its address', async () => Promise.reject(new AccountApiError('This inbox cannot prove its address to Corvella. Sign in to your Corvella account with your password.', 409)), 'failed', 1],
  ])('%s', async (_name, answer, result, attempts) => {
    const setup = setUp()
    setup.signInMail()
    setup.store.corvellaAccountGateRequired = true
    setup.store.showCorvellaAccountOnboarding = true
    setup.client.appAuthLoginFromMailSession.mockImplementation(answer)
    await expect(setup.store.autoResolveCorvellaAccountOnboarding(null, { authBearer: 'bearer-tok' })).resolves.toBe(result)
    expect(setup.client.appAuthLoginFromMailSession).toHaveBeenCalledTimes(attempts)
    expect(setup.client.appAuthLoginFromMailSession).toHaveBeenCalledWith('bearer-tok')
    if (result === 'attached') {
      expect([setup.store.corvellaAccount?.token, setup.store.corvellaAccountGateRequired, setup.store.showCorvellaAccountOnboarding]).toEqual(['tok-sso', false, false])
      expect(setup.store.statusMessage).toBe('Signed in to Corvella.')
    }
  })

  it.each([
    ['asked for, it says how it went', {}, 'Corvella SSO sign-in failed: This inbox cannot prove its address.', 'Signed in to Corvella with SSO.'],
    ['quiet, it leaves the status line as it was', { quiet: true }, 'Showing results for garden', 'Showing results for garden'],
  ])('an SSO sign-in %s', async (_name, options, afterFailure, afterSuccess) => {
    const setup = setUp()
    setup.signInMail()
    setup.store.showStatus('Showing results for garden', 'info')
    setup.client.appAuthLoginFromMailSession.mockRejectedValueOnce(new AccountApiError('This inbox cannot prove its address.', 409))
    await expect(setup.store.loginCorvellaAccountWithSso(options)).rejects.toThrow('This inbox cannot prove its address.')
    expect(setup.store.statusMessage).toBe(afterFailure)
    setup.store.showStatus('Showing results for garden', 'info')
    await expect(setup.store.loginCorvellaAccountWithSso(options)).resolves.toMatchObject({ token: 'tok-sso' })
    expect(setup.store.statusMessage).toBe(afterSuccess)
  })

  it('opens the onboarding after a mailbox sign-in when the address has no account', async () => {
    const setup = setUp()
    setup.signInMail()
    setup.client.appAuthLookup.mockResolvedValue({ exists: false })
    await expect(setup.store.decideCorvellaAccountOnboarding('ada@example.org')).resolves.toBe(true)
    expect([setup.store.showCorvellaAccountOnboarding, setup.store.corvellaAccountOnboardingMode, setup.store.corvellaAccountGateRequired]).toEqual([true, 'register', true])
    expect(setup.client.appAuthLoginFromMailSession).not.toHaveBeenCalled()
  })
})

describe('onboarding after a failed lookup', () => {
  it('opens a dialog that can be skipped when nothing is known about the address', async () => {
    const setup = setUp()
    setup.signInMail()
    setup.client.appAuthLookup.mockRejectedValue(new TypeError('Load failed'))
    await expect(setup.store.decideCorvellaAccountOnboarding('ada@example.org')).resolves.toBe(false)
    expect([setup.store.showCorvellaAccountOnboarding, setup.store.corvellaAccountGateRequired]).toEqual([true, false])
    setup.store.skipCorvellaAccountOnboarding()
    expect(setup.store.showCorvellaAccountOnboarding).toBe(false)
  })
})

describe("the account's code, before and once it has come", () => {
  it.each([
    ['skip', (store: ReturnType<typeof useEmailStore>) => store.skipCorvellaAccountOnboarding(), [false, null]],
    ['close', (store: ReturnType<typeof useEmailStore>) => store.closeCorvellaAccountOnboarding(), [false, { email: 'ada@example.org', message: 'Code sent.' }]],
    ['cancel the verification', (store: ReturnType<typeof useEmailStore>) => store.cancelCorvellaEmailVerification(), [true, null]],
  ])('not yet come: %s still acts', async (_name, press, expected) => {
    const { store } = setUp()
    store.showCorvellaAccountOnboarding = true
    store.corvellaEmailVerificationPending = { email: 'ada@example.org', message: 'Code sent.' }
    press(store)
    await vi.waitFor(() => expect([store.showCorvellaAccountOnboarding, store.corvellaEmailVerificationPending]).toEqual(expected))
  })

  it('loaded ahead, as the sign-in view does, a sign-in is busy from the press itself', async () => {
    const { store } = setUp()
    await store.loadProductAccount()
    const signingIn = store.loginCorvellaAccount({ email: 'ada@example.org', password: 'correct horse' })
    expect(store.corvellaAccountAuthLoading).toBe(true)
    await signingIn
    expect(store.corvellaAccountAuthLoading).toBe(false)
  })
})

describe('a new account goes on to its details', () => {
  const withOnboarding = (completed: boolean) => ({ ...session('tok-new'), account: { email: 'ada@example.org', onboarding: { completed } } })

  it.each([
    ['made in the dialog, details not yet saved: the dialog asks for them', { shown: true, mode: 'register' }, false, [true, 'complete']],
    ['made in the dialog, details saved already: the dialog closes', { shown: true, mode: 'register' }, true, [false, 'register']],
    ['signed in from the dialog to an account that exists: it closes', { shown: true, mode: 'login' }, false, [false, 'register']],
    ['signed in with no dialog open: none opens', { shown: false, mode: 'register' }, false, [false, 'register']],
  ] as const)('%s', async (_name, dialog, completed, expected) => {
    const { store } = setUp()
    store.showCorvellaAccountOnboarding = dialog.shown
    store.corvellaAccountOnboardingMode = dialog.mode
    await store.completeCorvellaAccountSignIn(withOnboarding(completed))
    expect([store.showCorvellaAccountOnboarding, store.corvellaAccountOnboardingMode]).toEqual(expected)
    expect(store.corvellaAccount?.token).toBe('tok-new')
  })

  it('saving the details tells the service, which marks onboarding completed, and closes the dialog', async () => {
    const { store, client } = setUp()
    client.appAuthCompleteOnboarding.mockImplementation(async (token: string) => ({ ...withOnboarding(true), token }))
    store.showCorvellaAccountOnboarding = true
    await store.completeCorvellaAccountSignIn(withOnboarding(false))
    await store.completeCorvellaAccountOnboarding({ gender: 'Woman', birthday: '1990-03-07' })
    expect(client.appAuthCompleteOnboarding).toHaveBeenCalledWith('tok-new', expect.objectContaining({ demographics: { gender: 'Woman', birthday: '1990-03-07' } }))
    expect([store.showCorvellaAccountOnboarding, store.corvellaAccountOnboardingMode, store.statusMessage]).toEqual([false, 'register', 'Corvella onboarding saved.'])
  })
})
