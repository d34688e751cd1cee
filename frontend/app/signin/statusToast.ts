// The wizard's status line: info and success texts clear themselves after 4 s,
// errors stay until dismissed or replaced. An error text taken from a failure
// may carry a help address; a text shown without that extraction never has one.
import { reactive, readonly } from 'vue'
import { jsonDetail } from './mailAutoconfig'

export type StatusTone = 'info' | 'success' | 'error'

export const TOAST_CLEAR_MS = 4_000

export interface ExtractedError {
  text: string
  helpLink: string | null
}

const STATUS_PREFIX = /^HTTP\s+\d+:\s*/
const WEB_ADDRESS = /https?:\/\/[^\s,)]+/i

export function extractErrorText(error: unknown): ExtractedError {
  const raw = error instanceof Error ? error.message : typeof error === 'string' ? error : ''
  const message = raw || 'Connection failed'
  const text = jsonDetail(message.replace(STATUS_PREFIX, '')) ?? message
  return { text, helpLink: WEB_ADDRESS.exec(text)?.[0] ?? null }
}

export function createStatusToast() {
  const state = reactive({ text: '', tone: 'info' as StatusTone, helpLink: null as string | null })
  let clearTimer: ReturnType<typeof setTimeout> | null = null

  function cancelClearing(): void {
    if (clearTimer !== null) clearTimeout(clearTimer)
    clearTimer = null
  }

  function clear(): void {
    cancelClearing()
    state.text = ''
    state.tone = 'info'
    state.helpLink = null
  }

  function show(text: string, tone: StatusTone = 'info', helpLink: string | null = null): void {
    cancelClearing()
    state.text = text
    state.tone = tone
    state.helpLink = tone === 'error' ? helpLink : null
    if (tone !== 'error') clearTimer = setTimeout(clear, TOAST_CLEAR_MS)
  }

  function showError(error: unknown): ExtractedError {
    const extracted = extractErrorText(error)
    show(extracted.text, 'error', extracted.helpLink)
    return extracted
  }

  return { state: readonly(state), show, showError, clear }
}

export type StatusToast = ReturnType<typeof createStatusToast>
