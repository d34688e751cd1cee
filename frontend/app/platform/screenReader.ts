// The shell's two screen-reader commands: a spoken notification the desktop's
// screen reader hears (it reads no live region in this web view), and caret
// browsing, which lets it read a message line by line. Both are best effort:
// an older shell without them, or one that refuses, changes nothing on the page.
import { invoke, isDesktopRuntime } from './core'

export type NativePoliteness = 'polite' | 'assertive'

function quietly(cmd: string, args: Record<string, unknown>): void {
  if (!isDesktopRuntime()) return
  try {
    invoke(cmd, args).catch(() => undefined)
  } catch {
    // A bridge that throws instead of rejecting is as silent as a missing one.
  }
}

export function announceNative(text: string, politeness: NativePoliteness): void {
  if (!text) return
  quietly('announce_native', { text, politeness })
}

export function setCaretBrowsing(enabled: boolean): void {
  quietly('set_caret_browsing', { enabled })
}
