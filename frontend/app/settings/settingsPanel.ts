// The settings panel's frame without its view: the tabs and their keys, which
// controls focus may land on inside a tab, and the roles that make a screen
// reader read a line of help as one piece and skip what is only decoration.
import { isShown } from '~/accessibility/focus'

export type SettingsTabId = 'account' | 'accessibility' | 'appearance' | 'support' | 'guide'
export type GuideSubTab = 'guide' | 'qa'

export interface SettingsTabEntry {
  id: SettingsTabId
  label: string
  icon: string
}

export const SETTINGS_TABS: readonly SettingsTabEntry[] = [
  { id: 'account', label: 'Account', icon: '👤' },
  { id: 'accessibility', label: 'Accessibility', icon: '♿' },
  { id: 'appearance', label: 'Appearance', icon: '🎨' },
  { id: 'support', label: 'Support', icon: '🎧' },
  { id: 'guide', label: 'Guide', icon: '🧭' },
]

// A tab's place in the strip, as the list rows say theirs ("1 of 5").
export const tabPositionId = (tab: SettingsTabId) => `${tab}-tab-position`
export const tabPositionText = (index: number) => `${index + 1} of ${SETTINGS_TABS.length}`

export const SETTINGS_OPENED_TEXT = 'Settings opened.'
export const ALLOW_WITH_SETTINGS_MARKER = 'data-allow-with-settings-modal'

export const tabButtonId = (tab: SettingsTabId) => `${tab}-tab`
export const tabPanelId = (tab: SettingsTabId) => `${tab}-panel`

export function isSettingsTab(value: unknown): value is SettingsTabId {
  return SETTINGS_TABS.some((tab) => tab.id === value)
}

// What a key on a tab button does: another tab (focus on its button), the
// active tab's panel, or nothing (the key is left alone).
export type TabKeyMove = { tab: SettingsTabId } | { panel: true } | null

export function tabKeyMove(current: SettingsTabId, key: string): TabKeyMove {
  const index = SETTINGS_TABS.findIndex((tab) => tab.id === current)
  if (index < 0) return null
  const last = SETTINGS_TABS.length - 1
  const to = (i: number): TabKeyMove => ({ tab: SETTINGS_TABS[i]!.id })
  switch (key) {
    case 'ArrowRight':
      return to(index === last ? 0 : index + 1)
    case 'ArrowLeft':
      return to(index === 0 ? last : index - 1)
    case 'Home':
      return to(0)
    case 'End':
      return to(last)
    case 'ArrowDown':
      return { panel: true }
    default:
      return null
  }
}

// Narrower than Tab's own list: a control taken out of the Tab order
// (tabindex -1) is not where focus lands when the user moves into a tab.
const PANEL_CANDIDATES = [
  'button:not([disabled]):not([tabindex="-1"])',
  'input:not([type="hidden"]):not([disabled]):not([tabindex="-1"])',
  'select:not([disabled]):not([tabindex="-1"])',
  'textarea:not([disabled]):not([tabindex="-1"])',
  'summary',
  'a[href]',
  '[role="switch"]:not([disabled])',
  '[tabindex="0"]',
].join(', ')

export function panelFocusCandidates(panel: ParentNode): HTMLElement[] {
  return Array.from(panel.querySelectorAll<HTMLElement>(PANEL_CANDIDATES)).filter(
    (element) => element.getAttribute('tabindex') !== '-1' && isShown(element),
  )
}

// Moves focus into a tab panel: its first control, else the panel itself.
export function focusIntoPanel(panel: HTMLElement): void {
  const first = panelFocusCandidates(panel)[0]
  if (first) {
    first.focus()
    return
  }
  panel.setAttribute('tabindex', '-1')
  panel.focus()
}

// A focus call that refuses the option object is made again without it.
export function focusWithoutScrolling(element: HTMLElement): void {
  try {
    element.focus({ preventScroll: true })
  } catch {
    element.focus()
  }
}

export const TEXT_ROLE_CLASSES = [
  'setting-help',
  'setting-copy',
  'helper-description',
  'helper-copy',
  'meta-label',
  'meta-value',
  'label-content',
  'overview-intro',
  'overview-list-item-text',
  'overview-note-text',
  'overview-faq-intro',
  'overview-faq-question',
  'overview-faq-answer',
  'corvella-account-summary-main',
  'corvella-account-summary-hint',
  'connected-inbox-main',
  'connected-inbox-row',
  'connected-inbox-copy',
  'cal-panel-lead',
  'cal-connected-calendars-intro',
  'cal-service-text',
  'cal-connected-main-copy',
  'cal-mailbox-pill-copy',
  'cal-calendar-row-copy',
  'cal-service-sub',
  'cal-connected-provider',
  'cal-connected-status',
  'color-row-copy',
  'color-scheme-summary-main',
  'color-scheme-summary-hint',
  'color-scheme-restore-help',
  'mailbox-chip-copy',
  'app-update-summary',
  'app-update-meta',
  'app-update-notes',
] as const

export const DECORATION_CLASSES = [
  'tab-icon',
  'toggle-slider',
  'toggle-knob',
  'appearance-mode-swatch',
  'color-picker-shell',
  'color-scheme-summary-chevron',
  'corvella-account-summary-chevron',
  'mailbox-order-icon',
  'cal-chevron-svg',
  'cal-service-icon',
  'cal-service-arrow',
  'feature-icon',
] as const

const asSelector = (classes: readonly string[]) => classes.map((name) => `.${name}`).join(', ')
const TEXT_SELECTOR = asSelector(TEXT_ROLE_CLASSES)
const DECORATION_SELECTOR = asSelector(DECORATION_CLASSES)

// Only attributes that differ are written, so the observer that calls this on
// every change of the subtree does not keep waking itself.
function setAttr(element: Element, name: string, value: string): void {
  if (element.getAttribute(name) !== value) element.setAttribute(name, value)
}

export function applyTextRoles(root: ParentNode): void {
  for (const element of root.querySelectorAll(TEXT_SELECTOR)) setAttr(element, 'role', 'text')
  for (const element of root.querySelectorAll(DECORATION_SELECTOR)) {
    setAttr(element, 'aria-hidden', 'true')
    setAttr(element, 'role', 'presentation')
    setAttr(element, 'focusable', 'false')
    if (element instanceof HTMLElement) {
      setAttr(element, 'tabindex', '-1')
      if (!element.hasAttribute('inert')) element.setAttribute('inert', '')
    }
  }
}

// Runs the walk at once and again after every change of the subtree's children.
export function observeTextRoles(root: Element): () => void {
  applyTextRoles(root)
  const observer = new MutationObserver(() => applyTextRoles(root))
  observer.observe(root, { childList: true, subtree: true })
  return () => observer.disconnect()
}
