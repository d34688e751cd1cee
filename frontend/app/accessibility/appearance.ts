// Turns the settings record into the look of the page: six colour schemes,
// classes on the root element, palette colours as style variables, the
// window's theme colour and the Vel Mora curtain.

export const PALETTE_KEYS = ['light', 'warm', 'dark', 'lightHighContrast', 'warmHighContrast', 'darkHighContrast'] as const
export type PaletteKey = (typeof PALETTE_KEYS)[number]

export const COLOR_KEYS = [
  'accentColor',
  'accentHover',
  'focusColor',
  'hoverEmailBg',
  'scrollbarThumb',
  'selectedBg',
  'selectedText',
  'listEmailRowBg',
  'listEmailSenderText',
  'listEmailSubjectText',
  'listEmailPreviewText',
  'listEmailTimeText',
  'selectedEmailBg',
  'selectedEmailSenderText',
  'selectedEmailSubjectText',
  'selectedEmailPreviewText',
  'selectedEmailTimeText',
] as const
export type ColorKey = (typeof COLOR_KEYS)[number]

export type ColorPalette = Record<ColorKey, string>

export const HELPER_KEYS = ['largerControls', 'strongerBorders', 'reduceTransparency'] as const
export type AppearanceHelperKey = (typeof HELPER_KEYS)[number]

export interface AppearanceSettings {
  palettes: Record<PaletteKey, ColorPalette>
  largerControls: boolean
  strongerBorders: boolean
  reduceTransparency: boolean
}

export type AppearanceMode = 'light' | 'warm' | 'dark'

// Columns in PALETTE_KEYS order.
const DEFAULT_COLUMNS: Record<ColorKey, [string, string, string, string, string, string]> = {
  accentColor: ['#1f6feb', '#2563eb', '#4f9cf7', '#1d4ed8', '#c2410c', '#3b82f6'],
  accentHover: ['#155eef', '#1d4ed8', '#6db3ff', '#1e40af', '#9a3412', '#60a5fa'],
  focusColor: ['#1f6feb', '#2563eb', '#4f9cf7', '#1d4ed8', '#ea580c', '#60a5fa'],
  hoverEmailBg: ['#edf4fd', '#e8ecf7', '#1c232d', '#dcfce7', '#ffedd5', '#0f2d1d'],
  scrollbarThumb: ['#c2cfe0', '#c4b8a8', '#3a4554', '#1d4ed8', '#c2410c', '#3b82f6'],
  selectedBg: ['#155eef', '#2563eb', '#1e40af', '#1d4ed8', '#c2410c', '#1d4ed8'],
  selectedText: ['#ffffff', '#ffffff', '#ffffff', '#ffffff', '#ffffff', '#ffffff'],
  listEmailRowBg: ['#f5f8fc', '#f7f4ef', '#131920', '#ffffff', '#fffbf5', '#0a0a0a'],
  listEmailSenderText: ['#10213a', '#1e2430', '#e8edf4', '#000000', '#000000', '#ffffff'],
  listEmailSubjectText: ['#10213a', '#1e2430', '#e8edf4', '#000000', '#000000', '#ffffff'],
  listEmailPreviewText: ['#55687f', '#4a5568', '#8b949e', '#262626', '#292524', '#d4d4d4'],
  listEmailTimeText: ['#7387a0', '#6b7280', '#6e7681', '#000000', '#000000', '#ffffff'],
  selectedEmailBg: ['#155eef', '#2563eb', '#1e40af', '#1d4ed8', '#c2410c', '#1d4ed8'],
  selectedEmailSenderText: ['#ffffff', '#ffffff', '#ffffff', '#ffffff', '#ffffff', '#ffffff'],
  selectedEmailSubjectText: ['#ffffff', '#ffffff', '#ffffff', '#ffffff', '#ffffff', '#ffffff'],
  selectedEmailPreviewText: ['#ffffff', '#ffffff', '#eff6ff', '#dcfce7', '#ffedd5', '#dcfce7'],
  // Warm high contrast's time in #ffedd5, not #fed7aa: that one reads at 3.8:1 on its selected row.
  selectedEmailTimeText: ['#ffffff', '#ffffff', '#dbeafe', '#bbf7d0', '#ffedd5', '#bbf7d0'],
}

export function defaultPalette(scheme: PaletteKey): ColorPalette {
  const column = PALETTE_KEYS.indexOf(scheme)
  return Object.fromEntries(COLOR_KEYS.map((key) => [key, DEFAULT_COLUMNS[key][column]])) as ColorPalette
}

export function defaultAppearanceSettings(): AppearanceSettings {
  return {
    palettes: Object.fromEntries(PALETTE_KEYS.map((key) => [key, defaultPalette(key)])) as Record<PaletteKey, ColorPalette>,
    largerControls: false,
    strongerBorders: false,
    reduceTransparency: false,
  }
}

export const PALETTE_LABELS: Record<PaletteKey, string> = {
  light: 'Light',
  warm: 'Warm',
  dark: 'Dark',
  lightHighContrast: 'Light high contrast',
  warmHighContrast: 'Warm high contrast',
  darkHighContrast: 'Dark high contrast',
}

export const COLOR_LABELS: Record<ColorKey, string> = {
  accentColor: 'accent color',
  accentHover: 'accent hover color',
  focusColor: 'focus ring color',
  hoverEmailBg: 'hovered email background',
  scrollbarThumb: 'scrollbar color',
  selectedBg: 'selection background',
  selectedText: 'selection text color',
  listEmailRowBg: 'message list row background',
  listEmailSenderText: 'message list sender text color',
  listEmailSubjectText: 'message list subject text color',
  listEmailPreviewText: 'message list preview text color',
  listEmailTimeText: 'message list time text color',
  selectedEmailBg: 'selected or focused row background',
  selectedEmailSenderText: 'selected or focused row sender text color',
  selectedEmailSubjectText: 'selected or focused row subject text color',
  selectedEmailPreviewText: 'selected or focused row preview text color',
  selectedEmailTimeText: 'selected or focused row time text color',
}

export const HELPER_LABELS: Record<AppearanceHelperKey, string> = {
  largerControls: 'Larger controls',
  strongerBorders: 'Stronger borders',
  reduceTransparency: 'Reduce transparency',
}

export function normalizeHexColor(value: unknown, fallback: string): string {
  if (typeof value === 'string') {
    const match = /^#?([0-9a-fA-F]{6})$/.exec(value.trim())
    if (match) return `#${match[1]!.toLowerCase()}`
  }
  return fallback.toLowerCase()
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

const HIGH_CONTRAST_KEYS: readonly PaletteKey[] = ['lightHighContrast', 'warmHighContrast', 'darkHighContrast']

// The older record kept a few flat colours instead of six palettes.
function palettesFromFlatForm(flat: Record<string, unknown>): Record<string, Record<string, unknown>> {
  const light = defaultPalette('light')
  const highContrast = defaultPalette('lightHighContrast')
  const shared = {
    accentColor: normalizeHexColor(flat.accentColor, light.accentColor),
    accentHover: normalizeHexColor(flat.accentHover, light.accentHover),
    focusColor: normalizeHexColor(flat.focusColor, light.focusColor),
  }
  const selectedBg = normalizeHexColor(flat.highContrastSelectedBg, highContrast.selectedBg)
  const selectedText = normalizeHexColor(flat.highContrastSelectedText, highContrast.selectedText)
  return Object.fromEntries(
    PALETTE_KEYS.map((key) => [
      key,
      {
        ...defaultPalette(key),
        ...shared,
        ...(HIGH_CONTRAST_KEYS.includes(key) ? { selectedBg, selectedText } : {}),
      },
    ]),
  )
}

export function normalizeAppearance(value: unknown): AppearanceSettings {
  const source = isObject(value) ? value : {}
  const stored = isObject(source.palettes) ? source.palettes : palettesFromFlatForm(source)
  const palettes = {} as Record<PaletteKey, ColorPalette>
  for (const scheme of PALETTE_KEYS) {
    const defaults = defaultPalette(scheme)
    const given = isObject(stored[scheme]) ? (stored[scheme] as Record<string, unknown>) : {}
    palettes[scheme] = Object.fromEntries(
      COLOR_KEYS.map((key) => [key, normalizeHexColor(given[key], defaults[key])]),
    ) as ColorPalette
  }
  return {
    palettes,
    largerControls: Boolean(source.largerControls),
    strongerBorders: Boolean(source.strongerBorders),
    reduceTransparency: Boolean(source.reduceTransparency),
  }
}

// The part of the settings record that decides the look.
export interface LookSettings {
  velMora: boolean
  autoDarkMode: boolean
  appearanceMode: string
  highContrast: boolean
}

export function resolveEffectiveMode(settings: LookSettings, systemPrefersDark: boolean): AppearanceMode {
  if (settings.velMora) return 'dark'
  const chosen = settings.appearanceMode as AppearanceMode
  if (settings.autoDarkMode) {
    if (systemPrefersDark) return 'dark'
    return chosen === 'dark' ? 'light' : chosen
  }
  return chosen
}

export function resolvePaletteKey(mode: AppearanceMode, highContrast: boolean): PaletteKey {
  if (mode === 'dark') return highContrast ? 'darkHighContrast' : 'dark'
  if (mode === 'warm') return highContrast ? 'warmHighContrast' : 'warm'
  return highContrast ? 'lightHighContrast' : 'light'
}

export function rgba(hex: string, alpha: number): string {
  const digits = hex.replace('#', '')
  const channel = (start: number) => Number.parseInt(digits.slice(start, start + 2), 16)
  return `rgba(${channel(0)}, ${channel(2)}, ${channel(4)}, ${alpha})`
}

function luminance(hex: string): number {
  const digits = hex.replace('#', '')
  const linear = (start: number) => {
    const c = Number.parseInt(digits.slice(start, start + 2), 16) / 255
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4
  }
  return 0.2126 * linear(0) + 0.7152 * linear(2) + 0.0722 * linear(4)
}

export function contrastRatio(a: string, b: string): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x) as [number, number]
  return (hi + 0.05) / (lo + 0.05)
}

// A high-contrast control under the pointer or focus is drawn in the hover accent with the
// selected text on it; where a scheme's pair reads below 4.5:1 (dark high contrast's light
// blue under white), black or white is taken instead, whichever reads better.
function readableTextOn(background: string, preferred: string): string {
  if (contrastRatio(background, preferred) >= 4.5) return preferred
  return contrastRatio(background, '#000000') >= contrastRatio(background, '#ffffff') ? '#000000' : '#ffffff'
}

export function paletteVariables(palette: ColorPalette, scheme: PaletteKey): Record<string, string> {
  const highContrast = HIGH_CONTRAST_KEYS.includes(scheme)
  const subtle = highContrast ? 0.18 : scheme === 'dark' ? 0.12 : 0.1
  const P = palette
  return {
    '--accent-color': P.accentColor,
    '--button-active-bg': P.accentColor,
    '--link-color': P.accentColor,
    '--info-color': P.accentColor,
    '--accent-hover': P.accentHover,
    '--accent-emphasis': P.accentHover,
    '--link-hover': P.accentHover,
    '--accent-subtle': rgba(P.accentColor, subtle),
    '--hover-email-bg': P.hoverEmailBg,
    '--scrollbar-thumb': P.scrollbarThumb,
    '--selected-bg': P.selectedBg,
    '--active-bg': P.selectedBg,
    '--selection-bg': P.selectedBg,
    '--high-contrast-selected-bg': P.selectedBg,
    '--selected-text': P.selectedText,
    '--selection-text': P.selectedText,
    '--high-contrast-selected-text': P.selectedText,
    '--high-contrast-accent-text': readableTextOn(P.accentHover, P.selectedText),
    '--selected-email-bg': P.selectedEmailBg,
    '--selected-email-sender-text': P.selectedEmailSenderText,
    '--selected-email-subject-text': P.selectedEmailSubjectText,
    '--selected-email-preview-text': P.selectedEmailPreviewText,
    '--selected-email-time-text': P.selectedEmailTimeText,
    '--list-email-row-bg': P.listEmailRowBg,
    '--list-email-sender-text': P.listEmailSenderText,
    '--list-email-subject-text': P.listEmailSubjectText,
    '--list-email-preview-text': P.listEmailPreviewText,
    '--list-email-time-text': P.listEmailTimeText,
    '--focus-color': P.focusColor,
    '--focus-shadow': rgba(P.focusColor, highContrast ? 0.55 : 0.35),
  }
}

export interface StyledSettings extends LookSettings {
  reduceMotion: boolean
  readableFont: boolean
  textSpacing: boolean
  readingWidth: string
  screenReaderMode: boolean
  soundEnabled: boolean
  fontSize: string
  appearance: AppearanceSettings
}

const FONT_CLASSES: Record<string, string> = {
  large: 'font-large',
  'even-larger': 'font-even-larger',
  'extra-large': 'font-extra-large',
  double: 'font-double',
}

const THEME_COLORS: Record<AppearanceMode, string> = { dark: '#0b0f14', warm: '#f7f4ef', light: '#ffffff' }

export function systemPrefersDark(view: Window | undefined = globalThis.window): boolean {
  try {
    return Boolean(view?.matchMedia?.('(prefers-color-scheme: dark)').matches)
  } catch {
    return false
  }
}

export type CurtainForcedField = 'screenReaderMode' | 'soundEnabled'

// Writes classes, variables and the theme colour. The record is changed in
// place (normalised appearance; Vel Mora forces screen-reader mode and sound) but
// not saved. Answers the fields the curtain turned on just now.
export function applyStylesToRoot(settings: StyledSettings, doc: Document, prefersDark: boolean): CurtainForcedField[] {
  const root = doc.documentElement
  settings.appearance = normalizeAppearance(settings.appearance)
  const mode = resolveEffectiveMode(settings, prefersDark)
  const scheme = resolvePaletteKey(mode, settings.highContrast)
  const palette = settings.appearance.palettes[scheme]

  const set = (name: string, on: boolean) => root.classList.toggle(name, on)
  const forced: CurtainForcedField[] = []
  if (settings.velMora) {
    cancelIconRepaint()
    set('vel-mora-mode', true)
    set('dark-mode', false)
    set('warm-mode', false)
    for (const field of ['screenReaderMode', 'soundEnabled'] as const) {
      if (settings[field]) continue
      settings[field] = true
      forced.push(field)
    }
  } else {
    set('vel-mora-mode', false)
    set('dark-mode', mode === 'dark')
    set('warm-mode', mode === 'warm')
  }
  set('high-contrast-mode', settings.highContrast)
  set('reduce-motion', settings.reduceMotion)
  set('readable-font', settings.readableFont)
  set('text-spacing-comfortable', settings.textSpacing)
  set('reading-width-narrow', settings.readingWidth === 'narrow')
  set('screen-reader-mode', settings.screenReaderMode)
  for (const [size, name] of Object.entries(FONT_CLASSES)) set(name, settings.fontSize === size)

  for (const [name, value] of Object.entries(paletteVariables(palette, scheme))) root.style.setProperty(name, value)

  set('larger-controls', settings.appearance.largerControls)
  set('stronger-borders', settings.appearance.strongerBorders)
  set('reduce-transparency', settings.appearance.reduceTransparency)

  // The page carries one tag per system scheme; the chosen look wins over both.
  const themeColor = settings.velMora ? '#000000' : THEME_COLORS[mode] ?? THEME_COLORS.light
  for (const meta of doc.querySelectorAll('meta[name="theme-color"]')) meta.setAttribute('content', themeColor)
  return forced
}

// Following the system's dark preference while automatic dark mode is on.
let darkQuery: MediaQueryList | null = null
let darkListener: (() => void) | null = null

export function stopAutoDarkMode(): void {
  if (darkQuery && darkListener) darkQuery.removeEventListener('change', darkListener)
  darkQuery = null
  darkListener = null
}

export function startAutoDarkMode(isOn: () => boolean, apply: () => void, view: Window | undefined = globalThis.window): void {
  stopAutoDarkMode()
  if (isOn()) apply()
  const query = view?.matchMedia?.('(prefers-color-scheme: dark)')
  if (!query) return
  darkQuery = query
  darkListener = () => {
    if (isOn()) apply()
  }
  query.addEventListener('change', darkListener)
}

// Turning the curtain off can leave icons unpainted in some engines; a short
// inline override forces them to paint again.
const ICON_SELECTOR = 'span[aria-hidden="true"], svg[aria-hidden="true"], img[aria-hidden="true"], [class*="icon"], [class*="spinner"], [class*="logo"]'
const OVERRIDDEN = ['display', 'visibility', 'opacity', 'width', 'height', 'overflow', 'font-size', '-webkit-text-fill-color'] as const
export const ICON_REPAINT_MS = 220

interface Remembered {
  element: HTMLElement | SVGElement
  values: Record<string, string>
}

let repaintFrames: number[] = []
let repaintTimer: ReturnType<typeof setTimeout> | null = null
let repaintOverrides: Remembered[] = []

function undoOverrides(): void {
  for (const { element, values } of repaintOverrides) {
    for (const property of OVERRIDDEN) {
      const value = values[property]
      if (value) element.style.setProperty(property, value)
      else element.style.removeProperty(property)
    }
  }
  repaintOverrides = []
}

export function cancelIconRepaint(): void {
  for (const frame of repaintFrames) cancelAnimationFrame(frame)
  repaintFrames = []
  if (repaintTimer !== null) clearTimeout(repaintTimer)
  repaintTimer = null
  undoOverrides()
}

function overrideIcons(doc: Document): void {
  const view = doc.defaultView
  const elements = new Set(Array.from(doc.querySelectorAll<HTMLElement | SVGElement>(ICON_SELECTOR)))
  for (const element of elements) {
    const style = element.style
    const values = Object.fromEntries(OVERRIDDEN.map((property) => [property, style.getPropertyValue(property)]))
    repaintOverrides.push({ element, values })
    const computed = view?.getComputedStyle(element)
    const isGraphic = element.localName === 'svg' || element.localName === 'img'
    const display = computed?.display && computed.display !== 'none' ? computed.display : isGraphic ? 'inline-block' : 'inline'
    style.setProperty('display', display)
    style.setProperty('visibility', 'visible')
    style.setProperty('opacity', '1')
    style.setProperty('width', values.width || 'auto')
    style.setProperty('height', values.height || 'auto')
    style.setProperty('overflow', 'visible')
    const fontSize = computed?.fontSize
    if (fontSize && fontSize !== '0px') style.setProperty('font-size', fontSize)
    else style.removeProperty('font-size')
    const fill = computed?.getPropertyValue('-webkit-text-fill-color')
    const visibleFill = fill && fill !== 'transparent' && fill !== 'rgba(0, 0, 0, 0)'
    style.setProperty('-webkit-text-fill-color', visibleFill ? fill : 'currentColor')
    // Reading a layout value makes the engine lay the element out now.
    void (element as HTMLElement).getBoundingClientRect()
  }
}

export function restoreIconPainting(doc: Document = document): void {
  cancelIconRepaint()
  const first = requestAnimationFrame(() => {
    const second = requestAnimationFrame(() => {
      repaintFrames = []
      overrideIcons(doc)
      repaintTimer = setTimeout(() => {
        repaintTimer = null
        undoOverrides()
      }, ICON_REPAINT_MS)
    })
    repaintFrames = [second]
  })
  repaintFrames = [first]
}
