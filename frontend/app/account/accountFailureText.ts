// The text of a failed account call. The client already turns the service's
// `detail` into plain words; a message that still ends in a JSON object (an
// answer it passed on raw) gives that object's detail.
export function accountFailureText(failure: unknown, fallback = ''): string {
  const message = failure instanceof Error ? failure.message : typeof failure === 'string' ? failure : ''
  const start = message.indexOf('{')
  if (start >= 0 && message.trimEnd().endsWith('}')) {
    for (let at = start; at >= 0 && at < message.length; at = message.indexOf('{', at + 1)) {
      try {
        const value: unknown = JSON.parse(message.slice(at))
        if (value && typeof value === 'object' && !Array.isArray(value)) {
          const detail = (value as { detail?: unknown }).detail
          if (typeof detail === 'string' && detail.trim()) return detail
          break
        }
      } catch {
        // Not the start of the object; try the next brace.
      }
    }
  }
  return message || fallback
}
