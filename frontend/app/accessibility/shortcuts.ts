// Shortcut texts such as "Alt + Shift + S": reading, writing in one canonical
// form, turning a key press into text and refusing clashes with our own keys.

export const defaultScreenshotShortcut = 'Alt + Shift + S'

export interface ParsedShortcut {
  ctrlKey: boolean
  metaKey: boolean
  altKey: boolean
  shiftKey: boolean
  key: string
}

type Modifier = 'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey'

const MODIFIER_ALIASES: Record<string, Modifier> = {
  ctrl: 'ctrlKey',
  control: 'ctrlKey',
  cmd: 'metaKey',
  command: 'metaKey',
  meta: 'metaKey',
  alt: 'altKey',
  option: 'altKey',
  shift: 'shiftKey',
}

const MODIFIER_ORDER: ReadonlyArray<[Modifier, string]> = [
  ['ctrlKey', 'Ctrl'],
  ['metaKey', 'Cmd'],
  ['altKey', 'Alt'],
  ['shiftKey', 'Shift'],
]

const NAMED_KEYS: Record<string, string> = {
  space: 'Space',
  spacebar: 'Space',
  esc: 'Escape',
  escape: 'Escape',
  enter: 'Enter',
  return: 'Enter',
  tab: 'Tab',
  backspace: 'Backspace',
  delete: 'Delete',
  del: 'Delete',
  home: 'Home',
  end: 'End',
  pageup: 'PageUp',
  pagedown: 'PageDown',
  arrowup: 'ArrowUp',
  up: 'ArrowUp',
  arrowdown: 'ArrowDown',
  down: 'ArrowDown',
  arrowleft: 'ArrowLeft',
  left: 'ArrowLeft',
  arrowright: 'ArrowRight',
  right: 'ArrowRight',
}

export const reservedShortcuts: readonly string[] = [
  'Alt + Shift + V', 'Ctrl + Alt + V',
  'Ctrl + R', 'Cmd + R',
  'Ctrl + N', 'Cmd + N',
  'Ctrl + ,', 'Cmd + ,',
  'Ctrl + /', 'Cmd + /',
  'Ctrl + 1', 'Cmd + 1',
  'Ctrl + 2', 'Cmd + 2',
  'Ctrl + 3', 'Cmd + 3',
  'Ctrl + 4', 'Cmd + 4',
  'Ctrl + 5', 'Cmd + 5',
  'Ctrl + S', 'Cmd + S',
  'Ctrl + Enter', 'Cmd + Enter',
  'Ctrl + Shift + R', 'Cmd + Shift + R',
  'Ctrl + Alt + Shift + R', 'Cmd + Alt + Shift + R',
  'Ctrl + Shift + F', 'Cmd + Shift + F',
  // The message list's forms of its single-letter keys.
  'Ctrl + D', 'Cmd + D',
  'Ctrl + Space',
]

export function normalizeShortcutKey(part: string): string {
  const trimmed = part.trim()
  if (!trimmed) return ''
  if (trimmed.length === 1) return trimmed.toUpperCase()
  const compact = trimmed.replace(/\s+/g, '').toLowerCase()
  const named = NAMED_KEYS[compact]
  if (named) return named
  if (/^f\d{1,2}$/.test(compact)) return compact.toUpperCase()
  return trimmed.length <= 24 ? trimmed : ''
}

export function parseShortcut(text: string): ParsedShortcut | null {
  if (typeof text !== 'string') return null
  const parts = text.split('+').map((part) => part.trim()).filter(Boolean)
  if (parts.length === 0) return null
  const parsed: ParsedShortcut = { ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, key: '' }
  let sawKey = false
  for (const part of parts) {
    const modifier = MODIFIER_ALIASES[part.toLowerCase()]
    if (modifier) {
      parsed[modifier] = true
      continue
    }
    if (sawKey) return null
    sawKey = true
    parsed.key = normalizeShortcutKey(part)
  }
  if (!parsed.key) return null
  if (!MODIFIER_ORDER.some(([modifier]) => parsed[modifier])) return null
  return parsed
}

export function composeShortcut(parsed: ParsedShortcut): string {
  const names = MODIFIER_ORDER.filter(([modifier]) => parsed[modifier]).map(([, name]) => name)
  return [...names, parsed.key].join(' + ')
}

export function formatShortcut(text: string): string {
  const parsed = parseShortcut(text)
  return parsed ? composeShortcut(parsed) : defaultScreenshotShortcut
}

type KeyPress = Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey'>

function eventKeyName(event: KeyPress): string {
  const key = event.key ?? ''
  if (!key) return ''
  if (key === ' ') return 'Space'
  if (key.length === 1) return key.toUpperCase()
  return normalizeShortcutKey(key)
}

const MODIFIER_KEYS = new Set(['Alt', 'Control', 'Meta', 'Shift'])

export function shortcutFromKeyEvent(event: KeyPress): string | null {
  const key = eventKeyName(event)
  if (!key || MODIFIER_KEYS.has(event.key)) return null
  if (!event.ctrlKey && !event.metaKey && !event.altKey && !event.shiftKey) return null
  return composeShortcut({
    ctrlKey: event.ctrlKey,
    metaKey: event.metaKey,
    altKey: event.altKey,
    shiftKey: event.shiftKey,
    key,
  })
}

export function eventMatchesShortcut(event: KeyPress, text: string): boolean {
  const parsed = parseShortcut(text)
  const key = eventKeyName(event)
  if (!parsed || !key) return false
  return (
    parsed.ctrlKey === event.ctrlKey &&
    parsed.metaKey === event.metaKey &&
    parsed.altKey === event.altKey &&
    parsed.shiftKey === event.shiftKey &&
    parsed.key === key
  )
}

export function validateScreenshotShortcut(text: string): string | null {
  const canonical = formatShortcut(text)
  if (!parseShortcut(canonical)) return 'Use at least one modifier key like Alt, Shift, Ctrl, or Cmd.'
  if (reservedShortcuts.includes(canonical)) return 'Choose a shortcut that does not conflict with Corvella controls.'
  return null
}

const SPEECH_RATES: Record<string, number> = { slow: 0.9, normal: 1, fast: 1.15 }

export function speechRateValue(setting: unknown): number {
  return typeof setting === 'string' && Object.hasOwn(SPEECH_RATES, setting) ? SPEECH_RATES[setting]! : 1
}

// This web view sends Shift+Tab with the key "Unidentified": only its code names it.
export function isTabKey(event: Pick<KeyboardEvent, 'key' | 'code'>): boolean {
  return event.key === 'Tab' || event.code === 'Tab'
}
