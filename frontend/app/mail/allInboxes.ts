// All Inboxes: one folder of every connected inbox as one list, newest first,
// built from the per-inbox copies the store keeps of what it has loaded.
import type { EmailState, ListingAnswer, StatusTone } from './emailStoreState'
import { newestFirst, pageLocally, rememberInboxUnread, sortTime, type PagedRows } from './emailStoreState'
import { FETCH_BATCH, inBatches, needsAttachments, providerRoute } from './mailboxHelpers'
import type { MailboxReply } from './mailboxLoading'
import type { ApiOptions } from './sessions'
import {
  contextFolder,
  mailboxViewKey,
  messageKey,
  type InboxAccount,
  type MailboxSnapshot,
  type MailMessage,
  type MailProfile,
} from './records'

export const ALL_INBOXES_PAGE_SIZE = 25
export const ALL_INBOXES_FRESH_MS = 900_000
export const INBOX_LISTING_SIZE = 50
export const INBOX_LISTING_PAGES = 12
export const ALL_FILES_LISTING_PAGES = 100
const MISSING_AUTH = 'That inbox is missing its auth token and session. Reconnect it and try again.'
const PARTLY_SEARCHED = 'Some inboxes could not be searched. Showing the results that loaded successfully.'
const NOT_SEARCHED = 'Could not search any connected inboxes.'
// The folders a provider's own route lists by name.
const PROVIDER_FOLDERS = new Set(['inbox', 'sent', 'drafts', 'starred', 'unread', 'spam'])
const ACCOUNT_DELETED = 'Your Corvella account was deleted. This device has been signed out.'

const text = (value: unknown): string => (typeof value === 'string' ? value : '')

// The copy the store keeps of a row: every field in its type, nothing borrowed.
export function storedMessage(input: unknown): MailMessage {
  const raw = (input && typeof input === 'object' ? input : {}) as Record<string, unknown>
  const id = text(raw.id)
  const out: MailMessage = {
    id,
    thread_id: text(raw.thread_id) || id,
    subject: text(raw.subject),
    from: text(raw.from),
    to: text(raw.to),
    cc: text(raw.cc),
    bcc: text(raw.bcc),
    date: text(raw.date),
    timestamp: text(raw.timestamp) || text(raw.date),
    body_text: text(raw.body_text),
    body_html: text(raw.body_html),
    snippet: text(raw.snippet),
    attachments: Array.isArray(raw.attachments) ? [...(raw.attachments as MailMessage['attachments'])] : [],
    labels: Array.isArray(raw.labels) ? (raw.labels as unknown[]).filter((l): l is string => typeof l === 'string') : [],
    size_estimate: typeof raw.size_estimate === 'number' ? raw.size_estimate : 0,
    is_unread: raw.is_unread === true,
    is_important: raw.is_important === true,
    is_starred: raw.is_starred === true,
    is_preview: raw.is_preview === true,
  }
  for (const field of ['mailbox_account_id', 'mailbox_account_email', 'mailbox_account_provider', 'mailbox_source_folder'] as const) {
    if (typeof raw[field] === 'string') out[field] = raw[field]
  }
  if (Array.isArray(raw.calendar_invites)) out.calendar_invites = [...(raw.calendar_invites as NonNullable<MailMessage['calendar_invites']>)]
  if (typeof raw.attachment_count === 'number') out.attachment_count = raw.attachment_count
  return out
}

export function storedSnapshot(payload: MailboxReply & { cachedAt?: number; max_results?: number; maxResults?: number }, now: number): MailboxSnapshot {
  const size = [payload.pageSize, payload.max_results, payload.maxResults].find((n) => typeof n === 'number' && n > 0)
  const messages = (payload.messages ?? []).map(storedMessage)
  return {
    profile: payload.profile ? { ...payload.profile } : null,
    labels: Array.isArray(payload.labels) ? payload.labels.map((label) => ({ ...label })) : [],
    messages,
    nextPageToken: typeof payload.nextPageToken === 'string' ? payload.nextPageToken : null,
    resultSizeEstimate: typeof payload.resultSizeEstimate === 'number' ? payload.resultSizeEstimate : 0,
    pageSize: size ?? 25,
    cachedAt: typeof payload.cachedAt === 'number' ? payload.cachedAt : now,
  }
}

export function allInboxesProfile(total: number): MailProfile {
  return { email: 'all-inboxes', messages_total: total, threads_total: total, history_id: 'all-inboxes' }
}

// An inbox's own copy of a row carries no inbox tags.
function storedMessageOf(row: MailMessage): MailMessage {
  const { mailbox_account_id: _id, mailbox_account_email: _email, mailbox_account_provider: _provider, ...rest } = row
  void _id
  void _email
  void _provider
  return storedMessage(rest)
}

export function tagWithInbox(row: MailMessage, inbox: InboxAccount): MailMessage {
  return { ...row, mailbox_account_id: inbox.id, mailbox_account_email: inbox.userEmail, mailbox_account_provider: inbox.provider }
}

// Per-inbox copies: inbox id → folder → snapshot, memory only.
export function createInboxSnapshots(onChange: () => void = () => {}) {
  const byInbox = new Map<string, Map<string, MailboxSnapshot>>()
  return {
    get(inboxId: string, folder: string): MailboxSnapshot | null {
      return byInbox.get(inboxId)?.get(folder) ?? null
    },
    set(inboxId: string, folder: string, snapshot: MailboxSnapshot | null): void {
      let folders = byInbox.get(inboxId)
      if (!snapshot) {
        if (folders?.delete(folder)) onChange()
        return
      }
      if (!folders) byInbox.set(inboxId, (folders = new Map()))
      folders.set(folder, snapshot)
      onChange()
    },
    foldersOf(inboxId: string): Map<string, MailboxSnapshot> {
      return byInbox.get(inboxId) ?? new Map()
    },
    forget(inboxId?: string): void {
      if (inboxId === undefined) byInbox.clear()
      else byInbox.delete(inboxId)
      onChange()
    },
  }
}

export type InboxSnapshots = ReturnType<typeof createInboxSnapshots>

export interface MergedView {
  snapshot: MailboxSnapshot
  cachedInboxes: number
  missingInboxes: number
}

// The merged list of one folder over the given inboxes' snapshots; null with nothing at all.
export function buildMergedView(
  inboxes: readonly InboxAccount[],
  folder: string,
  snapshots: Pick<InboxSnapshots, 'get'>,
  now: number,
): MergedView | null {
  const rows = new Map<string, MailMessage>()
  let cachedInboxes = 0
  let missingInboxes = 0
  let estimate = 0
  let newest: number | null = null
  for (const inbox of inboxes) {
    const snapshot = snapshots.get(inbox.id, folder)
    if (!snapshot) {
      missingInboxes++
      continue
    }
    cachedInboxes++
    // An inbox that has given its last page holds its whole folder: its rows are its count.
    estimate += snapshot.nextPageToken ? Math.max(snapshot.resultSizeEstimate, snapshot.messages.length) : snapshot.messages.length
    newest = Math.max(newest ?? 0, snapshot.cachedAt)
    for (const row of snapshot.messages) {
      const key = messageKey(inbox.id, row.id)
      if (!rows.has(key)) rows.set(key, tagWithInbox(row, inbox))
    }
  }
  if (rows.size === 0 && cachedInboxes === 0) return null
  const total = Math.max(estimate, rows.size)
  return {
    snapshot: {
      profile: allInboxesProfile(total),
      labels: [],
      messages: newestFirst([...rows.values()]),
      nextPageToken: null,
      resultSizeEstimate: total,
      pageSize: ALL_INBOXES_PAGE_SIZE,
      cachedAt: newest ?? now,
    },
    cachedInboxes,
    missingInboxes,
  }
}

// The pages of the merged list are those of its count, not only of the rows held:
// the rows of a later page are fetched when it is asked for.
export function pageMergedView(snapshot: MailboxSnapshot, page: number, pageSize: number): PagedRows {
  const paged = pageLocally(snapshot.messages, page, pageSize, snapshot.resultSizeEstimate)
  const totalPages = Math.max(paged.totalPages, Math.ceil(paged.totalMessagesEstimate / Math.max(1, Math.floor(pageSize) || 1)))
  return { ...paged, totalPages, hasMoreMessages: page < totalPages }
}

// The inbox whose next page must come before the merged list can show its first
// `wanted` rows in their true order, or null when they are settled. An inbox that
// has more to give holds nothing older than its oldest held row, so only rows at
// or above the newest such edge are sure of their place.
export function inboxToFetch(
  inboxes: readonly InboxAccount[],
  folder: string,
  snapshots: Pick<InboxSnapshots, 'get'>,
  wanted: number,
  skipped: ReadonlySet<string> = new Set(),
): InboxAccount | null {
  let edge = Number.NEGATIVE_INFINITY
  let behind: InboxAccount | null = null
  for (const inbox of inboxes) {
    const snapshot = snapshots.get(inbox.id, folder)
    if (!snapshot?.nextPageToken || skipped.has(inbox.id)) continue
    const oldest = snapshot.messages.reduce((least, row) => Math.min(least, sortTime(row)), Number.POSITIVE_INFINITY)
    if (oldest > edge) {
      edge = oldest
      behind = inbox
    }
  }
  if (!behind) return null
  let settled = 0
  for (const inbox of inboxes) {
    for (const row of snapshots.get(inbox.id, folder)?.messages ?? []) if (sortTime(row) >= edge) settled++
  }
  return settled >= wanted ? null : behind
}

function reachesFurther(held: readonly MailMessage[], fresh: readonly MailMessage[]): boolean {
  const oldest = (rows: readonly MailMessage[]) => rows.reduce((least, row) => Math.min(least, sortTime(row)), Number.POSITIVE_INFINITY)
  return held.length > fresh.length && oldest(held) < oldest(fresh)
}

export interface InboxListing {
  contextType: 'folder' | 'query'
  folder: string
  query?: string
  pageToken?: string | null
  maxResults?: number
}

interface ListingReply {
  messages?: unknown[]
  nextPageToken?: string | null
  resultSizeEstimate?: number
}

export interface AllInboxesDeps {
  state: EmailState
  api: <T>(path: string, options?: ApiOptions) => Promise<T>
  inboxSnapshots: InboxSnapshots
  mergedSnapshot(folder: string): MailboxSnapshot | null
  setMergedSnapshot(folder: string, snapshot: MailboxSnapshot | null): void
  // The service's stored copy of an inbox folder, memory first, then the browser database.
  cachedInboxFolder(contextFolder: string): Promise<MailboxSnapshot | null>
  fetchInboxMailbox(inbox: InboxAccount, folder: string): Promise<{ mailbox?: MailboxReply | null }>
  openAccountSession(inboxId: string): Promise<InboxAccount>
  loading: {
    beginViewLoad(): number
    ownsViewLoad(generation: number): boolean
    beginViewKey(key: string): void
    endViewKey(key: string): void
  }
  selectFolder(folder: string, options: { scope?: 'account' | 'all'; clearSearch?: boolean }): void
  clearSearchResults(): number
  searchGeneration(): number
  showStatus(message: string, tone?: StatusTone): void
  checkProductAccess?: (force: boolean) => Promise<boolean>
  // The options of a call on an inbox's behalf: its own token, taken as the call
  // goes out, and its own renewal; without it only held tokens serve.
  inboxRequest?: (inboxId: string) => Promise<Pick<ApiOptions, 'authToken' | 'renewAuth'>>
  // Told of every inbox listing fetched, for the desktop notifications.
  reportInboxListing?: (inboxId: string, folder: string, messages: readonly MailMessage[]) => void
  now?: () => number
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error)
}

export function createAllInboxes(deps: AllInboxesDeps) {
  const { state, inboxSnapshots } = deps
  const now = deps.now ?? (() => Date.now())
  const refreshes = new Map<string, Promise<MailboxSnapshot | null>>()
  // The folder the running switch to All Inboxes opens.
  let openingFolder: string | null = null

  async function ownCall(inbox: InboxAccount): Promise<ApiOptions> {
    if (deps.inboxRequest && state.accounts.some((account) => account.id === inbox.id)) return deps.inboxRequest(inbox.id)
    return { authToken: inbox.token ?? null }
  }

  // One page of one inbox from its own routes: the provider's route by folder
  // name, then the neutral route with its token, then its session.
  async function listInbox(inbox: InboxAccount, listing: InboxListing): Promise<ListingReply> {
    const size = listing.maxResults ?? INBOX_LISTING_SIZE
    const token = listing.pageToken ? `&page_token=${encodeURIComponent(listing.pageToken)}` : ''
    if (!inbox.sessionId && !inbox.token) throw new Error(MISSING_AUTH)
    const own = await ownCall(inbox)
    if (own.authToken && listing.contextType === 'folder' && PROVIDER_FOLDERS.has(listing.folder)) {
      try {
        return await deps.api<ListingReply>(
          `${providerRoute(inbox.provider)}/${encodeURIComponent(listing.folder)}?max_results=${size}${token}`,
          own,
        )
      } catch {
        // The neutral route may still answer.
      }
    }
    const params =
      `context_type=${listing.contextType}&folder=${encodeURIComponent(listing.folder)}` +
      `&query=${encodeURIComponent(listing.contextType === 'query' ? (listing.query ?? '') : '')}&max_results=${size}${token}`
    if (own.authToken) {
      try {
        return await deps.api<ListingReply>(`/sidecar/mailbox/messages?${params}`, own)
      } catch (error) {
        if (!inbox.sessionId) throw error
      }
    }
    if (inbox.sessionId) {
      return deps.api<ListingReply>(`/sidecar/auth/accounts/${encodeURIComponent(inbox.sessionId)}/messages?${params}`, own)
    }
    throw new Error(MISSING_AUTH)
  }

  // Pages of one inbox, tagged and once per message, seeded with what is held.
  async function pageThroughInbox(
    inbox: InboxAccount,
    folder: string,
    {
      maximumPages = INBOX_LISTING_PAGES,
      seed = null as MailboxSnapshot | null,
      contextType = 'folder' as InboxListing['contextType'],
      query = '',
      // Asked before each page: a paging whose answer is no longer wanted stops.
      stopped = (): boolean => false,
    } = {},
  ): Promise<{ messages: MailMessage[]; resultSizeEstimate: number; nextPageToken: string | null; pageSize: number }> {
    const rows = new Map<string, MailMessage>()
    for (const row of seed?.messages ?? []) {
      const key = messageKey(inbox.id, row.id)
      if (!rows.has(key)) rows.set(key, tagWithInbox(row, inbox))
    }
    let estimate = seed?.resultSizeEstimate ?? 0
    let next = seed?.nextPageToken ?? null
    if (!inbox.sessionId && !inbox.token) return { messages: [], resultSizeEstimate: 0, nextPageToken: null, pageSize: INBOX_LISTING_SIZE }
    let pages = 0
    while ((next || rows.size === 0) && pages < maximumPages && !stopped()) {
      const reply = await listInbox(inbox, { contextType, folder, query, pageToken: next, maxResults: INBOX_LISTING_SIZE })
      pages++
      for (const raw of reply.messages ?? []) {
        const row = storedMessage(raw)
        const key = messageKey(inbox.id, row.id)
        if (!rows.has(key)) rows.set(key, tagWithInbox(row, inbox))
      }
      estimate = Math.max(estimate, reply.resultSizeEstimate ?? 0, rows.size)
      next = typeof reply.nextPageToken === 'string' && reply.nextPageToken ? reply.nextPageToken : null
      if (!next) break
    }
    return { messages: [...rows.values()], resultSizeEstimate: Math.max(estimate, rows.size), nextPageToken: next, pageSize: INBOX_LISTING_SIZE }
  }

  function takingPart(): InboxAccount[] {
    return [...state.accounts]
      .filter((inbox) => inbox.sessionId || inbox.token)
      .sort((a, b) => a.displayOrder - b.displayOrder)
  }

  function isFresh(snapshot: MailboxSnapshot | null): boolean {
    return !!snapshot && now() - snapshot.cachedAt <= ALL_INBOXES_FRESH_MS
  }

  function applyMergedView(folder: string, view: MailboxSnapshot, { preservePage }: { preservePage: boolean }): void {
    deps.setMergedSnapshot(folder, view)
    if (state.mailboxScope !== 'all' || state.currentFolder !== folder) return
    state.allInboxesPageSize = view.pageSize || ALL_INBOXES_PAGE_SIZE
    state.userProfile = view.profile
    estimateFrom(folder, view)
    const pages = pageMergedView(view, 1, state.allInboxesPageSize).totalPages
    state.allInboxesCurrentPage = preservePage ? Math.min(Math.max(1, state.allInboxesCurrentPage), pages) : 1
  }

  function rebuild(folder: string, { preservePage = true } = {}): MailboxSnapshot | null {
    const merged = buildMergedView(takingPart(), folder, inboxSnapshots, now())
    if (merged) applyMergedView(folder, merged.snapshot, { preservePage })
    return merged?.snapshot ?? null
  }

  function estimateFrom(folder: string, view: MailboxSnapshot): void {
    if (folder in state.folderEstimates) {
      state.folderEstimates[folder as keyof EmailState['folderEstimates']] = Math.max(0, view.resultSizeEstimate)
    }
  }

  function showMergedView(folder: string, view: MailboxSnapshot): void {
    deps.selectFolder(folder, { scope: 'all', clearSearch: true })
    state.loadedMailboxKey = mailboxViewKey({ scope: 'all', activeAccountId: state.activeAccountId, folder })
    state.allInboxesCurrentPage = 1
    state.allInboxesPageSize = view.pageSize || ALL_INBOXES_PAGE_SIZE
    state.userProfile = view.profile ?? allInboxesProfile(view.resultSizeEstimate)
    state.selectedMessageAccountId = null
    estimateFrom(folder, view)
  }

  async function reloadInboxSnapshot(inbox: InboxAccount, folder: string): Promise<MailboxSnapshot | null> {
    const found = await deps.cachedInboxFolder(contextFolder({ scope: 'account', activeAccountId: inbox.id, folder }))
    if (!found) return null
    const snapshot = storedSnapshot(found, now())
    inboxSnapshots.set(inbox.id, folder, snapshot)
    return snapshot
  }

  // One inbox's folder from its own routes; the other inboxes and the shown view stay as they are.
  function refreshInboxFolder(inbox: InboxAccount, folder: string, { force = false } = {}): Promise<MailboxSnapshot | null> {
    const key = `${inbox.id}\n${folder}`
    const running = refreshes.get(key)
    if (running && !force) return running
    const run = (async () => {
      const old = inboxSnapshots.get(inbox.id, folder)
      const reply = await deps.fetchInboxMailbox(inbox, folder)
      const mailbox = reply.mailbox
      if (!mailbox) return null
      rememberInboxUnread(state, inbox.id, mailbox.labels)
      deps.reportInboxListing?.(inbox.id, folder, mailbox.messages ?? [])
      const fresh = (mailbox.messages ?? []).map(storedMessage)
      const seen = new Set(fresh.map((row) => row.id))
      const kept = force || !old ? [] : old.messages.filter((row) => !seen.has(row.id))
      const messages = newestFirst([...fresh, ...kept])
      const snapshot: MailboxSnapshot = {
        profile: mailbox.profile ?? old?.profile ?? null,
        labels: mailbox.labels ?? old?.labels ?? [],
        messages,
        // Rows kept from further down than the new first page keep the cursor that reached them.
        nextPageToken:
          kept.length > 0 && old && reachesFurther(old.messages, fresh)
            ? old.nextPageToken
            : typeof mailbox.nextPageToken === 'string'
              ? mailbox.nextPageToken
              : (old?.nextPageToken ?? null),
        resultSizeEstimate: Math.max(mailbox.resultSizeEstimate ?? 0, old?.resultSizeEstimate ?? 0, messages.length),
        pageSize: mailbox.pageSize || old?.pageSize || 25,
        cachedAt: now(),
      }
      inboxSnapshots.set(inbox.id, folder, snapshot)
      if (deps.mergedSnapshot(folder) || (state.mailboxScope === 'all' && state.currentFolder === folder)) rebuild(folder)
      return snapshot
    })().finally(() => {
      if (refreshes.get(key) === run) refreshes.delete(key)
    })
    refreshes.set(key, run)
    return run
  }

  // The next page of one inbox's folder joins its copy; answers whether it brought anything.
  async function fetchNextInboxPage(inbox: InboxAccount, folder: string): Promise<boolean> {
    const held = inboxSnapshots.get(inbox.id, folder)
    if (!held?.nextPageToken) return false
    const reply = await listInbox(inbox, { contextType: 'folder', folder, pageToken: held.nextPageToken })
    const latest = inboxSnapshots.get(inbox.id, folder) ?? held
    const known = new Set(latest.messages.map((row) => row.id))
    const added = (reply.messages ?? []).map(storedMessage).filter((row) => !known.has(row.id))
    const next = typeof reply.nextPageToken === 'string' && reply.nextPageToken ? reply.nextPageToken : null
    const messages = newestFirst([...latest.messages, ...added])
    const estimate = typeof reply.resultSizeEstimate === 'number' ? reply.resultSizeEstimate : latest.resultSizeEstimate
    inboxSnapshots.set(inbox.id, folder, { ...latest, messages, nextPageToken: next, resultSizeEstimate: Math.max(estimate, messages.length) })
    return added.length > 0 || next !== held.nextPageToken
  }

  function pageReady(folder: string, page: number): boolean {
    const wanted = page * Math.max(1, state.allInboxesPageSize || ALL_INBOXES_PAGE_SIZE)
    return inboxToFetch(takingPart(), folder, inboxSnapshots, wanted) === null
  }

  // Page N of the merged list holds the Nth rows newest over all inboxes: every
  // inbox whose held rows end before them gives its next page first. One fill per
  // folder at a time; an inbox that fails is left as it is and the others go on.
  const fills = new Map<string, Promise<void>>()
  function fillToPage(folder: string, page: number): Promise<void> {
    const before = fills.get(folder) ?? Promise.resolve()
    const run = before.then(async () => {
      const wanted = page * Math.max(1, state.allInboxesPageSize || ALL_INBOXES_PAGE_SIZE)
      const skipped = new Set<string>()
      let fetched = false
      for (;;) {
        const inbox = inboxToFetch(takingPart(), folder, inboxSnapshots, wanted, skipped)
        if (!inbox) break
        const grew = await fetchNextInboxPage(inbox, folder).catch(() => false)
        if (!grew) skipped.add(inbox.id)
        fetched ||= grew
      }
      if (fetched) rebuild(folder)
    })
    fills.set(folder, run)
    void run.finally(() => {
      if (fills.get(folder) === run) fills.delete(folder)
    })
    return run
  }

  function refreshStaleInboxes(folder: string, { force = false } = {}): Promise<unknown> {
    const stale = takingPart().filter((inbox) => force || !isFresh(inboxSnapshots.get(inbox.id, folder)))
    return Promise.all(stale.map((inbox) => refreshInboxFolder(inbox, folder, { force }).catch(() => null)))
  }

  function answer(): ListingAnswer {
    const view = deps.mergedSnapshot(state.currentFolder)
    const size = Math.max(1, state.allInboxesPageSize)
    const rows = view?.messages ?? []
    return {
      messages: rows.slice((state.allInboxesCurrentPage - 1) * size, state.allInboxesCurrentPage * size),
      nextPageToken: null,
      resultSizeEstimate: Math.max(view?.resultSizeEstimate ?? 0, rows.length),
      profile: state.userProfile,
      labels: [],
    }
  }

  function searchShown(): boolean {
    return state.mailboxListTab === 'messages' && state.searchQuery.trim() !== ''
  }

  async function openAllInboxes(folder = 'inbox', { force = false }: { force?: boolean } = {}): Promise<ListingAnswer | null> {
    if (deps.checkProductAccess && !(await deps.checkProductAccess(force))) throw new Error(ACCOUNT_DELETED)
    const target = folder === 'all' ? 'inbox' : folder
    if (state.accounts.length === 0) throw new Error('Add an inbox first.')
    if (!state.isAuthenticated) {
      const first = state.accounts.find((inbox) => inbox.id === state.activeAccountId) ?? state.accounts[0]!
      await deps.openAccountSession(first.id)
    }
    const key = mailboxViewKey({ scope: 'all', activeAccountId: state.activeAccountId, folder: target })
    if (!force && state.loadedMailboxKey === key && state.mailboxScope === 'all' && !searchShown()) {
      const stored = deps.mergedSnapshot(target)
      if (stored) {
        showMergedView(target, stored)
        void refreshStaleInboxes(target)
      } else deps.selectFolder(target, { scope: 'all' })
      return answer()
    }
    // The same choice twice shares the running one; another folder chosen meanwhile takes over.
    if (state.switchingMailboxId === 'all' && openingFolder === target) return null
    openingFolder = target
    state.switchingMailboxId = 'all'
    deps.loading.beginViewKey(key)
    const generation = deps.loading.beginViewLoad()
    state.loading = true
    try {
      const stored = force ? null : deps.mergedSnapshot(target)
      if (stored) {
        showMergedView(target, stored)
        void refreshStaleInboxes(target)
        return stored
      }
      deps.selectFolder(target, { scope: 'all', clearSearch: true })
      state.allInboxesCurrentPage = 1
      state.allInboxesPageSize = ALL_INBOXES_PAGE_SIZE
      const inboxes = takingPart()
      let merged = buildMergedView(inboxes, target, inboxSnapshots, now())
      if (!merged) {
        await Promise.all(inboxes.map((inbox) => reloadInboxSnapshot(inbox, target).catch(() => null)))
        merged = buildMergedView(inboxes, target, inboxSnapshots, now())
      }
      if (merged && !force) void refreshStaleInboxes(target)
      else await refreshStaleInboxes(target, { force: true })
      merged = buildMergedView(inboxes, target, inboxSnapshots, now())
      // A newer choice owns the view now: this one shows nothing and says nothing.
      if (!deps.loading.ownsViewLoad(generation)) return null
      if (!merged) throw new Error('No mailbox data is available for All Inboxes yet.')
      deps.setMergedSnapshot(target, merged.snapshot)
      showMergedView(target, merged.snapshot)
      if (!pageReady(target, 1)) void fillToPage(target, 1).catch(() => null)
      if (merged.missingInboxes > 0) {
        const n = merged.cachedInboxes
        deps.showStatus(
          `Showing cached messages from ${n} ${n === 1 ? 'inbox' : 'inboxes'}. Loading the remaining inboxes in the background.`,
          'warning',
        )
      }
      return merged.snapshot
    } catch (error) {
      if (deps.loading.ownsViewLoad(generation)) deps.showStatus(errorText(error) || 'Failed to open all inboxes.', 'error')
      throw error
    } finally {
      if (deps.loading.ownsViewLoad(generation)) {
        deps.loading.endViewKey(key)
        state.switchingMailboxId = null
        state.loading = false
        openingFolder = null
      }
    }
  }

  // Every inbox is asked at once; one that fails leaves the others' answers standing.
  async function searchAcrossInboxes(query: string): Promise<ListingAnswer | null> {
    deps.clearSearchResults()
    const generation = deps.searchGeneration()
    const folder = state.currentFolder
    const inboxes = takingPart()
    if (inboxes.length === 0) return { messages: [], nextPageToken: null, resultSizeEstimate: 0 }
    // A newer search, a cleared one or another view ends this one: its inboxes stop paging.
    const superseded = () =>
      generation !== deps.searchGeneration() || state.mailboxScope !== 'all' || state.searchQuery.trim() !== query.trim()
    const answers = await Promise.allSettled(
      inboxes.map((inbox) =>
        pageThroughInbox(inbox, folder, { contextType: 'query', query, maximumPages: Number.POSITIVE_INFINITY, stopped: superseded }),
      ),
    )
    if (superseded()) return null
    const rows = new Map<string, MailMessage>()
    let estimate = 0
    let failed = 0
    for (const answer of answers) {
      if (answer.status === 'rejected') {
        failed++
        continue
      }
      estimate += answer.value.resultSizeEstimate
      for (const row of answer.value.messages) {
        const key = messageKey(row.mailbox_account_id ?? null, row.id)
        if (!rows.has(key)) rows.set(key, row)
      }
    }
    if (failed === answers.length) throw new Error(NOT_SEARCHED)
    state.searchResults = newestFirst([...rows.values()])
    state.searchCurrentPage = 1
    state.searchPageSize = ALL_INBOXES_PAGE_SIZE
    state.searchResultSizeEstimate = Math.max(estimate, rows.size)
    if (failed > 0) deps.showStatus(PARTLY_SEARCHED, 'warning')
    const size = state.searchPageSize
    return {
      messages: state.searchResults.slice(0, size),
      nextPageToken: state.searchResults.length > size ? 'local' : null,
      resultSizeEstimate: state.searchResultSizeEstimate,
    }
  }

  // The All Files rows of a folder: every inbox's held copy (read back from the
  // cache when missing), then the pages each inbox still has to give.
  async function fillAllFilesInventory(folder: string): Promise<void> {
    const inboxes = takingPart()
    for (const inbox of inboxes) {
      if (!inboxSnapshots.get(inbox.id, folder)) await reloadInboxSnapshot(inbox, folder).catch(() => null)
    }
    rebuild(folder)
    await Promise.all(
      inboxes.map(async (inbox) => {
        const held = inboxSnapshots.get(inbox.id, folder)
        if (!held?.nextPageToken) return
        try {
          const paged = await pageThroughInbox(inbox, folder, { maximumPages: ALL_FILES_LISTING_PAGES, seed: held })
          const latest = inboxSnapshots.get(inbox.id, folder)
          // A row of the seed that the copy no longer holds was moved away meanwhile: it stays gone.
          const seeded = new Set(held.messages.map((row) => row.id))
          const still = new Set((latest ?? held).messages.map((row) => row.id))
          const kept = paged.messages.filter((row) => !seeded.has(row.id) || still.has(row.id))
          inboxSnapshots.set(inbox.id, folder, {
            profile: latest?.profile ?? held.profile,
            labels: latest?.labels ?? held.labels,
            messages: newestFirst(kept.map(storedMessageOf)),
            nextPageToken: paged.nextPageToken,
            resultSizeEstimate: paged.resultSizeEstimate,
            pageSize: held.pageSize,
            cachedAt: now(),
          })
        } catch {
          // The rows held stay; the other inboxes go on.
        }
      }),
    )
    rebuild(folder)
    await Promise.all(inboxes.map((inbox) => fillAttachmentLists(inbox, folder).catch(() => null)))
    rebuild(folder)
  }

  // A listing row counts its files but may not list them: those rows are read
  // whole from their own inbox, and their file lists kept in its copy.
  async function fillAttachmentLists(inbox: InboxAccount, folder: string): Promise<void> {
    const wanted = [...new Set((inboxSnapshots.get(inbox.id, folder)?.messages ?? []).filter(needsAttachments).map((row) => row.id))]
    if (wanted.length === 0) return
    const own = await ownCall(inbox)
    if (!own.authToken) return
    const found = new Map<string, MailMessage['attachments']>()
    await inBatches(
      wanted,
      FETCH_BATCH,
      async (id) => {
        try {
          const full = await deps.api<unknown>(
            `/sidecar/mailbox/messages/${encodeURIComponent(id)}?folder=${encodeURIComponent(folder)}`,
            own,
          )
          const { attachments } = storedMessage(full)
          if (attachments.length > 0) found.set(id, attachments)
        } catch {
          // That row stays as it was; the others go on.
        }
      },
      () => false,
    )
    const latest = inboxSnapshots.get(inbox.id, folder)
    if (!latest || found.size === 0) return
    inboxSnapshots.set(inbox.id, folder, {
      ...latest,
      messages: latest.messages.map((row) => {
        const attachments = found.get(row.id)
        return attachments ? { ...row, attachments, attachment_count: attachments.length } : row
      }),
    })
  }

  function forgetRefreshes(): void {
    refreshes.clear()
  }

  return {
    openAllInboxes,
    searchAcrossInboxes,
    refreshInboxFolder,
    refreshStaleInboxes,
    reloadInboxSnapshot,
    rebuild,
    takingPart,
    fillAllFilesInventory,
    forgetRefreshes,
    listInbox,
    pageThroughInbox,
    fillToPage,
    pageReady,
  }
}

export type AllInboxes = ReturnType<typeof createAllInboxes>
