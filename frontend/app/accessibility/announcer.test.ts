// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { announceInLiveRegions, announceToScreenReader } from './announcer'

function region(politeness: 'polite' | 'assertive'): HTMLElement {
  return document.getElementById(`sr-announcements-${politeness}`)!
}

function spoken(politeness: 'polite' | 'assertive'): string[] {
  return Array.from(region(politeness).children, (child) => child.textContent ?? '')
}

// Runs the pending delay, then the animation frame that inserts the text.
function runUntilWritten(ms: number) {
  vi.advanceTimersByTime(ms)
  vi.advanceTimersToNextFrame()
}

let startedAt = 0
// Moves the clock to a time counted from the start of the test.
function advanceTo(ms: number) {
  vi.advanceTimersByTime(startedAt + ms - Date.now())
}

beforeEach(() => {
  vi.useFakeTimers()
  startedAt = Date.now()
  document.body.innerHTML = `
    <div id="sr-announcements-polite" aria-live="polite" aria-atomic="true"></div>
    <div id="sr-announcements-assertive" aria-live="assertive" aria-atomic="true"></div>`
})

afterEach(() => {
  vi.useRealTimers()
})

describe('announceToScreenReader', () => {
  it('inserts the text as a new element after 80 ms and empties the region 1,800 ms later', () => {
    announceToScreenReader('Message sent.')

    vi.advanceTimersByTime(79)
    vi.advanceTimersToNextFrame()
    expect(region('polite').childNodes).toHaveLength(0)

    runUntilWritten(1)
    expect(spoken('polite')).toEqual(['Message sent.'])
    expect(region('polite').firstChild).toBeInstanceOf(HTMLElement)

    advanceTo(80 + 1799)
    expect(spoken('polite')).toEqual(['Message sent.'])
    advanceTo(80 + 1800)
    expect(region('polite').childNodes).toHaveLength(0)
  })

  it.each([
    ['polite', 'assertive'],
    ['assertive', 'polite'],
  ] as const)('a %s text goes only to its own region', (politeness, other) => {
    announceToScreenReader('Could not connect.', politeness)
    runUntilWritten(80)

    expect(spoken(politeness)).toEqual(['Could not connect.'])
    expect(spoken(other)).toEqual([])
  })

  it.each([0, 800])('waits the given delay of %i ms', (delay) => {
    announceToScreenReader('Corvella is loaded and ready.', 'polite', delay)

    if (delay > 0) {
      vi.advanceTimersByTime(delay - 1)
      vi.advanceTimersToNextFrame()
      expect(spoken('polite')).toEqual([])
    }
    runUntilWritten(delay === 0 ? 0 : 1)
    expect(spoken('polite')).toEqual(['Corvella is loaded and ready.'])
  })

  it('speaks the same text twice by inserting a fresh element each time', () => {
    const added: Node[] = []
    const observer = new MutationObserver((records) => records.forEach((r) => added.push(...r.addedNodes)))
    observer.observe(region('polite'), { childList: true })

    announceToScreenReader('Saved.')
    runUntilWritten(80)
    const first = region('polite').firstElementChild
    announceToScreenReader('Saved.')
    vi.advanceTimersByTime(80)
    // Emptied at once, refilled on the next frame.
    expect(region('polite').childNodes).toHaveLength(0)
    vi.advanceTimersToNextFrame()

    observer.takeRecords().forEach((r) => added.push(...r.addedNodes))
    observer.disconnect()
    expect(spoken('polite')).toEqual(['Saved.'])
    expect(region('polite').firstElementChild).not.toBe(first)
    expect(added).toHaveLength(2)
  })

  it('lets a newer text replace the one shown and restarts the clearing', () => {
    announceToScreenReader('Loading inbox.')
    advanceTo(1000)

    announceToScreenReader('Inbox loaded.')
    runUntilWritten(80)
    expect(spoken('polite')).toEqual(['Inbox loaded.'])

    // Past the first text's clearing at 1,880 ms.
    advanceTo(1000 + 80 + 1799)
    expect(spoken('polite')).toEqual(['Inbox loaded.'])
    advanceTo(1000 + 80 + 1800)
    expect(spoken('polite')).toEqual([])
  })

  it('keeps only the latest text when two arrive before a frame has run', () => {
    announceToScreenReader('First.')
    announceToScreenReader('Second.')
    runUntilWritten(80)

    expect(spoken('polite')).toEqual(['Second.'])
  })

  it('drops a text asked for earlier but due later once a newer one is spoken, in its own region only', () => {
    announceToScreenReader('Refreshing messages')
    announceToScreenReader('Keyboard shortcuts opened.', 'assertive')
    announceToScreenReader('Mailbox updated', 'polite', 0)
    runUntilWritten(0)
    expect(spoken('polite')).toEqual(['Mailbox updated'])
    runUntilWritten(80)
    expect(spoken('polite')).toEqual(['Mailbox updated'])
    expect(spoken('assertive')).toEqual(['Keyboard shortcuts opened.'])
  })

  it('clears the two regions independently', () => {
    announceToScreenReader('Polite one.')
    advanceTo(1000)
    announceToScreenReader('Assertive one.', 'assertive')

    advanceTo(1880)
    expect(spoken('polite')).toEqual([])
    expect(spoken('assertive')).toEqual(['Assertive one.'])
  })

  it('does nothing for an empty text or a missing region', () => {
    announceToScreenReader('')
    runUntilWritten(80)
    expect(spoken('polite')).toEqual([])

    region('assertive').remove()
    expect(() => {
      announceToScreenReader('Nobody hears this.', 'assertive')
      runUntilWritten(80)
    }).not.toThrow()
    expect(vi.getTimerCount()).toBe(0)
  })
})

describe('announceToScreenReader through the shell', () => {
  afterEach(() => {
    delete window.__VELUN__
  })

  function fakeShell(answer: () => Promise<unknown>) {
    const calls: [string, unknown][] = []
    window.__VELUN__ = {
      invoke: <T>(cmd: string, args?: Record<string, unknown>) => {
        calls.push([cmd, args])
        return answer() as Promise<T>
      },
      listen: () => 1,
      unlisten: () => undefined,
    }
    return calls
  }

  it('sends each text once to the shell as it is asked for, before the regions are written, a repeat again', () => {
    const calls = fakeShell(() => Promise.resolve(null))
    announceToScreenReader('Archived 1 message.')
    announceToScreenReader('Could not connect.', 'assertive', 0)
    expect(calls).toEqual([
      ['announce_native', { text: 'Archived 1 message.', politeness: 'polite' }],
      ['announce_native', { text: 'Could not connect.', politeness: 'assertive' }],
    ])
    expect(spoken('polite')).toEqual([])
    runUntilWritten(80)
    expect(calls).toHaveLength(2)
    announceToScreenReader('Archived 1 message.')
    runUntilWritten(80)
    expect(calls).toEqual([
      ['announce_native', { text: 'Archived 1 message.', politeness: 'polite' }],
      ['announce_native', { text: 'Could not connect.', politeness: 'assertive' }],
      ['announce_native', { text: 'Archived 1 message.', politeness: 'polite' }],
    ])
    // The live regions are written as before.
    expect(spoken('polite')).toEqual(['Archived 1 message.'])
  })

  it('still writes the region when the shell refuses, and says nothing of it', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    const calls = fakeShell(() => Promise.reject(new Error('unknown command')))
    announceToScreenReader('Saved.')
    runUntilWritten(80)
    await Promise.resolve()
    expect(calls).toHaveLength(1)
    expect(spoken('polite')).toEqual(['Saved.'])
    expect(errors).not.toHaveBeenCalled()
    errors.mockRestore()
  })

  it('keeps a text focus already speaks off the shell, in the same order as the others', () => {
    const calls = fakeShell(() => Promise.resolve(null))
    announceInLiveRegions('Keyboard shortcuts opened.', 'assertive')
    announceToScreenReader('Later.', 'assertive', 200)
    runUntilWritten(80)
    expect(calls).toEqual([])
    expect(spoken('assertive')).toEqual(['Keyboard shortcuts opened.'])
    vi.advanceTimersByTime(200)
    expect(calls).toEqual([['announce_native', { text: 'Later.', politeness: 'assertive' }]])
  })

  it('sends a text asked to wait longer with its region write, and not at all once a newer one is spoken', () => {
    const calls = fakeShell(() => Promise.resolve(null))
    announceToScreenReader('Corvella is loaded and ready.', 'polite', 800)
    vi.advanceTimersByTime(799)
    expect(calls).toEqual([])
    vi.advanceTimersByTime(1)
    expect(calls).toEqual([['announce_native', { text: 'Corvella is loaded and ready.', politeness: 'polite' }]])

    announceToScreenReader('Ready again.', 'polite', 800)
    announceToScreenReader('Inbox loaded.')
    vi.advanceTimersByTime(800)
    expect(calls.slice(1)).toEqual([['announce_native', { text: 'Inbox loaded.', politeness: 'polite' }]])
  })

  it('sends nothing for an empty text', () => {
    const calls = fakeShell(() => Promise.resolve(null))
    announceToScreenReader('')
    runUntilWritten(80)
    expect(calls).toEqual([])
  })
})
