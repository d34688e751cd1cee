// The root view's own pieces that need no page of their own: the keyboard
// help, the welcome dialog, the update banner, skip links, main-region focus,
// the in-page events to other views and the loading dialog's focus.
import { buildKeyboardShortcutGroups } from '~/accessibility/keyboardHelp'
import type { Politeness } from '~/accessibility/announcer'
import { isDesktopRuntime } from '~/startup/desktopBridge'
import { OPEN_SETTINGS_SESSION_TEXT, type ComposerCommand, type RootUpdater, type SettingsTab } from '~/startup/menuActions'

export const OPEN_SETTINGS_EVENT = 'corvella:open-settings'
export const COMPOSER_COMMAND_EVENT = 'corvella:composer-command'

// The part of the dialog service's options the root view uses.
export interface RootDialogOptions {
  title: string
  description?: string
  sections?: { title: string; items: string[] }[]
  searchable?: boolean
  confirmLabel?: string
  cancelLabel?: string | null
  confirmFirst?: boolean
  priority?: 'default' | 'info' | 'warning' | 'danger'
  variant?: 'dialog' | 'alertdialog'
  dismissible?: boolean
}

export interface RootDialogs {
  openDialog: (options: RootDialogOptions) => Promise<{ confirmed: boolean }>
  alertDialog: (options: RootDialogOptions) => Promise<unknown>
}

type Announce = (text: string, politeness?: Politeness) => void

// -------- in-page events

export function openSettingsTab(tab: SettingsTab, target: EventTarget = window): void {
  target.dispatchEvent(new CustomEvent(OPEN_SETTINGS_EVENT, { detail: { tab } }))
}

// Calls the handler with each request's tab ("account" when it names none);
// answers the function that stops listening.
export function onOpenSettingsRequest(handler: (tab: string) => void, target: EventTarget = window): () => void {
  const listener = (event: Event) => {
    const tab = (event as CustomEvent<{ tab?: unknown } | null>).detail?.tab
    handler(typeof tab === 'string' && tab ? tab : 'account')
  }
  target.addEventListener(OPEN_SETTINGS_EVENT, listener)
  return () => target.removeEventListener(OPEN_SETTINGS_EVENT, listener)
}

export function sendComposerCommand(command: ComposerCommand, target: EventTarget = window): void {
  target.dispatchEvent(new CustomEvent(COMPOSER_COMMAND_EVENT, { detail: { command } }))
}

// -------- platform

export function isMacDesktop(view: { navigator?: { platform?: string } } | undefined = globalThis.window): boolean {
  if (!isDesktopRuntime()) return false
  return (view?.navigator?.platform ?? '').toLowerCase().includes('mac')
}

// -------- keyboard help

export const KEYBOARD_HELP_DESCRIPTION =
  'Use these shortcuts to move through Corvella quickly. Filter the list if you are looking for a specific command.'

// Opened like an alert, but Escape and the close button end it too: the help itself
// lists Escape as the way to close a dialog.
export function openKeyboardHelp(deps: {
  announce: Announce
  openDialog: RootDialogs['openDialog']
  screenshotShortcut: string
}): Promise<unknown> {
  deps.announce('Keyboard shortcuts opened.', 'assertive')
  return deps.openDialog({
    title: 'Keyboard shortcuts',
    description: KEYBOARD_HELP_DESCRIPTION,
    sections: buildKeyboardShortcutGroups(deps.screenshotShortcut).map((group) => ({
      title: group.title,
      items: group.items.map((item) => `${item.key}: ${item.action}`),
    })),
    searchable: true,
    confirmLabel: 'Close help',
    cancelLabel: null,
    variant: 'alertdialog',
    dismissible: true,
    priority: 'info',
  })
}

// -------- welcome dialog

export interface WelcomeStore {
  readonly accounts: readonly unknown[]
  showSidebar: boolean
  openDefaultMailbox(options: { force: boolean; preferCache: boolean; skipNetworkIfFresh: boolean }): Promise<unknown>
}

export interface WelcomeDeps {
  store: WelcomeStore
  openDialog: RootDialogs['openDialog']
  revealFullInterface: () => void
  openSettingsTab: (tab: SettingsTab) => void
  focusMainRegion: () => Promise<void> | void
  nextTick: () => Promise<void>
  console: Pick<Console, 'warn'>
}

export const WELCOME_DIALOG: RootDialogOptions = {
  title: 'Welcome to Corvella',
  description:
    'Your account is ready. Open the Guide tab for a detailed screen-reader walkthrough of how Corvella is laid out and how focus moves through it.',
  sections: [
    {
      title: 'What the Guide includes',
      items: [
        'A schematic map of the sidebar, center list, message detail view, dialogs, and mailbox switcher from the perspective of a screen reader.',
        'Detailed orientation notes about what focus reaches first, what each region contains, and what changes when you open a message.',
        'Key features like Vel Mora, Streamlined Mode, All Files, and All Inboxes that change how navigation feels.',
      ],
    },
  ],
  confirmLabel: 'Go to Guide',
  confirmFirst: true,
  cancelLabel: 'Go to Inbox',
  priority: 'info',
}

// One welcome at a time: a second call while one is shown does nothing.
export function createGuideWelcome(deps: WelcomeDeps): () => Promise<void> {
  let open = false
  return async function openGuideWelcome() {
    if (open) return
    open = true
    try {
      await deps.nextTick()
      const { confirmed } = await deps.openDialog({ ...WELCOME_DIALOG })
      if (confirmed) {
        deps.revealFullInterface()
        deps.store.showSidebar = true
        await deps.nextTick()
        deps.openSettingsTab('guide')
        return
      }
      if (deps.store.accounts.length > 0) {
        try {
          await deps.store.openDefaultMailbox({ force: true, preferCache: true, skipNetworkIfFresh: false })
        } catch (error) {
          deps.console.warn('[Corvella] Failed to open inbox from welcome dialog:', error)
        }
      }
      await deps.nextTick()
      await deps.focusMainRegion()
    } finally {
      open = false
    }
  }
}

// -------- update banner

export interface UpdateBannerTexts {
  title: string
  text: string
}

export function updateBannerTexts(updater: Pick<RootUpdater, 'status' | 'latestVersion'>): UpdateBannerTexts | null {
  if (updater.status === 'ready-to-restart') {
    return {
      title: 'Your update is ready',
      text: 'Restart Corvella whenever you are ready to finish updating.',
    }
  }
  if (updater.status !== 'available') return null
  const version = updater.latestVersion.trim()
  return {
    title: 'A new update is here',
    text: version
      ? `Corvella ${version} is ready for you. Updating now helps you get the latest fixes and improvements.`
      : 'A newer version of Corvella is ready for you. Updating now helps you get the latest fixes and improvements.',
  }
}

// " Update now " and " Restart now " both come here.
export async function applyUpdateFromBanner(updater: RootUpdater, announce: Announce): Promise<void> {
  if (updater.canInstall) {
    try {
      await updater.downloadAndInstall()
    } catch {
      // The updater turns its failures into its own status and message.
    }
    if (updater.message) announce(updater.message, updater.status === 'error' ? 'assertive' : 'polite')
    return
  }
  if (updater.canRestart) {
    announce('Restarting Corvella.', 'polite')
    await updater.restartToApply()
  }
}

// " Open settings ": the account tab, which needs a mail session; without one it says so.
export function openUpdateSettingsFromBanner(
  store: { readonly isAuthenticated: boolean; showStatus(message: string, tone?: 'info'): void },
  openTab: (tab: SettingsTab) => void,
): void {
  if (store.isAuthenticated) openTab('account')
  else store.showStatus(OPEN_SETTINGS_SESSION_TEXT, 'info')
}

// -------- skip links and main-region focus

export interface SkipLink {
  href: string
  text: string
}

export interface SkipLinkState {
  readonly isAuthenticated: boolean
  readonly showSidebar: boolean
  readonly showMessageDetail: boolean
  readonly isComposing: boolean
}

export function skipLinksFor(state: SkipLinkState): SkipLink[] {
  const links: SkipLink[] = [{ href: '#main-content', text: 'Skip to main content' }]
  if (state.isAuthenticated) {
    if (state.showSidebar) links.push({ href: '#mailbox-navigation', text: 'Skip to folders' })
    links.push(
      state.showMessageDetail
        ? { href: '#message-detail-panel', text: 'Skip to selected message' }
        : { href: '#message-list-region', text: 'Skip to message list' },
    )
  }
  if (state.isComposing) links.push({ href: '#composer-title', text: 'Skip to composer' })
  return links
}

export interface MainRegionDeps {
  store: { readonly isAuthenticated: boolean; readonly showMessageDetail: boolean }
  doc: Pick<Document, 'getElementById'>
  nextTick: () => Promise<void>
  // Settles once the view that holds the list has loaded (or failed to).
  viewReady?: () => Promise<void>
}

export async function focusMainRegion({ store, doc, nextTick, viewReady }: MainRegionDeps): Promise<void> {
  if (!store.isAuthenticated) return
  await viewReady?.()
  await nextTick()
  if (!store.isAuthenticated) return
  // An open message takes focus on the message itself, where it is read from.
  const target = store.showMessageDetail
    ? (doc.getElementById('message-reader') ?? doc.getElementById('message-detail-panel') ?? doc.getElementById('main-content'))
    : (doc.getElementById('message-list-region') ?? doc.getElementById('main-content'))
  // In the list, the row a user would act on: the region alone is heard as a name and nothing to do.
  const row = store.showMessageDetail ? null : target?.querySelector?.<HTMLElement>('[role="option"][tabindex="0"]')
  ;(row ?? target)?.focus()
}

// -------- loading dialog focus

export interface LoadingDialogFocusDeps {
  element: () => HTMLElement | null
  storeFocus: () => void
  restoreFocus: () => void
  trapFocus: (container: HTMLElement) => () => void
  nextTick: () => Promise<void>
}

export function createLoadingDialogFocus(deps: LoadingDialogFocusDeps) {
  let release: (() => void) | null = null
  let shown = false
  const releaseTrap = () => {
    release?.()
    release = null
  }
  return {
    async show(): Promise<void> {
      shown = true
      deps.storeFocus()
      await deps.nextTick()
      // Gone again before it was drawn: nothing to trap.
      if (!shown) return
      const dialog = deps.element()
      if (!dialog) return
      releaseTrap()
      release = deps.trapFocus(dialog)
      dialog.focus()
    },
    hide(): void {
      shown = false
      releaseTrap()
      deps.restoreFocus()
    },
    release: releaseTrap,
  }
}
