// Connected inboxes and their back-end mail sessions: the list, its order,
// the active inbox and the calls that keep it in line with the back end.
import type { EmailState, StatusTone } from './emailStoreState'
import type { InboxRegistryRecord } from './inboxRegistry'
import { inboxCallOptions, inboxToken as fetchInboxToken, renewInboxToken, type InboxTokenDeps } from './inboxToken'
import { ALL_INBOXES_MAILBOX_ID, inboxAccountId, type InboxAccount, type MailboxSnapshot } from './records'

export const USER_EMAIL_STORAGE_KEY = 'corvella_user_email'

export interface ApiOptions {
  method?: string
  authToken?: string | null
  // Renews the session of the inbox whose token the call carries, after a 401.
  renewAuth?: (expired: string) => Promise<string | null>
  // Waits for the back end however long it works (a send).
  noTimeout?: boolean
  body?: string
  headers?: Record<string, string>
}

export interface SessionDeps {
  state: EmailState
  api: <T>(path: string, options?: ApiOptions) => Promise<T>
  registry: {
    load(): Promise<InboxRegistryRecord>
    save(record: InboxRegistryRecord): Promise<void>
    clear(): Promise<void>
  }
  auth: {
    getMailToken(): string | null
    setMailToken(token: string | null): void
    setMailProvider(provider: string): void
    clearMailAuth(): void
  }
  storage: Pick<Storage, 'setItem' | 'removeItem'> | null
  showStatus(message: string, tone?: StatusTone): void
  // View resets and loading belong to the mailbox-loading section.
  resetMailboxView(folder: string, pageSize?: number): void
  // Shows the given mailbox, or fetches the active inbox's folder without one.
  showMailbox(folder: string, mailbox: MailboxSnapshot | null | undefined): Promise<boolean>
  forgetInbox(inboxId: string): void
  startPreload(): Promise<unknown>
  // Drops the running preload and its progress, leaving the view as it is.
  stopPreload(): void
  // Attaches the product account of a newly signed-in address, or asks for one.
  decideAccountOnboarding?: (email: string) => Promise<unknown>
  now?: () => string
}

export interface ServerSession {
  user_email?: string
  provider?: string
  session_id?: string
  is_active?: boolean
  updated_at?: string
}

export interface AccountsReply {
  accounts?: ServerSession[]
  active_session_id?: string | null
}

export interface SwitchReply {
  token?: string
  user_email?: string
  provider?: string
  session_id?: string
  mailbox?: MailboxSnapshot | null
}

export interface SyncOptions {
  activeSessionId?: string | null
  authToken?: string | null
}

export type AccountSync = 'blocking' | 'background'

export function sortByDisplayOrder(accounts: readonly InboxAccount[]): InboxAccount[] {
  return accounts
    .map((account, position) => ({ account, position, order: Number.isFinite(account.displayOrder) ? account.displayOrder : position }))
    .sort((a, b) => a.order - b.order || a.position - b.position)
    .map(({ account }, index) => ({ ...account, displayOrder: index }))
}

export function nextDisplayOrder(accounts: readonly InboxAccount[]): number {
  return accounts.length === 0 ? 0 : Math.max(...accounts.map((account) => account.displayOrder)) + 1
}

function needingSignIn(account: InboxAccount): InboxAccount {
  const copy = { ...account }
  delete copy.token
  delete copy.sessionId
  return copy
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error)
}

function accountsPath(sessionId: string): string {
  return `/sidecar/auth/accounts/${encodeURIComponent(sessionId)}`
}

export function createSessionActions(deps: SessionDeps) {
  const { state } = deps
  const now = deps.now ?? (() => new Date().toISOString())

  function applyCredentials(account: InboxAccount | null, token?: string | null): void {
    if (!account) {
      deps.auth.clearMailAuth()
      deps.storage?.removeItem(USER_EMAIL_STORAGE_KEY)
      return
    }
    const chosen = token ?? account.token
    if (chosen) deps.auth.setMailToken(chosen)
    deps.auth.setMailProvider(account.provider)
    deps.storage?.setItem(USER_EMAIL_STORAGE_KEY, account.userEmail)
  }

  function registryRecord(): InboxRegistryRecord {
    state.accounts = sortByDisplayOrder(state.accounts)
    const ids = new Set(state.accounts.map((account) => account.id))
    const first = state.accounts[0]?.id ?? null
    if (!state.activeAccountId || !ids.has(state.activeAccountId)) state.activeAccountId = first
    if (state.defaultMailboxId === ALL_INBOXES_MAILBOX_ID) {
      if (!first) state.defaultMailboxId = null
    } else if (!state.defaultMailboxId || !ids.has(state.defaultMailboxId)) {
      state.defaultMailboxId = first
    }
    if (state.defaultSendFromMailboxId && !ids.has(state.defaultSendFromMailboxId)) state.defaultSendFromMailboxId = null
    state.calendarTargetsByAccount = Object.fromEntries(
      Object.entries(state.calendarTargetsByAccount).filter(([id]) => ids.has(id)),
    )
    state.calendarInviteSourceAccountIdsByDestination = Object.fromEntries(
      Object.entries(state.calendarInviteSourceAccountIdsByDestination)
        .filter(([destination]) => ids.has(destination))
        .map(([destination, sources]) => [destination, sources.filter((id) => ids.has(id))] as const)
        .filter(([, sources]) => sources.length > 0),
    )
    return {
      activeAccountId: state.activeAccountId,
      defaultMailboxId: state.defaultMailboxId,
      defaultSendFromMailboxId: state.defaultSendFromMailboxId,
      accounts: state.accounts.map((account) => ({ ...account })),
      calendarSyncEnabled: state.calendarSyncEnabled,
      calendarTargetAccountId: state.calendarTargetAccountId,
      calendarTargetId: state.calendarTargetId,
      googleCalendarTargetId: state.googleCalendarTargetId,
      graphCalendarTargetId: state.graphCalendarTargetId,
      icloudCalendarTargetId: state.icloudCalendarTargetId,
      calendarTargetsByAccount: { ...state.calendarTargetsByAccount },
      calendarInviteSourceAccountIdsByDestination: { ...state.calendarInviteSourceAccountIdsByDestination },
      calendarInviteSourceAccountIds: [],
    }
  }

  function persistInboxAccounts(): Promise<void> {
    return deps.registry.save(registryRecord())
  }

  function persistInBackground(): void {
    void persistInboxAccounts().catch(() => {})
  }

  function upsertAccount(
    token: string | null | undefined,
    email: string,
    provider: string,
    sessionId: string | null | undefined,
    { activate = false } = {},
  ): InboxAccount {
    const id = inboxAccountId(provider, email)
    const stored = state.accounts.find((account) => account.id === id)
    const record: InboxAccount = {
      id,
      userEmail: email.trim(),
      provider,
      addedAt: stored?.addedAt ?? now(),
      lastUsedAt: now(),
      displayOrder: stored?.displayOrder ?? nextDisplayOrder(state.accounts),
    }
    const keptToken = typeof token === 'string' ? token : stored?.token
    if (keptToken) record.token = keptToken
    const keptSession = sessionId || stored?.sessionId
    if (keptSession) record.sessionId = keptSession
    state.accounts = sortByDisplayOrder(
      stored ? state.accounts.map((account) => (account.id === id ? record : account)) : [...state.accounts, record],
    )
    if (activate || !state.activeAccountId) state.activeAccountId = id
    persistInBackground()
    return state.accounts.find((account) => account.id === id)!
  }

  function activateAccount(account: InboxAccount | null, token?: string | null): void {
    if (!account) {
      state.isAuthenticated = false
      state.userEmail = ''
      state.userProfile = null
      state.provider = 'gmail'
      state.activeAccountId = null
      state.defaultMailboxId = null
      state.defaultSendFromMailboxId = null
      applyCredentials(null)
      return
    }
    state.isAuthenticated = true
    state.userEmail = account.userEmail
    state.provider = account.provider
    state.activeAccountId = account.id
    applyCredentials(account, token)
  }

  async function syncConnectedAccounts(reply: AccountsReply, options: SyncOptions = {}): Promise<InboxAccount | null> {
    // The inbox active here stays active unless the caller names the session it
    // just opened: the back end's own mark may lag behind (or run ahead of) ours.
    const previousSession = state.accounts.find((account) => account.id === state.activeAccountId)?.sessionId ?? null
    const listed = (sessionId: string | null) => !!sessionId && (reply.accounts ?? []).some((entry) => entry.session_id === sessionId)
    const named = options.activeSessionId || null
    const activeSession = named || (listed(previousSession) ? previousSession : null) || reply.active_session_id || null
    const token = 'authToken' in options ? options.authToken : deps.auth.getMailToken()
    const entries = (reply.accounts ?? []).filter((entry) => entry.user_email && entry.provider)
    const stored = state.accounts
    if (entries.length === 0 && stored.length > 0) {
      // A fresh or reset back end knows no sessions; the saved inboxes stay and
      // must sign in again, so their stale sessions and tokens are dropped. A
      // session the caller just opened is kept.
      const keep = (account: InboxAccount) => !!activeSession && account.sessionId === activeSession
      state.accounts = sortByDisplayOrder(stored.map((account) => (keep(account) ? account : needingSignIn(account))))
      const still = state.accounts.find((account) => account.id === state.activeAccountId && keep(account)) ?? null
      if (!still) state.isAuthenticated = false
      await persistInboxAccounts()
      return still
    }
    let order = nextDisplayOrder(stored)
    const previousActive = state.activeAccountId
    const activeEntry =
      (activeSession ? entries.find((entry) => entry.session_id === activeSession) : undefined) ??
      (activeSession ? undefined : entries.find((entry) => entry.is_active === true))
    const activeId = activeEntry ? inboxAccountId(activeEntry.provider!, activeEntry.user_email!) : null
    // The mail token is one inbox's: the one active here, or the session the caller names with it.
    const tokenOwner = named ? activeId : previousActive
    const synced = entries.map((entry): InboxAccount => {
      const id = inboxAccountId(entry.provider!, entry.user_email!)
      const known = stored.find((account) => account.id === id)
      const active = id === activeId
      const addedAt = known?.addedAt ?? entry.updated_at ?? now()
      const record: InboxAccount = {
        id,
        userEmail: entry.user_email!.trim(),
        provider: entry.provider!,
        addedAt,
        lastUsedAt: active ? now() : (known?.lastUsedAt ?? entry.updated_at ?? addedAt),
        displayOrder: known?.displayOrder ?? order++,
      }
      const kept = active && token && id === tokenOwner ? token : known?.token
      if (kept) record.token = kept
      if (entry.session_id) record.sessionId = entry.session_id
      return record
    })
    state.accounts = sortByDisplayOrder(synced)
    const chosen =
      state.accounts.find((account) => account.id === activeId) ??
      state.accounts.find((account) => account.id === previousActive) ??
      state.accounts[0] ??
      null
    state.activeAccountId = chosen?.id ?? null
    await persistInboxAccounts()
    return chosen
  }

  async function fetchConnectedAccounts(): Promise<AccountsReply> {
    return deps.api<AccountsReply>('/sidecar/auth/accounts')
  }

  async function restorePersistedInboxAccounts(): Promise<InboxAccount | null> {
    return syncConnectedAccounts(await fetchConnectedAccounts())
  }

  async function hydrateStoredAccounts(): Promise<InboxAccount | null> {
    const record = await deps.registry.load()
    const accounts = sortByDisplayOrder(record.accounts)
    const ids = new Set(accounts.map((account) => account.id))
    const first = accounts[0]?.id ?? null
    const named = (id: string | null) => (id && ids.has(id) ? id : null)
    const trimmed = (value: string | null) => value?.trim() || null
    state.accounts = accounts
    state.activeAccountId = named(record.activeAccountId) ?? first
    state.defaultMailboxId =
      record.defaultMailboxId === ALL_INBOXES_MAILBOX_ID && first ? ALL_INBOXES_MAILBOX_ID : (named(record.defaultMailboxId) ?? first)
    state.defaultSendFromMailboxId = named(record.defaultSendFromMailboxId)
    state.calendarSyncEnabled = record.calendarSyncEnabled
    state.calendarTargetAccountId = named(trimmed(record.calendarTargetAccountId))
    state.calendarTargetId = trimmed(record.calendarTargetId)
    state.googleCalendarTargetId = trimmed(record.googleCalendarTargetId)
    state.graphCalendarTargetId = trimmed(record.graphCalendarTargetId)
    state.icloudCalendarTargetId = trimmed(record.icloudCalendarTargetId)
    state.calendarTargetsByAccount = Object.fromEntries(
      Object.entries(record.calendarTargetsByAccount).filter(([id]) => ids.has(id)),
    )
    state.calendarInviteSourceAccountIdsByDestination = Object.fromEntries(
      Object.entries(record.calendarInviteSourceAccountIdsByDestination)
        .filter(([destination]) => ids.has(destination))
        .map(([destination, sources]) => [destination, sources.filter((id) => ids.has(id))] as const)
        .filter(([, sources]) => sources.length > 0),
    )
    return state.accounts.find((account) => account.id === state.activeAccountId) ?? null
  }

  async function switchSession(sessionId: string, folder: string | null): Promise<SwitchReply> {
    const params = new URLSearchParams(
      folder === null
        ? { include_mailbox: 'false' }
        : {
            include_mailbox: 'true',
            folder,
            max_results: '25',
            include_profile: 'true',
            include_labels: 'true',
            include_folder_previews: 'false',
          },
    )
    // Only the target's own token opens it: another inbox's cannot. One it does
    // not hold yet comes from its own session's restore, through the device cookie.
    const inbox = state.accounts.find((account) => account.sessionId === sessionId)
    const own = inbox ? await inboxRequest(inbox.id) : { authToken: null }
    return deps.api<SwitchReply>(`/sidecar/auth/switch/${encodeURIComponent(sessionId)}?${params}`, {
      method: 'POST',
      ...own,
    })
  }

  async function openAccountSession(inboxId: string): Promise<InboxAccount> {
    const inbox = state.accounts.find((account) => account.id === inboxId)
    if (!inbox) throw new Error('That inbox is no longer available.')
    if (inbox.token && (!inbox.sessionId || deps.auth.getMailToken())) {
      const updated = upsertAccount(inbox.token, inbox.userEmail, inbox.provider, inbox.sessionId, { activate: true })
      activateAccount(updated, inbox.token)
      return updated
    }
    if (!inbox.sessionId) throw new Error('That inbox is missing its session. Reconnect it and try again.')
    try {
      const reply = await switchSession(inbox.sessionId, null)
      // The token held now is another inbox's: without its own, this one cannot open.
      const token = reply.token
      if (!token) throw new Error('That inbox is missing its session. Reconnect it and try again.')
      const updated = upsertAccount(
        token,
        reply.user_email || inbox.userEmail,
        reply.provider || inbox.provider,
        reply.session_id || inbox.sessionId,
        { activate: true },
      )
      activateAccount(updated, token)
      return updated
    } catch (error) {
      if (!inbox.token) throw error
      const updated = upsertAccount(inbox.token, inbox.userEmail, inbox.provider, inbox.sessionId, { activate: true })
      activateAccount(updated, inbox.token)
      return updated
    }
  }

  // Calls on one inbox's behalf (a row of it in All Inboxes, a send from it):
  // its own token and its own renewal; the active inbox never changes.
  const tokenDeps: InboxTokenDeps = {
    state,
    api: deps.api,
    getMailToken: () => deps.auth.getMailToken(),
    setMailToken: (token) => deps.auth.setMailToken(token),
  }
  function inboxToken(inboxId: string): Promise<string> {
    return fetchInboxToken(tokenDeps, inboxId)
  }
  function inboxRequest(inboxId: string): Promise<Pick<ApiOptions, 'authToken' | 'renewAuth'>> {
    return inboxCallOptions(tokenDeps, inboxId)
  }
  function renewInboxSession(inboxId: string, expired: string | null = null): Promise<string> {
    return renewInboxToken(tokenDeps, inboxId, expired)
  }

  async function tryRestorePersistedMailboxSession(): Promise<boolean> {
    if (state.isAuthenticated) return true
    const ordered = sortByDisplayOrder(state.accounts)
    const candidate =
      ordered.find((account) => account.id === state.activeAccountId) ??
      ordered.find((account) => account.sessionId || account.token)
    if (!candidate) return false
    try {
      await openAccountSession(candidate.id)
      return state.isAuthenticated
    } catch (error) {
      console.warn('[Corvella] Failed to restore persisted mailbox session:', errorText(error))
      return false
    }
  }

  function preloadInBackground(): void {
    void Promise.resolve()
      .then(() => deps.startPreload())
      .catch((error: unknown) => deps.showStatus(`Mailbox preload incomplete: ${errorText(error)}`, 'warning'))
  }

  async function switchToAccountBySessionId(
    sessionId: string,
    {
      folder = 'inbox',
      preservePresentation = false,
      syncAccounts = true,
      preloadStartup = true,
    }: { folder?: string; preservePresentation?: boolean; syncAccounts?: boolean; preloadStartup?: boolean } = {},
  ): Promise<void> {
    const inbox = state.accounts.find((account) => account.sessionId === sessionId)
    const reply: SwitchReply = inbox?.token
      ? { user_email: inbox.userEmail, provider: inbox.provider, session_id: sessionId, token: inbox.token }
      : await switchSession(sessionId, folder)
    const active = state.accounts.find((account) => account.id === state.activeAccountId)
    const updated = upsertAccount(
      reply.token,
      reply.user_email || active?.userEmail || state.userEmail,
      reply.provider || 'gmail',
      reply.session_id || sessionId,
      { activate: true },
    )
    activateAccount(updated, reply.token)
    if (preservePresentation) deps.stopPreload()
    else deps.resetMailboxView(folder)
    if (syncAccounts) {
      try {
        const chosen = await syncConnectedAccounts(await fetchConnectedAccounts(), {
          activeSessionId: reply.session_id || sessionId,
          authToken: reply.token ?? deps.auth.getMailToken(),
        })
        if (chosen) activateAccount(chosen, reply.token)
      } catch {
        await persistInboxAccounts().catch(() => {})
      }
    }
    if (!(await deps.showMailbox(folder, reply.mailbox))) throw new Error('The selected inbox did not return mailbox data.')
    if (preloadStartup) preloadInBackground()
  }

  async function handleLoginSuccess(
    token: string,
    email: string,
    provider: string,
    sessionId: string,
    mailbox: MailboxSnapshot | null,
    folder = 'inbox',
    pageSize = 25,
    options: { connectedAccountSync?: AccountSync; promptCorvellaAccountOnboarding?: boolean } = {},
  ): Promise<void> {
    const addMode = state.showAddInboxModal
    const sync = options.connectedAccountSync ?? (addMode ? 'blocking' : 'background')
    const prompt = options.promptCorvellaAccountOnboarding ?? !addMode
    console.info('[Corvella][auth] Mailbox login succeeded', { email, provider, connectedAccountSync: sync, promptOnboarding: prompt })
    const updated = upsertAccount(token, email, provider, sessionId, { activate: true })
    activateAccount(updated, token)
    closeAddInboxModal()
    if (state.corvellaAccountLocked) {
      state.corvellaAccountLocked = false
      state.corvellaAccountGateRequired = false
    }
    deps.resetMailboxView(folder, mailbox?.pageSize || pageSize)
    void deps.showMailbox(folder, mailbox).catch(() => {})
    const syncing = fetchConnectedAccounts()
      .then((reply) => syncConnectedAccounts(reply, { activeSessionId: sessionId, authToken: token }))
      .then(() => undefined)
      .catch(() => persistInboxAccounts().catch(() => {}))
    if (sync === 'blocking') await syncing
    preloadInBackground()
    if (prompt && deps.decideAccountOnboarding) {
      void deps.decideAccountOnboarding(email).catch((error: unknown) => {
        console.warn('[Corvella] Corvella account onboarding check failed after mailbox sign-in:', errorText(error))
      })
    }
  }

  function removeFromList(inboxId: string): void {
    state.accounts = sortByDisplayOrder(state.accounts.filter((account) => account.id !== inboxId))
    deps.forgetInbox(inboxId)
  }

  function clearAllInboxes(): void {
    state.accounts = []
    activateAccount(null)
    void deps.registry.clear().catch(() => {})
  }

  async function moveToFirstRemaining(address: string, okStatus: () => void): Promise<void> {
    const next = state.accounts[0]
    if (!next?.sessionId) {
      clearAllInboxes()
      okStatus()
      return
    }
    state.activeAccountId = next.id
    await persistInboxAccounts().catch(() => {})
    try {
      await switchToAccountBySessionId(next.sessionId, { folder: 'inbox' })
      okStatus()
    } catch (error) {
      state.isAuthenticated = false
      state.userEmail = ''
      state.provider = 'gmail'
      deps.showStatus(`Removed ${address}, but could not switch to the next inbox: ${errorText(error)}`, 'warning')
      await persistInboxAccounts().catch(() => {})
    }
  }

  async function logout(): Promise<void> {
    const inbox = state.accounts.find((account) => account.id === state.activeAccountId)
    if (!inbox) {
      clearAllInboxes()
      deps.showStatus('Logged out', 'info')
      return
    }
    const address = inbox.userEmail || 'the current inbox'
    deps.forgetInbox(inbox.id)
    const last = state.accounts.length <= 1
    try {
      if (inbox.sessionId) {
        await deps.api(`${accountsPath(inbox.sessionId)}${last ? '?log_out=true' : ''}`, { method: 'DELETE' })
      } else {
        await deps.api('/sidecar/auth/logout', { method: 'POST' })
      }
    } catch {
      // The inbox leaves this device either way.
    }
    removeFromList(inbox.id)
    deps.resetMailboxView('inbox')
    deps.auth.clearMailAuth()
    if (state.accounts[0]?.sessionId) {
      await moveToFirstRemaining(address, () => deps.showStatus(`Removed ${address}.`, 'info'))
      return
    }
    clearAllInboxes()
    deps.showStatus('Logged out', 'info')
  }

  async function removeAccount(inboxId: string): Promise<void> {
    const inbox = state.accounts.find((account) => account.id === inboxId)
    if (!inbox) return
    const address = inbox.userEmail || 'the current inbox'
    let serverFailed = false
    if (inbox.sessionId) {
      try {
        await deps.api(accountsPath(inbox.sessionId), { method: 'DELETE' })
      } catch {
        serverFailed = true
      }
    }
    const wasActive = state.activeAccountId === inboxId
    removeFromList(inboxId)
    await persistInboxAccounts().catch(() => {})
    const status = () =>
      serverFailed
        ? deps.showStatus(`Removed ${address} from this device, but the server disconnect may need another try.`, 'warning')
        : deps.showStatus(`Removed ${address}.`, 'info')
    if (!wasActive) {
      status()
      return
    }
    deps.resetMailboxView('inbox')
    deps.auth.clearMailAuth()
    await moveToFirstRemaining(address, status)
  }

  function moveAccount(inboxId: string, direction: 'up' | 'down'): { account: InboxAccount; position: number; total: number } | null {
    const ordered = sortByDisplayOrder(state.accounts)
    const index = ordered.findIndex((account) => account.id === inboxId)
    const target = direction === 'up' ? index - 1 : index + 1
    if (index < 0 || target < 0 || target >= ordered.length) return null
    ;[ordered[index], ordered[target]] = [ordered[target]!, ordered[index]!]
    state.accounts = ordered.map((account, order) => ({ ...account, displayOrder: order }))
    persistInBackground()
    return { account: state.accounts[target]!, position: target + 1, total: ordered.length }
  }

  function setDefaultMailbox(id: string): string {
    if (id !== ALL_INBOXES_MAILBOX_ID && !state.accounts.some((account) => account.id === id)) {
      throw new Error('That inbox is no longer available.')
    }
    state.defaultMailboxId = id
    persistInBackground()
    return id
  }

  function setDefaultSendFromMailbox(id: string): string {
    if (!state.accounts.some((account) => account.id === id)) throw new Error('That inbox is no longer available.')
    state.defaultSendFromMailboxId = id
    persistInBackground()
    return id
  }

  function openAddInboxModal({ initialProviderId = '', autoLaunchOAuth = false } = {}): true {
    state.addInboxInitialProviderId = initialProviderId.trim() || null
    state.addInboxAutoLaunchOAuth = autoLaunchOAuth
    state.showAddInboxModal = true
    return true
  }

  function startAddInboxFlow(options: { initialProviderId?: string; autoLaunchOAuth?: boolean } = {}): { opened: true } {
    openAddInboxModal(options)
    return { opened: true }
  }

  function closeAddInboxModal(): void {
    state.showAddInboxModal = false
    state.addInboxInitialProviderId = null
    state.addInboxAutoLaunchOAuth = false
  }

  function lockMailboxAccess(): void {
    state.pendingMailboxKey = null
    state.switchingMailboxId = null
    state.loading = false
    deps.resetMailboxView('inbox')
    state.isAuthenticated = false
    state.userEmail = ''
    state.userProfile = null
    state.provider = 'gmail'
    closeAddInboxModal()
    state.showCorvellaAccountOnboarding = false
    state.corvellaAccountGateRequired = false
    state.corvellaEmailVerificationPending = null
    applyCredentials(null)
  }

  return {
    persistInboxAccounts,
    upsertAccount,
    activateAccount,
    syncConnectedAccounts,
    hydrateStoredAccounts,
    restorePersistedInboxAccounts,
    tryRestorePersistedMailboxSession,
    openAccountSession,
    inboxToken,
    inboxRequest,
    renewInboxSession,
    switchToAccountBySessionId,
    handleLoginSuccess,
    logout,
    removeAccount,
    moveAccount,
    setDefaultMailbox,
    setDefaultSendFromMailbox,
    openAddInboxModal,
    startAddInboxFlow,
    closeAddInboxModal,
    lockMailboxAccess,
  }
}

export type SessionActions = ReturnType<typeof createSessionActions>
