import { describe, expect, it } from 'vitest'
import { getSenderName } from '~/mail/mailboxService'
import type { MailMessage } from '~/mail/records'
import {
  bulkStatusText,
  idsForRowKey,
  messagesSummaryText,
  rowKey,
  rowLabel,
  rowName,
  rowStateText,
  scopeText,
  shortDate,
  type RowContext,
} from './messageRows'

const NOW = new Date('2026-03-20T12:00:00')
const HOUR = 3_600_000
const hoursAgo = (hours: number) => new Date(NOW.getTime() - hours * HOUR).toISOString()

function row(fields: Partial<MailMessage> = {}): MailMessage {
  return {
    id: 'm1', thread_id: 'm1', subject: 'Lunch', from: 'Ann Lee <ann@example.org>', to: 'Bo <bo@example.org>',
    cc: '', bcc: '', date: '', timestamp: 'not a date', body_text: '', body_html: '', snippet: '',
    attachments: [], labels: [], size_estimate: 0, is_unread: false, is_important: false, is_starred: false,
    is_preview: true, ...fields,
  }
}

const inbox: RowContext = { currentFolder: 'inbox', isAllInboxesView: false, getSenderName }
const attachment = { filename: 'a.pdf', mime_type: 'application/pdf', size: 1 }

describe('row label and state text', () => {
  it.each([
    ['a read row', row(), inbox, 'Read message, from Ann Lee, subject: Lunch, not a date'],
    ['an unread starred row', row({ is_unread: true, is_starred: true }), inbox, 'Unread message, from Ann Lee, subject: Lunch, starred, not a date'],
    ['the sent folder names the recipient', row(), { ...inbox, currentFolder: 'sent' }, 'Read message, to Bo, subject: Lunch, not a date'],
    ['a sent row without recipient falls back to the sender', row({ to: ' ' }), { ...inbox, currentFolder: 'sent' }, 'Read message, to Ann Lee, subject: Lunch, not a date'],
    ['one attachment', row({ attachments: [attachment] }), inbox, 'Read message, from Ann Lee, subject: Lunch, with 1 attachment, not a date'],
    ['a count announced before the list is loaded', row({ attachment_count: 3 }), inbox, 'Read message, from Ann Lee, subject: Lunch, with 3 attachments, not a date'],
    ['the inbox in All Inboxes', row({ mailbox_account_email: 'me@x.org' }), { ...inbox, isAllInboxesView: true }, 'Read message, from Ann Lee, subject: Lunch, account me@x.org, not a date'],
    ['the inbox outside All Inboxes is left out', row({ mailbox_account_email: 'me@x.org' }), inbox, 'Read message, from Ann Lee, subject: Lunch, not a date'],
    ['a blank subject and no date', row({ subject: '  ', timestamp: '' }), inbox, 'Read message, from Ann Lee, No subject'],
    ['a draft says it is one, and to whom', row({ is_unread: true }), { ...inbox, currentFolder: 'drafts' }, 'Draft to Bo, subject: Lunch, not a date'],
    ['a draft with no recipient yet', row({ to: '' }), { ...inbox, currentFolder: 'drafts' }, 'Draft with no recipient, subject: Lunch, not a date'],
  ])('%s', (_, message, context, label) => {
    expect(rowLabel(message, context, NOW)).toBe(label)
  })

  it.each([
    [row(), false, 'Ready to open.'],
    [row({ is_unread: true }), false, 'Unread.'],
    [row({ is_unread: true, is_starred: true }), true, 'Currently selected. Unread. Starred.'],
    [row({ is_starred: true }), true, 'Currently selected. Starred.'],
  ])('state text %#', (message, isOpen, text) => {
    expect(rowStateText(message, isOpen)).toBe(text)
  })
})

describe('row name', () => {
  it.each([
    ['Ann Lee <ann@example.org>', 'Ann Lee'],
    ['ann@example.org', 'ann@example.org'],
    // A bare list of addresses is named by its first entry.
    ['ann@example.org, bo@example.org', 'ann@example.org'],
    [', bo@example.org', ', bo@example.org'],
    // With a display name the whole field stays the sender parser's business.
    ['"Lee, Ann" <ann@example.org>', '"Lee, Ann"'],
  ])('%s → %s', (from, name) => {
    expect(rowName(row({ from }), 'inbox', getSenderName)).toBe(name)
  })
})

describe('row keys', () => {
  const shown = [row({ id: 'a:b', mailbox_account_id: 'gmail:me@x.org' }), row({ id: 'plain' })]

  it('prefixes the inbox only when the row carries one', () => {
    expect(shown.map(rowKey)).toEqual(['gmail:me@x.org:a:b', 'plain'])
  })

  it.each([
    // A shown row wins over splitting, so an id holding ":" survives.
    ['gmail:me@x.org:a:b', { messageId: 'a:b', inboxId: 'gmail:me@x.org' }],
    ['plain', { messageId: 'plain', inboxId: null }],
    ['gmail:me@x.org:gone', { messageId: 'gone', inboxId: 'gmail:me@x.org' }],
    ['gone', { messageId: 'gone', inboxId: null }],
    [':gone', { messageId: ':gone', inboxId: null }],
  ])('%s is turned back into %o', (key, ids) => {
    expect(idsForRowKey(key, shown)).toEqual(ids)
  })
})

describe('short date', () => {
  const time = (value: string) => new Date(value).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' })
  const weekday = (value: string) => new Date(value).toLocaleDateString([], { weekday: 'short' })
  const monthDay = (value: string) => new Date(value).toLocaleDateString([], { month: 'short', day: 'numeric' })

  const yesterday = (value: string) => `Yesterday, ${time(value)}`
  // Local calendar days, whatever the zone the test runs in.
  const at = (daysBack: number, hour: number, minute: number) => {
    const d = new Date(NOW)
    d.setDate(d.getDate() - daysBack)
    d.setHours(hour, minute, 0, 0)
    return d.toISOString()
  }

  it.each([
    [at(0, 0, 5), time],
    [at(1, 23, 40), yesterday],
    [at(1, 0, 5), yesterday],
    [at(2, 23, 40), weekday],
    [at(6, 0, 5), weekday],
    [at(7, 12, 0), monthDay],
    [hoursAgo(24 * 400), monthDay],
  ])('%s', (value, form) => {
    expect(shortDate(value, NOW)).toBe(form(value))
  })

  it('shows a value that is no date as it is', () => {
    expect(shortDate('yesterday-ish', NOW)).toBe('yesterday-ish')
    expect(shortDate('', NOW)).toBe('')
  })
})

describe('summary text', () => {
  const base = {
    loading: false, isSearchActive: false, searchQuery: '', scope: scopeText('inbox', false),
    estimate: 0, rowCount: 4, currentPage: 1, totalPages: 1,
  }

  it.each([
    [{ loading: true }, 'Loading messages.'],
    [{ loading: true, isSearchActive: true, scope: scopeText('sent', true) }, 'Searching Sent across all inboxes.'],
    [{}, '4 messages shown in Inbox.'],
    [{ scope: scopeText('work-label', false) }, '4 messages shown in work-label.'],
    [{ rowCount: 1 }, '1 message shown in Inbox.'],
    [
      { isSearchActive: true, searchQuery: 'label:Projects', scope: scopeText('archive', false), estimate: 2, rowCount: 2 },
      'Showing messages with label Projects. 2 matching messages. 2 shown on this page.',
    ],
    [
      { isSearchActive: true, searchQuery: '  lunch ', estimate: 1, rowCount: 1 },
      'Showing results for lunch in Inbox. 1 matching message. 1 shown on this page.',
    ],
    [
      { isSearchActive: true, searchQuery: 'lunch', estimate: 60, rowCount: 25, currentPage: 2, totalPages: 3 },
      'Showing results for lunch in Inbox. 60 matching messages. 25 shown on this page. Page 2 of 3.',
    ],
  ])('%o', (fields, text) => {
    expect(messagesSummaryText({ ...base, ...fields })).toBe(text)
  })
})

describe('bulk status text', () => {
  it.each([
    ['archive', 3, 0, 'Archived 3 messages.'],
    ['archive', 3, 1, 'Archived 2 of 3 messages. 1 could not be archived.'],
    ['read', 1, 0, 'Marked 1 message as read.'],
    ['unread', 2, 2, 'Marked 0 of 2 messages as unread. 2 could not be marked as unread.'],
    ['spam', 4, 1, 'Marked 3 of 4 messages as spam. 1 could not be marked as spam.'],
    ['delete', 2, 0, 'Deleted 2 messages.'],
  ] as const)('%s of %i with %i failed', (kind, total, failedCount, text) => {
    expect(bulkStatusText(kind, total, failedCount)).toBe(text)
  })
})
