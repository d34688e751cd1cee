import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defaultPalette } from './appearance'
import {
  createAccessibilitySettingsModel,
  SETTINGS_STORAGE_KEY,
  settingsFromStoredText,
  type SettingField,
} from './settingsModel'
import { DARK_SCHEME, fakeMedia, HIGH_CONTRAST, REDUCED_MOTION, type FakeMedia } from './testMedia'

function setup(options: { stored?: unknown; media?: FakeMedia } = {}) {
  localStorage.clear()
  if (options.stored !== undefined) {
    const text = typeof options.stored === 'string' ? options.stored : JSON.stringify(options.stored)
    localStorage.setItem(SETTINGS_STORAGE_KEY, text)
  }
  const media = options.media ?? fakeMedia()
  const announce = vi.fn()
  const cues = {
    playSuccessSound: vi.fn(),
    playErrorSound: vi.fn(),
    playNavigationSound: vi.fn(),
    playPageChangeSound: vi.fn(),
  }
  const refuse = { writes: false }
  const storage = {
    getItem: (key: string) => localStorage.getItem(key),
    setItem: (key: string, value: string) => {
      if (refuse.writes) throw new Error('full')
      localStorage.setItem(key, value)
    },
  } as Storage
  const model = createAccessibilitySettingsModel({ view: () => media.view, storage: () => storage, announce, cues })
  return { model, media, announce, cues, refuse }
}

function stored(): Record<string, unknown> | null {
  const text = localStorage.getItem(SETTINGS_STORAGE_KEY)
  return text == null ? null : JSON.parse(text)
}

beforeEach(() => {
  document.documentElement.className = ''
  document.documentElement.removeAttribute('style')
})
afterEach(() => vi.restoreAllMocks())

describe('loading a stored record', () => {
  it.each([
    ['version 2 extra-large steps down to even-larger', { schemaVersion: 2, fontSize: 'extra-large' }, 'fontSize', 'even-larger'],
    ['version 2 maximum becomes extra-large', { schemaVersion: 2, fontSize: 'maximum' }, 'fontSize', 'extra-large'],
    ['version 3 maximum still becomes extra-large', { schemaVersion: 3, fontSize: 'maximum' }, 'fontSize', 'extra-large'],
    ['version 3 extra-large stays', { schemaVersion: 3, fontSize: 'extra-large' }, 'fontSize', 'extra-large'],
    ['unknown font size', { schemaVersion: 3, fontSize: 'huge' }, 'fontSize', 'normal'],
    ['missing appearanceMode ignores darkMode false', { schemaVersion: 3, darkMode: false }, 'appearanceMode', 'dark'],
    ['null appearanceMode with darkMode true', { schemaVersion: 3, appearanceMode: null, darkMode: true }, 'appearanceMode', 'dark'],
    ['null appearanceMode without darkMode', { schemaVersion: 3, appearanceMode: null }, 'appearanceMode', 'light'],
    ['unknown appearanceMode', { schemaVersion: 3, appearanceMode: 'sepia' }, 'appearanceMode', 'light'],
    ['velMora is never restored', { schemaVersion: 3, velMora: true }, 'velMora', false],
    ['compose mode other than formatting', { schemaVersion: 3, defaultComposeMode: 'html' }, 'defaultComposeMode', 'plainText'],
    ['feedback mode outside the set', { schemaVersion: 3, windowScreenshotFeedbackMode: 'loud' }, 'windowScreenshotFeedbackMode', 'spoken'],
    ['shortcut in loose form', { schemaVersion: 3, windowScreenshotShortcut: 'shift+alt+p' }, 'windowScreenshotShortcut', 'Alt + Shift + P'],
    ['shortcut without modifier', { schemaVersion: 3, windowScreenshotShortcut: 'Q' }, 'windowScreenshotShortcut', 'Alt + Shift + S'],
    ['shortcut that is not text', { schemaVersion: 3, windowScreenshotShortcut: 7 }, 'windowScreenshotShortcut', 'Alt + Shift + S'],
    ['save directory trimmed', { schemaVersion: 3, screenshotSaveDirectory: '  /tmp/shots ' }, 'screenshotSaveDirectory', '/tmp/shots'],
    ['save directory not text', { schemaVersion: 3, screenshotSaveDirectory: 5 }, 'screenshotSaveDirectory', ''],
    ['reader mode turns auto read off', { schemaVersion: 3, screenReaderMode: true, autoReadMessage: true }, 'autoReadMessage', false],
    [
      'folder order with repeats and unknown ids',
      { schemaVersion: 3, sidebarFolderOrder: ['trash', 'trash', 'inbox'] },
      'sidebarFolderOrder',
      ['trash', 'starred', 'sent', 'drafts', 'unread', 'spam', 'archive'],
    ],
    ['folder order that is not a list', { schemaVersion: 3, sidebarFolderOrder: 'trash' }, 'sidebarFolderOrder', ['starred', 'sent', 'drafts', 'unread', 'spam', 'archive', 'trash']],
    [
      'folder visibility: missing and non-boolean entries become true, extra keys dropped',
      { schemaVersion: 3, sidebarFolders: { spam: false, trash: 'no', inbox: false } },
      'sidebarFolders',
      { starred: true, sent: true, drafts: true, unread: true, spam: false, archive: true, trash: true },
    ],
  ] as Array<[string, Record<string, unknown>, SettingField, unknown]>)('%s', (_name, record, field, expected) => {
    const { record: loaded } = settingsFromStoredText(JSON.stringify(record))
    expect(loaded[field]).toEqual(expected)
    expect(loaded).not.toHaveProperty('darkMode')
  })

  it.each([
    ['below version 3', { schemaVersion: 2 }, true],
    ['without a version', { fontSize: 'large' }, true],
    ['version 3 with reader mode and auto read', { schemaVersion: 3, screenReaderMode: true, autoReadMessage: true }, true],
    ['version 3, nothing to fix', { schemaVersion: 3, fontSize: 'large' }, false],
  ])('a record %s is saved back: %s', (_name, record, saved) => {
    const { model } = setup({ stored: record })
    const before = localStorage.getItem(SETTINGS_STORAGE_KEY)
    model.startAccessibilitySettings()
    const after = stored()!
    expect(after.schemaVersion).toBe(3)
    expect(localStorage.getItem(SETTINGS_STORAGE_KEY) !== before).toBe(saved)
  })

  it('keeps keys it does not know and writes them back, without the legacy darkMode', () => {
    const { model } = setup({ stored: { schemaVersion: 2, futureField: 'kept', darkMode: true } })
    model.startAccessibilitySettings()
    expect(stored()).toMatchObject({ futureField: 'kept', schemaVersion: 3 })
    expect(stored()).not.toHaveProperty('darkMode')
  })

  it.each([['not json {'], ['[1, 2]'], ['"text"']])('unreadable text %s keeps the defaults and warns', (text) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    const { model } = setup({ stored: text })
    model.startAccessibilitySettings()
    expect(model.settings.fontSize).toBe('normal')
    expect(model.settings.appearanceMode).toBe('dark')
    expect(warn).toHaveBeenCalledWith('Could not load accessibility settings:', expect.anything())
    expect(localStorage.getItem(SETTINGS_STORAGE_KEY)).toBe(text)
  })

  it('normalises a flat stored appearance into six palettes', () => {
    const { record } = settingsFromStoredText(JSON.stringify({ schemaVersion: 3, appearance: { accentColor: 'ABCDEF' } }))
    for (const palette of Object.values(record.appearance.palettes)) expect(palette.accentColor).toBe('#abcdef')
  })
})

describe('system preferences before the first save', () => {
  it('follows reduced motion without saving, and stops once a record is stored', () => {
    const media = fakeMedia({ [REDUCED_MOTION]: true })
    const { model } = setup({ media })
    model.startAccessibilitySettings()
    expect(model.settings.reduceMotion).toBe(true)
    expect(document.documentElement.classList.contains('reduce-motion')).toBe(true)
    expect(stored()).toBeNull()

    media.set(REDUCED_MOTION, false)
    expect(model.settings.reduceMotion).toBe(false)
    expect(document.documentElement.classList.contains('reduce-motion')).toBe(false)
    expect(stored()).toBeNull()

    model.updateSetting('readableFont', true)
    media.set(REDUCED_MOTION, true)
    expect(model.settings.reduceMotion).toBe(false)
  })

  it('follows a contrast change once, saving it, and then no more', () => {
    const media = fakeMedia()
    const { model } = setup({ media })
    model.startAccessibilitySettings()
    media.set(HIGH_CONTRAST, true)
    expect(model.settings.highContrast).toBe(true)
    expect(document.documentElement.classList.contains('high-contrast-mode')).toBe(true)
    expect(stored()).toMatchObject({ highContrast: true })

    media.set(HIGH_CONTRAST, false)
    media.set(REDUCED_MOTION, true)
    expect(model.settings.highContrast).toBe(true)
    expect(model.settings.reduceMotion).toBe(false)
  })

  it('ignores the system when a record is already stored', () => {
    const media = fakeMedia({ [REDUCED_MOTION]: true, [HIGH_CONTRAST]: true })
    const { model } = setup({ media, stored: { schemaVersion: 3 } })
    model.startAccessibilitySettings()
    expect(model.settings.reduceMotion).toBe(false)
    expect(model.settings.highContrast).toBe(false)
  })
})

describe('start', () => {
  it('announces readiness once, politely after 800 ms, however often it runs', () => {
    const { model, announce } = setup()
    model.startAccessibilitySettings()
    model.startAccessibilitySettings()
    expect(announce.mock.calls).toEqual([['Corvella is loaded and ready.', 'polite', 800]])
  })

  it.each(['NVDA', 'JAWS', 'orca', 'VoiceOver'])('a page global %s turns reader mode on and saves it silently', (name) => {
    const media = fakeMedia({}, { [name]: {} })
    const { model, announce } = setup({ media, stored: { schemaVersion: 3, autoReadMessage: true } })
    model.startAccessibilitySettings()
    expect(model.settings.screenReaderMode).toBe(true)
    expect(model.settings.autoReadMessage).toBe(false)
    expect(model.isScreenReaderActive.value).toBe(true)
    expect(stored()).toMatchObject({ screenReaderMode: true, autoReadMessage: false })
    expect(announce).toHaveBeenCalledTimes(1)
  })
})

describe('updateSetting', () => {
  function started(stored: unknown = { schemaVersion: 3 }, media?: FakeMedia) {
    const context = setup({ stored, media })
    context.model.startAccessibilitySettings()
    context.announce.mockClear()
    return context
  }

  it.each([
    ['reduceMotion', true, 'Reduce motion enabled.'],
    ['highContrast', false, 'High contrast mode disabled.'],
    ['readableFont', true, 'Readable font enabled.'],
    ['textSpacing', true, 'Increased text spacing enabled.'],
    ['alwaysPreferPlainText', true, 'Plain text view by default enabled.'],
    ['autoReadMessage', true, 'Auto read opened message enabled.'],
    ['soundEnabled', false, 'Sound effects disabled.'],
    ['autoDarkMode', true, 'Automatic dark mode enabled.'],
    ['autoDarkMode', false, 'Automatic dark mode disabled.'],
    ['appearanceMode', 'warm', 'Appearance set to warm.'],
    ['fontSize', 'even-larger', 'Font size set to even larger.'],
    ['fontSize', 'extra-large', 'Font size set to extra large.'],
    ['fontSize', 'double', 'Font size set to double, two hundred percent.'],
    ['readingWidth', 'narrow', 'Reading width set to a comfortable line length.'],
    ['readingWidth', 'default', 'Reading width set to full width.'],
    ['defaultComposeMode', 'formatting', 'New messages will open in formatting mode.'],
    ['defaultComposeMode', 'plainText', 'New messages will open in plain text mode.'],
    ['speechRate', 'fast', 'Speech rate set to fast.'],
    ['windowScreenshotShortcutEnabled', true, 'Window screenshot shortcut enabled. Press Alt + Shift + S to save the current Corvella window.'],
    ['windowScreenshotShortcutEnabled', false, 'Window screenshot shortcut disabled.'],
    ['windowScreenshotShortcut', 'Ctrl + Alt + P', 'Window screenshot shortcut set to Ctrl + Alt + P.'],
    ['windowScreenshotCopyToClipboard', true, 'Screenshots will also be copied to the clipboard.'],
    ['windowScreenshotCopyToClipboard', false, 'Screenshots will no longer be copied to the clipboard.'],
    ['windowScreenshotFeedbackMode', 'none', 'Screenshot capture feedback uses no extra audio feedback.'],
    ['windowScreenshotFeedbackMode', 'both', 'Screenshot capture feedback uses a shutter sound and spoken confirmation.'],
    ['screenshotSaveDirectory', ' /home/me/Pictures ', 'Screenshots will be saved to /home/me/Pictures.'],
    ['screenshotSaveDirectory', '  ', 'Screenshots will be saved to your Downloads folder.'],
    ['darkModeSchedule', { startTime: '21:00', endTime: '07:00' }, 'Dark mode schedule updated.'],
  ] as Array<[SettingField, never, string]>)('%s = %j is stored and announced as %j', (field, value, text) => {
    const { model, announce } = started()
    model.updateSetting(field, value)
    expect(stored()![field]).toEqual(value)
    expect(announce.mock.calls).toEqual([[text, 'polite']])
  })

  it('turning reader mode on while auto read is on makes one combined announcement', () => {
    const { model, announce } = started({ schemaVersion: 3, autoReadMessage: true })
    model.updateSetting('screenReaderMode', true)
    expect(model.settings.autoReadMessage).toBe(false)
    expect(model.isScreenReaderActive.value).toBe(true)
    expect(stored()).toMatchObject({ screenReaderMode: true, autoReadMessage: false })
    expect(announce.mock.calls).toEqual([
      ['Screen reader mode enabled. Auto read message was turned off so it does not talk over your screen reader.', 'polite'],
    ])
  })

  it('turning reader mode off after a detected reader clears the active flag', () => {
    const { model } = started({ schemaVersion: 3 }, fakeMedia({}, { NVDA: {} }))
    expect(model.isScreenReaderActive.value).toBe(true)
    model.updateSetting('screenReaderMode', false)
    expect(model.isScreenReaderActive.value).toBe(false)
  })

  it('Vel Mora on: curtain, forced reader mode and sound, navigation cue, assertive text', () => {
    const { model, announce, cues } = started({ schemaVersion: 3, soundEnabled: false })
    model.updateSetting('velMora', true)
    const root = document.documentElement
    expect(root.classList.contains('vel-mora-mode')).toBe(true)
    expect(model.settings.screenReaderMode).toBe(true)
    expect(model.settings.soundEnabled).toBe(true)
    expect(cues.playNavigationSound).toHaveBeenCalledTimes(1)
    expect(announce.mock.calls).toEqual([
      ['Vel Mora mode activated. The interface is hidden and screen reader support is prioritized.', 'assertive'],
    ])

    announce.mockClear()
    model.updateSetting('velMora', false)
    expect(root.classList.contains('vel-mora-mode')).toBe(false)
    expect(cues.playSuccessSound).toHaveBeenCalledTimes(1)
    expect(announce.mock.calls).toEqual([['Vel Mora mode turned off. The visual interface is visible again.', 'assertive']])
  })

  it.each([
    // stored before, a choice of the user's while the curtain is on, then reader mode and sound after it
    ['both off: both back off', { screenReaderMode: false, soundEnabled: false }, null, [false, false]],
    ['reader mode already on: it stays on', { screenReaderMode: true, soundEnabled: false }, null, [true, false]],
    ['sound turned on by the user meanwhile: it stays on', { screenReaderMode: false, soundEnabled: false }, 'soundEnabled', [false, true]],
  ] as const)('Vel Mora off turns off what it turned on, and only that (%s)', (_case, before, chosen, after) => {
    const { model } = started({ schemaVersion: 3, ...before })
    model.updateSetting('velMora', true)
    if (chosen) model.updateSetting(chosen, true)
    model.updateSetting('velMora', false)
    expect([model.settings.screenReaderMode, model.settings.soundEnabled]).toEqual(after)
    expect(stored()).toMatchObject({ screenReaderMode: after[0], soundEnabled: after[1] })
    expect(model.isScreenReaderActive.value).toBe(after[0])
    expect(document.documentElement.classList.contains('screen-reader-mode')).toBe(after[0])
  })

  it('automatic dark mode follows the system exactly while it is on', () => {
    const media = fakeMedia({ [DARK_SCHEME]: false })
    const { model } = started({ schemaVersion: 3, appearanceMode: 'dark' }, media)
    const root = document.documentElement
    expect(root.classList.contains('dark-mode')).toBe(true)
    model.updateSetting('autoDarkMode', true)
    expect(root.classList.contains('dark-mode')).toBe(false)
    media.set(DARK_SCHEME, true)
    expect(root.classList.contains('dark-mode')).toBe(true)
    model.updateSetting('autoDarkMode', false)
    model.updateSetting('appearanceMode', 'light')
    media.set(DARK_SCHEME, true)
    expect(root.classList.contains('dark-mode')).toBe(false)
  })

  it('keeps the change in memory when storage refuses the write', () => {
    const { model, refuse } = started()
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    refuse.writes = true
    model.updateSetting('fontSize', 'large')
    expect(model.settings.fontSize).toBe('large')
    expect(document.documentElement.classList.contains('font-large')).toBe(true)
    expect(warn).toHaveBeenCalledWith('Could not save accessibility settings:', expect.any(Error))
  })
})

describe('sidebar folders', () => {
  function started() {
    const context = setup({ stored: { schemaVersion: 3 } })
    context.model.startAccessibilitySettings()
    context.announce.mockClear()
    return context
  }

  it.each([
    ['starred', 'up', null, null],
    ['trash', 'down', null, null],
    ['spam', 'down', 6, 'Spam moved to position 6 in the sidebar order.'],
    ['sent', 'up', 1, 'Sent moved to position 1 in the sidebar order.'],
  ] as const)('moving %s %s gives position %s', (folder, direction, position, text) => {
    const { model, announce } = started()
    const result = model.moveSidebarFolder(folder, direction)
    if (position === null) {
      expect(result).toBeNull()
      expect(announce).not.toHaveBeenCalled()
      expect(model.settings.sidebarFolderOrder).toEqual(['starred', 'sent', 'drafts', 'unread', 'spam', 'archive', 'trash'])
    } else {
      expect(result?.position).toBe(position)
      expect(result?.order[position - 1]).toBe(folder)
      expect(stored()!.sidebarFolderOrder).toEqual(result?.order)
      expect(announce.mock.calls).toEqual([[text]])
    }
  })

  it.each([
    [false, 'Spam is now hidden from the sidebar. Inbox stays visible.'],
    [true, 'Spam is visible in the sidebar again.'],
  ])('visibility %s is stored and announced', (visible, text) => {
    const { model, announce } = started()
    model.setSidebarFolderVisibility('spam', visible)
    expect((stored()!.sidebarFolders as Record<string, boolean>).spam).toBe(visible)
    expect(announce.mock.calls).toEqual([[text]])
  })

  it.each([
    ['resetSidebarFolderVisibility', 'Sidebar folders reset to their default visibility.'],
    ['resetSidebarFolderOrder', 'Sidebar folder order reset to the default layout.'],
  ] as const)('%s restores defaults and can stay silent', (operation, text) => {
    const { model, announce } = started()
    model.setSidebarFolderVisibility('trash', false)
    model.moveSidebarFolder('sent', 'up')
    announce.mockClear()
    model[operation]({ announce: false })
    expect(announce).not.toHaveBeenCalled()
    model[operation]()
    expect(announce.mock.calls).toEqual([[text]])
    const record = stored()!
    if (operation === 'resetSidebarFolderOrder') expect(record.sidebarFolderOrder).toEqual(['starred', 'sent', 'drafts', 'unread', 'spam', 'archive', 'trash'])
    else expect(Object.values(record.sidebarFolders as object).every(Boolean)).toBe(true)
  })
})

describe('appearance operations', () => {
  function started() {
    const context = setup({ stored: { schemaVersion: 3, appearanceMode: 'warm' } })
    context.model.startAccessibilitySettings()
    context.announce.mockClear()
    return context
  }

  it.each([
    ['#ABCDEF', '#abcdef'],
    ['123456', '#123456'],
    ['not a colour', '#2563eb'],
  ])('a colour %s is stored as %s, applied and announced', (value, color) => {
    const { model, announce } = started()
    model.updateAppearancePaletteColor('warm', 'accentColor', value)
    expect((stored()!.appearance as { palettes: { warm: { accentColor: string } } }).palettes.warm.accentColor).toBe(color)
    expect(document.documentElement.style.getPropertyValue('--accent-color')).toBe(color)
    expect(announce.mock.calls).toEqual([[`Warm accent color set to ${color}.`]])
  })

  it('helpers are stored, set their class and are announced', () => {
    const { model, announce } = started()
    model.updateAppearancePreference('largerControls', true)
    expect(document.documentElement.classList.contains('larger-controls')).toBe(true)
    expect(announce.mock.calls).toEqual([['Larger controls enabled.']])
  })

  it('resets one palette, then everything, with their texts', () => {
    const { model, announce } = started()
    model.updateAppearancePaletteColor('dark', 'focusColor', '#000000')
    model.updateAppearancePaletteColor('warm', 'focusColor', '#000000')
    model.updateAppearancePreference('strongerBorders', true)
    announce.mockClear()
    model.resetAppearancePalette('dark')
    expect(model.settings.appearance.palettes.dark).toEqual(defaultPalette('dark'))
    expect(model.settings.appearance.palettes.warm.focusColor).toBe('#000000')
    model.resetAppearanceSettings()
    expect(model.settings.appearance.palettes.warm).toEqual(defaultPalette('warm'))
    expect(model.settings.appearance.strongerBorders).toBe(false)
    expect(announce.mock.calls).toEqual([['Dark colors reset to defaults.'], ['Appearance settings reset to defaults.']])
  })
})

describe('the accessor', () => {
  it('gives every view the same record but its own focus helpers', async () => {
    const { mount } = await import('@vue/test-utils')
    const { defineComponent, h } = await import('vue')
    const { useAccessibilitySettings } = await import('./settingsModel')
    const seen: Array<ReturnType<typeof useAccessibilitySettings>> = []
    const View = defineComponent({
      setup() {
        seen.push(useAccessibilitySettings())
        return () => h('div')
      },
    })
    const first = mount(View)
    const second = mount(View)
    expect(seen[0]!.settings).toBe(seen[1]!.settings)
    expect(seen[0]!.storeFocus).not.toBe(seen[1]!.storeFocus)
    seen[0]!.updateSetting('readableFont', true)
    expect(seen[1]!.settings.readableFont).toBe(true)
    first.unmount()
    second.unmount()
  })
})
