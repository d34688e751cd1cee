import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { reactive } from 'vue'
import { buildMergedView, createAllInboxes, createInboxSnapshots, storedMessage } from './allInboxes'
import { configureEmailStoreDeps, createEmailState, type EmailState } from './emailStore'
import { ADA, BOB, settle, setUpStore, tokenInbox } from './emailStoreTestSetup'
import type { MailboxSnapshot, MailMessage } from './records'

vi.mock('../accessibility/announcer', () => ({ announceToScreenReader: vi.fn() }))

beforeEach(() => {
  setActivePinia(createPinia())
  vi.spyOn(console, 'debug').mockImplementation(() => {})
})

afterEach(() => {
  vi.restoreAllMocks()
  configureEmailStoreDeps(null)
})

// Each inbox's rows are a day apart per position, so the merged list interleaves them.
const dated = {
  decorate: (row: Record<string, unknown>) => ({ ...row, timestamp: new Date(Date.UTC(2026, 0, 31) - Number(String(row.id).split('-')[1]) * 86_400_000).toISOString() }),
}

describe('opening All Inboxes', () => {
  it('shows the inbox held in memory at once, warns of the other, and takes its rows in when they come', async () => {
    const { store, gate } = setUpStore({ inboxes: [ADA, BOB], sizes: { inbox: 20 }, ...dated })
    await store.switchToAccount(ADA.id, { folder: 'inbox' })
    const release = gate(BOB, 'inbox')

    const shown = await store.openAllInboxes('inbox')

    expect(store.isAllInboxesView).toBe(true)
    expect(store.currentMailboxLoaded).toBe(true)
    expect(shown?.messages).toHaveLength(20)
    expect(store.statusMessage).toBe('Showing cached messages from 1 inbox. Loading the remaining inboxes in the background.')
    expect(store.statusTone).toBe('warning')
    store.allInboxesPageSize = 10
    await store.goToPage(2)
    expect(store.messages[0]?.id).toBe('inbox-10')

    release()
    await settle()

    expect(store.totalPages).toBe(2)
    expect(store.currentPage).toBe(2)
    const keys = store.messages.map((m) => `${m.mailbox_account_email}:${m.id}`)
    // The same id in two inboxes is two rows, newest first.
    expect(keys.slice(0, 4)).toEqual(['bob@example.org:inbox-12', 'ada@example.org:inbox-13', 'bob@example.org:inbox-13', 'ada@example.org:inbox-14'])
    expect(store.messages.every((m) => m.mailbox_account_provider === 'gmail')).toBe(true)
  })

  it('answers a second open while one runs with null, and the loaded view from memory', async () => {
    const { store, gate, requestCount } = setUpStore({ inboxes: [ADA, BOB] })
    store.isAuthenticated = true
    const release = gate(ADA, 'inbox')
    const first = store.openAllInboxes('inbox')
    await settle()
    await expect(store.openAllInboxes('inbox')).resolves.toBeNull()
    release()
    await first
    await settle()
    expect(store.switchingMailboxId).toBeNull()
    expect(store.loading).toBe(false)

    const before = requestCount()
    const again = await store.openAllInboxes('inbox')
    expect(again?.messages).toHaveLength(25)
    expect(again?.nextPageToken).toBeNull()
    expect(requestCount()).toBe(before)
  })

  it('opens the folder chosen last while All Inboxes still loads, and the first choice shows nothing when it ends', async () => {
    const { store, gate } = setUpStore({ inboxes: [ADA, BOB], sizes: { inbox: 30, sent: 5 } })
    store.isAuthenticated = true
    const release = gate(ADA, 'inbox')
    const first = store.openAllInboxes('inbox')
    await settle()
    const sent = await store.openFolder('sent')
    expect(sent?.messages).toHaveLength(10)
    release()
    await expect(first).resolves.toBeNull()
    await settle()
    expect([store.currentFolder, store.mailboxScope, store.loading, store.switchingMailboxId]).toEqual(['sent', 'all', false, null])
    expect(store.messages.every((m) => m.id.startsWith('sent-'))).toBe(true)
  })

  it("counts the inbox badge from each inbox's own server count, summed in All Inboxes, and moves it on a read", async () => {
    const { store } = setUpStore({ inboxes: [ADA, BOB], sizes: { inbox: 5 }, decorate: (row) => ({ ...row, is_unread: true }) })
    store.isAuthenticated = true
    await store.switchToAccount(ADA.id, { folder: 'inbox' })
    store.inboxUnread = { [ADA.id]: 15, [BOB.id]: 4 }
    const counts = [store.inboxUnreadCount]
    await store.openAllInboxes('inbox')
    await settle()
    counts.push(store.inboxUnreadCount)
    const row = store.messages.find((m) => m.mailbox_account_id === BOB.id && m.is_unread)!
    await store.markAsRead(row.id, { mailboxAccountId: BOB.id })
    counts.push(store.inboxUnreadCount)
    expect(counts).toEqual([15, 19, 18])
    expect(store.inboxUnread).toEqual({ [ADA.id]: 15, [BOB.id]: 3 })
  })

  it('keeps the held unread count when a folder is reopened from the cache, and keeps the cached copy as old as it is', async () => {
    const { store, backend, storeCalls, gate } = setUpStore({ inboxes: [ADA], sizes: { inbox: 5, sent: 3 } })
    store.isAuthenticated = true
    // The server's count moves while the inbox's first copy sits in the cache.
    let serverUnread: number | null = 19
    backend.hooks.push((path) => {
      if (!path.endsWith('/labels')) return undefined
      if (serverUnread === null) throw new Error('Load failed')
      return { labels: [{ id: 'INBOX', name: 'Inbox', type: 'system', messagesUnread: serverUnread }] }
    })
    let clock = Date.now()
    vi.spyOn(Date, 'now').mockImplementation(() => clock)
    await store.switchToAccount(ADA.id, { folder: 'inbox' })
    await settle()
    serverUnread = 15
    await store.openFolder('sent')
    await settle()
    const held = [store.inboxUnreadCount]
    // Offline from here on, and a quarter of an hour later.
    serverUnread = null
    gate(ADA, 'inbox')
    clock += 20 * 60_000
    const listings = () => storeCalls.filter((call) => call.includes('folder=inbox')).length
    const before = listings()
    const reopened = await store.openFolder('inbox')
    await settle()
    held.push(store.inboxUnreadCount)
    expect(reopened?.messages).toHaveLength(5)
    expect(held).toEqual([15, 15])
    // The copy taken from the cache is not fresh: All Inboxes asks the server again.
    void store.openAllInboxes('inbox')
    await vi.waitFor(() => expect(listings() - before).toBe(2))
  })

  it('opens All Inboxes when it is the default mailbox', async () => {
    const { store } = setUpStore({ inboxes: [ADA, BOB], sizes: { inbox: 3 } })
    store.isAuthenticated = true
    store.defaultMailboxId = '__all_inboxes__'
    await store.openDefaultMailbox()
    expect([store.isAllInboxesView, store.currentFolder, store.messages.length]).toEqual([true, 'inbox', 6])
  })

  it('stops paging a search across inboxes once a newer one is typed, and shows only the newer', async () => {
    const { store, storeCalls, gate } = setUpStore({ inboxes: [ADA, BOB], sizes: { inbox: 120 } })
    store.isAuthenticated = true
    await store.openAllInboxes('inbox')
    await settle()
    const releases = [gate(ADA, 'inbox'), gate(BOB, 'inbox')]
    storeCalls.length = 0
    const older = store.searchMessages('Subject')
    await settle()
    const newer = store.searchMessages('Subject 1')
    for (const release of releases) release()
    await expect(older).resolves.toBeNull()
    await newer
    const olderPages = storeCalls.filter((call) => call.includes('query=Subject&') && call.includes('page_token='))
    expect(olderPages).toEqual([])
    expect(store.filteredMessages.every((m) => m.subject.startsWith('Subject 1'))).toBe(true)
    expect(store.loading).toBe(false)
  })

  it.each([
    ['no inbox is connected', [], 'Add an inbox first.'],
    ['no inbox answers', [tokenInbox('lost@example.org', 0)], 'No mailbox data is available for All Inboxes yet.'],
  ])('fails when %s', async (_case, inboxes, text) => {
    const { store } = setUpStore({ inboxes: [ADA] })
    store.accounts = inboxes.map((inbox) => ({ ...inbox, token: 'revoked' }))
    store.activeAccountId = inboxes[0]?.id ?? null
    store.isAuthenticated = true
    await expect(store.openAllInboxes('all')).rejects.toThrow(text)
    if (inboxes.length) expect(store.statusMessage).toBe(text)
    expect(store.loading).toBe(false)
    expect(store.switchingMailboxId).toBeNull()
  })
})

describe('paging All Inboxes to its end', () => {
  const HOUR = 3_600_000
  const at = (inbox: { id: string }, i: number, gaps: Record<string, number>) =>
    new Date(Date.UTC(2026, 0, 31) - i * (gaps[inbox.id] ?? HOUR)).toISOString()

  it.each([
    // The busier inbox's 60 all come before the quieter one's second message.
    ['one inbox far busier than the other', { [ADA.id]: 60_000, [BOB.id]: 24 * HOUR }],
    ['the two interleaved', { [ADA.id]: 2 * HOUR, [BOB.id]: 2 * HOUR + 1 }],
    ['the quieter one listed first', { [ADA.id]: 24 * HOUR, [BOB.id]: 60_000 }],
  ])('shows every message once, newest first, with %s, and its count and pages agree', async (_case, gaps) => {
    const { store } = setUpStore({
      inboxes: [ADA, BOB],
      sizes: { inbox: 60 },
      decorate: (row, _folder, inbox) => ({ ...row, timestamp: at(inbox, Number(String(row.id).split('-')[1]), gaps) }),
    })
    store.isAuthenticated = true
    await store.openAllInboxes('inbox')
    await settle()
    const key = (m: MailMessage) => `${m.mailbox_account_id}:${m.id}`
    const every = [ADA, BOB].flatMap((inbox) => Array.from({ length: 60 }, (_, i) => ({ id: `${inbox.id}:inbox-${i}`, time: Date.parse(at(inbox, i, gaps)) })))
    const expected = every.sort((a, b) => b.time - a.time).map((row) => row.id)

    const seen: string[] = []
    const pages: [number, number, number][] = []
    for (;;) {
      pages.push([store.currentPage, store.totalPages, store.totalMessagesEstimate])
      seen.push(...store.messages.map(key))
      if (!(await store.goToNextPage())) break
    }

    expect(seen).toEqual(expected)
    expect(pages).toEqual([1, 2, 3, 4, 5].map((n) => [n, 5, 120]))
    expect(store.isAtAbsoluteEndOfMessageList).toBe(true)
  })
})

describe('merging inbox copies', () => {
  const row = (id: string, timestamp: string): MailMessage => ({
    id, thread_id: id, subject: id, from: '', to: '', cc: '', bcc: '', date: timestamp, timestamp: '', body_text: '',
    body_html: '', snippet: '', attachments: [], labels: [], size_estimate: 0, is_unread: false, is_important: false,
    is_starred: false, is_preview: false,
  })
  const copy = (messages: MailMessage[], resultSizeEstimate: number, cachedAt: number): MailboxSnapshot => ({
    profile: null, labels: [], messages, nextPageToken: null, resultSizeEstimate, pageSize: 25, cachedAt,
  })

  it('adds up the estimates, keeps the newest time, and counts the inboxes without a copy', () => {
    const held = createInboxSnapshots()
    held.set(ADA.id, 'inbox', { ...copy([row('a', '2026-01-02'), row('b', 'not a date')], 40, 100), nextPageToken: 'more' })
    // An inbox that gave its last page counts what it holds, whatever its estimate said.
    held.set(BOB.id, 'inbox', copy([row('a', '2026-01-03')], 7, 300))
    const merged = buildMergedView([ADA, BOB, tokenInbox('cy@example.org', 2)], 'inbox', held, 999)!

    expect(merged.snapshot.messages.map((m) => `${m.mailbox_account_id}:${m.id}`)).toEqual([`${BOB.id}:a`, `${ADA.id}:a`, `${ADA.id}:b`])
    expect(merged.snapshot.resultSizeEstimate).toBe(41)
    expect(merged.snapshot.profile).toEqual({ email: 'all-inboxes', messages_total: 41, threads_total: 41, history_id: 'all-inboxes' })
    expect(merged.snapshot.cachedAt).toBe(300)
    expect([merged.cachedInboxes, merged.missingInboxes]).toEqual([2, 1])
    expect(buildMergedView([ADA], 'sent', held, 999)).toBeNull()
  })
})

describe('All Inboxes over three inboxes, one of them failing', () => {
  const CY = tokenInbox('cy@example.org', 2)
  // The back end knows the third inbox's rows but no longer its token.
  const revoke = (store: ReturnType<typeof setUpStore>['store']) => {
    store.accounts = store.accounts.map((inbox) => (inbox.id === CY.id ? { ...inbox, token: 'revoked' } : inbox))
  }
  // Each inbox's rows a day apart per position, the second inbox half a day later.
  const interleaved = {
    decorate: (row: Record<string, unknown>, _folder: string, inbox: { id: string }) => ({
      ...row,
      timestamp: new Date(Date.UTC(2026, 0, 31) - Number(String(row.id).split('-')[1]) * 86_400_000 - (inbox.id === BOB.id ? 43_200_000 : 0)).toISOString(),
    }),
  }
  const tagged = (rows: readonly MailMessage[]) => rows.map((m) => `${m.mailbox_account_email}:${m.id}`)

  it('lists newest first with each row tagged, pages locally and searches every inbox', async () => {
    const { store, storeCalls } = setUpStore({ inboxes: [ADA, BOB, CY], sizes: { inbox: 30 }, ...interleaved })
    store.isAuthenticated = true
    revoke(store)
    await store.openAllInboxes('inbox')
    await settle()

    expect(store.statusMessage).toBe('Showing cached messages from 2 inboxes. Loading the remaining inboxes in the background.')
    expect(tagged(store.messages.slice(0, 3))).toEqual(['ada@example.org:inbox-0', 'bob@example.org:inbox-0', 'ada@example.org:inbox-1'])
    expect(store.totalPages).toBe(3)
    await store.goToPage(2)
    expect(store.messages).toHaveLength(25)
    expect(tagged(store.messages).at(-1)).toBe('bob@example.org:inbox-24')

    storeCalls.length = 0
    await store.searchMessages('Subject 2')
    const asked = storeCalls.filter((call) => call.includes('context_type=query'))
    expect(asked).toHaveLength(3)
    expect(asked.every((call) => call.includes('query=Subject%202') && call.includes('folder=inbox'))).toBe(true)
    expect(store.statusMessage).toBe('Some inboxes could not be searched. Showing the results that loaded successfully.')
    expect(store.statusTone).toBe('warning')
    const found = tagged(store.filteredMessages)
    expect(found.slice(0, 4)).toEqual(['ada@example.org:inbox-2', 'bob@example.org:inbox-2', 'ada@example.org:inbox-20', 'bob@example.org:inbox-20'])
    expect(found).toHaveLength(22)
  })

  it('fails the search only when no inbox answers', async () => {
    const { store } = setUpStore({ inboxes: [ADA, BOB], sizes: { inbox: 5 } })
    store.isAuthenticated = true
    revoke(store)
    await store.openAllInboxes('inbox')
    store.accounts = store.accounts.map((inbox) => ({ ...inbox, token: 'revoked' }))
    await expect(store.searchMessages('Subject')).rejects.toThrow('Could not search any connected inboxes.')
    expect(store.statusMessage).toBe('Search failed: Could not search any connected inboxes.')
  })

  it("pages each inbox for All Files on its provider's own route, then the neutral one", async () => {
    const graph = { ...tokenInbox('gus@example.org', 1), id: 'graph:gus', provider: 'outlook_graph' }
    const apple = { ...tokenInbox('ann@example.org', 2), id: 'apple:ann', provider: 'apple_mail' }
    const { store, storeCalls } = setUpStore({ inboxes: [ADA, graph, apple, CY], sizes: { inbox: 130 }, ...interleaved })
    store.isAuthenticated = true
    revoke(store)
    await store.openAllInboxes('inbox')
    await settle()
    storeCalls.length = 0
    store.setMailboxListTab('all_files')
    await settle(20)

    for (const [route, email] of [['/gmail/inbox', ADA], ['/graph/inbox', graph], ['/apple/inbox', apple]] as const) {
      const own = storeCalls.findIndex((call) => call.startsWith(`GET ${route}?max_results=50&page_token=t25`))
      expect(own, route).toBeGreaterThanOrEqual(0)
      expect(storeCalls.slice(own + 1).some((call) => call.includes('/sidecar/mailbox/messages?context_type=folder&folder=inbox') && call.includes('page_token=t25')), email.userEmail).toBe(true)
    }
    expect(storeCalls.some((call) => call.startsWith('GET /imap/'))).toBe(false)
    // Every row of the three answering inboxes is now in the merged list.
    expect(store.totalMessagesEstimate).toBe(390)
    expect(store.totalPages).toBe(Math.ceil(390 / 25))
  })

  it.each([
    ['an archive', 'archiveMessage', 'Failed to archive message: Server said no'],
    ['a delete', 'deleteMessage', 'Failed to delete message: Server said no'],
  ] as const)('runs %s in the row\'s own inbox and keeps the row and counts when it fails', async (_kind, action, text) => {
    const { store, backend } = setUpStore({ inboxes: [ADA, BOB, CY], sizes: { inbox: 30 }, ...interleaved })
    store.isAuthenticated = true
    revoke(store)
    await store.openAllInboxes('inbox')
    await settle()
    const before = { count: store.folderEstimates.inbox, rows: tagged(store.messages) }
    const target = store.messages.find((m) => m.mailbox_account_id === BOB.id)!
    const seen: (string | null | undefined)[] = []
    backend.hooks.push((path, init) => {
      const named = path.includes(encodeURIComponent(target.id)) || String(init?.body ?? '').includes(`"${target.id}"`)
      if (!named || (init?.method !== 'POST' && init?.method !== 'DELETE')) return undefined
      seen.push((init as { authToken?: string | null }).authToken)
      return { success: false, detail: 'Server said no' }
    })

    const run = store[action](target.id, { mailboxAccountId: BOB.id })
    if (action === 'deleteMessage') await expect(run).rejects.toThrow('Server said no')
    else await expect(run).resolves.toBe(false)

    // Bob's own token, and no inbox was made current for it.
    expect(seen).toEqual([BOB.token])
    expect(store.activeAccountId).toBe(ADA.id)
    expect(store.statusMessage).toBe(text)
    expect(store.folderEstimates.inbox).toBe(before.count)
    expect(tagged(store.messages)).toEqual(before.rows)

    backend.hooks.length = 0
    await expect(store.archiveMessage(target.id, { mailboxAccountId: BOB.id })).resolves.toBeTruthy()
    expect(tagged(store.messages)).not.toContain(`bob@example.org:${target.id}`)
    expect(tagged(store.messages)).toContain(`ada@example.org:${target.id}`)
    expect(store.folderEstimates.inbox).toBe(before.count - 1)
  })
})

describe('All Files over All Inboxes', () => {
  it('shares the running fill on a second click, and a message archived while it fills stays gone', async () => {
    const { store, storeCalls, gate } = setUpStore({ inboxes: [ADA, BOB], sizes: { inbox: 80 } })
    store.isAuthenticated = true
    await store.openAllInboxes('inbox')
    await settle()
    const release = gate(ADA, 'inbox')
    storeCalls.length = 0
    store.setMailboxListTab('all_files')
    store.setMailboxListTab('messages')
    store.setMailboxListTab('all_files')
    await settle()
    const archived = store.messages.find((m) => m.mailbox_account_id === ADA.id)!
    await store.archiveMessage(archived.id, { mailboxAccountId: ADA.id })
    release()
    await vi.waitFor(() => expect(store.attachmentInventoryHydrating).toBe(false))
    await settle()

    const adaPages = storeCalls.filter((call) => call.includes('/sidecar/mailbox/messages?') && call.includes('page_token=t25'))
    // One fill: each inbox is paged from its held rows once.
    expect(adaPages).toHaveLength(2)
    const gone = (rows: readonly MailMessage[]) => !rows.some((m) => m.mailbox_account_id === ADA.id && m.id === archived.id)
    expect(gone(store.attachmentInventoryMessages)).toBe(true)
    store.setMailboxListTab('messages')
    expect(store.totalMessagesEstimate).toBe(159)
    for (let page = 1; page <= store.totalPages; page++) {
      await store.goToPage(page)
      expect(gone(store.messages), `page ${page}`).toBe(true)
    }
  })

  // Listing rows count their files without listing them, as an IMAP listing does.
  const row = (id: string, files: number) =>
    storedMessage({ id, subject: id, timestamp: `2026-01-0${id.slice(-1)}T09:00:00Z`, attachment_count: files, is_preview: true })
  const snapshot = (messages: MailMessage[]): MailboxSnapshot =>
    ({ profile: null, labels: [], messages, nextPageToken: null, resultSizeEstimate: messages.length, pageSize: 25, cachedAt: 0 })

  it("lists the files of rows that only count them, read whole from each row's own inbox with its own token", async () => {
    const state = reactive(createEmailState()) as EmailState
    const bobNoToken = { ...BOB, token: undefined, sessionId: 's-bob' }
    state.accounts = [ADA, bobNoToken]
    state.activeAccountId = ADA.id
    const inboxSnapshots = createInboxSnapshots()
    inboxSnapshots.set(ADA.id, 'inbox', snapshot([row('a1', 1), row('a2', 0)]))
    inboxSnapshots.set(BOB.id, 'inbox', snapshot([row('b3', 1), row('b4', 2)]))
    const merged = new Map<string, MailboxSnapshot | null>()
    const asked: string[] = []
    const api = vi.fn(async (path: string, options: { authToken?: string } = {}) => {
      asked.push(`${path} ${options.authToken}`)
      const id = decodeURIComponent(path.split('/').pop()!.split('?')[0]!)
      if (id === 'b4') throw new Error('HTTP 500')
      return { id, is_preview: false, attachments: [{ filename: `${id}.bin`, mime_type: 'application/octet-stream', size: 9, attachment_index: 1 }] }
    })
    const inboxRequest = vi.fn(async (id: string) => ({ authToken: id === ADA.id ? ADA.token! : 't-bob-issued' }))
    const all = createAllInboxes({
      state,
      api: api as never,
      inboxSnapshots,
      mergedSnapshot: (folder) => merged.get(folder) ?? null,
      setMergedSnapshot: (folder, view) => void merged.set(folder, view),
      cachedInboxFolder: async () => null,
      fetchInboxMailbox: async () => ({ mailbox: null }),
      openAccountSession: async () => {
        throw new Error('no inbox is switched to')
      },
      loading: { beginViewLoad: () => 1, ownsViewLoad: () => true, beginViewKey: () => {}, endViewKey: () => {} },
      selectFolder: () => {},
      clearSearchResults: () => 1,
      searchGeneration: () => 1,
      showStatus: () => {},
      inboxRequest,
    })

    await all.fillAllFilesInventory('inbox')

    expect(asked.sort()).toEqual([
      `/sidecar/mailbox/messages/a1?folder=inbox ${ADA.token}`,
      '/sidecar/mailbox/messages/b3?folder=inbox t-bob-issued',
      '/sidecar/mailbox/messages/b4?folder=inbox t-bob-issued',
    ])
    expect(state.activeAccountId).toBe(ADA.id)
    const files = (m: MailMessage) => `${m.mailbox_account_id}:${m.id}:${m.attachments.map((a) => a.filename).join(',')}`
    // The row whose read failed stays as it was; the row without files is not read.
    expect(merged.get('inbox')!.messages.map(files)).toEqual([
      `${BOB.id}:b4:`, `${BOB.id}:b3:b3.bin`, `${ADA.id}:a2:`, `${ADA.id}:a1:a1.bin`,
    ])
    expect(inboxSnapshots.get(BOB.id, 'inbox')!.messages.find((m) => m.id === 'b3')?.mailbox_account_id).toBeUndefined()
  })
})
