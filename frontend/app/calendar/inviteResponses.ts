// What the user answered to each invitation, kept in local storage so the card
// shows it again when the message is opened later. Small and self-pruning.
import { inviteUid } from './ics'

export const INVITE_RESPONSES_STORAGE_KEY = 'corvella_calendar_invite_responses_v1'
export const INVITE_RESPONSE_RETENTION_MS = 180 * 24 * 60 * 60 * 1000
export const INVITE_RESPONSE_LIMIT = 500

export const STORED_INVITE_STATUSES = [
  'accepted',
  'accepted-warning',
  'declined',
  'declined-warning',
  'cancelled',
  'cancelled-warning',
  'error',
] as const
export type StoredInviteStatus = (typeof STORED_INVITE_STATUSES)[number]
export type InviteStatus = StoredInviteStatus | 'idle' | 'accepting' | 'declining' | 'cancelling'

export interface InviteResponseState {
  status: InviteStatus
  message: string
  eventId?: string | null
  icalUid?: string | null
  addedToCalendar?: boolean
}

export interface StoredInviteResponse {
  status: StoredInviteStatus
  message: string
  eventId?: string
  icalUid?: string
  addedToCalendar?: boolean
}

interface InviteResponseEntry extends StoredInviteResponse {
  updatedAt: number
}

type Log = Record<string, InviteResponseEntry>

export interface InviteResponseStorage {
  getItem(key: string): string | null
  setItem(key: string, value: string): void
  removeItem?(key: string): void
}

export interface InviteResponseDeps {
  storage: () => InviteResponseStorage | null
  now: () => number
}

function pageStorage(): InviteResponseStorage | null {
  try {
    return typeof window === 'undefined' ? null : window.localStorage
  } catch {
    return null
  }
}

const defaults: InviteResponseDeps = { storage: pageStorage, now: () => Date.now() }

const part = (value: string | null | undefined, empty: string) => String(value ?? '').trim() || empty

export function inviteResponseKey(inboxId: string | null | undefined, messageId: string | null | undefined, inviteKey: string | null | undefined): string {
  return `${part(inboxId, 'unknown')}:${part(messageId, 'unknown')}:${part(inviteKey, 'invite')}`
}

// 64-bit FNV-1a over the UTF-8 bytes, as hex.
function textHash(text: string): string {
  let hash = 0xcbf29ce484222325n
  for (const byte of new TextEncoder().encode(text)) {
    hash ^= BigInt(byte)
    hash = (hash * 0x100000001b3n) & 0xffffffffffffffffn
  }
  return hash.toString(16).padStart(16, '0')
}

// The UID names the event; without one, the whole text does. Its opening
// characters would not: they are the same calendar header in most invitations.
export function invitationKey(icsText: string | null | undefined): string {
  const uid = inviteUid(icsText)
  return uid || `ics-${textHash(String(icsText ?? ''))}`
}

function isStoredStatus(value: unknown): value is StoredInviteStatus {
  return typeof value === 'string' && (STORED_INVITE_STATUSES as readonly string[]).includes(value)
}

function cleanEntry(value: unknown): InviteResponseEntry | null {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return null
  const raw = value as Record<string, unknown>
  if (!isStoredStatus(raw.status)) return null
  const message = typeof raw.message === 'string' ? raw.message.trim() : ''
  if (!message) return null
  if (typeof raw.updatedAt !== 'number' || !Number.isFinite(raw.updatedAt) || raw.updatedAt <= 0) return null
  const entry: InviteResponseEntry = { status: raw.status, message, updatedAt: raw.updatedAt }
  if (typeof raw.eventId === 'string' && raw.eventId.trim()) entry.eventId = raw.eventId.trim()
  if (typeof raw.icalUid === 'string' && raw.icalUid.trim()) entry.icalUid = raw.icalUid.trim()
  if (typeof raw.addedToCalendar === 'boolean') entry.addedToCalendar = raw.addedToCalendar
  return entry
}

function prune(log: Log, now: number): Log {
  const kept = Object.entries(log)
    .filter(([, entry]) => now - entry.updatedAt <= INVITE_RESPONSE_RETENTION_MS)
    .sort(([, a], [, b]) => b.updatedAt - a.updatedAt)
    .slice(0, INVITE_RESPONSE_LIMIT)
  return Object.fromEntries(kept)
}

export function createInviteResponseLog(overrides: Partial<InviteResponseDeps> = {}) {
  const deps = { ...defaults, ...overrides }

  function readLog(): Log {
    let text: string | null
    try {
      text = deps.storage()?.getItem(INVITE_RESPONSES_STORAGE_KEY) ?? null
    } catch {
      return {}
    }
    if (!text) return {}
    let parsed: unknown
    try {
      parsed = JSON.parse(text)
    } catch {
      return {}
    }
    if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) return {}
    const log: Log = {}
    for (const [key, value] of Object.entries(parsed)) {
      const entry = cleanEntry(value)
      if (entry) log[key] = entry
    }
    return prune(log, deps.now())
  }

  function writeLog(log: Log): void {
    try {
      deps.storage()?.setItem(INVITE_RESPONSES_STORAGE_KEY, JSON.stringify(prune(log, deps.now())))
    } catch {
      // A full or missing storage loses this answer; the card shows it until the reader closes.
    }
  }

  function readInviteResponse(key: string): StoredInviteResponse | null {
    const entry = readLog()[key]
    if (!entry) return null
    const rest: StoredInviteResponse & { updatedAt?: number } = { ...entry }
    delete rest.updatedAt
    return rest
  }

  function recordInviteResponse(key: string, state: InviteResponseState): void {
    if (!isStoredStatus(state.status)) return
    const log = readLog()
    const entry = cleanEntry({ ...state, updatedAt: deps.now() })
    if (!entry) return
    log[key] = entry
    writeLog(log)
  }

  function clearInviteResponses(): void {
    try {
      deps.storage()?.removeItem?.(INVITE_RESPONSES_STORAGE_KEY)
    } catch {
      // Nothing stored can be read back either.
    }
  }

  return { readInviteResponse, recordInviteResponse, clearInviteResponses }
}

const pageLog = createInviteResponseLog()
export const readInviteResponse = pageLog.readInviteResponse
export const recordInviteResponse = pageLog.recordInviteResponse
export const clearInviteResponses = pageLog.clearInviteResponses
