// Mail records shared by the store, the mailbox service, the cache and the views,
// with the key forms and the small text helpers they all use.
// Field names are the back end's snake_case names on purpose.

// ---------------------------------------------------------------- records

export interface MailAttachment {
  filename: string
  mime_type: string
  size: number
  attachment_id?: string
  attachment_index?: number
  content_id?: string
  is_inline?: boolean
  content_location?: string
}

// When an invitation's event starts or ends: the day, whether it lasts whole days, the time
// as written with its zone, and the instant when that zone is known.
export interface InviteTime {
  date: string
  all_day: boolean
  local?: string
  tzid?: string
  utc?: string
}

export interface CalendarInvite {
  ics_text: string
  method?: string
  summary_hint?: string
  start?: InviteTime
  end?: InviteTime
  location?: string
}

export interface MailMessage {
  id: string
  thread_id: string
  subject: string
  from: string
  to: string
  cc: string
  bcc: string
  date: string
  timestamp: string
  body_text: string
  body_html: string
  snippet: string
  attachments: MailAttachment[]
  labels: string[]
  size_estimate: number
  is_unread: boolean
  is_important: boolean
  is_starred: boolean
  is_preview: boolean
  mailbox_account_id?: string
  mailbox_account_email?: string
  mailbox_account_provider?: string
  calendar_invites?: CalendarInvite[]
  attachment_count?: number
  mailbox_source_folder?: string
}

export interface MailLabel {
  id: string
  name: string
  type: string
  messagesTotal?: number
  messagesUnread?: number
}

export interface MailProfile {
  email: string
  messages_total: number
  threads_total: number
  history_id: string
}

export interface MessageListReply {
  messages: MailMessage[]
  nextPageToken: string | null
  resultSizeEstimate: number
}

export interface MailboxSnapshot {
  profile: MailProfile | null
  labels: MailLabel[]
  messages: MailMessage[]
  nextPageToken: string | null
  resultSizeEstimate: number
  pageSize: number
  cachedAt: number
}

export interface MailContext {
  type: 'folder' | 'query'
  folder: string
  query?: string
  maxResults: number
}

export interface InboxAccount {
  id: string
  userEmail: string
  provider: string
  // Memory only; the registry strips it before anything is stored.
  token?: string
  sessionId?: string
  addedAt: string
  lastUsedAt: string
  displayOrder: number
}

export interface ComposeDraft {
  to: string
  cc: string
  bcc: string
  subject: string
  body: string
  isHtml: boolean
  fromAccountId: string
  // The copy of this draft last saved, and the inbox it was saved in: saving
  // again there replaces it.
  savedCopy?: { inboxId: string; id: string }
  // The Message-ID every send of this message carries, made at its first send;
  // the back end answers a repeat with the first answer and sends nothing twice.
  messageId?: string
  // Files of a message that came back unsent: the composer attaches them again.
  returnedAttachments?: { filename: string; mime_type: string; data: string }[]
  // Files of a saved draft opened again: the composer fetches them from the
  // server's copy, so sending or saving again keeps them.
  savedAttachments?: { inboxId: string; messageId: string; folder: string; attachments: MailAttachment[] }
  // The message a reply or forward answers, in its inbox: sent from there, the
  // back end threads the reply and marks the original.
  answers?: { inboxId: string; id: string; kind: 'reply' | 'forward' }
}

export function createComposeDraft(fields: Partial<ComposeDraft> = {}): ComposeDraft {
  return { to: '', cc: '', bcc: '', subject: '', body: '', isHtml: false, fromAccountId: '', ...fields }
}

export const mailboxPageSize = 25

// ---------------------------------------------------------------- folders

export const MAIL_FOLDERS = ['inbox', 'sent', 'drafts', 'starred', 'unread', 'spam', 'archive', 'trash'] as const
export type MailFolder = (typeof MAIL_FOLDERS)[number]
export const ALL_FOLDER = 'all'

export type FolderCounts = Record<MailFolder | typeof ALL_FOLDER, number>

const FOLDER_TITLES: Record<string, string> = {
  inbox: 'Inbox',
  sent: 'Sent',
  drafts: 'Drafts',
  starred: 'Starred',
  unread: 'Unread',
  spam: 'Spam',
  archive: 'Archive',
  trash: 'Trash',
  all: 'All Inboxes',
}

export function folderTitle(folder: string): string {
  return FOLDER_TITLES[folder] ?? folder.charAt(0).toUpperCase() + folder.slice(1)
}

export function emptyFolderCounts(): FolderCounts {
  return { inbox: 0, sent: 0, drafts: 0, starred: 0, unread: 0, spam: 0, archive: 0, trash: 0, all: 0 }
}

// "all" is a view, not a folder any back end knows.
export function realFolder(folder: string): string {
  return folder === ALL_FOLDER ? 'inbox' : folder
}

const LABEL_FOLDERS: Record<string, MailFolder> = {
  INBOX: 'inbox',
  SENT: 'sent',
  DRAFT: 'drafts',
  DRAFTS: 'drafts',
  STARRED: 'starred',
  UNREAD: 'unread',
  SPAM: 'spam',
  TRASH: 'trash',
}

export function folderForLabelId(labelId: string): MailFolder | null {
  return LABEL_FOLDERS[labelId.toUpperCase()] ?? null
}

// ---------------------------------------------------------------- key forms

export const ALL_INBOXES_MAILBOX_ID = '__all_inboxes__'

export function inboxAccountId(provider: string, email: string): string {
  return `${provider}:${email.trim().toLowerCase()}`
}

export function messageKey(inboxId: string | null | undefined, messageId: string | null | undefined): string {
  if (!messageId) return ''
  return inboxId ? `${inboxId}:${messageId}` : messageId
}

export type MailboxScope = 'account' | 'all'

export interface MailboxViewRef {
  scope: MailboxScope
  activeAccountId: string | null
  folder: string
}

// Names whose data the list shows (loadedMailboxKey, pendingMailboxKey).
export function mailboxViewKey({ scope, activeAccountId, folder }: MailboxViewRef): string {
  return scope === 'all' ? `all:${folder}` : `account:${activeAccountId ?? 'none'}:${folder}`
}

// The folder of a MailContext: plain, "all:" or "acct:" with the encoded inbox id.
export function contextFolder({ scope, activeAccountId, folder }: MailboxViewRef): string {
  if (scope === 'all') return `all:${folder}`
  if (activeAccountId) return `acct:${encodeURIComponent(activeAccountId)}:${folder}`
  return folder
}

export type ParsedContextFolder =
  | { kind: 'plain'; folder: string }
  | { kind: 'all'; folder: string }
  | { kind: 'account'; accountId: string; folder: string }

export function parseContextFolder(value: string): ParsedContextFolder {
  if (value.startsWith('all:')) return { kind: 'all', folder: value.slice(4) }
  if (value.startsWith('acct:')) {
    const rest = value.slice(5)
    // The encoded id holds no ":", so the first one ends it.
    const colon = rest.indexOf(':')
    if (colon > 0) {
      try {
        return { kind: 'account', accountId: decodeURIComponent(rest.slice(0, colon)), folder: rest.slice(colon + 1) }
      } catch {
        // A damaged id reads as a plain folder.
      }
    }
  }
  return { kind: 'plain', folder: value }
}

// ---------------------------------------------------------------- text helpers

const text = (value: unknown): string => (typeof value === 'string' ? value : '')

export interface AddressEntry {
  email: string
  displayName?: string
}

export interface AddressToken {
  start: number
  end: number
  text: string
}

export function normalizeSearchQuery(query: string): string {
  return query.trim().toLowerCase()
}

const ENTITIES: Record<string, string> = { nbsp: ' ', amp: '&', lt: '<', gt: '>', '#39': "'", quot: '"' }

export function searchTextFromHtml(html: string): string {
  return (
    html
      .replace(/<(style|script)\b[^>]*>[\s\S]*?<\/\1\s*>/gi, ' ')
      .replace(/<[^>]*>/g, ' ')
      // One pass, so "&amp;lt;" stays "&lt;" instead of becoming "<".
      .replace(/&(nbsp|amp|lt|gt|#39|quot);/g, (_, name: string) => ENTITIES[name] ?? '')
      .replace(/\s+/g, ' ')
      .trim()
      .toLowerCase()
  )
}

type Searchable = Pick<MailMessage, 'subject' | 'from' | 'snippet' | 'body_text' | 'body_html' | 'to' | 'cc' | 'bcc' | 'labels'>

export function messageMatchesQuery(message: Partial<Searchable>, query: string): boolean {
  // "label:" and a name, blanks included, asks for the mail that carries that label.
  const label = /^label:(.*)$/.exec(normalizeSearchQuery(query))
  if (label) {
    const name = label[1]!.trim()
    return name !== '' && (message.labels ?? []).some((each) => each.trim().toLowerCase() === name)
  }
  const words = normalizeSearchQuery(query).split(/\s+/).filter(Boolean)
  if (words.length === 0) return true
  // Built only when a word needs them: the HTML text is the costly one.
  const places: (() => string)[] = [
    () => [message.subject, message.from, message.snippet].map(text).join('\n').toLowerCase(),
    () => text(message.body_text).toLowerCase(),
    () => searchTextFromHtml(text(message.body_html)),
    () => [message.to, message.cc, message.bcc].map(text).join('\n').toLowerCase(),
  ]
  const built: (string | undefined)[] = []
  const place = (index: number): string => (built[index] ??= places[index]!())
  return words.every((word) => places.some((_, index) => place(index).includes(word)))
}

export function splitAddressList(value: string): string[] {
  const pieces: string[] = []
  let current = ''
  let quoted = false
  for (const char of value) {
    if (char === '"') quoted = !quoted
    if (char === ',' && !quoted) {
      pieces.push(current)
      current = ''
    } else {
      current += char
    }
  }
  pieces.push(current)
  return pieces
}

export function isValidAddress(value: string): boolean {
  return /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(value.trim().toLowerCase())
}

export function parseAddressEntry(value: string): AddressEntry | null {
  const entry = value.trim()
  if (entry === '') return null
  const bracketed = /^([\s\S]*)<([^<>]*)>$/.exec(entry)
  if (bracketed) {
    let name = bracketed[1]!.trim()
    if (name.length >= 2 && name.startsWith('"') && name.endsWith('"')) name = name.slice(1, -1).trim()
    const email = bracketed[2]!.trim().toLowerCase()
    if (!isValidAddress(email)) return null
    return name ? { email, displayName: name } : { email }
  }
  const email = entry.toLowerCase()
  return isValidAddress(email) ? { email } : null
}

export function parseAddressList(value: string): AddressEntry[] {
  const seen = new Set<string>()
  const entries: AddressEntry[] = []
  for (const piece of splitAddressList(value)) {
    const entry = parseAddressEntry(piece)
    if (!entry || seen.has(entry.email)) continue
    seen.add(entry.email)
    entries.push(entry)
  }
  return entries
}

export function addressTokenAtCursor(value: string, cursor: number): AddressToken {
  const at = Number.isNaN(cursor) ? 0 : Math.min(Math.max(cursor, 0), value.length)
  const start = at === 0 ? 0 : value.lastIndexOf(',', at - 1) + 1
  const next = value.indexOf(',', at)
  const end = next === -1 ? value.length : next
  return { start, end, text: value.slice(start, end).trim() }
}

export const MailTextHelpers = Object.freeze({
  normalizeSearchQuery,
  searchTextFromHtml,
  messageMatchesQuery,
  splitAddressList,
  isValidAddress,
  parseAddressEntry,
  parseAddressList,
  addressTokenAtCursor,
})
