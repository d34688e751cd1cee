// The one store of all mail state. Views read it and change it only through
// its actions. Sections: state, getters, status and layout actions; the
// mailbox, compose, calendar and account actions join as their own sections.
import { defineStore } from 'pinia'
import { computed, reactive, ref, shallowReactive, shallowRef, toRefs, watch } from 'vue'
import { announceToScreenReader } from '../accessibility/announcer'
import { useSidecarConnection } from '../startup/sidecarConnection'
import { clearAttachmentResults } from '../reader/attachmentAiCache'
import { preparedBodies } from '../reader/preparedBodies'
import { credentials } from './credentials'
import { inboxAccountRegistry } from './inboxRegistry'
import { createMailboxLoading, type LoadingDeps, type MailboxLoading } from './mailboxLoading'
import { formatDate, getSenderEmail, getSenderName, type MailboxService } from './mailboxService'
import { createAppMailboxService } from './mailboxServiceDefault'
import { createSessionActions, type SessionDeps } from './sessions'
import { createAllInboxes, createInboxSnapshots, pageMergedView, storedSnapshot, tagWithInbox, type AllInboxes } from './allInboxes'
import { createDraftActions } from './drafts'
import { createCalendarActions } from './calendarActions'
import { openExternalLink } from '../platform/externalLink'
import { clearTrackedInboxMessages, syncInboxNotificationSnapshot } from '../settings/desktopNotifications'
import { createInboxCalls } from './inboxCalls'
import type { ComposeSending } from './composeSending'
import type { ContactEntry } from './composeContacts'
import { createMessageActions, type MessageActions } from './messageActions'
import type { ProductAccountActions, ProductAccountServices } from './productAccount'
import { collectAttachmentInventory, createNavigationActions, type InventorySources } from './navigation'
import {
  contextFolder,
  mailboxViewKey,
  messageKey,
  type ComposeDraft,
  type FolderCounts,
  type MailboxSnapshot,
  type MailLabel,
  type MailMessage,
  mailboxPageSize,
  messageMatchesQuery,
  normalizeSearchQuery,
} from './records'

import {
  createEmailState,
  ERROR_STATUS_CLEAR_MS,
  newestFirst,
  pageLocally,
  rememberInboxUnread,
  resolveDefaultMailboxId,
  resolveOpenMessage,
  resolveSendFromMailboxId,
  STATUS_CLEAR_MS,
  type EmailState,
  type PagedRows,
  type StatusTone,
} from './emailStoreState'

// The state module's names stay reachable from the store for its callers.
export {
  createEmailState,
  ERROR_STATUS_CLEAR_MS,
  newestFirst,
  pageLocally,
  resolveDefaultMailboxId,
  resolveOpenMessage,
  resolveSendFromMailboxId,
  STATUS_CLEAR_MS,
}
export type { EmailState, MailboxListTab, OpenMessageSources, PagedRows, StatusTone } from './emailStoreState'

export interface EmailStoreDeps {
  api: SessionDeps['api']
  registry: SessionDeps['registry']
  auth: LoadingDeps['auth']
  storage: SessionDeps['storage']
  checkProductAccess?: LoadingDeps['checkProductAccess']
  // The product account's service, stored session and local data ('built-in': the app's
  // own, which come with the product account's code); without it the access check and
  // the onboarding decision after a mailbox sign-in stay off.
  account?: ProductAccountServices | 'built-in'
  // Desktop notifications of new inbox mail; without them inbox listings notify nothing.
  notifications?: InboxNotifications
}

export interface InboxNotifications {
  syncInboxNotificationSnapshot(snapshot: { folder: string; accountId: string; accountLabel: string; messages: readonly MailMessage[] }): Promise<void>
  clearTrackedInboxMessages(inboxId?: string): void
}

function pageStorage(): Pick<Storage, 'setItem' | 'removeItem'> | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage
  } catch {
    return null
  }
}

function defaultEmailStoreDeps(): EmailStoreDeps {
  let connection: ReturnType<typeof useSidecarConnection> | null = null
  return {
    api: (path, options) => (connection ??= useSidecarConnection()).apiRequest(path, options),
    registry: {
      load: () => inboxAccountRegistry.loadInboxRegistry(),
      save: (record) => inboxAccountRegistry.saveInboxRegistry(record),
      clear: () => inboxAccountRegistry.clearInboxRegistry(),
    },
    auth: credentials,
    storage: pageStorage(),
    account: 'built-in',
    notifications: { syncInboxNotificationSnapshot, clearTrackedInboxMessages },
  }
}

let emailStoreDeps: EmailStoreDeps | null = null

export function configureEmailStoreDeps(next: EmailStoreDeps | null): void {
  emailStoreDeps = next
}

// ---------------------------------------------------------------- store

export const useEmailStore = defineStore('email', () => {
  const state = reactive(createEmailState()) as EmailState

  // -------- the mailbox service: one instance, made on first use
  let service: MailboxService | null = null
  // Lets getters see an injected instance; the instance itself is not state.
  const serviceGeneration = ref(0)

  function mailboxService(): MailboxService {
    void serviceGeneration.value
    return (service ??= createAppMailboxService(activeInboxRenewal))
  }

  // The service shows the active inbox: a call it makes renews that inbox's own
  // session, the one active when the call went out.
  function activeInboxRenewal() {
    const inboxId = state.activeAccountId
    const inbox = state.accounts.find((account) => account.id === inboxId)
    if (!inboxId || !inbox?.sessionId) return {}
    return { renewAuth: (expired: string) => sessions.renewInboxSession(inboxId, expired) }
  }

  function setMailboxService(next: MailboxService | null): void {
    service = next
    serviceGeneration.value++
  }

  // -------- All Inboxes snapshots, one per folder, memory only
  const allInboxesSnapshots = shallowReactive(new Map<string, MailboxSnapshot>())

  function setAllInboxesSnapshot(folder: string, snapshot: MailboxSnapshot | null): void {
    if (snapshot) allInboxesSnapshots.set(folder, snapshot)
    else allInboxesSnapshots.delete(folder)
  }

  function clearAllInboxesSnapshots(): void {
    allInboxesSnapshots.clear()
  }

  // -------- per-inbox copies of loaded folders, memory only
  const inboxSnapshotRevision = ref(0)
  const inboxSnapshots = createInboxSnapshots(() => inboxSnapshotRevision.value++)

  // -------- getters
  const activeAccount = computed(
    () => state.accounts.find((account) => account.id === state.activeAccountId) ?? null,
  )
  const resolvedDefaultMailboxId = computed(() => resolveDefaultMailboxId(state.defaultMailboxId, state.accounts))
  const resolvedDefaultSendFromMailboxId = computed(() =>
    resolveSendFromMailboxId(state.defaultSendFromMailboxId, state.accounts),
  )
  const connectedAccountCount = computed(() => state.accounts.length)
  const lockedInboxCount = computed(() => (state.corvellaAccountLocked ? state.accounts.length : 0))
  const isAllInboxesView = computed(() => state.mailboxScope === 'all')
  const currentMailboxLabel = computed(() => {
    if (isAllInboxesView.value) return 'All Inboxes'
    return activeAccount.value?.userEmail || state.userEmail || 'Corvella'
  })
  const currentMailboxKey = computed(() =>
    mailboxViewKey({ scope: state.mailboxScope, activeAccountId: state.activeAccountId, folder: state.currentFolder }),
  )
  const currentMailboxLoaded = computed(() => state.loadedMailboxKey === currentMailboxKey.value)
  const isSearchActive = computed(() => state.searchQuery.trim() !== '')
  const selectedMessageKey = computed(() => messageKey(state.selectedMessageAccountId, state.selectedMessageId))

  // -------- getters over mail data
  // A query typed while the All Files tab is open does not turn the list into results.
  const searchShown = computed(() => state.mailboxListTab === 'messages' && isSearchActive.value)
  const normalizedQuery = computed(() => normalizeSearchQuery(state.searchQuery))

  // Paging of the view that is held whole by the store; null when the service pages.
  const localPaging = computed((): PagedRows | null => {
    if (!isAllInboxesView.value) return null
    if (searchShown.value) {
      const found = state.searchResults.filter((row) => messageMatchesQuery(row, normalizedQuery.value))
      // Counted as found: the servers' estimates are not what the list holds.
      return pageLocally(found, state.searchCurrentPage, state.searchPageSize, 0)
    }
    const snapshot = allInboxesSnapshots.get(state.currentFolder)
    if (!snapshot) return { rows: [], currentPage: state.allInboxesCurrentPage, totalPages: 1, hasMoreMessages: false, totalMessagesEstimate: 0 }
    return pageMergedView(snapshot, state.allInboxesCurrentPage, state.allInboxesPageSize)
  })

  // Matches among what the service holds for the folder, during a search in one inbox.
  const localMatches = computed((): MailMessage[] | null => {
    if (isAllInboxesView.value || !searchShown.value) return null
    const mailbox = mailboxService()
    void mailbox.searchPoolRevision
    const folder = contextFolder({ scope: 'account', activeAccountId: state.activeAccountId, folder: state.currentFolder })
    const pool = mailbox.getSearchMatchPool(folder)
    return newestFirst(pool.filter((row) => messageMatchesQuery(row, normalizedQuery.value)))
  })

  const servicePageSize = computed(() => mailboxService().pageSize || mailboxPageSize)

  // The page of the local matches on screen: the service's page, or the store's
  // when it has run ahead, since the service's own search may hold fewer pages
  // than the matches fill.
  const searchPage = computed(() => {
    const matches = localMatches.value
    if (!matches) return 1
    const last = Math.max(1, Math.ceil(matches.length / servicePageSize.value))
    return Math.min(Math.max(1, mailboxService().currentPage, state.searchCurrentPage), last)
  })

  const messages = computed((): MailMessage[] => localPaging.value?.rows ?? mailboxService().messages)
  const filteredMessages = computed((): MailMessage[] => {
    const matches = localMatches.value
    if (!matches) return messages.value
    const page = searchPage.value
    return matches.slice((page - 1) * servicePageSize.value, page * servicePageSize.value)
  })
  // The labels are the inbox's, not the view's: a folder or a search whose copy came
  // without them (a preloaded folder, a list-only reply) still lists the inbox's labels.
  const inboxLabels = shallowReactive(new Map<string, readonly MailLabel[]>())
  watch(
    () => [mailboxService().labels, state.activeAccountId, state.mailboxScope] as const,
    ([shown, inboxId, scope]) => {
      if (inboxId && scope === 'account' && shown.length > 0) inboxLabels.set(inboxId, shown)
    },
    { flush: 'sync', immediate: true },
  )
  const labels = computed((): MailLabel[] => {
    if (isAllInboxesView.value) return []
    const shown = mailboxService().labels
    if (shown.length > 0 || !state.activeAccountId) return shown
    return [...(inboxLabels.get(state.activeAccountId) ?? [])]
  })

  const currentPage = computed(() => {
    if (localPaging.value) return localPaging.value.currentPage
    return localMatches.value ? searchPage.value : mailboxService().currentPage
  })
  const totalPages = computed(() => {
    if (localPaging.value) return localPaging.value.totalPages
    const mailbox = mailboxService()
    const matches = localMatches.value
    if (!matches) return mailbox.totalPages
    return Math.max(Math.max(1, Math.ceil(matches.length / servicePageSize.value)), mailbox.totalPages)
  })
  const hasMoreMessages = computed(() => {
    if (localPaging.value) return localPaging.value.hasMoreMessages
    const mailbox = mailboxService()
    const matches = localMatches.value
    if (!matches) return mailbox.hasMoreMessages
    return searchPage.value * servicePageSize.value < matches.length || mailbox.hasMoreMessages
  })
  const isAtAbsoluteEndOfMessageList = computed(() => {
    if (localPaging.value || localMatches.value) return !hasMoreMessages.value
    return mailboxService().isAtKnownLastPage
  })
  // During a search the count is what the list holds: a server's estimate for a
  // search can be far off (more matches than the folder has messages).
  const totalMessagesEstimate = computed(() => {
    if (localPaging.value) return localPaging.value.totalMessagesEstimate
    const matches = localMatches.value
    return matches ? matches.length : mailboxService().totalMessagesEstimate
  })

  const currentMessage = computed(() =>
    resolveOpenMessage({
      selectedMessageId: state.selectedMessageId,
      selectedMessageAccountId: state.selectedMessageAccountId,
      accounts: state.accounts,
      candidates: [mailboxService().currentMessage, state.selectedMessagePreview, ...messages.value],
    }),
  )

  const folderCounts = computed((): FolderCounts => {
    const counts = { ...state.folderEstimates }
    const folder = state.currentFolder
    if (folder in counts) {
      const key = folder as keyof FolderCounts
      counts[key] = Math.max(counts[key], totalMessagesEstimate.value)
    }
    return counts
  })
  // The inbox badge: the server's count for the inbox shown, or the sum over every
  // inbox in All Inboxes; the Unread folder's count while none is known.
  const inboxUnreadCount = computed(() => {
    const known = (ids: readonly string[]) => ids.map((id) => state.inboxUnread[id]).filter((n): n is number => typeof n === 'number')
    const counts = isAllInboxesView.value ? known(state.accounts.map((inbox) => inbox.id)) : known(state.activeAccountId ? [state.activeAccountId] : [])
    return counts.length > 0 ? counts.reduce((sum, n) => sum + n, 0) : Math.max(0, folderCounts.value.unread)
  })
  const unreadCount = computed(() => folderCounts.value.unread)
  const starredCount = computed(() => folderCounts.value.starred)

  // -------- status and layout actions
  let statusTimer: ReturnType<typeof setTimeout> | null = null

  function clearStatus(): void {
    state.error = null
    state.statusMessage = ''
    state.statusTone = 'info'
  }

  function showStatus(message: string, tone: StatusTone = 'info', durationMs?: number): void {
    state.error = tone === 'error' ? message : null
    state.statusMessage = message
    state.statusTone = tone
    announceToScreenReader(message, tone === 'error' ? 'assertive' : 'polite', 0)
    if (statusTimer !== null) clearTimeout(statusTimer)
    const wait = durationMs ?? (tone === 'error' ? ERROR_STATUS_CLEAR_MS : STATUS_CLEAR_MS)
    statusTimer = setTimeout(() => {
      statusTimer = null
      // A view may have set another text directly meanwhile; that one stays.
      if (state.statusMessage === message) clearStatus()
    }, wait)
    console.debug(`[Email] ${tone.toUpperCase()}: ${message}`)
  }

  function toggleSidebar(): void {
    state.showSidebar = !state.showSidebar
  }

  // For the lock and the local purge: every field back to its first value.
  function resetEmailState(): void {
    if (statusTimer !== null) clearTimeout(statusTimer)
    statusTimer = null
    Object.assign(state, createEmailState())
    clearAllInboxesSnapshots()
    inboxSnapshots.forget()
    deps.notifications?.clearTrackedInboxMessages()
  }

  // -------- inboxes, sessions and mailbox loading
  const deps = (emailStoreDeps ??= defaultEmailStoreDeps())

  // Each inbox listing fetched goes to the desktop notifications, which compare it with the last.
  function reportInboxListing(inboxId: string, folder: string, messages: readonly MailMessage[]): void {
    if (folder !== 'inbox' || !deps.notifications) return
    const address = state.accounts.find((account) => account.id === inboxId)?.userEmail
    void deps.notifications
      .syncInboxNotificationSnapshot({ folder, accountId: inboxId, accountLabel: address || 'this inbox', messages })
      .catch((error: unknown) => console.warn('[Corvella] Desktop notification check failed:', error))
  }
  const checkProductAccess =
    deps.checkProductAccess ?? (deps.account ? (force: boolean) => productAccount.ensureCorvellaAccountAccess({ force }) : undefined)
  const decideAccountOnboarding = deps.account
    ? (email: string) => productAccount.decideCorvellaAccountOnboarding(email)
    : undefined
  let loading: MailboxLoading | null = null
  let allInboxes: AllInboxes | null = null
  let messageActions: MessageActions | null = null
  const sessions = createSessionActions({
    state,
    api: deps.api,
    registry: deps.registry,
    auth: deps.auth,
    storage: deps.storage,
    showStatus,
    resetMailboxView: (folder, pageSize) => {
      allInboxes?.forgetRefreshes()
      clearAllInboxesSnapshots()
      loading!.resetMailboxView(folder, pageSize)
    },
    showMailbox: (folder, mailbox) => loading!.showMailbox(folder, mailbox),
    forgetInbox: (inboxId) => {
      inboxSnapshots.forget(inboxId)
      deps.notifications?.clearTrackedInboxMessages(inboxId)
      clearAllInboxesSnapshots()
      clearAttachmentResults(inboxId)
      // Shown bodies kept for a quick reopen hold mail text and its pictures.
      preparedBodies.clear()
    },
    startPreload: () => loading!.preloadStartupMailbox(),
    stopPreload: () => loading!.stopPreload(),
    decideAccountOnboarding,
  })
  loading = createMailboxLoading({
    state,
    api: deps.api,
    service: mailboxService,
    sessions,
    auth: deps.auth,
    storage: deps.storage,
    showStatus,
    checkProductAccess,
    decideAccountOnboarding,
    onFirstPage: () => mailboxService().currentPage <= 1,
    reloadInboxSnapshot: (inbox, folder) => allInboxes!.reloadInboxSnapshot(inbox, folder),
    openAllInboxes: (folder, options) => allInboxes!.openAllInboxes(folder, options),
    rememberInboxFolder: (inboxId, folder, mailbox, viewUpdated, fromCache = false) => {
      const snapshot = storedSnapshot(mailbox, Date.now())
      const held = inboxSnapshots.get(inboxId, folder)
      // A cached copy keeps its own age and never replaces a newer one; its labels
      // are as old as it is, so its unread count only fills a count not yet known.
      if (!fromCache || !held || held.cachedAt < snapshot.cachedAt) inboxSnapshots.set(inboxId, folder, snapshot)
      reportInboxListing(inboxId, folder, mailbox.messages ?? [])
      if (!fromCache || state.inboxUnread[inboxId] === undefined) rememberInboxUnread(state, inboxId, mailbox.labels)
      if (viewUpdated) setAllInboxesSnapshot(folder, null)
    },
  })
  const inboxCalls = createInboxCalls({ state, api: deps.api, inboxRequest: sessions.inboxRequest })
  const navigation = createNavigationActions({
    state,
    service: mailboxService,
    loading,
    sessions,
    inboxCalls,
    allInboxes: () => allInboxes!,
    inboxSnapshots,
    mergedSnapshot: (folder) => allInboxesSnapshots.get(folder) ?? null,
    view: {
      messages: () => messages.value,
      filteredMessages: () => filteredMessages.value,
      currentPage: () => currentPage.value,
      totalPages: () => totalPages.value,
      hasMoreMessages: () => hasMoreMessages.value,
      totalMessagesEstimate: () => totalMessagesEstimate.value,
    },
    setLocalReadState: (...args) => messageActions!.setLocalReadState(...args),
    showStatus,
    checkProductAccess,
    reportInboxListing,
  })
  allInboxes = createAllInboxes({
    state,
    api: deps.api,
    inboxSnapshots,
    mergedSnapshot: (folder) => allInboxesSnapshots.get(folder) ?? null,
    setMergedSnapshot: setAllInboxesSnapshot,
    cachedInboxFolder: (folder) => mailboxService().getCachedMailboxSnapshot(folder, mailboxPageSize, { allowStale: true }),
    fetchInboxMailbox: (inbox, folder) => loading!.fetchInboxMailbox(inbox, folder),
    openAccountSession: sessions.openAccountSession,
    loading,
    selectFolder: navigation.selectFolder,
    clearSearchResults: navigation.clearSearchResults,
    searchGeneration: navigation.searchGeneration,
    showStatus,
    checkProductAccess,
    inboxRequest: sessions.inboxRequest,
    reportInboxListing,
  })
  messageActions = createMessageActions({
    state,
    service: mailboxService,
    navigation,
    inboxCalls,
    inboxSnapshots,
    mergedSnapshots: allInboxesSnapshots,
    setMergedSnapshot: setAllInboxesSnapshot,
    // A list on screen is rebuilt from the inbox copies rather than emptied.
    dropMergedSnapshot: (folder) => {
      if (isAllInboxesView.value && state.currentFolder === folder) allInboxes!.rebuild(folder)
      else setAllInboxesSnapshot(folder, null)
    },
    showStatus,
  })
  const drafts = createDraftActions({ state, defaultSendFromMailboxId: () => resolvedDefaultSendFromMailboxId.value })

  // Sending and the suggestions load with the first draft, not with the first screen.
  const mergedSentContacts = ref<ContactEntry[]>([])
  const composeReady = shallowRef<ComposeSending | null>(null)
  let composeLoading: Promise<ComposeSending> | null = null
  function composeSending(): Promise<ComposeSending> {
    return (composeLoading ??= import('./composeSending').then(({ createComposeSending }) =>
      (composeReady.value = createComposeSending({
        state,
        api: deps.api,
        getMailToken: () => deps.auth.getMailToken(),
        showStatus,
        defaultSendFromMailboxId: () => resolvedDefaultSendFromMailboxId.value,
        closeDraft: discardDraft,
        returnDraft,
        refreshFolderCounts: () => loading!.refreshFolderCounts(),
        openFolder: (folder) => navigation.openFolder(folder, { force: true }),
        folderChanged: navigation.folderChanged,
        view: () => ({
          service: mailboxService(),
          allInboxes: isAllInboxesView.value,
          filtered: filteredMessages.value,
          merged: allInboxesSnapshots.get(state.currentFolder)?.messages ?? [],
        }),
        storage: deps.storage && 'getItem' in deps.storage ? (deps.storage as Storage) : undefined,
        contacts: mergedSentContacts,
      })),
    ))
  }
  const learnContacts = () => void composeSending().then((slice) => slice.runSentContactsPipeline())

  // The open composer answers whether its draft may give way to a new one (it
  // asks the user, and saves or discards); without one, nothing is asked.
  let draftReplaceGuard: (() => Promise<boolean>) | null = null
  function setDraftReplaceGuard(guard: (() => Promise<boolean>) | null): () => void {
    draftReplaceGuard = guard
    return () => {
      if (draftReplaceGuard === guard) draftReplaceGuard = null
    }
  }
  function openDraftWhenAllowed(open: () => void): Promise<void> | void {
    const guard = state.isComposing ? draftReplaceGuard : null
    const opening = () => {
      open()
      learnContacts()
    }
    if (!guard) return void opening()
    return guard().then((allowed) => {
      if (allowed) opening()
    })
  }

  // A message that came back neither sent nor saved opens again, after the
  // draft open now, if any, is closed.
  const returnedDrafts: ComposeDraft[] = []
  function openReturned(draft: ComposeDraft): void {
    state.isComposing = true
    state.currentDraft = draft
    state.showMessageDetail = false
  }
  function returnDraft(draft: ComposeDraft): void {
    if (state.isComposing) returnedDrafts.push(draft)
    else openReturned(draft)
  }
  function discardDraft(): void {
    drafts.discardDraft()
    const next = returnedDrafts.shift()
    if (next) openReturned(next)
  }

  // Opening any draft refreshes what the recipient field can suggest.
  const composeActions = {
    startComposing: (...args: Parameters<typeof drafts.startComposing>) => openDraftWhenAllowed(() => drafts.startComposing(...args)),
    startReply: (...args: Parameters<typeof drafts.startReply>) => openDraftWhenAllowed(() => drafts.startReply(...args)),
    startForward: (...args: Parameters<typeof drafts.startForward>) => openDraftWhenAllowed(() => drafts.startForward(...args)),
    startEditingDraft: (...args: Parameters<typeof drafts.startEditingDraft>) =>
      openDraftWhenAllowed(() => drafts.startEditingDraft(...args)),
    setDraftReplaceGuard,
    discardDraft,
    updateDraft: <K extends keyof ComposeDraft>(field: K, value: ComposeDraft[K]) => {
      state.currentDraft[field] = value
    },
    sendEmail: (attachments: Parameters<ComposeSending['sendEmail']>[0] = []) => {
      const opened = state.currentDraft
      const savedCopy = opened.savedCopy
      return composeSending()
        .then((slice) => slice.sendEmail(attachments, opened))
        .then(async (sent) => {
          if (sent && savedCopy) await messageActions!.forgetSentDraft(savedCopy.id, savedCopy.inboxId)
          return sent
        })
    },
    saveDraft: (attachments: Parameters<ComposeSending['saveDraft']>[0] = []) => {
      const opened = state.currentDraft
      return composeSending().then((slice) => slice.saveDraft(attachments, opened))
    },
    // Empty until the list has loaded; the field asks again when it changes.
    searchSentContactsForCompose: (query: string, limit = 8): ContactEntry[] => {
      if (composeReady.value) return composeReady.value.searchSentContactsForCompose(query, limit)
      void composeSending()
      return []
    },
    scheduleSentContactsPipeline: (delay?: number) => void composeSending().then((slice) => slice.scheduleSentContactsPipeline(delay)),
    mergedSentContacts: computed(() => mergedSentContacts.value),
    correspondentSourceMessages: computed(() => composeReady.value?.correspondentSourceMessages() ?? []),
  }

  // The product account's code comes with its first use: with a stored session the start-up
  // restore, on a fresh profile the sign-in view once it is drawn.
  let productAccountLoaded: ProductAccountActions | null = null
  let productAccountLoading: Promise<ProductAccountActions> | null = null
  function productAccountActions(): Promise<ProductAccountActions> {
    return (productAccountLoading ??= import('./productAccount').then(({ createProductAccountActions, defaultProductAccountServices }) =>
      (productAccountLoaded = createProductAccountActions({
        state,
        api: deps.api,
        services: !deps.account || deps.account === 'built-in' ? defaultProductAccountServices() : deps.account,
        auth: deps.auth,
        registry: deps.registry,
        storage: deps.storage,
        showStatus,
        clearStatus,
        lockMailboxAccess: sessions.lockMailboxAccess,
        deactivateInbox: () => sessions.activateAccount(null),
        openDefaultMailbox: (options) => loading!.openDefaultMailbox(options),
        forgetInboxData: () => {
          allInboxes?.forgetRefreshes()
          inboxSnapshots.forget()
          deps.notifications?.clearTrackedInboxMessages()
          clearAllInboxesSnapshots()
          preparedBodies.clear()
          mergedSentContacts.value = []
        },
        scheduleSentContactsPipeline: (delay) => composeActions.scheduleSentContactsPipeline(delay),
        autoConnectCalendar: (preferredAccountId) => calendar.autoConnectCalendarDestination({ preferredAccountId, onlyIfUnset: true }),
      })),
    ))
  }
  const accountServices = (): Promise<ProductAccountServices> =>
    !deps.account || deps.account === 'built-in'
      ? import('./productAccount').then(({ defaultProductAccountServices }) => defaultProductAccountServices())
      : Promise.resolve(deps.account)
  type Later<K extends keyof ProductAccountActions> = (
    ...args: Parameters<ProductAccountActions[K]>
  ) => Promise<Awaited<ReturnType<ProductAccountActions[K]>>>
  // Once the code is here a call starts at once, as it did when the store held it.
  function later<K extends keyof ProductAccountActions>(name: K): Later<K> {
    const run = (actions: ProductAccountActions, args: Parameters<ProductAccountActions[K]>) =>
      (actions[name] as (...each: Parameters<ProductAccountActions[K]>) => Awaited<ReturnType<ProductAccountActions[K]>>)(...args)
    return (...args) =>
      productAccountLoaded ? Promise.resolve(run(productAccountLoaded, args)) : productAccountActions().then((actions) => run(actions, args))
  }
  // The dialog's own buttons: at once when the code is here, as it is once the dialog shows.
  function whenLoaded(run: (actions: ProductAccountActions) => void): void {
    if (productAccountLoaded) run(productAccountLoaded)
    else void productAccountActions().then(run)
  }
  const productAccount = {
    setCorvellaAccountState: later('setCorvellaAccountState'),
    hydrateCorvellaAccountState: later('hydrateCorvellaAccountState'),
    completeCorvellaAccountSignIn: later('completeCorvellaAccountSignIn'),
    loginCorvellaAccount: later('loginCorvellaAccount'),
    loginCorvellaAccountWithSso: later('loginCorvellaAccountWithSso'),
    registerCorvellaAccount: later('registerCorvellaAccount'),
    completeCorvellaAccountOnboarding: later('completeCorvellaAccountOnboarding'),
    cancelCorvellaEmailVerification: (): void => whenLoaded((actions) => actions.cancelCorvellaEmailVerification()),
    logoutCorvellaAccount: later('logoutCorvellaAccount'),
    invalidateCorvellaAccountSession: later('invalidateCorvellaAccountSession'),
    revokeLocalCorvellaAccountSessionFromServer: later('revokeLocalCorvellaAccountSessionFromServer'),
    updateCorvellaAssociatedEmail: later('updateCorvellaAssociatedEmail'),
    updateCorvellaAccountPasswordInSettings: later('updateCorvellaAccountPasswordInSettings'),
    openCorvellaAccountOnboarding: later('openCorvellaAccountOnboarding'),
    closeCorvellaAccountOnboarding: (): void => whenLoaded((actions) => actions.closeCorvellaAccountOnboarding()),
    skipCorvellaAccountOnboarding: (): void => whenLoaded((actions) => actions.skipCorvellaAccountOnboarding()),
    autoResolveCorvellaAccountOnboarding: later('autoResolveCorvellaAccountOnboarding'),
    attachExistingCorvellaAccountInBackground: later('attachExistingCorvellaAccountInBackground'),
    decideCorvellaAccountOnboarding: later('decideCorvellaAccountOnboarding'),
    ensureCorvellaAccountAccess: later('ensureCorvellaAccountAccess'),
    purgeLocalData: later('purgeLocalData'),
  } satisfies Record<keyof ProductAccountActions, unknown>

  const calendar = createCalendarActions({
    state,
    api: deps.api,
    inboxRequest: sessions.inboxRequest,
    persistInboxAccounts: sessions.persistInboxAccounts,
    showStatus,
    openExternalLink: (url, options) => openExternalLink(url, options),
    saveSharedCalendarSettings: (token, settings) =>
      accountServices().then((services) => services.client.appAuthSaveCalendarSettings(token, settings as unknown as Record<string, unknown>)),
    setCorvellaAccountState: (session, options) => productAccount.setCorvellaAccountState(session, options),
  })
  // The shared calendar settings follow the account's record and the inbox list;
  // local calendar changes go up to the account shortly after.
  watch(
    () => [state.corvellaAccount?.token ?? null, JSON.stringify(state.corvellaAccount?.account?.onboarding ?? null), state.accounts.map((a) => `${a.provider}:${a.userEmail}`).join('|')],
    () => void calendar.pullSharedCalendarSettings().catch(() => {}),
    { immediate: true },
  )
  watch(() => calendar.calendarFieldsSnapshot(), () => calendar.scheduleSharedCalendarPush())

  // The All Files rows: every copy held of the current folder and "sent", richest copy first.
  const attachmentInventoryMessages = computed((): MailMessage[] => {
    const folder = state.currentFolder
    const folders = [...new Set([folder, 'sent'])]
    const mailbox = mailboxService()
    void mailbox.searchPoolRevision
    void inboxSnapshotRevision.value
    const collected: InventorySources['collected'] = []
    if (isAllInboxesView.value && searchShown.value) {
      collected.push({ rows: state.searchResults.filter((row) => messageMatchesQuery(row, normalizedQuery.value)), folder })
    } else if (localMatches.value) {
      collected.push({ rows: localMatches.value, folder })
    } else if (isAllInboxesView.value) {
      collected.push({ rows: allInboxesSnapshots.get(folder)?.messages ?? [], folder })
      for (const inbox of state.accounts) {
        for (const each of folders) {
          const held = inboxSnapshots.get(inbox.id, each)
          if (held) collected.push({ rows: held.messages.map((row) => tagWithInbox(row, inbox)), folder: each })
        }
      }
    } else {
      collected.push({ rows: mailbox.getCachedMessagesForFolders(folders) })
      collected.push({ rows: mailbox.getSearchMatchPool(contextFolder({ scope: 'account', activeAccountId: state.activeAccountId, folder })), folder })
      collected.push({ rows: mailbox.messages, folder })
    }
    return collectAttachmentInventory({
      currentFolder: folder,
      collected,
      shown: [...filteredMessages.value, mailbox.currentMessage, state.selectedMessagePreview],
    })
  })

  return {
    ...toRefs(state),
    ...sessions,
    checkAuthStatus: loading.checkAuthStatus,
    openDefaultMailbox: loading.openDefaultMailbox,
    bootstrapMailbox: loading.bootstrapMailbox,
    preloadStartupMailbox: loading.preloadStartupMailbox,
    loadProfile: loading.loadProfile,
    loadLabels: loading.loadLabels,
    refreshFolderCounts: loading.refreshFolderCounts,
    resetMailboxLoadingState: loading.resetMailboxLoadingState,
    openFolder: navigation.openFolder,
    loadMessages: navigation.loadMessages,
    loadMoreMessages: navigation.loadMoreMessages,
    refreshMessages: navigation.refreshMessages,
    refreshInboxNotifications: navigation.refreshInboxNotifications,
    isCurrentContextFresh: navigation.isCurrentContextFresh,
    switchToAccount: navigation.switchToAccount,
    setSearchQueryLive: navigation.setSearchQueryLive,
    searchMessages: navigation.searchMessages,
    goToPage: navigation.goToPage,
    goToNextPage: navigation.goToNextPage,
    goToPreviousPage: navigation.goToPreviousPage,
    selectMessage: navigation.selectMessage,
    ensureMessageLoaded: navigation.ensureMessageLoaded,
    closeMessage: navigation.closeMessage,
    setMailboxListTab: navigation.setMailboxListTab,
    markAsRead: messageActions.markAsRead,
    markAsUnread: messageActions.markAsUnread,
    starMessage: messageActions.starMessage,
    unstarMessage: messageActions.unstarMessage,
    archiveMessage: messageActions.archiveMessage,
    markAsSpam: messageActions.markAsSpam,
    deleteMessage: messageActions.deleteMessage,
    toggleStarred: messageActions.toggleStarred,
    ...composeActions,
    ...productAccount,
    loadProductAccount: (): Promise<void> => productAccountActions().then(() => undefined),
    ...calendar,
    openAllInboxes: allInboxes.openAllInboxes,
    attachmentInventoryMessages,
    activeAccount,
    resolvedDefaultMailboxId,
    resolvedDefaultSendFromMailboxId,
    connectedAccountCount,
    lockedInboxCount,
    isAllInboxesView,
    currentMailboxLabel,
    currentMailboxKey,
    currentMailboxLoaded,
    isSearchActive,
    selectedMessageKey,
    messages,
    filteredMessages,
    labels,
    currentMessage,
    currentPage,
    totalPages,
    hasMoreMessages,
    isAtAbsoluteEndOfMessageList,
    totalMessagesEstimate,
    folderCounts,
    unreadCount,
    inboxUnreadCount,
    starredCount,
    mailboxService,
    setMailboxService,
    setAllInboxesSnapshot,
    clearAllInboxesSnapshots,
    showStatus,
    clearStatus,
    toggleSidebar,
    resetEmailState,
    // Forwarded so that views need only the store.
    getSenderName,
    getSenderEmail,
    formatDate,
  }
})

export type EmailStore = ReturnType<typeof useEmailStore>
