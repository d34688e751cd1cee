// Whether a mail session exists, and filling one inbox's mailbox view:
// cache first, then the back end through a chain of routes, then a quiet
// refresh in the background; plus the start-up preload and folder counts.
import { rememberInboxUnread, resolveDefaultMailboxId, type EmailState, type StatusTone } from './emailStoreState'
import type { MailboxService } from './mailboxService'
import {
  ALL_INBOXES_MAILBOX_ID,
  contextFolder,
  emptyFolderCounts,
  folderForLabelId,
  folderTitle,
  MAIL_FOLDERS,
  mailboxViewKey,
  parseContextFolder,
  realFolder,
  type InboxAccount,
  type MailboxScope,
  type MailboxSnapshot,
  type MailLabel,
  type MailMessage,
  type MailProfile,
} from './records'
import type { ApiOptions, AccountSync, SessionActions } from './sessions'
import { USER_EMAIL_STORAGE_KEY } from './sessions'

export const FRESH_CACHE_MS = 900_000
const MISSING_AUTH = 'That inbox is missing its auth token and session. Reconnect it and try again.'
const NO_MAILBOX_DATA = 'The selected inbox did not return mailbox data.'

export type LoadingService = Pick<
  MailboxService,
  | 'resetRuntimeState'
  | 'hydrateMailbox'
  | 'restoreMailboxFromCache'
  | 'isCurrentContextFresh'
  | 'preloadCommonFolders'
  | 'loadLabels'
  | 'loadProfile'
  | 'labels'
>

export interface LoadingDeps {
  state: EmailState
  api: <T>(path: string, options?: ApiOptions) => Promise<T>
  service: () => LoadingService
  sessions: SessionActions
  auth: {
    getMailToken(): string | null
    setMailToken(token: string | null): void
    setMailProvider(provider: string): void
    getMailProvider(): string
    clearMailAuth(): void
  }
  storage: Pick<Storage, 'setItem' | 'removeItem'> | null
  showStatus(message: string, tone?: StatusTone): void
  // The product-account access check; false means the account was deleted.
  checkProductAccess?: (force: boolean) => Promise<boolean>
  // Attaches the product account of the signed-in address, or asks for one.
  decideAccountOnboarding?: (email: string) => Promise<unknown>
  // Whether the shown list is on its first page; a quiet refresh replaces only that one.
  onFirstPage?: () => boolean
  // Takes an inbox's cached folder into the store's per-inbox snapshots.
  reloadInboxSnapshot?: (inbox: InboxAccount, folder: string) => Promise<unknown>
  // Told of every inbox folder loaded, so the store can keep its per-inbox copies;
  // `fromCache` marks a copy that may be older than what the store holds.
  rememberInboxFolder?: (inboxId: string, folder: string, mailbox: MailboxReply, viewUpdated: boolean, fromCache?: boolean) => void
  // The combined view, for a default mailbox of All Inboxes.
  openAllInboxes?: (folder: string, options: { force?: boolean }) => Promise<unknown>
}

export interface BootstrapReply {
  authenticated?: boolean
  token?: string
  user_email?: string
  session_id?: string
  provider?: string
  mailbox?: MailboxReply | null
}

export interface MailboxReply {
  profile?: MailProfile | null
  labels?: MailLabel[]
  messages?: MailMessage[]
  nextPageToken?: string | null
  resultSizeEstimate?: number
  pageSize?: number
}

interface InboxReply {
  session_id?: string
  user_email?: string
  provider?: string
  mailbox?: MailboxReply | null
}

export interface AuthStatusOptions {
  includeMailbox?: boolean
  folder?: string
  maxResults?: number
  includeProfile?: boolean
  includeLabels?: boolean
  connectedAccountSync?: AccountSync
  clearStoredAuthOnFailure?: boolean
}

export interface LoadOptions {
  force?: boolean
  preferCache?: boolean
  skipNetworkIfFresh?: boolean
  updateViewState?: boolean
  refreshCounts?: boolean
  // False once a newer view load has begun; the late answer is then kept aside, not shown.
  current?: () => boolean
}

export function hasMailboxContent(reply: MailboxReply | null | undefined): boolean {
  if (!reply) return false
  return (reply.messages?.length ?? 0) > 0 || (reply.resultSizeEstimate ?? 0) > 0 || !!reply.nextPageToken
}

export function isEmptyBootstrapReply(
  mailbox: MailboxReply | null | undefined,
  { expectProfile, expectLabels }: { expectProfile: boolean; expectLabels: boolean },
): boolean {
  if (!mailbox || hasMailboxContent(mailbox)) return false
  return expectProfile && expectLabels && !mailbox.profile && Array.isArray(mailbox.labels) && mailbox.labels.length === 0
}

// A back end still starting is not an auth-status fault.
const STARTUP_FAILURES = ['load failed', 'failed to fetch', 'sidecar identity check failed', 'sidecar not ready yet', 'corvella api is unavailable']

export function isQuietAuthFailure(message: string): boolean {
  // Only the status the request failed with counts, never digits in a body.
  if (/^HTTP (401|404)\b/.test(message)) return true
  const lower = message.toLowerCase()
  return STARTUP_FAILURES.some((part) => lower.includes(part))
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error)
}

function query(params: Record<string, string | number | boolean>): string {
  return new URLSearchParams(Object.entries(params).map(([key, value]) => [key, String(value)])).toString()
}

export function createMailboxLoading(deps: LoadingDeps) {
  const { state, sessions } = deps
  let viewLoadGeneration = 0
  let preloadGeneration = 0
  let runningPreload: Promise<Record<string, unknown> | null> | null = null
  let runningPreloadInbox: string | null = null
  let runningCounts: Promise<MailLabel[]> | null = null
  const backgroundRefreshes = new Map<string, Promise<unknown>>()

  function activeInbox(): InboxAccount | null {
    return state.accounts.find((account) => account.id === state.activeAccountId) ?? null
  }

  function viewFolder(folder: string, scope: MailboxScope = state.mailboxScope): string {
    return contextFolder({ scope, activeAccountId: state.activeAccountId, folder })
  }

  function countsFromLabels(labels: readonly MailLabel[]): void {
    rememberInboxUnread(state, state.activeAccountId, labels)
    for (const label of labels) {
      const folder = folderForLabelId(label.id)
      const total = (label as { messagesTotal?: unknown }).messagesTotal
      if (folder && typeof total === 'number') state.folderEstimates[folder] = Math.max(0, total)
    }
  }

  function estimateFrom(folder: string, reply: { resultSizeEstimate?: number } | null | undefined): void {
    const estimate = reply?.resultSizeEstimate
    if (typeof estimate === 'number' && folder in state.folderEstimates) {
      state.folderEstimates[folder as keyof EmailState['folderEstimates']] = Math.max(0, estimate)
    }
  }

  function markLoaded(folder: string): void {
    state.loadedMailboxKey = mailboxViewKey({ scope: state.mailboxScope, activeAccountId: state.activeAccountId, folder })
    state.pendingMailboxKey = null
    state.mailboxLoadError = ''
  }

  function resetMailboxView(folder: string, pageSize = 25, { scope = 'account' as MailboxScope } = {}): void {
    preloadGeneration++
    runningPreload = null
    backgroundRefreshes.clear()
    resetPreloadProgress()
    deps.service().resetRuntimeState(contextFolder({ scope, activeAccountId: state.activeAccountId, folder }), pageSize)
    state.folderEstimates = emptyFolderCounts()
    state.selectedMessageId = null
    state.selectedMessageAccountId = null
    state.selectedMessagePreview = null
    state.allInboxesCurrentPage = 1
    state.allInboxesPageSize = 25
    state.searchResults = []
    state.searchQuery = ''
    state.currentFolder = folder
    state.mailboxScope = scope
    state.showMessageDetail = false
    state.mailboxListTab = 'messages'
    state.userProfile = null
    state.loadedMailboxKey = null
    state.pendingMailboxKey = null
    state.mailboxLoadError = ''
  }

  function stopPreload(): void {
    preloadGeneration++
    runningPreload = null
    resetPreloadProgress()
  }

  // A navigation load owns the loading flags until a newer one begins.
  function beginViewLoad(): number {
    return ++viewLoadGeneration
  }

  function currentViewLoad(): number {
    return viewLoadGeneration
  }

  function ownsViewLoad(generation: number): boolean {
    return generation === viewLoadGeneration
  }

  function beginViewKey(key: string): void {
    if (state.loadedMailboxKey && state.loadedMailboxKey !== key) state.userProfile = null
    state.pendingMailboxKey = key
  }

  function endViewKey(key: string): void {
    if (state.pendingMailboxKey === key) state.pendingMailboxKey = null
  }

  function resetMailboxLoadingState(): void {
    viewLoadGeneration++
    state.pendingMailboxKey = null
    state.switchingMailboxId = null
    state.loading = false
  }

  function resetPreloadProgress(): void {
    state.startupPreloading = false
    state.startupPreloadMessage = ''
    state.startupPreloadCompletedFolders = 0
    state.startupPreloadTotalFolders = 0
  }

  // Applies a mailbox reply to the view; false when there is none.
  function applyMailboxReply(folder: string, mailbox: MailboxReply | null | undefined, pageSize = 25, scope?: MailboxScope): boolean {
    if (!mailbox) return false
    const shown = realFolder(folder)
    const inScope = scope ?? (folder === 'all' ? 'all' : state.mailboxScope)
    state.currentFolder = shown
    state.mailboxScope = inScope
    state.searchQuery = ''
    const size = mailbox.pageSize && mailbox.pageSize > 0 ? mailbox.pageSize : pageSize
    deps.service().hydrateMailbox(viewFolder(shown, inScope), size, mailbox)
    markLoaded(shown)
    if (inScope === 'account' && state.activeAccountId) deps.rememberInboxFolder?.(state.activeAccountId, shown, mailbox, true)
    if ('profile' in mailbox) state.userProfile = mailbox.profile ?? null
    if (Array.isArray(mailbox.labels)) countsFromLabels(mailbox.labels)
    estimateFrom(shown, mailbox)
    return true
  }

  // The options of a call on one inbox's behalf: its own token and renewal. An
  // inbox not (or no longer) in the list has only the token it carries.
  async function ownCall(inbox: InboxAccount): Promise<ApiOptions> {
    if (state.accounts.some((account) => account.id === inbox.id)) return sessions.inboxRequest(inbox.id)
    return { authToken: inbox.token ?? null }
  }

  // One inbox's folder from its own routes, each with that inbox's own token:
  // listing an inbox never makes it the back end's active one. An empty reply of
  // the mailbox route is kept as the last resort.
  async function fetchInboxMailbox(
    inbox: InboxAccount,
    folder: string,
    { includeProfile = true, includeLabels = true, maxResults = 25 } = {},
  ): Promise<InboxReply> {
    const params = query({ folder, max_results: maxResults, include_profile: includeProfile, include_labels: includeLabels, include_folder_previews: false })
    const expect = { expectProfile: includeProfile, expectLabels: includeLabels }
    let fallback: InboxReply | null = null
    const accept = (reply: InboxReply | null | undefined): InboxReply | null => {
      if (!reply?.mailbox) return null
      if (isEmptyBootstrapReply(reply.mailbox, expect)) {
        fallback = reply
        return null
      }
      return reply
    }
    if (!inbox.sessionId && !inbox.token) throw new Error(MISSING_AUTH)
    const own = await ownCall(inbox)
    const listParams = `context_type=folder&folder=${encodeURIComponent(folder)}&query=&max_results=${maxResults}`
    const madeUp = (rows: MailboxReply): InboxReply => {
      const messages = rows.messages ?? []
      const total = Math.max(rows.resultSizeEstimate ?? 0, messages.length)
      return {
        session_id: inbox.sessionId,
        user_email: inbox.userEmail,
        provider: inbox.provider,
        mailbox: {
          profile: includeProfile
            ? { email: inbox.userEmail, messages_total: total, threads_total: total, history_id: inbox.sessionId || inbox.id }
            : null,
          labels: [],
          messages,
          nextPageToken: rows.nextPageToken ?? null,
          resultSizeEstimate: rows.resultSizeEstimate ?? 0,
        },
      }
    }
    if (inbox.sessionId) {
      const session = `/sidecar/auth/accounts/${encodeURIComponent(inbox.sessionId)}`
      try {
        const reply = await deps.api<InboxReply>(`${session}/mailbox?${params}`, own)
        const accepted = accept(reply)
        if (accepted) return accepted
      } catch {
        // The session's message list comes next.
      }
      try {
        return madeUp(await deps.api<MailboxReply>(`${session}/messages?${listParams}`, own))
      } catch (error) {
        if (fallback) return fallback
        if (!own.authToken) throw error
      }
    }
    try {
      return madeUp(await deps.api<MailboxReply>(`/sidecar/mailbox/messages?${listParams}`, own))
    } catch (error) {
      if (fallback) return fallback
      throw error
    }
  }

  function refreshInBackground(inbox: InboxAccount, folder: string): void {
    const key = `${inbox.id}\n${folder}`
    if (backgroundRefreshes.has(key)) return
    const run = (async () => {
      try {
        const reply = await fetchInboxMailbox(inbox, folder)
        // Only a first page with no search is replaced: a query being typed, or a
        // later page, stays as the user left it and the fresh rows are kept aside.
        const stillShown =
          state.activeAccountId === inbox.id &&
          state.mailboxScope === 'account' &&
          state.currentFolder === folder &&
          state.searchQuery.trim() === '' &&
          (deps.onFirstPage?.() ?? true)
        if (reply.mailbox && stillShown) {
          applyMailboxReply(folder, reply.mailbox, 25, 'account')
          if (!Array.isArray(reply.mailbox.labels) || reply.mailbox.labels.length === 0) void refreshFolderCounts().catch(() => {})
        } else if (reply.mailbox) deps.rememberInboxFolder?.(inbox.id, folder, reply.mailbox, false)
        return reply
      } catch (error) {
        console.debug('[EmailStore] Background mailbox refresh skipped:', errorText(error))
        return null
      } finally {
        backgroundRefreshes.delete(key)
      }
    })()
    backgroundRefreshes.set(key, run)
  }

  async function loadInboxFolder(inbox: InboxAccount, folder: string, options: LoadOptions = {}): Promise<unknown> {
    const update = options.updateViewState !== false
    const current = options.current ?? (() => true)
    const key = contextFolder({ scope: 'account', activeAccountId: inbox.id, folder })
    const service = deps.service()
    if (update) {
      state.currentFolder = folder
      state.mailboxScope = 'account'
      state.searchQuery = ''
    }
    if (!options.force && options.preferCache !== false) {
      const restored = await service.restoreMailboxFromCache(key, 25, { allowStale: true, resetTransientState: true })
      if (restored && !isEmptyBootstrapReply(restored as MailboxReply, { expectProfile: true, expectLabels: true })) {
        const fresh = await service.isCurrentContextFresh(FRESH_CACHE_MS)
        if (update && current()) {
          markLoaded(folder)
          state.userProfile = (restored as MailboxReply).profile ?? null
          estimateFrom(folder, restored as MailboxReply)
        }
        deps.rememberInboxFolder?.(inbox.id, folder, restored as MailboxReply, update, true)
        if (!(fresh && options.skipNetworkIfFresh !== false) && update) refreshInBackground(inbox, folder)
        // The counts the cache kept are as old as it is: the server's own are asked for.
        else if (update && options.refreshCounts !== false) void refreshFolderCounts().catch(() => {})
        return restored
      }
    }
    if (!inbox.token && !inbox.sessionId) throw new Error(MISSING_AUTH)
    const reply = await fetchInboxMailbox(inbox, folder)
    if (!reply.mailbox) throw new Error(NO_MAILBOX_DATA)
    if (!current()) {
      deps.rememberInboxFolder?.(inbox.id, folder, reply.mailbox, false)
      return reply.mailbox
    }
    const shown = service.hydrateMailbox(key, 25, reply.mailbox)
    deps.rememberInboxFolder?.(inbox.id, folder, reply.mailbox, update)
    if (update) {
      markLoaded(folder)
      state.userProfile = reply.mailbox.profile ?? null
      const labelList = Array.isArray(reply.mailbox.labels) && reply.mailbox.labels.length > 0
      if (labelList) countsFromLabels(reply.mailbox.labels!)
      estimateFrom(folder, reply.mailbox)
      if (options.refreshCounts !== false && !labelList) void refreshFolderCounts().catch(() => {})
    }
    return shown
  }

  async function loadActiveInboxFolder(folder: string, options: LoadOptions = {}): Promise<unknown> {
    const active = activeInbox()
    if (!active) throw new Error('No active mailbox is available.')
    const opened = await sessions.openAccountSession(active.id)
    return loadInboxFolder(opened, realFolder(folder), {
      preferCache: true,
      skipNetworkIfFresh: true,
      refreshCounts: true,
      ...options,
    })
  }

  // Used by the session actions: show a given mailbox, else fetch the folder.
  async function showMailbox(folder: string, mailbox: MailboxSnapshot | MailboxReply | null | undefined): Promise<boolean> {
    if (applyMailboxReply(folder, mailbox, 25, 'account')) return true
    return (await loadActiveInboxFolder(folder)) != null
  }

  async function bootstrapMailbox(folder = 'inbox', options: { force?: boolean; preferCache?: boolean } = {}): Promise<unknown> {
    const generation = viewLoadGeneration
    state.loading = true
    state.pendingMailboxKey = mailboxViewKey({ scope: 'account', activeAccountId: state.activeAccountId, folder: realFolder(folder) })
    try {
      return await loadActiveInboxFolder(folder, options)
    } catch (error) {
      if (generation === viewLoadGeneration) state.mailboxLoadError = errorText(error)
      deps.showStatus(`Failed to load mailbox: ${errorText(error)}`, 'error')
      throw error
    } finally {
      if (generation === viewLoadGeneration) {
        state.loading = false
        state.pendingMailboxKey = null
      }
    }
  }

  async function checkAuthStatus(options: AuthStatusOptions = {}): Promise<BootstrapReply> {
    const includeMailbox = options.includeMailbox ?? false
    const folder = options.folder ?? 'inbox'
    const includeProfile = options.includeProfile ?? includeMailbox
    const includeLabels = options.includeLabels ?? includeMailbox
    try {
      await deps.checkProductAccess?.(true)
      const params = includeMailbox
        ? `?${query({ include_mailbox: true, folder: realFolder(folder), max_results: options.maxResults ?? 25, include_profile: includeProfile, include_labels: includeLabels })}`
        : ''
      const held = deps.auth.getMailToken()
      const path = `/sidecar/auth/bootstrap${params}`
      let reply = await deps.api<BootstrapReply>(path, { method: 'POST', authToken: held })
      if (!reply?.authenticated && held) reply = await deps.api<BootstrapReply>(path, { method: 'POST', authToken: null })
      let restored = false
      if (!reply?.authenticated) {
        try {
          const back = await deps.api<BootstrapReply>('/sidecar/auth/restore', { method: 'POST', authToken: null })
          if (back?.token) {
            reply = { authenticated: true, token: back.token, user_email: back.user_email, session_id: back.session_id, provider: back.provider || 'gmail', mailbox: null }
            restored = true
          }
        } catch {
          // Nothing to restore from.
        }
      }
      reply ??= { authenticated: false }
      if (reply.token) deps.auth.setMailToken(reply.token)
      if (reply.provider) deps.auth.setMailProvider(reply.provider)
      state.isAuthenticated = !!reply.authenticated
      state.userEmail = reply.user_email ?? ''
      if (reply.user_email) deps.storage?.setItem(USER_EMAIL_STORAGE_KEY, reply.user_email)
      state.provider = reply.provider || deps.auth.getMailProvider()
      if (reply.authenticated) {
        let inserted = false
        if (reply.user_email) {
          const inbox = sessions.upsertAccount(reply.token, reply.user_email, state.provider, reply.session_id, { activate: true })
          sessions.activateAccount(inbox, reply.token)
          inserted = true
        } else {
          const active = activeInbox()
          if (active) sessions.activateAccount(active, reply.token)
        }
        const syncing = deps
          .api<Parameters<SessionActions['syncConnectedAccounts']>[0]>('/sidecar/auth/accounts')
          .then((list) => sessions.syncConnectedAccounts(list, { activeSessionId: reply!.session_id ?? null }))
          .then(() => undefined)
          .catch(() => (inserted ? sessions.persistInboxAccounts().catch(() => {}) : undefined))
        if (options.connectedAccountSync !== 'background') await syncing
        if (restored && includeMailbox) await bootstrapMailbox(folder, { force: true, preferCache: false }).catch(() => {})
        if (includeMailbox && reply.mailbox) applyMailboxReply(folder, reply.mailbox, 25, folder === 'all' ? 'all' : 'account')
        const labelList = includeMailbox && Array.isArray(reply.mailbox?.labels)
        if (!labelList) void refreshFolderCounts().catch(() => {})
        const address = reply.user_email || state.userEmail
        if (deps.decideAccountOnboarding && address) {
          try {
            void deps.decideAccountOnboarding(address).catch((error: unknown) => {
              console.warn('[Corvella] Corvella account onboarding check failed after mailbox auth (mailbox stays signed in):', errorText(error))
            })
          } catch (error) {
            console.warn('[Corvella] Corvella account onboarding check failed after mailbox auth (mailbox stays signed in):', errorText(error))
          }
        }
      } else if (options.clearStoredAuthOnFailure !== false) {
        deps.auth.clearMailAuth()
        state.provider = 'gmail'
      }
      return reply
    } catch (error) {
      const message = errorText(error)
      if (!state.isAuthenticated) state.userEmail = ''
      if (!isQuietAuthFailure(message)) deps.showStatus(`Failed to check auth status: ${message}`, 'error')
      throw error
    }
  }

  async function openDefaultMailbox(options: LoadOptions & { forceAccessCheck?: boolean } = {}): Promise<unknown> {
    if (deps.checkProductAccess && !(await deps.checkProductAccess(!!options.forceAccessCheck))) {
      throw new Error('Your Corvella account was deleted. This device has been signed out.')
    }
    const target = resolveDefaultMailboxId(state.defaultMailboxId, state.accounts)
    if (!target) throw new Error('Add an inbox first.')
    if (target === ALL_INBOXES_MAILBOX_ID && deps.openAllInboxes) return deps.openAllInboxes('inbox', { force: options.force })
    const inbox = state.accounts.find((account) => account.id === target) ?? activeInbox()
    if (!inbox) throw new Error('Add an inbox first.')
    const opened = await sessions.openAccountSession(inbox.id)
    // Owns the view like any navigation: a newer load keeps its flag and its rows.
    const key = mailboxViewKey({ scope: 'account', activeAccountId: opened.id, folder: 'inbox' })
    beginViewKey(key)
    const generation = beginViewLoad()
    const current = () => generation === viewLoadGeneration
    state.loading = true
    try {
      return await loadInboxFolder(opened, 'inbox', { preferCache: true, skipNetworkIfFresh: true, ...options, current })
    } finally {
      if (current()) {
        endViewKey(key)
        state.loading = false
      }
    }
  }

  function preloadStartupMailbox(): Promise<Record<string, unknown> | null> {
    if (!state.isAuthenticated) return Promise.resolve(null)
    // The folders are those of the active inbox, under the keys its views read:
    // a second inbox never takes the first one's snapshots or counts.
    const inboxId = state.activeAccountId
    if (runningPreload && runningPreloadInbox === inboxId) return runningPreload
    const generation = ++preloadGeneration
    const keyOf = (folder: string) => contextFolder({ scope: 'account', activeAccountId: inboxId, folder })
    const folderOf = (key: string) => parseContextFolder(key).folder
    state.startupPreloading = true
    state.startupPreloadCompletedFolders = 0
    state.startupPreloadTotalFolders = MAIL_FOLDERS.length
    state.startupPreloadMessage = 'Loading your email folders...'
    const run = (async () => {
      try {
        const results = await deps.service().preloadCommonFolders({
          folders: MAIL_FOLDERS.map(keyOf),
          maxResults: 25,
          onProgress: (progress) => {
            if (generation !== preloadGeneration || state.activeAccountId !== inboxId) return
            const folder = folderOf(String(progress.folder))
            const total = Number(progress.totalFolders) || MAIL_FOLDERS.length
            if (progress.status === 'starting') {
              state.startupPreloadMessage = `Loading ${folderTitle(folder)} (${state.startupPreloadCompletedFolders + 1}/${total})...`
            } else if (progress.status === 'completed') {
              estimateFrom(folder, progress as { resultSizeEstimate?: number })
              state.startupPreloadCompletedFolders = Number(progress.completedFolders) || 0
              state.startupPreloadMessage =
                state.startupPreloadCompletedFolders >= total ? 'Opening your mailbox...' : `Loaded ${folderTitle(folder)}. Continuing...`
            }
          },
        })
        const byFolder: Record<string, unknown> = {}
        for (const [key, result] of Object.entries(results ?? {})) byFolder[folderOf(key)] = result
        const inbox = state.accounts.find((account) => account.id === inboxId)
        if (inbox && deps.reloadInboxSnapshot) {
          await Promise.all(MAIL_FOLDERS.map((folder) => deps.reloadInboxSnapshot!(inbox, folder).catch(() => null)))
        }
        return byFolder
      } finally {
        if (generation === preloadGeneration) {
          resetPreloadProgress()
          runningPreload = null
          runningPreloadInbox = null
        }
      }
    })()
    runningPreload = run
    runningPreloadInbox = inboxId
    return run
  }

  async function loadProfile(): Promise<MailProfile> {
    try {
      const profile = await deps.service().loadProfile()
      state.userProfile = profile
      if (profile?.email) {
        state.userEmail = profile.email
        deps.storage?.setItem(USER_EMAIL_STORAGE_KEY, profile.email)
      }
      return profile
    } catch (error) {
      deps.showStatus(`Failed to load profile: ${errorText(error)}`, 'error')
      throw error
    }
  }

  function refreshFolderCounts(): Promise<MailLabel[]> {
    runningCounts ??= deps
      .service()
      .loadLabels()
      .then((labels) => {
        countsFromLabels(labels)
        return labels
      })
      .finally(() => {
        runningCounts = null
      })
    return runningCounts
  }

  async function loadLabels(): Promise<MailLabel[]> {
    try {
      return await refreshFolderCounts()
    } catch (error) {
      deps.showStatus(`Failed to load labels: ${errorText(error)}`, 'error')
      throw error
    }
  }

  return {
    checkAuthStatus,
    openDefaultMailbox,
    bootstrapMailbox,
    preloadStartupMailbox,
    loadProfile,
    loadLabels,
    refreshFolderCounts,
    resetMailboxLoadingState,
    resetMailboxView,
    stopPreload,
    applyMailboxReply,
    fetchInboxMailbox,
    loadInboxFolder,
    loadActiveInboxFolder,
    showMailbox,
    beginViewLoad,
    currentViewLoad,
    ownsViewLoad,
    beginViewKey,
    endViewKey,
  }
}

export type MailboxLoading = ReturnType<typeof createMailboxLoading>
