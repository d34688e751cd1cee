// Dates in the user's own form, through one formatter per set of options kept for the page's
// life. A date's toLocale*String builds a new formatter on every call, and in this web view each
// one holds about 56 KiB outside the script heap until a collection that this memory does not
// bring on: every list render made two or more per row.
const formats = new Map<string, Intl.DateTimeFormat>()

export const DATE_PARTS = { year: 'numeric', month: 'numeric', day: 'numeric' } as const
export const TIME_PARTS = { hour: 'numeric', minute: 'numeric', second: 'numeric' } as const

// The date must be valid (a formatter throws where toLocale*String says "Invalid Date").
export function localDate(date: Date, options: Intl.DateTimeFormatOptions): string {
  const key = JSON.stringify(options)
  let format = formats.get(key)
  if (!format) {
    format = new Intl.DateTimeFormat(undefined, options)
    formats.set(key, format)
  }
  return format.format(date)
}
