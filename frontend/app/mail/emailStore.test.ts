import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { announceToScreenReader } from '../accessibility/announcer'
import { createEmailState, resolveOpenMessage, useEmailStore } from './emailStore'
import type { InboxAccount, MailMessage } from './records'

vi.mock('../accessibility/announcer', () => ({ announceToScreenReader: vi.fn() }))

function inbox(provider: string, email: string, order = 0): InboxAccount {
  return { id: `${provider}:${email}`, userEmail: email, provider, addedAt: '', lastUsedAt: '', displayOrder: order }
}

const ADA = inbox('gmail', 'ada@example.org', 0)
const BOB = inbox('outlook_graph', 'bob@example.org', 1)

beforeEach(() => {
  setActivePinia(createPinia())
  vi.useFakeTimers()
  vi.spyOn(console, 'debug').mockImplementation(() => {})
  vi.mocked(announceToScreenReader).mockClear()
})

afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('status line', () => {
  it.each([
    ['error', undefined, 8_000, 'assertive'],
    ['success', undefined, 5_000, 'polite'],
    ['warning', undefined, 5_000, 'polite'],
    ['info', undefined, 5_000, 'polite'],
    ['error', 1_200, 1_200, 'assertive'],
    ['success', 20_000, 20_000, 'polite'],
  ] as const)('a %s status (duration %s) stays %i ms and is announced %s', (tone, duration, stays, politeness) => {
    const store = useEmailStore()
    store.showStatus('Sync finished', tone, duration)

    expect(store.statusMessage).toBe('Sync finished')
    expect(store.statusTone).toBe(tone)
    expect(store.error).toBe(tone === 'error' ? 'Sync finished' : null)
    expect(announceToScreenReader).toHaveBeenCalledWith('Sync finished', politeness, 0)

    vi.advanceTimersByTime(stays - 1)
    expect(store.statusMessage).toBe('Sync finished')
    vi.advanceTimersByTime(1)
    expect(store.statusMessage).toBe('')
    expect(store.statusTone).toBe('info')
    expect(store.error).toBeNull()
  })

  it('lets a second status replace the first without the first timer clearing it', () => {
    const store = useEmailStore()
    store.showStatus('Could not load', 'error')
    vi.advanceTimersByTime(3_000)
    store.showStatus('Loaded', 'success')
    expect(store.error).toBeNull()

    vi.advanceTimersByTime(4_999)
    expect(store.statusMessage).toBe('Loaded')
    vi.advanceTimersByTime(1)
    expect(store.statusMessage).toBe('')
  })

  it('leaves a text set directly after the status alone', () => {
    const store = useEmailStore()
    store.showStatus('Archived')
    store.statusMessage = 'Undo available'
    vi.advanceTimersByTime(10_000)
    expect(store.statusMessage).toBe('Undo available')
  })

  it('writes the tone in upper case to the debug console', () => {
    useEmailStore().showStatus('Offline', 'warning')
    expect(console.debug).toHaveBeenCalledWith('[Email] WARNING: Offline')
  })
})

describe('reset', () => {
  it('returns every field to its first value', () => {
    const store = useEmailStore()
    store.accounts = [ADA]
    store.currentDraft.subject = 'Draft'
    store.folderEstimates.inbox = 40
    store.showStatus('Locked', 'warning')
    store.resetEmailState()
    expect(store.$state).toEqual(createEmailState())
  })
})

describe('defaults and labels', () => {
  it.each([
    ['__all_inboxes__', [], null],
    ['__all_inboxes__', [ADA], '__all_inboxes__'],
    ['gmail:gone@example.org', [ADA, BOB], ADA.id],
    [BOB.id, [ADA, BOB], BOB.id],
    [null, [BOB, ADA], BOB.id],
    [null, [], null],
  ])('default %j over %j inboxes resolves to %j', (stored, accounts, resolved) => {
    const store = useEmailStore()
    store.defaultMailboxId = stored
    store.accounts = accounts
    expect(store.resolvedDefaultMailboxId).toBe(resolved)
  })

  it.each([
    [BOB.id, BOB.id],
    ['__all_inboxes__', ADA.id],
    ['gmail:gone@example.org', ADA.id],
  ])('send-from %j resolves to %j', (stored, resolved) => {
    const store = useEmailStore()
    store.accounts = [ADA, BOB]
    store.defaultSendFromMailboxId = stored
    expect(store.resolvedDefaultSendFromMailboxId).toBe(resolved)
  })

  it('names the mailbox after the view, the active inbox, the user, or the product', () => {
    const store = useEmailStore()
    expect(store.currentMailboxLabel).toBe('Corvella')
    store.userEmail = 'me@example.org'
    expect(store.currentMailboxLabel).toBe('me@example.org')
    store.accounts = [ADA, BOB]
    store.activeAccountId = BOB.id
    expect(store.currentMailboxLabel).toBe('bob@example.org')
    store.mailboxScope = 'all'
    expect(store.currentMailboxLabel).toBe('All Inboxes')
  })

  it('knows whether the loaded view is the current one', () => {
    const store = useEmailStore()
    store.accounts = [ADA]
    store.activeAccountId = ADA.id
    store.loadedMailboxKey = `account:${ADA.id}:inbox`
    expect(store.currentMailboxLoaded).toBe(true)
    store.currentFolder = 'sent'
    expect(store.currentMailboxLoaded).toBe(false)
    store.mailboxScope = 'all'
    store.loadedMailboxKey = 'all:sent'
    expect(store.currentMailboxLoaded).toBe(true)
  })

  it('counts locked inboxes only while the product account is locked', () => {
    const store = useEmailStore()
    store.accounts = [ADA, BOB]
    expect(store.lockedInboxCount).toBe(0)
    store.corvellaAccountLocked = true
    expect(store.lockedInboxCount).toBe(2)
  })

  it('keys the selected message by its inbox', () => {
    const store = useEmailStore()
    store.selectedMessageId = 'm-7'
    expect(store.selectedMessageKey).toBe('m-7')
    store.selectedMessageAccountId = BOB.id
    expect(store.selectedMessageKey).toBe(`${BOB.id}:m-7`)
  })
})

describe('open message', () => {
  const row = (fields: Partial<MailMessage>) => ({ id: 'm1', subject: '', from: '' , ...fields }) as MailMessage
  const fromAda = row({ subject: 'Ada', mailbox_account_id: ADA.id })
  const bare = row({ subject: 'Bare' })

  it('skips a candidate of another inbox and tags the one found with the selected inbox', () => {
    const found = resolveOpenMessage({
      selectedMessageId: 'm1',
      selectedMessageAccountId: BOB.id,
      accounts: [ADA, BOB],
      candidates: [fromAda, null, bare],
    })
    expect(found).toMatchObject({
      subject: 'Bare',
      mailbox_account_id: BOB.id,
      mailbox_account_email: 'bob@example.org',
      mailbox_account_provider: 'outlook_graph',
    })
    expect(bare.mailbox_account_id).toBeUndefined()
  })

  it.each([
    [null, [bare], 'Bare'],
    [ADA.id, [fromAda, bare], 'Ada'],
    ['imap:gone@example.org', [fromAda], null],
  ])('with inbox %j picks %j', (accountId, candidates, subject) => {
    const found = resolveOpenMessage({
      selectedMessageId: 'm1',
      selectedMessageAccountId: accountId,
      accounts: [ADA],
      candidates,
    })
    expect(found?.subject ?? null).toBe(subject)
  })
})
