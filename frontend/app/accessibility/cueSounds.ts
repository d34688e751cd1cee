// Short generated tones that confirm what happened without looking. Each cue
// gets its own audio context, closed once its last tone has ended.

// The part of the Web Audio interface the cues use; tests supply a recorder.
export interface CueAudioContext {
  readonly currentTime: number
  readonly destination: AudioNode
  createOscillator(): OscillatorNode
  createGain(): GainNode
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

function schedule(context: CueAudioContext, notes: readonly Note[]): void {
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
    if (index === notes.length - 1) {
      oscillator.onended = () => {
        context.close().catch(warn)
      }
    }
    oscillator.start(start)
    oscillator.stop(t + note.stop)
  })
}

export function playCue(name: CueName, options: CueSoundOptions): void {
  if (!options.isSoundEnabled()) return
  let context: CueAudioContext | null = null
  try {
    context = (options.createAudioContext ?? pageAudioContext)()
    schedule(context, CUES[name])
  } catch (error) {
    warn(error)
    // A context left open keeps the audio device busy.
    context?.close().catch(() => undefined)
  }
}

export function createCueSounds(options: CueSoundOptions) {
  return {
    playSuccessSound: (): void => playCue('success', options),
    playErrorSound: (): void => playCue('error', options),
    playNavigationSound: (): void => playCue('navigation', options),
    playPageChangeSound: (): void => playCue('pageChange', options),
  }
}

export type CueSounds = ReturnType<typeof createCueSounds>
