import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { watch } from 'vue'
import { configureEmailStoreDeps, type InboxNotifications } from './emailStore'
import { ADA, BOB, deferred, settle, setUpStore } from './emailStoreTestSetup'
import { collectAttachmentInventory } from './navigation'
import { preparedBodies } from '../reader/preparedBodies'
import type { MailboxSnapshot, MailMessage } from './records'

vi.mock('../accessibility/announcer', () => ({ announceToScreenReader: vi.fn() }))

beforeEach(() => {
  setActivePinia(createPinia())
  vi.spyOn(console, 'debug').mockImplementation(() => {})
})

afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
  configureEmailStoreDeps(null)
})

function row(id: string, fields: Partial<MailMessage> = {}): MailMessage {
  return {
    id, thread_id: id, subject: `Subject ${id}`, from: 'Ann <ann@example.org>', to: '', cc: '', bcc: '',
    date: '', timestamp: '', body_text: '', body_html: '', snippet: '', attachments: [], labels: ['INBOX'],
    size_estimate: 0, is_unread: false, is_important: false, is_starred: false, is_preview: true, ...fields,
  }
}

function merged(messages: MailMessage[]): MailboxSnapshot {
  return { profile: null, labels: [], messages, nextPageToken: null, resultSizeEstimate: messages.length, pageSize: 25, cachedAt: Date.now() }
}

describe('opening folders and inboxes', () => {
  it('answers a folder already loaded from memory, on the page it was left at', async () => {
    const { store, service, requestCount } = setUpStore()
    await store.switchToAccount(ADA.id, { folder: 'inbox' })
    await store.goToPage(2)
    await settle()
    const restore = vi.spyOn(service, 'restoreMailboxFromCache')
    const before = requestCount()

    const answer = await store.openFolder('inbox')

    expect(requestCount()).toBe(before)
    expect(restore).not.toHaveBeenCalled()
    expect(store.currentPage).toBe(2)
    expect(answer?.messages.map((m) => m.id)).toEqual(store.messages.map((m) => m.id))
    expect(answer?.messages[0]?.id).toBe('inbox-25')
    expect(answer?.nextPageToken).toBe('cached')
    expect(store.loading).toBe(false)
  })

  it('leaves the loading flag and the rows to the newer of two overlapping loads', async () => {
    const { store, gate } = setUpStore()
    await store.switchToAccount(ADA.id, { folder: 'inbox' })
    const openSent = gate(ADA, 'sent')
    const openStarred = gate(ADA, 'starred')

    const sent = store.openFolder('sent')
    await settle()
    const starred = store.openFolder('starred')
    await settle()
    openSent()
    await sent
    await settle()

    expect(store.loading).toBe(true)
    expect(store.pendingMailboxKey).toBe(`account:${ADA.id}:starred`)
    expect(store.currentFolder).toBe('starred')
    expect(store.messages.some((m) => m.id.startsWith('sent-'))).toBe(false)

    openStarred()
    await starred
    expect(store.loading).toBe(false)
    expect(store.pendingMailboxKey).toBeNull()
    expect(store.currentMailboxLoaded).toBe(true)
    expect(store.messages.map((m) => m.id)).toEqual(['starred-0', 'starred-1', 'starred-2'])
  })

  it('going back to the loaded folder while another folder loads shows the loaded folder, not the late answer', async () => {
    const { store, gate } = setUpStore()
    await store.switchToAccount(ADA.id, { folder: 'inbox' })
    const openSent = gate(ADA, 'sent')

    const sent = store.openFolder('sent')
    await settle()
    const inbox = store.openFolder('inbox')
    await settle()
    openSent()
    await Promise.all([sent, inbox])
    await settle()

    expect(store.currentFolder).toBe('inbox')
    expect(store.loading).toBe(false)
    expect(store.pendingMailboxKey).toBeNull()
    expect(store.loadedMailboxKey).toBe(`account:${ADA.id}:inbox`)
    expect(store.messages.length).toBeGreaterThan(0)
    expect(store.messages.every((m) => m.id.startsWith('inbox-'))).toBe(true)
  })

  it('a folder whose load fails is marked failed with an error status, and the next good load clears it', async () => {
    let failing = true
    const { store } = setUpStore({
      decorate: (row, folder) => {
        if (folder === 'sent' && failing) throw new Error('HTTP 500: Internal Server Error')
        return row
      },
    })
    await store.switchToAccount(ADA.id, { folder: 'inbox' })

    await expect(store.openFolder('sent')).rejects.toThrow('HTTP 500')

    expect(store.currentFolder).toBe('sent')
    expect(store.loading).toBe(false)
    expect(store.mailboxLoadError).toBe('HTTP 500: Internal Server Error')
    expect(store.statusMessage).toBe('Failed to load mailbox: HTTP 500: Internal Server Error')
    expect(store.statusTone).toBe('error')

    failing = false
    await store.openFolder('sent', { force: true })
    expect(store.mailboxLoadError).toBe('')
    expect(store.messages.length).toBeGreaterThan(0)
  })

  it('openDefaultMailbox leaves the loading flag and the view to a folder opened meanwhile', async () => {
    const { store, gate } = setUpStore()
    const openInbox = gate(ADA, 'inbox')
    const openSent = gate(ADA, 'sent')

    const opening = store.openDefaultMailbox()
    await settle()
    const sent = store.openFolder('sent')
    await settle()
    openInbox()
    await opening
    await settle()

    expect(store.loading).toBe(true)
    expect(store.currentFolder).toBe('sent')
    expect(store.messages.some((m) => m.id.startsWith('inbox-'))).toBe(false)

    openSent()
    await sent
    expect(store.loading).toBe(false)
    expect(store.messages[0]?.id).toBe('sent-0')
  })

  it('answers null to a second switch to the inbox being switched to', async () => {
    const { store, gate } = setUpStore({ inboxes: [ADA, BOB] })
    await store.switchToAccount(ADA.id, { folder: 'inbox' })
    const release = gate(BOB, 'inbox')

    const first = store.switchToAccount(BOB.id)
    await settle()
    expect(store.switchingMailboxId).toBe(BOB.id)
    await expect(store.switchToAccount(BOB.id)).resolves.toBeNull()

    release()
    const shown = await first
    expect(shown?.messages[0]?.subject).toBe('Subject 0 (bob@example.org)')
    expect(store.switchingMailboxId).toBeNull()
    expect(store.activeAccountId).toBe(BOB.id)
  })

  it('a switch overtaken by another load still lets the next switch to that inbox run', async () => {
    const { store, gate } = setUpStore({ inboxes: [ADA, BOB] })
    await store.switchToAccount(ADA.id, { folder: 'inbox' })
    const release = gate(BOB, 'inbox')

    const first = store.switchToAccount(BOB.id)
    await settle()
    await store.openFolder('sent')
    release()
    await first
    await settle()

    expect(store.switchingMailboxId).toBeNull()
    expect(store.loading).toBe(false)
    await expect(store.switchToAccount(BOB.id, { force: true })).resolves.not.toBeNull()
  })

  it('loadMessages says how many rows came, or why none did', async () => {
    const { store } = setUpStore()
    await store.switchToAccount(ADA.id, { folder: 'inbox' })
    await store.loadMessages('sent', { force: true })
    expect(store.statusMessage).toBe('Loaded 25 messages')
    expect(store.loading).toBe(false)

    store.accounts = []
    await expect(store.loadMessages('inbox')).rejects.toThrow('No active mailbox is available.')
    expect(store.statusMessage).toBe('Failed to load messages: No active mailbox is available.')
    expect(store.loading).toBe(false)
  })

  it.each([
    ['an unknown inbox', 'gmail:gone@example.org', true, 'That inbox is no longer available.'],
    ['a deleted product account', ADA.id, false, 'Your Corvella account was deleted. This device has been signed out.'],
  ])('refuses to switch to %s', async (_case, id, access, text) => {
    const { store, requestCount } = setUpStore({ checkProductAccess: async () => access })
    await expect(store.switchToAccount(id)).rejects.toThrow(text)
    expect(store.loading).toBe(false)
    expect(requestCount()).toBe(0)
  })
})

describe('refreshing', () => {
  it('keeps refreshing on for 450 ms after a quick refresh, and runs one refresh at a time', async () => {
    const { store, storeCalls } = setUpStore()
    await store.switchToAccount(ADA.id, { folder: 'inbox' })
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] })
    const listings = () => storeCalls.filter((call) => call.includes('/sidecar/mailbox/messages')).length
    const before = listings()

    const first = store.refreshMessages()
    const second = store.refreshMessages()
    await vi.advanceTimersByTimeAsync(100)
    expect(store.refreshing).toBe(true)
    expect(listings()).toBe(before + 1)
    await vi.advanceTimersByTimeAsync(349)
    expect(store.refreshing).toBe(true)
    await vi.advanceTimersByTimeAsync(1)
    const [one, two] = await Promise.all([first, second])
    expect(two).toBe(one)
    expect(store.refreshing).toBe(false)
    expect(store.statusMessage).toBe('Mailbox updated')
    expect(listings()).toBe(before + 1)
  })

  it('an automatic refresh says nothing, unless the user asks for one while it runs', async () => {
    const { store } = setUpStore()
    await store.switchToAccount(ADA.id, { folder: 'inbox' })
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] })
    store.statusMessage = ''
    const quiet = store.refreshMessages({ quiet: true })
    await vi.advanceTimersByTimeAsync(450)
    await quiet
    expect(store.statusMessage).toBe('')

    const automatic = store.refreshMessages({ quiet: true })
    const asked = store.refreshMessages()
    await vi.advanceTimersByTimeAsync(450)
    await Promise.all([automatic, asked])
    expect(store.statusMessage).toBe('Mailbox updated')
  })

  it('ends with null and loads nothing when the product account was revoked', async () => {
    let allowed = true
    const { store, requestCount } = setUpStore({ checkProductAccess: async () => allowed })
    await store.switchToAccount(ADA.id, { folder: 'inbox' })
    await settle()
    allowed = false
    const before = requestCount()
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] })
    const refresh = store.refreshMessages()
    await vi.advanceTimersByTimeAsync(450)
    await expect(refresh).resolves.toBeNull()
    expect(requestCount()).toBe(before)
    expect(store.refreshing).toBe(false)
  })

  it('passes a failed refresh on with its status', async () => {
    const { store } = setUpStore()
    await store.switchToAccount(ADA.id, { folder: 'inbox' })
    store.accounts = store.accounts.map((inbox) => ({ ...inbox, token: undefined }))
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] })
    const refresh = store.refreshMessages()
    const failed = expect(refresh).rejects.toThrow('That inbox is missing its session.')
    await vi.advanceTimersByTimeAsync(450)
    await failed
    expect(store.statusMessage).toBe('Failed to refresh: That inbox is missing its session. Reconnect it and try again.')
    expect(store.statusTone).toBe('error')
    expect(store.refreshing).toBe(false)
  })
})

// An inbox refresh for notifications runs beside whatever folder is shown.
describe('inbox refresh while another folder is shown', () => {
  it('keeps the shown folder of one inbox: rows, page and open message', async () => {
    const { store, storeCalls } = setUpStore()
    await store.switchToAccount(ADA.id, { folder: 'sent' })
    await store.goToPage(2)
    await store.selectMessage('sent-26')
    await settle()
    const rows = store.filteredMessages.map((m) => m.id)
    const before = storeCalls.length

    const refreshed = await store.refreshInboxNotifications()
    await settle()

    expect(storeCalls.slice(before).some((call) => call.includes('folder=inbox'))).toBe(true)
    expect((refreshed as MailboxSnapshot).messages[0]?.id).toBe('inbox-0')
    expect(store.currentFolder).toBe('sent')
    expect(store.filteredMessages.map((m) => m.id)).toEqual(rows)
    expect(store.currentPage).toBe(2)
    expect(store.currentMessage?.id).toBe('sent-26')
    expect(store.showMessageDetail).toBe(true)
    expect(store.currentMailboxLoaded).toBe(true)
  })

  it('keeps the shown All Inboxes folder and its page', async () => {
    const { store } = setUpStore({ inboxes: [ADA, BOB] })
    store.isAuthenticated = true
    const sent = Array.from({ length: 30 }, (_, i) => row(`s${i}`, { mailbox_account_id: ADA.id, timestamp: new Date(2026, 0, 30 - i).toISOString() }))
    store.setAllInboxesSnapshot('sent', merged(sent))
    store.mailboxScope = 'all'
    store.currentFolder = 'sent'
    store.loadedMailboxKey = 'all:sent'
    await store.goToPage(2)
    const rows = store.messages.map((m) => m.id)

    const refreshed = await store.refreshInboxNotifications()

    expect((refreshed as (MailboxSnapshot | null)[]).map((s) => s?.messages.length)).toEqual([25, 25])
    expect(store.currentFolder).toBe('sent')
    expect(store.currentPage).toBe(2)
    expect(store.messages.map((m) => m.id)).toEqual(rows)
  })

  it('does nothing without a session', async () => {
    const { store, requestCount } = setUpStore()
    await expect(store.refreshInboxNotifications()).resolves.toBeNull()
    expect(requestCount()).toBe(0)
  })
})

describe('inbox listings reach the desktop notifications', () => {
  it('each fetch of an inbox listing, shown or in the background, and no other folder; a removed inbox is forgotten', async () => {
    const notifications = {
      syncInboxNotificationSnapshot: vi.fn<InboxNotifications['syncInboxNotificationSnapshot']>(async () => {}),
      clearTrackedInboxMessages: vi.fn<InboxNotifications['clearTrackedInboxMessages']>(),
    }
    const { store } = setUpStore({ inboxes: [ADA, BOB], notifications })
    const told = () => notifications.syncInboxNotificationSnapshot.mock.calls.map(([s]) => [s.accountId, s.accountLabel, s.folder, s.messages[0]?.id])

    await store.switchToAccount(ADA.id, { folder: 'inbox' })
    await settle()
    expect(told()).toEqual([[ADA.id, 'ada@example.org', 'inbox', 'inbox-0']])
    await store.switchToAccount(ADA.id, { folder: 'sent' })
    await store.refreshInboxNotifications()
    await settle()
    expect(told()).toEqual([
      [ADA.id, 'ada@example.org', 'inbox', 'inbox-0'],
      [ADA.id, 'ada@example.org', 'inbox', 'inbox-0'],
    ])

    store.mailboxScope = 'all'
    notifications.syncInboxNotificationSnapshot.mockClear()
    await store.refreshInboxNotifications()
    expect(told().map(([id]) => id).sort()).toEqual([ADA.id, BOB.id])

    preparedBodies.keep(`${BOB.id}:bob-1`, { html: '<p>Kept</p>', sheet: '', urls: new Map() })
    await store.removeAccount(BOB.id)
    expect(notifications.clearTrackedInboxMessages.mock.calls).toEqual([[BOB.id]])
    expect(preparedBodies.take(`${BOB.id}:bob-1`)).toBeNull()
  })
})

describe('search', () => {
  it('narrows the shown matches as the query grows, without a request or a timer', async () => {
    const { store, requestCount } = setUpStore()
    await store.switchToAccount(ADA.id, { folder: 'inbox' })
    await store.searchMessages('  Subject ')
    await settle()
    expect(store.searchQuery).toBe('Subject')
    const wide = store.filteredMessages.length
    expect(wide).toBeGreaterThan(0)
    const before = requestCount()
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })

    store.setSearchQueryLive('Subject 1')

    expect(vi.getTimerCount()).toBe(0)
    expect(requestCount()).toBe(before)
    expect(store.filteredMessages.length).toBeGreaterThan(0)
    expect(store.filteredMessages.length).toBeLessThan(wide)
    expect(store.filteredMessages.every((m) => m.subject.includes('1'))).toBe(true)
  })

  it('keeps the text as typed, trailing space included, when the search runs', async () => {
    const { store } = setUpStore()
    await store.switchToAccount(ADA.id, { folder: 'inbox' })
    store.setSearchQueryLive('Subject ')

    await store.searchMessages('Subject ')

    expect(store.searchQuery).toBe('Subject ')
    expect(store.isSearchActive).toBe(true)
  })

  it.each([
    ['a search typed meanwhile', async (store: ReturnType<typeof setUpStore>['store']) => {
      store.setSearchQueryLive('Subject 1 ')
      await store.searchMessages('Subject 1 ')
    }, { query: 'Subject 1 ', page: 1 }],
    ['a later page', async (store: ReturnType<typeof setUpStore>['store']) => {
      await store.goToPage(2)
    }, { query: '', page: 2 }],
  ])('a background refresh of a cached folder leaves %s alone', async (_case, act, expected) => {
    const { store, gate } = setUpStore()
    await store.switchToAccount(ADA.id, { folder: 'inbox' })
    await store.openFolder('sent')
    await settle()
    const release = gate(ADA, 'inbox')
    await store.openFolder('inbox', { skipNetworkIfFresh: false })
    await act(store)
    const shown = store.filteredMessages.map((m) => m.id)

    release()
    await settle(10)

    expect(store.searchQuery).toBe(expected.query)
    expect(store.currentPage).toBe(expected.page)
    expect(store.filteredMessages.map((m) => m.id)).toEqual(shown)
  })

  it('a blank search goes back to the folder, clears the query and the results', async () => {
    const { store } = setUpStore()
    await store.switchToAccount(ADA.id, { folder: 'inbox' })
    await store.searchMessages('Subject 2')
    store.mailboxListTab = 'all_files'

    const answer = await store.searchMessages('   ')

    expect(store.mailboxListTab).toBe('messages')
    expect(store.searchQuery).toBe('')
    expect(store.isSearchActive).toBe(false)
    expect(answer?.messages[0]?.id).toBe('inbox-0')
    expect(store.filteredMessages.map((m) => m.id)).toEqual(answer?.messages.map((m) => m.id))
  })

  it('in All Inboxes finds matches of every inbox, tagged with the inbox', async () => {
    const { store } = setUpStore({ inboxes: [ADA, BOB] })
    await store.switchToAccount(BOB.id, { folder: 'inbox' })
    await store.switchToAccount(ADA.id, { folder: 'inbox' })
    await store.openAllInboxes('inbox')

    const answer = await store.searchMessages('Subject 3')

    const keys = answer!.messages.map((m) => `${m.mailbox_account_id}:${m.id}`)
    expect(keys).toContain(`${ADA.id}:inbox-3`)
    expect(keys).toContain(`${BOB.id}:inbox-3`)
    expect(store.filteredMessages.length).toBe(answer!.messages.length)
    store.setSearchQueryLive('Subject 3 bob')
    expect(store.filteredMessages.every((m) => m.mailbox_account_id === BOB.id)).toBe(true)
  })
})

describe('paging a search in one inbox', () => {
  it('Next moves through the local matches even when the back end answered the search in one page', async () => {
    const { store, backend } = setUpStore()
    await store.switchToAccount(ADA.id, { folder: 'inbox' })
    await store.goToPage(2)
    await store.goToPage(3)
    await store.goToPage(1)
    // The back end's search names a few rows and no further page.
    backend.hooks.push((path) =>
      path.includes('query=Subject') ? { messages: [{ id: 'inbox-1', subject: 'Subject 1' }], nextPageToken: null, resultSizeEstimate: 1 } : undefined,
    )
    store.setSearchQueryLive('Subject')
    await store.searchMessages('Subject')
    await settle()
    expect(store.totalPages).toBe(3)
    expect(store.currentPage).toBe(1)
    const first = store.filteredMessages.map((m) => m.id)

    const answer = await store.goToNextPage()

    expect(answer).not.toBeNull()
    expect(store.currentPage).toBe(2)
    const second = store.filteredMessages.map((m) => m.id)
    expect(second).toHaveLength(25)
    expect(second.some((id) => first.includes(id))).toBe(false)
    await store.goToNextPage()
    expect(store.currentPage).toBe(3)
    expect(store.hasMoreMessages).toBe(false)
    await expect(store.goToNextPage()).resolves.toBeNull()
    await store.goToPreviousPage()
    expect(store.currentPage).toBe(2)

    // A new search starts on its first page.
    store.setSearchQueryLive('Subject 1')
    await store.searchMessages('Subject 1')
    expect(store.currentPage).toBe(1)
  })
})

describe('paging', () => {
  it.each([
    [0, null],
    [3, null],
    [1.5, null],
    [2, { first: 's25', next: null }],
    [1, { first: 's0', next: 'local' }],
  ])('in All Inboxes page %s answers %j', async (page, expected) => {
    const { store, requestCount } = setUpStore()
    store.setAllInboxesSnapshot('inbox', merged(Array.from({ length: 30 }, (_, i) => row(`s${i}`))))
    store.mailboxScope = 'all'

    const answer = await store.goToPage(page)

    expect(requestCount()).toBe(0)
    if (!expected) {
      expect(answer).toBeNull()
      expect(store.currentPage).toBe(1)
    } else {
      expect(answer?.messages[0]?.id).toBe(expected.first)
      expect(answer?.nextPageToken).toBe(expected.next)
      expect(store.currentPage).toBe(page)
    }
  })

  it('goes next and back in one inbox, null before the first page', async () => {
    const { store } = setUpStore()
    await store.switchToAccount(ADA.id, { folder: 'inbox' })
    await expect(store.goToPreviousPage()).resolves.toBeNull()
    await expect(store.goToPage(0)).resolves.toBeNull()
    await store.goToNextPage()
    expect(store.currentPage).toBe(2)
    expect(store.messages[0]?.id).toBe('inbox-25')
    await store.goToPreviousPage()
    expect(store.currentPage).toBe(1)
  })

  it('shows a failed page change and passes it on', async () => {
    const { store, backend } = setUpStore()
    await store.switchToAccount(ADA.id, { folder: 'inbox' })
    backend.hooks.push((path) => (path.includes('page_token=t25') ? Promise.reject(new Error('HTTP 502: down')) : undefined))
    await expect(store.goToPage(2)).rejects.toThrow('HTTP 502: down')
    expect(store.statusMessage).toBe('Failed to change page: HTTP 502: down')
    expect(store.loading).toBe(false)
  })

  it('a failed silent load of more rows stays quiet and is not passed on', async () => {
    const { store, backend } = setUpStore()
    await store.switchToAccount(ADA.id, { folder: 'inbox' })
    backend.hooks.push((path) => (path.includes('page_token=t25') ? Promise.reject(new Error('HTTP 502: down')) : undefined))
    await expect(store.loadMoreMessages({ silent: true })).resolves.toBeUndefined()
    expect(store.statusMessage).toBe('')
    await expect(store.loadMoreMessages()).resolves.toBeUndefined()
    expect(store.statusMessage).toBe('Failed to load more messages: HTTP 502: down')
  })
})

describe('opening a message', () => {
  const unreadFirst = { decorate: (r: Record<string, unknown>) => (r.id === 'inbox-1' ? { ...r, is_unread: true, labels: ['INBOX', 'UNREAD'] } : r) }

  it('shows an unread message read at once, and unread again with an error when the back end refuses', async () => {
    const { store, backend } = setUpStore(unreadFirst)
    await store.switchToAccount(ADA.id, { folder: 'inbox' })
    store.folderEstimates.unread = 4
    const answer = deferred()
    backend.hooks.push((path) => (path.endsWith('/messages/mark-read') ? answer.promise : undefined))
    const shownRow = () => store.filteredMessages.find((m) => m.id === 'inbox-1')

    const message = await store.selectMessage('inbox-1')

    expect(message.id).toBe('inbox-1')
    expect(store.showMessageDetail).toBe(true)
    expect(store.selectedMessageId).toBe('inbox-1')
    expect(shownRow()?.is_unread).toBe(false)
    expect(shownRow()?.labels).toEqual(['INBOX'])
    expect(store.currentMessage?.is_unread).toBe(false)
    expect(store.unreadCount).toBe(3)

    answer.reject(new Error('HTTP 500: refused'))
    await settle()

    expect(shownRow()?.is_unread).toBe(true)
    expect(shownRow()?.labels).toEqual(['INBOX', 'UNREAD'])
    expect(store.currentMessage?.is_unread).toBe(true)
    expect(store.unreadCount).toBe(4)
    expect(store.statusMessage).toBe('Failed to mark as read: HTTP 500: refused')
    expect(store.statusTone).toBe('error')
  })

  it('shows the reader once with a quick answer; a slow one, or one overtaken, as it should', async () => {
    const { store, backend } = setUpStore()
    await store.switchToAccount(ADA.id, { folder: 'inbox' })
    const shown: string[] = []
    const stop = watch(
      () => [store.showMessageDetail, store.currentMessage?.body_text ?? 'no body'] as const,
      ([open, body]) => open && shown.push(body),
      { flush: 'sync' },
    )
    await store.selectMessage('inbox-1')
    expect(shown).toEqual(['body of inbox-1'])
    store.closeMessage()

    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const slow = deferred()
    backend.hooks.push((path) => (path.includes('/messages/inbox-2?') ? slow.promise.then(() => ({ id: 'inbox-2', body_text: 'late body', labels: ['INBOX'] })) : undefined))
    const opening = store.selectMessage('inbox-2')
    await vi.advanceTimersByTimeAsync(40)
    // Nothing on the page changes meanwhile, its loading state neither.
    expect([store.showMessageDetail, store.loading]).toEqual([false, false])
    await vi.advanceTimersByTimeAsync(20)
    expect([store.showMessageDetail, store.loading]).toEqual([true, true])
    expect(store.selectedMessagePreview?.snippet).toBe('snippet 2')
    slow.resolve()
    await opening
    await settle()
    expect(store.currentMessage?.body_text).toBe('late body')
    expect(store.loading).toBe(false)
    store.closeMessage()

    // Another message chosen while the first is awaited: only that one is shown.
    const first = deferred()
    backend.hooks.unshift((path) => (path.includes('/messages/inbox-3?') ? first.promise.then(() => ({ id: 'inbox-3', body_text: 'x', labels: ['INBOX'] })) : undefined))
    const overtaken = store.selectMessage('inbox-3')
    const chosen = store.selectMessage('inbox-4')
    await vi.advanceTimersByTimeAsync(60)
    first.resolve()
    await Promise.all([overtaken, chosen])
    expect(store.selectedMessageId).toBe('inbox-4')
    expect(store.currentMessage?.id).toBe('inbox-4')
    stop()
    vi.useRealTimers()
  })

  it('keeps a message read when the back end agrees', async () => {
    const { store, backend } = setUpStore(unreadFirst)
    await store.switchToAccount(ADA.id, { folder: 'inbox' })
    await store.selectMessage('inbox-1')
    await settle()
    expect(backend.paths().filter((p) => p.endsWith('/messages/mark-read'))).toHaveLength(1)
    expect(store.filteredMessages.find((m) => m.id === 'inbox-1')?.is_unread).toBe(false)
    expect(store.statusMessage).toBe('')
  })

  it('shows a failed load with its status and passes it on', async () => {
    const { store, backend } = setUpStore()
    await store.switchToAccount(ADA.id, { folder: 'inbox' })
    backend.hooks.push((path) => (path.includes('inbox-2') ? Promise.reject(new Error('HTTP 404: gone')) : undefined))
    await expect(store.selectMessage('inbox-2')).rejects.toThrow('HTTP 404: gone')
    expect(store.statusMessage).toBe('Failed to load message: HTTP 404: gone')
    expect(store.loading).toBe(false)
  })

  it('opens a message of another inbox in All Inboxes with that inbox token, tagged with it, nothing switched', async () => {
    const { store, inboxCalls } = setUpStore({ inboxes: [ADA, BOB] })
    await store.switchToAccount(BOB.id, { folder: 'inbox' })
    await store.switchToAccount(ADA.id, { folder: 'inbox' })
    await store.openAllInboxes('inbox')
    store.allInboxesPageSize = 50
    const bobs = store.messages.find((m) => m.mailbox_account_id === BOB.id)!

    const message = await store.selectMessage(bobs.id, { mailboxAccountId: BOB.id })

    expect(store.activeAccountId).toBe(ADA.id)
    expect(inboxCalls.map((call) => [call.path.split('?')[0], call.inbox, call.active])).toEqual([
      [`/sidecar/mailbox/messages/${bobs.id}`, BOB.id, ADA.id],
    ])
    expect(store.isAllInboxesView).toBe(true)
    expect(message).toMatchObject({ id: bobs.id, mailbox_account_id: BOB.id, mailbox_account_email: BOB.userEmail, mailbox_account_provider: 'gmail' })
    expect(store.selectedMessageKey).toBe(`${BOB.id}:${bobs.id}`)
  })

  it('in All Inboxes Unread, a refused mark-read puts the message back into the list it left', async () => {
    const { store, backend } = setUpStore({ inboxes: [ADA, BOB] })
    await store.switchToAccount(BOB.id, { folder: 'unread' })
    await store.switchToAccount(ADA.id, { folder: 'unread' })
    await store.openAllInboxes('unread')
    const answer = deferred()
    backend.hooks.push((path) => (path.endsWith('/messages/mark-read') ? answer.promise : undefined))
    const listed = () => store.messages.map((m) => `${m.mailbox_account_email}:${m.id}:${m.is_unread}`)
    expect(listed()).toHaveLength(8)

    await store.selectMessage('unread-1', { mailboxAccountId: ADA.id })
    expect(listed()).not.toContain('ada@example.org:unread-1:true')
    expect(listed()).toHaveLength(7)

    await vi.waitFor(() => expect(backend.paths().some((p) => p.endsWith('/messages/mark-read'))).toBe(true))
    answer.reject(new Error('HTTP 500: refused'))
    await settle()

    expect(store.isAllInboxesView).toBe(true)
    expect(listed()).toHaveLength(8)
    expect(listed()).toContain('ada@example.org:unread-1:true')
    expect(store.statusMessage).toBe('Failed to mark as read: HTTP 500: refused')
  })

  it('switching to the All Files tab closes the open message', async () => {
    const { store } = setUpStore()
    await store.switchToAccount(ADA.id, { folder: 'inbox' })
    await store.selectMessage('inbox-2')

    store.setMailboxListTab('all_files')

    expect(store.mailboxListTab).toBe('all_files')
    expect(store.selectedMessageId).toBeNull()
    expect(store.selectedMessagePreview).toBeNull()
    expect(store.showMessageDetail).toBe(false)
    expect(store.attachmentInventoryHydrating).toBe(true)
    // A bound that only a real stall reaches: the default second runs out on a busy machine.
    await vi.waitFor(() => expect(store.attachmentInventoryHydrating).toBe(false), { timeout: 15_000 })
  })
})

describe('All Files rows', () => {
  const att = (name: string) => ({ filename: name, mime_type: 'application/pdf', size: 1 })

  it('keeps one row per inbox and id, the richer copy laid over the other', () => {
    const rows = collectAttachmentInventory({
      currentFolder: 'inbox',
      collected: [
        { rows: [row('a', { attachments: [att('x.pdf'), att('y.pdf')], snippet: 'old' }), row('b', { mailbox_account_id: 'i2' })], folder: 'inbox' },
        { rows: [row('a', { snippet: 'much longer text', subject: 'Newer' }), row('b', { body_text: 'body' })], folder: 'sent' },
      ],
      shown: [row('c'), null],
    })

    expect(rows.map((r) => `${r.mailbox_account_id ?? ''}:${r.id}@${r.mailbox_source_folder}`)).toEqual([':a@inbox', 'i2:b@inbox', ':b@sent', ':c@inbox'])
    const a = rows[0]!
    expect(a.attachments.map((x) => x.filename)).toEqual(['x.pdf', 'y.pdf'])
    expect(a.snippet).toBe('old')
    expect(a.subject).toBe('Subject a')
  })

  it('takes the later copy on a tie and keeps text the winner lacks', () => {
    const [only] = collectAttachmentInventory({
      currentFolder: 'inbox',
      collected: [{ rows: [row('a', { body_html: '<p>x</p>', snippet: 'abc' }), row('a', { body_text: 'abcdefghijk', subject: 'Later' })] }],
      shown: [],
    })
    expect(only).toMatchObject({ subject: 'Later', body_text: 'abcdefghijk', body_html: '<p>x</p>', snippet: 'abc' })
  })
})
