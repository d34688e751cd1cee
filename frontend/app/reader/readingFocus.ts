// Puts an open message where the desktop's screen reader can read it: focus on
// the subject heading, caret browsing on and the caret at the heading's start,
// so Down and Up read one line each through the header into the body. Without
// the caret placed, Down says nothing and Up leaves the message. Caret browsing
// goes off again with the reader: the list's arrow keys are the list's own.
import { getFocusableElements } from '~/accessibility/focus'
import { setCaretBrowsing } from '~/platform/screenReader'

export function startReading(start: HTMLElement): void {
  setCaretBrowsing(true)
  start.focus({ preventScroll: true })
  const selection = start.ownerDocument.getSelection()
  if (selection) selection.collapse(start, 0)
}

export function stopReading(): void {
  setCaretBrowsing(false)
}

// Reading with the caret lets focus fall to the page itself, and Tab from there
// would start again at the page's top. The control Tab goes to is the next one
// after the caret (Shift+Tab: the one before it), so a listener moves from where
// they read to the mail's next link or the first control after the body.
export function controlBesideCaret(doc: Document, back: boolean, candidates: HTMLElement[] = getFocusableElements(doc)): HTMLElement | null {
  const selection = doc.getSelection()
  if (!selection || selection.rangeCount === 0) return null
  const caret = selection.getRangeAt(0)
  const node = back ? caret.startContainer : caret.endContainer
  const beside = candidates.filter((control) => {
    const parent = control.parentNode
    if (!parent || control.contains(node)) return false
    const at = Array.prototype.indexOf.call(parent.childNodes, control) as number
    // The point just before the control for Tab, just after it for Shift+Tab.
    return back ? caret.comparePoint(parent, at + 1) <= 0 : caret.comparePoint(parent, at) >= 0
  })
  return (back ? beside.at(-1) : beside[0]) ?? null
}
