import { afterEach, describe, expect, it, vi } from 'vitest'
import { createCueSounds, type CueAudioContext, type CueSounds } from './cueSounds'

type Event = [string, number, number]

interface FakeOscillator {
  type: string
  frequency: Event[]
  gain: Event[]
  startAt?: number
  stopAt?: number
  onended: (() => void) | null
}

function param(events: Event[]) {
  return {
    setValueAtTime: (v: number, t: number) => events.push(['set', v, t]),
    linearRampToValueAtTime: (v: number, t: number) => events.push(['linear', v, t]),
    exponentialRampToValueAtTime: (v: number, t: number) => events.push(['exp', v, t]),
  }
}

// Records what a cue schedules, with the context's clock at 5 s.
function recordingContext() {
  const oscillators: FakeOscillator[] = []
  const state = { closed: 0, suspended: 0, resumed: 0 }
  const destination = {} as AudioNode
  const context = {
    currentTime: 5,
    destination,
    state: 'running' as AudioContextState,
    suspend: async () => {
      state.suspended += 1
      context.state = 'suspended'
    },
    resume: async () => {
      state.resumed += 1
      context.state = 'running'
    },
    createGain: () => {
      const events: Event[] = []
      const gain = { gain: param(events), connect: () => undefined, events }
      return gain as unknown as GainNode
    },
    createOscillator: () => {
      const osc: FakeOscillator = { type: '', frequency: [], gain: [], onended: null }
      oscillators.push(osc)
      return {
        set type(value: string) {
          osc.type = value
        },
        frequency: param(osc.frequency),
        connect: (gain: { events: Event[] }) => {
          osc.gain = gain.events
        },
        start: (t: number) => {
          osc.startAt = t
        },
        stop: (t: number) => {
          osc.stopAt = t
        },
        set onended(handler: (() => void) | null) {
          osc.onended = handler
        },
      } as unknown as OscillatorNode
    },
    close: async () => {
      state.closed += 1
    },
  } satisfies CueAudioContext
  return { context, oscillators, state }
}

type Play = (cues: CueSounds) => void
const PLAYS: [string, Play][] = [
  ['success', (c) => c.playSuccessSound()],
  ['error', (c) => c.playErrorSound()],
  ['navigation', (c) => c.playNavigationSound()],
  ['page change', (c) => c.playPageChangeSound()],
]

afterEach(() => {
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

describe('cue sounds', () => {
  it.each(PLAYS)('%s stays silent and opens no audio context while sound is off', (_name, play) => {
    const createAudioContext = vi.fn(() => recordingContext().context)

    play(createCueSounds({ isSoundEnabled: () => false, createAudioContext }))

    expect(createAudioContext).not.toHaveBeenCalled()
  })

  it('reads the setting at every cue', () => {
    let enabled = false
    const createAudioContext = vi.fn(() => recordingContext().context)
    const cues = createCueSounds({ isSoundEnabled: () => enabled, createAudioContext })

    cues.playSuccessSound()
    enabled = true
    cues.playSuccessSound()

    expect(createAudioContext).toHaveBeenCalledOnce()
  })

  it.each([
    ['the page has no AudioContext', () => vi.stubGlobal('AudioContext', undefined)],
    [
      'the page refuses a context',
      () =>
        vi.stubGlobal(
          'AudioContext',
          vi.fn(function () {
            throw new Error('NotAllowedError')
          }),
        ),
    ],
  ])('only warns when %s', (_case, arrange) => {
    arrange()
    vi.stubGlobal('webkitAudioContext', undefined)
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    const cues = createCueSounds({ isSoundEnabled: () => true })

    for (const [, play] of PLAYS) expect(() => play(cues)).not.toThrow()

    expect(warn).toHaveBeenCalledTimes(PLAYS.length)
    expect(warn).toHaveBeenCalledWith('Could not play accessibility sound:', expect.any(Error))
  })

  it.each<[string, Play, Partial<FakeOscillator>[]]>([
    [
      'success',
      (c) => c.playSuccessSound(),
      [
        {
          frequency: [['set', 800, 5], ['set', 1000, 5.1]],
          gain: [['set', 0, 5], ['linear', 0.1, 5.01], ['exp', 0.001, 5.2]],
          startAt: 5,
          stopAt: 5.2,
        },
      ],
    ],
    [
      'error',
      (c) => c.playErrorSound(),
      [
        {
          frequency: [['set', 400, 5], ['set', 300, 5.1]],
          gain: [['set', 0, 5], ['linear', 0.15, 5.01], ['exp', 0.001, 5.3]],
          startAt: 5,
          stopAt: 5.3,
        },
      ],
    ],
    [
      'navigation',
      (c) => c.playNavigationSound(),
      [{ frequency: [['set', 600, 5]], gain: [['set', 0, 5], ['linear', 0.05, 5.01], ['exp', 0.001, 5.1]], startAt: 5, stopAt: 5.1 }],
    ],
    [
      'page change',
      (c) => c.playPageChangeSound(),
      [
        {
          frequency: [['set', 500, 5], ['exp', 800, 5.1]],
          gain: [['set', 0, 5], ['linear', 0.08, 5.01], ['exp', 0.01, 5.1]],
          startAt: 5,
          stopAt: 5.1,
        },
        {
          frequency: [['set', 800, 5.12], ['exp', 1200, 5.22]],
          gain: [['set', 0, 5.12], ['linear', 0.1, 5.13], ['exp', 0.001, 5.32]],
          startAt: 5.12,
          stopAt: 5.32,
        },
      ],
    ],
  ])('%s plays its sine tones and suspends the context after the last one', (_name, play, expected) => {
    const { context, oscillators, state } = recordingContext()

    play(createCueSounds({ isSoundEnabled: () => true, createAudioContext: () => context }))

    const rounded = (events: Event[]) => events.map(([kind, v, t]) => [kind, v, Math.round(t * 1000) / 1000])
    expect(
      oscillators.map((o) => ({
        frequency: rounded(o.frequency),
        gain: rounded(o.gain),
        startAt: Math.round(o.startAt! * 1000) / 1000,
        stopAt: Math.round(o.stopAt! * 1000) / 1000,
      })),
    ).toEqual(expected)
    expect(oscillators.every((o) => o.type === 'sine')).toBe(true)

    for (const o of oscillators.slice(0, -1)) o.onended?.()
    expect(state.suspended).toBe(0)
    oscillators.at(-1)!.onended?.()
    expect([state.suspended, state.closed]).toEqual([1, 0])
  })

  it('cues share one context: it rests only once none sounds and runs again for the next', async () => {
    const { context, oscillators, state } = recordingContext()
    const createAudioContext = vi.fn(() => context)
    const cues = createCueSounds({ isSoundEnabled: () => true, createAudioContext })

    cues.playSuccessSound()
    cues.playErrorSound()
    oscillators[0]!.onended?.()
    expect(state.suspended).toBe(0)
    oscillators[1]!.onended?.()
    await Promise.resolve()
    expect([state.suspended, context.state]).toEqual([1, 'suspended'])

    cues.playNavigationSound()
    await Promise.resolve()
    expect([state.resumed, context.state]).toEqual([1, 'running'])
    expect(createAudioContext).toHaveBeenCalledOnce()
    expect(oscillators).toHaveLength(3)
  })

  it("every player on the page's own audio shares its one context", async () => {
    vi.resetModules()
    const { createCueSounds: fresh } = await import('./cueSounds')
    const made = vi.fn(function (this: object) {
      return recordingContext().context
    })
    vi.stubGlobal('AudioContext', made)

    fresh({ isSoundEnabled: () => true }).playSuccessSound()
    fresh({ isSoundEnabled: () => true }).playErrorSound()

    expect(made).toHaveBeenCalledOnce()
  })
})
