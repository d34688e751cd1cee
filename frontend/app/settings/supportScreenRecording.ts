// A recording of the app's screen for support. The shell records and reports
// through its status event; this keeps the one state the page shows and says
// what happened. Where the shell cannot record, its refusal is what the user hears.
import { computed, getCurrentInstance, onMounted, reactive } from 'vue'
import type { Politeness } from '~/accessibility/announcer'
import { pageAudioContext, type CueAudioContext } from '~/accessibility/cueSounds'
import { useAccessibilitySettings } from '~/accessibility/settingsModel'
import type { StatusTone } from '~/mail/emailStore'
import { useEmailStore } from '~/mail/emailStore'
import { addEventListener, invokeCommand, type UnlistenFn } from '~/startup/desktopBridge'
import { failureText } from './failureText'

export const RECORDING_STATUS_EVENT = 'corvella:support-recording-status'
export const SAVED_NOTICE_MS = 15_000

export type RecordingState = 'idle' | 'starting' | 'recording' | 'stopping'

interface RecordingStatus {
  active?: boolean
  path?: string | null
  fileName?: string | null
}

interface StatusEventPayload {
  status?: string
  path?: string
  fileName?: string
  detail?: string
}


export interface SupportRecordingDeps {
  invokeCommand: (command: string) => Promise<unknown>
  addEventListener: (event: string, handler: (event: { payload: StatusEventPayload | null | undefined }) => void) => Promise<UnlistenFn>
  showStatus: (message: string, tone: StatusTone) => void
  announce: (text: string, politeness: Politeness) => void
  playErrorSound: () => void
  isSoundEnabled: () => boolean
  createAudioContext: () => CueAudioContext
  console: Pick<Console, 'warn'>
}

const LABELS: Record<RecordingState, { label: string; description: string }> = {
  starting: { label: 'Starting recording', description: 'Corvella is starting the support recording.' },
  stopping: {
    label: 'Saving video',
    description: 'Corvella is finishing the support recording and saving it to Downloads.',
  },
  recording: {
    label: 'Stop recording',
    description:
      'Corvella is actively recording this app and will try to include system audio such as VoiceOver for support.',
  },
  idle: { label: '', description: '' },
}

const PERMISSION_WORDS = ['declined tccs', 'screen recording permission is required', 'screen capture access']

export function startFailureText(error: unknown): string {
  const text = failureText(error)
  const lower = text.toLowerCase()
  if (PERMISSION_WORDS.some((words) => lower.includes(words))) {
    return 'Screen recording permission is turned off for Corvella. Allow Screen & System Audio Recording in System Settings, then try again.'
  }
  return text
}

// Two sine notes under one envelope: [frequency, start, length] in seconds.
const START_CUE: ReadonlyArray<[number, number, number]> = [
  [784, 0, 0.08],
  [1174, 0.11, 0.14],
]
const STOP_CUE: ReadonlyArray<[number, number, number]> = [
  [1174, 0, 0.08],
  [659, 0.1, 0.16],
]

export function createSupportScreenRecording(deps: SupportRecordingDeps) {
  const record = reactive({
    state: 'idle' as RecordingState,
    active: false,
    lastSavedPath: '',
    lastSavedFileName: '',
    showSavedNotification: false,
  })
  let listening: Promise<UnlistenFn | null> | null = null
  let noticeTimer: ReturnType<typeof setTimeout> | null = null

  function hideSavedNotice(): void {
    if (noticeTimer !== null) clearTimeout(noticeTimer)
    noticeTimer = null
    record.showSavedNotification = false
  }

  function showSavedNotice(): void {
    hideSavedNotice()
    record.showSavedNotification = true
    noticeTimer = setTimeout(() => {
      noticeTimer = null
      record.showSavedNotification = false
    }, SAVED_NOTICE_MS)
  }

  function playCue(notes: ReadonlyArray<[number, number, number]>): void {
    if (!deps.isSoundEnabled()) return
    try {
      const context = deps.createAudioContext()
      const t = context.currentTime
      const gain = context.createGain()
      gain.gain.setValueAtTime(0.0001, t)
      gain.gain.exponentialRampToValueAtTime(0.12, t + 0.01)
      gain.gain.exponentialRampToValueAtTime(0.0001, t + 0.32)
      gain.connect(context.destination)
      for (const [frequency, start, length] of notes) {
        const oscillator = context.createOscillator()
        oscillator.type = 'sine'
        oscillator.frequency.setValueAtTime(frequency, t + start)
        oscillator.connect(gain)
        oscillator.start(t + start)
        oscillator.stop(t + start + length)
      }
      setTimeout(() => void context.close().catch(() => undefined), 400)
    } catch (error) {
      deps.console.warn('Could not play support recording cue:', error)
    }
  }

  function fail(text: string): void {
    deps.showStatus(text, 'error')
    deps.playErrorSound()
  }

  function onStatus(payload: StatusEventPayload | null | undefined): void {
    if (!payload) return
    switch (payload.status) {
      case 'started':
        hideSavedNotice()
        record.active = true
        record.state = 'recording'
        deps.showStatus(
          'Support recording started. Corvella is now recording this app and will try to include system audio such as VoiceOver when macOS makes it available.',
          'success',
        )
        playCue(START_CUE)
        return
      case 'stopping':
        record.state = 'stopping'
        return
      case 'finished':
        record.active = false
        record.state = 'idle'
        record.lastSavedPath = payload.path ?? ''
        record.lastSavedFileName = payload.fileName ?? ''
        deps.announce('video saved to downloads', 'assertive')
        showSavedNotice()
        playCue(STOP_CUE)
        return
      case 'error':
        hideSavedNotice()
        record.active = false
        record.state = 'idle'
        fail(`Support recording failed: ${failureText(payload.detail)}`)
        return
    }
  }

  // One subscription for everyone; a failed one is tried again by the next caller.
  function ensureRecordingStatusListener(): Promise<UnlistenFn | null> {
    listening ??= deps.addEventListener(RECORDING_STATUS_EVENT, (event) => onStatus(event.payload)).catch((error: unknown) => {
      listening = null
      deps.console.warn('Could not listen to support recording status:', error)
      return null
    })
    return listening
  }

  function takeSaved(status: RecordingStatus): void {
    record.lastSavedPath = status.path ?? ''
    record.lastSavedFileName = status.fileName ?? ''
  }

  async function askStatus(): Promise<RecordingStatus | null> {
    try {
      return ((await deps.invokeCommand('get_support_screen_recording_status')) as RecordingStatus | null) ?? null
    } catch {
      return null
    }
  }

  async function syncRecordingStateFromNative(): Promise<void> {
    const status = await askStatus()
    record.active = Boolean(status?.active)
    if (record.active) {
      if (record.state !== 'stopping') record.state = 'recording'
      takeSaved(status!)
    } else if (record.state !== 'starting' && record.state !== 'stopping') {
      record.state = 'idle'
    }
  }

  async function startSupportRecording(): Promise<void> {
    if (record.state !== 'idle') return
    record.active = false
    record.state = 'starting'
    await ensureRecordingStatusListener()
    try {
      takeSaved(((await deps.invokeCommand('start_support_screen_recording')) as RecordingStatus | null) ?? {})
    } catch (error) {
      record.active = false
      record.state = 'idle'
      fail(`Could not start support recording: ${startFailureText(error)}`)
    }
  }

  async function stopSupportRecording(): Promise<void> {
    if (record.state === 'stopping') return
    if (!record.active && record.state !== 'recording') {
      record.active = false
      record.state = 'idle'
      return
    }
    record.active = true
    record.state = 'stopping'
    try {
      await deps.invokeCommand('stop_support_screen_recording')
    } catch (error) {
      record.active = true
      record.state = 'recording'
      fail(`Could not stop support recording: ${failureText(error)}`)
    }
  }

  async function toggleRecordingFromMenu(): Promise<void> {
    if (record.state === 'starting' || record.state === 'stopping') return
    const status = await askStatus()
    if (status?.active) {
      if (record.state === 'idle') {
        record.state = 'recording'
        takeSaved(status)
      }
      return stopSupportRecording()
    }
    return startSupportRecording()
  }

  return reactive({
    record,
    isVisible: computed(() => record.state !== 'idle'),
    isRecording: computed(() => record.state === 'recording'),
    isStarting: computed(() => record.state === 'starting'),
    isStopping: computed(() => record.state === 'stopping'),
    showHeaderButton: computed(() => record.active && (record.state === 'recording' || record.state === 'stopping')),
    indicatorLabel: computed(() => LABELS[record.state].label),
    indicatorDescription: computed(() => LABELS[record.state].description),
    ensureRecordingStatusListener,
    syncRecordingStateFromNative,
    startSupportRecording,
    stopSupportRecording,
    toggleRecordingFromMenu,
  })
}

export type SupportScreenRecording = ReturnType<typeof createSupportScreenRecording>

let shared: SupportScreenRecording | null = null

export function useSupportScreenRecording(): SupportScreenRecording {
  const { settings, announceToScreenReader, playErrorSound } = useAccessibilitySettings()
  const store = useEmailStore()
  shared ??= createSupportScreenRecording({
    invokeCommand: (command) => invokeCommand(command),
    addEventListener: (event, handler) => addEventListener<StatusEventPayload | null>(event, handler),
    showStatus: (message, tone) => store.showStatus(message, tone),
    announce: (text, politeness) => announceToScreenReader(text, politeness),
    playErrorSound,
    isSoundEnabled: () => settings.soundEnabled,
    createAudioContext: pageAudioContext,
    console,
  })
  const recording = shared
  if (getCurrentInstance()) {
    onMounted(() => {
      void recording.ensureRecordingStatusListener()
      void recording.syncRecordingStateFromNative()
    })
  }
  return recording
}
