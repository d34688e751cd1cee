import { afterEach, describe, expect, it, vi } from 'vitest'
import { announceNative, setCaretBrowsing } from './screenReader'

function fakeShell(invoke: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>) {
  const calls: [string, unknown][] = []
  window.__VELUN__ = {
    invoke: <T>(cmd: string, args?: Record<string, unknown>) => {
      calls.push([cmd, args])
      return invoke(cmd, args) as Promise<T>
    },
    listen: () => 1,
    unlisten: () => undefined,
  }
  return calls
}

afterEach(() => {
  delete window.__VELUN__
  vi.restoreAllMocks()
})

describe('screen-reader commands of the shell', () => {
  it('sends the text with its politeness, and caret browsing on and off', () => {
    const calls = fakeShell(() => Promise.resolve(null))
    announceNative('Archived 1 message.', 'polite')
    announceNative('Could not connect.', 'assertive')
    announceNative('', 'polite')
    setCaretBrowsing(true)
    setCaretBrowsing(false)
    expect(calls).toEqual([
      ['announce_native', { text: 'Archived 1 message.', politeness: 'polite' }],
      ['announce_native', { text: 'Could not connect.', politeness: 'assertive' }],
      ['set_caret_browsing', { enabled: true }],
      ['set_caret_browsing', { enabled: false }],
    ])
  })

  it.each([
    ['refuses', () => Promise.reject(new Error('unknown command: announce_native'))],
    ['throws', () => {
      throw new Error('bridge gone')
    }],
  ])('stays silent when the shell %s', async (_, answer) => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    const warnings = vi.spyOn(console, 'warn').mockImplementation(() => {})
    fakeShell(answer as () => Promise<unknown>)
    expect(() => {
      announceNative('Saved.', 'polite')
      setCaretBrowsing(true)
    }).not.toThrow()
    await new Promise((resolve) => setTimeout(resolve, 0))
    expect(errors).not.toHaveBeenCalled()
    expect(warnings).not.toHaveBeenCalled()
  })

  it('does nothing outside the shell', () => {
    expect(() => {
      announceNative('Saved.', 'polite')
      setCaretBrowsing(false)
    }).not.toThrow()
  })
})
