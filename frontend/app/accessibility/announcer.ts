// Speaks short texts through the page's two live regions. WebKitGTK tells the
// screen reader nothing when a region's text merely changes, so every
// announcement goes in as a new child element. The desktop's own screen reader
// reads no live region in this web view at all, so each text also goes to the
// shell, which speaks it as a native notification: one utterance per road.
import { announceNative } from '~/platform/screenReader'

export type Politeness = 'polite' | 'assertive'

export const ANNOUNCEMENT_DELAY_MS = 80
export const ANNOUNCEMENT_CLEAR_MS = 1800
export const LIVE_REGION_ID_PREFIX = 'sr-announcements-'

interface RegionWork {
  clearTimer: ReturnType<typeof setTimeout> | null
  cancelFrame: (() => void) | null
}

// Keyed by politeness and region id: one pending clear (and frame) per region.
const pending = new Map<string, RegionWork>()

function nextFrame(callback: () => void): () => void {
  if (typeof requestAnimationFrame === 'function') {
    const handle = requestAnimationFrame(() => callback())
    return () => cancelAnimationFrame(handle)
  }
  const handle = setTimeout(callback, 0)
  return () => clearTimeout(handle)
}

function writeToRegion(text: string, politeness: Politeness): void {
  const id = `${LIVE_REGION_ID_PREFIX}${politeness}`
  const region = typeof document === 'undefined' ? null : document.getElementById(id)
  if (!region) return

  const key = `${politeness}:${id}`
  const work = pending.get(key) ?? { clearTimer: null, cancelFrame: null }
  pending.set(key, work)
  if (work.clearTimer !== null) clearTimeout(work.clearTimer)
  // A frame not yet run belongs to the text this one replaces.
  work.cancelFrame?.()

  // Emptying first lets the same text be spoken again.
  region.replaceChildren()
  work.cancelFrame = nextFrame(() => {
    work.cancelFrame = null
    const item = region.ownerDocument.createElement('div')
    item.textContent = text
    region.replaceChildren(item)
  })
  work.clearTimer = setTimeout(() => {
    work.clearTimer = null
    work.cancelFrame?.()
    work.cancelFrame = null
    region.replaceChildren()
  }, ANNOUNCEMENT_CLEAR_MS)
}

// Order of the calls, per politeness: a text asked for earlier but due later
// (a longer delay) is stale once a newer one has been spoken, so a quick
// "Mailbox updated" is not followed by the "Refreshing messages" before it.
let lastCall = 0
const lastSpoken: Record<Politeness, number> = { polite: 0, assertive: 0 }

// The screen reader takes the shell's notifications in the order they reach it, behind the
// page's own events. A text goes to the shell when it is asked for, ahead of the page changes
// the same key sets off (a row drawn anew, a bar that appears), which would otherwise be read
// first; the regions still wait for the page to settle. Only a text asked to wait longer than
// that (the start-up's "ready") goes with its region write. The promise settles once the
// shell has a text sent at once, so a page change meant to be heard after it can wait.
function announce(text: string, politeness: Politeness, delay: number, native: boolean): Promise<void> {
  if (!text) return Promise.resolve()
  const call = ++lastCall
  const nativeNow = native && delay <= ANNOUNCEMENT_DELAY_MS
  const handed = nativeNow ? announceNative(text, politeness) : Promise.resolve()
  setTimeout(() => {
    if (call < lastSpoken[politeness]) return
    lastSpoken[politeness] = call
    if (native && !nativeNow) void announceNative(text, politeness)
    writeToRegion(text, politeness)
  }, delay)
  return handed
}

export function announceToScreenReader(
  text: string,
  politeness: Politeness = 'polite',
  delay: number = ANNOUNCEMENT_DELAY_MS,
): Promise<void> {
  return announce(text, politeness, delay, true)
}

// For a text that moving focus has just made the desktop's screen reader speak
// (a dialog's name and description): only the live regions get it, so it is
// not heard twice there.
export function announceInLiveRegions(
  text: string,
  politeness: Politeness = 'polite',
  delay: number = ANNOUNCEMENT_DELAY_MS,
): void {
  void announce(text, politeness, delay, false)
}
