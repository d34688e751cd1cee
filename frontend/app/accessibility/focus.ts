// Keyboard focus helpers: which elements Tab can reach, remembering and
// restoring focus around a modal, and keeping Tab inside one.

import { isTabKey } from './shortcuts'

const CANDIDATES = [
  'a[href]',
  'button:not([disabled])',
  'textarea:not([disabled])',
  'input:not([disabled])',
  'select:not([disabled])',
  'summary',
  '[tabindex]:not([tabindex="-1"])',
  '[contenteditable="true"]',
].join(', ')

function isInert(element: Element): boolean {
  return element.hasAttribute('inert') || (element as HTMLElement).inert === true
}

function hidesItsContent(element: Element): boolean {
  return (
    element.hasAttribute('hidden') ||
    element.getAttribute('aria-hidden') === 'true' ||
    isInert(element)
  )
}

function isDisabled(element: Element): boolean {
  if (element.hasAttribute('disabled')) return true
  try {
    // Also covers controls inside a disabled fieldset.
    return element.matches(':disabled')
  } catch {
    return false
  }
}

// Closed <details> hides everything but its own summary.
function isInsideClosedDetails(element: Element): boolean {
  for (let node = element.parentElement; node; node = node.parentElement) {
    if (node.localName !== 'details' || node.hasAttribute('open')) continue
    const summary = Array.from(node.children).find((child) => child.localName === 'summary')
    if (!summary || !summary.contains(element)) return true
  }
  return false
}

function isRendered(element: Element): boolean {
  const view = element.ownerDocument.defaultView
  if (view) {
    const style = view.getComputedStyle(element)
    if (style.display === 'none' || style.visibility === 'hidden') return false
  }
  return element.getClientRects().length > 0
}

// Shown and usable: not disabled, hidden, inert or inside anything that hides
// it, and laid out. Lists of candidates of their own (a settings tab's) share it.
// Focus has fallen to the page: its element was removed or disabled under it, or none had it.
export function focusHasFallen(doc: Document = document): boolean {
  const active = doc.activeElement
  return !active || active === doc.body || !active.isConnected
}

export function isShown(element: Element): element is HTMLElement {
  if (isDisabled(element) || hidesItsContent(element)) return false
  for (let node = element.parentElement; node; node = node.parentElement) {
    if (hidesItsContent(node)) return false
  }
  if (isInsideClosedDetails(element)) return false
  return isRendered(element)
}

export function isFocusable(element: Element): element is HTMLElement {
  return element.matches(CANDIDATES) && isShown(element)
}

// In document order.
export function getFocusableElements(container: ParentNode): HTMLElement[] {
  return Array.from(container.querySelectorAll(CANDIDATES)).filter(isFocusable)
}

// Single-line fields that the page enters itself on Tab and Shift+Tab.
const ENTRY_TYPES = new Set(['text', 'search', 'tel', 'url', 'email', 'password'])
// Of those, the ones whose caret a script can place. E-mail and password fields offer scripts
// no selection; focused by the page, the web view puts their caret back where it was (the end
// of what was typed or set), and selects their text only when they had none.
const CARET_TYPES = new Set(['text', 'search', 'tel', 'url'])

// Tab or Shift+Tab from a control in `container` into a single-line field beside it: the focus
// is given by the page, with the caret at the end of the field's text. Moved there by the key,
// the web view selects the whole text, and Orca then says the text and "selected", on its own
// or after the field's name. Every other move is left to the keys.
export function tabIntoTextField(event: KeyboardEvent, container: HTMLElement): void {
  if (event.defaultPrevented || !isTabKey(event) || event.altKey || event.ctrlKey || event.metaKey) return
  const order = getFocusableElements(container)
  const at = order.indexOf(event.target as HTMLElement)
  const next = at < 0 ? undefined : order[at + (event.shiftKey ? -1 : 1)]
  if (!(next instanceof HTMLInputElement) || !ENTRY_TYPES.has(next.type)) return
  event.preventDefault()
  next.focus()
  if (CARET_TYPES.has(next.type)) next.setSelectionRange(next.value.length, next.value.length)
}

// A field given focus by the page on a key other than Tab. When nothing in the page is left to
// lay out, the web view reports the caret that focus() places at once and the focus itself only
// from a later task: Orca then takes the field as its caret object, silently, and passes over
// the focus that follows. With a layout pending, the web view lays the page out to place the
// caret and reports the focus on the way, ahead of the caret. The pending layout is a limit on
// the field's width that leaves it as wide as it was, taken off again before anything is drawn.
export function focusField(field: HTMLElement, options?: FocusOptions): void {
  const { style } = field
  const value = style.getPropertyValue('max-width')
  const priority = style.getPropertyPriority('max-width')
  const limit = field.ownerDocument.defaultView?.getComputedStyle(field).maxWidth ?? ''
  style.setProperty('max-width', limit && limit !== 'none' ? `calc(${limit} + 0.01px)` : '100000px', 'important')
  field.focus(options)
  if (value) style.setProperty('max-width', value, priority)
  else style.removeProperty('max-width')
}

export function trapFocus(container: HTMLElement): () => void {
  const onKeyDown = (event: KeyboardEvent) => {
    // A move already made by the page (into a text field) is not made again.
    if (event.defaultPrevented || !isTabKey(event)) return
    const focusable = getFocusableElements(container)
    const first = focusable[0]
    const last = focusable[focusable.length - 1]
    if (!first || !last) return
    const active = container.ownerDocument.activeElement
    if (event.shiftKey && active === first) {
      event.preventDefault()
      last.focus()
    } else if (!event.shiftKey && active === last) {
      event.preventDefault()
      first.focus()
    }
  }
  container.addEventListener('keydown', onKeyDown)
  return () => container.removeEventListener('keydown', onKeyDown)
}

export interface FocusHelpers {
  storeFocus: () => void
  restoreFocus: () => void
  trapFocus: (container: HTMLElement) => () => void
}

// Each set remembers its own element, so one screen never restores another's.
export function createFocusHelpers(doc: Document = document): FocusHelpers {
  let remembered: Element | null = null
  return {
    storeFocus: () => {
      remembered = doc.activeElement
    },
    restoreFocus: () => {
      // A row or button whose name changed meanwhile was drawn anew under the same id.
      const target = remembered?.isConnected ? remembered : remembered?.id ? doc.getElementById(remembered.id) : null
      if (target && isFocusable(target)) target.focus()
    },
    trapFocus,
  }
}
