import { describe, expect, it } from 'vitest'
import type { InviteTime } from '~/mail/records'
import { inviteWhen } from './inviteTime'

// An hour's meeting in New York as the back end gives it: the instant, its zone as written.
const newYork = (utc: string): InviteTime => ({ date: utc.slice(0, 10), all_day: false, local: '', tzid: 'America/New_York', utc })
const day = (date: string): InviteTime => ({ date, all_day: true })
const floating = (local: string, tzid?: string): InviteTime => ({ date: local.slice(0, 10), all_day: false, local, ...(tzid ? { tzid } : {}) })
// The engine's range marks and narrow spaces, as plain blanks.
const plain = (text: string) => text.replace(/\s/g, ' ')

describe('inviteWhen', () => {
  // 9:00 in New York each time; the US changes its clocks on 8 March 2026, Europe on 29 March.
  it.each([
    ['before both changes, in Berlin', newYork('2026-03-06T14:00:00Z'), newYork('2026-03-06T15:00:00Z'), 'Europe/Berlin', 'Friday, March 6, 2026, 3:00 – 4:00 PM GMT+1'],
    ['between the changes, in Berlin', newYork('2026-03-09T13:00:00Z'), newYork('2026-03-09T14:00:00Z'), 'Europe/Berlin', 'Monday, March 9, 2026, 2:00 – 3:00 PM GMT+1'],
    ['after both changes, in Berlin', newYork('2026-03-30T13:00:00Z'), newYork('2026-03-30T14:00:00Z'), 'Europe/Berlin', 'Monday, March 30, 2026, 3:00 – 4:00 PM GMT+2'],
    ['before the change, in New York', newYork('2026-03-06T14:00:00Z'), newYork('2026-03-06T15:00:00Z'), 'America/New_York', 'Friday, March 6, 2026, 9:00 – 10:00 AM EST'],
    ['after the change, in New York', newYork('2026-03-09T13:00:00Z'), newYork('2026-03-09T14:00:00Z'), 'America/New_York', 'Monday, March 9, 2026, 9:00 – 10:00 AM EDT'],
    ['over midnight, in Tokyo', newYork('2026-03-09T13:00:00Z'), newYork('2026-03-09T16:00:00Z'), 'Asia/Tokyo', 'Monday, March 9, 2026 at 10:00 PM GMT+9 – Tuesday, March 10, 2026 at 1:00 AM GMT+9'],
    ['without an end', newYork('2026-03-09T13:00:00Z'), undefined, 'Europe/Berlin', 'Monday, March 9, 2026 at 2:00 PM GMT+1'],
    ['a whole day, wherever the user is', day('2026-12-24'), day('2026-12-25'), 'Pacific/Auckland', 'Thursday, December 24, 2026, all day'],
    ['whole days, the end being the day after', day('2026-12-24'), day('2026-12-27'), 'America/Los_Angeles', 'Thursday, December 24 – Saturday, December 26, 2026, all day'],
    ['a floating time, as written', floating('2026-03-06T09:00:00'), floating('2026-03-06T10:00:00'), 'Asia/Tokyo', 'Friday, March 6, 2026, 9:00 – 10:00 AM'],
    ['a zone nobody knows, as written and named', floating('2026-03-06T09:00:00', 'Office Time'), undefined, 'Europe/Berlin', 'Friday, March 6, 2026 at 9:00 AM (Office Time)'],
    ['no start', undefined, undefined, 'Europe/Berlin', ''],
    ['a user zone this system does not know', newYork('2026-03-06T14:00:00Z'), undefined, 'Not/AZone', ''],
  ] as const)('%s', (_name, start, end, timeZone, want) => {
    expect(plain(inviteWhen(start, end, { locale: 'en-US', timeZone }))).toBe(want)
  })
})
