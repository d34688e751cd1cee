import { describe, expect, it, vi } from 'vitest'
import { reactive } from 'vue'
import { defaultAccessibilitySettings } from '~/accessibility/settingsModel'
import type { GlobalKeyPress } from '~/startup/globalKeys'
import { recordingAudioContext } from './testAudio'
import { createWindowScreenshot, sameFolder, SCREENSHOTS_OFF_TEXT, type WindowScreenshotDeps } from './windowScreenshot'

const DOWNLOADS = '/home/ana/Downloads'

function setup(over: Partial<WindowScreenshotDeps> = {}, settingsOver: Partial<ReturnType<typeof defaultAccessibilitySettings>> = {}) {
  const settings = reactive({
    ...defaultAccessibilitySettings(),
    windowScreenshotShortcutEnabled: true,
    windowScreenshotCopyToClipboard: false,
    windowScreenshotFeedbackMode: 'none' as const,
    ...settingsOver,
  })
  const audio = recordingAudioContext()
  const spoken: Array<[string, number]> = []
  const speech = { cancel: vi.fn(), speak: vi.fn((text: string, rate: number) => void spoken.push([text, rate])) }
  const write = vi.fn(async () => undefined)
  class Item {
    constructor(readonly parts: Record<string, Blob>) {}
  }
  const deps: WindowScreenshotDeps = {
    settings,
    updateSetting: vi.fn((field, value) => void Object.assign(settings, { [field]: value })),
    showStatus: vi.fn(),
    downloadDir: vi.fn(async () => `${DOWNLOADS}\n`),
    homeDir: vi.fn(async () => '/home/ana'),
    openFolderDialog: vi.fn(async () => null),
    capture: vi.fn(async (directory?: string) => ({
      directory: directory ?? DOWNLOADS,
      fileName: 'Corvella-screenshot-1700000000000.png',
      path: `${directory ?? DOWNLOADS}/Corvella-screenshot-1700000000000.png`,
    })),
    readFile: vi.fn(async () => new Uint8Array([137, 80, 78, 71])),
    clipboard: () => ({ write, Item: Item as unknown as typeof ClipboardItem }),
    speech: () => speech,
    createAudioContext: () => audio.context,
    console: { warn: vi.fn() },
    ...over,
  }
  return { shot: createWindowScreenshot(deps), deps, settings, audio, speech, spoken, write }
}

const key = (key: string, mods: Partial<GlobalKeyPress> = {}): GlobalKeyPress & { code: string } => ({
  key,
  code: key === 'Tab' ? 'Tab' : `Key${key.toUpperCase()}`,
  ctrlKey: false,
  metaKey: false,
  altKey: false,
  shiftKey: false,
  repeat: false,
  preventDefault: () => undefined,
  ...mods,
})

describe('screenshot folders', () => {
  it.each([
    [DOWNLOADS, DOWNLOADS, true],
    [`  ${DOWNLOADS}//  `, DOWNLOADS, true],
    ['/home/ana/downloads', DOWNLOADS, false],
    [`${DOWNLOADS}\\`, DOWNLOADS, false],
    ['/', '/', true],
    ['', '', false],
  ])('%j names the folder %j: %s', (a, b, same) => {
    expect(sameFolder(a, b)).toBe(same)
  })

  it('choosing the Downloads folder itself keeps the default; another spelling is a folder of its own', async () => {
    const { shot, deps, settings } = setup({ openFolderDialog: vi.fn(async () => `${DOWNLOADS}/`) }, { screenshotSaveDirectory: '/tmp/old' })
    await shot.chooseSaveDirectory()
    expect(deps.openFolderDialog).toHaveBeenCalledWith({
      title: 'Choose screenshot folder',
      directory: true,
      multiple: false,
      canCreateDirectories: true,
      defaultPath: '/tmp/old',
    })
    expect([settings.screenshotSaveDirectory, shot.hasCustomSaveDirectory.value, shot.effectiveSaveDirectory.value]).toEqual(['', false, DOWNLOADS])
    expect(deps.showStatus).toHaveBeenCalledWith('Screenshot folder updated.', 'success')

    vi.mocked(deps.openFolderDialog).mockResolvedValueOnce(' /home/ana/downloads ')
    await shot.chooseSaveDirectory()
    expect([settings.screenshotSaveDirectory, shot.hasCustomSaveDirectory.value]).toEqual(['/home/ana/downloads', true])
  })

  it.each([null, '   ', ['/a', '/b']])('a cancelled or odd answer (%j) changes and says nothing', async (answer) => {
    const { shot, deps, settings } = setup({ openFolderDialog: vi.fn(async () => answer) })
    await shot.chooseSaveDirectory()
    expect([settings.screenshotSaveDirectory, vi.mocked(deps.showStatus).mock.calls]).toEqual(['', []])
  })

  it('a failing dialog is told as an error', async () => {
    const { shot, deps } = setup({ openFolderDialog: vi.fn(async () => Promise.reject('dialog refused')) })
    await shot.chooseSaveDirectory()
    expect(deps.showStatus).toHaveBeenCalledWith('Could not choose a screenshot folder: dialog refused', 'error')
  })

  it('without a Downloads folder the picture goes to the home folder, and the outcome says where', async () => {
    const { shot, deps } = setup({ downloadDir: vi.fn(async () => Promise.reject('no XDG folder')) })
    await Promise.all([shot.ensureDefaultDirectoryLoaded(), shot.ensureDefaultDirectoryLoaded()])
    expect(deps.downloadDir).toHaveBeenCalledTimes(1)
    expect(shot.effectiveSaveDirectory.value).toBe('/home/ana')
    await shot.takeWindowScreenshot()
    expect(deps.capture).toHaveBeenCalledWith('/home/ana')
    expect(deps.showStatus).toHaveBeenCalledWith(
      'Saved screenshot as Corvella-screenshot-1700000000000.png. The Downloads folder could not be found, so it is in /home/ana.',
      'success',
    )
  })

  it('with no folder known at all, the shell is left to choose, never a relative "Downloads"', async () => {
    const { shot, deps } = setup({ downloadDir: vi.fn(async () => ''), homeDir: vi.fn(async () => Promise.reject('none')) })
    await shot.takeWindowScreenshot()
    expect(deps.capture).toHaveBeenCalledWith(undefined)
    expect(shot.effectiveSaveDirectory.value).toBe('Downloads')
  })
})

describe('taking a screenshot', () => {
  it('with screenshots off, the shortcut and the menu say so and take nothing', async () => {
    const { shot, deps } = setup({}, { windowScreenshotShortcutEnabled: false })
    expect(await shot.takeWindowScreenshot({ respectToggle: true, announceDisabled: false })).toBeNull()
    expect(deps.showStatus).not.toHaveBeenCalled()
    expect(await shot.takeWindowScreenshot({ respectToggle: true, announceDisabled: true })).toBeNull()
    expect(deps.showStatus).toHaveBeenCalledWith(SCREENSHOTS_OFF_TEXT, 'info')
    expect(deps.capture).not.toHaveBeenCalled()
  })

  it('two presses in quick succession make one picture, in the chosen folder', async () => {
    const { shot, deps } = setup({}, { screenshotSaveDirectory: ' /srv/shots ' })
    const [first, second] = await Promise.all([shot.takeWindowScreenshot(), shot.takeWindowScreenshot()])
    expect(first?.directory).toBe('/srv/shots')
    expect(second).toBeNull()
    expect(deps.capture).toHaveBeenCalledTimes(1)
    expect(shot.captureInProgress.value).toBe(false)
    expect(deps.showStatus).toHaveBeenCalledWith('Saved screenshot as Corvella-screenshot-1700000000000.png.', 'success')
  })

  it.each([
    ['Could not create screenshot folder /srv: Permission denied (os error 13)', 'Could not save screenshot: Could not create screenshot folder /srv: Permission denied (os error 13)'],
    [new Error('  '), 'Could not save screenshot: An unexpected error occurred.'],
  ])('a refused capture (%j) is an error and no picture', async (failure, text) => {
    const { shot, deps } = setup({ capture: vi.fn(async () => Promise.reject(failure)) })
    expect(await shot.takeWindowScreenshot()).toBeNull()
    expect(deps.showStatus).toHaveBeenCalledWith(text, 'error')
    expect(shot.captureInProgress.value).toBe(false)
  })

  it.each([
    ['copied', {}, 'Saved screenshot as Corvella-screenshot-1700000000000.png and copied it to the clipboard.', 'success'],
    [
      'no clipboard',
      { clipboard: () => null },
      'Saved screenshot as Corvella-screenshot-1700000000000.png, but could not copy it to the clipboard: Clipboard image copy is not available here.',
      'warning',
    ],
    [
      'an unreadable file',
      { readFile: vi.fn(async () => Promise.reject('Permission denied (os error 13)')) },
      'Saved screenshot as Corvella-screenshot-1700000000000.png, but could not copy it to the clipboard: Permission denied (os error 13)',
      'warning',
    ],
    [
      'a refusal without words',
      { readFile: vi.fn(async () => Promise.reject(new Error(''))) },
      'Saved screenshot as Corvella-screenshot-1700000000000.png, but could not copy it to the clipboard: Clipboard access failed.',
      'warning',
    ],
  ] as const)('copying to the clipboard: %s', async (_, over, text, tone) => {
    const { shot, deps, write } = setup(over, { windowScreenshotCopyToClipboard: true })
    expect(await shot.takeWindowScreenshot()).not.toBeNull()
    expect(deps.showStatus).toHaveBeenCalledWith(text, tone)
    if (tone === 'success') {
      const [[items]] = write.mock.calls as unknown as [[Array<{ parts: Record<string, Blob> }>]]
      expect(Object.keys(items[0]!.parts)).toEqual(['image/png'])
    }
  })

  it('"both" plays the shutter and speaks the outcome at the chosen rate, after cutting off other speech', async () => {
    const { shot, audio, speech, spoken } = setup({}, { windowScreenshotFeedbackMode: 'both', speechRate: 'fast' })
    await shot.takeWindowScreenshot()
    const [tone] = audio.tones
    expect(tone?.type).toBe('triangle')
    expect(tone?.frequency).toEqual([['set', 1320, 0], ['exp', 760, 0.08]])
    expect(tone?.gain).toEqual([['set', 0.0001, 0], ['exp', 0.14, 0.01], ['exp', 0.0001, 0.12]])
    expect(tone?.stop).toBe(0.12)
    tone?.onended?.()
    await Promise.resolve()
    expect(audio.state.closed).toBe(1)
    expect(speech.cancel.mock.invocationCallOrder[0]).toBeLessThan(speech.speak.mock.invocationCallOrder[0]!)
    expect(spoken).toEqual([['Saved screenshot as Corvella-screenshot-1700000000000.png.', 1.15]])
  })

  it('feedback that fails only warns; "spoken" without speech is silent', async () => {
    const { shot, deps } = setup(
      { createAudioContext: () => { throw new Error('no audio') }, speech: () => null },
      { windowScreenshotFeedbackMode: 'both' },
    )
    expect(await shot.takeWindowScreenshot()).not.toBeNull()
    expect(deps.console.warn).toHaveBeenCalledWith('Could not play screenshot shutter sound:', expect.any(Error))
    expect(shot.speechSynthesisAvailable.value).toBe(false)
  })
})

describe('the screenshot shortcut', () => {
  it.each([
    ['Tab', key('Tab', { shiftKey: true }), null, 'Alt + Shift + S'],
    ['a letter alone', key('k'), 'Use at least one modifier key with the shortcut.', 'Alt + Shift + S'],
    ['a reserved one', key('r', { ctrlKey: true }), 'Choose a shortcut that does not conflict with Corvella controls.', 'Alt + Shift + S'],
    ['a free one', key('k', { ctrlKey: true, shiftKey: true }), null, 'Ctrl + Shift + K'],
  ])('%s', (_, event, answer, stored) => {
    const { shot, settings } = setup()
    expect(shot.applyShortcutFromEvent(event)).toBe(answer)
    expect(settings.windowScreenshotShortcut).toBe(stored)
    expect(shot.screenshotShortcutDisplay.value).toBe(stored)
  })

  it('matches the stored shortcut only', () => {
    const { shot } = setup()
    expect(shot.eventMatchesScreenshotShortcut(key('S', { altKey: true, shiftKey: true }))).toBe(true)
    expect(shot.eventMatchesScreenshotShortcut(key('S', { ctrlKey: true, shiftKey: true }))).toBe(false)
  })
})
