// The shell's two screen-reader commands: a spoken notification the desktop's
// screen reader hears (it reads no live region in this web view), and caret
// browsing, which lets it read a message line by line. Both are best effort:
// an older shell without them, or one that refuses, changes nothing on the page.
import { invoke, isDesktopRuntime } from './core'

export type NativePoliteness = 'polite' | 'assertive'

// Settles once the shell has answered, whatever it answered, or after a moment without.
const ANSWER_WAIT_MS = 250

function quietly(cmd: string, args: Record<string, unknown>): Promise<void> {
  if (!isDesktopRuntime()) return Promise.resolve()
  try {
    const answered = invoke(cmd, args)
    return new Promise<void>((resolve) => {
      const timer = setTimeout(resolve, ANSWER_WAIT_MS)
      const done = () => {
        clearTimeout(timer)
        resolve()
      }
      answered.then(done, done)
    })
  } catch {
    // A bridge that throws instead of rejecting is as silent as a missing one.
    return Promise.resolve()
  }
}

// Settles once the shell has handed the text to the screen reader (or could not).
export function announceNative(text: string, politeness: NativePoliteness): Promise<void> {
  if (!text) return Promise.resolve()
  return quietly('announce_native', { text, politeness })
}

export function setCaretBrowsing(enabled: boolean): void {
  void quietly('set_caret_browsing', { enabled })
}
