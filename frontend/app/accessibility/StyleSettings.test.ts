// The appearance screen over the real settings model: every change must reach
// storage, the document's root and the announcer at once.
import { enableAutoUnmount, flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { axeViolations } from '~/account/axeTestScan'
import { defaultPalette, type PaletteKey } from './appearance'
import { resetDialogService, useDialogService } from './dialogService'
import { createAccessibilitySettingsModel, SETTINGS_STORAGE_KEY, type AccessibilitySettingsModel } from './settingsModel'
import StyleSettings from './StyleSettings.vue'
import { DARK_SCHEME, fakeMedia, type FakeMedia } from './testMedia'

const held = vi.hoisted(() => ({ model: null as unknown }))
vi.mock('./settingsModel', async (importOriginal) => {
  const real = await importOriginal<typeof import('./settingsModel')>()
  const { createFocusHelpers } = await import('./focus')
  return { ...real, useAccessibilitySettings: () => ({ ...(held.model as AccessibilitySettingsModel), ...createFocusHelpers() }) }
})

// axe-core's first scan in a busy run takes seconds.
vi.setConfig({ testTimeout: 30_000 })
enableAutoUnmount(afterEach)

let media: FakeMedia
let model: AccessibilitySettingsModel
let wrapper: VueWrapper
const announce = vi.fn()
const success = vi.fn()
const originalMatchMedia = window.matchMedia

function start(stored: Record<string, unknown> = {}, system: { dark?: boolean } = {}): void {
  localStorage.clear()
  localStorage.setItem(SETTINGS_STORAGE_KEY, JSON.stringify({ schemaVersion: 3, ...stored }))
  media = fakeMedia({ [DARK_SCHEME]: system.dark ?? false })
  // The screen and the model read one system preference.
  window.matchMedia = media.view.matchMedia
  const cues = { playSuccessSound: success, playErrorSound: vi.fn(), playNavigationSound: vi.fn(), playPageChangeSound: vi.fn() }
  model = createAccessibilitySettingsModel({ view: () => media.view, announce, cues })
  held.model = model
  model.startAccessibilitySettings()
  wrapper = mount(StyleSettings, { attachTo: document.body })
  announce.mockClear()
}

const root = document.documentElement
const storedRecord = () => JSON.parse(localStorage.getItem(SETTINGS_STORAGE_KEY)!)
const said = () => announce.mock.calls.map((call) => call[0])
const el = (id: string) => document.getElementById(id)!
const accent = () => root.style.getPropertyValue('--accent-color')
const activeLabel = () => wrapper.get('.meta-value').text()
const switchFor = (label: string) => wrapper.get(`[role="switch"][aria-label="${label}"]`)
const focusedId = () => document.activeElement?.id

function press(target: Element, key: string): KeyboardEvent {
  const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true })
  target.dispatchEvent(event)
  return event
}

async function expandEditor(): Promise<void> {
  await wrapper.get('.color-scheme-summary').trigger('click')
  await flushPromises()
}

beforeEach(() => {
  root.className = ''
  root.removeAttribute('style')
  announce.mockReset()
  success.mockReset()
})
afterEach(() => {
  resetDialogService()
  window.matchMedia = originalMatchMedia
  document.body.innerHTML = ''
})

describe('look, automatic appearance and high contrast', () => {
  it.each([
    {
      name: 'choosing Warm',
      stored: { appearanceMode: 'dark' },
      act: () => wrapper.get('#appearance-mode-warm-option').trigger('click'),
      on: ['warm-mode'], off: ['dark-mode', 'high-contrast-mode'], scheme: 'warm', active: 'Warm',
      heard: 'Appearance set to warm.', field: ['appearanceMode', 'warm'],
    },
    {
      name: 'choosing Light',
      stored: { appearanceMode: 'warm' },
      act: () => wrapper.get('#appearance-mode-light-option').trigger('click'),
      on: [], off: ['dark-mode', 'warm-mode'], scheme: 'light', active: 'Light',
      heard: 'Appearance set to light.', field: ['appearanceMode', 'light'],
    },
    {
      name: 'high contrast on in the dark look',
      stored: { appearanceMode: 'dark' },
      act: () => switchFor('High Contrast Mode').trigger('click'),
      on: ['dark-mode', 'high-contrast-mode'], off: ['warm-mode'], scheme: 'darkHighContrast', active: 'Dark High Contrast',
      heard: 'High contrast mode enabled.', field: ['highContrast', true],
    },
    {
      name: 'automatic on, chosen dark, system light',
      stored: { appearanceMode: 'dark' },
      act: () => switchFor('Automatic appearance').trigger('click'),
      on: [], off: ['dark-mode', 'warm-mode'], scheme: 'light', active: 'Light',
      heard: 'Automatic dark mode enabled.', field: ['autoDarkMode', true],
    },
    {
      name: 'automatic on, chosen warm, system dark',
      stored: { appearanceMode: 'warm' }, dark: true,
      act: () => switchFor('Automatic appearance').trigger('click'),
      on: ['dark-mode'], off: ['warm-mode'], scheme: 'dark', active: 'Dark',
      heard: 'Automatic dark mode enabled.', field: ['autoDarkMode', true],
    },
  ] as const)('$name applies, stores and announces at once', async (row) => {
    start(row.stored, { dark: 'dark' in row && row.dark })
    await row.act()
    for (const name of row.on) expect(root.classList.contains(name), name).toBe(true)
    for (const name of row.off) expect(root.classList.contains(name), name).toBe(false)
    expect(accent()).toBe(defaultPalette(row.scheme as PaletteKey).accentColor)
    expect(storedRecord()[row.field[0]]).toBe(row.field[1])
    expect(said()).toEqual([row.heard])
    expect(activeLabel()).toBe(row.active)
    // The editor follows the scheme now in use.
    expect(el(`appearance-scheme-${row.scheme}-option`).getAttribute('aria-checked')).toBe('true')
  })

  it('while automatic, the chips are disabled and described, keys and clicks change nothing; the look follows the system', async () => {
    start({ appearanceMode: 'warm', autoDarkMode: true })
    const warm = el('appearance-mode-warm-option')
    expect(wrapper.findAll('[role="radio"][id^="appearance-mode-"]').map((chip) => chip.attributes('aria-disabled'))).toEqual(['true', 'true', 'true'])
    expect(wrapper.get('[aria-label="Appearance mode"]').attributes('aria-describedby')).toBe('appearance-auto-mode-hint')
    expect(el('appearance-auto-mode-hint').textContent!.trim()).toBe(
      'Appearance chips are disabled while automatic mode is on. Turn it off to choose warm or light manually.',
    )
    warm.focus()
    expect(press(warm, 'ArrowRight').defaultPrevented).toBe(false)
    await wrapper.get('#appearance-mode-dark-option').trigger('click')
    await flushPromises()
    expect([model.settings.appearanceMode, said(), focusedId()]).toEqual(['warm', [], warm.id])
    expect(activeLabel()).toBe('Warm')

    media.set(DARK_SCHEME, true)
    await nextTick()
    expect([root.classList.contains('dark-mode'), activeLabel()]).toEqual([true, 'Dark'])

    await switchFor('Automatic appearance').trigger('click')
    expect(wrapper.get('[aria-label="Appearance mode"]').attributes('aria-describedby')).toBeUndefined()
    expect(wrapper.find('#appearance-auto-mode-hint').exists()).toBe(false)
    expect(activeLabel()).toBe('Warm')
  })

  it.each([
    ['ArrowRight', 'dark', 'light'],
    ['ArrowLeft', 'light', 'dark'],
    ['Home', 'dark', 'light'],
    ['End', 'light', 'dark'],
    ['ArrowRight', 'light', 'warm'],
  ] as const)('%s on the %s chip chooses and focuses %s', async (key, from, to) => {
    start({ appearanceMode: from })
    const chip = el(`appearance-mode-${from}-option`)
    expect(chip.tabIndex).toBe(0)
    chip.focus()
    expect(press(chip, key).defaultPrevented).toBe(true)
    await flushPromises()
    expect(model.settings.appearanceMode).toBe(to)
    expect(focusedId()).toBe(`appearance-mode-${to}-option`)
    expect(wrapper.findAll('[id^="appearance-mode-"][tabindex="0"]').map((chip) => chip.attributes('id'))).toEqual([`appearance-mode-${to}-option`])
    expect(said()).toEqual([`Appearance set to ${to}.`])
  })
})

describe('colour-scheme editor', () => {
  it('the disclosure is drawn anew with its new name and keeps focus; the body shows only while expanded', async () => {
    start({ appearanceMode: 'light' })
    const panel = el('appearance-color-scheme-panel')
    expect(panel.style.display).toBe('none')
    const first = wrapper.get('.color-scheme-summary').element as HTMLElement
    first.focus()
    await expandEditor()
    const second = wrapper.get('.color-scheme-summary').element as HTMLElement
    expect(second).not.toBe(first)
    expect(document.activeElement).toBe(second)
    expect([second.getAttribute('aria-label'), second.getAttribute('aria-expanded')]).toEqual(['Collapse color scheme editor', 'true'])
    expect(panel.style.display).toBe('')
    await expandEditor()
    expect(wrapper.get('.color-scheme-summary').attributes('aria-label')).toBe('Expand color scheme editor')
    expect(panel.style.display).toBe('none')
  })

  it('a typed colour is stored, applied and announced when committed; an invalid one puts the stored colour back silently', async () => {
    start({ appearanceMode: 'light' })
    await expandEditor()
    const field = wrapper.get('#light-accentColor-hex')
    expect(field.attributes('aria-label')).toBe('Light Accent')
    expect(field.attributes('aria-describedby')).toBe('light-accentColor-help')

    await field.setValue('  ABCDEF ')
    // Typing alone changes nothing yet.
    expect([accent(), said()]).toEqual(['#1f6feb', []])
    await field.trigger('blur')
    expect((field.element as HTMLInputElement).value).toBe('#abcdef')
    expect(accent()).toBe('#abcdef')
    expect(storedRecord().appearance.palettes.light.accentColor).toBe('#abcdef')
    expect(said()).toEqual(['Light accent color set to #abcdef.'])

    announce.mockClear()
    await field.setValue('not a colour')
    await field.trigger('blur')
    expect([(field.element as HTMLInputElement).value, accent(), said()]).toEqual(['#abcdef', '#abcdef', []])

    // Enter commits too; leaving the field afterwards does not announce it again.
    const time = wrapper.get('#light-listEmailTimeText-hex')
    await time.setValue('#123456')
    expect(press(time.element, 'Enter').defaultPrevented).toBe(true)
    await time.trigger('blur')
    expect(root.style.getPropertyValue('--list-email-time-text')).toBe('#123456')
    expect(said()).toEqual(['Light message list time text color set to #123456.'])

    announce.mockClear()
    const picker = wrapper.get('#light-focusColor-picker')
    expect([picker.attributes('tabindex'), picker.attributes('aria-hidden')]).toEqual(['-1', 'true'])
    await picker.setValue('#00ff00')
    expect(root.style.getPropertyValue('--focus-color')).toBe('#00ff00')
    expect((wrapper.get('#light-focusColor-hex').element as HTMLInputElement).value).toBe('#00ff00')
    expect(said()).toEqual(['Light focus ring color set to #00ff00.'])
  })

  it('choosing a scheme only changes what the editor shows; arrows, Home, End and Down move as described', async () => {
    start({ appearanceMode: 'light' })
    await expandEditor()
    const card = (id: string) => el(`appearance-scheme-${id}-option`)
    card('light').focus()
    expect(press(card('light'), 'ArrowLeft').defaultPrevented).toBe(true)
    await flushPromises()
    expect(focusedId()).toBe('appearance-scheme-darkHighContrast-option')
    expect(card('darkHighContrast').tabIndex).toBe(0)
    expect(wrapper.get('#appearance-scheme-editor-title').text()).toBe('Dark High Contrast')
    expect(wrapper.get('#darkHighContrast-accentColor-hex').attributes('aria-label')).toBe('Dark High Contrast Accent')
    expect(wrapper.find('#light-accentColor-hex').exists()).toBe(false)

    press(card('darkHighContrast'), 'ArrowDown')
    await flushPromises()
    expect(focusedId()).toBe('appearance-scheme-editor')

    // Editing a scheme not in use stores it but leaves the page's colours alone.
    await wrapper.get('#darkHighContrast-accentColor-hex').setValue('#ff0000')
    await wrapper.get('#darkHighContrast-accentColor-hex').trigger('blur')
    expect(storedRecord().appearance.palettes.darkHighContrast.accentColor).toBe('#ff0000')
    expect([accent(), root.classList.contains('high-contrast-mode')]).toEqual(['#1f6feb', false])
    expect(said()).toEqual(['Dark high contrast accent color set to #ff0000.'])

    for (const [key, expected] of [['Home', 'light'], ['End', 'darkHighContrast'], ['ArrowRight', 'light']] as const) {
      press(document.activeElement?.id === 'appearance-scheme-editor' ? card('darkHighContrast') : document.activeElement!, key)
      await flushPromises()
      expect(focusedId()).toBe(`appearance-scheme-${expected}-option`)
    }
    await wrapper.get('#appearance-scheme-warm-option').trigger('click')
    await flushPromises()
    expect([focusedId(), wrapper.get('#appearance-scheme-editor-title').text()]).toEqual(['appearance-scheme-editor', 'Warm'])
    expect(activeLabel()).toBe('Light')
  })

  it('restoring one scheme asks first, names it by the editor label, and resets only that scheme', async () => {
    start({
      appearanceMode: 'light', highContrast: true,
      appearance: { palettes: { lightHighContrast: { accentColor: '#111111' }, dark: { accentColor: '#222222' } } },
    })
    await expandEditor()
    const dialogs = useDialogService()
    await wrapper.get('.color-scheme-restore button').trigger('click')
    expect(dialogs.state.options).toMatchObject({
      title: 'Restore Light High Contrast colors?',
      description: 'This will reset only the light high contrast colors to their default values.',
      confirmLabel: 'Restore colors',
      cancelLabel: 'Keep current colors',
      priority: 'danger',
    })
    dialogs.cancelDialog()
    await flushPromises()
    expect([accent(), said(), success.mock.calls.length]).toEqual(['#111111', [], 0])

    await wrapper.get('.color-scheme-restore button').trigger('click')
    dialogs.closeDialog({ confirmed: true, value: '' })
    await flushPromises()
    expect(accent()).toBe(defaultPalette('lightHighContrast').accentColor)
    expect((wrapper.get('#lightHighContrast-accentColor-hex').element as HTMLInputElement).value).toBe('#1d4ed8')
    expect(storedRecord().appearance.palettes.dark.accentColor).toBe('#222222')
    expect(said()).toEqual(['Light high contrast colors reset to defaults.'])
    expect(success).toHaveBeenCalledTimes(1)
  })
})

describe('display helpers and restoring everything', () => {
  it.each([
    ['Larger Controls', 'largerControls', 'larger-controls', 'Larger controls'],
    ['Stronger Borders', 'strongerBorders', 'stronger-borders', 'Stronger borders'],
    ['Reduce Transparency', 'reduceTransparency', 'reduce-transparency', 'Reduce transparency'],
  ] as const)('%s switches its class, is stored and announced both ways', async (label, key, className, spoken) => {
    start()
    const toggle = switchFor(label)
    expect(toggle.attributes('aria-describedby')).toBe(`appearance-helper-${key}-help`)
    await toggle.trigger('click')
    expect([toggle.attributes('aria-checked'), root.classList.contains(className), storedRecord().appearance[key]]).toEqual(['true', true, true])
    await toggle.trigger('click')
    expect([toggle.attributes('aria-checked'), root.classList.contains(className), storedRecord().appearance[key]]).toEqual(['false', false, false])
    expect(said()).toEqual([`${spoken} enabled.`, `${spoken} disabled.`])
  })

  it('restore all resets every scheme and helper after confirming, and leaves the look alone', async () => {
    start({
      appearanceMode: 'warm', highContrast: true,
      appearance: { palettes: { warmHighContrast: { accentColor: '#111111' }, light: { accentColor: '#222222' } }, largerControls: true },
    })
    const dialogs = useDialogService()
    await wrapper.get('.appearance-restore-all button').trigger('click')
    expect(dialogs.state.options).toMatchObject({
      title: 'Restore all appearance defaults?',
      description: 'This will reset every color scheme and all display helpers to their original values.',
      confirmLabel: 'Restore defaults',
      cancelLabel: 'Keep current appearance',
      priority: 'danger',
    })
    dialogs.closeDialog({ confirmed: true, value: '' })
    await flushPromises()
    expect(accent()).toBe(defaultPalette('warmHighContrast').accentColor)
    expect(storedRecord().appearance.palettes.light.accentColor).toBe(defaultPalette('light').accentColor)
    expect(root.classList.contains('larger-controls')).toBe(false)
    expect([model.settings.appearanceMode, model.settings.highContrast, root.classList.contains('warm-mode')]).toEqual(['warm', true, true])
    expect(said()).toEqual(['Appearance settings reset to defaults.'])
    expect(success).toHaveBeenCalledTimes(1)
  })
})

describe('accessibility of the screen', () => {
  it.each([
    ['light', { appearanceMode: 'light' }],
    ['dark', { appearanceMode: 'dark' }],
    ['high contrast', { appearanceMode: 'dark', highContrast: true }],
    ['automatic', { appearanceMode: 'warm', autoDarkMode: true }],
  ] as const)('axe finds nothing in the %s look with the editor open', async (_look, stored) => {
    start(stored)
    await expandEditor()
    expect(await axeViolations(wrapper.element)).toEqual([])
  })
})
