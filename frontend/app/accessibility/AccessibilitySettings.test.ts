import { enableAutoUnmount, flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { axeViolations } from '~/account/axeTestScan'
import { useEmailStore } from '~/mail/emailStore'
import { open as openDialog } from '~/platform/dialog'
import AccessibilitySettings from './AccessibilitySettings.vue'
import { resetDialogService, useDialogService } from './dialogService'
import { getFocusableElements } from './focus'
import * as screenModels from './screenTestModel'
import { VEL_MORA_ON_TEXT } from './settingsModel'

vi.mock('./settingsModel', async (importOriginal) => ({
  ...(await importOriginal<typeof import('./settingsModel')>()),
  useAccessibilitySettings: () => screenModels.useTestAccessibilitySettings(),
}))
vi.mock('~/mailbox/viewPreferences', async (importOriginal) => ({
  ...(await importOriginal<typeof import('~/mailbox/viewPreferences')>()),
  useMailboxViewPreferences: () => screenModels.useTestViewPreferences(),
}))
vi.mock('~/platform/path', () => ({ downloadDir: vi.fn(async () => '/home/ada/Downloads'), homeDir: vi.fn(async () => '/home/ada') }))
vi.mock('~/platform/dialog', () => ({ open: vi.fn() }))

const chooser = vi.mocked(openDialog)
let models: screenModels.ScreenModels
let restoreLayout: () => void

enableAutoUnmount(afterEach)

beforeEach(() => {
  setActivePinia(createPinia())
  models = screenModels.freshScreenModels()
  chooser.mockReset()
  restoreLayout = screenModels.layOutBoxes()
})

afterEach(() => {
  resetDialogService()
  restoreLayout()
  vi.useRealTimers()
})

async function mountScreen(): Promise<VueWrapper> {
  const wrapper = mount(AccessibilitySettings, { props: { embedded: true }, attachTo: document.body })
  await flushPromises()
  return wrapper
}

async function expand(wrapper: VueWrapper): Promise<void> {
  await wrapper.get('.screenshot-summary').trigger('click')
}

const lastAnnouncement = () => models.announce.mock.calls.at(-1)

async function choose(wrapper: VueWrapper, id: string, value: string): Promise<void> {
  const select = wrapper.get(`#${id}`)
  ;(select.element as HTMLSelectElement).focus()
  await select.setValue(value)
  // The arrows choose without opening the list: focus stays for the next one.
  expect(document.activeElement).toBe(select.element)
}

type Row = [
  control: string,
  act: (wrapper: VueWrapper) => Promise<void>,
  stored: () => unknown,
  value: unknown,
  text: string,
]

const flipSwitch = (id: string) => async (wrapper: VueWrapper) => {
  await wrapper.get(`#${id}`).trigger('click')
}
const setting = (field: string) => () => screenModels.storedSettings()[field]
const viewPreference = (field: string) => () => screenModels.storedViewPreferences()[field]

describe('every control stores, applies and announces its change', () => {
  it.each<Row>([
    ['Vel Mora', flipSwitch('vel-mora-switch'), setting('velMora'), true, VEL_MORA_ON_TEXT],
    ['Font Size', (w) => choose(w, 'font-size-select', 'double'), setting('fontSize'), 'double', 'Font size set to double, two hundred percent.'],
    ['Readable Font', flipSwitch('readable-font-switch'), setting('readableFont'), true, 'Readable font enabled.'],
    ['Increase Text Spacing', flipSwitch('text-spacing-switch'), setting('textSpacing'), true, 'Increased text spacing enabled.'],
    ['Reading Width', (w) => choose(w, 'reading-width-select', 'narrow'), setting('readingWidth'), 'narrow', 'Reading width set to a comfortable line length.'],
    ['Inbox Checkbox Size', (w) => choose(w, 'checkbox-size-select', 'large'), viewPreference('checkboxSize'), 'large', 'Large inbox checkboxes enabled.'],
    ['Reduce Motion', flipSwitch('reduce-motion-switch'), setting('reduceMotion'), true, 'Reduce motion enabled.'],
    ['Sound Effects', flipSwitch('sound-switch'), setting('soundEnabled'), false, 'Sound effects disabled.'],
    ['Screen Reader Mode', flipSwitch('screen-reader-switch'), setting('screenReaderMode'), true, 'Screen reader mode enabled.'],
    ['Default Compose Mode', (w) => choose(w, 'compose-mode-select', 'formatting'), setting('defaultComposeMode'), 'formatting', 'New messages will open in formatting mode.'],
    ['Prefer Plain Text', flipSwitch('plain-text-switch'), setting('alwaysPreferPlainText'), true, 'Plain text view by default enabled.'],
    ['Auto Read Opened Message', flipSwitch('auto-read-switch'), setting('autoReadMessage'), true, 'Auto read opened message enabled.'],
    ['Speech Rate', (w) => choose(w, 'speech-rate-select', 'fast'), setting('speechRate'), 'fast', 'Speech rate set to fast.'],
    [
      'Screenshot Shortcut',
      flipSwitch('window-screenshot-switch'),
      setting('windowScreenshotShortcutEnabled'),
      true,
      'Window screenshot shortcut enabled. Press Alt + Shift + S to save the current Corvella window.',
    ],
    ['Copy To Clipboard', flipSwitch('window-screenshot-clipboard-switch'), setting('windowScreenshotCopyToClipboard'), false, 'Screenshots will no longer be copied to the clipboard.'],
    [
      'Screenshot Feedback',
      (w) => choose(w, 'screenshot-feedback-select', 'both'),
      setting('windowScreenshotFeedbackMode'),
      'both',
      'Screenshot capture feedback uses a shutter sound and spoken confirmation.',
    ],
    [
      'Choose Folder',
      async (w) => {
        chooser.mockResolvedValue('/home/ada/Pictures/shots')
        await w.get('[data-nav="screenshot-folder"]').trigger('click')
        await flushPromises()
      },
      setting('screenshotSaveDirectory'),
      '/home/ada/Pictures/shots',
      'Screenshots will be saved to /home/ada/Pictures/shots.',
    ],
    [
      'Edit Shortcut',
      async (w) => {
        await w.get('#window-screenshot-shortcut-input').trigger('keydown', { key: 'p', ctrlKey: true, altKey: true })
      },
      setting('windowScreenshotShortcut'),
      'Ctrl + Alt + P',
      'Window screenshot shortcut set to Ctrl + Alt + P.',
    ],
  ])('%s', async (_control, act, stored, value, text) => {
    const wrapper = await mountScreen()
    await expand(wrapper)
    models.announce.mockClear()
    await act(wrapper)
    await nextTick()
    expect(stored()).toEqual(value)
    expect(models.announce).toHaveBeenCalledTimes(1)
    expect(lastAnnouncement()?.[0]).toBe(text)
  })

  it('shows each switch as its setting and names it by its label, described by its help', async () => {
    const wrapper = await mountScreen()
    const readable = wrapper.get('#readable-font-switch')
    expect(readable.attributes()).toMatchObject({ role: 'switch', 'aria-checked': 'false', 'aria-describedby': 'readable-font-help' })
    expect(wrapper.get(`#${readable.attributes('aria-labelledby')}`).text()).toBe('Readable Font')
    await readable.trigger('click')
    expect(readable.attributes('aria-checked')).toBe('true')
    expect(readable.classes()).toContain('active')
    // The label's text toggles it too.
    await wrapper.get('#readable-font-label').trigger('click')
    expect(models.model.settings.readableFont).toBe(false)
  })

  it('names the folder chosen, and the Downloads folder itself counts as no choice', async () => {
    const store = useEmailStore()
    const status = vi.spyOn(store, 'showStatus')
    const wrapper = await mountScreen()
    await expand(wrapper)
    const card = () => wrapper.get('.save-location-card').text()
    expect(card()).toBe('Downloads folder (default)/home/ada/Downloads')

    chooser.mockResolvedValue('/home/ada/Pictures')
    await wrapper.get('[data-nav="screenshot-folder"]').trigger('click')
    await flushPromises()
    expect(chooser).toHaveBeenCalledWith(expect.objectContaining({ directory: true, defaultPath: '/home/ada/Downloads' }))
    expect(card()).toBe('Current folder/home/ada/Pictures')
    expect(status).toHaveBeenLastCalledWith('Screenshot folder updated.', 'success')
    // The button's text changed: it is a new button, and focus is on it.
    const change = wrapper.get('[data-nav="screenshot-folder"]')
    expect(change.text()).toBe('Change Folder')

    // Letter case names another folder here; a trailing slash does not.
    chooser.mockResolvedValue('/home/ada/downloads')
    await change.trigger('click')
    await flushPromises()
    expect(models.model.settings.screenshotSaveDirectory).toBe('/home/ada/downloads')

    chooser.mockResolvedValue('/home/ada/Downloads/')
    await wrapper.get('[data-nav="screenshot-folder"]').trigger('click')
    await flushPromises()
    expect(models.model.settings.screenshotSaveDirectory).toBe('')
    expect(card()).toBe('Downloads folder (default)/home/ada/Downloads')
    expect(wrapper.get('.screenshot-summary-hint').text()).toBe('Alt + Shift + S. Shortcut off. Saving to Downloads.')
  })
})

describe('recording the screenshot shortcut', () => {
  const RESERVED = 'Choose a shortcut that does not conflict with Corvella controls.'
  const NO_MODIFIER = 'Use at least one modifier key with the shortcut.'

  it.each([
    ['a reserved combination', { key: 's', ctrlKey: true }, RESERVED],
    ['the curtain key', { key: 'V', altKey: true, shiftKey: true }, RESERVED],
    ['a letter alone', { key: 'q' }, NO_MODIFIER],
  ])('refuses %s, says why and keeps the old shortcut', async (_case, press, error) => {
    const wrapper = await mountScreen()
    await expand(wrapper)
    const field = wrapper.get('#window-screenshot-shortcut-input')
    const event = new KeyboardEvent('keydown', { ...press, bubbles: true, cancelable: true })
    const windowKeys = vi.fn()
    document.addEventListener('keydown', windowKeys)
    field.element.dispatchEvent(event)
    document.removeEventListener('keydown', windowKeys)
    await nextTick()
    expect(event.defaultPrevented).toBe(true)
    // A refused press is still the window's key: Ctrl+S still does what it does.
    expect(windowKeys).toHaveBeenCalledTimes(1)
    expect(wrapper.get('.shortcut-error').text()).toBe(error)
    expect(models.announce).toHaveBeenLastCalledWith(error, 'assertive')
    expect(models.model.settings.windowScreenshotShortcut).toBe('Alt + Shift + S')
    expect(screenModels.storedSettings().windowScreenshotShortcut).toBeUndefined()
  })

  it('says nothing for the modifiers held on the way to a combination', async () => {
    const wrapper = await mountScreen()
    await expand(wrapper)
    const field = wrapper.get('#window-screenshot-shortcut-input')
    models.announce.mockClear()
    for (const press of [{ key: 'Control', ctrlKey: true }, { key: 'Alt', ctrlKey: true, altKey: true }, { key: 'Shift', shiftKey: true }]) {
      field.element.dispatchEvent(new KeyboardEvent('keydown', { ...press, bubbles: true, cancelable: true }))
    }
    await nextTick()
    expect(wrapper.find('.shortcut-error').exists() ? wrapper.get('.shortcut-error').text() : '').toBe('')
    expect(models.announce).not.toHaveBeenCalled()
    expect(models.model.settings.windowScreenshotShortcut).toBe('Alt + Shift + S')
  })

  it('takes a good combination, clears the error and shows it everywhere', async () => {
    const wrapper = await mountScreen()
    await expand(wrapper)
    const field = wrapper.get('#window-screenshot-shortcut-input')
    await field.trigger('keydown', { key: 'q' })
    expect(wrapper.find('.shortcut-error').exists()).toBe(true)
    // The combination just kept is the screenshot key now: it must not take a picture at once.
    const windowKeys = vi.fn()
    document.addEventListener('keydown', windowKeys)
    await field.trigger('keydown', { key: 'p', ctrlKey: true, altKey: true })
    document.removeEventListener('keydown', windowKeys)
    expect(windowKeys).not.toHaveBeenCalled()
    expect(wrapper.find('.shortcut-error').exists()).toBe(false)
    expect((field.element as HTMLInputElement).value).toBe('Ctrl + Alt + P')
    expect(wrapper.get('.shortcut-badge').text()).toBe('Ctrl + Alt + P')
    expect(wrapper.get('#window-screenshot-help kbd').text()).toBe('Ctrl + Alt + P')
    expect(wrapper.get('.screenshot-summary-hint').text()).toBe('Ctrl + Alt + P. Shortcut off. Saving to Downloads.')
    const keys = wrapper.findAll('.shortcut-item').map((item) => [item.get('kbd').text(), item.get('.shortcut-action').text()])
    expect(keys).toContainEqual(['Ctrl + Alt + P', 'Save a screenshot of the current Corvella window'])
  })

  it('leaves Tab to move on and Escape to close the screen', async () => {
    const wrapper = await mountScreen()
    await expand(wrapper)
    models.announce.mockClear()
    const field = wrapper.get('#window-screenshot-shortcut-input').element
    for (const press of [{ key: 'Tab' }, { key: 'Tab', shiftKey: true }, { key: 'Unidentified', code: 'Tab', shiftKey: true }]) {
      const event = new KeyboardEvent('keydown', { ...press, bubbles: true, cancelable: true })
      field.dispatchEvent(event)
      expect(event.defaultPrevented).toBe(false)
    }
    await nextTick()
    expect(wrapper.find('.shortcut-error').exists()).toBe(false)
    expect(models.announce).not.toHaveBeenCalled()
    field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))
    expect(wrapper.emitted('close')).toHaveLength(1)
    expect(models.model.settings.windowScreenshotShortcut).toBe('Alt + Shift + S')
  })
})

describe('the screen', () => {
  it('plays and names each cue of the sound test in turn, and offers no test while sound is off', async () => {
    vi.useFakeTimers()
    const wrapper = await mountScreen()
    const test = wrapper.get('button[aria-describedby="test-sounds-description"]')
    expect(test.text()).toBe('Test Sounds')
    expect(wrapper.get('#test-sounds-description').text()).toBe('Test audio feedback sounds')
    await test.trigger('click')
    const heard = () => models.announce.mock.calls.map(([text]) => text)
    const played = () =>
      Object.entries(models.cues)
        .filter(([, cue]) => cue.mock.calls.length > 0)
        .map(([name]) => name)
    expect(heard()).toEqual(['Testing audio feedback'])
    vi.advanceTimersByTime(499)
    expect(played()).toEqual([])
    vi.advanceTimersByTime(1)
    expect(heard().at(-1)).toBe('Success sound')
    expect(played()).toEqual(['playSuccessSound'])
    vi.advanceTimersByTime(1000)
    expect(heard().at(-1)).toBe('Error sound')
    vi.advanceTimersByTime(1000)
    expect(heard()).toEqual(['Testing audio feedback', 'Success sound', 'Error sound', 'Navigation sound'])
    expect(played()).toEqual(['playSuccessSound', 'playErrorSound', 'playNavigationSound'])

    await wrapper.get('#sound-switch').trigger('click')
    expect(test.attributes('disabled')).toBeDefined()
  })

  it('keeps auto read off and says why while a screen reader is detected, until screen reader mode is off', async () => {
    models = screenModels.freshScreenModels({ orca: {} })
    const wrapper = await mountScreen()
    const autoRead = wrapper.get('#auto-read-switch')
    expect(autoRead.attributes('disabled')).toBeDefined()
    expect(wrapper.get('#auto-read-help').text()).toMatch(/^Unavailable while Screen reader mode is on or a screen reader is detected/)
    expect(wrapper.get('[role="note"]').text()).toMatch(/^Screen reader mode is active\./)

    await wrapper.get('#screen-reader-switch').trigger('click')
    expect(autoRead.attributes('disabled')).toBeUndefined()
    expect(wrapper.get('#auto-read-help').text()).toMatch(/^Starts Corvella text-to-speech automatically/)
    expect(wrapper.get('[role="note"]').text()).toMatch(/^No screen reader was confidently detected\./)
  })

  it('keeps the collapsed screenshot controls out of the Tab order and says when the block opens and closes', async () => {
    const wrapper = await mountScreen()
    const summary = wrapper.get('.screenshot-summary')
    const body = wrapper.get('#window-screenshot-settings-panel').element
    const reachable = () => getFocusableElements(wrapper.element as HTMLElement).filter((el) => body.contains(el))
    expect(summary.attributes('aria-expanded')).toBe('false')
    expect(reachable()).toEqual([])
    await summary.trigger('click')
    expect(summary.attributes('aria-expanded')).toBe('true')
    expect(wrapper.get('.screenshot-group').attributes('data-open')).toBe('true')
    expect(reachable().map((el) => el.id || el.textContent?.trim())).toEqual([
      'window-screenshot-switch',
      'Choose Folder',
      'window-screenshot-clipboard-switch',
      'screenshot-feedback-select',
      'window-screenshot-shortcut-input',
    ])
    expect(lastAnnouncement()).toEqual(['Window screenshot settings expanded.'])
    await summary.trigger('click')
    expect(reachable()).toEqual([])
    expect(lastAnnouncement()).toEqual(['Window screenshot settings collapsed.'])
  })

  it('closes from Done and from Escape anywhere in it', async () => {
    const wrapper = await mountScreen()
    await wrapper.findAll('.settings-footer button').at(-1)!.trigger('click')
    await wrapper.get('#font-size-select').trigger('keydown', { key: 'Escape' })
    expect(wrapper.emitted('close')).toHaveLength(2)
  })

  it('is clean for axe, with the screenshot block open', async () => {
    const wrapper = await mountScreen()
    await expand(wrapper)
    await wrapper.get('#window-screenshot-shortcut-input').trigger('keydown', { key: 'Shift', shiftKey: true })
    expect(await axeViolations(wrapper.element)).toEqual([])
  })
})

describe('reset to defaults', () => {
  async function pressReset(wrapper: VueWrapper) {
    await wrapper.get('button[aria-describedby="reset-accessibility-description"]').trigger('click')
    const dialog = useDialogService()
    expect(dialog.state.options).toMatchObject({
      title: 'Reset accessibility settings?',
      description: 'This will restore the current accessibility preferences to their default values.',
      confirmLabel: 'Reset settings',
      cancelLabel: 'Keep current settings',
      priority: 'danger',
    })
    return dialog
  }

  function changeEverything() {
    const { model, preferences } = models
    model.updateSetting('appearanceMode', 'dark')
    model.updateSetting('fontSize', 'double')
    model.updateSetting('screenReaderMode', true)
    model.updateSetting('soundEnabled', false)
    model.updateSetting('windowScreenshotShortcut', 'Ctrl + Alt + P')
    model.updateSetting('darkModeSchedule', { startTime: '21:00', endTime: '07:00' })
    model.updateAppearancePreference('largerControls', true)
    model.moveSidebarFolder('spam', 'up')
    model.setSidebarFolderVisibility('trash', false)
    preferences.setCheckboxSize('large')
    models.announce.mockClear()
  }

  it('asks first and keeping the settings changes nothing', async () => {
    const wrapper = await mountScreen()
    changeEverything()
    const before = localStorage.getItem('accessibility-settings')
    const dialog = await pressReset(wrapper)
    dialog.cancelDialog()
    await flushPromises()
    expect(localStorage.getItem('accessibility-settings')).toBe(before)
    expect(models.announce).not.toHaveBeenCalled()
  })

  it('writes every default back, light look included, and says so last', async () => {
    const wrapper = await mountScreen()
    changeEverything()
    const dialog = await pressReset(wrapper)
    dialog.closeDialog({ confirmed: true, value: '' })
    await flushPromises()
    expect(screenModels.storedSettings()).toMatchObject({
      appearanceMode: 'light',
      fontSize: 'normal',
      screenReaderMode: false,
      soundEnabled: true,
      windowScreenshotShortcut: 'Alt + Shift + S',
      // Not one of the screen's settings: it stays as it was.
      darkModeSchedule: { startTime: '21:00', endTime: '07:00' },
      appearance: expect.objectContaining({ largerControls: false }),
      sidebarFolderOrder: ['starred', 'sent', 'drafts', 'unread', 'spam', 'archive', 'trash'],
      sidebarFolders: expect.objectContaining({ trash: true }),
    })
    expect(screenModels.storedViewPreferences().checkboxSize).toBe('small')
    expect(lastAnnouncement()).toEqual(['Accessibility settings reset to defaults'])
    expect(models.cues.playSuccessSound).toHaveBeenCalled()
    const heard = models.announce.mock.calls.map(([text]) => text)
    for (const silent of ['Appearance settings reset to defaults.', 'Sidebar folders reset to their default visibility.', 'Sidebar folder order reset to the default layout.']) {
      expect(heard).not.toContain(silent)
    }
  })
})
