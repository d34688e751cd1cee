import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { WAY_LIMIT_MS, createExternalLinkOpener, type ExternalLinkDeps } from './externalLink'

type WayName = 'native' | 'opener' | 'shell' | 'window'
type Behaviour = 'ok' | 'fail' | 'hang' | { lateOkAfter: number } | { lateFailAfter: number }

// Each way records its call and answers as told.
function ways(behaviour: Partial<Record<WayName, Behaviour>>, windowOpen: ExternalLinkDeps['windowOpen'] | 'default' = 'default') {
  const calls: Array<[WayName, string]> = []
  const way = (name: WayName) => (url: string) => {
    calls.push([name, url])
    const told = behaviour[name] ?? 'fail'
    if (told === 'ok') return Promise.resolve(null)
    if (told === 'fail') return Promise.reject(new Error(`${name} refused`))
    if (told === 'hang') return new Promise(() => undefined)
    if ('lateOkAfter' in told) return new Promise((resolve) => setTimeout(resolve, told.lateOkAfter))
    return new Promise((_, reject) => setTimeout(() => reject(new Error(`${name} late failure`)), told.lateFailAfter))
  }
  // What the web view gives window.open: a window when it opened one, none when it refused.
  const open = (behaviour.window ?? 'ok') === 'ok' ? () => ({ closed: false }) : () => null
  const deps: Partial<ExternalLinkDeps> = {
    openExternalUrl: way('native'),
    openerOpenUrl: way('opener'),
    shellOpen: way('shell'),
    windowOpen:
      windowOpen === 'default'
        ? (url: string, target: string, features: string) => {
            calls.push(['window', `${url} ${target} ${features}`])
            return open()
          }
        : windowOpen,
    console: { info: () => undefined, warn: () => undefined },
  }
  return { calls, open: createExternalLinkOpener(deps) }
}

// Settles the attempt while running the clock, and says how it ended.
async function outcome(attempt: Promise<void>): Promise<string> {
  const settled = attempt.then(
    () => 'opened',
    (error: Error) => `failed: ${error.message}`,
  )
  await vi.runAllTimersAsync()
  return settled
}

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

describe('openExternalLink', () => {
  it.each([
    ['blanks only', '   ', 'failed: Missing link to open.'],
    ['a file link', 'file:///etc/passwd', 'failed: Only web, mail and telephone links can be opened.'],
    ['a script link', 'javascript:alert(1)', 'failed: Only web, mail and telephone links can be opened.'],
  ])('%s: fails without trying any way', async (_label, url, expected) => {
    const { calls, open } = ways({ native: 'ok' })
    expect(await outcome(open(url))).toBe(expected)
    expect(calls).toEqual([])
  })

  it('a web link is handed to the shell first, trimmed, and nothing else is tried', async () => {
    const { calls, open } = ways({ native: 'ok', opener: 'ok' })
    expect(await outcome(open('  https://example.org/help  '))).toBe('opened')
    expect(calls).toEqual([['native', 'https://example.org/help']])
  })

  it('a mail link fails the shell command at once and is opened by the opener plugin', async () => {
    const { calls, open } = ways({ native: 'ok', opener: 'ok' })
    const start = Date.now()
    expect(await outcome(open('mailto:support@corvella.app'))).toBe('opened')
    expect(calls).toEqual([['opener', 'mailto:support@corvella.app']])
    expect(Date.now() - start).toBe(0)
  })

  it('a hanging way costs its 2.5 s, then the next way is tried', async () => {
    const { calls, open } = ways({ native: 'hang', opener: 'ok' })
    const attempt = open('https://example.org/')
    await vi.advanceTimersByTimeAsync(WAY_LIMIT_MS - 1)
    expect(calls.map(([name]) => name)).toEqual(['native'])
    await vi.advanceTimersByTimeAsync(1)
    expect(calls.map(([name]) => name)).toEqual(['native', 'opener'])
    expect(await outcome(attempt)).toBe('opened')
  })

  it('the new-window request is the last way, without opener or referrer', async () => {
    const { calls, open } = ways({ window: 'ok' })
    expect(await outcome(open('https://example.org/'))).toBe('opened')
    expect(calls).toEqual([
      ['native', 'https://example.org/'],
      ['opener', 'https://example.org/'],
      ['shell', 'https://example.org/'],
      ['window', 'https://example.org/ _blank noopener,noreferrer'],
    ])
  })

  it.each([
    ['the web view refuses the window', 'default', undefined, 'failed: Could not open the browser. Could not open the browser window.'],
    ['the page has no window', null, undefined, 'failed: Could not open the browser. Browser opening is not available in this environment.'],
    ['the caller names its failure', 'default', 'Could not open your email app.', 'failed: Could not open your email app.'],
  ] as const)('every way fails, %s', async (_label, windowOpen, failureMessage, expected) => {
    const { open } = ways({ window: 'fail' }, windowOpen === null ? null : 'default')
    expect(await outcome(open('https://example.org/', failureMessage ? { failureMessage } : {}))).toBe(expected)
  })

  it('a way that answers after its time ends the attempt: no further way opens the link again', async () => {
    // The shell command answers late, while the opener plugin is still busy.
    const { calls, open } = ways({ native: { lateOkAfter: WAY_LIMIT_MS + 1_000 }, opener: 'hang', shell: 'ok' })
    const settled = open('https://example.org/').then(() => `opened at ${Date.now() - start}`)
    const start = Date.now()
    await vi.runAllTimersAsync()
    expect(await settled).toBe(`opened at ${WAY_LIMIT_MS + 1_000}`)
    expect(calls.map(([name]) => name)).toEqual(['native', 'opener'])
  })

  it('a way that fails after its time changes nothing', async () => {
    const { calls, open } = ways({ native: { lateFailAfter: WAY_LIMIT_MS + 100 }, opener: 'hang', shell: 'ok' })
    expect(await outcome(open('https://example.org/'))).toBe('opened')
    expect(calls.map(([name]) => name)).toEqual(['native', 'opener', 'shell'])
  })
})
