// Orca passes over the focus of the web object in which it last saw the caret move by any key
// but Tab: a field typed in (or entered by a click, Ctrl+F or Enter), left and entered again,
// is then heard only by its selected text, or not at all. Once focus has left such a field its
// box is built anew, which gives it a new accessible object, and its next focus is heard by name.

import { isTabKey } from './shortcuts'

const TEXT_INPUT_TYPES = new Set(['text', 'search', 'tel', 'url', 'email', 'password', 'number'])
const MODIFIER_KEYS = new Set(['Shift', 'Control', 'Alt', 'AltGraph', 'Meta', 'CapsLock'])
// Late enough that the new focus has been spoken first, short of any return to the field.
export const RENEW_AFTER_MS = 200

function isTextField(target: EventTarget | null): target is HTMLInputElement | HTMLTextAreaElement {
  if (target instanceof HTMLTextAreaElement) return true
  return target instanceof HTMLInputElement && TEXT_INPUT_TYPES.has(target.type)
}

// Another display of the same outer type: the box is rebuilt, the same size in the same place,
// so nothing around it moves or scrolls.
function otherDisplay(display: string): string | null {
  if (display === 'none' || display === 'contents' || display === '') return null
  if (display.startsWith('inline')) return display === 'inline-block' ? 'inline-flex' : 'inline-block'
  return display === 'flow-root' ? 'block' : 'flow-root'
}

// Both changes fall in one task: nothing is painted in between. The text keeps its scroll.
export function renewField(field: HTMLElement): void {
  const shown = field.ownerDocument.defaultView?.getComputedStyle(field).display ?? ''
  const other = otherDisplay(shown)
  if (!other) return
  const { style, scrollTop, scrollLeft } = field
  const value = style.getPropertyValue('display')
  const priority = style.getPropertyPriority('display')
  style.setProperty('display', other, 'important')
  void field.offsetWidth
  if (value) style.setProperty('display', value, priority)
  else style.removeProperty('display')
  field.scrollTop = scrollTop
  field.scrollLeft = scrollLeft
}

export function renewFieldsOnceLeft(doc: Document = document): () => void {
  const view = doc.defaultView ?? window
  const caretMoved = new WeakSet<Element>()
  const waiting = new Set<number>()
  let lastKeyWasTab = false

  const onKeydown = (event: KeyboardEvent) => {
    if (MODIFIER_KEYS.has(event.key)) return
    lastKeyWasTab = isTabKey(event)
    if (!lastKeyWasTab && isTextField(event.target)) caretMoved.add(event.target)
  }
  const onMousedown = (event: MouseEvent) => {
    lastKeyWasTab = false
    if (isTextField(event.target)) caretMoved.add(event.target)
  }
  // Entered by anything but Tab, the field's first caret move is taken by Orca as well.
  const onFocusin = (event: FocusEvent) => {
    if (!lastKeyWasTab && isTextField(event.target)) caretMoved.add(event.target)
  }
  const onFocusout = (event: FocusEvent) => {
    const field = event.target
    if (!isTextField(field) || !caretMoved.has(field)) return
    const timer = view.setTimeout(() => {
      waiting.delete(timer)
      if (!field.isConnected || field === doc.activeElement || !caretMoved.has(field)) return
      caretMoved.delete(field)
      renewField(field)
    }, RENEW_AFTER_MS)
    waiting.add(timer)
  }

  doc.addEventListener('keydown', onKeydown, true)
  doc.addEventListener('mousedown', onMousedown, true)
  doc.addEventListener('focusin', onFocusin, true)
  doc.addEventListener('focusout', onFocusout, true)
  return () => {
    doc.removeEventListener('keydown', onKeydown, true)
    doc.removeEventListener('mousedown', onMousedown, true)
    doc.removeEventListener('focusin', onFocusin, true)
    doc.removeEventListener('focusout', onFocusout, true)
    for (const timer of waiting) view.clearTimeout(timer)
    waiting.clear()
  }
}
