// The composer's audio message recorder: the microphone, a live level meter
// while recording, the finished recording heard and moved through before it
// joins the email, and everything said as it happens.
import { reactive } from 'vue'
import { announceToScreenReader, type Politeness } from '~/accessibility/announcer'
import { confirmAction } from '~/accessibility/dialogService'
import type { StatusTone } from '~/mail/emailStoreState'
import {
  audioMessageFile,
  createComposeAttachment,
  normalizeMimeType,
  preferredRecordingType,
  releaseAttachmentPreview,
  type ComposeAttachment,
} from './composerHelpers'

export const LEVEL_BAR_COUNT = 28
const RESTING_BAR = 10
const ELAPSED_TICK_MS = 250
// This web view's mp4 recorder keeps only whole fragments of about a second:
// the last words would be lost unless the stop waits for the one under way.
export const MP4_STOP_GRACE_MS = 1000

export const RECORDER_TEXTS = {
  unavailable: 'Audio recording is not available in this app runtime yet.',
  denied: 'Microphone access was denied. Allow microphone access and try again.',
  couldNotStart: 'Corvella could not start recording. Check your microphone and try again.',
  failed: 'Recording stopped unexpectedly. Please try again.',
  nothingCaptured: 'No audio was captured. Please try recording again.',
}

// A rate asked for: without one this web view's recorder cannot set up its
// encoder and delivers no data at all.
const MICROPHONE: MediaStreamConstraints = { audio: { sampleRate: 48000 } }

// Whole minutes, a colon and two-digit seconds.
export function timeText(seconds: number): string {
  const whole = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`
}

function levelBarHeight(samples: Uint8Array): number {
  let sum = 0
  for (const byte of samples) sum += ((byte - 128) / 128) ** 2
  const rms = samples.length > 0 ? Math.sqrt(sum / samples.length) : 0
  return Math.min(100, Math.max(RESTING_BAR, Math.round(12 + rms * 260)))
}

const restingBars = () => Array.from({ length: LEVEL_BAR_COUNT }, () => RESTING_BAR)

export function recordingAvailable(): boolean {
  const scope = globalThis as { MediaRecorder?: unknown; navigator?: Navigator }
  return typeof scope.MediaRecorder === 'function' && typeof scope.navigator?.mediaDevices?.getUserMedia === 'function'
}

export interface RecorderHost {
  showStatus(message: string, tone: StatusTone): void
  // Adds the finished recording to the email; false when it cannot go.
  attach(recording: ComposeAttachment): boolean
}

interface Session {
  recorder: MediaRecorder
  stream: MediaStream
  chunks: Blob[]
  startedAt: number
  chosenType: string
  failed: boolean
}

interface Meter {
  context: AudioContext
  nodes: AudioNode[]
  frame: number
}

type AudioContextMaker = new () => AudioContext

function stopTracks(stream: MediaStream | null): void {
  for (const track of stream?.getTracks() ?? []) track.stop()
}

export function useAudioRecorder(host: RecorderHost) {
  const state = reactive({
    available: false,
    recording: false,
    starting: false,
    elapsedMs: 0,
    pending: null as ComposeAttachment | null,
    message: '',
    playing: false,
    position: 0,
    duration: 0,
    scrubbing: false,
    bars: restingBars(),
  })

  let session: Session | null = null
  // A microphone granted but not yet recording.
  let openStream: MediaStream | null = null
  let meter: Meter | null = null
  let elapsedTimer: ReturnType<typeof setInterval> | null = null
  let stopTimer: ReturnType<typeof setTimeout> | null = null
  let discardOnStop = false
  let closing = false
  let preview: HTMLAudioElement | null = null
  let positionFrame = 0

  // The status line announces itself; a text that must be said more urgently is said again so.
  function tell(text: string, tone: StatusTone, politeness?: Politeness): void {
    host.showStatus(text, tone)
    if (politeness && politeness !== (tone === 'error' ? 'assertive' : 'polite')) announceToScreenReader(text, politeness)
  }

  function detect(): boolean {
    state.available = recordingAvailable()
    return state.available
  }

  // ---- level meter
  function startMeter(stream: MediaStream): void {
    try {
      const scope = globalThis as { AudioContext?: AudioContextMaker; webkitAudioContext?: AudioContextMaker }
      const Context = scope.AudioContext ?? scope.webkitAudioContext
      if (typeof Context !== 'function') throw new Error('AudioContext is unavailable')
      const context = new Context()
      const current: Meter = { context, nodes: [], frame: 0 }
      meter = current
      if (context.state === 'suspended') void context.resume().catch(() => undefined)
      const analyser = context.createAnalyser()
      analyser.fftSize = 256
      analyser.smoothingTimeConstant = 0.82
      const source = context.createMediaStreamSource(stream)
      source.connect(analyser)
      current.nodes = [source, analyser]
      const samples = new Uint8Array(analyser.fftSize)
      const draw = () => {
        analyser.getByteTimeDomainData(samples)
        state.bars = [...state.bars.slice(1), levelBarHeight(samples)]
        current.frame = requestAnimationFrame(draw)
      }
      current.frame = requestAnimationFrame(draw)
    } catch (error) {
      console.warn('Could not start recording waveform preview:', error)
      stopMeter()
    }
  }

  function stopMeter(): void {
    const current = meter
    meter = null
    if (current) {
      cancelAnimationFrame(current.frame)
      for (const node of current.nodes) node.disconnect()
      void Promise.resolve(current.context.close()).catch(() => undefined)
    }
    state.bars = restingBars()
  }

  // ---- recording
  function stopTimers(): void {
    if (elapsedTimer !== null) clearInterval(elapsedTimer)
    elapsedTimer = null
    if (stopTimer !== null) clearTimeout(stopTimer)
    stopTimer = null
  }

  function closeRecording(): void {
    state.recording = false
    stopTimers()
    stopMeter()
    stopTracks(session?.stream ?? openStream)
    session = null
    openStream = null
  }

  async function start(): Promise<void> {
    if (state.recording || state.starting) return
    if (!detect()) {
      state.message = RECORDER_TEXTS.unavailable
      tell(state.message, 'warning', 'assertive')
      return
    }
    if (state.pending) {
      const replace = await confirmAction({
        title: 'Record a new audio message?',
        description: 'Starting a new recording will replace the current audio preview that has not been attached yet.',
        confirmLabel: 'Replace recording',
        cancelLabel: 'Keep current preview',
        priority: 'warning',
      })
      if (!replace || closing) return
      dropPending()
    }
    state.message = ''
    state.starting = true
    try {
      const stream = await navigator.mediaDevices.getUserMedia(MICROPHONE)
      openStream = stream
      // The window closed while the microphone was being asked for.
      if (closing) {
        closeRecording()
        return
      }
      startMeter(stream)
      const Recorder = (globalThis as { MediaRecorder?: typeof MediaRecorder }).MediaRecorder
      if (typeof Recorder !== 'function') throw new Error('MediaRecorder is unavailable')
      const chosenType = preferredRecordingType()
      const recorder = chosenType ? new Recorder(stream, { mimeType: chosenType }) : new Recorder(stream)
      const current: Session = { recorder, stream, chunks: [], startedAt: Date.now(), chosenType, failed: false }
      recorder.ondataavailable = (event) => {
        if (event.data && event.data.size > 0) current.chunks.push(event.data)
      }
      recorder.onerror = () => onRecorderError(current)
      recorder.onstop = () => onRecorderStop(current)
      recorder.start()
      session = current
      openStream = null
      state.recording = true
      state.elapsedMs = 0
      current.startedAt = Date.now()
      elapsedTimer = setInterval(() => {
        state.elapsedMs = Date.now() - current.startedAt
      }, ELAPSED_TICK_MS)
      tell('Recording audio message', 'info')
      announceToScreenReader('Recording started.', 'polite')
    } catch (error) {
      closeRecording()
      state.message = /denied|permission/.test(String(error).toLowerCase()) ? RECORDER_TEXTS.denied : RECORDER_TEXTS.couldNotStart
      tell(state.message, 'error', 'assertive')
    } finally {
      state.starting = false
    }
  }

  function onRecorderError(current: Session): void {
    // What it delivered before failing is not offered as a recording.
    current.failed = true
    state.message = RECORDER_TEXTS.failed
    if (session === current) closeRecording()
    else stopTracks(current.stream)
    tell(state.message, 'error')
  }

  function onRecorderStop(current: Session): void {
    const discard = discardOnStop
    discardOnStop = false
    state.elapsedMs = Date.now() - current.startedAt
    if (session === current) closeRecording()
    else stopTracks(current.stream)
    if (current.failed) return
    if (closing || discard) {
      if (discard) tell('Recording discarded', 'info')
      return
    }
    if (current.chunks.length === 0) {
      state.message = RECORDER_TEXTS.nothingCaptured
      tell(state.message, 'warning')
      return
    }
    const type = current.recorder.mimeType || current.chunks[0]!.type || current.chosenType || 'audio/webm'
    const now = new Date()
    state.pending = createComposeAttachment(audioMessageFile(new Blob(current.chunks, { type }), now), { source: 'recording' })
    // Until the element has read the file, the slider goes by the time recorded.
    state.position = 0
    state.duration = state.elapsedMs / 1000
    tell('Audio message recorded. Listen to it, then add it to the email.', 'success')
    announceToScreenReader('Audio message recorded. Preview it and add it when ready.', 'polite')
  }

  function stopNow(recorder: MediaRecorder): void {
    try {
      recorder.stop()
    } catch {
      closeRecording()
      state.message = RECORDER_TEXTS.failed
      tell(state.message, 'error')
    }
  }

  function stop(): void {
    const recorder = session?.recorder
    if (!recorder || recorder.state === 'inactive') return
    tell('Processing your audio message', 'info')
    if (stopTimer !== null) return
    if (!normalizeMimeType(recorder.mimeType).startsWith('audio/mp4')) {
      stopNow(recorder)
      return
    }
    // The length shown is what the user recorded.
    if (elapsedTimer !== null) clearInterval(elapsedTimer)
    elapsedTimer = null
    stopTimer = setTimeout(() => {
      stopTimer = null
      if (session?.recorder === recorder && recorder.state !== 'inactive') stopNow(recorder)
    }, MP4_STOP_GRACE_MS)
  }

  function toggle(): Promise<void> {
    if (state.recording) {
      stop()
      return Promise.resolve()
    }
    return start()
  }

  // ---- preview
  function stopReading(): void {
    cancelAnimationFrame(positionFrame)
    positionFrame = 0
  }

  function readPosition(): void {
    if (preview) state.position = preview.currentTime || 0
  }

  function startReading(): void {
    stopReading()
    const tick = () => {
      readPosition()
      positionFrame = requestAnimationFrame(tick)
    }
    positionFrame = requestAnimationFrame(tick)
  }

  function pausePreview(): void {
    preview?.pause()
    state.playing = false
    stopReading()
  }

  // The card's audio element, or none when the card goes (a minimised window).
  function bindPreview(element: HTMLAudioElement | null): void {
    if (element === preview) return
    if (!element) pausePreview()
    preview = element
  }

  // This web view reads a recorder's mp4 file as Infinity long, or as long as the part of it
  // read so far: the length is the longer of that and the time recorded.
  function onMetadata(): void {
    const duration = preview?.duration ?? 0
    if (Number.isFinite(duration) && duration > 0) state.duration = Math.max(duration, state.elapsedMs / 1000)
  }

  // At the end, whatever the file's own idea of its length.
  function onEnded(): void {
    state.playing = false
    stopReading()
    if (state.duration > 0) state.position = state.duration
    else readPosition()
  }

  async function togglePlay(): Promise<void> {
    if (!preview) return
    if (state.playing) {
      pausePreview()
      announceToScreenReader('Recording paused.', 'polite')
      return
    }
    try {
      await preview.play()
    } catch {
      tell('Corvella could not play the recording preview.', 'warning')
      return
    }
    state.playing = true
    if (!state.scrubbing) startReading()
    announceToScreenReader('Recording playing.', 'polite')
  }

  function scrubStart(): void {
    state.scrubbing = true
    stopReading()
  }

  function scrubEnd(released: boolean): void {
    if (!state.scrubbing) return
    state.scrubbing = false
    readPosition()
    if (state.playing) startReading()
    if (released) announceToScreenReader(`Recording position ${timeText(state.position)}.`, 'polite')
  }

  function scrubTo(value: number): void {
    const at = Math.max(0, state.duration > 0 ? Math.min(value, state.duration) : value)
    if (preview) preview.currentTime = at
    state.position = Number.isFinite(at) ? at : 0
  }

  function dropPending(): void {
    pausePreview()
    if (state.pending) releaseAttachmentPreview(state.pending)
    state.pending = null
    state.position = 0
    state.duration = 0
  }

  function attachPending(): boolean {
    const recording = state.pending
    if (!recording) return false
    pausePreview()
    if (!host.attach(recording)) return false
    state.pending = null
    state.position = 0
    state.duration = 0
    state.message = ''
    tell(`${recording.name} attached`, 'success')
    announceToScreenReader(`${recording.name} attached to the email.`, 'polite')
    return true
  }

  function discardPending(): boolean {
    const recording = state.pending
    if (!recording) return false
    dropPending()
    state.message = ''
    tell(`Discarded ${recording.name}`, 'info')
    return true
  }

  // Nothing of a recording in progress survives, and the microphone is let go
  // even when the recorder will not stop.
  function discardAll(): void {
    const recorder = session?.recorder
    stopTimers()
    if (recorder && recorder.state !== 'inactive') {
      discardOnStop = true
      try {
        recorder.stop()
      } catch {
        discardOnStop = false
        stopTracks(session?.stream ?? null)
      }
    }
    closeRecording()
    dropPending()
    state.message = ''
  }

  // The composer closes.
  function dispose(): void {
    closing = true
    discardAll()
    preview = null
  }

  return {
    state,
    detect,
    toggle,
    start,
    stop,
    bindPreview,
    onMetadata,
    onEnded,
    togglePlay,
    scrubStart,
    scrubEnd,
    scrubTo,
    attachPending,
    discardPending,
    discardAll,
    dispose,
  }
}

export type AudioRecorder = ReturnType<typeof useAudioRecorder>
