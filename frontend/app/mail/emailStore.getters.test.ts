import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { reactive } from 'vue'
import { useEmailStore } from './emailStore'
import type { MailboxService } from './mailboxService'
import { emptyFolderCounts, type InboxAccount, type MailboxSnapshot, type MailLabel, type MailMessage } from './records'

vi.mock('../accessibility/announcer', () => ({ announceToScreenReader: vi.fn() }))

const ADA: InboxAccount = { id: 'gmail:ada@example.org', userEmail: 'ada@example.org', provider: 'gmail', addedAt: '', lastUsedAt: '', displayOrder: 0 }

function row(id: string, fields: Partial<MailMessage> = {}): MailMessage {
  return {
    id, thread_id: id, subject: `Subject ${id}`, from: 'Ann <ann@example.org>', to: '', cc: '', bcc: '',
    date: '', timestamp: '', body_text: '', body_html: '', snippet: '', attachments: [], labels: [],
    size_estimate: 0, is_unread: false, is_important: false, is_starred: false, is_preview: true, ...fields,
  }
}

const rows = (prefix: string, count: number, fields: Partial<MailMessage> = {}) =>
  Array.from({ length: count }, (_, i) => row(`${prefix}${i + 1}`, fields))

// Only the members the getters read, with the paging values set by hand.
function fakeService(fields: Partial<Record<string, unknown>> = {}) {
  const fake = reactive({
    messages: [] as MailMessage[],
    currentMessage: null as MailMessage | null,
    labels: [] as MailLabel[],
    currentPage: 1,
    pageSize: 25,
    totalPages: 1,
    totalMessagesEstimate: 0,
    hasMoreMessages: false,
    isAtKnownLastPage: false,
    searchPoolRevision: 0,
    pool: [] as MailMessage[],
    poolFolders: [] as string[],
    getSearchMatchPool(folder: string): MailMessage[] {
      fake.poolFolders.push(folder)
      return fake.pool
    },
    ...fields,
  })
  return fake
}

function storeWith(fake: ReturnType<typeof fakeService>) {
  const store = useEmailStore()
  store.setMailboxService(fake as unknown as MailboxService)
  return store
}

function snapshot(messages: MailMessage[], resultSizeEstimate: number): MailboxSnapshot {
  return { profile: null, labels: [], messages, nextPageToken: null, resultSizeEstimate, pageSize: 25, cachedAt: 0 }
}

beforeEach(() => {
  setActivePinia(createPinia())
})

describe('labels', () => {
  // A folder or search whose copy came without labels (a preloaded folder, a list-only
  // reply) must not drop them from the sidebar; they are the inbox's.
  it('are the active inbox\'s, kept while a view holds none, never another inbox\'s', () => {
    const inbox: MailLabel = { id: 'INBOX', name: 'Inbox', type: 'system' }
    const projects: MailLabel = { id: 'Projects', name: 'Projects', type: 'user' }
    const fake = fakeService({ labels: [inbox, projects] })
    const store = storeWith(fake)
    store.activeAccountId = 'a'
    expect(store.labels).toEqual([inbox, projects])
    fake.labels = []
    expect(store.labels).toEqual([inbox, projects])
    store.activeAccountId = 'b'
    expect(store.labels).toEqual([])
    fake.labels = [inbox]
    expect(store.labels).toEqual([inbox])
    fake.labels = []
    store.activeAccountId = 'a'
    expect(store.labels).toEqual([inbox, projects])
    store.mailboxScope = 'all'
    expect(store.labels).toEqual([])
  })
})

describe('one inbox without a search reads the service', () => {
  it('passes the page, labels and paging values through', () => {
    const page = rows('m', 3)
    const label: MailLabel = { id: 'INBOX', name: 'Inbox', type: 'system' }
    const fake = fakeService({
      messages: page, labels: [label], currentPage: 2, totalPages: 4,
      totalMessagesEstimate: 90, hasMoreMessages: true, isAtKnownLastPage: false,
    })
    const store = storeWith(fake)
    expect(store.messages).toEqual(page)
    expect(store.filteredMessages).toEqual(page)
    expect(store.labels).toEqual([label])
    expect([store.currentPage, store.totalPages, store.totalMessagesEstimate]).toEqual([2, 4, 90])
    expect([store.hasMoreMessages, store.isAtAbsoluteEndOfMessageList]).toEqual([true, false])

    fake.currentPage = 4
    fake.hasMoreMessages = false
    fake.isAtKnownLastPage = true
    expect([store.currentPage, store.hasMoreMessages, store.isAtAbsoluteEndOfMessageList]).toEqual([4, false, true])
  })

  it('follows a service injected after the getters were first read', () => {
    const store = storeWith(fakeService({ messages: rows('a', 1) }))
    expect(store.messages.map((m) => m.id)).toEqual(['a1'])
    store.setMailboxService(fakeService({ messages: rows('b', 2) }) as unknown as MailboxService)
    expect(store.messages.map((m) => m.id)).toEqual(['b1', 'b2'])
  })
})

describe('a search in one inbox pages the local matches', () => {
  // 30 rows hold "invoice"; 10 do not.
  const pool = [...rows('hit', 30, { snippet: 'Invoice attached' }), ...rows('miss', 10)]

  it.each([
    // service page, size, total pages, estimate, has more, then expected: shown ids, total pages, has more, estimate
    [1, 25, 1, 0, false, 25, 2, true, 30],
    [2, 25, 1, 0, false, 5, 2, false, 30],
    // A server estimate above the matches held (53 in an inbox of 29) is not the count.
    [2, 25, 5, 120, true, 5, 5, true, 30],
    [1, 25, 2, 53, true, 25, 2, true, 30],
    [1, 0, 1, 0, false, 25, 2, true, 30],
    [3, 10, 1, 0, false, 10, 3, false, 30],
  ])(
    'service page %i of size %i (%i pages, estimate %i, more %s) shows %i rows of %i pages, more %s, estimate %i',
    (page, size, servicePages, serviceEstimate, serviceMore, shown, pages, more, estimate) => {
      const fake = fakeService({
        pool, currentPage: page, pageSize: size, totalPages: servicePages,
        totalMessagesEstimate: serviceEstimate, hasMoreMessages: serviceMore,
      })
      const store = storeWith(fake)
      store.searchQuery = '  INVOICE '
      expect(store.filteredMessages).toHaveLength(shown)
      expect(store.filteredMessages.every((m) => m.id.startsWith('hit'))).toBe(true)
      expect(store.totalPages).toBe(pages)
      expect(store.hasMoreMessages).toBe(more)
      expect(store.isAtAbsoluteEndOfMessageList).toBe(!more)
      expect(store.totalMessagesEstimate).toBe(estimate)
    },
  )

  it('sorts matches newest first, unreadable dates last, and asks for the pool of the inbox folder', () => {
    const fake = fakeService({
      pool: [
        row('old', { timestamp: '2026-01-02T10:00:00Z', subject: 'Report' }),
        row('undated', { date: 'not a date', subject: 'Report' }),
        row('new', { date: 'Tue, 15 Dec 2026 09:00:00 +0000', subject: 'Report' }),
        row('other', { timestamp: '2026-12-16T00:00:00Z', subject: 'Lunch' }),
      ],
    })
    const store = storeWith(fake)
    store.accounts = [ADA]
    store.activeAccountId = ADA.id
    store.currentFolder = 'sent'
    store.searchQuery = 'report'
    expect(store.filteredMessages.map((m) => m.id)).toEqual(['new', 'old', 'undated'])
    expect(fake.poolFolders.at(-1)).toBe(`acct:${encodeURIComponent(ADA.id)}:sent`)
  })

  it('leaves the list alone while the All Files tab is open', () => {
    const page = rows('m', 2)
    const store = storeWith(fakeService({ messages: page, pool: rows('hit', 3) }))
    store.searchQuery = 'hit'
    store.mailboxListTab = 'all_files'
    expect(store.filteredMessages).toEqual(page)
  })

  it('refilters when the pool revision changes', () => {
    const fake = fakeService({ pool: rows('hit', 2, { subject: 'Invoice' }) })
    const store = storeWith(fake)
    store.searchQuery = 'invoice'
    expect(store.filteredMessages).toHaveLength(2)
    fake.pool = rows('hit', 3, { subject: 'Invoice' })
    fake.searchPoolRevision++
    expect(store.filteredMessages).toHaveLength(3)
  })
})

describe('All Inboxes pages the merged folder locally', () => {
  const merged = rows('all', 60, { mailbox_account_id: ADA.id })

  it.each([
    // page, page size, snapshot estimate, then: first id, rows, total pages, more, estimate
    [1, 25, 0, 'all1', 25, 3, true, 60],
    [3, 25, 0, 'all51', 10, 3, false, 60],
    // The count decides the pages: the rows of a later page are fetched when it is asked for.
    [2, 50, 200, 'all51', 10, 4, true, 200],
    [4, 0, 0, 'all4', 1, 60, true, 60],
  ])('page %i of %i rows (estimate %i) starts at %s', (page, size, estimate, first, count, pages, more, total) => {
    const fake = fakeService({ messages: rows('svc', 5), labels: [{ id: 'INBOX', name: 'Inbox', type: 'system' }] })
    const store = storeWith(fake)
    store.mailboxScope = 'all'
    store.allInboxesCurrentPage = page
    store.allInboxesPageSize = size
    store.setAllInboxesSnapshot('inbox', snapshot(merged, estimate))
    expect(store.messages[0]?.id).toBe(first)
    expect(store.filteredMessages).toHaveLength(count)
    expect([store.currentPage, store.totalPages, store.totalMessagesEstimate]).toEqual([page, pages, total])
    expect([store.hasMoreMessages, store.isAtAbsoluteEndOfMessageList]).toEqual([more, !more])
    expect(store.labels).toEqual([])
  })

  it('shows nothing for a folder without a snapshot, and drops snapshots on reset', () => {
    const store = storeWith(fakeService({ messages: rows('svc', 5) }))
    store.mailboxScope = 'all'
    store.setAllInboxesSnapshot('inbox', snapshot(merged, 0))
    store.currentFolder = 'sent'
    expect([store.messages, store.totalPages, store.totalMessagesEstimate]).toEqual([[], 1, 0])
    store.currentFolder = 'inbox'
    expect(store.messages).toHaveLength(25)
    store.resetEmailState()
    store.mailboxScope = 'all'
    expect(store.messages).toEqual([])
  })

  it.each([
    // query, search page, page size, result estimate, then: rows, total pages, more, estimate
    ['budget', 1, 25, 0, 20, 20, 1, false],
    ['budget', 2, 10, 0, 20, 10, 2, false],
    ['budget', 1, 10, 150, 20, 10, 2, true],
    ['nowhere', 1, 25, 7, 0, 0, 1, false],
  ])('search %j page %i of %i (estimate %i) over %i filtered results', (query, page, size, estimate, found, shown, pages, more) => {
    const store = storeWith(fakeService())
    store.mailboxScope = 'all'
    store.setAllInboxesSnapshot('inbox', snapshot(rows('snap', 3), 3))
    store.searchResults = [...rows('b', 20, { body_text: 'The budget for 2027' }), ...rows('x', 40)]
    store.searchQuery = query
    store.searchCurrentPage = page
    store.searchPageSize = size
    store.searchResultSizeEstimate = estimate
    expect(store.messages).toHaveLength(shown)
    expect(store.totalPages).toBe(pages)
    expect(store.hasMoreMessages).toBe(more)
    // Counted as found, whatever the servers estimated.
    expect(store.totalMessagesEstimate).toBe(found)
  })
})

describe('open message', () => {
  it.each([
    ['the service message first', { service: true, preview: true }, 'from service'],
    ['then the preview', { service: false, preview: true }, 'from preview'],
    ['then the page rows', { service: false, preview: false }, 'from page'],
  ])('takes %s', (_, present, subject) => {
    const fake = fakeService({
      messages: [row('m1', { subject: 'from page' })],
      currentMessage: present.service ? row('m1', { subject: 'from service' }) : null,
    })
    const store = storeWith(fake)
    store.selectedMessageId = 'm1'
    if (present.preview) store.selectedMessagePreview = row('m1', { subject: 'from preview' })
    expect(store.currentMessage?.subject).toBe(subject)
  })

  it('tags a row of the All Inboxes page with the selected inbox', () => {
    const store = storeWith(fakeService())
    store.accounts = [ADA]
    store.mailboxScope = 'all'
    store.setAllInboxesSnapshot('inbox', snapshot([row('m9')], 1))
    store.selectedMessageId = 'm9'
    store.selectedMessageAccountId = ADA.id
    expect(store.currentMessage).toMatchObject({ id: 'm9', mailbox_account_id: ADA.id, mailbox_account_email: ADA.userEmail })
    store.selectedMessageId = 'gone'
    expect(store.currentMessage).toBeNull()
  })
})

describe('folder counts', () => {
  it.each([
    // folder, stored count, view estimate, then: that folder's count
    ['inbox', 10, 40, 40],
    ['inbox', 50, 40, 50],
    ['unread', 3, 7, 7],
    ['starred', 9, 0, 9],
    ['archive', 0, 12, 12],
  ])('%s holding %i with a view estimate of %i counts %i', (folder, stored, estimate, counted) => {
    const store = storeWith(fakeService({ totalMessagesEstimate: estimate }))
    store.folderEstimates = { ...emptyFolderCounts(), unread: 2, starred: 5, [folder]: stored }
    store.currentFolder = folder
    const expected = { ...emptyFolderCounts(), unread: 2, starred: 5, [folder]: counted }
    expect(store.folderCounts).toEqual(expected)
    expect([store.unreadCount, store.starredCount]).toEqual([expected.unread, expected.starred])
    expect(store.folderEstimates[folder as 'inbox']).toBe(stored)
  })
})
