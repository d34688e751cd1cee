import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  applyStylesToRoot,
  COLOR_KEYS,
  contrastRatio,
  paletteVariables,
  defaultAppearanceSettings,
  defaultPalette,
  normalizeAppearance,
  normalizeHexColor,
  PALETTE_KEYS,
  resolveEffectiveMode,
  resolvePaletteKey,
  restoreIconPainting,
  type StyledSettings,
} from './appearance'

function look(overrides: Partial<StyledSettings> = {}): StyledSettings {
  return {
    velMora: false,
    autoDarkMode: false,
    appearanceMode: 'light',
    highContrast: false,
    reduceMotion: false,
    readableFont: false,
    textSpacing: false,
    readingWidth: 'default',
    screenReaderMode: false,
    soundEnabled: true,
    fontSize: 'normal',
    appearance: defaultAppearanceSettings(),
    ...overrides,
  }
}

const root = () => document.documentElement
const classes = () => Array.from(root().classList).sort()

beforeEach(() => {
  root().className = ''
  root().removeAttribute('style')
  document.head.innerHTML = '<meta name="theme-color" content="#ffffff"><meta name="theme-color" content="#0b0f14">'
})

describe('effective look and scheme', () => {
  it.each([
    // chosen, automatic, system dark, Vel Mora, high contrast → look, scheme
    ['dark', true, false, false, false, 'light', 'light'],
    ['dark', true, false, false, true, 'light', 'lightHighContrast'],
    ['warm', true, false, false, false, 'warm', 'warm'],
    ['warm', true, true, false, false, 'dark', 'dark'],
    ['light', true, true, false, true, 'dark', 'darkHighContrast'],
    ['light', false, true, false, false, 'light', 'light'],
    ['warm', false, false, false, true, 'warm', 'warmHighContrast'],
    ['light', false, false, true, false, 'dark', 'dark'],
    ['light', false, false, true, true, 'dark', 'darkHighContrast'],
  ] as const)('%s, auto %s, system dark %s, Vel Mora %s, contrast %s → %s / %s', (appearanceMode, autoDarkMode, dark, velMora, highContrast, mode, scheme) => {
    const effective = resolveEffectiveMode({ appearanceMode, autoDarkMode, velMora, highContrast }, dark)
    expect(effective).toBe(mode)
    expect(resolvePaletteKey(effective, highContrast)).toBe(scheme)
  })
})

describe('colour normalisation', () => {
  it.each([
    ['  #ABCDEF ', '#abcdef'],
    ['ABCDEF', '#abcdef'],
    ['#abc', '#FF0000'],
    ['#abcdefa', '#FF0000'],
    ['', '#FF0000'],
    [12, '#FF0000'],
    [null, '#FF0000'],
  ])('%j gives %s (fallback in lower case)', (value, expected) => {
    expect(normalizeHexColor(value, '#FF0000')).toBe(expected.toLowerCase())
  })

  it('has 17 colours for each of six schemes, every default a lower-case hex colour', () => {
    expect(PALETTE_KEYS).toHaveLength(6)
    expect(COLOR_KEYS).toHaveLength(17)
    for (const scheme of PALETTE_KEYS) {
      for (const value of Object.values(defaultPalette(scheme))) expect(value).toMatch(/^#[0-9a-f]{6}$/)
    }
  })

  it('palettes with a missing scheme and bad colours yield the defaults', () => {
    const value = { palettes: { dark: { accentColor: 'nope', focusColor: '' } } }
    expect(normalizeAppearance(value)).toEqual(defaultAppearanceSettings())
  })

  // Without palettes the record counts as the older flat form, whose accents were shared.
  it.each([['oops'], [{}], [null]])('%j takes the light accents into every scheme and the light high-contrast selection into those schemes', (value) => {
    const result = normalizeAppearance(value)
    for (const scheme of PALETTE_KEYS) {
      expect(result.palettes[scheme]).toEqual({
        ...defaultPalette(scheme),
        accentColor: '#1f6feb',
        accentHover: '#155eef',
        focusColor: '#1f6feb',
        ...(scheme.endsWith('HighContrast') ? { selectedBg: '#1d4ed8', selectedText: '#ffffff' } : {}),
      })
    }
  })

  it('keeps valid palette edits and makes helpers booleans', () => {
    const result = normalizeAppearance({ palettes: { warm: { accentColor: 'C0FFEE' } }, largerControls: 1, strongerBorders: '' })
    expect(result.palettes.warm.accentColor).toBe('#c0ffee')
    expect(result.palettes.light).toEqual(defaultPalette('light'))
    expect([result.largerControls, result.strongerBorders, result.reduceTransparency]).toEqual([true, false, false])
  })

  it('migrates the flat form: shared accents everywhere, selection colours in the high-contrast schemes', () => {
    const result = normalizeAppearance({
      accentColor: 'ABCDEF',
      accentHover: 'bad',
      highContrastSelectedBg: '#111111',
      highContrastSelectedText: '#222222',
    })
    for (const scheme of PALETTE_KEYS) {
      const palette = result.palettes[scheme]
      expect(palette.accentColor).toBe('#abcdef')
      expect(palette.accentHover).toBe(defaultPalette('light').accentHover)
      expect(palette.focusColor).toBe(defaultPalette('light').focusColor)
      const highContrast = scheme.endsWith('HighContrast')
      expect(palette.selectedBg).toBe(highContrast ? '#111111' : defaultPalette(scheme).selectedBg)
      expect(palette.selectedText).toBe(highContrast ? '#222222' : defaultPalette(scheme).selectedText)
      expect(palette.listEmailRowBg).toBe(defaultPalette(scheme).listEmailRowBg)
    }
  })
})

describe('applying to the root', () => {
  it.each([
    ['light', look(), [], '#ffffff'],
    ['warm', look({ appearanceMode: 'warm' }), ['warm-mode'], '#f7f4ef'],
    ['dark', look({ appearanceMode: 'dark' }), ['dark-mode'], '#0b0f14'],
    ['Vel Mora over light', look({ velMora: true }), ['screen-reader-mode', 'vel-mora-mode'], '#000000'],
    [
      'every mode',
      look({
        appearanceMode: 'dark',
        highContrast: true,
        reduceMotion: true,
        readableFont: true,
        textSpacing: true,
        readingWidth: 'narrow',
        screenReaderMode: true,
        fontSize: 'double',
        appearance: { ...defaultAppearanceSettings(), largerControls: true, strongerBorders: true, reduceTransparency: true },
      }),
      [
        'dark-mode', 'font-double', 'high-contrast-mode', 'larger-controls', 'readable-font', 'reading-width-narrow',
        'reduce-motion', 'reduce-transparency', 'screen-reader-mode', 'stronger-borders', 'text-spacing-comfortable',
      ],
      '#0b0f14',
    ],
  ] as const)('%s sets exactly its classes and theme colour', (_name, settings, expected, themeColor) => {
    root().classList.add('font-large', 'warm-mode', 'dark-mode', 'vel-mora-mode')
    applyStylesToRoot(structuredClone(settings) as StyledSettings, document, false)
    expect(classes()).toEqual([...expected].sort())
    const metas = [...document.querySelectorAll('meta[name="theme-color"]')]
    expect(metas).toHaveLength(2)
    expect(metas.map((meta) => meta.getAttribute('content'))).toEqual([themeColor, themeColor])
  })

  it.each([
    ['large', 'font-large'],
    ['even-larger', 'font-even-larger'],
    ['extra-large', 'font-extra-large'],
    ['double', 'font-double'],
  ])('font size %s sets only %s', (fontSize, name) => {
    applyStylesToRoot(look({ fontSize: 'double' }), document, false)
    applyStylesToRoot(look({ fontSize }), document, false)
    expect(classes()).toEqual([name])
  })

  it.each([
    ['dark', look({ appearanceMode: 'dark' }), '--accent-subtle', 'rgba(79, 156, 247, 0.12)'],
    ['light', look(), '--accent-subtle', 'rgba(31, 111, 235, 0.1)'],
    ['dark high contrast', look({ appearanceMode: 'dark', highContrast: true }), '--accent-subtle', 'rgba(59, 130, 246, 0.18)'],
    ['light', look(), '--focus-shadow', 'rgba(31, 111, 235, 0.35)'],
    ['light high contrast', look({ highContrast: true }), '--focus-shadow', 'rgba(29, 78, 216, 0.55)'],
    ['warm high contrast', look({ appearanceMode: 'warm', highContrast: true }), '--link-color', '#c2410c'],
    ['dark', look({ appearanceMode: 'dark' }), '--selected-email-time-text', '#dbeafe'],
    ['Vel Mora', look({ velMora: true }), '--list-email-row-bg', '#131920'],
  ] as const)('%s writes %s = %s', (_name, settings, variable, value) => {
    applyStylesToRoot(settings, document, false)
    expect(root().style.getPropertyValue(variable)).toBe(value)
  })

  it('uses the user edit of the chosen scheme and repairs a broken colour', () => {
    const appearance = defaultAppearanceSettings()
    appearance.palettes.darkHighContrast.accentColor = '#ABCDEF'
    appearance.palettes.darkHighContrast.focusColor = 'broken'
    const settings = look({ appearanceMode: 'dark', highContrast: true, appearance })
    applyStylesToRoot(settings, document, false)
    expect(root().style.getPropertyValue('--accent-color')).toBe('#abcdef')
    expect(root().style.getPropertyValue('--focus-color')).toBe('#60a5fa')
    expect(settings.appearance.palettes.darkHighContrast.focusColor).toBe('#60a5fa')
  })

  it('Vel Mora forces reader mode and sound on in the record', () => {
    const settings = look({ velMora: true, soundEnabled: false })
    applyStylesToRoot(settings, document, false)
    expect([settings.screenReaderMode, settings.soundEnabled]).toEqual([true, true])
  })
})

describe('icon repaint after the curtain', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('overrides icons for a while, then puts their own inline styles back', () => {
    document.body.innerHTML = '<span class="mail-icon" style="opacity: 0.5"></span>'
    const icon = document.querySelector<HTMLElement>('.mail-icon')!
    restoreIconPainting(document)
    vi.advanceTimersToNextFrame()
    vi.advanceTimersToNextFrame()
    expect(icon.style.opacity).toBe('1')
    expect(icon.style.visibility).toBe('visible')
    vi.advanceTimersByTime(220)
    expect(icon.style.opacity).toBe('0.5')
    expect(icon.style.visibility).toBe('')
  })

  it('turning the curtain on while a repaint is active undoes the overrides at once', () => {
    document.body.innerHTML = '<svg aria-hidden="true" style="width: 12px"></svg>'
    const icon = document.querySelector<SVGElement>('svg')!
    restoreIconPainting(document)
    vi.advanceTimersToNextFrame()
    vi.advanceTimersToNextFrame()
    expect(icon.style.visibility).toBe('visible')
    applyStylesToRoot(look({ velMora: true }), document, false)
    expect(icon.style.visibility).toBe('')
    expect(icon.style.width).toBe('12px')
  })
})

describe('the selected or focused row, also under the mouse', () => {
  const contrast = contrastRatio

  // The row keeps its selected colours when hovered; each of its texts on each of its backgrounds.
  it.each(PALETTE_KEYS)('reads at 4.5:1 or more in the %s scheme', (scheme) => {
    const p = defaultPalette(scheme)
    const pairs = (['selectedEmailBg', 'selectedBg'] as const).flatMap((bg) =>
      (['selectedEmailSenderText', 'selectedEmailSubjectText', 'selectedEmailTimeText', 'selectedEmailPreviewText'] as const).map(
        (text) => [`${text} on ${bg}`, contrast(p[bg], p[text])] as const,
      ),
    )
    expect(pairs.filter(([, ratio]) => ratio < 4.5)).toEqual([])
  })

  // A high-contrast button under the pointer or focus: its text on the hover accent.
  it.each(PALETTE_KEYS.filter((key) => key.endsWith('HighContrast')))('a focused button reads at 4.5:1 in the %s scheme', (scheme) => {
    const vars = paletteVariables(defaultPalette(scheme), scheme)
    expect(contrast(vars['--accent-hover']!, vars['--high-contrast-accent-text']!)).toBeGreaterThanOrEqual(4.5)
  })
})
