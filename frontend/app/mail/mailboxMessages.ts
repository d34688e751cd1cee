// The mailbox data service's message part: full messages (cache, then the back
// end, folded into every copy), the attachment inventory, and the message
// actions that correct every copy. The listing part (mailboxService.ts) owns the
// views, snapshots and persistence and lends them here through MessageCore.
import { MAX_MESSAGE_AGE_MS, type MailCache } from './mailCache'
import {
  allRows,
  blank,
  cachedPages,
  checkReply,
  contextKey,
  errorText,
  FETCH_BATCH,
  folderFromLabels,
  inBatches,
  isFullMessage,
  isNeutralMessageRouteMissing,
  mergeMessage,
  messageBelongsToFolder,
  attachmentsUnknown,
  needsAttachments,
  NEUTRAL_PATH,
  normalizeMessage,
  PAGE_SIZE,
  plainFolderId,
  PREVIEW_ERROR,
  reprefixFolder,
  text,
  type MailboxServiceDeps,
  type OutgoingMessage,
  type Raw,
  type RouteState,
  type ServiceView,
} from './mailboxHelpers'
import type { ContextSnapshot, MailContext, MailMessage } from './mailTypes'

export interface MessageCore {
  deps: Pick<MailboxServiceDeps, 'apiRequest'>
  cache: MailCache
  log: Pick<Console, 'debug' | 'warn'>
  view: ServiceView
  memory: Map<string, ContextSnapshot>
  persistQueue: Map<string, ContextSnapshot>
  fullFetches: Map<string, Promise<MailMessage>>
  currentKey(): string
  route(): string
  generation(): number
  routeState(): RouteState
  setRouteState(state: RouteState): void
  touch(): void
  showCurrentPage(): void
  saveSnapshot(key: string, snapshot: ContextSnapshot): void
  saveView(): void
  forgetBackgroundState(): void
  warmCurrentFolderFamily(): void
  syncContext(context: MailContext, maxPages?: number): Promise<unknown>
  folderContext(folder: string, pageSize: number): MailContext
}

export function createMessageOperations(core: MessageCore) {
  const { deps, cache, log, view, memory, persistQueue, fullFetches, currentKey, route, touch, showCurrentPage } = core
  const { saveSnapshot, saveView, forgetBackgroundState, warmCurrentFolderFamily, syncContext, folderContext } = core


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

  async function fetchPath(path: string, folderParam: string, signal: AbortSignal): Promise<Raw | null> {
    if (folderParam) {
      try {
        const withFolder = await deps.apiRequest<Raw>(`${path}${folderParam}`, { signal })
        if (carriesBody(withFolder)) return withFolder
      } catch (error) {
        // retried below without the folder, unless nobody waits for it any more
        if (signal.aborted) throw error
      }
    }
    return deps.apiRequest<Raw>(path, { signal })
  }

  async function fetchFromBackEnd(id: string, context: MailContext, signal: AbortSignal): Promise<Raw> {
    const isFolder = context.type === 'folder'
    const folderParam = isFolder ? `?folder=${encodeURIComponent(plainFolderId(context.folder))}` : ''
    const encoded = encodeURIComponent(id)
    let fetched: Raw | null = null
    if (core.routeState() !== 'unavailable' && isFolder) {
      try {
        fetched = await fetchPath(`${NEUTRAL_PATH}/${encoded}`, folderParam, signal)
      } catch (error) {
        if (signal.aborted || !isNeutralMessageRouteMissing(error)) throw error
        core.setRouteState('unavailable')
      }
    }
    if (!carriesBody(fetched)) fetched = await fetchPath(`${route()}/messages/${encoded}`, folderParam, signal)
    if (!carriesBody(fetched)) throw new Error(PREVIEW_ERROR)
    return { ...fetched, id: text(fetched.id) || id }
  }

  function firstSufficient(
    id: string,
    context: MailContext,
    sufficient: (m: MailMessage | null) => m is MailMessage,
  ): Promise<Raw | MailMessage> {
    const controller = new AbortController()
    const fromBackEnd = fetchFromBackEnd(id, context, controller.signal)
    const kept = cache.getMessage(id, MAX_MESSAGE_AGE_MS).then(
      (stored) => (sufficient(stored) ? stored : null),
      () => null,
    )
    return new Promise((resolve, reject) => {
      let answered = false
      let failure: { error: unknown } | null = null
      let keptRead = false
      void kept.then((stored) => {
        keptRead = true
        if (stored) {
          // The back end's answer is no longer waited for.
          if (!answered) controller.abort()
          resolve(stored)
        } else if (failure) reject(failure.error)
      })
      fromBackEnd.then(
        (message) => {
          answered = true
          resolve(message)
        },
        (error: unknown) => {
          answered = true
          failure = { error }
          if (keptRead) reject(error)
        },
      )
    })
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
    // The kept copy is read while the back end is asked, in the same turn as the
    // caller, so the request leaves before the reader draws; whichever suffices
    // first is taken (a kept copy also stands in when the back end fails). The
    // run is shared so that overlapping callers of one id never fetch it twice.
    const fetch = firstSufficient(id, context, sufficient)
      .then((message) => foldIn(message, activate))
      .finally(() => fullFetches.delete(id))
    fullFetches.set(id, fetch)
    return fetch
  }

  async function hydrateAttachmentInventoryForFolders(folderIds: string[], maxPages: number): Promise<void> {
    const form = view.context.folder || 'inbox'
    const folders = [...new Set(folderIds.map((id) => reprefixFolder(id, form)))]
    const size = view.context.maxResults || PAGE_SIZE
    const started = core.generation()
    for (const folder of folders) {
      if (core.generation() !== started) return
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
      const ids = [...new Set(allRows(snapshot).filter(attachmentsUnknown).map((r) => r.id))]
      await inBatches(
        ids,
        FETCH_BATCH,
        (id) =>
          fetchFullMessage(id, { context, attachmentInventory: true }).catch((error) =>
            log.debug('[Email] Attachment inventory hydration skipped:', errorText(error)),
          ),
        () => core.generation() !== started,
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

  return {
    fetchFullMessage,
    hydrateAttachmentInventoryForFolders,
    patchAction,
    removeAction,
    removeEverywhere,
    patchShownMessage,
    deleteMessage,
    postOutgoing,
  }
}
