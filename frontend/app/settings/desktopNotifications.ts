// Raises a system notification when new unread mail reaches an inbox while the
// user is not looking at the window. It never fetches mail: the email store
// hands it each inbox listing it gets, and it compares that with the listing
// before. The first listing of an inbox only tells it what is already there.
import { isDesktopRuntime } from '~/startup/desktopBridge'
import { useDesktopMailPreferences } from './desktopMailPreferences'

export const SEEN_IDS_PER_INBOX = 250

export interface NotifiedMessage {
  id?: unknown
  is_unread?: boolean
  from?: string | null
  subject?: string | null
  snippet?: string | null
  body_text?: string | null
}

export interface InboxSnapshot {
  folder: string
  accountId: string
  accountLabel: string
  messages: readonly NotifiedMessage[]
}

export interface NotificationPlugin {
  isPermissionGranted(): Promise<boolean>
  requestPermission(): Promise<string>
  sendNotification(options: { title: string; body: string }): Promise<unknown> | unknown
}

export interface DesktopNotificationDeps {
  loadPlugin(): Promise<NotificationPlugin>
  preferences(): { readonly desktopNotifications: boolean; setDesktopNotifications(on: boolean): void }
  // Whether the user is looking at the window: it is shown and has the focus.
  windowInView(): boolean
  console?: Pick<Console, 'warn'>
}

// -------- texts

const whitespace = (text: unknown) => (typeof text === 'string' ? text.replace(/\s+/g, ' ').trim() : '')

export function senderName(from: unknown): string {
  const text = typeof from === 'string' ? from.trim() : ''
  if (!text) return 'someone'
  // A display name (quoted or not, brackets and all) before the address in angle brackets.
  const named = /^(.*)<([^<>]*)>$/s.exec(text)
  const display = named ? named[1]!.trim().replace(/^"(.*)"$/s, '$1').trim() : ''
  if (display) return display
  const address = named ? named[2]! : text
  return address.split('@')[0]!.trim() || address.trim() || 'someone'
}

export function oneMessageText(message: NotifiedMessage): string {
  const subject = typeof message.subject === 'string' ? message.subject.trim() : ''
  const preview = whitespace(message.snippet) || whitespace(message.body_text)
  if (subject && preview) return `${subject} - ${preview}`
  return subject || preview || 'Open Corvella to read it.'
}

export function senderList(messages: readonly NotifiedMessage[]): string {
  const names = [...new Set(messages.slice(0, 3).map((m) => senderName(m.from)).filter(Boolean))]
  if (names.length === 0) return 'Open Corvella to read the latest messages.'
  return names.join(', ') + (messages.length > 3 ? ', and more' : '')
}

export function notificationFor(fresh: readonly NotifiedMessage[], accountLabel: string): { title: string; body: string } {
  if (fresh.length === 1) return { title: `New message from ${senderName(fresh[0]!.from)}`, body: oneMessageText(fresh[0]!) }
  return { title: `${fresh.length} new messages in ${accountLabel}`, body: senderList(fresh) }
}

const idOf = (message: NotifiedMessage) => String(message.id ?? '').trim()

// -------- the notifier

export function createDesktopNotifications(deps: DesktopNotificationDeps) {
  const log = deps.console ?? console
  const seen = new Map<string, Set<string>>()
  let plugin: Promise<NotificationPlugin | null> | null = null
  let prompt: Promise<boolean> | null = null

  // Loaded at first need; a load that failed stays failed for the run.
  function notifications(): Promise<NotificationPlugin | null> {
    plugin ??= deps.loadPlugin().catch((error: unknown) => {
      log.warn('[Corvella] Desktop notification plugin unavailable:', error)
      return null
    })
    return plugin
  }

  async function permitted(interactive: boolean): Promise<boolean> {
    const loaded = await notifications()
    if (!loaded) return false
    try {
      if (await loaded.isPermissionGranted()) return true
      return interactive && (await loaded.requestPermission()) === 'granted'
    } catch (error) {
      log.warn('[Corvella] Desktop notification permission check failed:', error)
      return false
    }
  }

  async function requestDesktopNotificationPermission({ interactive = true }: { interactive?: boolean } = {}): Promise<boolean> {
    const allowed = await permitted(interactive)
    if (!allowed && interactive) deps.preferences().setDesktopNotifications(false)
    return allowed
  }

  function primeDesktopNotificationPermission(): Promise<boolean> {
    if (prompt) return prompt
    if (!deps.preferences().desktopNotifications) return Promise.resolve(false)
    prompt = requestDesktopNotificationPermission({ interactive: true }).finally(() => {
      prompt = null
    })
    return prompt
  }

  function clearTrackedInboxMessages(inboxId?: string): void {
    if (inboxId === undefined) seen.clear()
    else seen.delete(inboxId)
  }

  async function syncInboxNotificationSnapshot(snapshot: InboxSnapshot): Promise<void> {
    if (snapshot.folder !== 'inbox') return
    const listed = snapshot.messages.map(idOf).filter(Boolean)
    const before = seen.get(snapshot.accountId)
    seen.set(snapshot.accountId, new Set(listed.slice(0, SEEN_IDS_PER_INBOX)))
    if (!before || before.size === 0 || !deps.preferences().desktopNotifications) return
    const fresh = snapshot.messages.filter((m) => {
      const id = idOf(m)
      return id !== '' && m.is_unread === true && !before.has(id)
    })
    if (fresh.length === 0 || deps.windowInView() || !(await permitted(false))) return
    const loaded = await notifications()
    try {
      await loaded?.sendNotification(notificationFor(fresh, snapshot.accountLabel))
    } catch (error) {
      log.warn('[Corvella] Desktop notification could not be shown:', error)
    }
  }

  return {
    syncInboxNotificationSnapshot,
    requestDesktopNotificationPermission,
    primeDesktopNotificationPermission,
    clearTrackedInboxMessages,
  }
}

function windowInView(): boolean {
  if (typeof document === 'undefined') return false
  return !document.hidden && document.hasFocus()
}

async function loadPlugin(): Promise<NotificationPlugin> {
  if (!isDesktopRuntime()) throw new Error('Corvella is not running in its desktop shell.')
  return import('~/platform/notification')
}

export const {
  syncInboxNotificationSnapshot,
  requestDesktopNotificationPermission,
  primeDesktopNotificationPermission,
  clearTrackedInboxMessages,
} = createDesktopNotifications({
  loadPlugin,
  preferences: () => {
    const { preferences, setDesktopNotifications } = useDesktopMailPreferences()
    return { desktopNotifications: preferences.desktopNotifications, setDesktopNotifications }
  },
  windowInView,
})
