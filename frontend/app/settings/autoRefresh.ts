// Refreshes the shown mailbox on a timer and, outside the inbox, looks for new
// inbox mail beside it, so new mail is listed and notified without a key press.
// The root component starts one scheduler for the life of the page.
import { onUnmounted, watch } from 'vue'
import { useDesktopMailPreferences } from './desktopMailPreferences'

export interface AutoRefreshStore {
  readonly isAuthenticated: boolean
  readonly isComposing: boolean
  readonly loading: boolean
  readonly refreshing: boolean
  readonly currentFolder: string
  refreshMessages(options?: { quiet?: boolean }): Promise<unknown>
  refreshInboxNotifications(): Promise<unknown>
}

export interface AutoRefreshDeps {
  store: AutoRefreshStore
  preferences: { readonly autoRefresh: boolean; readonly refreshInterval: number }
  // A period in milliseconds that replaces the chosen interval; end-to-end runs only.
  periodOverride?: () => number | null
  console?: Pick<Console, 'warn'>
}

// Set in local storage by end-to-end runs, which cannot wait whole minutes.
export const TEST_PERIOD_KEY = 'corvella.test.autoRefreshMs'
const TEST_PERIOD_FLOOR_MS = 1_000

export function testPeriodFromStorage(): number | null {
  try {
    const text = typeof localStorage === 'undefined' ? null : localStorage.getItem(TEST_PERIOD_KEY)
    const ms = Number(text)
    return text && Number.isInteger(ms) && ms >= TEST_PERIOD_FLOOR_MS ? ms : null
  } catch {
    return null
  }
}

export function createAutoRefreshScheduler(deps: AutoRefreshDeps) {
  const log = deps.console ?? console
  let timer: ReturnType<typeof setInterval> | null = null

  async function refreshMailbox(): Promise<void> {
    const { store } = deps
    if (!store.isAuthenticated || store.isComposing) return
    const work: Promise<unknown>[] = []
    if (!store.loading && !store.refreshing) work.push(store.refreshMessages({ quiet: true }))
    if (store.currentFolder !== 'inbox') work.push(store.refreshInboxNotifications())
    for (const outcome of await Promise.allSettled(work))
      if (outcome.status === 'rejected') log.warn('[Corvella] Automatic mailbox refresh failed:', outcome.reason)
  }

  function stopAutoRefresh(): void {
    if (timer !== null) clearInterval(timer)
    timer = null
  }

  // Every start is a new period: the first refresh comes one whole period later.
  function startAutoRefresh(): void {
    stopAutoRefresh()
    if (!deps.preferences.autoRefresh) return
    const period = deps.periodOverride?.() ?? deps.preferences.refreshInterval * 60_000
    timer = setInterval(() => void refreshMailbox(), period)
  }

  return { refreshMailbox, startAutoRefresh, stopAutoRefresh }
}

export type AutoRefreshScheduler = ReturnType<typeof createAutoRefreshScheduler>

// The page's scheduler, restarted whenever the preferences or the session change and
// stopped with the component that made it.
export function useAutoRefreshScheduler(store: AutoRefreshStore): AutoRefreshScheduler {
  const { preferences } = useDesktopMailPreferences()
  const scheduler = createAutoRefreshScheduler({ store, preferences, periodOverride: testPeriodFromStorage })
  watch(
    () => [preferences.autoRefresh, preferences.refreshInterval, store.isAuthenticated],
    () => scheduler.startAutoRefresh(),
    { immediate: true },
  )
  onUnmounted(() => scheduler.stopAutoRefresh())
  return scheduler
}
