// Results of attachment analyses kept in local storage, so opening the same
// attachment again costs no new analysis. A message id names a message only
// within one inbox's folder, so the key holds the inbox and the folder too:
// another inbox's message with the same id never shows this one's summary.
export const ATTACHMENT_AI_PREFIX = 'corvella-attachment-ai:v1:'

export interface CachedAttachmentResult {
  filename: string
  mimeType: string
  description: string
  summary: string
  transcript: string
  serverCacheHit: boolean
}

export interface AttachmentPlace {
  inboxId: string
  folder: string
  messageId: string
  attachmentKey: string
}

type CacheStorage = Pick<Storage, 'getItem' | 'setItem' | 'removeItem' | 'key' | 'length'>

function pageStorage(): CacheStorage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage
  } catch {
    return null
  }
}

// Each part is encoded, so a ":" inside an id cannot make two places one key.
const part = (text: string) => encodeURIComponent(text)

function inboxPrefix(inboxId: string): string {
  return `${ATTACHMENT_AI_PREFIX}${part(inboxId)}:`
}

export function attachmentCacheKey(place: AttachmentPlace): string {
  return `${inboxPrefix(place.inboxId)}${part(place.folder.toLowerCase())}:${part(place.messageId)}:${part(place.attachmentKey)}`
}

const text = (value: unknown) => (typeof value === 'string' ? value : '')

export function readCachedResult(place: AttachmentPlace, storage: CacheStorage | null = pageStorage()): CachedAttachmentResult | null {
  let raw: string | null
  try {
    raw = storage?.getItem(attachmentCacheKey(place)) ?? null
  } catch {
    return null
  }
  if (!raw) return null
  let entry: Record<string, unknown>
  try {
    entry = JSON.parse(raw) as Record<string, unknown>
  } catch {
    return null
  }
  if (!entry || typeof entry !== 'object' || entry.v !== 1) return null
  const result = {
    filename: text(entry.filename),
    mimeType: text(entry.mimeType),
    description: text(entry.description),
    summary: text(entry.summary),
    transcript: text(entry.transcript),
    serverCacheHit: entry.serverCacheHit === true,
  }
  return result.description || result.summary || result.transcript ? result : null
}

export function writeCachedResult(place: AttachmentPlace, result: CachedAttachmentResult, storage: CacheStorage | null = pageStorage()): void {
  try {
    storage?.setItem(attachmentCacheKey(place), JSON.stringify({ v: 1, ...result }))
  } catch {
    // A full or refused storage only costs a new analysis next time.
  }
}

// Every kept result, or those of one inbox: what was read out of a stranger's
// files does not stay behind once the data or the inbox leaves this device.
export function clearAttachmentResults(inboxId: string | null = null, storage: CacheStorage | null = pageStorage()): void {
  if (!storage) return
  const prefix = inboxId === null ? ATTACHMENT_AI_PREFIX : inboxPrefix(inboxId)
  try {
    const keys: string[] = []
    for (let i = 0; i < storage.length; i++) {
      const key = storage.key(i)
      if (key?.startsWith(prefix)) keys.push(key)
    }
    for (const key of keys) storage.removeItem(key)
  } catch {
    // A storage that refuses holds nothing to remove.
  }
}
