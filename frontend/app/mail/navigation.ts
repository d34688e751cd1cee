// Opening folders and inboxes, refreshing, searching, paging, and opening and
// closing a message. Which load owns the loading flags is decided by the
// view-load generation of the mailbox loading, so a superseded load never
// clears the flag of a newer one.
import type { AllInboxes, InboxSnapshots } from './allInboxes'
import { storedSnapshot } from './allInboxes'
import type { EmailState, ListingAnswer, MailboxListTab, StatusTone } from './emailStoreState'
import type { InboxCalls } from './inboxCalls'
import type { MailboxLoading } from './mailboxLoading'
import { normalizeMessage, type MailboxService } from './mailboxService'
import {
  contextFolder,
  mailboxViewKey,
  realFolder,
  type InboxAccount,
  type MailboxScope,
  type MailboxSnapshot,
  type MailMessage,
} from './records'
import type { SessionActions } from './sessions'

export type { ListingAnswer } from './emailStoreState'

export interface FolderOptions {
  force?: boolean
  preferCache?: boolean
  skipNetworkIfFresh?: boolean
}

export interface SwitchOptions extends FolderOptions {
  folder?: string
}

export interface MessageOptions {
  mailboxAccountId?: string | null
  // A caller acting on many messages says the outcome once, for all of them.
  quiet?: boolean
}

export interface EnsureMessageOptions extends MessageOptions {
  suppressErrorStatus?: boolean
  // false: the load leaves the view's loading state alone (its caller shows it, or not).
  showLoading?: boolean
}

export const REFRESH_MIN_MS = 450
export const INVENTORY_MAX_PAGES = 80
// How long an opening waits for the message before the reader shows the row's preview.
const OPEN_WAIT_MS = 50
const ACCOUNT_DELETED = 'Your Corvella account was deleted. This device has been signed out.'

// The getters of the store that navigation reads.
export interface ShownView {
  messages(): MailMessage[]
  filteredMessages(): MailMessage[]
  currentPage(): number
  totalPages(): number
  hasMoreMessages(): boolean
  totalMessagesEstimate(): number
}

export interface NavigationDeps {
  state: EmailState
  service: () => MailboxService
  loading: Pick<
    MailboxLoading,
    | 'loadInboxFolder'
    | 'loadActiveInboxFolder'
    | 'fetchInboxMailbox'
    | 'beginViewLoad'
    | 'currentViewLoad'
    | 'ownsViewLoad'
    | 'beginViewKey'
    | 'endViewKey'
    | 'preloadStartupMailbox'
  >
  sessions: Pick<SessionActions, 'openAccountSession'>
  // Calls on a message of an inbox the service's view does not hold.
  inboxCalls: Pick<InboxCalls, 'act' | 'fetchMessage'>
  allInboxes: () => Pick<
    AllInboxes,
    | 'openAllInboxes'
    | 'searchAcrossInboxes'
    | 'refreshInboxFolder'
    | 'reloadInboxSnapshot'
    | 'takingPart'
    | 'fillAllFilesInventory'
    | 'fillToPage'
    | 'pageReady'
  >
  inboxSnapshots: InboxSnapshots
  mergedSnapshot(folder: string): MailboxSnapshot | null
  view: ShownView
  // The local read state of the message actions.
  setLocalReadState(messageId: string, inboxId: string | null, unread: boolean, fallback: MailMessage | null): void
  showStatus(message: string, tone?: StatusTone): void
  checkProductAccess?: (force: boolean) => Promise<boolean>
  // Told of every inbox listing fetched, for the desktop notifications.
  reportInboxListing?: (inboxId: string, folder: string, messages: readonly MailMessage[]) => void
  now?: () => number
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error)
}

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms))

export function createNavigationActions(deps: NavigationDeps) {
  const { state, view } = deps
  const now = deps.now ?? (() => Date.now())
  let searchGeneration = 0
  let runningRefresh: Promise<ListingAnswer | null> | null = null

  const isAllInboxes = () => state.mailboxScope === 'all'
  const searchShown = () => state.mailboxListTab === 'messages' && state.searchQuery.trim() !== ''

  function activeInbox(): InboxAccount | null {
    return state.accounts.find((account) => account.id === state.activeAccountId) ?? null
  }

  function accountViewKey(folder: string, inboxId = state.activeAccountId): string {
    return mailboxViewKey({ scope: 'account', activeAccountId: inboxId, folder })
  }

  // A view counts as loaded only while no other load owns it: a folder left
  // mid-load would otherwise be shown with the late answer of the other one.
  function viewLoaded(key: string): boolean {
    return state.loadedMailboxKey === key && (state.pendingMailboxKey === null || state.pendingMailboxKey === key)
  }

  function clearSearchResults(): number {
    searchGeneration++
    state.searchResults = []
    state.searchCurrentPage = 1
    state.searchPageSize = 25
    state.searchResultSizeEstimate = 0
    return searchGeneration
  }

  function closeMessage(): void {
    state.selectedMessageId = null
    state.selectedMessageAccountId = null
    state.selectedMessagePreview = null
    state.showMessageDetail = false
  }

  function selectFolder(folder: string, { scope, clearSearch = false }: { scope?: MailboxScope; clearSearch?: boolean } = {}): void {
    state.currentFolder = folder
    if (scope) state.mailboxScope = scope
    closeMessage()
    state.allInboxesCurrentPage = 1
    state.mailboxListTab = 'messages'
    if (clearSearch) {
      clearSearchResults()
      state.searchQuery = ''
    }
  }

  function cachedAnswer(): ListingAnswer {
    return {
      messages: view.messages(),
      nextPageToken: view.hasMoreMessages() ? 'cached' : null,
      resultSizeEstimate: view.totalMessagesEstimate(),
    }
  }

  function estimateFrom(folder: string, reply: { resultSizeEstimate?: number } | null | undefined): void {
    const estimate = reply?.resultSizeEstimate
    if (typeof estimate === 'number' && folder in state.folderEstimates) {
      state.folderEstimates[folder as keyof EmailState['folderEstimates']] = Math.max(0, estimate)
    }
  }

  function reloadActiveSnapshotInBackground(folder: string): void {
    const active = activeInbox()
    if (!active) return
    void deps.allInboxes().reloadInboxSnapshot(active, folder).catch(() => null)
  }

  // Ends the loading flag only when no newer load has begun meanwhile.
  async function withLoading<T>(run: () => Promise<T>, { show = true } = {}): Promise<T> {
    const generation = deps.loading.currentViewLoad()
    if (show) state.loading = true
    try {
      return await run()
    } finally {
      if (show && deps.loading.ownsViewLoad(generation)) state.loading = false
    }
  }

  // A failed load of the view on screen says so, on the list and in the status
  // line; an overtaken one leaves both to the load that replaced it.
  function viewLoadFailed(generation: number, error: unknown): void {
    if (!deps.loading.ownsViewLoad(generation)) return
    state.mailboxLoadError = errorText(error)
    deps.showStatus(`Failed to load mailbox: ${errorText(error)}`, 'error')
  }

  // -------- folders and inboxes

  // Folders changed on the server by this app while another was shown (Sent after a
  // send): their held copies look fresh but are not, so the next opening asks the server.
  const changedFolders = new Set<string>()
  function folderChanged(folder: string): void {
    changedFolders.add(folder)
  }

  async function openFolder(folder: string, given: FolderOptions = {}): Promise<ListingAnswer | null> {
    const options = changedFolders.delete(folder) ? { ...given, force: true } : given
    console.debug(`[EmailStore] openFolder requested: "${folder}"`)
    if (folder === 'all') {
      console.debug('[EmailStore] openFolder resolved to: "inbox"')
      return deps.allInboxes().openAllInboxes('inbox', { force: options.force })
    }
    console.debug(`[EmailStore] openFolder resolved to: "${folder}"`)
    const key = accountViewKey(folder)
    if (!options.force && !isAllInboxes() && viewLoaded(key) && !searchShown()) {
      selectFolder(folder, { clearSearch: true })
      return cachedAnswer()
    }
    if (isAllInboxes()) return deps.allInboxes().openAllInboxes(folder, { force: options.force })
    selectFolder(folder, { scope: 'account', clearSearch: true })
    deps.loading.beginViewKey(key)
    const generation = deps.loading.beginViewLoad()
    state.loading = true
    state.mailboxLoadError = ''
    try {
      const current = () => deps.loading.ownsViewLoad(generation)
      return (await deps.loading.loadActiveInboxFolder(folder, { ...options, current })) as ListingAnswer
    } catch (error) {
      viewLoadFailed(generation, error)
      throw error
    } finally {
      if (deps.loading.ownsViewLoad(generation)) {
        deps.loading.endViewKey(key)
        state.loading = false
      }
    }
  }

  async function loadMessages(folder = 'inbox', options: FolderOptions = {}): Promise<ListingAnswer | null> {
    if (folder === 'all' || isAllInboxes()) {
      return deps.allInboxes().openAllInboxes(realFolder(folder), { force: options.force })
    }
    try {
      const loaded = await withLoading(() => deps.loading.loadActiveInboxFolder(folder, options) as Promise<ListingAnswer>)
      const count = loaded?.messages?.length ?? view.messages().length
      deps.showStatus(`Loaded ${count} messages`, 'success')
      return loaded
    } catch (error) {
      deps.showStatus(`Failed to load messages: ${errorText(error)}`, 'error')
      throw error
    }
  }

  async function loadMoreMessages({ silent = false }: { silent?: boolean } = {}): Promise<ListingAnswer | null | undefined> {
    if (isAllInboxes()) return goToNextPage()
    const service = deps.service()
    if (!service.hasMoreMessages) return undefined
    const folder = state.currentFolder
    try {
      const reply = await withLoading(() => service.goToNextPage(), { show: !silent })
      reloadActiveSnapshotInBackground(folder)
      return reply
    } catch (error) {
      if (!silent) deps.showStatus(`Failed to load more messages: ${errorText(error)}`, 'error')
      return undefined
    }
  }

  async function switchToAccount(inboxId: string, options: SwitchOptions = {}): Promise<ListingAnswer | null> {
    const { force = false } = options
    if (deps.checkProductAccess && !(await deps.checkProductAccess(force))) throw new Error(ACCOUNT_DELETED)
    if (!state.accounts.some((account) => account.id === inboxId)) throw new Error('That inbox is no longer available.')
    const folder = realFolder(options.folder ?? state.currentFolder)
    const key = accountViewKey(folder, inboxId)
    if (!force && state.activeAccountId === inboxId && !isAllInboxes() && viewLoaded(key) && !searchShown()) {
      selectFolder(folder, { scope: 'account', clearSearch: true })
      return cachedAnswer()
    }
    if (state.switchingMailboxId === inboxId) return null
    state.switchingMailboxId = inboxId
    deps.loading.beginViewKey(key)
    const generation = deps.loading.beginViewLoad()
    state.loading = true
    state.mailboxLoadError = ''
    try {
      const opened = await deps.sessions.openAccountSession(inboxId)
      selectFolder(folder, { scope: 'account', clearSearch: true })
      const shown = (await deps.loading.loadInboxFolder(opened, folder, {
        force,
        preferCache: options.preferCache ?? true,
        skipNetworkIfFresh: options.skipNetworkIfFresh ?? true,
        refreshCounts: true,
        current: () => deps.loading.ownsViewLoad(generation),
      })) as ListingAnswer
      void Promise.resolve()
        .then(() => deps.loading.preloadStartupMailbox())
        .catch((error: unknown) => deps.showStatus(`Mailbox preload incomplete: ${errorText(error)}`, 'warning'))
      return shown
    } catch (error) {
      viewLoadFailed(generation, error)
      throw error
    } finally {
      if (deps.loading.ownsViewLoad(generation)) {
        deps.loading.endViewKey(key)
        state.loading = false
      }
      // Overtaken or not, this switch no longer runs: a new one to the same inbox may start.
      if (state.switchingMailboxId === inboxId) state.switchingMailboxId = null
    }
  }

  // -------- refreshing

  // An automatic refresh is quiet: a screen-reader user is not interrupted every few
  // minutes, and its failure is left to the next one. A refresh the user asks for while a
  // quiet one runs joins it and makes it say its result.
  let refreshHeard = false

  function refreshMessages(options: { quiet?: boolean } = {}): Promise<ListingAnswer | null> {
    if (!options.quiet) refreshHeard = true
    runningRefresh ??= runRefresh().finally(() => {
      runningRefresh = null
      refreshHeard = false
    })
    return runningRefresh
  }

  async function runRefresh(): Promise<ListingAnswer | null> {
    const started = now()
    state.refreshing = true
    try {
      if (deps.checkProductAccess && !(await deps.checkProductAccess(true))) return null
      let answer: ListingAnswer | null
      if (searchShown()) answer = await searchMessages(state.searchQuery)
      else if (isAllInboxes()) answer = await deps.allInboxes().openAllInboxes(state.currentFolder, { force: true })
      else answer = (await deps.loading.loadActiveInboxFolder(state.currentFolder, { force: true })) as ListingAnswer
      if (refreshHeard) deps.showStatus('Mailbox updated', 'success')
      return answer
    } catch (error) {
      if (refreshHeard) deps.showStatus(`Failed to refresh: ${errorText(error)}`, 'error')
      throw error
    } finally {
      // A quick refresh still shows its busy state long enough to be noticed.
      const left = REFRESH_MIN_MS - (now() - started)
      if (left > 0) await wait(left)
      state.refreshing = false
    }
  }

  // The inbox folder is fetched beside the shown view, never into it: the
  // folder on screen keeps its rows, page and open message.
  async function refreshInboxNotifications(): Promise<MailboxSnapshot | (MailboxSnapshot | null)[] | null> {
    if (!state.isAuthenticated) return null
    if (isAllInboxes()) {
      const all = deps.allInboxes()
      return Promise.all(all.takingPart().map((inbox) => all.refreshInboxFolder(inbox, 'inbox', { force: true }).catch(() => null)))
    }
    const active = activeInbox()
    if (!active) return null
    try {
      const opened = await deps.sessions.openAccountSession(active.id)
      const reply = await deps.loading.fetchInboxMailbox(opened, 'inbox')
      if (!reply.mailbox) return null
      const snapshot = storedSnapshot(reply.mailbox, now())
      deps.inboxSnapshots.set(opened.id, 'inbox', snapshot)
      deps.reportInboxListing?.(opened.id, 'inbox', reply.mailbox.messages ?? [])
      return snapshot
    } catch (error) {
      console.debug('[EmailStore] Inbox notification refresh skipped:', errorText(error))
      return null
    }
  }

  async function isCurrentContextFresh(maxAgeMs?: number): Promise<boolean> {
    if (!isAllInboxes()) return deps.service().isCurrentContextFresh(maxAgeMs)
    const snapshot = deps.mergedSnapshot(state.currentFolder)
    if (!snapshot) return false
    if (typeof maxAgeMs !== 'number' || Number.isNaN(maxAgeMs)) return true
    if (typeof snapshot.cachedAt !== 'number' || Number.isNaN(snapshot.cachedAt)) return true
    return now() - snapshot.cachedAt <= maxAgeMs
  }

  // -------- search

  function setSearchQueryLive(text: string): void {
    state.searchQuery = text
  }

  async function searchMessages(text: string): Promise<ListingAnswer | null> {
    state.mailboxListTab = 'messages'
    const query = text.trim()
    if (!query) return clearSearch()
    try {
      return await withLoading(async () => {
        // The box's own text stays when it is this query: trimming it would eat
        // the space the user just typed before the next word.
        if (state.searchQuery.trim() !== query) state.searchQuery = query
        if (isAllInboxes()) return deps.allInboxes().searchAcrossInboxes(query)
        clearSearchResults()
        const folder = contextFolder({ scope: 'account', activeAccountId: state.activeAccountId, folder: state.currentFolder })
        return deps.service().searchMessages(query, { maxResults: 25, folder })
      })
    } catch (error) {
      deps.showStatus(`Search failed: ${errorText(error)}`, 'error')
      throw error
    }
  }

  async function clearSearch(): Promise<ListingAnswer> {
    clearSearchResults()
    if (isAllInboxes() || !activeInbox()) {
      state.searchQuery = ''
      return isAllInboxes()
        ? { messages: view.messages(), nextPageToken: null, resultSizeEstimate: view.totalMessagesEstimate() }
        : cachedAnswer()
    }
    try {
      return await withLoading(async () => {
        const shown = (await deps.loading.loadActiveInboxFolder(state.currentFolder, {
          preferCache: true,
          skipNetworkIfFresh: true,
          updateViewState: false,
          refreshCounts: false,
        })) as ListingAnswer | null
        state.searchQuery = ''
        if (!shown) return cachedAnswer()
        return {
          messages: shown.messages ?? [],
          nextPageToken: shown.nextPageToken ?? null,
          resultSizeEstimate: shown.resultSizeEstimate ?? 0,
        }
      })
    } catch (error) {
      deps.showStatus(`Could not clear search: ${errorText(error)}`, 'error')
      throw error
    }
  }

  // -------- paging

  async function goToPage(page: number): Promise<ListingAnswer | null> {
    if (isAllInboxes()) {
      if (!Number.isInteger(page) || page < 1 || page > view.totalPages()) return null
      if (searchShown()) state.searchCurrentPage = page
      else {
        const folder = state.currentFolder
        const all = deps.allInboxes()
        try {
          await withLoading(() => all.fillToPage(folder, page), { show: !all.pageReady(folder, page) })
        } catch (error) {
          deps.showStatus(`Failed to change page: ${errorText(error)}`, 'error')
          throw error
        }
        // Left meanwhile: the page belongs to a view no longer shown.
        if (!isAllInboxes() || state.currentFolder !== folder) return null
        state.allInboxesCurrentPage = Math.min(page, view.totalPages())
      }
      return {
        messages: view.messages(),
        nextPageToken: view.hasMoreMessages() ? 'local' : null,
        resultSizeEstimate: view.totalMessagesEstimate(),
      }
    }
    const service = deps.service()
    const folder = state.currentFolder
    if (searchShown()) return goToSearchPage(page)
    try {
      const reply = await withLoading(() => service.goToPage(page), { show: !service.hasCachedPage(page) })
      if (reply) {
        estimateFrom(folder, reply)
        reloadActiveSnapshotInBackground(folder)
      }
      return reply
    } catch (error) {
      deps.showStatus(`Failed to change page: ${errorText(error)}`, 'error')
      throw error
    }
  }

  // A search in one inbox shows local matches. The service goes to the page when
  // it can, so its rows join the matches; past its last page the store's own page
  // runs ahead. Going back takes the service back too.
  async function goToSearchPage(page: number): Promise<ListingAnswer | null> {
    if (!Number.isInteger(page) || page < 1) return null
    const service = deps.service()
    try {
      if (page < service.currentPage || (page > service.currentPage && service.hasMoreMessages)) {
        await withLoading(() => service.goToPage(page), { show: !service.hasCachedPage(page) })
      }
    } catch (error) {
      deps.showStatus(`Failed to change page: ${errorText(error)}`, 'error')
      throw error
    }
    const shownBefore = view.currentPage()
    state.searchCurrentPage = page
    if (view.currentPage() !== page) {
      state.searchCurrentPage = shownBefore
      return null
    }
    return {
      messages: view.filteredMessages(),
      nextPageToken: view.hasMoreMessages() ? 'local' : null,
      resultSizeEstimate: view.totalMessagesEstimate(),
    }
  }

  function goToNextPage(): Promise<ListingAnswer | null> {
    return view.hasMoreMessages() ? goToPage(view.currentPage() + 1) : Promise.resolve(null)
  }

  function goToPreviousPage(): Promise<ListingAnswer | null> {
    const page = view.currentPage()
    return page <= 1 ? Promise.resolve(null) : goToPage(page - 1)
  }

  // -------- messages

  function messageInbox(messageId: string, given?: string | null): string | null {
    if (given) return given
    if (state.selectedMessageId === messageId && state.selectedMessageAccountId) return state.selectedMessageAccountId
    if (isAllInboxes()) {
      const row = view.messages().find((candidate) => candidate.id === messageId)
      if (row?.mailbox_account_id) return row.mailbox_account_id
    }
    return state.activeAccountId
  }

  // The row as the list or the reader shows it, for that inbox.
  function shownRow(messageId: string, inboxId: string | null): MailMessage | null {
    const fits = (row: MailMessage | null | undefined): row is MailMessage =>
      !!row && row.id === messageId && (!inboxId || !row.mailbox_account_id || row.mailbox_account_id === inboxId)
    const open = deps.service().currentMessage
    if (fits(open)) return open
    return (
      view.filteredMessages().find(fits) ??
      view.messages().find(fits) ??
      (fits(state.selectedMessagePreview) ? state.selectedMessagePreview : null)
    )
  }

  // Whether the service's view holds this inbox's messages: the active inbox shown
  // on its own. Any other message is reached with its own inbox's token, and
  // nothing is switched for it.
  function servedByView(inboxId: string | null): boolean {
    return !inboxId || (!isAllInboxes() && inboxId === state.activeAccountId)
  }

  function withInbox(message: MailMessage, inboxId: string | null): MailMessage {
    if (!inboxId) return { ...message }
    const inbox = state.accounts.find((account) => account.id === inboxId)
    return {
      ...message,
      mailbox_account_id: inboxId,
      ...(inbox ? { mailbox_account_email: inbox.userEmail, mailbox_account_provider: inbox.provider } : {}),
    }
  }

  async function ensureMessageLoaded(messageId: string, options: EnsureMessageOptions = {}): Promise<MailMessage> {
    const inboxId = messageInbox(messageId, options.mailboxAccountId)
    try {
      return await withLoading(async () => {
        const fetched = servedByView(inboxId)
          ? await deps.service().getMessage(messageId)
          : normalizeMessage(await deps.inboxCalls.fetchMessage(messageId, inboxId!, shownRow(messageId, inboxId)))
        const message = withInbox(fetched, inboxId)
        // A message chosen meanwhile keeps its own preview.
        if (state.selectedMessageId === null || state.selectedMessageId === messageId) state.selectedMessagePreview = { ...message }
        return message
      }, { show: options.showLoading ?? true })
    } catch (error) {
      if (!options.suppressErrorStatus) deps.showStatus(`Failed to load message: ${errorText(error)}`, 'error')
      throw error
    }
  }

  async function selectMessage(messageId: string, options: MessageOptions = {}): Promise<MailMessage> {
    const given = options.mailboxAccountId ?? null
    const row = shownRow(messageId, given)
    const inboxId = given ?? row?.mailbox_account_id ?? null
    state.selectedMessageId = messageId
    state.selectedMessageAccountId = inboxId
    state.selectedMessagePreview = row ? withInbox(row, inboxId) : null
    // An answer that comes within a moment is drawn with the reader at once, in one frame:
    // the page changes nothing until then (not even its loading state), so the answer is not
    // put behind a frame of its own. A slower one shows the row's preview meanwhile.
    const waiting = !state.showMessageDetail
    const loading = ensureMessageLoaded(messageId, { mailboxAccountId: inboxId, suppressErrorStatus: true, showLoading: !waiting })
    let came = true
    if (waiting) {
      let timer: ReturnType<typeof setTimeout> | undefined
      const settled = loading.then(
        () => true,
        () => true,
      )
      came = await Promise.race([settled, new Promise<boolean>((resolve) => (timer = setTimeout(() => resolve(false), OPEN_WAIT_MS)))])
      clearTimeout(timer)
    }
    if (state.selectedMessageId === messageId) {
      state.showMessageDetail = true
      if (!came) void withLoading(() => loading.catch(() => undefined))
    }
    let message: MailMessage
    try {
      message = await loading
    } catch (error) {
      deps.showStatus(`Failed to load message: ${errorText(error)}`, 'error')
      throw error
    }
    if (message.is_unread || row?.is_unread) {
      const target = inboxId ?? messageInbox(messageId)
      deps.setLocalReadState(messageId, target, false, message)
      void (async () => {
        try {
          if (servedByView(target)) await deps.service().markAsRead(messageId)
          else await deps.inboxCalls.act('read', messageId, target!, message)
        } catch (error) {
          deps.setLocalReadState(messageId, target, true, message)
          deps.showStatus(`Failed to mark as read: ${errorText(error)}`, 'error')
        }
      })()
    }
    return message
  }

  // The fill that runs, by the view it fills: a second click on All Files shares it.
  let runningFill: { key: string; done: Promise<unknown> } | null = null

  function setMailboxListTab(tab: MailboxListTab): void {
    state.mailboxListTab = tab
    if (tab !== 'all_files') return
    closeMessage()
    const fillKey = `${state.mailboxScope}\n${state.activeAccountId}\n${state.currentFolder}`
    if (runningFill?.key === fillKey) return
    state.attachmentInventoryHydrating = true
    const folders = [...new Set([state.currentFolder, 'sent'])]
    const fill = isAllInboxes()
      ? (async () => {
          for (const folder of folders) await deps.allInboxes().fillAllFilesInventory(folder)
        })().catch((error: unknown) => console.debug('[EmailStore] All Inboxes attachment inventory hydration failed:', errorText(error)))
      : deps
          .service()
          .hydrateAttachmentInventoryForFolders(folders, INVENTORY_MAX_PAGES)
          .catch((error: unknown) => console.debug('[EmailStore] Attachment inventory hydration failed:', errorText(error)))
    const running = { key: fillKey, done: fill }
    runningFill = running
    void fill.finally(() => {
      if (runningFill !== running) return
      runningFill = null
      state.attachmentInventoryHydrating = false
    })
  }

  return {
    openFolder,
    folderChanged,
    loadMessages,
    loadMoreMessages,
    refreshMessages,
    refreshInboxNotifications,
    isCurrentContextFresh,
    switchToAccount,
    setSearchQueryLive,
    searchMessages,
    goToPage,
    goToNextPage,
    goToPreviousPage,
    selectMessage,
    ensureMessageLoaded,
    closeMessage,
    setMailboxListTab,
    // Shared with the message actions and All Inboxes; not store actions.
    selectFolder,
    clearSearchResults,
    searchGeneration: () => searchGeneration,
    messageInbox,
    shownRow,
    servedByView,
  }
}

// Helpers the message actions and All Inboxes share with navigation; not store actions.
export type NavigationActions = ReturnType<typeof createNavigationActions>

// -------- the All Files rows

export interface InventorySources {
  currentFolder: string
  // Rows with the folder they came from, in the order they are laid over each other.
  collected: { rows: readonly MailMessage[]; folder?: string }[]
  // The shown rows, the open message and the preview: always last.
  shown: readonly (MailMessage | null | undefined)[]
}

function textWeight(row: MailMessage): number {
  return (row.body_text?.length ?? 0) + (row.body_html?.length ?? 0) + (row.snippet?.length ?? 0)
}

export function mergeInventoryRows(older: MailMessage, newer: MailMessage): MailMessage {
  const olderCount = older.attachments?.length ?? 0
  const newerCount = newer.attachments?.length ?? 0
  let winner = newer
  let loser = older
  if (olderCount > newerCount || (olderCount === newerCount && textWeight(older) > textWeight(newer))) {
    winner = older
    loser = newer
  }
  return {
    ...loser,
    ...winner,
    attachments: (olderCount > newerCount ? older.attachments : newer.attachments) ?? [],
    body_text: winner.body_text || loser.body_text,
    body_html: winner.body_html || loser.body_html,
    snippet: winner.snippet || loser.snippet,
  }
}

export function collectAttachmentInventory(sources: InventorySources): MailMessage[] {
  const rows = new Map<string, MailMessage>()
  const add = (row: MailMessage | null | undefined, folder?: string) => {
    if (!row?.id) return
    const tagged = { ...row, mailbox_source_folder: row.mailbox_source_folder ?? folder ?? sources.currentFolder }
    const key = `${row.mailbox_account_id ?? ''}:${row.id}`
    const held = rows.get(key)
    rows.set(key, held ? mergeInventoryRows(held, tagged) : tagged)
  }
  for (const source of sources.collected) for (const row of source.rows) add(row, source.folder)
  for (const row of sources.shown) add(row)
  return [...rows.values()]
}

