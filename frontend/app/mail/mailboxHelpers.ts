// The mailbox data service's constants, reply shapes and pure helpers, shared
// by its listing part (mailboxService.ts) and its message part (mailboxMessages.ts).
import { DATE_PARTS, localDate, TIME_PARTS } from './dateFormat'
import type { MailCache } from './mailCache'
import type {
  CalendarInvite,
  ContextSnapshot,
  InviteTime,
  MailAttachment,
  MailContext,
  MailMessage,
} from './mailTypes'
import { MAIL_FOLDERS } from './records'

export const PAGE_SIZE = 25
export const PREFETCH_DELAY_MS = 0
export const WARMUP_DELAY_MS = 80
export const PAGE_PAUSE_MS = 250
export const PERSIST_DELAY_MS = 150
export const HYDRATION_STEP = 5
export const FETCH_BATCH = 3
export const SYNC_DEFAULT_PAGES = 3
export const FOLDERS = MAIL_FOLDERS
export const NEUTRAL_PATH = '/sidecar/mailbox/messages'
export const PREVIEW_ERROR = 'Provider returned message preview instead of full content. Please try again.'

export type RouteState = 'unknown' | 'available' | 'unavailable'
export type Raw = Record<string, unknown>

// A list reply as the back end sends it, before normalisation.
export interface RawListReply {
  messages?: unknown[]
  nextPageToken?: string | null
  resultSizeEstimate?: number
}

export interface OutgoingMessage {
  to: string
  subject: string
  body: string
  cc?: string
  bcc?: string
  is_html: boolean
  attachments?: unknown[]
  draft_id?: string
  message_id?: string
  answers_id?: string
  answer?: 'reply' | 'forward'
}

// The service's reactive view: the current context, its snapshot and rows.
export interface ServiceView {
  context: MailContext
  snapshot: ContextSnapshot
  messages: MailMessage[]
  currentMessage: MailMessage | null
  searchBridge: MailMessage[]
  revision: number
  poolRevision: number
}

export interface MailboxServiceDeps {
  apiRequest: <T = unknown>(path: string, options?: RequestInit) => Promise<T>
  getProvider: () => string
  cache: MailCache
  now?: () => number
  console?: Pick<Console, 'debug' | 'warn'>
}

// ---- pure helpers ---------------------------------------------------------

export const text = (value: unknown): string => (typeof value === 'string' ? value : '')
export const blank = (value: unknown): boolean => !text(value).trim()

export function normalizeAttachment(raw: unknown): MailAttachment | null {
  if (!raw || typeof raw !== 'object') return null
  const r = raw as Raw
  const out: MailAttachment = {
    filename: text(r.filename),
    mime_type: text(r.mime_type),
    size: typeof r.size === 'number' ? r.size : 0,
  }
  if (typeof r.attachment_id === 'string') out.attachment_id = r.attachment_id
  if (typeof r.attachment_index === 'number') out.attachment_index = r.attachment_index
  if (typeof r.content_id === 'string') out.content_id = r.content_id
  if (typeof r.is_inline === 'boolean') out.is_inline = r.is_inline
  if (typeof r.content_location === 'string') out.content_location = r.content_location
  return out
}

function inviteTime(raw: unknown): InviteTime | undefined {
  if (!raw || typeof raw !== 'object') return undefined
  const r = raw as Raw
  if (typeof r.date !== 'string') return undefined
  const time: InviteTime = { date: r.date, all_day: r.all_day === true }
  for (const key of ['local', 'tzid', 'utc'] as const) if (typeof r[key] === 'string') time[key] = r[key] as string
  return time
}

export function normalizeInvites(raw: unknown): CalendarInvite[] {
  if (!Array.isArray(raw)) return []
  const out: CalendarInvite[] = []
  for (const item of raw) {
    if (!item || typeof item !== 'object') continue
    const r = item as Raw
    if (typeof r.ics_text !== 'string' || !r.ics_text.includes('BEGIN:VEVENT')) continue
    const invite: CalendarInvite = { ics_text: r.ics_text }
    if (typeof r.method === 'string') invite.method = r.method
    if (typeof r.summary_hint === 'string') invite.summary_hint = r.summary_hint
    const start = inviteTime(r.start)
    if (start) invite.start = start
    const end = inviteTime(r.end)
    if (end) invite.end = end
    if (typeof r.location === 'string' && r.location.trim()) invite.location = r.location
    out.push(invite)
  }
  return out
}

export function normalizeMessage(input: unknown): MailMessage {
  const r = (input && typeof input === 'object' ? input : {}) as Raw
  const id = text(r.id)
  const rawLabels = Array.isArray(r.labels) ? r.labels : Array.isArray(r.labelIds) ? r.labelIds : []
  const labels = rawLabels.map((label) => String(label ?? '')).filter((label) => label !== '')
  const bodyText = text(r.body_text)
  const bodyHtml = text(r.body_html)
  const message: MailMessage = {
    id,
    thread_id: text(r.thread_id) || text(r.threadId) || id,
    subject: blank(r.subject) ? '(No Subject)' : text(r.subject),
    from: text(r.from),
    to: text(r.to),
    cc: text(r.cc),
    bcc: text(r.bcc),
    date: text(r.date) || text(r.timestamp),
    timestamp: text(r.timestamp) || text(r.date),
    body_text: bodyText,
    body_html: bodyHtml,
    snippet: text(r.snippet),
    attachments: Array.isArray(r.attachments)
      ? r.attachments.map(normalizeAttachment).filter((a): a is MailAttachment => a !== null)
      : [],
    labels,
    size_estimate: typeof r.size_estimate === 'number' ? r.size_estimate : 0,
    is_unread: r.is_unread === true,
    is_important: r.is_important === true,
    is_starred: r.is_starred === true,
    is_preview: typeof r.is_preview === 'boolean' ? r.is_preview : !bodyText.trim() && !bodyHtml.trim(),
  }
  for (const key of ['mailbox_account_id', 'mailbox_account_email', 'mailbox_account_provider', 'mailbox_source_folder'] as const) {
    if (typeof r[key] === 'string') message[key] = r[key] as string
  }
  const invites = normalizeInvites(r.calendar_invites)
  if (invites.length) message.calendar_invites = invites
  if (typeof r.attachment_count === 'number') message.attachment_count = r.attachment_count
  return message
}

// The older copy is the base; the newer one wins except where it is empty.
export function mergeMessage(older: MailMessage, newerInput: unknown): MailMessage {
  const raw = (newerInput && typeof newerInput === 'object' ? newerInput : {}) as Raw
  const newer = normalizeMessage(raw)
  // Only fields the newer copy carries are laid over; defaults must not erase.
  const merged: Raw = { ...older, ...raw }
  for (const key of ['to', 'cc', 'bcc', 'body_text', 'body_html'] as const) {
    merged[key] = newer[key] ? newer[key] : older[key]
  }
  merged.attachments = newer.attachments.length ? newer.attachments : older.attachments
  merged.calendar_invites = newer.calendar_invites?.length ? newer.calendar_invites : older.calendar_invites
  merged.labels = Array.isArray(raw.labels) || Array.isArray(raw.labelIds) ? newer.labels : older.labels
  merged.is_preview = newer.is_preview && older.is_preview !== false
  return normalizeMessage(merged)
}

export function isFullMessage(message: MailMessage | null | undefined): boolean {
  return Boolean(message && message.is_preview !== true && (!blank(message.body_text) || !blank(message.body_html)))
}

export function needsAttachments(message: MailMessage): boolean {
  return typeof message.attachment_count === 'number' && message.attachment_count > 0 && !message.attachments.length
}

// Whether only the whole message can say what files it has: its row counted them without
// listing them, or, a preview, said nothing of them at all.
export function attachmentsUnknown(message: MailMessage): boolean {
  return needsAttachments(message) || (message.is_preview === true && typeof message.attachment_count !== 'number')
}

export function plainFolderId(folder: string): string {
  if (folder.startsWith('all:')) return folder.slice(4)
  if (folder.startsWith('acct:')) {
    const rest = folder.slice(5)
    const split = rest.indexOf(':')
    return split < 0 ? rest : rest.slice(split + 1)
  }
  return folder
}

// Gives a folder id the form ("all:", "acct:<id>:" or plain) of another.
export function reprefixFolder(folderId: string, formOf: string): string {
  const plain = plainFolderId(folderId)
  if (formOf.startsWith('all:')) return `all:${plain}`
  if (formOf.startsWith('acct:')) {
    const rest = formOf.slice(5)
    const split = rest.indexOf(':')
    return split < 0 ? plain : `acct:${rest.slice(0, split)}:${plain}`
  }
  return plain
}

export function contextKey(context: MailContext): string {
  if (context.type === 'query') {
    const folder = context.folder ? plainFolderId(context.folder) : 'all'
    return `query:${folder}:${context.query ?? ''}:pageSize:${context.maxResults}`
  }
  return `folder:${context.folder}:pageSize:${context.maxResults}`
}

export const pageKey = (key: string, page: number): string => `${key}:page:${page}`
export const hydrationKey = (key: string, first: number, last: number): string => `${key}:hydrate:${first}-${last}`

export function providerRoute(provider: string): string {
  if (provider === 'gmail') return '/gmail'
  if (provider === 'outlook_graph') return '/graph'
  if (provider === 'apple_mail') return '/apple'
  return '/imap'
}

export function newSnapshot(pageSize: number, now: number): ContextSnapshot {
  return {
    cachedAt: now,
    profile: null,
    labels: [],
    pageSize,
    currentPage: 1,
    knownLastPage: null,
    resultSizeEstimate: 0,
    pageCache: {},
    pageStartTokens: { 1: null },
  }
}

export function cloneSnapshot(snapshot: ContextSnapshot): ContextSnapshot {
  return { ...snapshot, pageCache: { ...snapshot.pageCache }, pageStartTokens: { ...snapshot.pageStartTokens } }
}

export function cachedPages(snapshot: ContextSnapshot): number[] {
  return Object.keys(snapshot.pageCache)
    .map(Number)
    .sort((a, b) => a - b)
}

export function allRows(snapshot: ContextSnapshot): MailMessage[] {
  return cachedPages(snapshot).flatMap((page) => snapshot.pageCache[page] ?? [])
}

// Applies a list reply as page n, merging rows with the copies already held.
export function applyPageReply(
  snapshot: ContextSnapshot,
  page: number,
  token: string | null,
  reply: RawListReply | null | undefined,
  openMessage: MailMessage | null,
  now: number,
): void {
  const incoming = Array.isArray(reply?.messages) ? reply.messages : []
  // Only copies of the incoming ids matter; a large cache is scanned, not copied.
  const wanted = new Set(incoming.map((raw) => text((raw as Raw | null)?.id)))
  const known = new Map<string, MailMessage>()
  for (const cached of Object.values(snapshot.pageCache)) {
    for (const row of cached) if (wanted.has(row.id)) known.set(row.id, row)
  }
  if (openMessage && wanted.has(openMessage.id)) {
    known.set(openMessage.id, mergeMessage(known.get(openMessage.id) ?? openMessage, openMessage))
  }
  snapshot.pageCache[page] = incoming.map((raw) => {
    const r = (raw && typeof raw === 'object' ? raw : {}) as Raw
    const hasAnyBody = !blank(r.body_text) || !blank(r.body_html)
    const row = { ...r, is_preview: !hasAnyBody }
    const older = known.get(text(r.id))
    return older ? mergeMessage(older, row) : normalizeMessage(row)
  })
  snapshot.pageStartTokens[page] = token
  const next = typeof reply?.nextPageToken === 'string' && reply.nextPageToken ? reply.nextPageToken : null
  if (next) {
    snapshot.pageStartTokens[page + 1] = next
    if (snapshot.knownLastPage !== null && snapshot.knownLastPage <= page) snapshot.knownLastPage = null
  } else {
    snapshot.knownLastPage = page
    delete snapshot.pageStartTokens[page + 1]
  }
  // The server's count, when it gives one, is the count: a message deleted or moved
  // elsewhere lowers it, and the old figure would stay one too many. Only the rows
  // held up to this page can raise it.
  const estimate = typeof reply?.resultSizeEstimate === 'number' && reply.resultSizeEstimate > 0 ? reply.resultSizeEstimate : null
  snapshot.resultSizeEstimate = Math.max(
    estimate ?? snapshot.resultSizeEstimate,
    (page - 1) * snapshot.pageSize + snapshot.pageCache[page].length,
  )
  snapshot.cachedAt = now
}

export function messageBelongsToFolder(message: MailMessage, folder: string): boolean {
  const labels = message.labels.map((label) => label.toUpperCase())
  switch (folder) {
    case 'inbox':
      return labels.includes('INBOX')
    case 'sent':
      return labels.includes('SENT')
    case 'drafts':
      return labels.includes('DRAFT') || labels.includes('DRAFTS')
    case 'starred':
      return message.is_starred
    case 'unread':
      return message.is_unread
    case 'spam':
      return labels.includes('SPAM') || labels.includes('JUNK')
    case 'trash':
      return labels.includes('TRASH')
    default:
      return true
  }
}

export function folderFromLabels(message: MailMessage): string | null {
  const labels = message.labels.map((label) => label.toUpperCase())
  if (labels.includes('SPAM') || labels.includes('JUNK')) return 'spam'
  if (labels.includes('TRASH')) return 'trash'
  if (labels.includes('DRAFT') || labels.includes('DRAFTS')) return 'drafts'
  if (labels.includes('SENT')) return 'sent'
  if (labels.includes('INBOX')) return 'inbox'
  if (labels.includes('STARRED') || message.is_starred) return 'starred'
  if (labels.includes('UNREAD') || message.is_unread) return 'unread'
  return null
}

export function formatDate(value: string): string {
  const date = new Date(value)
  if (!value || Number.isNaN(date.getTime())) return value
  return `${localDate(date, DATE_PARTS)} ${localDate(date, TIME_PARTS)}`
}

export function getSenderName(from: string): string {
  const match = /^(.+?)\s*<[^<>]*>\s*$/.exec(from)
  const name = match?.[1]?.trim()
  return name ? name : from
}

export function getSenderEmail(from: string): string {
  const start = from.indexOf('<')
  if (start >= 0 && from.endsWith('>')) return from.slice(start + 1, from.length - 1)
  return from
}

export function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error ?? '')
}

export function isAbort(error: unknown, signal?: AbortSignal): boolean {
  return Boolean(signal?.aborted) || (error instanceof Error && error.name === 'AbortError')
}

// A missing neutral route, as opposed to a missing folder behind it.
export function isMissingRouteError(error: unknown): boolean {
  const message = errorText(error)
  if (!message.includes('HTTP 404') && !message.includes('Not Found')) return false
  return !/folder|mailbox|label/i.test(message)
}

export function isNeutralMessageRouteMissing(error: unknown): boolean {
  const lower = errorText(error).toLowerCase()
  if (!lower.includes('http 404') && !lower.includes('not found')) return false
  return !lower.includes('message not found') && !lower.includes('requested entity was not found')
}

export function failureDetail(reply: Raw, fallback: string): string {
  const detail = reply.detail
  if (typeof detail === 'string' && detail.trim()) return detail
  if (detail && typeof detail === 'object' && typeof (detail as Raw).message === 'string') {
    return (detail as Raw).message as string
  }
  return fallback
}

export function checkReply<T>(reply: T, fallback: string): T {
  if (reply && typeof reply === 'object' && (reply as Raw).success === false) {
    throw new Error(failureDetail(reply as Raw, fallback))
  }
  return reply
}

export async function inBatches<T>(items: T[], size: number, run: (item: T) => Promise<unknown>, stop: () => boolean) {
  for (let i = 0; i < items.length; i += size) {
    if (stop()) return
    await Promise.all(items.slice(i, i + size).map(run))
  }
}
