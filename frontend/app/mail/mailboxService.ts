// Client of the back end's mailbox endpoints: one current view as a cache of
// pages, remembered snapshots of other views, persistence through the mail
// cache, paging by page tokens, background work and the message actions.
import { shallowReactive } from 'vue'
import { MAX_CONTEXT_AGE_MS, MAX_MESSAGE_AGE_MS, type MailCache } from './mailCache'
import type {
  CalendarInvite,
  ContextSnapshot,
  MailAttachment,
  MailboxSnapshot,
  MailContext,
  MailLabel,
  MailMessage,
  MailProfile,
  MessageListReply,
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
const PREVIEW_ERROR = 'Provider returned message preview instead of full content. Please try again.'

type RouteState = 'unknown' | 'available' | 'unavailable'
type Raw = Record<string, unknown>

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
}

export interface MailboxServiceDeps {
  apiRequest: <T = unknown>(path: string, options?: RequestInit) => Promise<T>
  getProvider: () => string
  cache: MailCache
  now?: () => number
  console?: Pick<Console, 'debug' | 'warn'>
}

// ---- pure helpers ---------------------------------------------------------

const text = (value: unknown): string => (typeof value === 'string' ? value : '')
const blank = (value: unknown): boolean => !text(value).trim()

function normalizeAttachment(raw: unknown): MailAttachment | null {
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

function normalizeInvites(raw: unknown): CalendarInvite[] {
  if (!Array.isArray(raw)) return []
  const out: CalendarInvite[] = []
  for (const item of raw) {
    if (!item || typeof item !== 'object') continue
    const r = item as Raw
    if (typeof r.ics_text !== 'string' || !r.ics_text.includes('BEGIN:VEVENT')) continue
    const invite: CalendarInvite = { ics_text: r.ics_text }
    if (typeof r.method === 'string') invite.method = r.method
    if (typeof r.summary_hint === 'string') invite.summary_hint = r.summary_hint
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

function cloneSnapshot(snapshot: ContextSnapshot): ContextSnapshot {
  return { ...snapshot, pageCache: { ...snapshot.pageCache }, pageStartTokens: { ...snapshot.pageStartTokens } }
}

function cachedPages(snapshot: ContextSnapshot): number[] {
  return Object.keys(snapshot.pageCache)
    .map(Number)
    .sort((a, b) => a - b)
}

function allRows(snapshot: ContextSnapshot): MailMessage[] {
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
  const estimate = typeof reply?.resultSizeEstimate === 'number' ? reply.resultSizeEstimate : 0
  snapshot.resultSizeEstimate = Math.max(
    snapshot.resultSizeEstimate,
    (page - 1) * snapshot.pageSize + snapshot.pageCache[page].length,
    estimate,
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

function folderFromLabels(message: MailMessage): string | null {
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
  return `${date.toLocaleDateString()} ${date.toLocaleTimeString()}`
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

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error ?? '')
}

function isAbort(error: unknown, signal?: AbortSignal): boolean {
  return Boolean(signal?.aborted) || (error instanceof Error && error.name === 'AbortError')
}

// A missing neutral route, as opposed to a missing folder behind it.
export function isMissingRouteError(error: unknown): boolean {
  const message = errorText(error)
  if (!message.includes('HTTP 404') && !message.includes('Not Found')) return false
  return !/folder|mailbox|label/i.test(message)
}

function isNeutralMessageRouteMissing(error: unknown): boolean {
  const lower = errorText(error).toLowerCase()
  if (!lower.includes('http 404') && !lower.includes('not found')) return false
  return !lower.includes('message not found') && !lower.includes('requested entity was not found')
}

function failureDetail(reply: Raw, fallback: string): string {
  const detail = reply.detail
  if (typeof detail === 'string' && detail.trim()) return detail
  if (detail && typeof detail === 'object' && typeof (detail as Raw).message === 'string') {
    return (detail as Raw).message as string
  }
  return fallback
}

function checkReply<T>(reply: T, fallback: string): T {
  if (reply && typeof reply === 'object' && (reply as Raw).success === false) {
    throw new Error(failureDetail(reply as Raw, fallback))
  }
  return reply
}

async function inBatches<T>(items: T[], size: number, run: (item: T) => Promise<unknown>, stop: () => boolean) {
  for (let i = 0; i < items.length; i += size) {
    if (stop()) return
    await Promise.all(items.slice(i, i + size).map(run))
  }
}

// ---- the service ----------------------------------------------------------

interface RunningLoad {
  promise: Promise<MessageListReply | null>
  controller: AbortController
  contextKey: string
}

export function createMailboxService(deps: MailboxServiceDeps) {
  const now = deps.now ?? Date.now
  const log = deps.console ?? console
  const cache = deps.cache

  const view = shallowReactive({
    context: { type: 'folder', folder: 'inbox', maxResults: PAGE_SIZE } as MailContext,
    snapshot: newSnapshot(PAGE_SIZE, now()),
    messages: [] as MailMessage[],
    currentMessage: null as MailMessage | null,
    searchBridge: [] as MailMessage[],
    revision: 0,
    poolRevision: 0,
  })

  let routeState: RouteState = 'unknown'
  let generation = 0
  const memory = new Map<string, ContextSnapshot>()
  const persistQueue = new Map<string, ContextSnapshot>()
  let persistTimer: ReturnType<typeof setTimeout> | null = null
  let prefetchTimer: ReturnType<typeof setTimeout> | null = null
  let warmupTimer: ReturnType<typeof setTimeout> | null = null
  const warmupQueue = new Map<string, MailContext>()
  const currentLoads = new Map<string, RunningLoad>()
  const otherLoads = new Map<string, RunningLoad>()
  const syncs = new Map<string, Promise<SyncResult>>()
  const hydrationsDone = new Set<string>()
  const hydrationsRunning = new Set<string>()
  const fullFetches = new Map<string, Promise<MailMessage>>()

  const currentKey = (): string => contextKey(view.context)
  const route = (): string => providerRoute(deps.getProvider())

  function touch(): void {
    view.revision++
    view.poolRevision++
  }

  function showCurrentPage(): void {
    view.messages = view.snapshot.pageCache[view.snapshot.currentPage] ?? []
    touch()
  }

  // ---- persistence ----

  function schedulePersist(): void {
    if (persistTimer) clearTimeout(persistTimer)
    persistTimer = setTimeout(() => void flushPersistence(), PERSIST_DELAY_MS)
  }

  async function flushPersistence(): Promise<void> {
    if (persistTimer) clearTimeout(persistTimer)
    persistTimer = null
    const batch = [...persistQueue]
    persistQueue.clear()
    await Promise.all(batch.map(([key, snapshot]) => cache.setMailboxContext(key, snapshot)))
  }

  function saveSnapshot(key: string, snapshot: ContextSnapshot): void {
    const copy = cloneSnapshot(snapshot)
    memory.set(key, copy)
    persistQueue.set(key, copy)
    view.poolRevision++
    schedulePersist()
  }

  function saveView(): void {
    saveSnapshot(currentKey(), view.snapshot)
  }

  function keepViewInMemory(): void {
    if (cachedPages(view.snapshot).length) memory.set(currentKey(), cloneSnapshot(view.snapshot))
  }

  // ---- switching and aborting ----

  function abortOtherContextLoads(keepKey: string): void {
    for (const [key, load] of currentLoads) {
      if (load.contextKey !== keepKey) {
        load.controller.abort()
        currentLoads.delete(key)
      }
    }
  }

  function abortAll(): void {
    for (const load of [...currentLoads.values(), ...otherLoads.values()]) load.controller.abort()
    currentLoads.clear()
    otherLoads.clear()
  }

  function advanceGeneration(): void {
    generation++
    warmupQueue.clear()
    syncs.clear()
    hydrationsRunning.clear()
    for (const [key, load] of otherLoads) {
      load.controller.abort()
      otherLoads.delete(key)
    }
    if (warmupTimer) clearTimeout(warmupTimer)
    warmupTimer = null
  }

  function makeCurrent(context: MailContext, snapshot?: ContextSnapshot): void {
    view.context = context
    view.snapshot = snapshot ? cloneSnapshot(snapshot) : newSnapshot(context.maxResults, now())
    view.currentMessage = null
    showCurrentPage()
  }

  // ---- listing ----

  function listingPath(context: MailContext, token: string | null, neutral: boolean): string {
    const params = new URLSearchParams()
    const folder = context.folder ? plainFolderId(context.folder) : ''
    if (neutral) {
      params.set('context_type', context.type)
      params.set('max_results', String(context.maxResults))
      if (context.type === 'folder') params.set('folder', folder)
      else {
        params.set('query', context.query ?? '')
        if (folder) params.set('folder', folder)
      }
      if (token) params.set('page_token', token)
      return `${NEUTRAL_PATH}?${params}`
    }
    if (context.type === 'folder') {
      params.set('max_results', String(context.maxResults))
      if (token) params.set('page_token', token)
      return `${route()}/${encodeURIComponent(folder)}?${params}`
    }
    params.set('query', context.query ?? '')
    params.set('max_results', String(context.maxResults))
    if (folder) params.set('folder', folder)
    if (token) params.set('page_token', token)
    return `${route()}/messages?${params}`
  }

  async function listPage(context: MailContext, token: string | null, signal: AbortSignal): Promise<MessageListReply> {
    if (routeState !== 'unavailable') {
      try {
        const reply = await deps.apiRequest<MessageListReply>(listingPath(context, token, true), { signal })
        routeState = 'available'
        return reply
      } catch (error) {
        if (isAbort(error, signal) || !isMissingRouteError(error)) throw error
        routeState = 'unavailable'
      }
    }
    return deps.apiRequest<MessageListReply>(listingPath(context, token, false), { signal })
  }

  function replyFromCache(snapshot: ContextSnapshot, page: number): MessageListReply {
    return {
      messages: snapshot.pageCache[page] ?? [],
      nextPageToken: snapshot.pageStartTokens[page + 1] ?? null,
      resultSizeEstimate: snapshot.resultSizeEstimate,
    }
  }

  async function request(
    registry: Map<string, RunningLoad>,
    key: string,
    ctxKey: string,
    run: (signal: AbortSignal) => Promise<MessageListReply | null>,
  ): Promise<MessageListReply | null> {
    const controller = new AbortController()
    const promise = run(controller.signal)
      .catch((error) => {
        if (isAbort(error, controller.signal)) return null
        throw error
      })
      .finally(() => {
        if (registry.get(key)?.controller === controller) registry.delete(key)
      })
    registry.set(key, { promise, controller, contextKey: ctxKey })
    return promise
  }

  async function loadPage(
    page: number,
    options: { force?: boolean } = {},
  ): Promise<MessageListReply | null> {
    if (page < 1) return null
    const snapshot = view.snapshot
    const key = currentKey()
    if (!options.force && snapshot.pageCache[page]) return replyFromCache(snapshot, page)
    const pk = pageKey(key, page)
    const running = currentLoads.get(pk)
    if (running) return running.promise
    return request(currentLoads, pk, key, async (signal) => {
      let token = snapshot.pageStartTokens[page] ?? null
      if (page >= 2 && !token) {
        await loadPage(page - 1)
        if (view.snapshot !== snapshot || signal.aborted) return null
        if (!options.force && snapshot.pageCache[page]) return replyFromCache(snapshot, page)
        token = snapshot.pageStartTokens[page] ?? null
        if (!token) return null
      }
      const reply = await listPage(view.context, token, signal)
      // A reply for a view that was left meanwhile must not change the new one.
      if (view.snapshot !== snapshot || signal.aborted) return null
      applyPageReply(snapshot, page, token, reply, view.currentMessage, now())
      showCurrentPage()
      saveView()
      return replyFromCache(snapshot, page)
    })
  }

  async function snapshotOf(key: string, pageSize: number): Promise<ContextSnapshot> {
    const known = memory.get(key)
    if (known) return known
    const stored = await cache.getMailboxContext(key, Number.POSITIVE_INFINITY)
    if (stored) {
      const copy = cloneSnapshot(stored)
      memory.set(key, copy)
      return copy
    }
    return newSnapshot(pageSize, now())
  }

  async function loadOtherPage(context: MailContext, page: number): Promise<MessageListReply | null> {
    const key = contextKey(context)
    if (key === currentKey()) return loadPage(page)
    const pk = pageKey(key, page)
    const running = otherLoads.get(pk)
    if (running) return running.promise
    return request(otherLoads, pk, key, async (signal) => {
      const snapshot = await snapshotOf(key, context.maxResults)
      if (snapshot.pageCache[page]) return replyFromCache(snapshot, page)
      const token = snapshot.pageStartTokens[page] ?? null
      if (page >= 2 && !token) return null
      const reply = await listPage(context, token, signal)
      if (signal.aborted) return null
      applyPageReply(snapshot, page, token, reply, null, now())
      saveSnapshot(key, snapshot)
      return replyFromCache(snapshot, page)
    })
  }

  // ---- background work ----

  interface SyncResult {
    pagesLoaded: number
    messageCount: number
    hasMore: boolean
    resultSizeEstimate: number
  }

  function syncContext(context: MailContext, maxPages = SYNC_DEFAULT_PAGES): Promise<SyncResult> {
    const key = contextKey(context)
    const running = syncs.get(key)
    if (running) return running
    const started = generation
    const run = (async (): Promise<SyncResult> => {
      let pagesLoaded = 0
      const current = async () => (key === currentKey() ? view.snapshot : snapshotOf(key, context.maxResults))
      try {
        for (let round = 0; round < maxPages; round++) {
          if (generation !== started) break
          const snapshot = await current()
          let page = 1
          while (snapshot.pageCache[page]) page++
          if (snapshot.knownLastPage !== null && page > snapshot.knownLastPage) break
          const reply = await loadOtherPage(context, page)
          if (!reply) break
          pagesLoaded++
          if (!reply.nextPageToken) break
          await new Promise((resolve) => setTimeout(resolve, PAGE_PAUSE_MS))
        }
      } catch (error) {
        log.debug('[Email] Background pagination sync skipped:', errorText(error))
      }
      const snapshot = await current()
      return {
        pagesLoaded,
        messageCount: allRows(snapshot).length,
        hasMore: snapshot.knownLastPage === null,
        resultSizeEstimate: snapshot.resultSizeEstimate,
      }
    })().finally(() => {
      if (syncs.get(key) === run) syncs.delete(key)
    })
    syncs.set(key, run)
    return run
  }

  function schedulePrefetch(page: number): void {
    if (page < 2) return
    const snapshot = view.snapshot
    if (prefetchTimer) clearTimeout(prefetchTimer)
    prefetchTimer = setTimeout(() => {
      prefetchTimer = null
      if (view.snapshot !== snapshot) return
      for (const next of [page + 1, page + 2]) {
        if (snapshot.knownLastPage !== null && next > snapshot.knownLastPage) return
        if (snapshot.pageCache[next]) continue
        if (!snapshot.pageStartTokens[next]) return
        if (!currentLoads.has(pageKey(currentKey(), next))) {
          loadPage(next).catch((error) => log.debug('[Email] Page prefetch skipped:', errorText(error)))
        }
      }
    }, PREFETCH_DELAY_MS)
  }

  async function hydrateBodiesAround(page: number): Promise<void> {
    if (page < HYDRATION_STEP || page % HYDRATION_STEP !== 0) return
    const snapshot = view.snapshot
    const first = page - HYDRATION_STEP + 1
    const key = hydrationKey(currentKey(), first, page)
    if (view.context.folder.startsWith('all:')) return
    if (hydrationsDone.has(key) || hydrationsRunning.has(key)) return
    const pages = Array.from({ length: HYDRATION_STEP }, (_, i) => first + i)
    if (!pages.every((p) => snapshot.pageCache[p])) return
    hydrationsRunning.add(key)
    const started = generation
    const ids = pages.flatMap((p) => (snapshot.pageCache[p] ?? []).filter((row) => !isFullMessage(row)).map((row) => row.id))
    await inBatches(
      ids,
      FETCH_BATCH,
      (id) =>
        fetchFullMessage(id).catch((error) =>
          log.debug('[Email] Background message hydration skipped:', errorText(error)),
        ),
      () => generation !== started,
    )
    hydrationsRunning.delete(key)
    if (generation === started) hydrationsDone.add(key)
  }

  function queueWarmup(folders: string[], pageSize: number): void {
    for (const folder of folders) {
      const context: MailContext = { type: 'folder', folder, maxResults: pageSize }
      warmupQueue.set(contextKey(context), context)
    }
    if (warmupTimer) return
    warmupTimer = setTimeout(() => {
      warmupTimer = null
      const started = generation
      const queue = [...warmupQueue.values()]
      warmupQueue.clear()
      void (async () => {
        for (let i = 0; i < queue.length; i += 2) {
          if (generation !== started) return
          try {
            await Promise.all(queue.slice(i, i + 2).map((context) => syncContext(context)))
          } catch (error) {
            log.debug('[Email] Background folder warmup skipped:', errorText(error))
          }
        }
      })()
    }, WARMUP_DELAY_MS)
  }

  function warmCurrentFolderFamily(): void {
    if (view.context.type !== 'folder') return
    const folder = view.context.folder
    const siblings = [folder, ...FOLDERS.map((id) => reprefixFolder(id, folder)).filter((f) => f !== folder)]
    queueWarmup(siblings, view.context.maxResults)
  }

  // ---- paging of the current view ----

  async function goToPage(page: number): Promise<MessageListReply | null> {
    const snapshot = view.snapshot
    if (page < 1 || (snapshot.knownLastPage !== null && page > snapshot.knownLastPage)) return null
    const previous = snapshot.currentPage
    snapshot.currentPage = page
    let reply: MessageListReply | null
    try {
      if (snapshot.pageCache[page]) {
        showCurrentPage()
        reply = replyFromCache(snapshot, page)
      } else {
        reply = await loadPage(page)
      }
    } catch (error) {
      if (view.snapshot === snapshot) {
        snapshot.currentPage = previous
        showCurrentPage()
      }
      throw error
    }
    if (view.snapshot !== snapshot) return null
    if (!reply) {
      snapshot.currentPage = previous
      showCurrentPage()
      return null
    }
    schedulePrefetch(page)
    void syncContext(view.context)
    void hydrateBodiesAround(page)
    return reply
  }

  function hasMoreMessages(): boolean {
    const s = view.snapshot
    if (s.knownLastPage !== null) return s.currentPage < s.knownLastPage
    return Boolean(s.pageCache[s.currentPage + 1] || s.pageStartTokens[s.currentPage + 1])
  }

  function totalPages(): number {
    const s = view.snapshot
    if (s.knownLastPage !== null) return s.knownLastPage
    if (s.resultSizeEstimate > 0) return Math.max(1, Math.ceil(s.resultSizeEstimate / s.pageSize))
    return Math.max(1, cachedPages(s).length)
  }

  async function searchMessages(
    query: string,
    options: { maxResults?: number; folder?: string } = {},
  ): Promise<MessageListReply | null> {
    const size = options.maxResults ?? PAGE_SIZE
    if (!query.trim()) view.searchBridge = []
    else if (view.context.type === 'folder' && cachedPages(view.snapshot).length) {
      view.searchBridge = allRows(view.snapshot).map((row) => ({ ...row }))
    }
    const context: MailContext = { type: 'query', query, maxResults: size, folder: options.folder ? plainFolderId(options.folder) : '' }
    const key = contextKey(context)
    abortOtherContextLoads(key)
    const remembered = memory.get(key)
    keepViewInMemory()
    if (remembered) {
      makeCurrent(context, remembered)
      schedulePrefetch(view.snapshot.currentPage)
      loadPage(1, { force: true }).catch((error) => {
        if (!isAbort(error)) log.debug('[Email] Background first-page refresh skipped:', errorText(error))
      })
      return replyFromCache(view.snapshot, view.snapshot.currentPage)
    }
    makeCurrent(context)
    return loadPage(1, { force: true })
  }

  function folderContext(folder: string, pageSize: number): MailContext {
    return { type: 'folder', folder, maxResults: pageSize }
  }

  function viewReply() {
    return {
      profile: view.snapshot.profile,
      labels: view.snapshot.labels,
      messages: view.messages,
      nextPageToken: view.snapshot.pageStartTokens[view.snapshot.currentPage + 1] ?? null,
      resultSizeEstimate: view.snapshot.resultSizeEstimate,
    }
  }

  function hydrateMailbox(
    folder: string,
    pageSize: number,
    payload: RawListReply & {
      profile?: MailProfile | null
      labels?: MailLabel[]
      prefetchedFolders?: Record<string, RawListReply>
    },
  ) {
    keepViewInMemory()
    const context = folderContext(folder, pageSize)
    abortOtherContextLoads(contextKey(context))
    makeCurrent(context)
    if ('profile' in payload) view.snapshot.profile = payload.profile || null
    if (Array.isArray(payload.labels)) view.snapshot.labels = payload.labels
    applyPageReply(view.snapshot, 1, null, payload, null, now())
    showCurrentPage()
    saveView()
    for (const [id, reply] of Object.entries(payload.prefetchedFolders ?? {})) {
      const other = folderContext(reprefixFolder(id, folder), pageSize)
      const snapshot = newSnapshot(pageSize, now())
      applyPageReply(snapshot, 1, null, reply, null, now())
      saveSnapshot(contextKey(other), snapshot)
    }
    return viewReply()
  }

  async function restoreMailboxFromCache(
    folder: string,
    pageSize: number,
    options: {
      snapshotCurrentContext?: boolean
      resetTransientState?: boolean
      profile?: MailProfile | null
      labels?: MailLabel[]
      allowStale?: boolean
      preferPersistentCache?: boolean
    } = {},
  ) {
    if (options.snapshotCurrentContext !== false) keepViewInMemory()
    const context = folderContext(folder, pageSize)
    const key = contextKey(context)
    if (options.resetTransientState) {
      hydrationsDone.clear()
      fullFetches.clear()
      abortAll()
      advanceGeneration()
    } else abortOtherContextLoads(key)
    let found: ContextSnapshot | null = options.preferPersistentCache ? null : (memory.get(key) ?? null)
    if (!found) {
      found = await cache.getMailboxContext(key, options.allowStale === false ? MAX_CONTEXT_AGE_MS : Number.POSITIVE_INFINITY)
      if (found) memory.set(key, cloneSnapshot(found))
    }
    makeCurrent(context, found ?? undefined)
    if ('profile' in options) view.snapshot.profile = options.profile ?? null
    if (Array.isArray(options.labels)) view.snapshot.labels = options.labels
    return found ? viewReply() : null
  }

  async function getCachedMailboxSnapshot(
    folder: string,
    pageSize: number,
    options: { allowStale?: boolean; preferPersistentCache?: boolean } = {},
  ): Promise<MailboxSnapshot | null> {
    const key = contextKey(folderContext(folder, pageSize))
    let snapshot: ContextSnapshot | null = key === currentKey() ? view.snapshot : (memory.get(key) ?? null)
    if (!snapshot && options.preferPersistentCache !== false) {
      snapshot = await cache.getMailboxContext(key, options.allowStale ? Number.POSITIVE_INFINITY : MAX_CONTEXT_AGE_MS)
    }
    if (!snapshot) return null
    let firstUncached = 1
    while (snapshot.pageCache[firstUncached]) firstUncached++
    return {
      profile: snapshot.profile,
      labels: snapshot.labels,
      messages: allRows(snapshot),
      nextPageToken: snapshot.knownLastPage === null ? (snapshot.pageStartTokens[firstUncached] ?? null) : null,
      resultSizeEstimate: snapshot.resultSizeEstimate,
      pageSize: snapshot.pageSize,
      cachedAt: snapshot.cachedAt,
    }
  }

  function forgetBackgroundState(): void {
    memory.clear()
    persistQueue.clear()
    hydrationsDone.clear()
    hydrationsRunning.clear()
    abortAll()
    advanceGeneration()
    if (persistTimer) clearTimeout(persistTimer)
    if (prefetchTimer) clearTimeout(prefetchTimer)
    persistTimer = null
    prefetchTimer = null
  }

  function resetRuntimeState(folder = 'inbox', pageSize = PAGE_SIZE): void {
    forgetBackgroundState()
    fullFetches.clear()
    makeCurrent(folderContext(folder, pageSize))
  }

  async function isCurrentContextFresh(maxAgeMs = MAX_CONTEXT_AGE_MS): Promise<boolean> {
    return (await cache.getMailboxContext(currentKey(), maxAgeMs)) !== null
  }

  async function preloadCommonFolders(
    options: {
      folders?: string[]
      maxResults?: number
      onProgress?: (progress: Record<string, unknown>) => void
    } = {},
  ): Promise<Record<string, { messageCount: number; resultSizeEstimate: number }>> {
    const folders = [...new Set(options.folders ?? [...FOLDERS])]
    const size = options.maxResults ?? PAGE_SIZE
    const results: Record<string, { messageCount: number; resultSizeEstimate: number }> = {}
    let completed = 0
    for (let i = 0; i < folders.length; i += 2) {
      const pair = folders.slice(i, i + 2)
      await Promise.all(
        pair.map(async (folder) => {
          const context = folderContext(folder, size)
          const key = contextKey(context)
          const snapshot = key === currentKey() ? view.snapshot : await snapshotOf(key, size)
          let firstUncached = 1
          while (snapshot.pageCache[firstUncached]) firstUncached++
          const hasData =
            cachedPages(snapshot).length > 0 || snapshot.knownLastPage !== null || snapshot.resultSizeEstimate > 0
          if (hasData || (snapshot.knownLastPage !== null && firstUncached > snapshot.knownLastPage)) {
            results[folder] = { messageCount: allRows(snapshot).length, resultSizeEstimate: snapshot.resultSizeEstimate }
            return
          }
          options.onProgress?.({ folder, completedFolders: completed, totalFolders: folders.length, status: 'starting' })
          const synced = await syncContext(context, 1)
          results[folder] = { messageCount: synced.messageCount, resultSizeEstimate: synced.resultSizeEstimate }
        }),
      )
      for (const folder of pair) {
        completed++
        options.onProgress?.({
          folder,
          completedFolders: completed,
          totalFolders: folders.length,
          status: 'completed',
          messageCount: results[folder]?.messageCount ?? 0,
          resultSizeEstimate: results[folder]?.resultSizeEstimate ?? 0,
        })
      }
    }
    return results
  }

  // ---- search pool ----

  const poolKey = (row: MailMessage): string => `${row.mailbox_account_id ?? ''}\u0000${row.id}`
  const weight = (row: MailMessage): number => row.body_text.length + row.body_html.length + row.snippet.length

  function getCachedMessagesForFolders(folderIds: string[]): MailMessage[] {
    const form = view.context.folder || 'inbox'
    const wanted = new Set(folderIds.map((id) => reprefixFolder(id, form)))
    const pool = new Map<string, MailMessage>()
    const add = (rows: MailMessage[], folder: string) => {
      for (const row of rows) {
        pool.set(poolKey(row), { ...row, mailbox_source_folder: row.mailbox_source_folder ?? plainFolderId(folder) })
      }
    }
    if (view.context.type === 'folder' && wanted.has(view.context.folder)) add(view.messages, view.context.folder)
    for (const [key, snapshot] of memory) {
      const match = /^folder:(.*):pageSize:\d+$/.exec(key)
      const folder = match?.[1]
      if (folder && wanted.has(folder)) add(allRows(snapshot), folder)
    }
    return [...pool.values()]
  }

  function getSearchMatchPool(folderId: string): MailMessage[] {
    if (!folderId) return []
    const prefix = `folder:${folderId}:pageSize:`
    const pool = new Map<string, MailMessage>()
    const add = (row: MailMessage) => {
      const key = poolKey(row)
      const other = pool.get(key)
      if (!other) {
        pool.set(key, row)
        return
      }
      const [kept, dropped] = weight(row) >= weight(other) ? [row, other] : [other, row]
      pool.set(key, {
        ...dropped,
        ...kept,
        body_text: kept.body_text || dropped.body_text,
        body_html: kept.body_html || dropped.body_html,
        snippet: kept.snippet || dropped.snippet,
      })
    }
    for (const [key, snapshot] of memory) if (key.startsWith(prefix)) allRows(snapshot).forEach(add)
    view.searchBridge.forEach(add)
    view.messages.forEach(add)
    return [...pool.values()]
  }

  // ---- full messages ----

  // Takes the back end's record as sent, so missing fields keep cached values.
  function foldIn(message: Raw | MailMessage, activate: boolean): MailMessage {
    const full = { ...message, is_preview: false } as Raw & { id: string }
    let merged = null as MailMessage | null
    const foldSnapshot = (snapshot: ContextSnapshot): boolean => {
      let changed = false
      for (const page of cachedPages(snapshot)) {
        const rows = snapshot.pageCache[page] ?? []
        if (!rows.some((row) => row.id === full.id)) continue
        snapshot.pageCache[page] = rows.map((row) => {
          if (row.id !== full.id) return row
          changed = true
          merged = mergeMessage(row, full)
          return merged
        })
      }
      return changed
    }
    const inView = foldSnapshot(view.snapshot)
    for (const [key, snapshot] of memory) {
      if (key !== currentKey() && foldSnapshot(snapshot)) saveSnapshot(key, snapshot)
    }
    const isOpen = view.currentMessage?.id === full.id
    const result: MailMessage =
      merged ?? (isOpen && view.currentMessage ? mergeMessage(view.currentMessage, full) : normalizeMessage(full))
    if (activate || isOpen) view.currentMessage = result
    if (inView) {
      showCurrentPage()
      saveView()
    } else touch()
    void cache.setMessage(result)
    return result
  }

  function findRow(id: string): MailMessage | null {
    for (const page of cachedPages(view.snapshot)) {
      const row = view.snapshot.pageCache[page]?.find((m) => m.id === id)
      if (row) return row
    }
    return view.currentMessage?.id === id ? view.currentMessage : null
  }

  const carriesBody = (m: Raw | null): m is Raw => Boolean(m && (!blank(m.body_text) || !blank(m.body_html)))

  async function fetchPath(path: string, folderParam: string): Promise<Raw | null> {
    if (folderParam) {
      try {
        const withFolder = await deps.apiRequest<Raw>(`${path}${folderParam}`)
        if (carriesBody(withFolder)) return withFolder
      } catch {
        // retried below without the folder
      }
    }
    return deps.apiRequest<Raw>(path)
  }

  async function fetchFromBackEnd(id: string, context: MailContext): Promise<Raw> {
    const isFolder = context.type === 'folder'
    const folderParam = isFolder ? `?folder=${encodeURIComponent(plainFolderId(context.folder))}` : ''
    const encoded = encodeURIComponent(id)
    let fetched: Raw | null = null
    if (routeState !== 'unavailable' && isFolder) {
      try {
        fetched = await fetchPath(`${NEUTRAL_PATH}/${encoded}`, folderParam)
      } catch (error) {
        if (!isNeutralMessageRouteMissing(error)) throw error
        routeState = 'unavailable'
      }
    }
    if (!carriesBody(fetched)) fetched = await fetchPath(`${route()}/messages/${encoded}`, folderParam)
    if (!carriesBody(fetched)) throw new Error(PREVIEW_ERROR)
    return { ...fetched, id: text(fetched.id) || id }
  }

  async function fetchFullMessage(
    id: string,
    options: { context?: MailContext; activate?: boolean; attachmentInventory?: boolean } = {},
  ): Promise<MailMessage> {
    const { activate = false, attachmentInventory = false } = options
    const context = options.context ?? view.context
    const row = findRow(id)
    const sufficient = (m: MailMessage | null): m is MailMessage =>
      m !== null && isFullMessage(m) && !(attachmentInventory && needsAttachments(m))
    if (sufficient(row)) {
      if (activate) view.currentMessage = row
      return row
    }
    if (row && (activate || view.currentMessage?.id === id)) view.currentMessage = row
    const running = fullFetches.get(id)
    if (running) {
      const message = await running
      if (activate) view.currentMessage = message
      return message
    }
    // The cache read is part of the shared run so that overlapping callers
    // of one id never fetch it twice.
    const fetch = (async () => {
      const stored = await cache.getMessage(id, MAX_MESSAGE_AGE_MS)
      if (sufficient(stored)) return foldIn(stored, activate)
      return foldIn(await fetchFromBackEnd(id, context), activate)
    })().finally(() => fullFetches.delete(id))
    fullFetches.set(id, fetch)
    return fetch
  }

  async function hydrateAttachmentInventoryForFolders(folderIds: string[], maxPages: number): Promise<void> {
    const form = view.context.folder || 'inbox'
    const folders = [...new Set(folderIds.map((id) => reprefixFolder(id, form)))]
    const size = view.context.maxResults || PAGE_SIZE
    const started = generation
    for (const folder of folders) {
      if (generation !== started) return
      const context = folderContext(folder, size)
      try {
        await syncContext(context, maxPages)
      } catch (error) {
        log.debug('[Email] Background pagination sync skipped for inventory folder:', errorText(error))
      }
      const key = contextKey(context)
      const snapshot =
        key === currentKey()
          ? view.snapshot
          : (memory.get(key) ?? (await cache.getMailboxContext(key, Number.POSITIVE_INFINITY)))
      if (!snapshot) continue
      const ids = [...new Set(allRows(snapshot).filter((r) => r.is_preview || needsAttachments(r)).map((r) => r.id))]
      await inBatches(
        ids,
        FETCH_BATCH,
        (id) =>
          fetchFullMessage(id, { context, attachmentInventory: true }).catch((error) =>
            log.debug('[Email] Attachment inventory hydration skipped:', errorText(error)),
          ),
        () => generation !== started,
      )
    }
  }

  // ---- actions ----

  function actionFolder(id: string): string | null {
    const { context } = view
    if (context.type === 'folder' || context.folder) return plainFolderId(context.folder) || null
    const row = findRow(id)
    return row ? folderFromLabels(row) : null
  }

  type Patch = 'read' | 'unread' | 'star' | 'unstar'

  function patchFor(kind: Patch, row: MailMessage): Partial<MailMessage> {
    const labels = row.labels.map((label) => label.toUpperCase())
    const without = (name: string) => labels.filter((label) => label !== name)
    const withLabel = (name: string) => (labels.includes(name) ? labels : [...labels, name])
    if (kind === 'read') return { is_unread: false, labels: without('UNREAD') }
    if (kind === 'unread') return { is_unread: true, labels: withLabel('UNREAD') }
    if (kind === 'star') return { is_starred: true, labels: withLabel('STARRED') }
    return { is_starred: false, labels: without('STARRED') }
  }

  function applyPatch(id: string, kind: Patch): void {
    const snapshot = view.snapshot
    const original = findRow(id)
    if (!original) return
    const patch = patchFor(kind, original)
    const folder = view.context.type === 'folder' || view.context.folder ? plainFolderId(view.context.folder) : null
    let patched: MailMessage | null = null
    for (const page of cachedPages(snapshot)) {
      const rows = snapshot.pageCache[page] ?? []
      if (!rows.some((row) => row.id === id)) continue
      const next: MailMessage[] = []
      for (const row of rows) {
        if (row.id !== id) {
          next.push(row)
          continue
        }
        patched = { ...row, ...patch }
        if (folder && !messageBelongsToFolder(patched, folder)) {
          snapshot.resultSizeEstimate = Math.max(0, snapshot.resultSizeEstimate - 1)
        } else next.push(patched)
      }
      snapshot.pageCache[page] = next
    }
    if (view.currentMessage?.id === id) view.currentMessage = { ...view.currentMessage, ...patch }
    showCurrentPage()
    saveView()
    warmCurrentFolderFamily()
    const written = patched ?? view.currentMessage
    if (written) void cache.setMessage(written)
  }

  // Shows a change before the back end confirms it; the rows stay where they are.
  function patchShownMessage(id: string, patch: Partial<MailMessage>): void {
    const snapshot = view.snapshot
    for (const page of cachedPages(snapshot)) {
      const rows = snapshot.pageCache[page] ?? []
      if (rows.some((row) => row.id === id)) snapshot.pageCache[page] = rows.map((row) => (row.id === id ? { ...row, ...patch } : row))
    }
    if (view.currentMessage?.id === id) view.currentMessage = { ...view.currentMessage, ...patch }
    showCurrentPage()
  }

  async function removeEverywhere(id: string): Promise<void> {
    // Every namespace in use, before the snapshots naming them are forgotten.
    const keys = new Set<string>([currentKey(), ...memory.keys(), ...persistQueue.keys()])
    forgetBackgroundState()
    await cache.clearMailboxContextsFor(keys)
    const snapshot = view.snapshot
    let removed = 0
    for (const page of cachedPages(snapshot)) {
      const rows = snapshot.pageCache[page] ?? []
      const kept = rows.filter((row) => row.id !== id)
      removed += rows.length - kept.length
      snapshot.pageCache[page] = kept
    }
    snapshot.resultSizeEstimate = Math.max(0, snapshot.resultSizeEstimate - removed)
    if (view.currentMessage?.id === id) view.currentMessage = null
    showCurrentPage()
    saveView()
    warmCurrentFolderFamily()
  }

  async function postAction(path: string, id: string): Promise<unknown> {
    const folder = actionFolder(id)
    const body: Raw = { message_id: id }
    if (folder) body.folder = folder
    const reply = await deps.apiRequest(`${route()}/messages/${path}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    })
    return checkReply(reply, 'The message could not be updated.')
  }

  const patchAction = (path: string, kind: Patch) => async (id: string) => {
    const reply = await postAction(path, id)
    applyPatch(id, kind)
    return reply
  }

  const removeAction = (path: string) => async (id: string) => {
    const reply = await postAction(path, id)
    await removeEverywhere(id)
    return reply
  }

  async function deleteMessage(id: string): Promise<unknown> {
    const folder = actionFolder(id)
    const query = folder ? `?folder=${encodeURIComponent(folder)}` : ''
    const reply = await deps.apiRequest(`${route()}/messages/${encodeURIComponent(id)}${query}`, { method: 'DELETE' })
    checkReply(reply, 'The message could not be deleted.')
    await removeEverywhere(id)
    return reply
  }

  async function postOutgoing(path: string, message: OutgoingMessage, fallback: string): Promise<unknown> {
    const reply = await deps.apiRequest(`${route()}${path}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(message),
    })
    return checkReply(reply, fallback)
  }

  async function loadLabels(): Promise<MailLabel[]> {
    const reply = await deps.apiRequest<{ labels?: MailLabel[] }>(`${route()}/labels`)
    view.snapshot.labels = Array.isArray(reply?.labels) ? reply.labels : []
    touch()
    return view.snapshot.labels
  }

  async function loadProfile(): Promise<MailProfile> {
    const reply = await deps.apiRequest<MailProfile>(`${route()}/profile`)
    view.snapshot.profile = reply ?? null
    touch()
    return reply
  }

  return {
    view,
    get context() {
      return view.context
    },
    get messages() {
      return view.messages
    },
    get currentMessage() {
      return view.currentMessage
    },
    get labels() {
      return view.snapshot.labels
    },
    get profile() {
      return view.snapshot.profile
    },
    // The snapshot changes in place; reading the revision lets getters follow it.
    get currentPage() {
      void view.revision
      return view.snapshot.currentPage
    },
    get pageSize() {
      void view.revision
      return view.snapshot.pageSize
    },
    get knownLastPage() {
      void view.revision
      return view.snapshot.knownLastPage
    },
    get pageCache() {
      return view.snapshot.pageCache
    },
    get pageStartTokens() {
      return view.snapshot.pageStartTokens
    },
    get totalPages() {
      void view.revision
      return totalPages()
    },
    get totalMessagesEstimate() {
      void view.revision
      return view.snapshot.resultSizeEstimate
    },
    get hasMoreMessages() {
      void view.revision
      return hasMoreMessages()
    },
    get isAtKnownLastPage() {
      void view.revision
      const s = view.snapshot
      return s.knownLastPage !== null && s.currentPage >= s.knownLastPage
    },
    get searchPoolRevision() {
      return view.poolRevision
    },
    get routeState() {
      return routeState
    },
    maxContextAgeMs: MAX_CONTEXT_AGE_MS,
    searchMessages,
    goToPage,
    goToNextPage: () => (hasMoreMessages() ? goToPage(view.snapshot.currentPage + 1) : Promise.resolve(null)),
    hasCachedPage: (page: number) => Boolean(view.snapshot.pageCache[page]),
    loadPage,
    hydrateMailbox,
    restoreMailboxFromCache,
    getCachedMailboxSnapshot,
    resetRuntimeState,
    isCurrentContextFresh,
    preloadCommonFolders,
    syncContext,
    queueWarmup,
    getSearchMatchPool,
    getCachedMessagesForFolders,
    getCachedSentDraftMessagesForCorrespondents: () => getCachedMessagesForFolders(['sent', 'drafts']),
    getMessage: (id: string) => fetchFullMessage(id, { activate: true }),
    fetchFullMessage,
    hydrateAttachmentInventoryForFolders,
    markAsRead: patchAction('mark-read', 'read'),
    markAsUnread: patchAction('mark-unread', 'unread'),
    starMessage: patchAction('star', 'star'),
    unstarMessage: patchAction('unstar', 'unstar'),
    patchShownMessage,
    archiveMessage: removeAction('archive'),
    markAsSpam: removeAction('spam'),
    deleteMessage,
    sendEmail: (message: OutgoingMessage) => postOutgoing('/send', message, 'The message could not be sent.'),
    saveDraft: (message: OutgoingMessage) => postOutgoing('/drafts/save', message, 'The draft could not be saved.'),
    loadLabels,
    loadProfile,
    formatDate,
    getSenderName,
    getSenderEmail,
    flushPersistence,
  }
}

export type MailboxService = ReturnType<typeof createMailboxService>
