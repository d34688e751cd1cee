import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { configureEmailStoreDeps, type EmailStore } from './emailStore'
import { ADA, BOB, settle, setUpStore, type StoreSetup } from './emailStoreTestSetup'
import { belongsToFolder, listAfterChange } from './messageActions'
import { emptyFolderCounts, type MailMessage } from './records'

vi.mock('../accessibility/announcer', () => ({ announceToScreenReader: vi.fn() }))

beforeEach(() => {
  setActivePinia(createPinia())
  vi.spyOn(console, 'debug').mockImplementation(() => {})
})

afterEach(() => {
  vi.restoreAllMocks()
  configureEmailStoreDeps(null)
})

// inbox-1 is unread and starred, so it is also listed in Starred and Unread; inbox-2 is neither.
const LOUD = { id: 'inbox-1', subject: 'Subject 1', is_unread: true, is_starred: true, labels: ['INBOX', 'UNREAD', 'STARRED'] }
const fixture: StoreSetup = {
  sizes: { inbox: 40, starred: 3, unread: 4, spam: 2, sent: 5 },
  inboxes: [ADA, BOB],
  decorate: (row) => (row.id === 'inbox-1' ? { ...row, ...LOUD } : row),
  extra: (folder) => (folder === 'starred' || folder === 'unread' ? [LOUD] : []),
}

const COUNTS = { inbox: 40, starred: 4, unread: 5, spam: 2, sent: 5, drafts: 0, trash: 0 }

// Loads Starred, Unread and then Inbox of Ada, so the store holds her copies of all three.
async function loadedStore() {
  const setup = setUpStore(fixture)
  const { store } = setup
  await store.switchToAccount(ADA.id, { folder: 'starred' })
  await store.openFolder('unread')
  await store.openFolder('inbox')
  await settle()
  store.folderEstimates = { ...emptyFolderCounts(), ...COUNTS }
  return setup
}

// What All Inboxes, built from the per-inbox copies, lists for a folder.
async function heldIds(store: EmailStore, folder: string): Promise<string[]> {
  store.clearAllInboxesSnapshots()
  await store.openAllInboxes(folder)
  store.allInboxesPageSize = 100
  return store.messages.filter((m) => m.mailbox_account_id === ADA.id).map((m) => m.id)
}

function countChanges(store: EmailStore): Record<string, number> {
  return Object.fromEntries(
    Object.entries(COUNTS)
      .map(([folder, count]) => [folder, store.folderEstimates[folder as keyof typeof COUNTS] - count] as const)
      .filter(([, change]) => change !== 0),
  )
}

const shownState = (store: EmailStore) => store.filteredMessages.map((m) => `${m.id}:${m.is_unread}:${m.is_starred}:${m.labels.join()}`)

type Action = 'markAsRead' | 'markAsUnread' | 'starMessage' | 'unstarMessage' | 'toggleStarred' | 'archiveMessage' | 'markAsSpam' | 'deleteMessage'

describe('message actions in one inbox', () => {
  it.each<[Action, string, Record<string, number>, { inbox: boolean; starred: boolean; unread: boolean }, string]>([
    ['markAsRead', 'inbox-1', { unread: -1 }, { inbox: true, starred: true, unread: false }, ''],
    ['markAsRead', 'inbox-2', {}, { inbox: true, starred: false, unread: false }, ''],
    ['markAsUnread', 'inbox-2', { unread: 1 }, { inbox: true, starred: false, unread: true }, ''],
    ['starMessage', 'inbox-2', { starred: 1 }, { inbox: true, starred: true, unread: false }, ''],
    ['unstarMessage', 'inbox-1', { starred: -1 }, { inbox: true, starred: false, unread: true }, ''],
    ['archiveMessage', 'inbox-1', { inbox: -1 }, { inbox: false, starred: false, unread: false }, 'Message archived'],
    ['markAsSpam', 'inbox-1', { inbox: -1, unread: -1, spam: 1 }, { inbox: false, starred: false, unread: false }, 'Message marked as spam'],
    ['deleteMessage', 'inbox-1', { inbox: -1, starred: -1, unread: -1 }, { inbox: false, starred: false, unread: false }, 'Message deleted'],
  ])('%s on %s changes the counts by %j and the held lists', async (action, id, changes, listed, status) => {
    const { store } = await loadedStore()

    await store[action](id)

    expect(countChanges(store)).toEqual(changes)
    expect(store.statusMessage).toBe(status)
    if (status) expect(store.statusTone).toBe('success')
    const shown = store.filteredMessages.find((m) => m.id === id)
    expect(!!shown).toBe(listed.inbox)
    for (const folder of ['inbox', 'starred', 'unread'] as const) {
      expect((await heldIds(store, folder)).includes(id), `${folder} holds ${id}`).toBe(listed[folder])
    }
  })

  it.each<[Action, string]>([
    ['markAsRead', 'Failed to mark as read'],
    ['markAsUnread', 'Failed to mark as unread'],
    ['starMessage', 'Failed to star message'],
    ['unstarMessage', 'Failed to unstar message'],
    ['toggleStarred', 'Failed to unstar message'],
    ['archiveMessage', 'Failed to archive message'],
    ['markAsSpam', 'Failed to mark message as spam'],
    ['deleteMessage', 'Failed to delete message'],
  ])('a failing %s says so and leaves every list as it was', async (action, text) => {
    const { store, backend } = await loadedStore()
    const id = action === 'markAsUnread' || action === 'starMessage' ? 'inbox-2' : 'inbox-1'
    const held = { starred: await heldIds(store, 'starred'), unread: await heldIds(store, 'unread') }
    await store.switchToAccount(ADA.id, { folder: 'inbox' })
    await settle()
    const rows = shownState(store)
    store.folderEstimates = { ...emptyFolderCounts(), ...COUNTS }
    backend.hooks.push((_path, init) => (init?.method === 'POST' || init?.method === 'DELETE' ? Promise.reject(new Error('HTTP 503: busy')) : undefined))

    const run = store[action](id)
    if (action === 'deleteMessage') await expect(run).rejects.toThrow('HTTP 503: busy')
    else await expect(run).resolves.toBe(false)

    expect(store.statusMessage).toBe(`${text}: HTTP 503: busy`)
    expect(store.statusTone).toBe('error')
    expect(countChanges(store)).toEqual({})
    expect(shownState(store)).toEqual(rows)
    expect(await heldIds(store, 'starred')).toEqual(held.starred)
    expect(await heldIds(store, 'unread')).toEqual(held.unread)
  })

  it.each<[Action]>([['archiveMessage'], ['markAsSpam'], ['deleteMessage']])('%s closes the reader for the open message only', async (action) => {
    const { store } = await loadedStore()
    await store.selectMessage('inbox-3')
    await store[action]('inbox-4')
    expect(store.selectedMessageId).toBe('inbox-3')
    expect(store.showMessageDetail).toBe(true)

    await store[action]('inbox-3')
    expect(store.selectedMessageId).toBeNull()
    expect(store.showMessageDetail).toBe(false)
  })
})

describe('read and star go ahead of the server', () => {
  it.each<[Action, string, (m: MailMessage) => boolean, Record<string, number>]>([
    ['toggleStarred', 'inbox-2', (m) => m.is_starred, { starred: 1 }],
    ['unstarMessage', 'inbox-1', (m) => !m.is_starred, { starred: -1 }],
    ['markAsRead', 'inbox-1', (m) => !m.is_unread, { unread: -1 }],
    ['markAsUnread', 'inbox-2', (m) => m.is_unread, { unread: 1 }],
  ])('%s on %s is shown and counted before the answer, and put back exactly when refused', async (action, id, changed, counts) => {
    const { store, backend } = await loadedStore()
    const rows = shownState(store)
    const listed = { starred: await heldIds(store, 'starred'), unread: await heldIds(store, 'unread') }
    await store.switchToAccount(ADA.id, { folder: 'inbox' })
    await settle()
    store.folderEstimates = { ...emptyFolderCounts(), ...COUNTS }
    let refuse!: (error: Error) => void
    backend.hooks.push((_path, init) => (init?.method === 'POST' ? new Promise((_, reject) => (refuse = reject)) : undefined))

    const run = store[action](id)
    const shown = store.filteredMessages.find((m) => m.id === id)!
    expect(changed(shown)).toBe(true)
    expect(countChanges(store)).toEqual(counts)

    refuse(new Error('HTTP 503: busy'))
    await expect(run).resolves.toBe(false)
    expect(store.statusMessage).toMatch(/^Failed to .*: HTTP 503: busy$/)
    expect(countChanges(store)).toEqual({})
    expect(shownState(store)).toEqual(rows)
    expect(await heldIds(store, 'starred')).toEqual(listed.starred)
    expect(await heldIds(store, 'unread')).toEqual(listed.unread)
  })
})

describe('toggleStarred', () => {
  it.each([
    ['starred', false],
    ['inbox', true],
  ])('unstarring the open message in %s leaves the reader open: %s', async (folder, stays) => {
    const { store } = await loadedStore()
    if (folder !== 'inbox') await store.openFolder(folder)
    await store.selectMessage('inbox-1')
    await settle()

    await store.toggleStarred('inbox-1')

    expect(store.showMessageDetail).toBe(stays)
    expect(store.selectedMessageId).toBe(stays ? 'inbox-1' : null)
    expect(await heldIds(store, 'starred')).not.toContain('inbox-1')
  })

  it('stars a message that is not starred, for the inbox it belongs to', async () => {
    const { store, backend } = await loadedStore()
    await store.toggleStarred('inbox-2')
    expect(backend.paths().filter((p) => p.endsWith('/messages/star'))).toHaveLength(1)
    expect(store.filteredMessages.find((m) => m.id === 'inbox-2')?.is_starred).toBe(true)
    expect(countChanges(store)).toEqual({ starred: 1 })
  })
})

describe('message actions in All Inboxes', () => {
  it('marking a message read in All Inboxes Unread takes it out of that list, once', async () => {
    const { store } = await loadedStore()
    await store.openAllInboxes('unread')
    await settle()
    store.folderEstimates = { ...emptyFolderCounts(), ...COUNTS }
    expect(store.messages.some((m) => m.id === 'inbox-1' && m.mailbox_account_id === ADA.id)).toBe(true)

    await store.markAsRead('inbox-1', { mailboxAccountId: ADA.id })

    expect(store.isAllInboxesView).toBe(true)
    expect(store.messages.some((m) => m.id === 'inbox-1' && m.mailbox_account_id === ADA.id)).toBe(false)
    expect(store.folderEstimates.unread).toBe(COUNTS.unread - 1)
    await store.markAsRead('inbox-1', { mailboxAccountId: ADA.id })
    expect(store.folderEstimates.unread).toBe(COUNTS.unread - 1)
  })

  it('archiving one inbox\'s copy leaves the same id of another inbox in the list', async () => {
    const { store } = await loadedStore()
    await store.switchToAccount(BOB.id, { folder: 'inbox' })
    await store.openAllInboxes('inbox')
    store.allInboxesPageSize = 100
    const copies = () => store.messages.filter((m) => m.id === 'inbox-5').map((m) => m.mailbox_account_id)
    expect(copies()).toEqual([ADA.id, BOB.id])

    await store.archiveMessage('inbox-5', { mailboxAccountId: BOB.id })

    expect(copies()).toEqual([ADA.id])
    expect(store.statusMessage).toBe('Message archived')
  })
})

describe('list membership', () => {
  const message = (fields: Partial<MailMessage>): MailMessage => ({
    id: 'm', thread_id: 'm', subject: '', from: '', to: '', cc: '', bcc: '', date: '', timestamp: '', body_text: '',
    body_html: '', snippet: '', attachments: [], labels: [], size_estimate: 0, is_unread: false, is_important: false,
    is_starred: false, is_preview: false, ...fields,
  })

  it.each<[string, Partial<MailMessage>, boolean | null]>([
    ['inbox', { labels: ['inbox'] }, true],
    ['drafts', { labels: ['DRAFT'] }, true],
    ['spam', { labels: ['Junk'] }, true],
    ['starred', { is_starred: true }, true],
    ['unread', { labels: ['UNREAD'] }, true],
    ['sent', { labels: ['INBOX'] }, false],
    ['archive', { labels: ['INBOX'] }, null],
  ])('%s with %j: %s', (folder, fields, expected) => {
    expect(belongsToFolder(message(fields), folder)).toBe(expected)
  })

  it('keeps a changed message in a list of another folder and never adds one there', () => {
    const kept = message({ id: 'a', labels: [] })
    expect(listAfterChange([kept], { ...kept, is_unread: false }, 'archive', (r) => r.id === 'a')).toHaveLength(1)
    expect(listAfterChange([], kept, 'archive', (r) => r.id === 'a')).toBeNull()
  })
})

describe('removals for a caller acting on many', () => {
  it('a sent draft leaves the Drafts list at once', async () => {
    const { store } = setUpStore({ ...fixture, sizes: { ...fixture.sizes, drafts: 3 } })
    await store.switchToAccount(ADA.id, { folder: 'drafts' })
    await settle()
    const draft = store.filteredMessages.find((m) => m.id === 'drafts-1')!
    store.startEditingDraft({ ...draft, to: 'bo@x.org', mailbox_account_id: ADA.id })
    expect(store.currentDraft.savedCopy).toEqual({ inboxId: ADA.id, id: 'drafts-1' })

    expect(await store.sendEmail()).toBe(true)
    await settle()
    expect(store.filteredMessages.map((m) => m.id)).toEqual(['drafts-0', 'drafts-2'])
  })

  it('Sent lists what was sent from another folder, though it was listed before the sends', async () => {
    const setup = setUpStore(fixture)
    const { store, backend } = setup
    await store.switchToAccount(ADA.id, { folder: 'sent' })
    await store.openFolder('inbox')
    await settle()
    for (const subject of ['One', 'Two']) {
      store.startComposing()
      store.currentDraft = { ...store.currentDraft, to: 'bo@x.org', subject, body: 'b' }
      expect(await store.sendEmail()).toBe(true)
      backend.sizes.sent = (backend.sizes.sent ?? 0) + 1
      await settle()
    }
    await store.openFolder('sent')
    await settle()
    expect(store.filteredMessages).toHaveLength(7)
    expect(store.totalMessagesEstimate).toBe(7)
  })

  it('a quiet removal leaves the word to its caller, who speaks for many', async () => {
    const { store } = await loadedStore()
    store.statusMessage = ''
    await store.archiveMessage('inbox-1', { quiet: true })
    expect(store.statusMessage).toBe('')
    expect(store.filteredMessages.some((m) => m.id === 'inbox-1')).toBe(false)
  })
})
