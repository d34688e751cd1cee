// Birthdays are optional and kept as "YYYY-MM-DD". The forms type them in three
// fields (month, day, year); these helpers move between the two forms and judge
// a date typed by hand.

export interface BirthdayFields {
  month: string
  day: string
  year: string
}

export const GENDER_CHOICES = ['Woman', 'Man', 'Prefer not to say'] as const
export const GENDER_PLACEHOLDER = 'Select gender'
export const BIRTHDAY_HINT =
  'Enter birthday as month, day, and year. After two digits in month or day, focus moves to the next field automatically.'
export const INVALID_BIRTHDAY = 'Enter a valid birthday.'

const STORED_FORM = /^(\d{4})-(\d{2})-(\d{2})$/
const DAY_MS = 86_400_000

export function keepDigits(text: string, n: number): string {
  return String(text ?? '').replace(/\D+/g, '').slice(0, Math.max(0, n))
}

export function composeBirthday({ month, day, year }: BirthdayFields): string {
  const m = keepDigits(month, 2)
  const d = keepDigits(day, 2)
  const y = keepDigits(year, 4)
  if (m.length !== 2 || d.length !== 2 || y.length !== 4) return ''
  return `${y}-${m}-${d}`
}

export function splitBirthday(text: string | null | undefined): BirthdayFields {
  const match = STORED_FORM.exec(String(text ?? '').trim())
  if (!match) return { month: '', day: '', year: '' }
  return { year: match[1]!, month: match[2]!, day: match[3]! }
}

export function birthdayFieldsBlank(fields: BirthdayFields): boolean {
  return !fields.month.trim() && !fields.day.trim() && !fields.year.trim()
}

// The UTC day number of a calendar date, or null when the numbers overflow
// (31 April, 29 February of a common year).
function utcDay(year: number, month: number, day: number): number | null {
  const date = new Date(Date.UTC(year, month - 1, day))
  // Date.UTC maps years 0-99 to 1900-1999; set the year again to keep it.
  date.setUTCFullYear(year)
  if (date.getUTCFullYear() !== year || date.getUTCMonth() !== month - 1 || date.getUTCDate() !== day) return null
  return Math.floor(date.getTime() / DAY_MS)
}

// The same calendar day `years` earlier; 29 February falls back to the 28th in
// a common year rather than running into March.
function yearsBefore(today: { year: number; month: number; day: number }, years: number): number {
  const year = today.year - years
  const lastOfMonth = new Date(Date.UTC(2000, today.month, 0)).getUTCDate()
  const february = today.month === 2 && utcDay(year, 2, 29) === null
  const day = Math.min(today.day, february ? 28 : lastOfMonth)
  return utcDay(year, today.month, day)!
}

export function isValidBirthday(text: string | null | undefined, now: Date = new Date()): boolean {
  const match = STORED_FORM.exec(String(text ?? '').trim())
  if (!match) return false
  const year = Number(match[1])
  const day = utcDay(year, Number(match[2]), Number(match[3]))
  if (day === null || year < 1900) return false
  // Today is the user's calendar day.
  const today = { year: now.getFullYear(), month: now.getMonth() + 1, day: now.getDate() }
  return day >= yearsBefore(today, 120) && day <= yearsBefore(today, 5)
}
