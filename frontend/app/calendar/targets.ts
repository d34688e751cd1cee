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

// ---------------------------------------------------------------- choosing a calendar

export interface CalendarLocalState {
  calendarSyncEnabled: boolean
  calendarTargetAccountId: string | null
  calendarTargetId: string | null
  googleCalendarTargetId: string | null
  graphCalendarTargetId: string | null
  icloudCalendarTargetId: string | null
  calendarTargetsByAccount: CalendarTargetMap
  calendarInviteSourceAccountIdsByDestination: InviteSourceMap
}

export interface CalendarAccount {
  id: string
  provider: string
  userEmail?: string
}

export interface CalendarDestination<A extends CalendarAccount = CalendarAccount> {
  accountId: string | null
  account: A | null
  calendarId: string | null
}

function trimmedOrNull(value: unknown): string | null {
  if (typeof value !== 'string') return null
  const text = value.trim()
  return text === '' ? null : text
}

function familyCalendarId(state: Partial<CalendarLocalState>, provider: string | null | undefined): string | null {
  if (provider === 'gmail') return trimmedOrNull(state.googleCalendarTargetId)
  if (provider === 'outlook_graph') return trimmedOrNull(state.graphCalendarTargetId)
  if (provider === 'apple_mail' || provider === 'icloud') return trimmedOrNull(state.icloudCalendarTargetId)
  return null
}

export interface CalendarTargetInput extends Partial<CalendarLocalState> {
  accountId?: string | null
  provider?: string | null
}

export function resolveCalendarTargetId(input: CalendarTargetInput): string | null {
  const accountId = trimmedOrNull(input.accountId)
  const map = normalizeCalendarTargetMap(input.calendarTargetsByAccount)
  if (accountId && Object.hasOwn(map, accountId)) return map[accountId]!
  const destination = trimmedOrNull(input.calendarTargetAccountId)
  const target = trimmedOrNull(input.calendarTargetId)
  if (accountId) {
    if (destination === accountId && target) return target
  } else if (target) {
    return target
  }
  if (!accountId || destination === accountId) return familyCalendarId(input, input.provider)
  return null
}

export interface CalendarDestinationInput<A extends CalendarAccount> extends Partial<CalendarLocalState> {
  accounts: readonly A[]
  preferredAccountId?: string | null
}

export function resolveCalendarDestination<A extends CalendarAccount>(input: CalendarDestinationInput<A>): CalendarDestination<A> {
  const candidates = input.accounts.filter((account) => supportsCalendar(account.provider))
  const ids = new Set(candidates.map((account) => account.id))
  const preferred = trimmedOrNull(input.preferredAccountId)
  const configured = trimmedOrNull(input.calendarTargetAccountId)
  const accountId =
    (configured && ids.has(configured) ? configured : null) ?? (preferred && ids.has(preferred) ? preferred : null) ?? candidates[0]?.id ?? null
  const account = candidates.find((candidate) => candidate.id === accountId) ?? null
  const calendarId =
    trimmedOrNull(input.calendarTargetId) ?? resolveCalendarTargetId({ ...input, accountId, provider: account?.provider ?? null })
  return { accountId, account, calendarId }
}

export function isInviteSourceAllowed(map: unknown, sourceId: string | null | undefined, destinationId: string | null | undefined): boolean {
  const source = trimmedOrNull(sourceId)
  const destination = trimmedOrNull(destinationId)
  if (!source || !destination) return false
  const list = isPlainObject(map) ? map[destination] : undefined
  if (!Array.isArray(list) || list.length === 0) return true
  return list.some((entry) => typeof entry === 'string' && entry.trim() === source)
}

function uniqueTrimmed(ids: readonly unknown[]): string[] {
  const out: string[] = []
  for (const id of ids) {
    if (typeof id !== 'string') continue
    const text = id.trim()
    if (text && !out.includes(text)) out.push(text)
  }
  return out
}

export function toggleInviteSource(
  map: unknown,
  destinationId: string | null | undefined,
  sourceId: string | null | undefined,
  allAccountIds: readonly string[],
): InviteSourceMap {
  const copy: InviteSourceMap = {}
  if (isPlainObject(map)) {
    for (const [key, list] of Object.entries(map)) if (Array.isArray(list)) copy[key] = [...(list as string[])]
  }
  const destination = trimmedOrNull(destinationId)
  const source = trimmedOrNull(sourceId)
  const all = uniqueTrimmed(allAccountIds)
  if (!destination || !source || !all.includes(source)) return copy
  const current = copy[destination]
  const list = uniqueTrimmed(Array.isArray(current) && current.length > 0 ? current : all)
  const at = list.indexOf(source)
  if (at >= 0) list.splice(at, 1)
  else list.push(source)
  if (list.length > 0) copy[destination] = list
  else delete copy[destination]
  return copy
}

export function setCalendarTargetForAccount(map: unknown, accountId: string | null | undefined, calendarId: string | null | undefined): CalendarTargetMap {
  const result = normalizeCalendarTargetMap(map)
  const id = trimmedOrNull(accountId)
  if (!id) return result
  const calendar = trimmedOrNull(calendarId)
  if (calendar) result[id] = calendar
  else delete result[id]
  return result
}

export function orderCalendarCandidates(
  accounts: readonly { id: string }[],
  { preferredAccountId = null, configuredAccountId = null }: { preferredAccountId?: string | null; configuredAccountId?: string | null } = {},
): string[] {
  return uniqueTrimmed([preferredAccountId, configuredAccountId, ...accounts.map((account) => account.id)])
}

export interface ListedCalendar {
  id: string
  primary?: boolean
  summary?: string
  [field: string]: unknown
}

export function pickPrimaryCalendar(calendars: unknown): ListedCalendar | null {
  if (!Array.isArray(calendars)) return null
  const usable = calendars.filter(
    (entry): entry is ListedCalendar => isPlainObject(entry) && typeof entry.id === 'string' && entry.id.trim() !== '',
  )
  return usable.find((entry) => entry.primary === true) ?? usable[0] ?? null
}

// ---------------------------------------------------------------- the shared record

export interface SharedCalendarSettingsRecord {
  version: 1
  enabled: boolean
  destinationMailboxKey: string | null
  calendarTargetsByMailboxKey: Record<string, string>
  inviteSourceMailboxKeysByDestination: Record<string, string[]>
  updatedAt: string | null
}

export function mailboxKey(account: { provider: string; userEmail?: string }): string {
  return `${String(account.provider ?? '').trim().toLowerCase()}:${String(account.userEmail ?? '').trim().toLowerCase()}`
}

export function normalizeMailboxKey(value: unknown): string | null {
  if (typeof value !== 'string') return null
  const text = value.trim().toLowerCase()
  if (!text.includes(':')) return null
  const [provider = '', address = ''] = text.split(':')
  if (!provider.trim() || !address.trim()) return null
  return `${provider.trim()}:${address.trim()}`
}

export function normalizeSharedCalendarSettings(value: unknown): SharedCalendarSettingsRecord {
  const raw = isPlainObject(value) ? value : {}
  const targets: Record<string, string> = {}
  if (isPlainObject(raw.calendarTargetsByMailboxKey)) {
    for (const [key, calendar] of Object.entries(raw.calendarTargetsByMailboxKey)) {
      const normal = normalizeMailboxKey(key)
      const id = trimmedOrNull(calendar)
      if (normal && id) targets[normal] = id
    }
  }
  const sources: Record<string, string[]> = {}
  if (isPlainObject(raw.inviteSourceMailboxKeysByDestination)) {
    for (const [key, list] of Object.entries(raw.inviteSourceMailboxKeysByDestination)) {
      const normal = normalizeMailboxKey(key)
      if (!normal || !Array.isArray(list)) continue
      const kept = uniqueTrimmed(list.map((entry) => normalizeMailboxKey(entry)))
      if (kept.length > 0) sources[normal] = kept
    }
  }
  return {
    version: 1,
    enabled: raw.enabled === true,
    destinationMailboxKey: normalizeMailboxKey(raw.destinationMailboxKey),
    calendarTargetsByMailboxKey: targets,
    inviteSourceMailboxKeysByDestination: sources,
    updatedAt: trimmedOrNull(raw.updatedAt),
  }
}

export function sharedCalendarSettingsFromOnboarding(onboarding: unknown): SharedCalendarSettingsRecord {
  return normalizeSharedCalendarSettings(isPlainObject(onboarding) ? onboarding.sharedCalendarSettings : null)
}

export function hasSharedCalendarSettings(record: SharedCalendarSettingsRecord): boolean {
  return (
    record.updatedAt !== null ||
    record.enabled ||
    record.destinationMailboxKey !== null ||
    Object.keys(record.calendarTargetsByMailboxKey).length > 0 ||
    Object.keys(record.inviteSourceMailboxKeysByDestination).length > 0
  )
}

function sortedEntries<T>(map: Record<string, T>, each: (value: T) => T = (value) => value): Record<string, T> {
  const out: Record<string, T> = {}
  for (const key of Object.keys(map).sort()) out[key] = each(map[key]!)
  return out
}

export function sharedCalendarSettingsFingerprint(record: SharedCalendarSettingsRecord): string {
  return JSON.stringify({
    version: 1,
    enabled: record.enabled,
    destinationMailboxKey: record.destinationMailboxKey,
    calendarTargetsByMailboxKey: sortedEntries(record.calendarTargetsByMailboxKey),
    inviteSourceMailboxKeysByDestination: sortedEntries(record.inviteSourceMailboxKeysByDestination, (list) => [...list].sort()),
    updatedAt: record.updatedAt,
  })
}

export function sharedCalendarSettingsFromLocal(
  local: CalendarLocalState,
  accounts: readonly CalendarAccount[],
  previous: unknown,
): SharedCalendarSettingsRecord {
  const before = normalizeSharedCalendarSettings(previous)
  const calendarAccounts = accounts.filter((account) => supportsCalendar(account.provider))
  const targets = { ...before.calendarTargetsByMailboxKey }
  for (const account of calendarAccounts) {
    const id = resolveCalendarTargetId({ ...local, accountId: account.id, provider: account.provider })
    const key = mailboxKey(account)
    if (id) targets[key] = id
    else delete targets[key]
  }
  const configured = trimmedOrNull(local.calendarTargetAccountId)
  const named = configured ? accounts.find((account) => account.id === configured) : undefined
  let destination: string | null
  if (named) destination = mailboxKey(named)
  else if (configured) destination = before.destinationMailboxKey
  else if (calendarAccounts.length > 0) destination = null
  else destination = before.destinationMailboxKey

  const localSources = normalizeInviteSourceMap(local.calendarInviteSourceAccountIdsByDestination, {
    mailboxAccountIds: accounts.map((account) => account.id),
    calendarDestinationAccountIds: calendarAccounts.map((account) => account.id),
  })
  const sources = { ...before.inviteSourceMailboxKeysByDestination }
  for (const account of calendarAccounts) {
    const key = mailboxKey(account)
    const list = localSources[account.id]
    if (!list) {
      delete sources[key]
      continue
    }
    const keys = uniqueTrimmed(
      list.map((id) => accounts.find((each) => each.id === id)).filter((each): each is CalendarAccount => !!each).map(mailboxKey),
    )
    if (keys.length > 0) sources[key] = keys
    else delete sources[key]
  }
  return normalizeSharedCalendarSettings({
    version: 1,
    enabled: local.calendarSyncEnabled === true,
    destinationMailboxKey: destination,
    calendarTargetsByMailboxKey: targets,
    inviteSourceMailboxKeysByDestination: sources,
    updatedAt: before.updatedAt,
  })
}

export function applySharedCalendarSettings<S extends CalendarLocalState>(local: S, accounts: readonly CalendarAccount[], record: unknown): S {
  const shared = normalizeSharedCalendarSettings(record)
  const byKey = new Map(accounts.map((account) => [mailboxKey(account), account] as const))
  const calendarAccounts = accounts.filter((account) => supportsCalendar(account.provider))
  const targets: CalendarTargetMap = {}
  for (const account of calendarAccounts) {
    const id = shared.calendarTargetsByMailboxKey[mailboxKey(account)]
    if (id) targets[account.id] = id
  }
  const destination = calendarAccounts.find((account) => mailboxKey(account) === shared.destinationMailboxKey) ?? null
  const sources: InviteSourceMap = {}
  for (const account of calendarAccounts) {
    const list = shared.inviteSourceMailboxKeysByDestination[mailboxKey(account)]
    if (!list || list.length === 0) continue
    const ids = uniqueTrimmed(list.map((key) => byKey.get(key)?.id))
    if (ids.length > 0) sources[account.id] = ids
  }
  const family: Record<'google' | 'graph' | 'icloud', string | null> = { google: null, graph: null, icloud: null }
  for (const account of calendarAccounts) {
    const id = targets[account.id]
    if (!id) continue
    const slot = account.provider === 'gmail' ? 'google' : account.provider === 'outlook_graph' ? 'graph' : 'icloud'
    if (account.id === destination?.id || family[slot] === null) family[slot] = id
  }
  return {
    ...local,
    calendarTargetsByAccount: targets,
    calendarInviteSourceAccountIdsByDestination: sources,
    calendarTargetAccountId: destination?.id ?? null,
    calendarTargetId: destination ? (targets[destination.id] ?? null) : null,
    googleCalendarTargetId: family.google,
    graphCalendarTargetId: family.graph,
    icloudCalendarTargetId: family.icloud,
    calendarSyncEnabled: shared.enabled,
  }
}
