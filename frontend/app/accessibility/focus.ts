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

export function isFocusable(element: Element): element is HTMLElement {
  if (!element.matches(CANDIDATES)) return false
  if (isDisabled(element) || hidesItsContent(element)) return false
  for (let node = element.parentElement; node; node = node.parentElement) {
    if (hidesItsContent(node)) return false
  }
  if (isInsideClosedDetails(element)) return false
  return isRendered(element)
}

// In document order.
export function getFocusableElements(container: ParentNode): HTMLElement[] {
  return Array.from(container.querySelectorAll(CANDIDATES)).filter(isFocusable)
}

export function trapFocus(container: HTMLElement): () => void {
  const onKeyDown = (event: KeyboardEvent) => {
    if (!isTabKey(event)) return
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
      if (remembered && remembered.isConnected && isFocusable(remembered)) remembered.focus()
    },
    trapFocus,
  }
}
