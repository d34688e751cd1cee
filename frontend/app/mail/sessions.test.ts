import { reactive } from 'vue'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createEmailState, type EmailState } from './emailStore'
import { emptyInboxRegistry, type InboxRegistryRecord } from './inboxRegistry'
import type { InboxAccount } from './records'
import { createSessionActions, type ApiOptions } from './sessions'

type Route = (options: ApiOptions) => unknown

// A stub back end: "METHOD path" → handler; unknown routes fail like a 404.
function stubBackEnd(routes: Record<string, Route>) {
  const calls: string[] = []
  const api = vi.fn(async (path: string, options: ApiOptions = {}) => {
    const key = `${options.method ?? 'GET'} ${path}`
    calls.push(key)
    const route = routes[key]
    if (!route) throw new Error(`HTTP 404 for ${key}`)
    return route(options)
  })
  return { api, calls }
}

function inbox(email: string, fields: Partial<InboxAccount> = {}): InboxAccount {
  return {
    id: `gmail:${email}`,
    userEmail: email,
    provider: 'gmail',
    addedAt: '2026-01-01T00:00:00.000Z',
    lastUsedAt: '2026-01-01T00:00:00.000Z',
    displayOrder: 0,
    ...fields,
  }
}

let state: EmailState
let saved: InboxRegistryRecord | null
let cleared: boolean
let mailToken: string | null
let statuses: [string, string | undefined][]
let shownFolders: string[]
let preloads: number[]

function setUp(routes: Record<string, Route>, stored: Partial<InboxRegistryRecord> = {}) {
  const backEnd = stubBackEnd(routes)
  const actions = createSessionActions({
    state,
    api: backEnd.api as never,
    registry: {
      load: async () => ({ ...emptyInboxRegistry(), ...stored }),
      save: async (record) => {
        saved = record
      },
      clear: async () => {
        cleared = true
      },
    },
    auth: {
      getMailToken: () => mailToken,
      setMailToken: (token) => {
        mailToken = token
      },
      setMailProvider: () => {},
      clearMailAuth: () => {
        mailToken = null
      },
    },
    storage: null,
    showStatus: (message, tone) => statuses.push([message, tone]),
    resetMailboxView: () => {},
    showMailbox: async (folder) => {
      shownFolders.push(folder)
      return true
    },
    forgetInbox: () => {},
    startPreload: async () => preloads.push(1),
    stopPreload: () => {},
    now: () => '2026-12-16T00:00:00.000Z',
  })
  return { actions, calls: backEnd.calls }
}

const MAILBOX = { profile: null, labels: [], messages: [], nextPageToken: null, resultSizeEstimate: 0, pageSize: 25, cachedAt: 0 }

beforeEach(() => {
  state = reactive(createEmailState()) as EmailState
  saved = null
  cleared = false
  mailToken = null
  statuses = []
  shownFolders = []
  preloads = []
  vi.spyOn(console, 'info').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})

describe('signing in', () => {
  it('keeps the position and addedAt of an inbox already in the list and takes the new session', async () => {
    state.accounts = [inbox('ada@example.org', { sessionId: 's-old' }), inbox('bob@example.org', { displayOrder: 1, sessionId: 's-bob' })]
    const { actions } = setUp({
      'GET /sidecar/auth/accounts': () => ({
        accounts: [
          { user_email: 'ada@example.org', provider: 'gmail', session_id: 's-new' },
          { user_email: 'bob@example.org', provider: 'gmail', session_id: 's-bob' },
        ],
      }),
    })
    await actions.handleLoginSuccess('t-new', 'Ada@Example.org', 'gmail', 's-new', MAILBOX, 'inbox', 25, { connectedAccountSync: 'blocking' })
    expect(state.accounts.map((a) => [a.id, a.displayOrder, a.addedAt, a.sessionId])).toEqual([
      ['gmail:ada@example.org', 0, '2026-01-01T00:00:00.000Z', 's-new'],
      ['gmail:bob@example.org', 1, '2026-01-01T00:00:00.000Z', 's-bob'],
    ])
    expect(state.accounts[0]!.lastUsedAt).toBe('2026-12-16T00:00:00.000Z')
    expect(state.activeAccountId).toBe('gmail:ada@example.org')
    expect(state.isAuthenticated).toBe(true)
    expect(mailToken).toBe('t-new')
    await vi.waitFor(() => expect(preloads).toHaveLength(1))
  })
})

describe('syncing with the back end', () => {
  it('takes exactly the server list, dropping inboxes it does not name', async () => {
    state.accounts = [inbox('ada@example.org'), inbox('gone@example.org', { displayOrder: 1 })]
    const { actions } = setUp({})
    const active = await actions.syncConnectedAccounts({
      accounts: [
        { user_email: 'ada@example.org', provider: 'gmail', session_id: 's-ada' },
        { user_email: 'new@example.org', provider: 'gmail', session_id: 's-new', updated_at: '2026-06-01T00:00:00.000Z' },
      ],
      active_session_id: 's-new',
    })
    expect(active?.id).toBe('gmail:new@example.org')
    expect(state.accounts.map((a) => [a.id, a.sessionId, a.addedAt])).toEqual([
      ['gmail:ada@example.org', 's-ada', '2026-01-01T00:00:00.000Z'],
      ['gmail:new@example.org', 's-new', '2026-06-01T00:00:00.000Z'],
    ])
    expect(saved?.accounts.map((a) => a.id)).toEqual(['gmail:ada@example.org', 'gmail:new@example.org'])
  })

  it("keeps the inbox active here and never copies its token onto the one the back end marks active", async () => {
    mailToken = 't-ada'
    state.accounts = [inbox('ada@example.org', { token: 't-ada', sessionId: 's-ada' }), inbox('bob@example.org', { displayOrder: 1, sessionId: 's-bob' })]
    state.activeAccountId = 'gmail:ada@example.org'
    const { actions } = setUp({})
    const active = await actions.syncConnectedAccounts({
      accounts: [
        { user_email: 'ada@example.org', provider: 'gmail', session_id: 's-ada' },
        { user_email: 'bob@example.org', provider: 'gmail', session_id: 's-bob', is_active: true },
      ],
      active_session_id: 's-bob',
    })
    expect(active?.id).toBe('gmail:ada@example.org')
    expect(state.accounts.map((a) => [a.id, a.token])).toEqual([
      ['gmail:ada@example.org', 't-ada'],
      ['gmail:bob@example.org', undefined],
    ])
  })

  it('keeps saved inboxes when a fresh back end knows no sessions, needing sign-in again', async () => {
    state.accounts = [inbox('ada@example.org', { sessionId: 's-ada', token: 't' })]
    state.activeAccountId = 'gmail:ada@example.org'
    const { actions } = setUp({ 'GET /sidecar/auth/accounts': () => ({ accounts: [], active_session_id: null }) })
    expect(await actions.restorePersistedInboxAccounts()).toBeNull()
    expect(state.accounts.map((a) => a.id)).toEqual(['gmail:ada@example.org'])
    expect(state.accounts[0]!.sessionId).toBeUndefined()
    expect(saved?.accounts).toHaveLength(1)
    expect(await actions.tryRestorePersistedMailboxSession()).toBe(false)
  })

  it('keeps the session just opened when the list comes back empty', async () => {
    state.accounts = [inbox('ada@example.org', { sessionId: 's-ada' }), inbox('bob@example.org', { displayOrder: 1, sessionId: 's-bob' })]
    state.activeAccountId = 'gmail:ada@example.org'
    state.isAuthenticated = true
    const { actions } = setUp({})
    const active = await actions.syncConnectedAccounts({ accounts: [] }, { activeSessionId: 's-ada' })
    expect(active?.id).toBe('gmail:ada@example.org')
    expect(state.accounts.map((a) => a.sessionId)).toEqual(['s-ada', undefined])
    expect(state.isAuthenticated).toBe(true)
  })
})

describe('logging out and removing', () => {
  it.each([
    ['the last inbox', 1, 'DELETE /sidecar/auth/accounts/s%2Fada?log_out=true', 'Logged out', null],
    ['one of two', 2, 'DELETE /sidecar/auth/accounts/s%2Fada', 'Removed ada@example.org.', 'gmail:bob@example.org'],
  ])('logout of %s', async (_name, count, deleteCall, status, nextActive) => {
    state.accounts = [inbox('ada@example.org', { sessionId: 's/ada' }), inbox('bob@example.org', { displayOrder: 1, sessionId: 's-bob', token: 't-bob' })].slice(0, count)
    state.activeAccountId = 'gmail:ada@example.org'
    state.isAuthenticated = true
    const { actions, calls } = setUp({
      [deleteCall]: () => ({}),
      'GET /sidecar/auth/accounts': () => ({ accounts: [{ user_email: 'bob@example.org', provider: 'gmail', session_id: 's-bob' }] }),
    })
    await actions.logout()
    expect(calls[0]).toBe(deleteCall)
    expect(statuses).toEqual([[status, 'info']])
    expect(state.activeAccountId).toBe(nextActive)
    expect(state.accounts.map((a) => a.id)).toEqual(nextActive ? [nextActive] : [])
    expect(shownFolders).toEqual(nextActive ? ['inbox'] : [])
    expect(cleared).toBe(!nextActive)
  })

  it('removes an inbox locally while the back end is down and says so', async () => {
    state.accounts = [inbox('ada@example.org', { sessionId: 's-ada' }), inbox('bob@example.org', { displayOrder: 1, sessionId: 's-bob' })]
    state.activeAccountId = 'gmail:ada@example.org'
    const { actions } = setUp({
      'DELETE /sidecar/auth/accounts/s-bob': () => {
        throw new Error('Failed to fetch')
      },
    })
    await actions.removeAccount('gmail:bob@example.org')
    expect(state.accounts.map((a) => a.id)).toEqual(['gmail:ada@example.org'])
    expect(saved?.accounts.map((a) => a.id)).toEqual(['gmail:ada@example.org'])
    expect(statuses).toEqual([
      ['Removed bob@example.org from this device, but the server disconnect may need another try.', 'warning'],
    ])
  })
})

describe('after a restart', () => {
  it("reopens a saved inbox with its own token, which its session's restore gives through the device cookie", async () => {
    const { actions, calls } = setUp(
      {
        'POST /sidecar/auth/restore': (options) => ({
          token: options.authToken === null && options.body === JSON.stringify({ session_id: 's-ada' }) ? 't-ada-0' : undefined,
          session_id: 's-ada',
        }),
        'POST /sidecar/auth/switch/s-ada?include_mailbox=false': (options) => ({
          token: options.authToken === 't-ada-0' ? 't-ada' : undefined,
          user_email: 'ada@example.org',
          provider: 'gmail',
          session_id: 's-ada',
        }),
      },
      { accounts: [inbox('ada@example.org', { sessionId: 's-ada' })], activeAccountId: 'gmail:ada@example.org' },
    )
    await actions.hydrateStoredAccounts()
    expect(await actions.tryRestorePersistedMailboxSession()).toBe(true)
    expect(calls).toEqual(['POST /sidecar/auth/restore', 'POST /sidecar/auth/switch/s-ada?include_mailbox=false'])
    expect(mailToken).toBe('t-ada')
    expect(state.userEmail).toBe('ada@example.org')
  })

  it('moving the first inbox up answers null and changes nothing', () => {
    state.accounts = [inbox('ada@example.org'), inbox('bob@example.org', { displayOrder: 1 })]
    const { actions } = setUp({})
    expect(actions.moveAccount('gmail:ada@example.org', 'up')).toBeNull()
    expect(actions.moveAccount('gmail:bob@example.org', 'up')).toMatchObject({ position: 1, total: 2 })
    expect(state.accounts.map((a) => a.id)).toEqual(['gmail:bob@example.org', 'gmail:ada@example.org'])
  })
})

describe('a token for an inbox in the background', () => {
  const two = () => [
    inbox('ada@example.org', { token: 't-ada', sessionId: 's-ada' }),
    inbox('bob@example.org', { sessionId: 's-bob', displayOrder: 1 }),
  ]

  it("comes from restoring that inbox's own session, once for callers together, nothing switched or activated", async () => {
    mailToken = 't-ada'
    state.accounts = two()
    state.activeAccountId = 'gmail:ada@example.org'
    const bodies: unknown[] = []
    const { actions, calls } = setUp({
      'POST /sidecar/auth/restore': (options) => {
        bodies.push([options.authToken, JSON.parse(options.body!)])
        return { token: 't-bob', user_email: 'bob@example.org', provider: 'gmail', session_id: 's-bob' }
      },
    })
    const [first, second] = await Promise.all([actions.inboxToken('gmail:bob@example.org'), actions.inboxToken('gmail:bob@example.org')])
    expect([first, second]).toEqual(['t-bob', 't-bob'])
    expect(bodies).toEqual([[null, { session_id: 's-bob' }]])
    expect(await actions.inboxToken('gmail:bob@example.org')).toBe('t-bob')
    expect(await actions.inboxToken('gmail:ada@example.org')).toBe('t-ada')
    expect(calls).toEqual(['POST /sidecar/auth/restore'])
    expect(mailToken).toBe('t-ada')
    expect(state.activeAccountId).toBe('gmail:ada@example.org')
  })

  it.each([
    ['an inbox without session', inbox('bob@example.org', { displayOrder: 1 }), {}, 'That inbox is missing its session. Reconnect it and try again.', []],
    [
      'a session no longer signed in here',
      inbox('bob@example.org', { sessionId: 's-bob', displayOrder: 1 }),
      {
        'POST /sidecar/auth/restore': () => {
          throw new Error('HTTP 401: not signed in')
        },
      },
      "That inbox's session has ended. Sign in to it again.",
      ['POST /sidecar/auth/restore'],
    ],
    [
      "a reply for another inbox's session",
      inbox('bob@example.org', { sessionId: 's-bob', displayOrder: 1 }),
      { 'POST /sidecar/auth/restore': () => ({ token: 't-ada-2', session_id: 's-ada' }) },
      "That inbox's session has ended. Sign in to it again.",
      ['POST /sidecar/auth/restore'],
    ],
  ])('fails clearly for %s', async (_case, bob, routes, message, asked) => {
    mailToken = 't-ada'
    state.accounts = [inbox('ada@example.org', { token: 't-ada', sessionId: 's-ada' }), bob]
    state.activeAccountId = 'gmail:ada@example.org'
    const { actions, calls } = setUp(routes as Record<string, Route>)
    await expect(actions.inboxToken('gmail:bob@example.org')).rejects.toThrow(message)
    expect(calls).toEqual(asked)
    expect(state.accounts[1]!.token).toBeUndefined()
  })
})
