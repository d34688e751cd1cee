// The text a failure from the back end shows in the reader: the message, or the
// detail of the JSON object it ends with ("HTTP 403: {"detail": …}").
export const SCOPE_REQUIRED_TEXT = 'Reconnect Google Calendar in Settings before adding invites.'

export function readerErrorText(error: unknown): string {
  const message = (error instanceof Error ? error.message : typeof error === 'string' ? error : '').trim() || 'Request failed.'
  const start = message.indexOf('{')
  const end = message.lastIndexOf('}')
  if (start < 0 || end < start) return message
  let parsed: unknown
  try {
    parsed = JSON.parse(message.slice(start, end + 1))
  } catch {
    return message
  }
  const detail = (parsed as { detail?: unknown } | null)?.detail
  if (detail && typeof detail === 'object') {
    const { code, message: text } = detail as { code?: unknown; message?: unknown }
    // The code is asked first: the back end sends its own sentence beside it.
    if (code === 'google_calendar_scope_required') return SCOPE_REQUIRED_TEXT
    if (typeof text === 'string' && text.trim()) return text.trim()
    return message
  }
  if (typeof detail === 'string' && detail.trim()) return detail.trim()
  return message
}
