// The one store of all mail state. Views read it and change it only through
// its actions. Sections: state, getters, status and layout actions; the
// mailbox, compose, calendar and account actions join as their own sections.
import { defineStore } from 'pinia'
import { computed, reactive, toRefs } from 'vue'
import { announceToScreenReader } from '../accessibility/announcer'
import type { ProductAccountSession } from './credentials'
import { formatDate, getSenderEmail, getSenderName } from './mailboxService'
import {
  ALL_INBOXES_MAILBOX_ID,
  createComposeDraft,
  emptyFolderCounts,
  mailboxViewKey,
  messageKey,
  type ComposeDraft,
  type FolderCounts,
  type InboxAccount,
  type MailboxScope,
  type MailMessage,
  type MailProfile,
} from './records'

// ---------------------------------------------------------------- state

export type StatusTone = 'info' | 'success' | 'warning' | 'error'
export type MailboxListTab = 'messages' | 'all_files'

export const STATUS_CLEAR_MS = 5_000
export const ERROR_STATUS_CLEAR_MS = 8_000

export interface EmailState {
  isAuthenticated: boolean
  userEmail: string
  userProfile: MailProfile | null
  provider: string
  accounts: InboxAccount[]
  activeAccountId: string | null
  defaultMailboxId: string | null
  defaultSendFromMailboxId: string | null
  calendarSyncEnabled: boolean
  calendarTargetAccountId: string | null
  calendarTargetId: string | null
  googleCalendarTargetId: string | null
  graphCalendarTargetId: string | null
  icloudCalendarTargetId: string | null
  calendarTargetsByAccount: Record<string, string>
  calendarInviteSourceAccountIdsByDestination: Record<string, string[]>
  switchingMailboxId: string | null
  loadedMailboxKey: string | null
  pendingMailboxKey: string | null
  showAddInboxModal: boolean
  addInboxInitialProviderId: string | null
  addInboxAutoLaunchOAuth: boolean
  corvellaAccount: ProductAccountSession | null
  corvellaAccountLocked: boolean
  corvellaAccountAuthLoading: boolean
  corvellaAccountGateRequired: boolean
  corvellaAccountOnboardingMode: 'register' | 'login'
  showCorvellaAccountOnboarding: boolean
  corvellaEmailVerificationPending: { email: string; message: string } | null
  currentFolder: string
  mailboxScope: MailboxScope
  selectedMessageId: string | null
  selectedMessageAccountId: string | null
  selectedMessagePreview: MailMessage | null
  allInboxesCurrentPage: number
  allInboxesPageSize: number
  isComposing: boolean
  searchQuery: string
  searchResults: MailMessage[]
  searchCurrentPage: number
  searchPageSize: number
  searchResultSizeEstimate: number
  folderEstimates: FolderCounts
  loading: boolean
  refreshing: boolean
  startupPreloading: boolean
  startupPreloadMessage: string
  startupPreloadCompletedFolders: number
  startupPreloadTotalFolders: number
  error: string | null
  statusMessage: string
  statusTone: StatusTone
  showSidebar: boolean
  showMessageDetail: boolean
  mailboxListTab: MailboxListTab
  attachmentInventoryHydrating: boolean
  currentDraft: ComposeDraft
}

// Also the values a lock or a purge returns the store to.
export function createEmailState(): EmailState {
  return {
    isAuthenticated: false,
    userEmail: '',
    userProfile: null,
    provider: 'gmail',
    accounts: [],
    activeAccountId: null,
    defaultMailboxId: null,
    defaultSendFromMailboxId: null,
    calendarSyncEnabled: false,
    calendarTargetAccountId: null,
    calendarTargetId: null,
    googleCalendarTargetId: null,
    graphCalendarTargetId: null,
    icloudCalendarTargetId: null,
    calendarTargetsByAccount: {},
    calendarInviteSourceAccountIdsByDestination: {},
    switchingMailboxId: null,
    loadedMailboxKey: null,
    pendingMailboxKey: null,
    showAddInboxModal: false,
    addInboxInitialProviderId: null,
    addInboxAutoLaunchOAuth: false,
    corvellaAccount: null,
    corvellaAccountLocked: false,
    corvellaAccountAuthLoading: false,
    corvellaAccountGateRequired: false,
    corvellaAccountOnboardingMode: 'register',
    showCorvellaAccountOnboarding: false,
    corvellaEmailVerificationPending: null,
    currentFolder: 'inbox',
    mailboxScope: 'account',
    selectedMessageId: null,
    selectedMessageAccountId: null,
    selectedMessagePreview: null,
    allInboxesCurrentPage: 1,
    allInboxesPageSize: 25,
    isComposing: false,
    searchQuery: '',
    searchResults: [],
    searchCurrentPage: 1,
    searchPageSize: 25,
    searchResultSizeEstimate: 0,
    folderEstimates: emptyFolderCounts(),
    loading: false,
    refreshing: false,
    startupPreloading: false,
    startupPreloadMessage: '',
    startupPreloadCompletedFolders: 0,
    startupPreloadTotalFolders: 0,
    error: null,
    statusMessage: '',
    statusTone: 'info',
    showSidebar: true,
    showMessageDetail: false,
    mailboxListTab: 'messages',
    attachmentInventoryHydrating: false,
    currentDraft: createComposeDraft(),
  }
}

// ---------------------------------------------------------------- pure derivations

export function resolveDefaultMailboxId(defaultId: string | null, accounts: readonly InboxAccount[]): string | null {
  if (accounts.length === 0) return null
  if (defaultId === ALL_INBOXES_MAILBOX_ID) return ALL_INBOXES_MAILBOX_ID
  if (defaultId && accounts.some((account) => account.id === defaultId)) return defaultId
  return accounts[0]!.id
}

export function resolveSendFromMailboxId(sendFromId: string | null, accounts: readonly InboxAccount[]): string | null {
  if (sendFromId && accounts.some((account) => account.id === sendFromId)) return sendFromId
  return accounts[0]?.id ?? null
}

export interface OpenMessageSources {
  selectedMessageId: string | null
  selectedMessageAccountId: string | null
  accounts: readonly InboxAccount[]
  // In the order they are tried: the service's message, the preview, then the rows.
  candidates: readonly (MailMessage | null | undefined)[]
}

export function resolveOpenMessage(sources: OpenMessageSources): MailMessage | null {
  const { selectedMessageId: id, selectedMessageAccountId: accountId } = sources
  if (!id) return null
  const found = sources.candidates.find(
    (candidate): candidate is MailMessage =>
      !!candidate &&
      candidate.id === id &&
      (!accountId || !candidate.mailbox_account_id || candidate.mailbox_account_id === accountId),
  )
  if (!found) return null
  if (!accountId || found.mailbox_account_id) return found
  const inbox = sources.accounts.find((account) => account.id === accountId)
  return {
    ...found,
    mailbox_account_id: accountId,
    ...(inbox
      ? { mailbox_account_email: inbox.userEmail, mailbox_account_provider: inbox.provider }
      : {}),
  }
}

// ---------------------------------------------------------------- store

export const useEmailStore = defineStore('email', () => {
  const state = reactive(createEmailState()) as EmailState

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
  }

  return {
    ...toRefs(state),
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
