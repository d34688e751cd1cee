// Speech to text into the subject or the message, through the web view's
// speech recognition where it has one; where it has none the user is pointed
// to the system's own dictation.
import { nextTick, reactive } from 'vue'
import { announceToScreenReader } from '~/accessibility/announcer'
import type { StatusTone } from '~/mail/emailStoreState'
import { dictationErrorMessage, normalizeDictationText, speechRecognitionConstructor } from './composerHelpers'

export type DictationTarget = 'subject' | 'body'

export const SWITCH_DELAY_MS = 120
export const DICTATION_UNAVAILABLE = 'In-app speech recognition is unavailable here. Use your system dictation.'

interface RecognitionResult {
  isFinal: boolean
  0?: { transcript: string }
}

interface RecognitionEvent {
  resultIndex: number
  results: ArrayLike<RecognitionResult>
}

interface Recogniser {
  continuous: boolean
  interimResults: boolean
  maxAlternatives: number
  lang: string
  onresult: ((event: RecognitionEvent) => void) | null
  onerror: ((event: { error?: string }) => void) | null
  onend: (() => void) | null
  start(): void
  stop(): void
  abort(): void
}

export interface DictationHost {
  showStatus(message: string, tone: StatusTone): void
  subjectInput(): HTMLInputElement | null
  subject(): string
  setSubject(value: string): void
  focusEditor(): void
  insertIntoBody(text: string): void
}

// `text` in place of the selection of `value`, after a blank when it would
// otherwise run on from a word; answers the new value and the cursor after the text.
export function spliceDictated(value: string, selectionStart: number | null | undefined, selectionEnd: number | null | undefined, text: string) {
  const start = Math.min(selectionStart ?? value.length, value.length)
  const end = Math.max(start, Math.min(selectionEnd ?? start, value.length))
  const before = value.slice(0, start)
  const lead = before && !/\s$/.test(before) ? ' ' : ''
  return { value: before + lead + text + value.slice(end), caret: start + lead.length + text.length }
}

const targetName = (target: DictationTarget) => (target === 'subject' ? 'subject' : 'message')

export function useDictation(host: DictationHost) {
  const state = reactive({
    available: false,
    target: null as DictationTarget | null,
    status: '',
  })
  let recogniser: Recogniser | null = null
  let stoppedByUser = false
  let switchTimer: ReturnType<typeof setTimeout> | null = null

  function detect(): void {
    state.available = speechRecognitionConstructor() !== null
  }

  function insertIntoSubject(text: string): void {
    const input = host.subjectInput()
    const { value, caret } = spliceDictated(host.subject(), input?.selectionStart, input?.selectionEnd, text)
    host.setSubject(value)
    void nextTick(() => {
      const field = host.subjectInput()
      field?.focus()
      field?.setSelectionRange(caret, caret)
    })
  }

  function onResult(event: RecognitionEvent): void {
    const target = state.target
    if (!target) return
    const phrases: string[] = []
    for (let index = event.resultIndex; index < event.results.length; index++) {
      const result = event.results[index]!
      if (!result.isFinal) continue
      const phrase = normalizeDictationText(result[0]?.transcript ?? '')
      if (phrase) phrases.push(phrase)
    }
    if (phrases.length === 0) return
    const text = phrases.join(' ')
    if (target === 'subject') insertIntoSubject(text)
    else host.insertIntoBody(text)
    state.status = `Inserted speech into the ${targetName(target)}.`
  }

  function onError(event: { error?: string }): void {
    const aborted = event.error === 'aborted'
    state.status = dictationErrorMessage(event.error)
    host.showStatus(state.status, aborted ? 'info' : 'warning')
    // The status line says it politely; a real problem is said again, urgently.
    if (!aborted) announceToScreenReader(state.status, 'assertive')
    state.target = null
  }

  function onEnd(): void {
    if (!stoppedByUser && state.target) {
      state.status = 'Dictation ended. Start it again when you want to keep speaking.'
      announceToScreenReader(state.status, 'polite')
    }
    stoppedByUser = false
    state.target = null
  }

  function start(target: DictationTarget): void {
    const Recognition = speechRecognitionConstructor() as (new () => Recogniser) | null
    if (!Recognition) {
      state.available = false
      state.status = DICTATION_UNAVAILABLE
      announceToScreenReader(state.status, 'assertive')
      return
    }
    state.available = true
    if (target === 'subject') host.subjectInput()?.focus()
    else host.focusEditor()
    recogniser ??= new Recognition()
    stoppedByUser = false
    recogniser.continuous = true
    recogniser.interimResults = false
    recogniser.maxAlternatives = 1
    recogniser.lang = (typeof navigator !== 'undefined' && navigator.language) || 'en-US'
    recogniser.onresult = onResult
    recogniser.onerror = onError
    recogniser.onend = onEnd
    try {
      recogniser.start()
    } catch (error) {
      state.target = null
      state.status = 'Dictation was stopped.'
      host.showStatus(state.status, 'warning')
      announceToScreenReader(state.status, 'assertive')
      console.warn('Could not start speech recognition:', error)
      return
    }
    state.target = target
    state.status = `Listening for ${targetName(target)} dictation.`
    // Said by the status line.
    host.showStatus(state.status, 'info')
  }

  function stop(): void {
    if (!recogniser && !state.target) return
    stoppedByUser = true
    state.target = null
    state.status = 'Dictation stopped.'
    recogniser?.stop()
  }

  function toggle(target: DictationTarget): void {
    if (switchTimer !== null) {
      clearTimeout(switchTimer)
      switchTimer = null
    }
    if (state.target === target) {
      stop()
      return
    }
    if (state.target) {
      stop()
      switchTimer = setTimeout(() => {
        switchTimer = null
        start(target)
      }, SWITCH_DELAY_MS)
      return
    }
    start(target)
  }

  // The composer closes: the recogniser goes silently.
  function dispose(): void {
    if (switchTimer !== null) clearTimeout(switchTimer)
    switchTimer = null
    stop()
    if (recogniser) {
      recogniser.onresult = null
      recogniser.onerror = null
      recogniser.onend = null
      recogniser.abort()
    }
    recogniser = null
  }

  return { state, detect, toggle, stop, dispose }
}

export type Dictation = ReturnType<typeof useDictation>
