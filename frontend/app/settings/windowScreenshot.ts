// Pictures of the app's own window, for showing a support person what the screen
// looks like: the folder, one capture at a time, the clipboard copy, and the words,
// speech or shutter that confirm it.
import { computed, getCurrentInstance, onMounted, ref } from 'vue'
import { pageAudioContext, type CueAudioContext } from '~/accessibility/cueSounds'
import type { AccessibilitySettingsState, FeedbackMode } from '~/accessibility/settingsModel'
import { useAccessibilitySettings } from '~/accessibility/settingsModel'
import {
  defaultScreenshotShortcut,
  eventMatchesShortcut,
  formatShortcut,
  isTabKey,
  shortcutFromKeyEvent,
  speechRateValue,
  validateScreenshotShortcut,
} from '~/accessibility/shortcuts'
import type { StatusTone } from '~/mail/emailStore'
import { useEmailStore } from '~/mail/emailStore'
import { open as openDialog, type OpenDialogOptions } from '~/platform/dialog'
import { readFile } from '~/platform/fs'
import { downloadDir, homeDir } from '~/platform/path'
import { invokeCommand } from '~/startup/desktopBridge'
import type { GlobalKeyPress, ScreenshotOptions } from '~/startup/globalKeys'
import { failureMessage, failureText } from './failureText'

export interface ScreenshotResult {
  directory: string
  fileName: string
  path: string
}

export const screenshotFeedbackOptions: ReadonlyArray<{ id: FeedbackMode; label: string }> = [
  { id: 'spoken', label: 'Spoken confirmation' },
  { id: 'shutter', label: 'Shutter sound' },
  { id: 'both', label: 'Spoken + shutter' },
  { id: 'none', label: 'No extra feedback' },
]

export const SCREENSHOTS_OFF_TEXT = 'Window screenshots are off. Turn them on in Accessibility settings.'

type ScreenshotSettings = Pick<
  AccessibilitySettingsState,
  | 'screenshotSaveDirectory'
  | 'windowScreenshotShortcutEnabled'
  | 'windowScreenshotShortcut'
  | 'windowScreenshotCopyToClipboard'
  | 'windowScreenshotFeedbackMode'
  | 'speechRate'
>

interface ClipboardAccess {
  write(items: ClipboardItem[]): Promise<void>
  Item: typeof ClipboardItem
}

interface SpeechAccess {
  cancel(): void
  speak(text: string, rate: number): void
}


export interface WindowScreenshotDeps {
  settings: ScreenshotSettings
  updateSetting: <K extends keyof ScreenshotSettings>(field: K, value: AccessibilitySettingsState[K]) => void
  showStatus: (message: string, tone: StatusTone) => void
  downloadDir: () => Promise<string>
  homeDir: () => Promise<string>
  openFolderDialog: (options: OpenDialogOptions) => Promise<string | string[] | null>
  capture: (directoryPath: string | undefined) => Promise<ScreenshotResult>
  readFile: (path: string) => Promise<Uint8Array>
  clipboard: () => ClipboardAccess | null
  speech: () => SpeechAccess | null
  createAudioContext: () => CueAudioContext
  console: Pick<Console, 'warn'>
}

// Folders compared as this platform names them: letter case counts, and only a
// trailing "/" is not part of the name.
export function sameFolder(a: string, b: string): boolean {
  const plain = (path: string) => {
    const trimmed = path.trim()
    const stripped = trimmed.replace(/\/+$/, '')
    return stripped || (trimmed ? '/' : '')
  }
  return plain(a) !== '' && plain(a) === plain(b)
}

interface CopyOutcome {
  tried: boolean
  copied: boolean
  reason?: string
}

function outcomeText(fileName: string, copy: CopyOutcome): string {
  if (copy.copied) return `Saved screenshot as ${fileName} and copied it to the clipboard.`
  if (copy.tried) {
    return `Saved screenshot as ${fileName}, but could not copy it to the clipboard: ${copy.reason || 'Clipboard access failed.'}`
  }
  return `Saved screenshot as ${fileName}.`
}

function playShutter(context: CueAudioContext): void {
  const t = context.currentTime
  const oscillator = context.createOscillator()
  const gain = context.createGain()
  oscillator.type = 'triangle'
  oscillator.frequency.setValueAtTime(1320, t)
  oscillator.frequency.exponentialRampToValueAtTime(760, t + 0.08)
  gain.gain.setValueAtTime(0.0001, t)
  gain.gain.exponentialRampToValueAtTime(0.14, t + 0.01)
  gain.gain.exponentialRampToValueAtTime(0.0001, t + 0.12)
  oscillator.connect(gain)
  gain.connect(context.destination)
  oscillator.onended = () => void context.close().catch(() => undefined)
  oscillator.start(t)
  oscillator.stop(t + 0.12)
}

export function createWindowScreenshot(deps: WindowScreenshotDeps) {
  const { settings } = deps
  const defaultDirectory = ref('')
  // Downloads could not be found and the home folder stands in for it.
  const defaultIsHome = ref(false)
  const captureInProgress = ref(false)
  let resolution: Promise<string> | null = null

  const chosenDirectory = computed(() => (settings.screenshotSaveDirectory ?? '').trim())
  const hasCustomSaveDirectory = computed(() => chosenDirectory.value !== '')
  // "Downloads" is only shown: with no folder known the shell picks its own.
  const effectiveSaveDirectory = computed(() => chosenDirectory.value || defaultDirectory.value || 'Downloads')
  const shortcutEnabled = computed(() => settings.windowScreenshotShortcutEnabled)
  const screenshotShortcutDisplay = computed(() => formatShortcut(settings.windowScreenshotShortcut || defaultScreenshotShortcut))
  const speechSynthesisAvailable = computed(() => deps.speech() !== null)

  async function folderOf(ask: () => Promise<string>): Promise<string> {
    try {
      return ((await ask()) ?? '').trim()
    } catch {
      return ''
    }
  }

  // Resolved once for the run; callers at the same time share the one question.
  function ensureDefaultDirectoryLoaded(): Promise<string> {
    if (defaultDirectory.value) return Promise.resolve(defaultDirectory.value)
    resolution ??= (async () => {
      const downloads = await folderOf(deps.downloadDir)
      const folder = downloads || (await folderOf(deps.homeDir))
      defaultDirectory.value = folder
      defaultIsHome.value = !downloads && folder !== ''
      return folder
    })()
    return resolution
  }

  async function chooseSaveDirectory(): Promise<void> {
    try {
      const fallback = await ensureDefaultDirectoryLoaded()
      const answer = await deps.openFolderDialog({
        title: 'Choose screenshot folder',
        directory: true,
        multiple: false,
        canCreateDirectories: true,
        defaultPath: chosenDirectory.value || fallback || undefined,
      })
      const picked = typeof answer === 'string' ? answer.trim() : ''
      if (!picked) return
      deps.updateSetting('screenshotSaveDirectory', sameFolder(picked, fallback) ? '' : picked)
      deps.showStatus('Screenshot folder updated.', 'success')
    } catch (error) {
      deps.showStatus(`Could not choose a screenshot folder: ${failureText(error)}`, 'error')
    }
  }

  function eventMatchesScreenshotShortcut(event: GlobalKeyPress): boolean {
    return eventMatchesShortcut(event, settings.windowScreenshotShortcut || defaultScreenshotShortcut)
  }

  // Tab is never a shortcut: it must still move focus.
  function applyShortcutFromEvent(event: GlobalKeyPress & { code?: string }): string | null {
    if (isTabKey({ key: event.key, code: event.code ?? '' })) return null
    const shortcut = shortcutFromKeyEvent(event)
    if (!shortcut) return 'Use at least one modifier key with the shortcut.'
    const invalid = validateScreenshotShortcut(shortcut)
    if (invalid) return invalid
    deps.updateSetting('windowScreenshotShortcut', shortcut)
    return null
  }

  async function copyToClipboard(path: string): Promise<CopyOutcome> {
    if (!settings.windowScreenshotCopyToClipboard) return { tried: false, copied: false }
    const clipboard = deps.clipboard()
    if (!clipboard) return { tried: true, copied: false, reason: 'Clipboard image copy is not available here.' }
    try {
      const bytes = await deps.readFile(path)
      const blob = new Blob([bytes as BlobPart], { type: 'image/png' })
      await clipboard.write([new clipboard.Item({ 'image/png': blob })])
      return { tried: true, copied: true }
    } catch (error) {
      return { tried: true, copied: false, reason: failureMessage(error) }
    }
  }

  function giveFeedback(text: string): void {
    const mode = settings.windowScreenshotFeedbackMode
    if (mode === 'shutter' || mode === 'both') {
      try {
        playShutter(deps.createAudioContext())
      } catch (error) {
        deps.console.warn('Could not play screenshot shutter sound:', error)
      }
    }
    if (mode === 'spoken' || mode === 'both') {
      const speech = deps.speech()
      if (!speech) return
      try {
        speech.cancel()
        speech.speak(text, speechRateValue(settings.speechRate))
      } catch (error) {
        deps.console.warn('Could not speak screenshot confirmation:', error)
      }
    }
  }

  async function takeWindowScreenshot(options: Partial<ScreenshotOptions> = {}): Promise<ScreenshotResult | null> {
    if (options.respectToggle && !settings.windowScreenshotShortcutEnabled) {
      if (options.announceDisabled) deps.showStatus(SCREENSHOTS_OFF_TEXT, 'info')
      return null
    }
    if (captureInProgress.value) return null
    captureInProgress.value = true
    try {
      await ensureDefaultDirectoryLoaded()
      const chosen = chosenDirectory.value
      let result: ScreenshotResult
      try {
        result = await deps.capture(chosen || defaultDirectory.value || undefined)
      } catch (error) {
        deps.showStatus(`Could not save screenshot: ${failureText(error)}`, 'error')
        return null
      }
      const copy = await copyToClipboard(result.path)
      let text = outcomeText(result.fileName, copy)
      if (!chosen && defaultIsHome.value) {
        text += ` The Downloads folder could not be found, so it is in ${result.directory}.`
      }
      deps.showStatus(text, copy.tried && !copy.copied ? 'warning' : 'success')
      giveFeedback(text)
      return result
    } finally {
      captureInProgress.value = false
    }
  }

  return {
    captureInProgress,
    effectiveSaveDirectory,
    hasCustomSaveDirectory,
    shortcutEnabled,
    screenshotShortcutDisplay,
    speechSynthesisAvailable,
    ensureDefaultDirectoryLoaded,
    chooseSaveDirectory,
    eventMatchesScreenshotShortcut,
    applyShortcutFromEvent,
    takeWindowScreenshot,
  }
}

export type WindowScreenshot = ReturnType<typeof createWindowScreenshot>

function pageClipboard(): ClipboardAccess | null {
  const clipboard = typeof navigator === 'undefined' ? undefined : navigator.clipboard
  const Item = (globalThis as { ClipboardItem?: typeof ClipboardItem }).ClipboardItem
  if (!clipboard || typeof clipboard.write !== 'function' || !Item) return null
  return { write: (items) => clipboard.write(items), Item }
}

function pageSpeech(): SpeechAccess | null {
  const synth = typeof window === 'undefined' ? undefined : window.speechSynthesis
  const Utterance = (globalThis as { SpeechSynthesisUtterance?: typeof SpeechSynthesisUtterance }).SpeechSynthesisUtterance
  if (!synth || !Utterance) return null
  return {
    cancel: () => synth.cancel(),
    speak: (text, rate) => {
      const utterance = new Utterance(text)
      utterance.rate = rate
      synth.speak(utterance)
    },
  }
}

let shared: { settings: object; screenshot: WindowScreenshot } | null = null

// One per settings record: the page has one; a test that starts a fresh record gets a fresh one.
export function useWindowScreenshot(): WindowScreenshot {
  const { settings, updateSetting } = useAccessibilitySettings()
  if (shared?.settings === settings) return mounted(shared.screenshot)
  const store = useEmailStore()
  const screenshot = createWindowScreenshot({
    settings,
    updateSetting,
    showStatus: (message, tone) => store.showStatus(message, tone),
    downloadDir,
    homeDir,
    openFolderDialog: (options) => openDialog(options),
    capture: (directoryPath) =>
      invokeCommand<ScreenshotResult>('capture_window_screenshot', directoryPath ? { directoryPath } : {}),
    readFile: (path) => readFile(path),
    clipboard: pageClipboard,
    speech: pageSpeech,
    createAudioContext: pageAudioContext,
    console,
  })
  shared = { settings, screenshot }
  return mounted(screenshot)
}

function mounted(screenshot: WindowScreenshot): WindowScreenshot {
  if (getCurrentInstance()) onMounted(() => void screenshot.ensureDefaultDirectoryLoaded())
  return screenshot
}
