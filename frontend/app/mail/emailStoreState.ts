// The email store's state, its types and the pure helpers its slices share. The
// slices (navigation, loading, sessions, ...) import this module; the store
// imports the slices; nothing here imports the store.
import type { ProductAccountSession } from './credentials'
import {
  ALL_INBOXES_MAILBOX_ID,
  createComposeDraft,
  emptyFolderCounts,
  type ComposeDraft,
  type FolderCounts,
  type InboxAccount,
  type MailboxScope,
  type MailLabel,
  type MailMessage,
  type MailProfile,
} from './records'

// ---------------------------------------------------------------- state

// The server's count of unread mail in the INBOX, when the folder list carries one.
export function inboxUnreadOf(labels: readonly MailLabel[] | null | undefined): number | null {
  const inbox = labels?.find((label) => label.id.toUpperCase() === 'INBOX')
  const unread = inbox?.messagesUnread
  return typeof unread === 'number' && unread >= 0 ? unread : null
}

export function rememberInboxUnread(state: Pick<EmailState, 'inboxUnread'>, inboxId: string | null, labels: readonly MailLabel[] | null | undefined): void {
  const unread = inboxUnreadOf(labels)
  if (inboxId && unread !== null) state.inboxUnread = { ...state.inboxUnread, [inboxId]: unread }
}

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
  corvellaAccountOnboardingMode: 'register' | 'login' | 'complete'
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
  // Unread mail in each inbox's own INBOX: the server's count, kept in step with
  // what is read or marked unread here.
  inboxUnread: Record<string, number>
  loading: boolean
  // Why the shown view's last load failed; empty while none did.
  mailboxLoadError: string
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
    inboxUnread: {},
    loading: false,
    mailboxLoadError: '',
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

export interface PagedRows {
  rows: MailMessage[]
  currentPage: number
  totalPages: number
  hasMoreMessages: boolean
  totalMessagesEstimate: number
}

// Local paging over a list that is held whole (All Inboxes and its search).
export function pageLocally(all: readonly MailMessage[], page: number, pageSize: number, estimate: number): PagedRows {
  const size = Math.max(1, Math.floor(pageSize) || 0)
  const totalPages = Math.max(1, Math.ceil(all.length / size))
  return {
    rows: all.slice((page - 1) * size, page * size),
    currentPage: page,
    totalPages,
    hasMoreMessages: page < totalPages,
    totalMessagesEstimate: Math.max(estimate, all.length),
  }
}

export function sortTime(message: MailMessage): number {
  const time = Date.parse(message.timestamp || message.date)
  return Number.isNaN(time) ? 0 : time
}

export function newestFirst(rows: readonly MailMessage[]): MailMessage[] {
  return [...rows].sort((a, b) => sortTime(b) - sortTime(a))
}

// ---------------------------------------------------------------- back-end wiring

// What the session and loading actions reach outside the store; tests swap it.

// What a navigation action answers: the rows now shown and how the list goes on.
export interface ListingAnswer {
  messages: MailMessage[]
  nextPageToken: string | null
  resultSizeEstimate: number
  profile?: MailProfile | null
  labels?: MailLabel[]
}
