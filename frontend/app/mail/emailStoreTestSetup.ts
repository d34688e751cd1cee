// A whole email store over the stub back end: the real mailbox service, the
// real loading and session actions, and inboxes that answer with token routes.
import { vi } from 'vitest'
import { configureEmailStoreDeps, useEmailStore, type EmailStoreDeps } from './emailStore'
import { emptyInboxRegistry } from './inboxRegistry'
import { createStubBackend, setupService } from './mailboxTestBackend'
import type { InboxAccount } from './records'
import type { ApiOptions } from './sessions'

export function tokenInbox(email: string, order: number): InboxAccount {
  return { id: `gmail:${email}`, userEmail: email, provider: 'gmail', token: `t-${email}`, addedAt: '', lastUsedAt: '', displayOrder: order }
}

export const ADA = tokenInbox('ada@example.org', 0)
export const BOB = tokenInbox('bob@example.org', 1)

type Row = Record<string, unknown>

export interface StoreSetup {
  sizes?: Record<string, number>
  inboxes?: InboxAccount[]
  // Changes to the rows an inbox lists, by folder.
  decorate?: (row: Row, folder: string, inbox: InboxAccount) => Row
  // Rows listed before the numbered ones, by folder.
  extra?: (folder: string, inbox: InboxAccount) => Row[]
  checkProductAccess?: (force: boolean) => Promise<boolean>
  notifications?: EmailStoreDeps['notifications']
}

interface Deferred {
  resolve(): void
  reject(error: Error): void
}

export function deferred(): Deferred & { promise: Promise<void> } {
  let resolve!: () => void
  let reject!: (error: Error) => void
  const promise = new Promise<void>((ok, fail) => {
    resolve = ok
    reject = fail
  })
  return { promise, resolve, reject }
}

export function setUpStore(setup: StoreSetup = {}) {
  const inboxes = setup.inboxes ?? [ADA]
  const { backend, service } = setupService(setup.sizes ?? { inbox: 60, sent: 30, starred: 3, unread: 4 })
  const listing = createStubBackend(backend.sizes)
  // Calls of the store's own routes (per-inbox listings, sessions), not the service's.
  const storeCalls: string[] = []
  // Calls on one message made with an inbox's own token: the inbox the token is
  // bound to, and the inbox active as the call went out.
  const inboxCalls: { path: string; method: string; inbox: string; active: string | null }[] = []
  // A folder listing waits for its gate when one is set.
  const gates = new Map<string, Promise<void>>()
  let token: string | null = null

  const api = async (path: string, options: ApiOptions = {}) => {
    storeCalls.push(`${options.method ?? 'GET'} ${path}`)
    const url = new URL(path, 'http://stub')
    if (url.pathname === '/sidecar/auth/bootstrap' && url.search) throw new Error('HTTP 404: no per-inbox bootstrap')
    if (url.pathname === '/sidecar/auth/bootstrap') return { token }
    // A message of an inbox, reached with that inbox's own token; the service's
    // stub answers it (and its hooks see it, the token too).
    if (/^\/(gmail|graph|imap|apple)\/messages\/.|^\/sidecar\/mailbox\/messages\/./.test(url.pathname)) {
      const inbox = inboxes.find((each) => each.token === options.authToken)
      if (!inbox) throw new Error('HTTP 401: unknown token')
      inboxCalls.push({ path, method: options.method ?? 'GET', inbox: inbox.id, active: store.activeAccountId })
      return backend.apiRequest(path, options as RequestInit)
    }
    if (url.pathname === '/sidecar/mailbox/messages') {
      const inbox = inboxes.find((each) => each.token === options.authToken)
      if (!inbox) throw new Error('HTTP 401: unknown token')
      const folder = url.searchParams.get('folder') ?? 'inbox'
      const gate = gates.get(`${inbox.id}:${folder}`)
      if (gate) await gate
      const reply = (await listing.apiRequest(path)) as { messages: Row[] }
      const own = (row: Row) => (inbox === inboxes[0] ? row : { ...row, subject: `${String(row.subject)} (${inbox.userEmail})` })
      const rows = [...(setup.extra?.(folder, inbox) ?? []), ...reply.messages].map(own)
      return { ...reply, messages: setup.decorate ? rows.map((row) => setup.decorate!(row, folder, inbox)) : rows }
    }
    // A send the relay took.
    if (/^\/(gmail|graph|imap|apple)\/send$/.test(url.pathname)) return { success: true }
    throw new Error(`HTTP 404: ${path}`)
  }

  configureEmailStoreDeps({
    api: api as never,
    registry: { load: async () => emptyInboxRegistry(), save: async () => {}, clear: async () => {} },
    auth: {
      getMailToken: () => token,
      setMailToken: (next) => void (token = next),
      setMailProvider: () => {},
      getMailProvider: () => 'gmail',
      clearMailAuth: () => void (token = null),
    },
    storage: null,
    checkProductAccess: setup.checkProductAccess,
    notifications: setup.notifications,
  })
  const store = useEmailStore()
  store.setMailboxService(service)
  store.accounts = inboxes.map((inbox) => ({ ...inbox }))
  store.activeAccountId = inboxes[0]!.id
  // The folder preload after a switch is not what these tests look at.
  vi.spyOn(service, 'preloadCommonFolders').mockResolvedValue({})
  return {
    store,
    service,
    backend,
    storeCalls,
    inboxCalls,
    gate(inbox: InboxAccount, folder: string) {
      const held = deferred()
      gates.set(`${inbox.id}:${folder}`, held.promise)
      return () => {
        gates.delete(`${inbox.id}:${folder}`)
        held.resolve()
      }
    },
    // Every request made, by the store or by the service.
    requestCount: () => storeCalls.length + backend.calls.length,
  }
}

// Lets the promise chains and IndexedDB round trips started so far finish.
export async function settle(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise((resolve) => setImmediate(resolve))
}
