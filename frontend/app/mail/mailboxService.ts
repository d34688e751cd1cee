// Client of the back end's mailbox endpoints, its listing part: one current
// view as a cache of pages, remembered snapshots of other views, persistence
// through the mail cache, paging by page tokens and background work. Full
// messages and the message actions are in mailboxMessages.ts.
import { shallowReactive } from 'vue'
import { MAX_CONTEXT_AGE_MS } from './mailCache'
import {
  allRows,
  applyPageReply,
  cachedPages,
  cloneSnapshot,
  contextKey,
  errorText,
  FOLDERS,
  formatDate,
  getSenderEmail,
  getSenderName,
  FETCH_BATCH,
  HYDRATION_STEP,
  hydrationKey,
  inBatches,
  isAbort,
  isFullMessage,
  isMissingRouteError,
  newSnapshot,
  NEUTRAL_PATH,
  PAGE_PAUSE_MS,
  pageKey,
  PAGE_SIZE,
  PERSIST_DELAY_MS,
  plainFolderId,
  PREFETCH_DELAY_MS,
  providerRoute,
  reprefixFolder,
  SYNC_DEFAULT_PAGES,
  WARMUP_DELAY_MS,
  type MailboxServiceDeps,
  type OutgoingMessage,
  type RawListReply,
  type RouteState,
} from './mailboxHelpers'
import { createMessageOperations } from './mailboxMessages'
import type { ContextSnapshot, MailboxSnapshot, MailContext, MailLabel, MailMessage, MailProfile, MessageListReply } from './mailTypes'

// The helpers stay reachable from the service for its callers.
export * from './mailboxHelpers'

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
    // The copy's age goes with it, so whoever keeps it does not take it for fresh.
    return found ? { ...viewReply(), cachedAt: found.cachedAt } : null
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

  // One folder of one inbox: the id alone names a message there. A copy that
  // carries its inbox's id and one that does not are the same message, not two.
  function getSearchMatchPool(folderId: string): MailMessage[] {
    if (!folderId) return []
    const prefix = `folder:${folderId}:pageSize:`
    const pool = new Map<string, MailMessage>()
    const add = (row: MailMessage) => {
      const key = row.id
      const other = pool.get(key)
      if (!other) {
        pool.set(key, row)
        return
      }
      const [kept, dropped] = weight(row) >= weight(other) ? [row, other] : [other, row]
      pool.set(key, {
        ...dropped,
        ...kept,
        mailbox_account_id: kept.mailbox_account_id ?? dropped.mailbox_account_id,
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

  // ---- full messages and message actions ----

  const { fetchFullMessage, hydrateAttachmentInventoryForFolders, patchAction, removeAction, removeEverywhere, patchShownMessage, deleteMessage, postOutgoing } =
    createMessageOperations({
      deps,
      cache,
      log,
      view,
      memory,
      persistQueue,
      fullFetches,
      currentKey,
      route,
      generation: () => generation,
      routeState: () => routeState,
      setRouteState: (state) => {
        routeState = state
      },
      touch,
      showCurrentPage,
      saveSnapshot,
      saveView,
      forgetBackgroundState,
      warmCurrentFolderFamily,
      syncContext,
      folderContext,
    })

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
    // Labels and profile also arrive on their own, into the snapshot already shown.
    get labels() {
      void view.revision
      return view.snapshot.labels
    },
    get profile() {
      void view.revision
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
    // A message gone from the server by another road (a sent draft): out of every page and cache.
    forgetMessage: removeEverywhere,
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
