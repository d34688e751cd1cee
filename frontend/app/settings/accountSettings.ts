// The Account tab's rules and texts, apart from its view: the validity of its
// two forms, the product-account session it works on, the sentences of the
// inbox list, and the reload of the mailbox data.
import type { ProductAccountSession } from '~/mail/credentials'
import type { InboxAccount } from '~/mail/records'

export const ALL_INBOXES_ID = '__all_inboxes__'

const normalized = (text: string | null | undefined) => (text ?? '').trim().toLowerCase()

export function emailFormValid(form: { newEmail: string; password: string }, sessionEmail: string | null | undefined): boolean {
  const next = normalized(form.newEmail)
  return next !== '' && next.includes('@') && next !== normalized(sessionEmail) && form.password !== ''
}

export function passwordFormValid(form: { current: string; next: string; confirm: string }): boolean {
  return form.current !== '' && form.next.length >= 8 && form.confirm === form.next
}

export interface AccountAddressSources {
  session: ProductAccountSession | null
  userEmail: string | null | undefined
  activeAccount: InboxAccount | null | undefined
  accounts: readonly InboxAccount[]
}

export function accountAddress(sources: AccountAddressSources): string {
  return (
    sources.session?.account?.email ||
    sources.userEmail ||
    sources.activeAccount?.userEmail ||
    sources.accounts[0]?.userEmail ||
    ''
  )
}

export interface AccountSessionStore {
  readonly corvellaAccount: ProductAccountSession | null
  readonly corvellaAccountLocked: boolean
  setCorvellaAccountState(session: ProductAccountSession | null, options: { locked: boolean; required: boolean }): Promise<unknown>
  loginCorvellaAccountWithSso(options: { quiet: boolean }): Promise<unknown>
}

export interface AccountSessionSources {
  getAccountSession(): ProductAccountSession | null
  getMailToken(): string | null
}

// The stored session goes into the store first; without one, the mail session may
// sign in silently: nobody asked for it, so neither its failure nor its success is said.
export async function loadAccountSession(
  store: AccountSessionStore,
  sources: AccountSessionSources,
): Promise<ProductAccountSession | null> {
  const stored = sources.getAccountSession()
  if (!store.corvellaAccount && stored) {
    await store.setCorvellaAccountState(stored, { locked: store.corvellaAccountLocked, required: false })
  }
  if (!store.corvellaAccount && (sources.getMailToken() ?? '').trim() !== '') {
    try {
      await store.loginCorvellaAccountWithSso({ quiet: true })
    } catch {
      // Ignored: the forms still open, and saving does nothing without a session.
    }
  }
  return store.corvellaAccount ?? sources.getAccountSession()
}

// -------- connected inboxes

export function defaultMailboxStatus(choice: string, accounts: readonly InboxAccount[]): string {
  if (choice === ALL_INBOXES_ID) return 'Default mailbox set to All Inboxes.'
  const address = accounts.find((account) => account.id === choice)?.userEmail
  return `Default mailbox set to ${address || 'the selected inbox'}.`
}

export function senderStatus(choice: string, accounts: readonly InboxAccount[]): string {
  const address = accounts.find((account) => account.id === choice)?.userEmail
  return address ? `Default send-from mailbox set to ${address}.` : 'Default send-from mailbox updated.'
}

export const moveStatus = (moved: { account: InboxAccount; position: number; total: number }) =>
  `${moved.account.userEmail} moved to position ${moved.position} of ${moved.total}.`

export const moveUpLabel = (address: string) => `Move ${address} earlier in the mailbox list`
export const moveDownLabel = (address: string) => `Move ${address} later in the mailbox list`

export function removalConfirmation(inbox: InboxAccount, activeAccountId: string | null) {
  return {
    title: 'Remove this inbox?',
    description:
      inbox.id === activeAccountId
        ? 'Corvella will disconnect the current inbox and switch away if another inbox is available.'
        : `Corvella will disconnect ${inbox.userEmail}.`,
    confirmLabel: 'Remove inbox',
    cancelLabel: 'Keep inbox',
    priority: 'danger' as const,
  }
}

// -------- email preferences

export const autoRefreshLabel = (minutes: number) =>
  `Auto-refresh messages every ${minutes} minute${minutes > 1 ? 's' : ''}`

export const REFRESH_INTERVALS = [
  { value: 1, text: 'Every minute' },
  { value: 5, text: 'Every 5 minutes' },
  { value: 10, text: 'Every 10 minutes' },
] as const

// -------- account actions

export const RELOAD_CONFIRMATION = {
  title: 'Reload mailbox data?',
  description: 'Corvella will fetch fresh copies of your current mailbox data.',
  confirmLabel: 'Reload now',
  cancelLabel: 'Cancel',
  priority: 'danger' as const,
}

export const LOGOUT_CONFIRMATION = {
  title: 'Log out of Corvella?',
  description: 'You will return to the welcome page, but your saved inbox cache will stay on this device.',
  confirmLabel: 'Log out',
  cancelLabel: 'Stay signed in',
  priority: 'danger' as const,
}

export interface CacheReloadDeps {
  // Writes still queued go out before the clearing, so none of them brings old data back.
  flushPending(): Promise<unknown>
  clearStoredMail(): Promise<unknown>
  forgetHeldCopies(): void
  reload(): Promise<unknown>
}

// The button says it clears the cache: every inbox's stored mail goes, not only
// the current one's, and then the shown folder comes fresh from the server.
export async function clearCacheAndReload(deps: CacheReloadDeps): Promise<void> {
  await deps.flushPending()
  await deps.clearStoredMail()
  deps.forgetHeldCopies()
  await deps.reload()
}
