// The words of a failure as the shell, a plugin or the web view gave them.
export const UNEXPECTED_ERROR_TEXT = 'An unexpected error occurred.'

export function failureMessage(error: unknown): string {
  if (typeof error === 'string') return error.trim()
  const message = (error as { message?: unknown } | null | undefined)?.message
  return typeof message === 'string' ? message.trim() : ''
}

export function failureText(error: unknown): string {
  return failureMessage(error) || UNEXPECTED_ERROR_TEXT
}
