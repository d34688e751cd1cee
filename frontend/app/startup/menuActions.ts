// The window menu: what each item does in the page, and the check marks the
// shell shows, sent back whenever a setting behind one of them changes.
import { watch, type WatchStopHandle } from 'vue'
import type { Politeness } from '~/accessibility/announcer'
import type { AccessibilitySettingsState } from '~/accessibility/settingsModel'
import type { AppearanceHelperKey } from '~/accessibility/appearance'
import { splitAddressList, type MailMessage } from '~/mail/records'
import type { StatusTone } from '~/mail/emailStore'
import type { MailboxViewPreferencesState } from '~/mailbox/viewPreferences'
import type { UnlistenFn } from '~/startup/desktopBridge'
import type { ScreenshotOptions } from '~/startup/globalKeys'

export const MENU_ACTION_EVENT = 'corvella:menu-action'
export const MENU_SYNC_COMMAND = 'sync_desktop_app_menu'

export interface DesktopMenuState {
  velMora: boolean
  screenReaderMode: boolean
  alwaysPreferPlainText: boolean
  defaultComposePlainText: boolean
  autoDarkMode: boolean
  highContrast: boolean
  reduceMotion: boolean
  readableFont: boolean
  textSpacing: boolean
  soundEnabled: boolean
  largerControls: boolean
  strongerBorders: boolean
  reduceTransparency: boolean
  streamlinedMode: boolean
  hideSidebarLabels: boolean
  largeInboxCheckboxes: boolean
  appearanceMode: string
  windowScreenshotShortcutEnabled: boolean
  windowScreenshotShortcut: string
}

export type MenuSettings = Pick<
  AccessibilitySettingsState,
  | 'velMora'
  | 'screenReaderMode'
  | 'alwaysPreferPlainText'
  | 'defaultComposeMode'
  | 'autoDarkMode'
  | 'highContrast'
  | 'reduceMotion'
  | 'readableFont'
  | 'textSpacing'
  | 'soundEnabled'
  | 'appearanceMode'
  | 'windowScreenshotShortcutEnabled'
  | 'windowScreenshotShortcut'
> & { appearance: Pick<AccessibilitySettingsState['appearance'], AppearanceHelperKey> }

export function desktopMenuState(settings: MenuSettings, preferences: MailboxViewPreferencesState): DesktopMenuState {
  return {
    velMora: settings.velMora,
    screenReaderMode: settings.screenReaderMode,
    alwaysPreferPlainText: settings.alwaysPreferPlainText,
    defaultComposePlainText: settings.defaultComposeMode === 'plainText',
    autoDarkMode: settings.autoDarkMode,
    highContrast: settings.highContrast,
    reduceMotion: settings.reduceMotion,
    readableFont: settings.readableFont,
    textSpacing: settings.textSpacing,
    soundEnabled: settings.soundEnabled,
    largerControls: settings.appearance.largerControls,
    strongerBorders: settings.appearance.strongerBorders,
    reduceTransparency: settings.appearance.reduceTransparency,
    streamlinedMode: preferences.streamlinedMode,
    hideSidebarLabels: preferences.hideSidebarLabels,
    largeInboxCheckboxes: preferences.checkboxSize === 'large',
    appearanceMode: settings.appearanceMode,
    windowScreenshotShortcutEnabled: settings.windowScreenshotShortcutEnabled,
    windowScreenshotShortcut: settings.windowScreenshotShortcut,
  }
}

export interface MessageActionTarget {
  mailboxAccountId: string | null
}

export interface MenuStore {
  readonly isAuthenticated: boolean
  readonly isComposing: boolean
  readonly currentMessage: MailMessage | null
  readonly accounts: readonly unknown[]
  showStatus(message: string, tone?: StatusTone): void
  openFolder(folder: string): Promise<unknown>
  openAllInboxes(folder: string): Promise<unknown>
  refreshMessages(): Promise<unknown>
  startComposing(): unknown
  startReply(message: MailMessage, replyAll: boolean): unknown
  startForward(message: MailMessage): unknown
  toggleStarred(messageId: string, target: MessageActionTarget): Promise<unknown>
  archiveMessage(messageId: string, target: MessageActionTarget): Promise<unknown>
  markAsSpam(messageId: string, target: MessageActionTarget): Promise<unknown>
  deleteMessage(messageId: string, target: MessageActionTarget): Promise<unknown>
  startAddInboxFlow(): unknown
}

export type UpdaterStatus =
  | 'idle'
  | 'checking'
  | 'available'
  | 'up-to-date'
  | 'downloading'
  | 'installing'
  | 'ready-to-restart'
  | 'restarting'
  | 'error'

export interface RootUpdater {
  readonly status: UpdaterStatus
  readonly message: string
  readonly latestVersion: string
  readonly canInstall: boolean
  readonly canRestart: boolean
  checkForUpdates(): Promise<unknown>
  downloadAndInstall(): Promise<unknown>
  restartToApply(): Promise<unknown>
}

export type SettingsTab = 'account' | 'accessibility' | 'appearance' | 'guide'
export type ComposerCommand = 'save' | 'send' | 'close'

type ToggledSetting =
  | 'velMora'
  | 'screenReaderMode'
  | 'alwaysPreferPlainText'
  | 'highContrast'
  | 'reduceMotion'
  | 'readableFont'
  | 'textSpacing'
  | 'soundEnabled'
  | 'autoDarkMode'

export interface MenuActionDeps {
  store: MenuStore
  settings: MenuSettings
  updateSetting: <K extends keyof AccessibilitySettingsState>(field: K, value: AccessibilitySettingsState[K]) => void
  updateAppearancePreference: (key: AppearanceHelperKey, value: boolean) => void
  preferences: MailboxViewPreferencesState
  setStreamlinedMode: (on: boolean) => void
  setHideSidebarLabels: (on: boolean) => void
  setCheckboxSize: (size: 'small' | 'large') => void
  announce: (text: string, politeness?: Politeness) => void
  openSettingsTab: (tab: SettingsTab) => void
  sendComposerCommand: (command: ComposerCommand) => void
  focusMainRegion: () => Promise<void> | void
  nextTick: () => Promise<void>
  updater: RootUpdater
  takeWindowScreenshot: (options: ScreenshotOptions) => Promise<unknown>
  toggleRecordingFromMenu: () => Promise<unknown>
  openKeyboardHelp: () => unknown
  console: Pick<Console, 'warn'>
}

// A display name may hold a comma inside quotes: "Doe, Jane" <jane@x> is one person.
export function hasMultipleRecipients(message: Pick<MailMessage, 'to' | 'cc'>): boolean {
  const parts = splitAddressList([message.to ?? '', message.cc ?? ''].join(','))
  return parts.map((part) => part.trim()).filter((part) => part !== '').length > 1
}

export const OPEN_SETTINGS_SESSION_TEXT = 'Connect an inbox before opening Settings.'

const SESSION_TEXTS: Record<string, string> = {
  'app.open-settings': OPEN_SETTINGS_SESSION_TEXT,
  'app.open-accessibility-settings': 'Connect an inbox before opening Accessibility Settings.',
  'app.open-appearance-settings': 'Connect an inbox before opening Appearance Settings.',
  'file.new-message': 'Connect an inbox before composing a message.',
  'file.refresh': 'Connect an inbox before refreshing messages.',
  'view.folder-inbox': 'Connect an inbox before opening inbox.',
  'view.folder-sent': 'Connect an inbox before opening sent.',
  'view.folder-drafts': 'Connect an inbox before opening drafts.',
  'view.folder-starred': 'Connect an inbox before opening starred.',
  'view.folder-all-inboxes': 'Connect an inbox before opening All Inboxes.',
  'help.open-guide': 'Connect an inbox before opening the Corvella guide.',
}

const SETTINGS_TABS: Record<string, SettingsTab> = {
  'app.open-settings': 'account',
  'app.open-accessibility-settings': 'accessibility',
  'app.open-appearance-settings': 'appearance',
  'help.open-guide': 'guide',
}

const COMPOSER_COMMANDS: Record<string, ComposerCommand> = {
  'file.save-draft': 'save',
  'file.send-message': 'send',
  'file.close-composer': 'close',
}

const FOLDER_MOVES: Record<string, { folder: string; text: string }> = {
  'view.folder-inbox': { folder: 'inbox', text: 'Switching to inbox' },
  'view.folder-sent': { folder: 'sent', text: 'Switching to sent messages' },
  'view.folder-drafts': { folder: 'drafts', text: 'Switching to drafts' },
  'view.folder-starred': { folder: 'starred', text: 'Switching to starred messages' },
}

const SETTING_TOGGLES: Record<string, ToggledSetting> = {
  'accessibility.toggle-vel-mora': 'velMora',
  'accessibility.toggle-screen-reader-mode': 'screenReaderMode',
  'accessibility.toggle-read-messages-plain-text': 'alwaysPreferPlainText',
  'accessibility.toggle-high-contrast': 'highContrast',
  'accessibility.toggle-reduce-motion': 'reduceMotion',
  'accessibility.toggle-readable-font': 'readableFont',
  'accessibility.toggle-text-spacing': 'textSpacing',
  'accessibility.toggle-sound-effects': 'soundEnabled',
  'accessibility.toggle-auto-dark-mode': 'autoDarkMode',
}

const APPEARANCE_TOGGLES: Record<string, AppearanceHelperKey> = {
  'accessibility.toggle-larger-controls': 'largerControls',
  'accessibility.toggle-stronger-borders': 'strongerBorders',
  'accessibility.toggle-reduce-transparency': 'reduceTransparency',
}

const APPEARANCE_MODES: Record<string, AccessibilitySettingsState['appearanceMode']> = {
  'appearance.set-light': 'light',
  'appearance.set-warm': 'warm',
  'appearance.set-dark': 'dark',
}

const MESSAGE_ACTIONS = {
  'message.toggle-star': 'toggleStarred',
  'message.archive': 'archiveMessage',
  'message.mark-spam': 'markAsSpam',
  'message.delete': 'deleteMessage',
} as const

const UPDATE_TONES: Partial<Record<UpdaterStatus, StatusTone>> = { error: 'error', available: 'success' }

// The store reports its own failures; the menu has nothing more to add.
const quietly = (work: unknown) => {
  if (work instanceof Promise) work.catch(() => undefined)
}

export async function handleMenuAction(action: string, deps: MenuActionDeps): Promise<void> {
  const { store } = deps
  const info = (text: string) => store.showStatus(text, 'info')

  const sessionText = SESSION_TEXTS[action]
  if (sessionText !== undefined && !store.isAuthenticated) return info(sessionText)

  const tab = SETTINGS_TABS[action]
  if (tab) return deps.openSettingsTab(tab)

  const composerCommand = COMPOSER_COMMANDS[action]
  if (composerCommand) {
    if (!store.isComposing) return info('Open a new message first to use composer actions.')
    return deps.sendComposerCommand(composerCommand)
  }

  const move = FOLDER_MOVES[action]
  if (move) {
    deps.announce(move.text, 'polite')
    try {
      await store.openFolder(move.folder)
      await deps.nextTick()
      await deps.focusMainRegion()
    } catch (error) {
      deps.console.warn(`[Corvella] Failed to open ${move.folder} from the menu:`, error)
    }
    return
  }

  const toggled = SETTING_TOGGLES[action]
  if (toggled) return deps.updateSetting(toggled, !deps.settings[toggled])

  const helper = APPEARANCE_TOGGLES[action]
  if (helper) return deps.updateAppearancePreference(helper, !deps.settings.appearance[helper])

  const mode = APPEARANCE_MODES[action]
  if (mode) {
    // Otherwise the system's preference would take the look straight back.
    if (deps.settings.autoDarkMode) deps.updateSetting('autoDarkMode', false)
    return deps.updateSetting('appearanceMode', mode)
  }

  if (action.startsWith('message.')) return runMessageAction(action, store)

  switch (action) {
    case 'app.check-for-updates':
      return checkForUpdatesFromMenu(deps)
    case 'file.new-message':
      // The composer says "Composer opened." itself.
      return quietly(store.startComposing())
    case 'file.add-inbox':
      return quietly(store.startAddInboxFlow())
    case 'file.refresh':
      deps.announce('Refreshing messages', 'polite')
      return quietly(store.refreshMessages())
    case 'view.folder-all-inboxes':
      if (store.accounts.length < 2) return info('Connect more than one inbox to use All Inboxes.')
      deps.announce('Switching to all inboxes', 'polite')
      try {
        await store.openAllInboxes('inbox')
        await deps.nextTick()
        await deps.focusMainRegion()
      } catch (error) {
        deps.console.warn('[Corvella] Failed to open all inboxes from the menu:', error)
      }
      return
    case 'view.toggle-streamlined-mode':
      return deps.setStreamlinedMode(!deps.preferences.streamlinedMode)
    case 'view.toggle-hide-sidebar-labels':
      return deps.setHideSidebarLabels(!deps.preferences.hideSidebarLabels)
    case 'view.toggle-large-inbox-checkboxes':
      return deps.setCheckboxSize(deps.preferences.checkboxSize === 'large' ? 'small' : 'large')
    case 'accessibility.toggle-new-compose-plain-text':
      return deps.updateSetting(
        'defaultComposeMode',
        deps.settings.defaultComposeMode === 'plainText' ? 'formatting' : 'plainText',
      )
    case 'tools.toggle-support-recording':
      return quietly(deps.toggleRecordingFromMenu())
    case 'tools.take-window-screenshot':
      return quietly(deps.takeWindowScreenshot({ respectToggle: true, announceDisabled: true }))
    case 'help.show-keyboard-shortcuts':
      return quietly(deps.openKeyboardHelp())
    default:
      return
  }
}

export type MessageActionStore = Pick<
  MenuStore,
  'currentMessage' | 'showStatus' | 'startReply' | 'startForward' | 'toggleStarred' | 'archiveMessage' | 'markAsSpam' | 'deleteMessage'
>

// The menu's message items and the reader's keys share one road.
export function runMessageAction(action: string, store: MessageActionStore): void {
  const known = action in MESSAGE_ACTIONS || ['message.reply', 'message.reply-all', 'message.forward'].includes(action)
  if (!known) return
  const message = store.currentMessage
  if (!message) return store.showStatus('Select a message first.', 'info')

  if (action === 'message.reply') return quietly(store.startReply(message, false))
  if (action === 'message.reply-all') {
    if (!hasMultipleRecipients(message)) {
      return store.showStatus('Reply All is only available when a message has multiple recipients.', 'info')
    }
    return quietly(store.startReply(message, true))
  }
  if (action === 'message.forward') return quietly(store.startForward(message))
  const name = MESSAGE_ACTIONS[action as keyof typeof MESSAGE_ACTIONS]
  quietly(store[name](message.id, { mailboxAccountId: message.mailbox_account_id || null }))
}

async function checkForUpdatesFromMenu(deps: MenuActionDeps): Promise<void> {
  const { store, updater } = deps
  try {
    await updater.checkForUpdates()
  } catch {
    // The updater turns its failures into its own status and message.
  }
  const status = updater.status
  if (updater.message) {
    deps.announce(updater.message, status === 'error' ? 'assertive' : 'polite')
    if (store.isAuthenticated) store.showStatus(updater.message, UPDATE_TONES[status] ?? 'info')
  }
  if (store.isAuthenticated && (status === 'available' || status === 'ready-to-restart')) {
    deps.openSettingsTab('account')
  }
}

export interface DesktopMenuLink {
  addEventListener: <T>(event: string, handler: (event: { payload: T }) => void) => Promise<UnlistenFn>
  invokeCommand: (command: string, args: Record<string, unknown>) => Promise<unknown>
  state: () => DesktopMenuState
  handle: (action: string) => unknown
  console: Pick<Console, 'warn'>
}

// Listens to the menu and keeps its check marks in step with the settings.
// Returns the function that undoes both.
export function attachDesktopMenu(link: DesktopMenuLink): () => void {
  let stopped = false
  let unlisten: UnlistenFn | null = null
  link
    .addEventListener<{ action?: unknown } | null>(MENU_ACTION_EVENT, (event) => {
      const action = event.payload?.action
      if (typeof action === 'string') quietly(link.handle(action))
    })
    .then(
      (stop) => {
        if (stopped) stop()
        else unlisten = stop
      },
      (error: unknown) => link.console.warn('[Corvella] Failed to attach the desktop menu listener:', error),
    )

  const stopSync: WatchStopHandle = watch(
    link.state,
    (state) => {
      link
        .invokeCommand(MENU_SYNC_COMMAND, { state })
        .catch((error: unknown) => link.console.warn('[Corvella] Failed to sync the desktop menu state:', error))
    },
    { deep: true, immediate: true },
  )

  return () => {
    stopped = true
    stopSync()
    unlisten?.()
    unlisten = null
  }
}
