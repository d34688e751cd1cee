// The product account inside the email store: its session, sign-in (password or
// from the mail session), registration, onboarding, address and password
// changes, sign-out, the access checks that gate the mailboxes, and the wipe of
// everything this device keeps when the service says the account is gone.
import {
  accountErrorStatus,
  accountApi,
  type AccountApiClient,
} from '~/account/accountApi'
import { clearAttachmentResults } from '../reader/attachmentAiCache'
import { credentials, isValidAccountSession, type Credentials, type ProductAccountSession } from './credentials'
import { clearMergedSentContacts } from './composeContacts'
import { clearInviteResponses } from '../calendar/inviteResponses'
import type { EmailState, StatusTone } from './emailStoreState'
import { mailCache } from './mailCache'
import type { ApiOptions } from './sessions'
import { USER_EMAIL_STORAGE_KEY } from './sessions'

export const ACCESS_CHECK_MEMORY_MS = 15_000
export const ATTACH_ATTEMPTS_WITH_SESSION = 4
export const ATTACH_PAUSE_MS = 750
export const SIGN_IN_MAILBOX_RESTORE_MS = 10_000
export const SENT_CONTACTS_AFTER_ONBOARDING_MS = 10_000

export const ACCOUNT_REMOVED_TEXT =
  'Your Corvella account was removed on the backend, so this device was signed out and saved mailbox/account data was cleared.'
export const SIGN_IN_FIRST_TEXT = 'Sign in to Corvella first.'
export const SSO_NEEDS_MAIL_SESSION_TEXT = 'SSO is only available after your inbox finishes signing in on this device.'
export const DEFAULT_VERIFICATION_MESSAGE = 'Check your email for a verification code.'
// The service uses these only when it revokes a device or deletes an account.
export const REVOCATION_PHRASES = ['deleted from the admin dashboard', 'local data must be cleared', 'sign in again to continue']

export type AttachResult = 'attached' | 'missing' | 'failed'

export type ProductAccountClient = Pick<
  AccountApiClient,
  | 'appAuthMe'
  | 'appAuthLookup'
  | 'appAuthLogin'
  | 'appAuthLoginFromMailSession'
  | 'appAuthRegister'
  | 'appAuthCompleteOnboarding'
  | 'appAuthLogout'
  | 'appAuthChangeAssociatedEmail'
  | 'appAuthChangePassword'
  | 'appAuthSaveCalendarSettings'
>

export type AccountStateStore = Pick<
  Credentials,
  | 'getAccountSession'
  | 'setAccountSession'
  | 'clearAccountSession'
  | 'getStoredCorvellaAccountLocked'
  | 'getStoredCorvellaAccountRequired'
  | 'setAccountLocked'
  | 'setAccountGateRequired'
  | 'setOnboardingSkipped'
  | 'settled'
>

// What the product account reaches outside the store; tests hand in their own.
export interface ProductAccountServices {
  client: ProductAccountClient
  accountState: AccountStateStore
  // Both stores of the browser's mail cache, every inbox's entries.
  clearMailCache(): Promise<void>
  // The stored list of correspondents the composer suggests.
  clearStoredContacts(): void
  // The answers given to calendar invitations.
  clearInviteResponses(): void
  // The reader's kept summaries and transcripts of attachments, every inbox's.
  clearAttachmentResults(): void
  locale(): string | null
  timezone(): string | null
}

export interface ProductAccountDeps {
  state: EmailState
  api: <T>(path: string, options?: ApiOptions) => Promise<T>
  services: ProductAccountServices
  auth: { getMailToken(): string | null; clearMailAuth(): void }
  registry: { clear(): Promise<void> }
  storage: Pick<Storage, 'removeItem'> | null
  showStatus(message: string, tone?: StatusTone): void
  clearStatus(): void
  lockMailboxAccess(): void
  deactivateInbox(): void
  openDefaultMailbox(options: { preferCache: boolean; skipNetworkIfFresh: boolean }): Promise<unknown>
  // Per-inbox copies, All Inboxes copies, notification tracking and the correspondents in memory.
  forgetInboxData(): void
  scheduleSentContactsPipeline(delay: number): void
  // Picks a calendar destination for the active inbox when none is set.
  autoConnectCalendar?: (preferredAccountId: string | null) => Promise<unknown>
  now?: () => number
  sleep?: (ms: number) => Promise<void>
  console?: Pick<Console, 'info' | 'warn' | 'debug'>
}

// ---------------------------------------------------------------- texts

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message
  return typeof error === 'string' ? error : ''
}

// The message, or the detail of a JSON object it ends with ("HTTP 401: {...}").
export function accountErrorText(error: unknown): string {
  const message = messageOf(error).trim() || 'Request failed.'
  if (!message.endsWith('}')) return message
  for (let start = message.indexOf('{'); start >= 0; start = message.indexOf('{', start + 1)) {
    let parsed: unknown
    try {
      parsed = JSON.parse(message.slice(start))
    } catch {
      continue
    }
    const detail = (parsed as { detail?: unknown } | null)?.detail
    if (typeof detail === 'string' && detail.trim() !== '') return detail
    if (Array.isArray(detail) && detail.length > 0) {
      const text = detail
        .map((item) => (typeof item === 'string' ? item : typeof (item as { msg?: unknown })?.msg === 'string' ? (item as { msg: string }).msg : ''))
        .filter(Boolean)
        .join('; ')
      if (text) return text
    }
    return message
  }
  return message
}

const hasWord = (text: string, word: string) => new RegExp(`(?:^|\\W)${word}(?:\\W|$)`).test(text)

export function isRetryableAttachError(text: string, status: number | null = null): boolean {
  if (text.trim() === '') return true
  if (status !== null && [401, 502, 503, 504].includes(status)) return true
  if (['401', '502', '503', '504'].some((code) => hasWord(text, code))) return true
  if (['timed out', 'unreachable', 'network error'].some((part) => text.includes(part))) return true
  const lower = text.toLowerCase()
  return ['authentication required', 'invalid session', 'mail session issuance failed'].some((part) => lower.includes(part))
}

export function isNotFoundAnswer(text: string, status: number | null = null): boolean {
  return status === 404 || text.trim().toLowerCase() === 'not found' || text.includes(' 404') || hasWord(text, '404')
}

function isMissingAccountAnswer(text: string, status: number | null): boolean {
  const lower = text.toLowerCase()
  return (
    isNotFoundAnswer(text, status) ||
    ['create an account first', 'verify your email', 'no corvella account exists'].some((part) => lower.includes(part))
  )
}

function isUnauthorized(error: unknown, text: string): boolean {
  return accountErrorStatus(error) === 401 || hasWord(text, '401') || text.toLowerCase().includes('not authenticated')
}

export function isRevocation(text: string): boolean {
  const lower = text.toLowerCase()
  return hasWord(text, '401') && REVOCATION_PHRASES.some((phrase) => lower.includes(phrase))
}

function withLimit<T>(work: Promise<T>, ms: number, text: string): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | null = null
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(text)), ms)
  })
  work.catch(() => undefined)
  return Promise.race([work, limit]).finally(() => {
    if (timer !== null) clearTimeout(timer)
  })
}

// ---------------------------------------------------------------- actions

export function createProductAccountActions(deps: ProductAccountDeps) {
  const { state, services } = deps
  const now = deps.now ?? (() => Date.now())
  const sleep = deps.sleep ?? ((ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)))
  const out = deps.console ?? console

  let lastAccountCheck = 0
  let lastMailCheck = 0
  let accountCheck: Promise<void> | null = null
  let mailCheck: Promise<boolean> | null = null
  let backgroundAttach: Promise<AttachResult> | null = null

  const recent = (at: number) => at > 0 && now() - at < ACCESS_CHECK_MEMORY_MS
  const resetCheckTimes = () => {
    lastAccountCheck = 0
    lastMailCheck = 0
  }

  function activeInbox() {
    return state.accounts.find((account) => account.id === state.activeAccountId) ?? null
  }

  function defaultAddress(email?: string | null): string {
    return (email || activeInbox()?.userEmail || state.userEmail || '').trim().toLowerCase()
  }

  function mailboxContext() {
    const inbox = activeInbox()
    return {
      primaryMailboxEmail: inbox?.userEmail || state.userEmail || null,
      primaryMailboxProvider: inbox?.provider || state.provider || null,
      locale: services.locale(),
      timezone: services.timezone(),
      onboarding: { savedInboxCount: state.accounts.length, currentMailboxId: state.activeAccountId ?? null },
    }
  }

  function setGateRequired(required: boolean): void {
    state.corvellaAccountGateRequired = required
    services.accountState.setAccountGateRequired(required)
  }

  async function setCorvellaAccountState(
    session: ProductAccountSession | null,
    { locked = false, required = false }: { locked?: boolean; required?: boolean } = {},
  ): Promise<ProductAccountSession | null> {
    const kept = isValidAccountSession(session) ? session : null
    state.corvellaAccount = kept
    if (kept) services.accountState.setAccountSession(kept)
    else services.accountState.clearAccountSession()
    state.corvellaAccountLocked = locked
    services.accountState.setAccountLocked(locked)
    state.corvellaAccountGateRequired = required
    services.accountState.setAccountGateRequired(required)
    await services.accountState.settled()
    return state.corvellaAccount
  }

  function onboardingCompleted(session: ProductAccountSession): boolean {
    const onboarding = session.account?.onboarding
    return !!onboarding && typeof onboarding === 'object' && (onboarding as { completed?: unknown }).completed === true
  }

  async function hydrateCorvellaAccountState(): Promise<true> {
    const stored = services.accountState.getAccountSession()
    const locked = services.accountState.getStoredCorvellaAccountLocked()
    const required = services.accountState.getStoredCorvellaAccountRequired()
    if (stored?.token) {
      try {
        await setCorvellaAccountState(await services.client.appAuthMe(stored.token))
        lastAccountCheck = now()
      } catch (error) {
        const text = accountErrorText(error)
        if (accountErrorStatus(error) === 401) {
          await setCorvellaAccountState(null)
        } else {
          // Offline or a service in trouble says nothing about the session: it stays.
          out.warn('[Corvella] Could not verify the stored Corvella account session; keeping it for now:', text)
          await setCorvellaAccountState(stored)
        }
      }
    } else if (locked) {
      await setCorvellaAccountState(null, { locked: false, required: true })
    } else {
      await setCorvellaAccountState(null, { locked: false, required })
    }
    return true
  }

  function restoreMailboxAfterSignIn(): void {
    const restore = withLimit(
      Promise.resolve().then(() => deps.openDefaultMailbox({ preferCache: true, skipNetworkIfFresh: true })),
      SIGN_IN_MAILBOX_RESTORE_MS,
      'Mailbox restore timed out during sign-in',
    )
    void restore.catch((error: unknown) => {
      deps.showStatus(`Corvella sign-in succeeded, but mailbox restore was slow: ${accountErrorText(error)}`, 'warning')
    })
  }

  async function storeSignedInSession(session: ProductAccountSession): Promise<ProductAccountSession> {
    // An account just made in the dialog goes on to its details there: without that step
    // the service never hears that onboarding was completed.
    const askDetails = state.showCorvellaAccountOnboarding && state.corvellaAccountOnboardingMode === 'register' && !onboardingCompleted(session)
    state.corvellaEmailVerificationPending = null
    await setCorvellaAccountState(session)
    resetCheckTimes()
    out.info('[Corvella] Stored Corvella account session locally')
    services.accountState.setOnboardingSkipped(false)
    state.corvellaAccountOnboardingMode = askDetails ? 'complete' : 'register'
    state.showCorvellaAccountOnboarding = askDetails
    if (!state.isAuthenticated && state.accounts.length > 0) restoreMailboxAfterSignIn()
    if (state.accounts.length > 0 && deps.autoConnectCalendar) {
      void deps.autoConnectCalendar(state.activeAccountId).catch(() => {})
    }
    return session
  }

  const completeCorvellaAccountSignIn = (session: ProductAccountSession) => storeSignedInSession(session)

  async function attachFromMailSession(
    mailToken: string | null,
    email: string,
    { maxAttempts = 1, silent = false }: { maxAttempts?: number; silent?: boolean } = {},
  ): Promise<AttachResult> {
    if (!mailToken || !email) return 'missing'
    const attempts = Math.max(1, Math.floor(maxAttempts))
    for (let attempt = 1; ; attempt++) {
      try {
        const lookup = await services.client.appAuthLookup({ email })
        if (lookup?.exists === false) return 'missing'
        await storeSignedInSession(await services.client.appAuthLoginFromMailSession(mailToken))
        deps.showStatus('Signed in to Corvella.', 'success')
        return 'attached'
      } catch (error) {
        const text = accountErrorText(error)
        const status = accountErrorStatus(error)
        if (isMissingAccountAnswer(text, status)) return 'missing'
        out.warn('[Corvella] Automatic Corvella attach after mailbox sign-in failed', { attempt, maxAttempts: attempts, error: text })
        if (attempt < attempts && isRetryableAttachError(text, status)) {
          await sleep(ATTACH_PAUSE_MS * attempt)
          continue
        }
        if (!silent) deps.showStatus(`Corvella sign-in failed: ${text}`, 'error')
        return 'failed'
      }
    }
  }

  async function autoResolveCorvellaAccountOnboarding(
    email?: string | null,
    { authBearer, maxAttempts, silent = false }: { authBearer?: string | null; maxAttempts?: number; silent?: boolean } = {},
  ): Promise<AttachResult> {
    const token = authBearer?.trim() || deps.auth.getMailToken()
    const address = defaultAddress(email)
    if (!token || !address || state.corvellaAccount) return 'missing'
    const result = await attachFromMailSession(token, address, {
      maxAttempts: maxAttempts ?? (state.isAuthenticated ? ATTACH_ATTEMPTS_WITH_SESSION : 1),
      silent,
    })
    if (result === 'attached') {
      setGateRequired(false)
      state.showCorvellaAccountOnboarding = false
      state.corvellaAccountOnboardingMode = 'register'
    }
    return result
  }

  function attachExistingCorvellaAccountInBackground(email: string): Promise<AttachResult> {
    if (state.corvellaAccount) return Promise.resolve('attached')
    if (backgroundAttach) return backgroundAttach
    const address = String(email ?? '').trim().toLowerCase()
    backgroundAttach = attachFromMailSession(deps.auth.getMailToken(), address, { maxAttempts: ATTACH_ATTEMPTS_WITH_SESSION, silent: true })
      .then((result) => {
        if (result === 'attached') out.info('[Corvella][onboarding] Existing account attached in background')
        return result
      })
      .finally(() => {
        backgroundAttach = null
      })
    return backgroundAttach
  }

  async function openCorvellaAccountOnboarding({ required = false, email }: { required?: boolean; email?: string | null } = {}): Promise<void> {
    state.corvellaEmailVerificationPending = null
    setGateRequired(!!required)
    state.error = null
    state.corvellaAccountOnboardingMode = 'register'
    if (state.statusTone === 'error') deps.clearStatus()
    const address = defaultAddress(email)
    if (address) {
      try {
        const { exists } = await services.client.appAuthLookup({ email: address })
        if (exists) {
          if (state.isAuthenticated) {
            setGateRequired(false)
            void attachExistingCorvellaAccountInBackground(address)
            return
          }
          const token = deps.auth.getMailToken()
          const result = await attachFromMailSession(token, address, { maxAttempts: token ? ATTACH_ATTEMPTS_WITH_SESSION : 1 })
          if (result === 'attached') {
            out.info('[Corvella][onboarding] Existing account resolved without onboarding overlay')
            return
          }
          state.corvellaAccountOnboardingMode = 'login'
        } else {
          state.corvellaAccountOnboardingMode = 'register'
        }
      } catch (error) {
        out.warn('[Corvella][onboarding] Failed to determine onboarding mode', accountErrorText(error))
      }
    }
    out.info('[Corvella][onboarding] Opening Corvella account onboarding')
    state.showCorvellaAccountOnboarding = true
  }

  // After a mailbox sign-in: attach an account that exists, or ask for one.
  async function decideCorvellaAccountOnboarding(email: string | null | undefined, { required }: { required?: boolean } = {}): Promise<boolean> {
    const address = String(email ?? '').trim().toLowerCase()
    if (!state.isAuthenticated || !address || state.corvellaAccount) return false
    let exists: boolean | null = null
    try {
      const reply = await services.client.appAuthLookup({ email: address })
      exists = typeof reply?.exists === 'boolean' ? reply.exists : null
      if (exists === null) throw new Error('The account lookup gave no answer.')
    } catch (error) {
      out.warn('[Corvella][onboarding] Failed to look up Corvella account before onboarding', accountErrorText(error))
    }
    setGateRequired(false)
    const gate = required !== false
    if (exists === true) {
      void attachExistingCorvellaAccountInBackground(address)
      return false
    }
    if (exists === false) {
      services.accountState.setOnboardingSkipped(false)
      await openCorvellaAccountOnboarding({ required: gate, email: address })
      return true
    }
    const result = await attachExistingCorvellaAccountInBackground(address)
    if (result !== 'attached' && !state.corvellaAccount) {
      // Nothing is known about the address (the service may be out of reach), so
      // the dialog can be skipped: a required one would keep an offline user out of mail.
      services.accountState.setOnboardingSkipped(false)
      await openCorvellaAccountOnboarding({ required: false, email: address })
    }
    return false
  }

  function closeCorvellaAccountOnboarding(): void {
    out.info('[Corvella][onboarding] Closing Corvella account onboarding')
    state.showCorvellaAccountOnboarding = false
    setGateRequired(false)
    state.corvellaAccountOnboardingMode = 'register'
    deps.scheduleSentContactsPipeline(SENT_CONTACTS_AFTER_ONBOARDING_MS)
  }

  function skipCorvellaAccountOnboarding(): void {
    services.accountState.setOnboardingSkipped(true)
    state.corvellaEmailVerificationPending = null
    deps.clearStatus()
    closeCorvellaAccountOnboarding()
  }

  function cancelCorvellaEmailVerification(): void {
    state.corvellaEmailVerificationPending = null
    deps.clearStatus()
  }

  async function whileLoading<T>(work: () => Promise<T>): Promise<T> {
    state.corvellaAccountAuthLoading = true
    try {
      return await work()
    } finally {
      state.corvellaAccountAuthLoading = false
    }
  }

  function loginCorvellaAccount({ email, password }: { email: string; password: string }): Promise<ProductAccountSession> {
    deps.clearStatus()
    return whileLoading(async () => {
      try {
        const session = await storeSignedInSession(await services.client.appAuthLogin({ email, password }))
        deps.showStatus('Signed in to Corvella.', 'success')
        return session
      } catch (error) {
        deps.showStatus(`Corvella sign-in failed: ${accountErrorText(error)}`, 'error')
        throw error
      }
    })
  }

  // Quiet when nobody asked for it (the settings panel tries it at each opening):
  // the status line, and what it says, are left alone either way.
  function loginCorvellaAccountWithSso(options: { quiet?: boolean } = {}): Promise<ProductAccountSession> {
    const show = options.quiet ? () => undefined : deps.showStatus
    if (!options.quiet) deps.clearStatus()
    return whileLoading(async () => {
      try {
        const mailToken = deps.auth.getMailToken()
        if (!mailToken) throw new Error(SSO_NEEDS_MAIL_SESSION_TEXT)
        const session = await storeSignedInSession(await services.client.appAuthLoginFromMailSession(mailToken))
        show('Signed in to Corvella with SSO.', 'success')
        return session
      } catch (error) {
        show(`Corvella SSO sign-in failed: ${accountErrorText(error)}`, 'error')
        throw error
      }
    })
  }

  interface RegisterReply {
    success?: unknown
    requiresEmailVerification?: unknown
    email?: unknown
    message?: unknown
    token?: unknown
    sessionId?: unknown
    expiresAt?: unknown
    account?: unknown
  }

  async function signInAfterRegistration(email: string, password: string): Promise<ProductAccountSession> {
    return storeSignedInSession(await services.client.appAuthLogin({ email, password }))
  }

  function registerCorvellaAccount({
    email,
    password,
    demographics,
  }: {
    email: string
    password: string
    demographics?: Record<string, unknown> | null
  }): Promise<ProductAccountSession | null> {
    return whileLoading(async () => {
      out.info('[Corvella] Starting account registration for:', email)
      let reply: RegisterReply
      try {
        reply = await services.client.appAuthRegister<RegisterReply>({ email, password, ...mailboxContext(), demographics: demographics ?? null })
      } catch (error) {
        const text = accountErrorText(error)
        if (!text.toLowerCase().includes('already exists')) {
          deps.showStatus(`Could not create Corvella account: ${text}`, 'error')
          out.info('[Corvella] Account registration flow finished.')
          throw error
        }
        out.info('[Corvella] An account already exists for this address; signing in instead.')
        try {
          const session = await signInAfterRegistration(email, password)
          deps.showStatus('Signed in to Corvella.', 'success')
          return session
        } catch (loginError) {
          deps.showStatus(`Corvella sign-in failed: ${accountErrorText(loginError)}`, 'error')
          throw loginError
        } finally {
          out.info('[Corvella] Account registration flow finished.')
        }
      }
      try {
        return await settleRegistration(reply, email, password)
      } catch (error) {
        deps.showStatus(`Could not create Corvella account: ${accountErrorText(error)}`, 'error')
        throw error
      } finally {
        out.info('[Corvella] Account registration flow finished.')
      }
    })
  }

  async function settleRegistration(reply: RegisterReply, email: string, password: string): Promise<ProductAccountSession | null> {
    const verify = reply?.requiresEmailVerification === true
    if (!verify && typeof reply?.token === 'string' && reply.token && typeof reply.sessionId === 'string' && reply.sessionId) {
      out.info('[Corvella] Registration answered with a session.')
      const session = await storeSignedInSession({
        token: reply.token,
        sessionId: reply.sessionId,
        expiresAt: reply.expiresAt as string,
        account: reply.account as ProductAccountSession['account'],
      })
      deps.showStatus('Corvella account created.', 'success')
      return session
    }
    if (!verify && reply?.success === true) {
      out.info('[Corvella] Registration succeeded; signing in.')
      const session = await signInAfterRegistration(email, password)
      deps.showStatus('Corvella account created.', 'success')
      return session
    }
    if (verify && typeof reply.email === 'string' && reply.email) {
      const message = typeof reply.message === 'string' ? reply.message : ''
      out.info('[Corvella] Registration waits for e-mail verification.')
      state.corvellaEmailVerificationPending = { email: reply.email, message: message || DEFAULT_VERIFICATION_MESSAGE }
      deps.showStatus(message || 'Check your email to verify your Corvella account.', 'info')
      return null
    }
    deps.showStatus('Unexpected server response while creating your account. Try again or update the app.', 'error')
    return null
  }

  async function completeCorvellaAccountOnboarding({ gender, birthday }: { gender?: unknown; birthday?: unknown } = {}): Promise<ProductAccountSession | null> {
    const token = state.corvellaAccount?.token
    if (!token) {
      deps.showStatus(SIGN_IN_FIRST_TEXT, 'error')
      return null
    }
    deps.clearStatus()
    return whileLoading(async () => {
      try {
        const reply = await services.client.appAuthCompleteOnboarding(token, { demographics: { gender, birthday }, ...mailboxContext() })
        const session = await setCorvellaAccountState(reply)
        state.corvellaAccountOnboardingMode = 'register'
        closeCorvellaAccountOnboarding()
        deps.showStatus('Corvella onboarding saved.', 'success')
        return session
      } catch (error) {
        deps.showStatus(`Could not save Corvella onboarding: ${accountErrorText(error)}`, 'error')
        throw error
      }
    })
  }

  async function updateCorvellaAssociatedEmail({ newEmail, password }: { newEmail: string; password: string }): Promise<void> {
    const token = state.corvellaAccount?.token
    if (!token) return void deps.showStatus(SIGN_IN_FIRST_TEXT, 'error')
    deps.clearStatus()
    try {
      await setCorvellaAccountState(await services.client.appAuthChangeAssociatedEmail(token, { newEmail, password }))
      deps.showStatus('Corvella account email updated.', 'success')
    } catch (error) {
      deps.showStatus(`Could not update Corvella account email: ${accountErrorText(error)}`, 'error')
      throw error
    }
  }

  async function updateCorvellaAccountPasswordInSettings({
    currentPassword,
    newPassword,
  }: {
    currentPassword: string
    newPassword: string
  }): Promise<void> {
    const token = state.corvellaAccount?.token
    if (!token) return void deps.showStatus(SIGN_IN_FIRST_TEXT, 'error')
    deps.clearStatus()
    try {
      await services.client.appAuthChangePassword(token, { currentPassword, newPassword })
      deps.showStatus('Corvella password updated.', 'success')
    } catch (error) {
      deps.showStatus(`Could not update password: ${accountErrorText(error)}`, 'error')
      throw error
    }
  }

  function logoutCorvellaAccount(): Promise<void> {
    return whileLoading(async () => {
      const token = state.corvellaAccount?.token
      if (token) await services.client.appAuthLogout(token)
      try {
        await deps.api('/sidecar/auth/logout', { method: 'POST' })
      } catch {
        // The product account leaves this device either way.
      }
      resetCheckTimes()
      const hadInboxes = state.accounts.length > 0
      deps.lockMailboxAccess()
      await setCorvellaAccountState(null, { locked: hadInboxes, required: false })
      state.showCorvellaAccountOnboarding = false
      deps.showStatus('Logged out and returned to the welcome page.', 'info')
    })
  }

  async function invalidateCorvellaAccountSession(): Promise<void> {
    resetCheckTimes()
    await setCorvellaAccountState(null)
    state.showCorvellaAccountOnboarding = false
  }

  async function purgeLocalData(): Promise<void> {
    try {
      await services.clearMailCache()
    } catch (error) {
      out.warn('[Corvella] Failed to clear the mail cache:', messageOf(error))
    }
    deps.auth.clearMailAuth()
    services.accountState.clearAccountSession()
    services.accountState.setAccountLocked(false)
    services.accountState.setAccountGateRequired(false)
    services.accountState.setOnboardingSkipped(false)
    try {
      services.clearStoredContacts()
    } catch (error) {
      out.warn('[Corvella] Failed to clear the stored correspondents:', messageOf(error))
    }
    try {
      services.clearInviteResponses()
    } catch (error) {
      out.warn('[Corvella] Failed to clear the stored invitation answers:', messageOf(error))
    }
    try {
      services.clearAttachmentResults()
    } catch (error) {
      out.warn('[Corvella] Failed to clear the stored attachment analyses:', messageOf(error))
    }
    try {
      await deps.registry.clear()
    } catch (error) {
      out.warn('[Corvella] Failed to clear the stored inbox list:', messageOf(error))
    }
    try {
      deps.storage?.removeItem(USER_EMAIL_STORAGE_KEY)
    } catch {
      // A storage that refuses holds nothing to remove.
    }
    await services.accountState.settled()
  }

  async function revokeLocalCorvellaAccountSessionFromServer(): Promise<void> {
    if (!state.corvellaAccount && state.accounts.length === 0) return
    resetCheckTimes()
    try {
      await deps.api('/sidecar/auth/purge-local-data', { method: 'POST', authToken: null })
    } catch {
      // The local wipe goes on without the back end.
    }
    deps.lockMailboxAccess()
    state.accounts = []
    state.activeAccountId = null
    state.defaultMailboxId = null
    state.defaultSendFromMailboxId = null
    state.calendarSyncEnabled = false
    state.calendarTargetAccountId = null
    state.calendarTargetId = null
    state.googleCalendarTargetId = null
    state.graphCalendarTargetId = null
    state.icloudCalendarTargetId = null
    state.calendarTargetsByAccount = {}
    state.calendarInviteSourceAccountIdsByDestination = {}
    state.switchingMailboxId = null
    state.loadedMailboxKey = null
    state.pendingMailboxKey = null
    state.inboxUnread = {}
    deps.forgetInboxData()
    deps.deactivateInbox()
    await purgeLocalData()
    await setCorvellaAccountState(null)
    state.showCorvellaAccountOnboarding = false
    deps.showStatus(ACCOUNT_REMOVED_TEXT, 'warning')
  }

  function checkMailSessionAccess(mailToken: string): Promise<boolean> {
    if (recent(lastMailCheck)) return Promise.resolve(true)
    if (mailCheck) return mailCheck
    mailCheck = (async () => {
      try {
        await deps.api('/client-sync/access', { method: 'GET', authToken: mailToken })
        lastMailCheck = now()
        return true
      } catch (error) {
        if (!isRevocation(messageOf(error))) return true
        await revokeLocalCorvellaAccountSessionFromServer()
        return false
      }
    })().finally(() => {
      mailCheck = null
    })
    return mailCheck
  }

  function checkAccountSession(force: boolean): Promise<void> {
    if (!force && recent(lastAccountCheck)) return Promise.resolve()
    if (accountCheck) return accountCheck
    const token = state.corvellaAccount!.token
    accountCheck = (async () => {
      try {
        const fresh = await services.client.appAuthMe(token)
        if (state.corvellaAccount?.token === token) {
          await setCorvellaAccountState(fresh)
          lastAccountCheck = now()
        }
      } catch (error) {
        // Any other failure still lets the mailbox open.
        if (isUnauthorized(error, accountErrorText(error)) && state.corvellaAccount?.token === token) {
          lastAccountCheck = 0
          await setCorvellaAccountState(null)
        }
      }
    })().finally(() => {
      accountCheck = null
    })
    return accountCheck
  }

  // False only when the account behind this device was deleted or revoked.
  async function ensureCorvellaAccountAccess({ force = false }: { force?: boolean } = {}): Promise<boolean> {
    if (!state.corvellaAccount?.token) {
      const mailToken = deps.auth.getMailToken()
      if (!mailToken) return true
      if (!force && recent(lastMailCheck)) return true
      return checkMailSessionAccess(mailToken)
    }
    await checkAccountSession(force)
    const mailToken = deps.auth.getMailToken()
    return mailToken ? checkMailSessionAccess(mailToken) : true
  }

  return {
    setCorvellaAccountState,
    hydrateCorvellaAccountState,
    completeCorvellaAccountSignIn,
    loginCorvellaAccount,
    loginCorvellaAccountWithSso,
    registerCorvellaAccount,
    completeCorvellaAccountOnboarding,
    cancelCorvellaEmailVerification,
    logoutCorvellaAccount,
    invalidateCorvellaAccountSession,
    revokeLocalCorvellaAccountSessionFromServer,
    updateCorvellaAssociatedEmail,
    updateCorvellaAccountPasswordInSettings,
    openCorvellaAccountOnboarding,
    closeCorvellaAccountOnboarding,
    skipCorvellaAccountOnboarding,
    autoResolveCorvellaAccountOnboarding,
    attachExistingCorvellaAccountInBackground,
    decideCorvellaAccountOnboarding,
    ensureCorvellaAccountAccess,
    purgeLocalData,
  }
}

export type ProductAccountActions = ReturnType<typeof createProductAccountActions>

function pageLocale(): string | null {
  try {
    return typeof navigator !== 'undefined' && navigator.language ? navigator.language : null
  } catch {
    return null
  }
}

function systemTimezone(): string | null {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || null
  } catch {
    return null
  }
}

export function defaultProductAccountServices(): ProductAccountServices {
  // Reached on use, so a store made in a test that never signs in needs none of them.
  return {
    get client() {
      return accountApi
    },
    get accountState() {
      return credentials
    },
    clearMailCache: () => mailCache.clearAllCacheData(),
    clearStoredContacts: () => clearMergedSentContacts(),
    clearInviteResponses: () => clearInviteResponses(),
    clearAttachmentResults: () => clearAttachmentResults(),
    locale: pageLocale,
    timezone: systemTimezone,
  }
}
