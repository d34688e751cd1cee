// The desktop application's own mail preferences: whether mail is refreshed on
// a schedule, how often, and whether new inbox mail raises a desktop
// notification. One record for the whole front end, kept in local storage and
// read from there once, at its first use.
import { computed, reactive, readonly } from 'vue'

export const DESKTOP_MAIL_PREFERENCES_KEY = 'corvella-desktop-mail-preferences'

export type RefreshInterval = 1 | 5 | 10

export interface DesktopMailPreferencesState {
  autoRefresh: boolean
  refreshInterval: RefreshInterval
  desktopNotifications: boolean
}

export function defaultDesktopMailPreferences(): DesktopMailPreferencesState {
  return { autoRefresh: true, refreshInterval: 10, desktopNotifications: true }
}

// Minutes as a number or numeric text; anything but 1, 5 or 10 is 10.
export function refreshIntervalOf(value: unknown): RefreshInterval {
  if (typeof value !== 'number' && typeof value !== 'string') return 10
  if (typeof value === 'string' && value.trim() === '') return 10
  const minutes = Number(value)
  return minutes === 1 || minutes === 5 ? minutes : 10
}

export function preferencesFromStored(value: unknown): DesktopMailPreferencesState {
  const defaults = defaultDesktopMailPreferences()
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return defaults
  const stored = value as Record<string, unknown>
  return {
    autoRefresh: typeof stored.autoRefresh === 'boolean' ? stored.autoRefresh : defaults.autoRefresh,
    refreshInterval: refreshIntervalOf(stored.refreshInterval),
    desktopNotifications:
      typeof stored.desktopNotifications === 'boolean' ? stored.desktopNotifications : defaults.desktopNotifications,
  }
}

type PreferenceStorage = Pick<Storage, 'getItem' | 'setItem'>

function pageStorage(): PreferenceStorage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage
  } catch {
    return null
  }
}

export function createDesktopMailPreferences(storage: () => PreferenceStorage | null = pageStorage) {
  const record = reactive(defaultDesktopMailPreferences())
  let read = false

  function readOnce(): void {
    if (read) return
    read = true
    try {
      const text = storage()?.getItem(DESKTOP_MAIL_PREFERENCES_KEY)
      if (typeof text !== 'string' || text === '') return
      Object.assign(record, preferencesFromStored(JSON.parse(text)))
    } catch {
      // An unreadable record leaves the defaults; the next change writes a good one.
    }
  }

  function change(patch: Partial<DesktopMailPreferencesState>): void {
    readOnce()
    Object.assign(record, patch)
    record.refreshInterval = refreshIntervalOf(record.refreshInterval)
    try {
      storage()?.setItem(DESKTOP_MAIL_PREFERENCES_KEY, JSON.stringify({ ...record }))
    } catch (error) {
      console.warn('Could not save the desktop mail preferences:', error)
    }
  }

  const offered = {
    preferences: readonly(record),
    autoRefresh: computed(() => record.autoRefresh),
    refreshInterval: computed(() => record.refreshInterval),
    desktopNotifications: computed(() => record.desktopNotifications),
    setAutoRefresh: (on: boolean) => change({ autoRefresh: on }),
    setRefreshInterval: (minutes: number) => change({ refreshInterval: refreshIntervalOf(minutes) }),
    setDesktopNotifications: (on: boolean) => change({ desktopNotifications: on }),
  }

  return () => {
    readOnce()
    return offered
  }
}

export type DesktopMailPreferences = ReturnType<ReturnType<typeof createDesktopMailPreferences>>

let shared: (() => DesktopMailPreferences) | null = null

export function useDesktopMailPreferences(): DesktopMailPreferences {
  shared ??= createDesktopMailPreferences()
  return shared()
}
