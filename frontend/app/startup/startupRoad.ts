// From mount to the mailbox or the sign-in view: verify the back end, restore
// the mail session through it and open the default mailbox, cache first.
import { computed, reactive, watch } from 'vue'
import type { DiagnosticLevel } from '~/startup/desktopBridge'
import type { Politeness } from '~/accessibility/announcer'
import type { StatusTone } from '~/mail/emailStore'

export const STARTUP_HINT_TRIES = 8
export const STARTUP_HINT_PAUSE_MS = 40
export const STATUS_ROTATION_MS = 2_500
export const ACCOUNT_RESTORE_LIMIT_MS = 6_000
export const ACCOUNT_RESTORE_SHORT_LIMIT_MS = 3_000
export const SESSION_RESTORE_ATTEMPTS = 3
export const SESSION_RESTORE_LIMIT_MS = 12_000
export const SESSION_RETRY_PAUSE_MS = 1_500
export const INBOX_DISCOVERY_LIMIT_MS = 8_000
export const DEFAULT_MAILBOX_LIMIT_MS = 30_000

export const ROTATING_STATUS_TEXTS = [
  'Starting up…',
  'Warming up your inbox…',
  'Restoring your session…',
  'Almost ready…',
] as const

// Keys of older versions; they may hold tokens and must not linger.
export const LEGACY_LOCAL_KEYS = [
  'corvella_user_email',
  'corvella_inbox_accounts',
  'corvella_token',
  'corvella_provider',
  'corvella_account_session',
  'corvella_account_locked',
  'corvella_account_required',
] as const

export interface RoadInbox {
  sessionId?: string | null
  token?: string | null
}

// What the road needs of the e-mail store; tests hand in a fake.
export interface RoadStore {
  readonly isAuthenticated: boolean
  readonly accounts: readonly RoadInbox[]
  readonly corvellaAccount: unknown
  readonly userEmail: string | null
  readonly startupPreloading: boolean
  readonly startupPreloadMessage: string
  hydrateStoredAccounts(): Promise<unknown>
  hydrateCorvellaAccountState(): Promise<unknown>
  checkAuthStatus(options: {
    includeMailbox: boolean
    connectedAccountSync: 'background'
    clearStoredAuthOnFailure: boolean
  }): Promise<unknown>
  tryRestorePersistedMailboxSession(): Promise<unknown>
  restorePersistedInboxAccounts(): Promise<unknown>
  openDefaultMailbox(options: { preferCache: boolean; skipNetworkIfFresh: boolean }): Promise<unknown>
  resetMailboxLoadingState(): void
  preloadStartupMailbox(): Promise<unknown>
  showStatus(message: string, tone?: StatusTone): void
}

export interface StartupHint {
  ready?: boolean
  hasCredentials?: boolean
}

export interface StartupRoadDeps {
  store: RoadStore
  logDiagnostic: (level: DiagnosticLevel, source: string, message: unknown, context?: Record<string, unknown>) => Promise<void>
  invokeCommand: <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T>
  ensureSidecarIsRunning: () => Promise<void>
  isSidecarVerified: () => boolean
  hydrateMailAuth: () => Promise<void>
  hydrateAccountState: () => Promise<void>
  getMailToken: () => string | null
  getAccountSession: () => { token?: string | null } | null
  // Null until the hosted account API has an address to report.
  accountApiBase: () => { baseUrl: string; source: string } | null
  announceToScreenReader: (text: string, politeness?: Politeness) => void
  playSuccessSound: () => void
  playErrorSound: () => void
  primeDesktopNotificationPermission: () => Promise<unknown>
  origin: () => string
  localStorage: Pick<Storage, 'removeItem'> | null
  console: Pick<Console, 'debug' | 'warn' | 'error'>
  // Whether the back end is still being started; the corner status keeps showing meanwhile.
  sidecarStartupInProgress?: () => boolean
  // Something is stored: what a restored session shows can start loading now.
  prepareSignedInView?: () => void
}

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message
  return typeof error === 'string' ? error : String(error)
}

// The status code the back end answered with, from the error itself or the
// "HTTP <status>: <body>" message that the connection throws; never from the body.
export function errorStatusCode(error: unknown): number | null {
  const status = (error as { status?: unknown } | null)?.status
  if (typeof status === 'number' && Number.isInteger(status)) return status
  const match = /^HTTP (\d{3})\b/.exec(messageOf(error).trim())
  return match ? Number(match[1]) : null
}

const TRANSIENT_PARTS = [
  'load failed',
  'failed to fetch',
  'sidecar identity check failed',
  'sidecar not ready yet',
  'corvella api is unavailable',
]

export function isTransientStartupError(error: unknown): boolean {
  const text = messageOf(error).toLowerCase()
  return TRANSIENT_PARTS.some((part) => text.includes(part))
}

// Expired or missing sessions and time-outs are a normal part of a cold start.
function isExpectedRestoreFailure(error: unknown): boolean {
  const status = errorStatusCode(error)
  return status === 401 || status === 404 || messageOf(error).includes('timed out')
}

export function isQuietStartupFailure(error: unknown): boolean {
  return isExpectedRestoreFailure(error) || isTransientStartupError(error)
}

export function withLimit<T>(work: Promise<T>, ms: number, label: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${label} timed out`)), ms)
    work.then(
      (value) => {
        clearTimeout(timer)
        resolve(value)
      },
      (error: unknown) => {
        clearTimeout(timer)
        reject(error)
      },
    )
  })
}

const pause = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms))

const hasText = (value: unknown): boolean => typeof value === 'string' && value.trim() !== ''

export function createStartupRoad(deps: StartupRoadDeps) {
  const { store, console: log } = deps
  const state = reactive({
    startupInitializing: true,
    startupComplete: false,
    startupStatusText: 'Starting…',
  })
  const sessionActive = computed(() => store.isAuthenticated)
  const showStartupOverlay = computed(() => state.startupInitializing || (!state.startupComplete && !sessionActive.value))
  const showSignIn = computed(() => state.startupComplete && !state.startupInitializing && !sessionActive.value)
  const sidecarStarting = deps.sidecarStartupInProgress ?? (() => false)
  // The onboarding modal only shows once start-up is complete, when the sign-in rule holds too.
  const showBackgroundSpinner = computed(
    () =>
      !state.startupInitializing &&
      !sessionActive.value &&
      (!state.startupComplete || (sidecarStarting() && showSignIn.value)),
  )
  const loadingText = computed(() =>
    store.startupPreloading ? store.startupPreloadMessage || 'Loading your mailbox...' : state.startupStatusText,
  )

  let rotation: ReturnType<typeof setInterval> | null = null
  const stopRotation = () => {
    if (rotation !== null) clearInterval(rotation)
    rotation = null
  }
  const startRotation = () => {
    let index = 0
    state.startupStatusText = ROTATING_STATUS_TEXTS[0]
    stopRotation()
    rotation = setInterval(() => {
      index = Math.min(index + 1, ROTATING_STATUS_TEXTS.length - 1)
      state.startupStatusText = ROTATING_STATUS_TEXTS[index] ?? 'Almost ready…'
      if (index === ROTATING_STATUS_TEXTS.length - 1) stopRotation()
    }, STATUS_ROTATION_MS)
  }

  const accountContext = () => ({
    authenticated: store.isAuthenticated,
    accountCount: store.accounts.length,
    corvellaAccountPresent: store.corvellaAccount != null,
  })

  const suppressTransient = (error: unknown) => {
    if (isTransientStartupError(error)) {
      log.warn('[Corvella] Suppressing transient production sidecar startup error during bootstrap:', messageOf(error))
    }
  }

  async function readStartupHint(): Promise<boolean | null> {
    try {
      for (let attempt = 1; attempt <= STARTUP_HINT_TRIES; attempt += 1) {
        const hint = await deps.invokeCommand<StartupHint | null>('get_startup_hint')
        if (hint?.ready === true) return Boolean(hint.hasCredentials)
        if (attempt < STARTUP_HINT_TRIES) await pause(STARTUP_HINT_PAUSE_MS)
      }
    } catch {
      // No answer: the road runs as if something might be stored.
    }
    return null
  }

  async function restoreMailSessionWithRetries(): Promise<void> {
    for (let attempt = 1; attempt <= SESSION_RESTORE_ATTEMPTS; attempt += 1) {
      try {
        await withLimit(
          store.checkAuthStatus({
            includeMailbox: false,
            connectedAccountSync: 'background',
            clearStoredAuthOnFailure: attempt === SESSION_RESTORE_ATTEMPTS,
          }),
          SESSION_RESTORE_LIMIT_MS,
          'Session restore',
        )
        if (store.isAuthenticated) return
      } catch (error) {
        void deps.logDiagnostic('warn', 'startup-bootstrap', 'Sidecar auth bootstrap attempt failed', {
          attempt,
          maxAttempts: SESSION_RESTORE_ATTEMPTS,
          error: messageOf(error),
          ...accountContext(),
        })
        if (!isQuietStartupFailure(error)) throw error
      }
      if (attempt < SESSION_RESTORE_ATTEMPTS) await pause(SESSION_RETRY_PAUSE_MS * attempt)
    }
  }

  interface Gathered {
    mailToken: string
    hasAccountToken: boolean
    hasInboxCredentials: boolean
    verified: boolean
  }

  async function backgroundRoad(found: Gathered): Promise<void> {
    startRotation()
    try {
      const waits: Promise<unknown>[] = [deps.ensureSidecarIsRunning().catch(() => undefined)]
      if (found.hasAccountToken || found.hasInboxCredentials) {
        const limit = found.hasAccountToken ? ACCOUNT_RESTORE_LIMIT_MS : ACCOUNT_RESTORE_SHORT_LIMIT_MS
        waits.push(
          withLimit(store.hydrateCorvellaAccountState(), limit, 'Corvella account restore').catch((error: unknown) => {
            log.warn('[Corvella] Corvella account restore did not complete; continuing with mailbox restore.', messageOf(error))
          }),
        )
      }
      await Promise.all(waits)

      void deps.logDiagnostic('info', 'startup-bootstrap', 'Starting sidecar auth bootstrap', {
        needsMailBootstrap: found.verified || found.mailToken !== '' || found.hasAccountToken || found.hasInboxCredentials,
        sidecarAvailable: found.verified,
        hasPersistedInboxCredentials: found.hasInboxCredentials,
        hasLocallyResumableMailbox: found.hasInboxCredentials,
        hadCorvellaTokenAtStart: found.hasAccountToken,
        mailJwtPresent: found.mailToken !== '',
      })

      try {
        await restoreMailSessionWithRetries()
        void deps.logDiagnostic('info', 'startup-bootstrap', 'Completed sidecar auth bootstrap', {
          authenticated: store.isAuthenticated,
          userEmail: store.userEmail || null,
          accountCount: store.accounts.length,
          corvellaAccountPresent: store.corvellaAccount != null,
        })
      } catch (error) {
        void deps.logDiagnostic('warn', 'startup-bootstrap', 'Sidecar auth bootstrap failed', {
          error: messageOf(error),
          ...accountContext(),
        })
        if (!isExpectedRestoreFailure(error)) throw error
      }

      if (!store.isAuthenticated) await store.tryRestorePersistedMailboxSession()

      if (!store.isAuthenticated && found.hasInboxCredentials) {
        try {
          await withLimit(store.restorePersistedInboxAccounts(), INBOX_DISCOVERY_LIMIT_MS, 'Persisted inbox discovery')
        } catch (error) {
          log.warn('[Corvella] Persisted inbox discovery incomplete:', messageOf(error))
        }
        if (!store.isAuthenticated) {
          try {
            await restoreMailSessionWithRetries()
          } catch (error) {
            log.warn('[Corvella] Mailbox session restore retry after inbox discovery failed:', messageOf(error))
          }
        }
      }

      if (store.isAuthenticated || (store.corvellaAccount != null && store.accounts.length > 0)) {
        const label = store.isAuthenticated ? 'Mailbox restore' : 'Saved mailbox restore'
        try {
          await withLimit(
            store.openDefaultMailbox({ preferCache: true, skipNetworkIfFresh: true }),
            DEFAULT_MAILBOX_LIMIT_MS,
            label,
          )
        } catch (error) {
          log.warn('[Corvella] Mailbox restore incomplete:', messageOf(error))
          store.resetMailboxLoadingState()
        }
      }

      if (store.isAuthenticated) {
        deps.announceToScreenReader('Email data loaded successfully', 'polite')
        deps.playSuccessSound()
        store.preloadStartupMailbox().catch((error: unknown) => {
          log.warn('[Corvella] Background folder preload incomplete:', messageOf(error))
        })
      }
    } catch (error) {
      if (!isQuietStartupFailure(error)) {
        const message = messageOf(error)
        store.showStatus(`Failed to restore session: ${message}`, 'error')
        deps.announceToScreenReader(`Session restore failed: ${message}`, 'assertive')
        deps.playErrorSound()
      }
      suppressTransient(error)
    } finally {
      stopRotation()
      state.startupComplete = true
    }
  }

  // Resolves once the synchronous part is done, with the background part if any
  // (wrapped: a returned promise would be awaited with it).
  async function bootstrapApp(): Promise<{ background: Promise<void> | null }> {
    let background: Promise<void> | null = null
    try {
      state.startupComplete = false
      const mailToken = (deps.getMailToken() ?? '').trim()
      const hasAccountToken = hasText(deps.getAccountSession()?.token)
      const hasInboxCredentials = store.accounts.some((inbox) => hasText(inbox.sessionId) || hasText(inbox.token))
      const verified = deps.isSidecarVerified()
      const hint = await readStartupHint()
      // Nothing stored anywhere: nothing to restore, whether or not the back end has
      // answered yet. The corner status covers a check that is still running.
      if (hint === false && mailToken === '' && !hasAccountToken && store.accounts.length === 0) {
        state.startupInitializing = false
        state.startupComplete = true
        return { background: null }
      }
      state.startupInitializing = false
      deps.prepareSignedInView?.()
      background = backgroundRoad({ mailToken, hasAccountToken, hasInboxCredentials, verified })
    } catch (error) {
      log.error('Failed to initialize app:', error)
      if (!isQuietStartupFailure(error)) {
        const message = messageOf(error)
        store.showStatus(`Failed to initialize: ${message}`, 'error')
        deps.announceToScreenReader(`Application failed to initialize: ${message}`, 'assertive')
        deps.playErrorSound()
      }
      suppressTransient(error)
      state.startupComplete = true
    } finally {
      state.startupInitializing = false
    }
    return { background }
  }

  // The mount sequence; resolves once mount's own steps are done.
  async function runMount(): Promise<{ background: Promise<void> | null }> {
    log.debug('[Corvella] Frontend runtime marker: 2026-03-05-sidecar-auth-v2')
    const api = deps.accountApiBase()
    void deps.logDiagnostic('info', 'startup', 'Corvella desktop frontend starting', {
      isProd: true,
      origin: deps.origin(),
      ...(api ? { adminApiBaseUrl: api.baseUrl, adminApiSource: api.source } : {}),
    })
    for (const key of LEGACY_LOCAL_KEYS) {
      try {
        deps.localStorage?.removeItem(key)
      } catch {
        // A blocked storage holds nothing to remove.
      }
    }
    deps.ensureSidecarIsRunning().catch(() => undefined)
    // A store that cannot be read counts as empty: the road must still end, or the
    // loading dialog would never close.
    const loads = await Promise.allSettled([deps.hydrateMailAuth(), deps.hydrateAccountState(), store.hydrateStoredAccounts()])
    for (const load of loads) {
      if (load.status === 'rejected') log.warn('[Corvella] Failed to load stored credentials:', messageOf(load.reason))
    }
    const handover = await bootstrapApp()
    deps.primeDesktopNotificationPermission().catch(() => undefined)
    return handover
  }

  // Start-up counts as complete as soon as a mail session is active.
  watch(sessionActive, (active) => {
    if (active) state.startupComplete = true
  }, { immediate: true })

  return {
    state,
    showStartupOverlay,
    showSignIn,
    showBackgroundSpinner,
    loadingText,
    readStartupHint,
    restoreMailSessionWithRetries,
    bootstrapApp,
    runMount,
    stop: stopRotation,
  }
}

export type StartupRoad = ReturnType<typeof createStartupRoad>
