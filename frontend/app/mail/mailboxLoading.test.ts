import { reactive } from 'vue'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createEmailState, type EmailState } from './emailStore'
import { emptyInboxRegistry } from './inboxRegistry'
import { createMailboxLoading, type LoadingService } from './mailboxLoading'
import type { InboxAccount } from './records'
import { createSessionActions, type ApiOptions } from './sessions'

type Route = (options: ApiOptions) => unknown

let state: EmailState
let mailToken: string | null
let statuses: [string, string | undefined][]
let calls: string[]
let cached: Record<string, unknown>
let fresh: boolean
let hydrated: string[]
let progressTexts: string[]
let preloaded: string[][]

function fakeService(): LoadingService {
  return {
    resetRuntimeState: () => {},
    hydrateMailbox: ((folder: string) => {
      hydrated.push(folder)
      return {}
    }) as never,
    restoreMailboxFromCache: (async (folder: string) => cached[folder] ?? null) as never,
    isCurrentContextFresh: async () => fresh,
    preloadCommonFolders: (async (options: { folders: string[]; onProgress: (p: Record<string, unknown>) => void }) => {
      const total = options.folders.length
      preloaded.push([...options.folders])
      options.folders.forEach((folder, index) => {
        options.onProgress({ folder, status: 'starting', completedFolders: index, totalFolders: total })
        progressTexts.push(state.startupPreloadMessage)
        options.onProgress({ folder, status: 'completed', completedFolders: index + 1, totalFolders: total, resultSizeEstimate: 3 })
        progressTexts.push(state.startupPreloadMessage)
      })
      return {}
    }) as never,
    loadLabels: async () => [],
    loadProfile: async () => ({ email: '', messages_total: 0, threads_total: 0, history_id: '' }),
    labels: [],
  }
}

function setUp(routes: Record<string, Route>) {
  const api = vi.fn(async (path: string, options: ApiOptions = {}) => {
    const key = `${options.method ?? 'GET'} ${path}`
    calls.push(`${key}${options.authToken === undefined ? '' : ` [${options.authToken ?? 'no bearer'}]`}`)
    const route = routes[key] ?? routes[`${options.method ?? 'GET'} ${path.split('?')[0]}`]
    if (!route) throw new Error(`HTTP 404: ${key}`)
    return route(options)
  })
  const auth = {
    getMailToken: () => mailToken,
    setMailToken: (token: string | null) => {
      mailToken = token
    },
    setMailProvider: () => {},
    getMailProvider: () => 'gmail',
    clearMailAuth: () => {
      mailToken = null
    },
  }
  const showStatus = (message: string, tone?: string) => statuses.push([message, tone])
  let loading: ReturnType<typeof createMailboxLoading> | null = null
  const sessions = createSessionActions({
    state,
    api: api as never,
    registry: { load: async () => emptyInboxRegistry(), save: async () => {}, clear: async () => {} },
    auth,
    storage: null,
    showStatus,
    resetMailboxView: (folder) => loading!.resetMailboxView(folder),
    showMailbox: (folder, mailbox) => loading!.showMailbox(folder, mailbox),
    forgetInbox: () => {},
    startPreload: () => loading!.preloadStartupMailbox(),
    stopPreload: () => loading!.stopPreload(),
  })
  loading = createMailboxLoading({ state, api: api as never, service: fakeService, sessions, auth, storage: null, showStatus })
  return loading
}

function inbox(fields: Partial<InboxAccount> = {}): InboxAccount {
  return { id: 'gmail:ada@example.org', userEmail: 'ada@example.org', provider: 'gmail', addedAt: '', lastUsedAt: '', displayOrder: 0, ...fields }
}

const ROWS = [{ id: 'm1', subject: 'Hello' }]

beforeEach(() => {
  state = reactive(createEmailState()) as EmailState
  mailToken = null
  statuses = []
  calls = []
  cached = {}
  fresh = false
  hydrated = []
  progressTexts = []
  preloaded = []
  vi.spyOn(console, 'debug').mockImplementation(() => {})
})

describe('checkAuthStatus', () => {
  it('repeats a refused bootstrap without bearer token, then restores the session', async () => {
    mailToken = 'stale'
    const loading = setUp({
      'POST /sidecar/auth/bootstrap': () => ({ authenticated: false }),
      'POST /sidecar/auth/restore': () => ({ token: 't-new', user_email: 'ada@example.org', session_id: 's-ada' }),
      'GET /sidecar/auth/accounts': () => ({ accounts: [{ user_email: 'ada@example.org', provider: 'gmail', session_id: 's-ada' }] }),
    })
    const reply = await loading.checkAuthStatus()
    expect(calls.slice(0, 3)).toEqual([
      'POST /sidecar/auth/bootstrap [stale]',
      'POST /sidecar/auth/bootstrap [no bearer]',
      'POST /sidecar/auth/restore [no bearer]',
    ])
    expect(reply).toMatchObject({ authenticated: true, provider: 'gmail', user_email: 'ada@example.org' })
    expect(state.isAuthenticated).toBe(true)
    expect(state.userEmail).toBe('ada@example.org')
    expect(state.accounts.map((a) => a.sessionId)).toEqual(['s-ada'])
    expect(mailToken).toBe('t-new')
  })

  it.each([
    ['HTTP 401: Unauthorized', []],
    ['HTTP 404: Not Found', []],
    ['Failed to fetch', []],
    ['Sidecar not ready yet', []],
    ['HTTP 500: upstream said 404', [['Failed to check auth status: HTTP 500: upstream said 404', 'error']]],
  ])('a failing check with "%s" shows %j', async (message, shown) => {
    const loading = setUp({
      'POST /sidecar/auth/bootstrap': () => {
        throw new Error(message)
      },
    })
    await expect(loading.checkAuthStatus()).rejects.toThrow(message)
    expect(statuses).toEqual(shown)
    expect(state.isAuthenticated).toBe(false)
  })
})

describe('loading an inbox folder', () => {
  const cacheKey = `acct:${encodeURIComponent('gmail:ada@example.org')}:inbox`

  it.each([
    ['a fresh cached folder is not fetched again', true, []],
    ['a stale cached folder is shown and refreshed in the background', false, ['GET /sidecar/auth/accounts/s-ada/mailbox']],
  ])('%s', async (_name, isFresh, network) => {
    cached[cacheKey] = { messages: ROWS, resultSizeEstimate: 1, profile: null, labels: [] }
    fresh = isFresh
    state.accounts = [inbox({ sessionId: 's-ada' })]
    state.activeAccountId = 'gmail:ada@example.org'
    mailToken = 't-ada'
    const loading = setUp({ 'GET /sidecar/auth/accounts/s-ada/mailbox': () => ({ mailbox: { messages: ROWS, labels: [] } }) })
    await loading.loadInboxFolder(state.accounts[0]!, 'inbox', { skipNetworkIfFresh: true })
    expect(state.loadedMailboxKey).toBe('account:gmail:ada@example.org:inbox')
    await vi.waitFor(() => expect(calls.map((c) => c.split('?')[0])).toEqual(network))
    await vi.waitFor(() => expect(hydrated).toEqual(isFresh ? [] : [cacheKey]))
  })

  it("lists an inbox with its own token on its own routes, never bootstrap, keeping an empty reply as the last resort", async () => {
    const bob = inbox({ id: 'gmail:bob@example.org', userEmail: 'bob@example.org', token: 't-bob', sessionId: 's-bob' })
    state.accounts = [inbox({ token: 't-ada', sessionId: 's-ada' }), bob]
    state.activeAccountId = 'gmail:ada@example.org'
    mailToken = 't-ada'
    const loading = setUp({
      'GET /sidecar/auth/accounts/s-bob/mailbox': () => ({ mailbox: { profile: null, labels: [], messages: [], resultSizeEstimate: 0 } }),
    })
    const reply = await loading.fetchInboxMailbox(bob, 'inbox')
    expect(calls.map((c) => c.replace(/\?[^ ]*/, ''))).toEqual([
      'GET /sidecar/auth/accounts/s-bob/mailbox [t-bob]',
      'GET /sidecar/auth/accounts/s-bob/messages [t-bob]',
    ])
    expect(reply.mailbox?.messages).toEqual([])
    expect([state.activeAccountId, mailToken]).toEqual(['gmail:ada@example.org', 't-ada'])
  })

  it('lists a token-less inbox through its session messages with a made-up profile, after restoring its own session', async () => {
    state.accounts = [inbox({ sessionId: 's-ada' })]
    const loading = setUp({
      'POST /sidecar/auth/restore': () => ({ token: 't-ada-new', session_id: 's-ada' }),
      'GET /sidecar/auth/accounts/s-ada/messages': () => ({ messages: ROWS, resultSizeEstimate: 0, nextPageToken: null }),
    })
    const reply = await loading.fetchInboxMailbox(state.accounts[0]!, 'inbox')
    expect(calls[0]).toBe('POST /sidecar/auth/restore [no bearer]')
    expect(calls.at(-1)).toBe('GET /sidecar/auth/accounts/s-ada/messages?context_type=folder&folder=inbox&query=&max_results=25 [t-ada-new]')
    expect(reply.mailbox?.profile).toEqual({ email: 'ada@example.org', messages_total: 1, threads_total: 1, history_id: 's-ada' })
  })
})

describe('preloadStartupMailbox', () => {
  it('names each folder as it loads and ends with opening the mailbox', async () => {
    state.isAuthenticated = true
    const loading = setUp({})
    await loading.preloadStartupMailbox()
    expect(progressTexts.slice(0, 3)).toEqual(['Loading Inbox (1/8)...', 'Loaded Inbox. Continuing...', 'Loading Sent (2/8)...'])
    expect(progressTexts.at(-1)).toBe('Opening your mailbox...')
    expect(state.startupPreloading).toBe(false)
    expect(state.folderEstimates.trash).toBe(3)
  })

  it('preloads the active inbox under the keys its views read, and a second inbox on its own', async () => {
    state.isAuthenticated = true
    const ada = inbox()
    const bob = inbox({ id: 'gmail:bob@example.org', userEmail: 'bob@example.org' })
    state.accounts = [ada, bob]
    state.activeAccountId = ada.id
    const loading = setUp({})
    await loading.preloadStartupMailbox()
    state.activeAccountId = bob.id
    await loading.preloadStartupMailbox()

    const key = (id: string, folder: string) => `acct:${encodeURIComponent(id)}:${folder}`
    expect(preloaded).toHaveLength(2)
    expect(preloaded[0]).toContain(key(ada.id, 'inbox'))
    expect(preloaded[0]!.every((folder) => folder.startsWith(key(ada.id, '')))).toBe(true)
    expect(preloaded[1]!.every((folder) => folder.startsWith(key(bob.id, '')))).toBe(true)
    expect(state.folderEstimates.trash).toBe(3)
    expect(progressTexts[0]).toBe('Loading Inbox (1/8)...')
  })

  it('answers null while signed out', async () => {
    expect(await setUp({}).preloadStartupMailbox()).toBeNull()
  })
})
