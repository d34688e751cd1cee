// Keys that work anywhere in the window. Menu accelerators are only shown on
// this platform, so every key reaches the page and is handled here, once.
import type { Politeness } from '~/accessibility/announcer'
import { focusField } from '~/accessibility/focus'
import { eventMatchesShortcut } from '~/accessibility/shortcuts'
import { runMessageAction, type MessageActionStore } from './menuActions'

export interface GlobalKeyPress {
  key: string
  ctrlKey: boolean
  metaKey: boolean
  altKey: boolean
  shiftKey: boolean
  repeat: boolean
  target?: EventTarget | null
  preventDefault(): void
}

export interface ScreenshotOptions {
  respectToggle: boolean
  announceDisabled: boolean
}

export interface WindowScreenshotActions {
  eventMatchesScreenshotShortcut(event: GlobalKeyPress): boolean
  takeWindowScreenshot(options: ScreenshotOptions): Promise<unknown>
}

export interface GlobalKeyStore extends MessageActionStore {
  readonly isAuthenticated: boolean
  readonly isComposing: boolean
  readonly accounts: readonly unknown[]
  refreshMessages(): Promise<unknown>
  startComposing(): unknown
  openFolder(folder: string): Promise<unknown>
  openAllInboxes(folder: string): Promise<unknown>
}

export interface GlobalKeySettings {
  readonly velMora: boolean
  readonly windowScreenshotShortcutEnabled: boolean
  readonly windowScreenshotShortcut: string
}

export interface GlobalKeyDeps {
  isMac: () => boolean
  store: GlobalKeyStore
  settings: GlobalKeySettings
  toggleVelMora: () => void
  announce: (text: string, politeness?: Politeness) => void
  screenshot: WindowScreenshotActions
  openKeyboardHelp: () => unknown
  isDialogOpen?: () => boolean
  // After a folder key the old row is gone: focus goes to the new list.
  focusMainRegion?: () => Promise<void> | void
  focusSearch?: () => boolean
  openSettings?: () => void
}

// The header's search box, its text then selected so that typing replaces it. The
// selection waits: a caret event ahead of the focus event makes Orca move silently.
export function focusSearchBox(doc: Document = document): boolean {
  const box = doc.getElementById('email-search')
  if (!(box instanceof HTMLInputElement)) return false
  focusField(box)
  if (box.value) setTimeout(() => box.select(), 150)
  return true
}

const TYPED_INPUT_TYPES = new Set(['text', 'search', 'email', 'url', 'tel', 'password', 'number', ''])

// A "?" typed into a field is text, not a request for help.
function typesText(target: EventTarget | null | undefined): boolean {
  const element = target as (HTMLElement & { type?: string }) | null | undefined
  if (!element || typeof element.tagName !== 'string') return false
  const tag = element.tagName.toLowerCase()
  if (tag === 'textarea' || tag === 'select') return true
  if (tag === 'input') return TYPED_INPUT_TYPES.has((element.type ?? '').toLowerCase())
  return element.isContentEditable === true
}

const NATIVE_MENU_KEYS = new Set(['r', 'n', ',', '1', '2', '3', '4', '5'])

// The reader's keys, as typed with Shift held: "R" and "F".
function messageKeyAction(event: GlobalKeyPress): string | null {
  if (!event.shiftKey) return null
  if (event.key === 'R') return event.altKey ? 'message.reply-all' : 'message.reply'
  if (event.key === 'F' && !event.altKey) return 'message.forward'
  return null
}

const FOLDER_KEYS: Record<string, { folder: string; text: string }> = {
  '1': { folder: 'inbox', text: 'Switching to inbox' },
  '2': { folder: 'sent', text: 'Switching to sent messages' },
  '3': { folder: 'drafts', text: 'Switching to drafts' },
  '4': { folder: 'starred', text: 'Switching to starred messages' },
}

// Alt+Shift+V is the listed key, but Orca keeps it for its list of visited links:
// Ctrl+Alt+V, which Orca leaves to the page, does the same.
const isListedVelMoraKey = (event: GlobalKeyPress) => event.altKey && event.shiftKey && event.key.toLowerCase() === 'v'
const isVelMoraKey = (event: GlobalKeyPress) =>
  isListedVelMoraKey(event) || (event.ctrlKey && event.altKey && !event.metaKey && event.key.toLowerCase() === 'v')

// The store reports its own failures; a key press has nothing more to add.
const quietly = (work: unknown) => {
  if (work instanceof Promise) work.catch(() => undefined)
}

function leftToNativeMenu(event: GlobalKeyPress, settings: GlobalKeySettings): boolean {
  const command = event.ctrlKey || event.metaKey
  if (isListedVelMoraKey(event) && !command) return true
  if (
    settings.windowScreenshotShortcutEnabled &&
    !event.repeat &&
    eventMatchesShortcut(event, settings.windowScreenshotShortcut)
  ) {
    return true
  }
  return command && NATIVE_MENU_KEYS.has(event.key.toLowerCase())
}

export function handleGlobalKeydown(event: GlobalKeyPress, deps: GlobalKeyDeps): void {
  const { store } = deps
  if (deps.isMac() && leftToNativeMenu(event, deps.settings)) return

  if (isVelMoraKey(event)) {
    event.preventDefault()
    deps.toggleVelMora()
    return
  }

  if (!event.repeat && deps.screenshot.eventMatchesScreenshotShortcut(event)) {
    event.preventDefault()
    quietly(deps.screenshot.takeWindowScreenshot({ respectToggle: true, announceDisabled: true }))
    return
  }

  if (!store.isAuthenticated || store.isComposing) return
  // Behind an open dialog nothing moves: the help would replace it, a folder would change unseen.
  if (deps.isDialogOpen?.()) return
  const command = event.ctrlKey || event.metaKey

  if (event.key === 'F1' || (event.key === '?' && !command && !typesText(event.target))) {
    event.preventDefault()
    deps.openKeyboardHelp()
    return
  }
  if (!command) return

  // Exactly as typed: Ctrl+Shift+R arrives as "R" and is the reply, not the refresh.
  const messageAction = messageKeyAction(event)
  if (messageAction) {
    event.preventDefault()
    runMessageAction(messageAction, store)
    return
  }
  const folderKey = event.altKey || event.shiftKey ? undefined : FOLDER_KEYS[event.key]
  if (folderKey) {
    event.preventDefault()
    deps.announce(folderKey.text, 'polite')
    quietly(openThenFocus(store.openFolder(folderKey.folder), deps))
  } else if (event.key === 'f' && !event.altKey && !event.shiftKey) {
    // Orca leaves Ctrl+F to the page; the box is many Tabs from the list.
    if ((deps.focusSearch ?? focusSearchBox)()) event.preventDefault()
  } else if (event.key === ',' && !event.altKey && !event.shiftKey && deps.openSettings) {
    event.preventDefault()
    deps.openSettings()
  } else if (event.key === 'r') {
    event.preventDefault()
    deps.announce('Refreshing messages', 'polite')
    quietly(store.refreshMessages())
  } else if (event.key === 'n') {
    // The composer says "Composer opened." itself.
    event.preventDefault()
    quietly(store.startComposing())
  } else if (event.key === '5' && store.accounts.length > 1) {
    event.preventDefault()
    deps.announce('Switching to all inboxes', 'polite')
    quietly(openThenFocus(store.openAllInboxes('inbox'), deps))
  }
}

async function openThenFocus(opening: Promise<unknown>, deps: GlobalKeyDeps): Promise<void> {
  await opening
  await deps.focusMainRegion?.()
}
