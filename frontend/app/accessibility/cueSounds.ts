// Short generated tones that confirm what happened without looking. The cues share one
// audio context, made at the first cue and suspended whenever nothing sounds: each new
// context builds a new audio pipeline in the web process and leaves part of it behind.

// The part of the Web Audio interface the cues use; tests supply a recorder.
export interface CueAudioContext {
  readonly currentTime: number
  readonly destination: AudioNode
  readonly state?: AudioContextState
  createOscillator(): OscillatorNode
  createGain(): GainNode
  resume?(): Promise<void>
  suspend?(): Promise<void>
  close(): Promise<void>
}

export interface CueSoundOptions {
  // Read at every cue, so a change of the setting counts at once.
  isSoundEnabled: () => boolean
  // Defaults to the page's AudioContext; throws when there is none.
  createAudioContext?: () => CueAudioContext
}

export type CueName = 'success' | 'error' | 'navigation' | 'pageChange'

interface Note {
  // Seconds after the cue's start.
  start: number
  stop: number
  frequency: (param: AudioParam, t: number) => void
  peak: number
  floor: number
}

function steps(first: number, second: number) {
  return (param: AudioParam, t: number) => {
    param.setValueAtTime(first, t)
    param.setValueAtTime(second, t + 0.1)
  }
}

function glide(from: number, to: number) {
  return (param: AudioParam, t: number) => {
    param.setValueAtTime(from, t)
    param.exponentialRampToValueAtTime(to, t + 0.1)
  }
}

const CUES: Record<CueName, Note[]> = {
  success: [{ start: 0, stop: 0.2, frequency: steps(800, 1000), peak: 0.1, floor: 0.001 }],
  error: [{ start: 0, stop: 0.3, frequency: steps(400, 300), peak: 0.15, floor: 0.001 }],
  navigation: [{ start: 0, stop: 0.1, frequency: (param, t) => param.setValueAtTime(600, t), peak: 0.05, floor: 0.001 }],
  pageChange: [
    { start: 0, stop: 0.1, frequency: glide(500, 800), peak: 0.08, floor: 0.01 },
    { start: 0.12, stop: 0.32, frequency: glide(800, 1200), peak: 0.1, floor: 0.001 },
  ],
}

export function pageAudioContext(): CueAudioContext {
  const scope = globalThis as { AudioContext?: typeof AudioContext; webkitAudioContext?: typeof AudioContext }
  const Context = scope.AudioContext ?? scope.webkitAudioContext
  if (!Context) throw new Error('Web Audio is not available')
  return new Context()
}

function warn(error: unknown): void {
  console.warn('Could not play accessibility sound:', error)
}

// The context the cues play through, and how many cues are sounding in it.
interface CueOutput {
  context: CueAudioContext | null
  sounding: number
}

// Every cue player that uses the page's own audio shares this one.
const pageOutput: CueOutput = { context: null, sounding: 0 }

function schedule(context: CueAudioContext, notes: readonly Note[], ended: () => void): void {
  const t = context.currentTime
  notes.forEach((note, index) => {
    const start = t + note.start
    const oscillator = context.createOscillator()
    const gain = context.createGain()
    oscillator.type = 'sine'
    oscillator.connect(gain)
    gain.connect(context.destination)
    note.frequency(oscillator.frequency, start)
    gain.gain.setValueAtTime(0, start)
    gain.gain.linearRampToValueAtTime(note.peak, start + 0.01)
    gain.gain.exponentialRampToValueAtTime(note.floor, t + note.stop)
    if (index === notes.length - 1) oscillator.onended = ended
    oscillator.start(start)
    oscillator.stop(t + note.stop)
  })
}

function play(name: CueName, options: CueSoundOptions, output: CueOutput): void {
  if (!options.isSoundEnabled()) return
  try {
    output.context ??= (options.createAudioContext ?? pageAudioContext)()
    const context = output.context
    // Suspended since the last cue ended: its clock stands still, so the tones start
    // as soon as it runs again.
    if (context.state === 'suspended') context.resume?.().catch(warn)
    schedule(context, CUES[name], () => {
      output.sounding -= 1
      // Nothing sounding: no audio thread needs to run until the next cue.
      if (output.sounding === 0 && output.context === context) context.suspend?.().catch(warn)
    })
    output.sounding += 1
  } catch (error) {
    warn(error)
    // A context that failed is dropped; the next cue makes a new one. Left open it
    // would keep the audio device busy.
    if (output.context && output.sounding === 0) {
      output.context.close().catch(() => undefined)
      output.context = null
    }
  }
}

export function createCueSounds(options: CueSoundOptions) {
  // A player given its own contexts shares them only among its own cues.
  const output = options.createAudioContext ? { context: null, sounding: 0 } : pageOutput
  return {
    playSuccessSound: (): void => play('success', options, output),
    playErrorSound: (): void => play('error', options, output),
    playNavigationSound: (): void => play('navigation', options, output),
    playPageChangeSound: (): void => play('pageChange', options, output),
  }
}

export type CueSounds = ReturnType<typeof createCueSounds>
