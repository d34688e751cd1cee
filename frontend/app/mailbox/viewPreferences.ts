// How busy the mailbox view is: streamlined mode, the sidebar's labels
// section and the size of the selection check boxes. Stored apart from the
// accessibility settings; every change is announced.
import { computed, onMounted, reactive, ref } from 'vue'
import { announceToScreenReader } from '~/accessibility/announcer'

export const VIEW_PREFERENCES_STORAGE_KEY = 'corvella-mailbox-view'

export interface MailboxViewPreferencesState {
  streamlinedMode: boolean
  hideSidebarLabels: boolean
  checkboxSize: 'small' | 'large'
}

export function defaultMailboxViewPreferences(): MailboxViewPreferencesState {
  return { streamlinedMode: false, hideSidebarLabels: false, checkboxSize: 'small' }
}

const ALLOWED: { [K in keyof MailboxViewPreferencesState]: readonly MailboxViewPreferencesState[K][] } = {
  streamlinedMode: [true, false],
  hideSidebarLabels: [true, false],
  checkboxSize: ['small', 'large'],
}

// A stored value outside the allowed ones must not reach the views; other keys are kept.
export function preferencesFromStoredText(text: string): MailboxViewPreferencesState & Record<string, unknown> {
  const parsed: unknown = JSON.parse(text)
  const defaults = defaultMailboxViewPreferences()
  if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) return { ...defaults }
  const record: Record<string, unknown> = { ...defaults, ...parsed }
  for (const key of Object.keys(ALLOWED) as Array<keyof MailboxViewPreferencesState>) {
    if (!(ALLOWED[key] as readonly unknown[]).includes(record[key])) record[key] = defaults[key]
  }
  return record as MailboxViewPreferencesState & Record<string, unknown>
}

export interface ViewPreferencesEnvironment {
  storage?: () => Storage | undefined
  announce?: (text: string) => void
}

export function createMailboxViewPreferences(env: ViewPreferencesEnvironment = {}) {
  const storage = env.storage ?? (() => (typeof localStorage === 'undefined' ? undefined : localStorage))
  const announce = env.announce ?? ((text: string) => announceToScreenReader(text, 'polite'))
  const preferences = reactive(defaultMailboxViewPreferences()) as MailboxViewPreferencesState & Record<string, unknown>
  const showFullInterface = ref(false)
  const isSimplifiedView = computed(() => preferences.streamlinedMode && !showFullInterface.value)
  let loaded = false

  function load(): void {
    if (loaded) return
    loaded = true
    try {
      const text = storage()?.getItem(VIEW_PREFERENCES_STORAGE_KEY)
      if (typeof text !== 'string') return
      Object.assign(preferences, preferencesFromStoredText(text))
    } catch (error) {
      console.warn('Could not load mailbox view preferences:', error)
    }
  }

  function save(): void {
    try {
      const target = storage()
      if (!target) throw new Error('Local storage is not available')
      target.setItem(VIEW_PREFERENCES_STORAGE_KEY, JSON.stringify(preferences))
    } catch (error) {
      console.warn('Could not save mailbox view preferences:', error)
    }
  }

  function setStreamlinedMode(on: boolean): void {
    preferences.streamlinedMode = on
    showFullInterface.value = false
    save()
    announce(
      on
        ? 'Streamlined mode enabled. Corvella will prioritize Inbox, Compose, and Refresh.'
        : 'Streamlined mode disabled. The full mailbox interface is restored.',
    )
  }

  function setHideSidebarLabels(on: boolean): void {
    preferences.hideSidebarLabels = on
    save()
    announce(on ? 'Sidebar labels section hidden. Main sidebar text remains visible.' : 'Sidebar labels section shown again.')
  }

  function setCheckboxSize(size: string): void {
    preferences.checkboxSize = size === 'large' ? 'large' : 'small'
    save()
    announce(size === 'large' ? 'Large inbox checkboxes enabled.' : 'Small inbox checkboxes enabled.')
  }

  function revealFullInterface(): void {
    if (!preferences.streamlinedMode) return
    showFullInterface.value = true
    announce('Full mailbox controls are now visible.')
  }

  function hideFullInterface(): void {
    if (!preferences.streamlinedMode) return
    showFullInterface.value = false
    announce('Mailbox controls are hidden. Streamlined mode is active again.')
  }

  return {
    preferences,
    showFullInterface,
    isSimplifiedView,
    setStreamlinedMode,
    setHideSidebarLabels,
    setCheckboxSize,
    revealFullInterface,
    hideFullInterface,
    load,
  }
}

let shared: ReturnType<typeof createMailboxViewPreferences> | null = null

export function useMailboxViewPreferences() {
  shared ??= createMailboxViewPreferences()
  const model = shared
  onMounted(() => model.load())
  const { load: _load, ...offered } = model
  void _load
  return offered
}
