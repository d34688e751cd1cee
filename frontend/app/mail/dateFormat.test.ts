import { afterEach, describe, expect, it, vi } from 'vitest'
import { DATE_PARTS, localDate, TIME_PARTS } from './dateFormat'

const DATES = ['2026-01-05T10:07:09Z', '2025-12-31T23:59:59Z', '2026-07-04T00:00:00Z'].map((s) => new Date(s))

describe('localDate', () => {
  afterEach(() => vi.restoreAllMocks())

  // The same text the date's own toLocale*String gives, with or without options.
  it.each([
    ['time of day', { hour: '2-digit', minute: '2-digit' }, (d: Date) => d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' })],
    ['weekday', { weekday: 'short' }, (d: Date) => d.toLocaleDateString([], { weekday: 'short' })],
    ['month and day', { month: 'short', day: 'numeric', year: 'numeric' }, (d: Date) => d.toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: 'numeric' })],
    ['date, no options', DATE_PARTS, (d: Date) => d.toLocaleDateString()],
    ['time, no options', TIME_PARTS, (d: Date) => d.toLocaleTimeString()],
    ['date and time, no options', { ...DATE_PARTS, ...TIME_PARTS }, (d: Date) => d.toLocaleString()],
  ] as const)('%s', (_, options, own) => {
    for (const date of DATES) expect(localDate(date, options)).toBe(own(date))
  })

  it('makes one formatter per set of options, however many dates it formats', () => {
    const Real = Intl.DateTimeFormat
    const made = vi.spyOn(Intl, 'DateTimeFormat').mockImplementation(function (...args: ConstructorParameters<typeof Real>) {
      return new Real(...args)
    } as unknown as typeof Real)
    const ownTime = vi.spyOn(Date.prototype, 'toLocaleTimeString')
    const ownDate = vi.spyOn(Date.prototype, 'toLocaleDateString')
    for (let i = 0; i < 200; i++) {
      const date = new Date(Date.UTC(2026, 0, 1) - i * 3_600_000)
      localDate(date, { hour: 'numeric', minute: '2-digit', hour12: false })
      localDate(date, { month: 'long', day: '2-digit' })
    }
    expect(made).toHaveBeenCalledTimes(2)
    expect(ownTime).not.toHaveBeenCalled()
    expect(ownDate).not.toHaveBeenCalled()
  })
})
