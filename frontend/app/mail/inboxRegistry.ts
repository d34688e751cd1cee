// The connected inboxes and the settings hung on them, kept between runs in one
// key-value store file. Never with tokens: after a restart an inbox reopens
// through its back-end session id. Every read and write goes through one
// normaliser, so a damaged or older record comes back valid.
import { load as loadPlatformStore } from '../platform/store'
import { calendarRouteForProvider, normalizeCalendarTargetMap, normalizeInviteSourceMap } from '../calendar/targets'
import type { KeyValueFile } from './credentials'
import { ALL_INBOXES_MAILBOX_ID, type InboxAccount } from './records'

export const INBOX_REGISTRY_FILE = 'corvella_inbox_accounts.json'
export const INBOX_REGISTRY_KEY = 'registry'
export const LEGACY_INBOX_LOCAL_KEY = 'corvella_inbox_accounts'

export interface InboxRegistryRecord {
  activeAccountId: string | null
  defaultMailboxId: string | null
  defaultSendFromMailboxId: string | null
  accounts: InboxAccount[]
  calendarSyncEnabled: boolean
  calendarTargetAccountId: string | null
  calendarTargetId: string | null
  googleCalendarTargetId: string | null
  graphCalendarTargetId: string | null
  icloudCalendarTargetId: string | null
  calendarTargetsByAccount: Record<string, string>
  calendarInviteSourceAccountIdsByDestination: Record<string, string[]>
  // Older form, read once and always written empty.
  calendarInviteSourceAccountIds: string[]
}

export function emptyInboxRegistry(): InboxRegistryRecord {
  return {
    activeAccountId: null,
    defaultMailboxId: null,
    defaultSendFromMailboxId: null,
    accounts: [],
    calendarSyncEnabled: false,
    calendarTargetAccountId: null,
    calendarTargetId: null,
    googleCalendarTargetId: null,
    graphCalendarTargetId: null,
    icloudCalendarTargetId: null,
    calendarTargetsByAccount: {},
    calendarInviteSourceAccountIdsByDestination: {},
    calendarInviteSourceAccountIds: [],
  }
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function trimmedOrNull(value: unknown): string | null {
  if (typeof value !== 'string') return null
  const trimmed = value.trim()
  return trimmed === '' ? null : trimmed
}

function normalizeAccounts(value: unknown): InboxAccount[] {
  if (!Array.isArray(value)) return []
  const accounts: InboxAccount[] = []
  const seen = new Set<string>()
  for (const entry of value) {
    if (!isRecord(entry)) continue
    const { id, userEmail, provider } = entry
    if (typeof id !== 'string' || typeof userEmail !== 'string' || typeof provider !== 'string') continue
    // Every other field refers to inboxes by id, so a blank or repeated id cannot stand.
    if (id.trim() === '' || seen.has(id)) continue
    seen.add(id)
    const account: InboxAccount = {
      id,
      userEmail,
      provider,
      addedAt: typeof entry.addedAt === 'string' ? entry.addedAt : '',
      lastUsedAt: typeof entry.lastUsedAt === 'string' ? entry.lastUsedAt : '',
      displayOrder:
        typeof entry.displayOrder === 'number' && Number.isFinite(entry.displayOrder)
          ? entry.displayOrder
          : accounts.length,
    }
    if (typeof entry.sessionId === 'string') account.sessionId = entry.sessionId
    if (typeof entry.token === 'string') account.token = entry.token
    accounts.push(account)
  }
  return accounts
}

function providerCalendarId(record: Record<string, unknown>, provider: string): string | null {
  if (provider === 'gmail') return trimmedOrNull(record.googleCalendarTargetId)
  if (provider === 'outlook_graph') return trimmedOrNull(record.graphCalendarTargetId)
  if (provider === 'apple_mail' || provider === 'icloud') return trimmedOrNull(record.icloudCalendarTargetId)
  return null
}

export function normalizeInboxRegistry(value: unknown): InboxRegistryRecord {
  const raw = isRecord(value) ? value : {}
  const accounts = normalizeAccounts(raw.accounts)
  const ids = accounts.map((account) => account.id)
  const known = (id: string | null): id is string => id !== null && ids.includes(id)
  const first = ids[0] ?? null
  const calendarAccounts = accounts.filter((account) => calendarRouteForProvider(account.provider) !== null)
  const calendarIds = calendarAccounts.map((account) => account.id)

  const calendarTargetAccountId = known(trimmedOrNull(raw.calendarTargetAccountId))
    ? trimmedOrNull(raw.calendarTargetAccountId)
    : null
  const calendarTargetId = trimmedOrNull(raw.calendarTargetId)
  const calendarTargetsByAccount = normalizeCalendarTargetMap(raw.calendarTargetsByAccount, ids)

  const destination = accounts.find((account) => account.id === calendarTargetAccountId)
  if (destination) {
    const calendarId = calendarTargetId ?? providerCalendarId(raw, destination.provider)
    if (calendarId) calendarTargetsByAccount[destination.id] = calendarId
  }

  let inviteSources: Record<string, string[]> = {}
  const scope = { mailboxAccountIds: ids, calendarDestinationAccountIds: calendarIds }
  if (isRecord(raw.calendarInviteSourceAccountIdsByDestination)) {
    inviteSources = normalizeInviteSourceMap(raw.calendarInviteSourceAccountIdsByDestination, scope)
  } else if (Array.isArray(raw.calendarInviteSourceAccountIds)) {
    const olderSources = raw.calendarInviteSourceAccountIds
    const hasTarget = (id: string) => Object.hasOwn(calendarTargetsByAccount, id)
    const target =
      (calendarTargetAccountId && calendarIds.includes(calendarTargetAccountId) && hasTarget(calendarTargetAccountId)
        ? calendarTargetAccountId
        : null) ??
      calendarIds.find(hasTarget) ??
      calendarIds[0]
    if (target) inviteSources = normalizeInviteSourceMap({ [target]: olderSources }, scope)
  }

  const active = trimmedOrNull(raw.activeAccountId)
  const defaultMailbox = trimmedOrNull(raw.defaultMailboxId)
  const sendFrom = trimmedOrNull(raw.defaultSendFromMailboxId)
  return {
    activeAccountId: known(active) ? active : first,
    defaultMailboxId: defaultMailbox === ALL_INBOXES_MAILBOX_ID || known(defaultMailbox) ? defaultMailbox : first,
    defaultSendFromMailboxId: known(sendFrom) ? sendFrom : null,
    accounts,
    calendarSyncEnabled: raw.calendarSyncEnabled === true,
    calendarTargetAccountId,
    calendarTargetId,
    googleCalendarTargetId: trimmedOrNull(raw.googleCalendarTargetId),
    graphCalendarTargetId: trimmedOrNull(raw.graphCalendarTargetId),
    icloudCalendarTargetId: trimmedOrNull(raw.icloudCalendarTargetId),
    calendarTargetsByAccount,
    calendarInviteSourceAccountIdsByDestination: inviteSources,
    calendarInviteSourceAccountIds: [],
  }
}

export function withoutTokens(record: InboxRegistryRecord): InboxRegistryRecord {
  return {
    ...record,
    accounts: record.accounts.map((account) => {
      const copy = { ...account }
      delete copy.token
      return copy
    }),
  }
}

export interface InboxRegistryDeps {
  openStoreFile: (file: string, options: { defaults: Record<string, unknown>; autoSave: number }) => Promise<KeyValueFile>
  localStorage: Pick<Storage, 'removeItem'> | null
  console: Pick<Console, 'warn'>
}

// Only the error's own text: a store error could quote the value it was given.
function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error)
}

export function createInboxRegistry(deps: InboxRegistryDeps) {
  let file: Promise<KeyValueFile | null> | null = null

  function openFile(): Promise<KeyValueFile | null> {
    file ??= deps.openStoreFile(INBOX_REGISTRY_FILE, { defaults: {}, autoSave: 100 }).catch((error: unknown) => {
      deps.console.warn('[Corvella] Inbox account store unavailable:', errorText(error))
      return null
    })
    return file
  }

  function removeLegacyKey(): void {
    try {
      deps.localStorage?.removeItem(LEGACY_INBOX_LOCAL_KEY)
    } catch {
      // Storage that refuses access holds nothing to remove.
    }
  }

  async function loadInboxRegistry(): Promise<InboxRegistryRecord> {
    removeLegacyKey()
    try {
      const store = await openFile()
      if (!store) return emptyInboxRegistry()
      const stored = await store.get<unknown>(INBOX_REGISTRY_KEY)
      if (stored === undefined || stored === null) return emptyInboxRegistry()
      return withoutTokens(normalizeInboxRegistry(stored))
    } catch (error) {
      deps.console.warn('[Corvella] Failed to load inbox account registry from Velun store:', errorText(error))
      return emptyInboxRegistry()
    }
  }

  async function saveInboxRegistry(record: unknown): Promise<void> {
    const clean = withoutTokens(normalizeInboxRegistry(record))
    removeLegacyKey()
    try {
      const store = await openFile()
      if (!store) return
      await store.set(INBOX_REGISTRY_KEY, clean)
      await store.save()
    } catch (error) {
      deps.console.warn('[Corvella] Failed to save inbox account registry to Velun store:', errorText(error))
    }
  }

  async function clearInboxRegistry(): Promise<void> {
    removeLegacyKey()
    try {
      const store = await openFile()
      if (!store) return
      await store.delete(INBOX_REGISTRY_KEY)
      await store.save()
    } catch (error) {
      deps.console.warn('[Corvella] Failed to clear inbox account registry in Velun store:', errorText(error))
    }
  }

  return { loadInboxRegistry, saveInboxRegistry, clearInboxRegistry }
}

export type InboxAccountRegistry = ReturnType<typeof createInboxRegistry>

function pageLocalStorage(): Pick<Storage, 'removeItem'> | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage
  } catch {
    return null
  }
}

export const inboxAccountRegistry: InboxAccountRegistry = createInboxRegistry({
  openStoreFile: loadPlatformStore,
  localStorage: pageLocalStorage(),
  console,
})

export const { loadInboxRegistry, saveInboxRegistry, clearInboxRegistry } = inboxAccountRegistry
