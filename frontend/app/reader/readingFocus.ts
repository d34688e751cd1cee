// Puts an open message where the desktop's screen reader can read it: focus on
// the subject heading, caret browsing on and the caret at the heading's start,
// so Down and Up read one line each through the header into the body. Without
// the caret placed, Down says nothing and Up leaves the message. Caret browsing
// goes off again with the reader: the list's arrow keys are the list's own.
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
