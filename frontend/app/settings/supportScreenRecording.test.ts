import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createSupportScreenRecording, RECORDING_STATUS_EVENT, type SupportRecordingDeps } from './supportScreenRecording'
import { recordingAudioContext } from './testAudio'

const REFUSAL = 'Support recording is only available on macOS in this build.'

// The shell as this platform's answers it, unless a test says otherwise.
function setup(answers: Record<string, () => Promise<unknown>> = {}, sound = true) {
  let emit: (payload: unknown) => void = () => undefined
  const audio = recordingAudioContext()
  const invoke = vi.fn(async (command: string) => {
    if (answers[command]) return answers[command]!()
    if (command === 'get_support_screen_recording_status') return { active: false, path: null, fileName: null }
    throw REFUSAL
  })
  const deps: SupportRecordingDeps = {
    invokeCommand: invoke,
    addEventListener: vi.fn(async (event, handler) => {
      expect(event).toBe(RECORDING_STATUS_EVENT)
      emit = (payload) => handler({ payload: payload as never })
      return () => undefined
    }),
    showStatus: vi.fn(),
    announce: vi.fn(),
    playErrorSound: vi.fn(),
    isSoundEnabled: () => sound,
    createAudioContext: () => audio.context,
    console: { warn: vi.fn() },
  }
  const recording = createSupportScreenRecording(deps)
  return { recording, deps, invoke, audio, emit: (payload: unknown) => emit(payload) }
}

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

describe('support recording on a shell that cannot record', () => {
  it('the menu asks for the status, tries to start, and tells the refusal with the error tone', async () => {
    const { recording, deps, invoke } = setup()
    await recording.toggleRecordingFromMenu()
    expect(invoke.mock.calls.map(([command]) => command)).toEqual(['get_support_screen_recording_status', 'start_support_screen_recording'])
    expect(deps.showStatus).toHaveBeenCalledWith(`Could not start support recording: ${REFUSAL}`, 'error')
    expect(deps.playErrorSound).toHaveBeenCalledTimes(1)
    expect([recording.record.state, recording.record.active, recording.isVisible]).toEqual(['idle', false, false])
  })

  it('stopping while idle and not active does nothing visible', async () => {
    const { recording, deps, invoke } = setup()
    await recording.stopSupportRecording()
    expect(invoke).not.toHaveBeenCalled()
    expect(deps.showStatus).not.toHaveBeenCalled()
  })

  it('a failing status query counts as no recording', async () => {
    const { recording } = setup({ get_support_screen_recording_status: () => Promise.reject('gone') })
    await recording.syncRecordingStateFromNative()
    expect([recording.record.state, recording.record.active]).toEqual(['idle', false])
  })
})

describe('support recording driven by the shell', () => {
  const recordingShell = {
    get_support_screen_recording_status: async () => ({ active: true, path: '/d/rec.mov', fileName: 'rec.mov' }),
    start_support_screen_recording: async () => ({ path: '/d/rec.mov', fileName: 'rec.mov' }),
    stop_support_screen_recording: async () => null,
  }

  it('goes idle, starting, recording, stopping, idle with the events, each with its words and tones', async () => {
    const { recording, deps, audio, emit } = setup(recordingShell)
    await recording.startSupportRecording()
    expect([recording.record.state, recording.indicatorLabel, recording.showHeaderButton]).toEqual(['starting', 'Starting recording', false])
    emit({ status: 'started' })
    expect(deps.showStatus).toHaveBeenLastCalledWith(
      'Support recording started. Corvella is now recording this app and will try to include system audio such as VoiceOver when macOS makes it available.',
      'success',
    )
    expect([recording.record.state, recording.showHeaderButton, recording.indicatorLabel]).toEqual(['recording', true, 'Stop recording'])
    expect(audio.tones.map((tone) => [tone.type, tone.frequency[0]![1], tone.start, tone.stop])).toEqual([
      ['sine', 784, 0, 0.08],
      ['sine', 1174, 0.11, 0.25],
    ])
    expect(audio.gains).toEqual([[['set', 0.0001, 0], ['exp', 0.12, 0.01], ['exp', 0.0001, 0.32]]])
    vi.advanceTimersByTime(400)
    expect(audio.state.closed).toBe(1)

    await recording.toggleRecordingFromMenu()
    expect([recording.record.state, recording.indicatorLabel]).toEqual(['stopping', 'Saving video'])
    emit({ status: 'finished', path: '/d/rec.mov', fileName: 'rec.mov' })
    expect(deps.announce).toHaveBeenCalledWith('video saved to downloads', 'assertive')
    expect([recording.record.state, recording.record.lastSavedFileName, recording.record.showSavedNotification]).toEqual(['idle', 'rec.mov', true])
    expect(audio.tones.slice(2).map((tone) => tone.frequency[0]![1])).toEqual([1174, 659])
  })

  it('two finishes within 15 s keep the saved notice for 15 s after the second', async () => {
    const { recording, emit } = setup(recordingShell)
    await recording.ensureRecordingStatusListener()
    emit({ status: 'finished', path: '/d/a.mov', fileName: 'a.mov' })
    vi.advanceTimersByTime(10_000)
    emit({ status: 'finished' })
    expect(recording.record.lastSavedFileName).toBe('')
    vi.advanceTimersByTime(14_000)
    expect(recording.record.showSavedNotification).toBe(true)
    vi.advanceTimersByTime(1_000)
    expect(recording.record.showSavedNotification).toBe(false)
  })

  it.each([
    [{ status: 'error' }, 'Support recording failed: An unexpected error occurred.'],
    [{ status: 'error', detail: '  disk full ' }, 'Support recording failed: disk full'],
  ])('an error event %j is told with the error tone', async (payload, text) => {
    const { recording, deps, emit } = setup(recordingShell)
    await recording.ensureRecordingStatusListener()
    emit(payload)
    expect(deps.showStatus).toHaveBeenCalledWith(text, 'error')
    expect(deps.playErrorSound).toHaveBeenCalled()
    expect(recording.record.state).toBe('idle')
  })

  it('with sound off no cue plays; a payload-less event changes nothing', async () => {
    const { recording, audio, emit } = setup(recordingShell, false)
    await recording.ensureRecordingStatusListener()
    emit(null)
    expect(recording.record.state).toBe('idle')
    emit({ status: 'started' })
    emit({ status: 'finished' })
    expect(audio.tones).toEqual([])
  })

  it('a recording found by the sync is taken up, and a failed stop goes back to recording', async () => {
    const { recording, deps } = setup({ ...recordingShell, stop_support_screen_recording: () => Promise.reject(new Error('busy')) })
    await recording.syncRecordingStateFromNative()
    expect([recording.record.state, recording.record.lastSavedPath]).toEqual(['recording', '/d/rec.mov'])
    await recording.stopSupportRecording()
    expect(deps.showStatus).toHaveBeenCalledWith('Could not stop support recording: busy', 'error')
    expect([recording.record.state, recording.record.active]).toEqual(['recording', true])
  })

  it.each(['The user declined TCCs for application', 'Screen Recording permission is required'])(
    'a start refused for permission (%j) says how to allow it',
    async (refusal) => {
      const { recording, deps } = setup({ start_support_screen_recording: () => Promise.reject(refusal) })
      await recording.startSupportRecording()
      expect(deps.showStatus).toHaveBeenCalledWith(
        'Could not start support recording: Screen recording permission is turned off for Corvella. Allow Screen & System Audio Recording in System Settings, then try again.',
        'error',
      )
    },
  )

  it('a failed subscription is tried again by the next caller', async () => {
    const { recording, deps } = setup()
    vi.mocked(deps.addEventListener).mockRejectedValueOnce(new Error('no bridge'))
    expect(await recording.ensureRecordingStatusListener()).toBeNull()
    expect(await recording.ensureRecordingStatusListener()).not.toBeNull()
    expect(deps.addEventListener).toHaveBeenCalledTimes(2)
  })
})
