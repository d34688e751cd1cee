// A Web Audio context for tests that records what a sound schedules: each tone's
// wave, frequency and gain events, and its start and stop.
export type AudioEvent = [kind: 'set' | 'linear' | 'exp', value: number, time: number]

export interface RecordedTone {
  type: string
  frequency: AudioEvent[]
  gain: AudioEvent[]
  start?: number
  stop?: number
  onended: (() => void) | null
}

function param(events: AudioEvent[]) {
  return {
    setValueAtTime: (v: number, t: number) => events.push(['set', v, t]),
    linearRampToValueAtTime: (v: number, t: number) => events.push(['linear', v, t]),
    exponentialRampToValueAtTime: (v: number, t: number) => events.push(['exp', v, t]),
  }
}

export function recordingAudioContext() {
  const tones: RecordedTone[] = []
  const gains: AudioEvent[][] = []
  const state = { closed: 0 }
  const context = {
    currentTime: 0,
    destination: {} as AudioNode,
    createGain: () => {
      const events: AudioEvent[] = []
      gains.push(events)
      return { gain: param(events), connect: () => undefined, events } as unknown as GainNode
    },
    createOscillator: () => {
      const tone: RecordedTone = { type: '', frequency: [], gain: [], onended: null }
      tones.push(tone)
      return {
        set type(value: string) {
          tone.type = value
        },
        frequency: param(tone.frequency),
        connect: (gain: { events: AudioEvent[] }) => {
          tone.gain = gain.events
        },
        start: (t: number) => void (tone.start = t),
        stop: (t: number) => void (tone.stop = t),
        set onended(handler: (() => void) | null) {
          tone.onended = handler
        },
      } as unknown as OscillatorNode
    },
    close: async () => {
      state.closed += 1
    },
  }
  return { context, tones, gains, state }
}
