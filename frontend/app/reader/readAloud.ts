// Reading the open message aloud with the web view's own speech synthesis.
// The speech object is handed in, so the page side can be tried without a
// synthesiser and a shell may put its own object in the window's place.
import { ref } from 'vue'

export interface SpeechLike {
  speak(utterance: UtteranceLike): void
  cancel(): void
}

export interface UtteranceLike {
  rate: number
  onstart: ((event: unknown) => void) | null
  onend: ((event: unknown) => void) | null
  onerror: ((event: unknown) => void) | null
}

export interface ReadAloudDeps {
  speech: () => SpeechLike | null
  makeUtterance: ((text: string) => UtteranceLike) | null
  announce: (text: string, politeness?: 'polite' | 'assertive') => void
}

export function browserSpeech(): Pick<ReadAloudDeps, 'speech' | 'makeUtterance'> {
  const view = typeof window === 'undefined' ? null : window
  const Utterance = view && typeof view.SpeechSynthesisUtterance === 'function' ? view.SpeechSynthesisUtterance : null
  return {
    speech: () => (view && view.speechSynthesis ? (view.speechSynthesis as unknown as SpeechLike) : null),
    makeUtterance: Utterance ? (text) => new Utterance(text) as unknown as UtteranceLike : null,
  }
}

export function createReadAloud(deps: ReadAloudDeps) {
  const reading = ref(false)
  // Each start gets its own mark, so the end of a cancelled utterance does not clear a newer one.
  let current = 0

  const available = (): boolean => deps.speech() !== null && deps.makeUtterance !== null

  function stop({ fromButton = false }: { fromButton?: boolean } = {}): void {
    const wasReading = reading.value
    current++
    deps.speech()?.cancel()
    reading.value = false
    if (fromButton && wasReading) deps.announce('Stopped reading the message aloud.')
  }

  // Each line of the text is a block, spoken as an utterance of its own so that the
  // synthesiser pauses between blocks instead of running them together.
  function start(text: string, rate: number, { announceStart = true }: { announceStart?: boolean } = {}): void {
    const speech = deps.speech()
    const makeUtterance = deps.makeUtterance
    if (!speech || !makeUtterance) {
      deps.announce('Read Aloud is not available in this runtime.', 'assertive')
      return
    }
    const blocks = text.split('\n').map((block) => block.trim()).filter(Boolean)
    if (blocks.length === 0) {
      deps.announce('There is no message text available to read aloud.', 'assertive')
      return
    }
    current++
    speech.cancel()
    const mine = current
    const utterances = blocks.map((block) => {
      const utterance = makeUtterance(block)
      utterance.rate = rate
      utterance.onerror = () => {
        if (mine !== current) return
        current++
        reading.value = false
        speech.cancel()
        deps.announce('Read Aloud stopped unexpectedly.', 'assertive')
      }
      return utterance
    })
    utterances[0]!.onstart = () => {
      if (mine !== current) return
      reading.value = true
      if (announceStart) deps.announce('Reading the message aloud.')
    }
    utterances.at(-1)!.onend = () => {
      if (mine === current) reading.value = false
    }
    for (const utterance of utterances) speech.speak(utterance)
  }

  return { reading, available, start, stop }
}
