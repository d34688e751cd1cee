// Reports this device's profile (locale, time zone, connected inboxes, view and
// accessibility choices) to the back end while a mailbox session is active:
// shortly after a change, at most every 90 seconds, an unchanged profile only
// after 45 minutes, and once an hour in any case. A refusal saying the product
// account was removed signs the device out of it and clears local data.
import { onUnmounted, watch } from 'vue'
import type { AccessibilitySettingsState } from '~/accessibility/settingsModel'
import type { ProductAccountSession } from '~/mail/credentials'
import type { InboxAccount } from '~/mail/records'
import type { MailboxViewPreferencesState } from '~/mailbox/viewPreferences'

export const PROFILE_PATH = '/client-sync/profile'
export const SETTLE_MS = 2_500
export const QUIET_MS = 90_000
export const UNCHANGED_MS = 45 * 60_000
export const HOURLY_MS = 60 * 60_000

const REVOKED_PHRASES = ['deleted from the admin dashboard', 'local data must be cleared', 'sign in again to continue']

export interface ProfileSyncStore {
  readonly isAuthenticated: boolean
  readonly userEmail: string
  readonly accounts: readonly InboxAccount[]
  readonly activeAccountId: string | null
  readonly mailboxScope: string
  readonly currentFolder: string
  readonly provider: string
  readonly corvellaAccount: ProductAccountSession | null
  readonly defaultMailboxId: string | null
  readonly defaultSendFromMailboxId: string | null
  readonly showSidebar: boolean
  revokeLocalCorvellaAccountSessionFromServer(): Promise<unknown>
}

type FetchLike = (url: string, init: RequestInit) => Promise<Pick<Response, 'ok' | 'status' | 'text'>>

export interface ProfileSyncDeps {
  store: ProfileSyncStore
  settings: AccessibilitySettingsState
  viewPreferences: MailboxViewPreferencesState
  mailToken(): string | null
  baseUrl(): string
  fetch: FetchLike
  languages(): { locale: string | null; languages: readonly string[] }
  timeZone(): string
  now?: () => number
}

export function buildClientProfileReport(deps: Pick<ProfileSyncDeps, 'store' | 'settings' | 'viewPreferences' | 'languages' | 'timeZone'>) {
  const { store, settings, viewPreferences } = deps
  const { locale, languages } = deps.languages()
  const timezone = deps.timeZone()
  return {
    platform: 'desktop',
    provider: store.provider || 'unknown',
    appVersion: 'desktop',
    demographics: { locale: locale || null, timezone, languages: [...languages].slice(0, 6) },
    location: { timezone },
    client: {
      runtime: 'velun',
      streamlinedMode: viewPreferences.streamlinedMode,
      hideSidebarLabels: viewPreferences.hideSidebarLabels,
      checkboxSize: viewPreferences.checkboxSize,
    },
    mail: {
      mailboxCount: store.accounts.length,
      activeMailboxes: store.accounts.map((inbox) => ({ email: inbox.userEmail, provider: inbox.provider })),
      activeAccountId: store.activeAccountId,
      mailboxScope: store.mailboxScope,
      defaultMailboxId: store.defaultMailboxId,
      defaultSendFromMailboxId: store.defaultSendFromMailboxId,
    },
    settings: {
      velMora: settings.velMora,
      screenReaderMode: settings.screenReaderMode,
      reduceMotion: settings.reduceMotion,
      appearanceMode: settings.appearanceMode,
      darkMode: settings.appearanceMode === 'dark',
      highContrast: settings.highContrast,
      fontSize: settings.fontSize,
      readableFont: settings.readableFont,
      soundEnabled: settings.soundEnabled,
      textSpacing: settings.textSpacing,
      readingWidth: settings.readingWidth,
      alwaysPreferPlainText: settings.alwaysPreferPlainText,
      defaultComposeMode: settings.defaultComposeMode,
      sidebarFolders: settings.sidebarFolders,
      sidebarFolderOrder: settings.sidebarFolderOrder,
      appearancePaletteKeys: Object.keys(settings.appearance?.palettes ?? {}).slice(0, 12),
    },
    extra: { showSidebar: store.showSidebar, currentFolder: store.currentFolder },
  }
}

export function createClientProfileSync(deps: ProfileSyncDeps) {
  const now = deps.now ?? Date.now
  let lastSentAt = 0
  let lastBody = ''
  let pending: ReturnType<typeof setTimeout> | null = null
  let hourly: ReturnType<typeof setInterval> | null = null

  function forgetLastSend(): void {
    lastSentAt = 0
    lastBody = ''
  }

  async function send(): Promise<void> {
    const { store } = deps
    const token = store.corvellaAccount?.token?.trim() || deps.mailToken()?.trim() || ''
    if (!token || !store.isAuthenticated) return
    const at = now()
    if (lastSentAt > 0 && at - lastSentAt < QUIET_MS) return
    const body = JSON.stringify(buildClientProfileReport(deps))
    if (body === lastBody && at - lastSentAt < UNCHANGED_MS) return
    lastBody = body
    lastSentAt = at
    try {
      const reply = await deps.fetch(`${deps.baseUrl()}${PROFILE_PATH}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
        body,
      })
      if (reply.ok) return
      const text = await reply.text().catch(() => '')
      forgetLastSend()
      const lower = text.toLowerCase()
      if (reply.status === 401 && REVOKED_PHRASES.some((phrase) => lower.includes(phrase)))
        await store.revokeLocalCorvellaAccountSessionFromServer()
    } catch {
      forgetLastSend()
    }
  }

  function schedule(): void {
    if (!deps.store.isAuthenticated) return
    if (pending !== null) clearTimeout(pending)
    pending = setTimeout(() => {
      pending = null
      void send()
    }, SETTLE_MS)
  }

  function start(): void {
    hourly ??= setInterval(() => {
      if (deps.store.isAuthenticated) void send()
    }, HOURLY_MS)
  }

  function stop(): void {
    if (pending !== null) clearTimeout(pending)
    if (hourly !== null) clearInterval(hourly)
    pending = hourly = null
  }

  return { send, schedule, start, stop }
}

export type ClientProfileSync = ReturnType<typeof createClientProfileSync>

// The page's sync, started by the root component and ended with it.
export function useClientProfileSync(deps: ProfileSyncDeps): ClientProfileSync {
  const sync = createClientProfileSync(deps)
  const { store } = deps
  watch(
    () => store.isAuthenticated,
    (active) => {
      if (active) sync.schedule()
    },
    { immediate: true },
  )
  watch(
    () => [
      store.userEmail,
      store.accounts,
      store.activeAccountId,
      store.mailboxScope,
      store.currentFolder,
      store.provider,
      store.corvellaAccount,
      deps.settings,
      deps.viewPreferences,
    ],
    () => sync.schedule(),
    { deep: true },
  )
  sync.start()
  onUnmounted(() => sync.stop())
  return sync
}

export function webViewLanguages(): { locale: string | null; languages: readonly string[] } {
  if (typeof navigator === 'undefined') return { locale: null, languages: [] }
  return { locale: navigator.language || null, languages: navigator.languages ?? [] }
}

export function resolvedTimeZone(): string {
  return Intl.DateTimeFormat().resolvedOptions().timeZone
}
