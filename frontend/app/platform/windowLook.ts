// Tells the shell the page's look whenever it changes, so that the next start paints the
// window in it from the first frame (the toolkit's white would flash before a dark page).
import { invoke } from './core'

export interface WindowLook {
  background: string
  dark: boolean
}

type Send = (look: WindowLook) => Promise<unknown>

const RGB = /^rgba?\(\s*(\d{1,3})[\s,]+(\d{1,3})[\s,]+(\d{1,3})\s*(?:[,/]\s*([\d.]+%?)\s*)?\)$/

// "rgb(11, 15, 20)" -> "#0b0f14"; a colour that is not opaque paints nothing of its own.
export function opaqueHex(colour: string): string | null {
  const match = RGB.exec(colour.trim())
  if (!match) return null
  const alpha = match[4]
  if (alpha !== undefined && Number.parseFloat(alpha) < (alpha.endsWith('%') ? 100 : 1)) return null
  const channels = match.slice(1, 4).map(Number)
  if (channels.some((c) => c > 255)) return null
  return `#${channels.map((c) => c.toString(16).padStart(2, '0')).join('')}`
}

// The background an element settles on. A changed look fades the page's background in, and
// while it fades the computed colour is still the old look's: the end of the fade is the look.
export function settledBackground(view: Window, element: Element): string {
  const fades = typeof element.getAnimations === 'function' ? element.getAnimations() : []
  for (const fade of fades) {
    if ((fade as { transitionProperty?: string }).transitionProperty !== 'background-color') continue
    const effect = fade.effect as KeyframeEffect | null
    const frames = typeof effect?.getKeyframes === 'function' ? effect.getKeyframes() : []
    const end = frames.at(-1) as Record<string, unknown> | undefined
    const colour = end?.backgroundColor ?? end?.['background-color']
    if (typeof colour === 'string' && colour) return colour
  }
  return view.getComputedStyle(element).backgroundColor
}

// The look the page shows now: its own background and whether it is a dark one.
// While the shell's start marks are on the root, the page shows the shell's colours, not its own.
export function pageLook(doc: Document): WindowLook | null {
  const view = doc.defaultView
  if (!view || doc.documentElement.hasAttribute('data-start-look')) return null
  const background = opaqueHex(settledBackground(view, doc.body ?? doc.documentElement))
  if (!background) return null
  const root = doc.documentElement.classList
  return { background, dark: root.contains('dark-mode') || root.contains('vel-mora-mode') }
}

export function createWindowLookKeeper(send: Send = (look) => invoke('remember_window_look', { ...look })) {
  let told = ''
  return function rememberWindowLook(doc: Document = document): void {
    const look = pageLook(doc)
    if (!look) return
    const key = `${look.background} ${look.dark}`
    if (key === told) return
    told = key
    // Outside the shell, or refused: the next start merely opens in the system's colours.
    send(look).catch(() => {
      if (told === key) told = ''
    })
  }
}

export const rememberWindowLook = createWindowLookKeeper()
