// The whole road of a call made on an inbox's behalf: the store, the real
// back-end connection and a back end whose tokens are bound to their accounts.
// Both accounts list the same message ids, as two IMAP accounts sharing a
// UIDVALIDITY do, so a call with the wrong token would act on the wrong mail.
import { IDBFactory } from 'fake-indexeddb'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createSidecarConnectionHub } from '../startup/sidecarConnection'
import { ACCEPTED_SIDECAR_MARKER } from '../startup/sidecarIdentity'
import { configureEmailStoreDeps, useEmailStore } from './emailStore'
import { emptyInboxRegistry } from './inboxRegistry'
import { createMailCache } from './mailCache'
import { createMailboxService } from './mailboxService'
import type { InboxAccount } from './records'

vi.mock('../accessibility/announcer', () => ({ announceToScreenReader: vi.fn() }))

const account = (email: string, sid: string, order: number): InboxAccount => ({
  id: `gmail:${email}`, userEmail: email, provider: 'gmail', sessionId: sid, addedAt: '', lastUsedAt: '', displayOrder: order,
})
const ADA = account('ada@example.org', 's-ada', 0)
const BOB = account('bob@example.org', 's-bob', 1)
const EMAILS: Record<string, string> = { 's-ada': ADA.userEmail, 's-bob': BOB.userEmail }

interface Seen {
  method: string
  path: string
  // The session the bearer token belongs to, 'expired' for one that ended, null for none.
  owner: string | null
  body: Record<string, unknown> | null
  // The token the page held as its mail token when the call went out.
  mailToken: string | null
  signal: AbortSignal | null
}

function backEnd() {
  const tokens = new Map<string, string>()
  const ended = new Set<string>()
  let serial = 0
  const world = {
    seen: [] as Seen[],
    acted: [] as { session: string; action: string; id: string }[],
    deviceActive: 's-ada',
    signedOut: new Set<string>(),
    sendAnswer: (): Promise<Response> | Response => json(200, { success: true }),
    mailToken: null as string | null,
    issue(sid: string): string {
      for (const [token, owner] of tokens) {
        if (owner !== sid) continue
        tokens.delete(token)
        ended.add(token)
      }
      const token = `${sid}-token-${++serial}`
      tokens.set(token, sid)
      return token
    },
    expire(sid: string) {
      for (const [token, owner] of tokens) {
        if (owner !== sid) continue
        tokens.delete(token)
        ended.add(token)
      }
    },
  }
  const json = (status: number, body: unknown) =>
    new Response(JSON.stringify(body), { status, headers: { 'x-corvella-service': 'sidecar' } })
  const rows = (sid: string) => ['m1', 'm2', 'm3'].map((id, i) => ({
    id, subject: `${EMAILS[sid]} ${id}`, from: 'Cy <cy@example.org>', labels: ['INBOX'], timestamp: `2026-01-0${3 - i}T09:00:00Z`,
  }))
  const listing = (sid: string) => ({ messages: rows(sid), nextPageToken: null, resultSizeEstimate: 3 })

  async function fetch(url: string, init: RequestInit = {}): Promise<Response> {
    const parsed = new URL(url)
    const path = parsed.pathname.replace(/^\/api/, '')
    if (path === '/sidecar-id') {
      const challenge = parsed.searchParams.get('challenge')
      return json(200, { service: 'corvella-sidecar', marker: ACCEPTED_SIDECAR_MARKER, packaged: true, runtime_env: 'production', proof: `p-${challenge}` })
    }
    const bearer = new Headers(init.headers).get('authorization')?.replace(/^Bearer /, '') ?? null
    const owner = bearer === null ? null : (tokens.get(bearer) ?? (ended.has(bearer) ? 'expired' : 'unknown'))
    const body = typeof init.body === 'string' ? (JSON.parse(init.body) as Record<string, unknown>) : null
    world.seen.push({ method: init.method ?? 'GET', path: path + parsed.search, owner, body, mailToken: world.mailToken, signal: init.signal ?? null })
    const method = init.method ?? 'GET'
    const own = owner !== null && owner.startsWith('s-') ? owner : null

    if (path === '/sidecar/auth/restore') {
      const sid = typeof body?.session_id === 'string' ? body.session_id : world.deviceActive
      if (world.signedOut.has(sid)) return json(401, { detail: 'Not signed in' })
      return json(200, { token: world.issue(sid), session_id: sid, user_email: EMAILS[sid], provider: 'gmail' })
    }
    if (path === '/sidecar/auth/bootstrap') {
      // As the real one: it makes the caller's session the device's active one.
      if (own) world.deviceActive = own
      return json(200, { authenticated: !!own, token: bearer, session_id: own, mailbox: own ? listing(own) : null })
    }
    if (path.startsWith('/sidecar/auth/switch/')) {
      const sid = decodeURIComponent(path.split('/').pop()!)
      if (own && own !== sid) return json(401, { detail: 'Not this inbox' })
      world.deviceActive = sid
      return json(200, { token: world.issue(sid), session_id: sid, user_email: EMAILS[sid], provider: 'gmail' })
    }
    if (path === '/sidecar/auth/accounts') {
      return json(200, { accounts: Object.keys(EMAILS).map((sid) => ({ user_email: EMAILS[sid], provider: 'gmail', session_id: sid, is_active: sid === world.deviceActive })), active_session_id: world.deviceActive })
    }
    if (!own) return json(401, { detail: 'Token expired' })
    const session = /^\/sidecar\/auth\/accounts\/([^/]+)\/(mailbox|messages)$/.exec(path)
    if (session) {
      if (session[1] !== own) return json(404, { detail: 'Message not found' })
      return json(200, session[2] === 'mailbox' ? { mailbox: { ...listing(own), profile: null, labels: [{ id: 'INBOX', name: 'Inbox' }] } } : listing(own))
    }
    if (path === '/sidecar/mailbox/messages' || path === '/gmail/inbox') return json(200, listing(own))
    const action = /^\/gmail\/messages\/(archive|spam|mark-read|mark-unread|star|unstar)$/.exec(path)
    if (action && method === 'POST') {
      world.acted.push({ session: own, action: action[1]!, id: String(body?.message_id) })
      return json(200, { success: true })
    }
    if (path === '/gmail/send' && method === 'POST') return world.sendAnswer()
    if (path === '/gmail/drafts/save' && method === 'POST') return json(200, { success: true, draft_id: 'd1' })
    return json(404, { detail: 'Not found' })
  }
  return { world, fetch }
}

function setUp() {
  const { world, fetch } = backEnd()
  const hub = createSidecarConnectionHub({
    webFetch: fetch,
    loadPluginFetch: async () => fetch,
    invokeCommand: async <T>() => true as T,
    newChallenge: () => `c${Math.random().toString(36).slice(2)}`,
    expectedProof: async (challenge) => `p-${challenge}`,
    listen: async () => () => {},
    appKey: async () => null,
    logDiagnostic: () => {},
    getMailToken: () => world.mailToken,
    setMailToken: (token) => void (world.mailToken = token),
    setMailProvider: () => {},
    console: { info: () => {}, warn: () => {}, error: () => {} },
  })
  const connection = hub.useSidecarConnection()
  configureEmailStoreDeps({
    api: ((path: string, options?: object) => connection.apiRequest(path, options)) as never,
    registry: { load: async () => emptyInboxRegistry(), save: async () => {}, clear: async () => {} },
    auth: {
      getMailToken: () => world.mailToken,
      setMailToken: (token) => void (world.mailToken = token),
      setMailProvider: () => {},
      getMailProvider: () => 'gmail',
      clearMailAuth: () => void (world.mailToken = null),
    },
    storage: null,
  })
  const store = useEmailStore()
  const cache = createMailCache({ indexedDB: new IDBFactory(), localStorage: { getItem: () => 'ada@example.org' }, console: { warn: () => {} } })
  const service = createMailboxService({
    apiRequest: (path, options) => connection.apiRequest(path, options),
    getProvider: () => 'gmail',
    cache,
    console: { debug: () => {}, warn: () => {} },
  })
  store.setMailboxService(service)
  vi.spyOn(service, 'preloadCommonFolders').mockResolvedValue({})
  const adaToken = world.issue('s-ada')
  const bobToken = world.issue('s-bob')
  world.mailToken = adaToken
  store.accounts = [{ ...ADA, token: adaToken }, { ...BOB, token: bobToken }]
  store.activeAccountId = ADA.id
  store.isAuthenticated = true
  return { store, world }
}

const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((resolve) => setTimeout(resolve, 0))
}

beforeEach(() => {
  setActivePinia(createPinia())
  vi.spyOn(console, 'debug').mockImplementation(() => {})
  vi.spyOn(console, 'info').mockImplementation(() => {})
})

afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
  configureEmailStoreDeps(null)
})

async function inAllInboxes() {
  const setup = setUp()
  await setup.store.openAllInboxes('inbox')
  await settle()
  setup.world.seen.length = 0
  return setup
}

const mailCalls = (seen: Seen[]) => seen.filter((call) => /^\/gmail\/messages\//.test(call.path))

describe('actions on rows of two inboxes in All Inboxes', () => {
  it.each([
    ['checked and archived together (the bulk bar)', 'together'],
    ['archived by quick key one after another, not waiting', 'quick'],
  ])('%s: each request carries its own inbox token, and nothing is switched', async (_case, how) => {
    const { store, world } = await inAllInboxes()
    const rows = store.messages.filter((row) => row.id === 'm2')
    expect(rows.map((row) => row.mailbox_account_id)).toEqual([ADA.id, BOB.id])
    const heldBefore = world.mailToken

    const runs =
      how === 'together'
        ? [Promise.allSettled(rows.map((row) => store.archiveMessage(row.id, { mailboxAccountId: row.mailbox_account_id })))]
        : rows.map((row) => store.archiveMessage(row.id, { mailboxAccountId: row.mailbox_account_id }))
    await Promise.all(runs)

    expect(world.acted.sort((a, b) => a.session.localeCompare(b.session))).toEqual([
      { session: 's-ada', action: 'archive', id: 'm2' },
      { session: 's-bob', action: 'archive', id: 'm2' },
    ])
    // The one mail token stayed the active inbox's through every call; nothing was made current.
    expect(new Set(world.seen.map((call) => call.mailToken))).toEqual(new Set([heldBefore]))
    expect(world.seen.some((call) => /\/auth\/(switch|bootstrap)/.test(call.path))).toBe(false)
    expect([store.activeAccountId, world.deviceActive]).toEqual([ADA.id, 's-ada'])
    expect(store.messages.filter((row) => row.id === 'm2')).toEqual([])
  })
})

describe("a background inbox's token that has ended", () => {
  it("is renewed through that inbox's own session and the action repeated once; the active token never serves it", async () => {
    const { store, world } = await inAllInboxes()
    world.expire('s-bob')

    await expect(store.archiveMessage('m1', { mailboxAccountId: BOB.id })).resolves.toBeTruthy()

    expect(world.acted).toEqual([{ session: 's-bob', action: 'archive', id: 'm1' }])
    const restores = world.seen.filter((call) => call.path === '/sidecar/auth/restore')
    expect(restores.map((call) => [call.owner, call.body])).toEqual([[null, { session_id: 's-bob' }]])
    expect(mailCalls(world.seen).map((call) => call.owner)).toEqual(['expired', 's-bob'])
    expect([store.activeAccountId, world.deviceActive, world.mailToken]).toEqual([ADA.id, 's-ada', store.accounts[0]!.token])
    // The next call takes the renewed token at once.
    await store.markAsRead('m3', { mailboxAccountId: BOB.id })
    expect(mailCalls(world.seen).at(-1)?.owner).toBe('s-bob')
    expect(world.seen.filter((call) => call.path === '/sidecar/auth/restore')).toHaveLength(1)
  })

  it('fails with a clear text when that inbox is no longer signed in here, and tries no other token', async () => {
    const { store, world } = await inAllInboxes()
    world.expire('s-bob')
    world.signedOut.add('s-bob')

    await expect(store.archiveMessage('m1', { mailboxAccountId: BOB.id })).resolves.toBe(false)

    expect(store.statusMessage).toBe("Failed to archive message: That inbox's session has ended. Sign in to it again.")
    expect(world.acted).toEqual([])
    expect(mailCalls(world.seen).map((call) => call.owner)).toEqual(['expired'])
    expect(store.messages.filter((row) => row.id === 'm1')).toHaveLength(2)
  })
})

describe('refreshing All Inboxes in the background', () => {
  it('lists each inbox with its own token, never through bootstrap, and moves no active session', async () => {
    const { store, world } = await inAllInboxes()
    await store.refreshMessages()
    await store.refreshInboxNotifications()
    await settle()

    const listings = world.seen.filter((call) => call.path.startsWith('/sidecar/auth/accounts/'))
    expect(new Set(listings.map((call) => `${call.path.split('/')[4]} ${call.owner}`))).toEqual(new Set(['s-ada s-ada', 's-bob s-bob']))
    expect(world.seen.some((call) => call.path.startsWith('/sidecar/auth/bootstrap'))).toBe(false)
    expect([store.activeAccountId, world.deviceActive, store.isAllInboxesView]).toEqual([ADA.id, 's-ada', true])
  })
})

describe('a send', () => {
  it('is waited for past 90 s, says it is still sending, and a retry carries the same Message-ID', async () => {
    const { store, world } = setUp()
    await store.startComposing('cy@example.org', 'Plans', 'See you')
    store.updateDraft('fromAccountId', BOB.id)
    // Sending loads with the first draft; a save has it ready before the clock is faked.
    expect(await store.saveDraft()).toBe(true)
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] })
    let answer!: (response: Response) => void
    world.sendAnswer = () => new Promise<Response>((resolve) => (answer = resolve))

    const first = store.sendEmail()
    await vi.advanceTimersByTimeAsync(10_000)
    expect(store.statusMessage).toBe('Still sending your message...')
    await vi.advanceTimersByTimeAsync(90_000)
    const sends = () => world.seen.filter((call) => call.path === '/gmail/send')
    expect(sends()).toHaveLength(1)
    expect(sends()[0]!.signal?.aborted ?? false).toBe(false)
    expect(store.loading).toBe(true)

    answer(new Response(JSON.stringify({ detail: 'Relay busy' }), { status: 503, headers: { 'x-corvella-service': 'sidecar' } }))
    expect(await first).toBe(false)
    expect(store.statusMessage).toBe('Failed to send email: Relay busy')
    expect(store.isComposing).toBe(true)

    world.sendAnswer = () => new Response(JSON.stringify({ success: true }), { status: 200, headers: { 'x-corvella-service': 'sidecar' } })
    expect(await store.sendEmail()).toBe(true)
    const ids = sends().map((call) => call.body?.message_id)
    expect(ids[0]).toMatch(/^<[0-9a-f]{32}@example\.org>$/)
    expect(ids).toEqual([ids[0], ids[0]])
    expect(sends().map((call) => call.owner)).toEqual(['s-bob', 's-bob'])
  })

  it.each([
    ['This message is still being sent. Wait a moment, then look in Sent.', true],
    ['This message may have been sent: the outgoing mail server did not confirm it. Ask a recipient before sending it again.', false],
  ])('after the back end answers %j, Send again keeps the Message-ID: %s', async (detail, same) => {
    const { store, world } = setUp()
    await store.startComposing('cy@example.org', 'Plans', 'See you')
    world.sendAnswer = () => new Response(JSON.stringify({ detail }), { status: 409, headers: { 'x-corvella-service': 'sidecar' } })
    expect(await store.sendEmail()).toBe(false)
    expect(store.statusMessage).toBe(`Failed to send email: ${detail}`)
    world.sendAnswer = () => new Response(JSON.stringify({ success: true }), { status: 200, headers: { 'x-corvella-service': 'sidecar' } })
    expect(await store.sendEmail()).toBe(true)
    const ids = world.seen.filter((call) => call.path.endsWith('/send')).map((call) => call.body?.message_id)
    expect(ids).toHaveLength(2)
    expect(ids[0] === ids[1]).toBe(same)
  })
})
