// Puts an open message where the desktop's screen reader can read it: focus on
// the message's container, caret browsing on and the caret at its first element,
// so Down and Up read one line each. Without the caret placed, Down says nothing
// and Up leaves the message. Caret browsing goes off again with the reader: the
// list's arrow keys are the list's own.
import { setCaretBrowsing } from '~/platform/screenReader'

export function startReading(container: HTMLElement): void {
  setCaretBrowsing(true)
  container.focus({ preventScroll: true })
  const first = container.firstElementChild
  const selection = container.ownerDocument.getSelection()
  if (first && selection) selection.collapse(first, 0)
}

export function stopReading(): void {
  setCaretBrowsing(false)
}
