// Which inboxes can hold a calendar, and the cleaning of the per-inbox calendar
// maps. Pure functions: they return new values and never touch their arguments.

const CALENDAR_ROUTES: Record<string, string> = {
  gmail: '/gmail',
  outlook_graph: '/graph',
  apple_mail: '/apple',
  icloud: '/imap',
}

export function calendarRouteForProvider(provider: string | null | undefined): string | null {
  if (typeof provider !== 'string') return null
  return Object.hasOwn(CALENDAR_ROUTES, provider) ? CALENDAR_ROUTES[provider]! : null
}

export function supportsCalendar(provider: string | null | undefined): boolean {
  return calendarRouteForProvider(provider) !== null
}

export type CalendarTargetMap = Record<string, string>
export type InviteSourceMap = Record<string, string[]>

// Stored records come from JSON, so anything else (arrays, class instances) is damage.
function isPlainObject(value: unknown): value is Record<string, unknown> {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return false
  const proto = Object.getPrototypeOf(value)
  return proto === Object.prototype || proto === null
}

export function normalizeCalendarTargetMap(map: unknown, allowedAccountIds?: readonly string[]): CalendarTargetMap {
  const result: CalendarTargetMap = {}
  if (!isPlainObject(map)) return result
  const allowed = allowedAccountIds ? new Set(allowedAccountIds) : null
  for (const [accountId, calendarId] of Object.entries(map)) {
    if (accountId === '' || (allowed && !allowed.has(accountId))) continue
    if (typeof calendarId !== 'string' || calendarId.trim() === '') continue
    result[accountId] = calendarId.trim()
  }
  return result
}

export interface InviteSourceScope {
  mailboxAccountIds: readonly string[]
  calendarDestinationAccountIds: readonly string[]
}

export function normalizeInviteSourceMap(map: unknown, scope: InviteSourceScope): InviteSourceMap {
  const result: InviteSourceMap = {}
  if (!isPlainObject(map)) return result
  const sources = new Set(scope.mailboxAccountIds.map((id) => id.trim()))
  const destinations = new Set(scope.calendarDestinationAccountIds.map((id) => id.trim()))
  for (const [rawDestination, list] of Object.entries(map)) {
    const destination = rawDestination.trim()
    if (!destinations.has(destination) || !Array.isArray(list)) continue
    // Two keys that differ only in blanks are one destination.
    const kept = result[destination] ?? []
    for (const entry of list) {
      if (typeof entry !== 'string') continue
      const source = entry.trim()
      if (sources.has(source) && !kept.includes(source)) kept.push(source)
    }
    if (kept.length > 0) result[destination] = kept
  }
  return result
}
