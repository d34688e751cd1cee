import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { buildMergedView, createInboxSnapshots } from './allInboxes'
import { configureEmailStoreDeps } from './emailStore'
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
    held.set(ADA.id, 'inbox', copy([row('a', '2026-01-02'), row('b', 'not a date')], 40, 100))
    held.set(BOB.id, 'inbox', copy([row('a', '2026-01-03')], 0, 300))
    const merged = buildMergedView([ADA, BOB, tokenInbox('cy@example.org', 2)], 'inbox', held, 999)!

    expect(merged.snapshot.messages.map((m) => `${m.mailbox_account_id}:${m.id}`)).toEqual([`${BOB.id}:a`, `${ADA.id}:a`, `${ADA.id}:b`])
    expect(merged.snapshot.resultSizeEstimate).toBe(41)
    expect(merged.snapshot.profile).toEqual({ email: 'all-inboxes', messages_total: 41, threads_total: 41, history_id: 'all-inboxes' })
    expect(merged.snapshot.cachedAt).toBe(300)
    expect([merged.cachedInboxes, merged.missingInboxes]).toEqual([2, 1])
    expect(buildMergedView([ADA], 'sent', held, 999)).toBeNull()
  })
})
