// The All Files inventory: one row per attachment of the loaded messages, with
// its person, filters, sort, paging and the words a screen reader hears.
import { localDate } from '~/mail/dateFormat'
import { getSenderEmail, getSenderName } from '~/mail/mailboxHelpers'
import { parseAddressList, type InboxAccount, type MailAttachment, type MailMessage } from '~/mail/records'
import { NO_SUBJECT } from './messageRows'
import { allFilesFolderTitle } from './sidebarText'

export type AllFilesSortKey = 'date' | 'name' | 'size' | 'type' | 'sender'
export type AllFilesSortDirection = 'asc' | 'desc'
export type AllFilesFilter = 'all' | 'received_only' | 'sent_only'

export interface AttachmentRow {
  key: string
  message: MailMessage
  attachment: MailAttachment
  attachmentIndex: number
  outgoing: boolean
  person: string
}

export interface OwnAddresses {
  currentFolder: string
  accounts: readonly Pick<InboxAccount, 'id' | 'userEmail'>[]
  userEmail: string | null
}

const OUTGOING_FOLDERS = new Set(['sent', 'drafts'])
const lower = (value: string | null | undefined) => (value ?? '').trim().toLowerCase()

export function isOutgoing(message: MailMessage, own: OwnAddresses): boolean {
  if (OUTGOING_FOLDERS.has(lower(message.mailbox_source_folder))) return true
  if (OUTGOING_FOLDERS.has(own.currentFolder)) return true
  const labels = (message.labels ?? []).map((label) => label.toUpperCase())
  if (labels.includes('SENT') || labels.includes('DRAFT')) return true
  const inbox = own.accounts.find((account) => account.id === message.mailbox_account_id)
  const mine = lower(message.mailbox_account_email) || lower(inbox?.userEmail) || lower(own.userEmail)
  if (!mine) return false
  return lower(getSenderEmail(message.from ?? '')) === mine
}

export function personName(message: MailMessage, outgoing: boolean): string {
  const field = outgoing
    ? ([message.to, message.cc, message.bcc].find((value) => (value ?? '').trim() !== '') ?? message.from ?? '').trim()
    : (message.from ?? '').trim()
  const first = parseAddressList(field)[0]
  const name = first ? first.displayName || first.email : getSenderName(field) || field
  if (name.trim()) return name.trim()
  return outgoing ? 'Unknown recipient' : 'Unknown sender'
}

export function personLine(row: Pick<AttachmentRow, 'outgoing' | 'person'>): string {
  return `${row.outgoing ? 'To: ' : 'From: '}${row.person}`
}

const UNITS = ['Bytes', 'KB', 'MB', 'GB']

export function formatSize(size: number | null | undefined): string {
  const bytes = Number(size)
  if (!Number.isFinite(bytes) || bytes <= 0) return '0 Bytes'
  const power = Math.min(UNITS.length - 1, Math.floor(Math.log(bytes) / Math.log(1024)))
  const value = Math.round((bytes / 1024 ** power) * 10) / 10
  return `${value} ${UNITS[power]}`
}

export function messageTime(message: Pick<MailMessage, 'timestamp' | 'date'>): number {
  const ms = Date.parse(message.timestamp || message.date || '')
  return Number.isFinite(ms) ? ms : 0
}

export function rowDate(message: Pick<MailMessage, 'timestamp' | 'date'>): { text: string; iso: string | null } {
  const raw = message.timestamp || message.date || ''
  const ms = Date.parse(raw)
  if (!raw || !Number.isFinite(ms)) return { text: raw, iso: null }
  const date = new Date(ms)
  return { text: localDate(date, { month: 'short', day: 'numeric', year: 'numeric' }), iso: date.toISOString() }
}

export function searchWords(text: string): string[] {
  return text.trim().toLowerCase().split(/\s+/).filter(Boolean)
}

export function buildAttachmentRows(
  messages: readonly MailMessage[],
  { search, filter, own }: { search: string; filter: AllFilesFilter; own: OwnAddresses },
): AttachmentRow[] {
  const words = searchWords(search)
  const rows: AttachmentRow[] = []
  for (const message of messages) {
    if (!Array.isArray(message.attachments) || message.attachments.length === 0) continue
    const outgoing = isOutgoing(message, own)
    if ((filter === 'received_only' && outgoing) || (filter === 'sent_only' && !outgoing)) continue
    message.attachments.forEach((attachment, index) => {
      if (!attachment) return
      if (words.length) {
        const haystack = [
          attachment.filename, attachment.mime_type, message.subject, message.from, message.to, message.cc, message.bcc, message.snippet,
        ]
          .filter((value) => typeof value === 'string' && value !== '')
          .join('\n')
          .toLowerCase()
        if (!words.every((word) => haystack.includes(word))) return
      }
      rows.push({
        key: `${message.mailbox_account_id ?? ''}:${message.id}:${index}:${attachment.filename ?? ''}`,
        message,
        attachment,
        attachmentIndex: index,
        outgoing,
        person: personName(message, outgoing),
      })
    })
  }
  return rows
}

const collator = new Intl.Collator(undefined, { sensitivity: 'base' })
const fileName = (row: AttachmentRow) => (row.attachment.filename ?? '').toLowerCase()

export function sortAttachmentRows(rows: readonly AttachmentRow[], key: AllFilesSortKey, direction: AllFilesSortDirection): AttachmentRow[] {
  const d = direction === 'asc' ? 1 : -1
  const primary = (a: AttachmentRow, b: AttachmentRow): number => {
    switch (key) {
      case 'name':
        return collator.compare(fileName(a), fileName(b)) * d
      case 'size':
        return ((Number(a.attachment.size) || 0) - (Number(b.attachment.size) || 0)) * d
      case 'sender':
        return collator.compare(a.person.trim().toLowerCase(), b.person.trim().toLowerCase()) * d
      case 'type':
        return collator.compare((a.attachment.mime_type ?? '').toLowerCase(), (b.attachment.mime_type ?? '').toLowerCase()) * d
      default:
        return (messageTime(a.message) - messageTime(b.message)) * d
    }
  }
  return [...rows].sort((a, b) => primary(a, b) || collator.compare(fileName(a), fileName(b)))
}

export function allFilesPageSize(value: number | null | undefined): number {
  const n = Number(value)
  if (value == null || !Number.isFinite(n)) return 25
  return Math.max(1, Math.floor(n))
}

export function pageCount(rows: number, size: number): number {
  return Math.max(1, Math.ceil(rows / Math.max(1, size)))
}

export function rowElementId(key: string): string {
  return `all-files-row-${key.replace(/[^A-Za-z0-9_-]/g, '_')}`
}

export function attachmentRowLabel(row: AttachmentRow): string {
  const { message, attachment } = row
  const date = rowDate(message).text || 'unknown date'
  const account = message.mailbox_account_email ? ` Mailbox account: ${message.mailbox_account_email}.` : ''
  return (
    `${attachment.filename || 'Unnamed attachment'}. ${personLine(row)}. Date ${date}. ` +
    `Subject: ${message.subject || NO_SUBJECT}.${account} ` +
    `Size ${formatSize(attachment.size)}, type ${attachment.mime_type || 'unknown file type'}.`
  )
}

export function listLabel(rowCount: number, isAllInboxesView: boolean, folder: string, page: number, pages: number): string {
  const origin = isAllInboxesView ? 'from messages across all inboxes' : `from messages in ${allFilesFolderTitle(folder)}`
  const pagePart = pages > 1 ? ` Showing page ${page} of ${pages}.` : ''
  return (
    `Attachment list: ${rowCount} file${rowCount === 1 ? '' : 's'} ${origin}.${pagePart}` +
    ' Use arrow keys to move between attachments. Go to email opens the message; Download saves the file.'
  )
}

export function allFilesSummary(input: { loading: boolean; rowCount: number; scope: string; page: number; pages: number }): string {
  if (input.loading && input.rowCount === 0) return 'Loading attachments.'
  const pagePart = input.pages > 1 ? ` Page ${input.page} of ${input.pages}.` : ''
  return `${input.rowCount} attachment${input.rowCount === 1 ? '' : 's'} in ${input.scope}.${pagePart}`
}

// A stranger chose this name: no folder parts, no control characters, no
// leading dots (a hidden file, or a way up the tree).
export function safeFileName(name: string | null | undefined): string {
  const cleaned = Array.from(name ?? '')
    // eslint-disable-next-line no-control-regex
    .filter((ch) => !/[\u0000-\u001f\u007f-\u009f/\\]/.test(ch))
    .join('')
    .replace(/^[.\s]+/, '')
    .trim()
  return cleaned || 'attachment'
}

// What the back end needs to find the part: the row's own inbox and folder.
export function downloadRequestBody(
  row: Pick<AttachmentRow, 'attachment' | 'attachmentIndex'> & { message: Pick<MailMessage, 'id' | 'mailbox_account_id' | 'mailbox_source_folder'> },
  currentFolder: string,
): Record<string, unknown> {
  const { message, attachment } = row
  return {
    message_id: message.id,
    ...(attachment.attachment_id ? { attachment_id: attachment.attachment_id } : {}),
    attachment_index: typeof attachment.attachment_index === 'number' ? attachment.attachment_index : row.attachmentIndex,
    filename: attachment.filename,
    folder: message.mailbox_source_folder || currentFolder,
    ...(message.mailbox_account_id ? { mailbox_account_id: message.mailbox_account_id } : {}),
  }
}

export function downloadErrorText(error: unknown): string {
  const text = error instanceof Error ? error.message : String(error ?? '')
  const start = text.indexOf('{')
  for (const candidate of [text, start > 0 ? text.slice(start) : '']) {
    if (!candidate) continue
    try {
      const parsed = JSON.parse(candidate) as Record<string, unknown>
      if (parsed && typeof parsed === 'object') {
        const detail = parsed.detail ?? parsed.message
        if (typeof detail === 'string' && detail) return detail
      }
    } catch {
      // Not a JSON text.
    }
  }
  return text
}

export function fileExtension(name: string): string | null {
  const dot = name.lastIndexOf('.')
  return dot > 0 && dot < name.length - 1 ? name.slice(dot + 1) : null
}
