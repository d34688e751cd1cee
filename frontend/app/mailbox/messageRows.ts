// Texts of the message list: row keys, names, dates, spoken labels and the
// summary. Pure functions, so the list's wording is tested without mounting.
import { localDate } from '~/mail/dateFormat'
import { ALL_FOLDER, folderTitle, MAIL_FOLDERS, messageKey, type MailMessage } from '~/mail/records'

type SenderName = (field: string) => string

export interface RowContext {
  currentFolder: string
  isAllInboxesView: boolean
  getSenderName: SenderName
}

export interface RowIds {
  messageId: string
  inboxId: string | null
}

export const NO_SUBJECT = '(No Subject)'

export function rowKey(row: Pick<MailMessage, 'id' | 'mailbox_account_id'>): string {
  return messageKey(row.mailbox_account_id ?? null, row.id)
}

// A key may outlive its row (the row left the page), so it can still be split.
export function idsForRowKey(key: string, rows: readonly MailMessage[]): RowIds {
  const row = rows.find((candidate) => rowKey(candidate) === key)
  if (row) return { messageId: row.id, inboxId: row.mailbox_account_id || null }
  const cut = key.lastIndexOf(':')
  if (cut <= 0) return { messageId: key, inboxId: null }
  return { messageId: key.slice(cut + 1), inboxId: key.slice(0, cut) }
}

// Sent mail and drafts are named by whom they go to.
const OUTGOING_FOLDERS = new Set(['sent', 'drafts'])

export function rowDirection(currentFolder: string): 'to' | 'from' {
  return OUTGOING_FOLDERS.has(currentFolder) ? 'to' : 'from'
}

export function rowName(row: Pick<MailMessage, 'from' | 'to'>, currentFolder: string, getSenderName: SenderName): string {
  const field = OUTGOING_FOLDERS.has(currentFolder) && row.to.trim() !== '' ? row.to : row.from
  const name = getSenderName(field)
  // A bare list of recipients reads better as its first entry.
  if (name === field && field.includes(',') && !field.includes('<')) {
    const first = field.split(',')[0]!.trim()
    return first || field
  }
  return name
}

export function rowSubject(row: Pick<MailMessage, 'subject'>): string {
  return row.subject.trim() ? row.subject : NO_SUBJECT
}

export function attachmentCount(row: Pick<MailMessage, 'attachments' | 'attachment_count'>): number {
  return row.attachments.length || row.attachment_count || 0
}

// Calendar days from the one the date falls on to today's, in local time.
function daysBefore(date: Date, now: Date): number {
  const day = (d: Date) => Date.UTC(d.getFullYear(), d.getMonth(), d.getDate())
  return Math.round((day(now) - day(date)) / 86_400_000)
}

// A time alone is today's; yesterday's says so, older ones give their day.
export function shortDate(value: string, now: Date = new Date()): string {
  const date = new Date(value)
  if (!value || Number.isNaN(date.getTime())) return value
  const time = localDate(date, { hour: '2-digit', minute: '2-digit' })
  const days = daysBefore(date, now)
  if (days <= 0) return time
  if (days === 1) return `Yesterday, ${time}`
  if (days < 7) return localDate(date, { weekday: 'short' })
  return localDate(date, { month: 'short', day: 'numeric' })
}

export function rowLabel(row: MailMessage, context: RowContext, now: Date = new Date()): string {
  const count = attachmentCount(row)
  const subject = row.subject.trim()
  const name = rowName(row, context.currentFolder, context.getSenderName)
  // A draft is neither read nor unread: what matters is that it is one, and to whom.
  const opening =
    context.currentFolder === 'drafts'
      ? [row.to.trim() ? `Draft to ${name}` : 'Draft with no recipient']
      : [row.is_unread ? 'Unread message' : 'Read message', `${rowDirection(context.currentFolder)} ${name}`]
  const parts = [
    ...opening,
    subject ? `subject: ${subject}` : 'No subject',
    row.is_starred ? 'starred' : '',
    context.isAllInboxesView && row.mailbox_account_email ? `account ${row.mailbox_account_email}` : '',
    count > 0 ? `with ${count} attachment${count > 1 ? 's' : ''}` : '',
    shortDate(row.timestamp, now),
  ]
  return parts.filter((part) => part !== '').join(', ')
}

// "3 of 25": the row's place among the rows shown.
export function rowPositionText(index: number, count: number): string {
  return `${index + 1} of ${count}`
}

export function rowStateText(row: Pick<MailMessage, 'is_unread' | 'is_starred'>, isOpen: boolean): string {
  const parts = [isOpen ? 'Currently selected.' : '', row.is_unread ? 'Unread.' : '', row.is_starred ? 'Starred.' : '']
  const text = parts.filter((part) => part !== '').join(' ')
  return text || 'Ready to open.'
}

export function attachmentsText(count: number): string {
  return `Has ${count} attachment${count === 1 ? '' : 's'}.`
}

// "Select message from Ann with subject Hello": the checkbox's own label.
export function rowCheckboxLabel(row: MailMessage, context: RowContext): string {
  return `Select message ${rowDirection(context.currentFolder)} ${rowName(row, context.currentFolder, context.getSenderName)} with subject ${rowSubject(row)}`
}

export function plural(count: number, word: string): string {
  return `${count} ${word}${count === 1 ? '' : 's'}`
}

// Unlike the store's titles, an unknown id is shown exactly as it is.
export function mailboxFolderTitle(folder: string): string {
  const known = folder === ALL_FOLDER || (MAIL_FOLDERS as readonly string[]).includes(folder)
  return known ? folderTitle(folder) : folder
}

export function scopeText(currentFolder: string, isAllInboxesView: boolean): string {
  return mailboxFolderTitle(currentFolder) + (isAllInboxesView ? ' across all inboxes' : '')
}

export interface SummaryInput {
  loading: boolean
  isSearchActive: boolean
  searchQuery: string
  scope: string
  estimate: number
  rowCount: number
  currentPage: number
  totalPages: number
}

export function messagesSummaryText(input: SummaryInput): string {
  if (input.loading) return input.isSearchActive ? `Searching ${input.scope}.` : 'Loading messages.'
  if (!input.isSearchActive) return `${plural(input.rowCount, 'message')} shown in ${input.scope}.`
  const page = input.totalPages > 1 ? ` Page ${input.currentPage} of ${input.totalPages}.` : ''
  const query = input.searchQuery.trim()
  // A label's messages come from wherever they are filed, not from the open folder.
  const label = /^label:\s*(.*)$/i.exec(query)
  return (
    (label ? `Showing messages with label ${label[1]}. ` : `Showing results for ${query} in ${input.scope}. `) +
    `${plural(input.estimate, 'matching message')}. ${input.rowCount} shown on this page.${page}`
  )
}

export type BulkKind = 'read' | 'unread' | 'archive' | 'spam' | 'delete'

// [done text before "<n> message(s)", after it, the word for what could not be done]
const BULK_WORDING: Record<BulkKind, [string, string, string]> = {
  read: ['Marked', ' as read', 'marked as read'],
  unread: ['Marked', ' as unread', 'marked as unread'],
  archive: ['Archived', '', 'archived'],
  spam: ['Marked', ' as spam', 'marked as spam'],
  delete: ['Deleted', '', 'deleted'],
}

// "Archived 3 messages." or, when some failed, "Archived 2 of 3 messages. 1 could not be archived."
export function bulkStatusText(kind: BulkKind, total: number, failedCount: number): string {
  const [verb, tail, undone] = BULK_WORDING[kind]
  if (failedCount <= 0) return `${verb} ${plural(total, 'message')}${tail}.`
  return `${verb} ${total - failedCount} of ${plural(total, 'message')}${tail}. ${failedCount} could not be ${undone}.`
}

// One row of the message list as the view draws and speaks it.
export interface RowView {
  key: string
  message: MailMessage
  isOpen: boolean
  label: string
  stateText: string
  checkboxLabel: string
  name: string
  date: string
  subject: string
  snippet: string
  attachments: number
  accountEmail: string
  describedBy: string
}
