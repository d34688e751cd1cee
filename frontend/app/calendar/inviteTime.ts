// When an invitation's event takes place, in the words of the user's own clock: the back
// end gives the instant when the event's zone is known, and this says it in the user's zone
// (the system's, unless one is given), with that zone's name so nobody has to guess.
import type { InviteTime } from '~/mail/records'

export interface WhenOptions {
  locale?: string
  timeZone?: string
}

const DAY_MS = 86_400_000
const DATE_PARTS: Intl.DateTimeFormatOptions = { weekday: 'long', year: 'numeric', month: 'long', day: 'numeric' }
const TIME_PARTS: Intl.DateTimeFormatOptions = { ...DATE_PARTS, hour: 'numeric', minute: '2-digit' }

function dayOf(date: string): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date)
  return m ? Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])) : null
}

// A time as written, without a zone: shown as it reads (its parts taken as UTC and said in UTC).
function wallClock(local: string): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})$/.exec(local)
  return m ? Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5]), Number(m[6])) : null
}

function instant(utc: string | undefined): number | null {
  if (!utc) return null
  const at = Date.parse(utc)
  return Number.isNaN(at) ? null : at
}

function range(format: Intl.DateTimeFormat, from: number, to: number | null): string {
  return to !== null && to > from ? format.formatRange(from, to) : format.format(from)
}

export function inviteWhen(start: InviteTime | undefined, end: InviteTime | undefined, options: WhenOptions = {}): string {
  if (!start) return ''
  try {
    if (start.all_day) {
      const first = dayOf(start.date)
      if (first === null) return ''
      // The end of a whole-day event is the day after its last one.
      const after = end?.all_day ? dayOf(end.date) : null
      const last = after !== null && after - DAY_MS > first ? after - DAY_MS : null
      const format = new Intl.DateTimeFormat(options.locale, { ...DATE_PARTS, timeZone: 'UTC' })
      return `${range(format, first, last)}, all day`
    }
    const from = instant(start.utc)
    if (from !== null) {
      const to = instant(end?.utc)
      const format = new Intl.DateTimeFormat(options.locale, { ...TIME_PARTS, timeZoneName: 'short', timeZone: options.timeZone })
      return range(format, from, to)
    }
    const wall = start.local ? wallClock(start.local) : null
    if (wall === null) return ''
    const wallEnd = end && !end.all_day && !end.utc && end.local ? wallClock(end.local) : null
    const format = new Intl.DateTimeFormat(options.locale, { ...TIME_PARTS, timeZone: 'UTC' })
    const text = range(format, wall, wallEnd)
    return start.tzid ? `${text} (${start.tzid})` : text
  } catch {
    // A zone name this system does not know: say nothing rather than something wrong.
    return ''
  }
}
