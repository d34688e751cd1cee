// The one record of the user's accessibility and appearance choices. Every
// change is stored, applied to the page and announced at once.
import { onMounted, reactive, ref, type Ref } from 'vue'
import { rememberWindowLook } from '~/platform/windowLook'
import { announceToScreenReader, type Politeness } from './announcer'
import {
  applyStylesToRoot,
  COLOR_LABELS,
  defaultAppearanceSettings,
  defaultPalette,
  HELPER_LABELS,
  normalizeAppearance,
  normalizeHexColor,
  PALETTE_LABELS,
  restoreIconPainting,
  startAutoDarkMode,
  stopAutoDarkMode,
  systemPrefersDark,
  type AppearanceHelperKey,
  type AppearanceSettings,
  type ColorKey,
  type CurtainForcedField,
  type PaletteKey,
} from './appearance'
import { createCueSounds, type CueSounds } from './cueSounds'
import { createFocusHelpers } from './focus'
import { defaultScreenshotShortcut, formatShortcut } from './shortcuts'

export const SETTINGS_STORAGE_KEY = 'accessibility-settings'
export const CURRENT_SCHEMA_VERSION = 3
export const READY_ANNOUNCEMENT = 'Corvella is loaded and ready.'
const READY_DELAY_MS = 800

export const SIDEBAR_FOLDER_IDS = ['starred', 'sent', 'drafts', 'unread', 'spam', 'archive', 'trash'] as const
export type SidebarFolderId = (typeof SIDEBAR_FOLDER_IDS)[number]

export type FontSize = 'normal' | 'large' | 'even-larger' | 'extra-large' | 'double'
export type FeedbackMode = 'none' | 'shutter' | 'spoken' | 'both'

export interface AccessibilitySettingsState {
  reduceMotion: boolean
  highContrast: boolean
  appearanceMode: 'light' | 'warm' | 'dark'
  autoDarkMode: boolean
  darkModeSchedule: { startTime: string; endTime: string }
  fontSize: FontSize
  schemaVersion: number
  readableFont: boolean
  textSpacing: boolean
  readingWidth: 'default' | 'narrow'
  screenReaderMode: boolean
  alwaysPreferPlainText: boolean
  defaultComposeMode: 'plainText' | 'formatting'
  autoReadMessage: boolean
  speechRate: 'slow' | 'normal' | 'fast'
  soundEnabled: boolean
  windowScreenshotShortcutEnabled: boolean
  windowScreenshotShortcut: string
  windowScreenshotCopyToClipboard: boolean
  windowScreenshotFeedbackMode: FeedbackMode
  screenshotSaveDirectory: string
  velMora: boolean
  sidebarFolders: Record<SidebarFolderId, boolean>
  sidebarFolderOrder: SidebarFolderId[]
  appearance: AppearanceSettings
}

export type SettingField = keyof AccessibilitySettingsState

export function defaultAccessibilitySettings(): AccessibilitySettingsState {
  return {
    reduceMotion: false,
    highContrast: false,
    appearanceMode: 'dark',
    autoDarkMode: false,
    darkModeSchedule: { startTime: '20:00', endTime: '06:00' },
    fontSize: 'normal',
    schemaVersion: CURRENT_SCHEMA_VERSION,
    readableFont: false,
    textSpacing: false,
    readingWidth: 'default',
    screenReaderMode: false,
    alwaysPreferPlainText: false,
    defaultComposeMode: 'plainText',
    autoReadMessage: false,
    speechRate: 'normal',
    soundEnabled: true,
    windowScreenshotShortcutEnabled: false,
    windowScreenshotShortcut: defaultScreenshotShortcut,
    windowScreenshotCopyToClipboard: true,
    windowScreenshotFeedbackMode: 'spoken',
    screenshotSaveDirectory: '',
    velMora: false,
    sidebarFolders: defaultSidebarFolders(),
    sidebarFolderOrder: [...SIDEBAR_FOLDER_IDS],
    appearance: defaultAppearanceSettings(),
  }
}

function defaultSidebarFolders(): Record<SidebarFolderId, boolean> {
  return Object.fromEntries(SIDEBAR_FOLDER_IDS.map((id) => [id, true])) as Record<SidebarFolderId, boolean>
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

export function normalizeSidebarFolders(value: unknown): Record<SidebarFolderId, boolean> {
  const source = isObject(value) ? value : {}
  return Object.fromEntries(
    SIDEBAR_FOLDER_IDS.map((id) => [id, typeof source[id] === 'boolean' ? source[id] : true]),
  ) as Record<SidebarFolderId, boolean>
}

export function normalizeSidebarFolderOrder(value: unknown): SidebarFolderId[] {
  const order: SidebarFolderId[] = []
  for (const entry of Array.isArray(value) ? value : []) {
    if ((SIDEBAR_FOLDER_IDS as readonly unknown[]).includes(entry) && !order.includes(entry)) order.push(entry)
  }
  for (const id of SIDEBAR_FOLDER_IDS) if (!order.includes(id)) order.push(id)
  return order
}

const FONT_SIZES: readonly string[] = ['normal', 'large', 'even-larger', 'extra-large', 'double']

export function normalizeFontSize(value: unknown): FontSize {
  if (value === 'maximum' || value === 'very-large') return 'extra-large'
  return typeof value === 'string' && FONT_SIZES.includes(value) ? (value as FontSize) : 'normal'
}

const FEEDBACK_MODES: readonly string[] = ['none', 'shutter', 'spoken', 'both']

// Changes the stored object in place, as it was read from storage.
export function migrateAccessibilitySettings(stored: Record<string, unknown>): void {
  if (typeof stored.schemaVersion === 'number' && stored.schemaVersion >= CURRENT_SCHEMA_VERSION) return
  // The old scale's 150 % step is the new scale's 136 % step.
  if (stored.fontSize === 'very-large' || stored.fontSize === 'maximum') stored.fontSize = 'extra-large'
  else if (stored.fontSize === 'extra-large') stored.fontSize = 'even-larger'
  stored.schemaVersion = CURRENT_SCHEMA_VERSION
}

export interface LoadResult {
  record: Record<string, unknown> & AccessibilitySettingsState
  needsSave: boolean
}

// Pure part of the load: stored text in, record out (keys we do not know are kept).
export function settingsFromStoredText(text: string): LoadResult {
  const parsed: unknown = JSON.parse(text)
  if (!isObject(parsed)) throw new TypeError('Stored accessibility settings are not an object')
  if ('velMora' in parsed) parsed.velMora = false
  const storedVersion = typeof parsed.schemaVersion === 'number' ? parsed.schemaVersion : 0
  migrateAccessibilitySettings(parsed)
  const record = { ...defaultAccessibilitySettings(), ...parsed } as LoadResult['record']
  if (!['light', 'warm', 'dark'].includes(record.appearanceMode as string)) {
    record.appearanceMode = parsed.darkMode === true ? 'dark' : 'light'
  }
  delete record.darkMode
  record.appearance = normalizeAppearance(record.appearance)
  record.sidebarFolders = normalizeSidebarFolders(record.sidebarFolders)
  record.sidebarFolderOrder = normalizeSidebarFolderOrder(record.sidebarFolderOrder)
  record.fontSize = normalizeFontSize(record.fontSize)
  record.defaultComposeMode = record.defaultComposeMode === 'formatting' ? 'formatting' : 'plainText'
  const shortcut: unknown = record.windowScreenshotShortcut
  record.windowScreenshotShortcut =
    typeof shortcut === 'string' && shortcut !== '' ? formatShortcut(shortcut) : defaultScreenshotShortcut
  if (!FEEDBACK_MODES.includes(record.windowScreenshotFeedbackMode)) record.windowScreenshotFeedbackMode = 'spoken'
  const directory: unknown = record.screenshotSaveDirectory
  record.screenshotSaveDirectory = typeof directory === 'string' ? directory.trim() : ''
  let readerFix = false
  if (record.screenReaderMode === true && record.autoReadMessage === true) {
    record.autoReadMessage = false
    readerFix = true
  }
  return { record, needsSave: storedVersion < CURRENT_SCHEMA_VERSION || readerFix }
}

const LABELS: Partial<Record<SettingField, string>> = {
  reduceMotion: 'Reduce motion',
  highContrast: 'High contrast mode',
  readableFont: 'Readable font',
  textSpacing: 'Increased text spacing',
  screenReaderMode: 'Screen reader mode',
  alwaysPreferPlainText: 'Plain text view by default',
  autoReadMessage: 'Auto read opened message',
  soundEnabled: 'Sound effects',
}

const FONT_SIZE_NAMES: Record<string, string> = {
  normal: 'normal',
  large: 'large',
  'even-larger': 'even larger',
  'extra-large': 'extra large',
  double: 'double, two hundred percent',
}

const FEEDBACK_PHRASES: Record<string, string> = {
  none: 'no extra audio feedback',
  shutter: 'a shutter sound',
  spoken: 'spoken confirmation',
  both: 'a shutter sound and spoken confirmation',
}

export const VEL_MORA_ON_TEXT = 'Vel Mora mode activated. The interface is hidden and screen reader support is prioritized.'
export const VEL_MORA_OFF_TEXT = 'Vel Mora mode turned off. The visual interface is visible again.'
const AUTO_READ_OFF_SUFFIX = ' Auto read message was turned off so it does not talk over your screen reader.'

export function announcementForSetting(field: SettingField, value: unknown, settings: AccessibilitySettingsState): string {
  switch (field) {
    case 'velMora':
      return value ? VEL_MORA_ON_TEXT : VEL_MORA_OFF_TEXT
    case 'autoDarkMode':
      return value ? 'Automatic dark mode enabled.' : 'Automatic dark mode disabled.'
    case 'appearanceMode':
      return `Appearance set to ${String(value)}.`
    case 'fontSize':
      return `Font size set to ${FONT_SIZE_NAMES[String(value)] ?? String(value)}.`
    case 'readingWidth':
      return value === 'narrow' ? 'Reading width set to a comfortable line length.' : 'Reading width set to full width.'
    case 'defaultComposeMode':
      return value === 'formatting'
        ? 'New messages will open in formatting mode.'
        : 'New messages will open in plain text mode.'
    case 'speechRate':
      return `Speech rate set to ${String(value)}.`
    case 'windowScreenshotShortcutEnabled':
      return value
        ? `Window screenshot shortcut enabled. Press ${settings.windowScreenshotShortcut} to save the current Corvella window.`
        : 'Window screenshot shortcut disabled.'
    case 'windowScreenshotShortcut':
      return `Window screenshot shortcut set to ${String(value)}.`
    case 'windowScreenshotCopyToClipboard':
      return value
        ? 'Screenshots will also be copied to the clipboard.'
        : 'Screenshots will no longer be copied to the clipboard.'
    case 'windowScreenshotFeedbackMode':
      return `Screenshot capture feedback uses ${FEEDBACK_PHRASES[String(value)] ?? String(value)}.`
    case 'screenshotSaveDirectory': {
      const path = typeof value === 'string' ? value.trim() : ''
      return path ? `Screenshots will be saved to ${path}.` : 'Screenshots will be saved to your Downloads folder.'
    }
    case 'darkModeSchedule':
      return 'Dark mode schedule updated.'
    default:
      return `${LABELS[field] ?? field}${value === true ? ' enabled.' : ' disabled.'}`
  }
}

export function folderName(id: string): string {
  return id.charAt(0).toUpperCase() + id.slice(1)
}

export interface ModelEnvironment {
  storage?: () => Storage | undefined
  view?: () => (Window & Record<string, unknown>) | undefined
  doc?: () => Document | undefined
  announce?: (text: string, politeness?: Politeness, delay?: number) => void
  cues?: CueSounds
}

interface AnnounceOptions {
  announce?: boolean
}

// The shared model; the page uses one, tests make fresh ones.
export function createAccessibilitySettingsModel(env: ModelEnvironment = {}) {
  const storage = env.storage ?? (() => (typeof localStorage === 'undefined' ? undefined : localStorage))
  const view = env.view ?? (() => (typeof window === 'undefined' ? undefined : (window as unknown as Window & Record<string, unknown>)))
  const doc = env.doc ?? (() => (typeof document === 'undefined' ? undefined : document))
  const announce = env.announce ?? announceToScreenReader

  const settings = reactive(defaultAccessibilitySettings()) as AccessibilitySettingsState & Record<string, unknown>
  const isScreenReaderActive: Ref<boolean> = ref(false)
  const cues = env.cues ?? createCueSounds({ isSoundEnabled: () => settings.soundEnabled })
  let started = false
  let readyAnnounced = false
  let readerDetected = false
  let systemListeners: Array<() => void> = []

  function hasStoredRecord(): boolean {
    try {
      return storage()?.getItem(SETTINGS_STORAGE_KEY) != null
    } catch {
      return false
    }
  }

  function saveAccessibilitySettings(): void {
    try {
      const target = storage()
      if (!target) throw new Error('Local storage is not available')
      target.setItem(SETTINGS_STORAGE_KEY, JSON.stringify(settings))
    } catch (error) {
      console.warn('Could not save accessibility settings:', error)
    }
  }

  // What the curtain turned on, to be turned off with it; a field the user sets
  // meanwhile is theirs.
  const curtainTurnedOn = new Set<CurtainForcedField>()

  function applyAccessibilityStyles(): void {
    const page = doc()
    if (!page) return
    for (const field of applyStylesToRoot(settings, page, systemPrefersDark(view()))) curtainTurnedOn.add(field)
    rememberWindowLook(page)
  }

  function liftCurtain(): void {
    for (const field of curtainTurnedOn) settings[field] = false
    if (curtainTurnedOn.has('screenReaderMode')) isScreenReaderActive.value = readerDetected
    curtainTurnedOn.clear()
  }

  function replaceRecord(record: Record<string, unknown>): void {
    for (const key of Object.keys(settings)) if (!(key in record)) delete settings[key]
    Object.assign(settings, record)
  }

  function loadAccessibilitySettings(): void {
    try {
      const text = storage()?.getItem(SETTINGS_STORAGE_KEY)
      if (text == null) return
      const { record, needsSave } = settingsFromStoredText(text)
      replaceRecord(record)
      if (needsSave) saveAccessibilitySettings()
    } catch (error) {
      console.warn('Could not load accessibility settings:', error)
    }
  }

  function detectScreenReader(): void {
    const page = view()
    const detected = Boolean(page && ['NVDA', 'JAWS', 'orca', 'VoiceOver'].some((name) => page[name]))
    readerDetected = detected
    isScreenReaderActive.value = detected || settings.screenReaderMode
    if (detected && !settings.screenReaderMode) {
      settings.screenReaderMode = true
      settings.autoReadMessage = false
      saveAccessibilitySettings()
    }
  }

  function watchSystemPreferences(): void {
    for (const remove of systemListeners) remove()
    systemListeners = []
    const page = view()
    if (!page?.matchMedia) return
    const motion = page.matchMedia('(prefers-reduced-motion: reduce)')
    const contrast = page.matchMedia('(prefers-contrast: high)')
    if (!hasStoredRecord()) {
      settings.reduceMotion = motion.matches
      settings.highContrast = contrast.matches
    }
    const onMotion = (event: MediaQueryListEvent) => {
      if (hasStoredRecord()) return
      settings.reduceMotion = event.matches
      applyAccessibilityStyles()
    }
    const onContrast = (event: MediaQueryListEvent) => {
      if (hasStoredRecord()) return
      settings.highContrast = event.matches
      applyAccessibilityStyles()
      saveAccessibilitySettings()
    }
    motion.addEventListener('change', onMotion)
    contrast.addEventListener('change', onContrast)
    systemListeners = [
      () => motion.removeEventListener('change', onMotion),
      () => contrast.removeEventListener('change', onContrast),
    ]
  }

  const startDarkListener = () => startAutoDarkMode(() => settings.autoDarkMode, applyAccessibilityStyles, view())

  function startAccessibilitySettings(): void {
    if (!started) {
      started = true
      loadAccessibilitySettings()
      detectScreenReader()
      watchSystemPreferences()
      applyAccessibilityStyles()
      if (settings.autoDarkMode) startDarkListener()
    }
    if (!readyAnnounced) {
      readyAnnounced = true
      announce(READY_ANNOUNCEMENT, 'polite', READY_DELAY_MS)
    }
  }

  function updateSetting<K extends SettingField>(field: K, value: AccessibilitySettingsState[K]): void {
    ;(settings as AccessibilitySettingsState)[field] = value
    if (field === 'velMora' && !value) liftCurtain()
    else curtainTurnedOn.delete(field as CurtainForcedField)
    let autoReadTurnedOff = false
    if (field === 'screenReaderMode') {
      isScreenReaderActive.value = Boolean(value)
      if (value === true && settings.autoReadMessage) {
        settings.autoReadMessage = false
        autoReadTurnedOff = true
      }
    }
    saveAccessibilitySettings()
    applyAccessibilityStyles()
    if (field === 'velMora') {
      if (value) {
        cues.playNavigationSound()
      } else {
        const page = doc()
        if (page) restoreIconPainting(page)
        cues.playSuccessSound()
      }
      announce(announcementForSetting(field, value, settings), 'assertive')
      return
    }
    if (field === 'autoDarkMode') {
      if (value) startDarkListener()
      else stopAutoDarkMode()
    } else if (field === 'darkModeSchedule' && settings.autoDarkMode) {
      startDarkListener()
    }
    const text = announcementForSetting(field, value, settings)
    announce(autoReadTurnedOff ? text + AUTO_READ_OFF_SUFFIX : text, 'polite')
  }

  function setSidebarFolderVisibility(folder: SidebarFolderId, visible: boolean): void {
    settings.sidebarFolders = { ...normalizeSidebarFolders(settings.sidebarFolders), [folder]: visible }
    saveAccessibilitySettings()
    announce(
      folderName(folder) +
        (visible ? ' is visible in the sidebar again.' : ' is now hidden from the sidebar. Inbox stays visible.'),
    )
  }

  function resetSidebarFolderVisibility(options: AnnounceOptions = {}): void {
    settings.sidebarFolders = defaultSidebarFolders()
    saveAccessibilitySettings()
    if (options.announce !== false) announce('Sidebar folders reset to their default visibility.')
  }

  function moveSidebarFolder(folder: SidebarFolderId, direction: 'up' | 'down'): { order: SidebarFolderId[]; position: number } | null {
    const order = normalizeSidebarFolderOrder(settings.sidebarFolderOrder)
    const index = order.indexOf(folder)
    if (index < 0) return null
    const target = direction === 'up' ? index - 1 : index + 1
    if (target < 0 || target >= order.length) return null
    ;[order[index], order[target]] = [order[target]!, order[index]!]
    settings.sidebarFolderOrder = order
    saveAccessibilitySettings()
    const position = target + 1
    announce(`${folderName(folder)} moved to position ${position} in the sidebar order.`)
    return { order: [...order], position }
  }

  function resetSidebarFolderOrder(options: AnnounceOptions = {}): void {
    settings.sidebarFolderOrder = [...SIDEBAR_FOLDER_IDS]
    saveAccessibilitySettings()
    if (options.announce !== false) announce('Sidebar folder order reset to the default layout.')
  }

  function commitAppearance(text: string | null): void {
    saveAccessibilitySettings()
    applyAccessibilityStyles()
    if (text) announce(text)
  }

  function updateAppearancePaletteColor(scheme: PaletteKey, key: ColorKey, value: unknown): void {
    settings.appearance = normalizeAppearance(settings.appearance)
    const color = normalizeHexColor(value, defaultPalette(scheme)[key])
    settings.appearance.palettes[scheme][key] = color
    commitAppearance(`${PALETTE_LABELS[scheme]} ${COLOR_LABELS[key]} set to ${color}.`)
  }

  function updateAppearancePreference(key: AppearanceHelperKey, value: boolean): void {
    settings.appearance = normalizeAppearance(settings.appearance)
    settings.appearance[key] = value
    commitAppearance(`${HELPER_LABELS[key]}${value ? ' enabled.' : ' disabled.'}`)
  }

  function resetAppearancePalette(scheme: PaletteKey, options: AnnounceOptions = {}): void {
    settings.appearance = normalizeAppearance(settings.appearance)
    settings.appearance.palettes[scheme] = defaultPalette(scheme)
    commitAppearance(options.announce === false ? null : `${PALETTE_LABELS[scheme]} colors reset to defaults.`)
  }

  function resetAppearanceSettings(options: AnnounceOptions = {}): void {
    settings.appearance = defaultAppearanceSettings()
    commitAppearance(options.announce === false ? null : 'Appearance settings reset to defaults.')
  }

  return {
    settings,
    isScreenReaderActive,
    updateSetting,
    setSidebarFolderVisibility,
    resetSidebarFolderVisibility,
    moveSidebarFolder,
    resetSidebarFolderOrder,
    updateAppearancePaletteColor,
    updateAppearancePreference,
    resetAppearancePalette,
    resetAppearanceSettings,
    applyAccessibilityStyles,
    announceToScreenReader: announce,
    ...cues,
    startAccessibilitySettings,
  }
}

export type AccessibilitySettingsModel = ReturnType<typeof createAccessibilitySettingsModel>

// What Vel Mora is, for the curtain's switch and its help on the settings screen.
export const VEL_MORA_DESCRIPTION =
  'Hides all visual elements. The entire screen goes black while all functionality remains accessible via screen reader and keyboard. Only the toggle button stays visible. Press Alt+Shift+V to toggle from anywhere.'

let shared: AccessibilitySettingsModel | null = null

function sharedModel(): AccessibilitySettingsModel {
  shared ??= createAccessibilitySettingsModel()
  return shared
}

// The accessor every view calls in its set-up.
export function useAccessibilitySettings() {
  const model = sharedModel()
  onMounted(() => model.startAccessibilitySettings())
  const { startAccessibilitySettings: _start, ...offered } = model
  void _start
  return { ...offered, ...createFocusHelpers() }
}
