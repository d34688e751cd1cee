// Mailbox views and full messages kept in the web view's indexed database.
// The cache is only a speed-up: every failure is logged and read as "nothing".
import type { CachedMessage, ContextSnapshot } from './mailTypes'

export const CACHE_DB_NAME = 'corvella-email-cache'
export const CACHE_DB_VERSION = 1
export const CONTEXT_STORE = 'mailbox_contexts'
export const MESSAGE_STORE = 'messages'
export const MAX_CONTEXT_AGE_MS = 900_000
export const MAX_MESSAGE_AGE_MS = 86_400_000
export const USER_EMAIL_KEY = 'corvella_user_email'

type StoreName = typeof CONTEXT_STORE | typeof MESSAGE_STORE

export interface MailCacheDeps {
  indexedDB?: IDBFactory | null
  localStorage?: Pick<Storage, 'getItem'> | null
  now?: () => number
  console?: Pick<Console, 'warn'>
}

interface MessageEntry {
  cachedAt: number
  message: CachedMessage
}

function joinNamespace(provider: string, address: string): string {
  return `${provider.trim()}:${address.trim().toLowerCase()}`
}

// "folder:acct:<encoded inbox id>:<folder>..." names its own inbox.
export function namespaceFromContextKey(contextKey: string): string | null {
  const prefix = 'folder:acct:'
  if (!contextKey.startsWith(prefix)) return null
  const rest = contextKey.slice(prefix.length)
  const end = rest.indexOf(':')
  const encoded = end < 0 ? rest : rest.slice(0, end)
  let inboxId: string
  try {
    inboxId = decodeURIComponent(encoded)
  } catch {
    return null
  }
  const split = inboxId.indexOf(':')
  if (split <= 0) return null
  const provider = inboxId.slice(0, split)
  const address = inboxId.slice(split + 1)
  if (!provider.trim() || !address.trim()) return null
  return joinNamespace(provider, address)
}

function hasBody(message: CachedMessage | null | undefined): boolean {
  return Boolean(message && ((message.body_text ?? '').trim() || (message.body_html ?? '').trim()))
}

function done(tx: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve()
    tx.onerror = () => reject(tx.error)
    tx.onabort = () => reject(tx.error ?? new Error('transaction aborted'))
  })
}

function result<T>(request: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result)
    request.onerror = () => reject(request.error)
  })
}

function defaultFactory(): IDBFactory | null {
  return typeof indexedDB === 'undefined' ? null : indexedDB
}

function defaultStorage(): Pick<Storage, 'getItem'> | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage
  } catch {
    return null
  }
}

export function createMailCache(deps: MailCacheDeps = {}) {
  const now = deps.now ?? Date.now
  const log = deps.console ?? console
  let opening: Promise<IDBDatabase | null> | null = null

  function factory(): IDBFactory | null {
    return deps.indexedDB === undefined ? defaultFactory() : deps.indexedDB
  }

  function currentUserNamespace(): string {
    const storage = deps.localStorage === undefined ? defaultStorage() : deps.localStorage
    let email: string
    try {
      email = storage?.getItem(USER_EMAIL_KEY)?.trim().toLowerCase() ?? ''
    } catch {
      email = ''
    }
    return joinNamespace('gmail', email || 'anonymous')
  }

  function namespaceFor(contextKey: string, explicit?: string | null): string | null {
    if (explicit && explicit.trim()) return explicit.trim()
    if (contextKey.startsWith('folder:acct:')) return namespaceFromContextKey(contextKey)
    return currentUserNamespace()
  }

  function contextEntryKey(contextKey: string, namespace?: string | null): string | null {
    const ns = namespaceFor(contextKey, namespace)
    return ns ? `context:${ns}:${contextKey}` : null
  }

  // Opened once per page load; a failed open leaves the cache absent.
  function open(): Promise<IDBDatabase | null> {
    if (opening) return opening
    const idb = factory()
    if (!idb) {
      opening = Promise.resolve(null)
      return opening
    }
    opening = new Promise<IDBDatabase | null>((resolve) => {
      try {
        const request = idb.open(CACHE_DB_NAME, CACHE_DB_VERSION)
        request.onupgradeneeded = () => {
          const db = request.result
          for (const name of [CONTEXT_STORE, MESSAGE_STORE]) {
            if (!db.objectStoreNames.contains(name)) db.createObjectStore(name)
          }
        }
        request.onsuccess = () => resolve(request.result)
        request.onerror = () => {
          log.warn('[EmailCache] Failed to open IndexedDB:', request.error)
          resolve(null)
        }
      } catch (error) {
        log.warn('[EmailCache] Failed to open IndexedDB:', error)
        resolve(null)
      }
    })
    return opening
  }

  async function read<T>(store: StoreName, key: string): Promise<T | null> {
    try {
      const db = await open()
      if (!db) return null
      const tx = db.transaction(store, 'readonly')
      const value = await result(tx.objectStore(store).get(key))
      return (value as T | undefined) ?? null
    } catch {
      log.warn(`[EmailCache] Failed to read ${store}:${key}`)
      return null
    }
  }

  async function write(store: StoreName, key: string, value: unknown): Promise<void> {
    try {
      const db = await open()
      if (!db) return
      const tx = db.transaction(store, 'readwrite')
      tx.objectStore(store).put(value, key)
      await done(tx)
    } catch {
      log.warn(`[EmailCache] Failed to write ${store} ${key}`)
    }
  }

  async function remove(store: StoreName, key: string): Promise<void> {
    try {
      const db = await open()
      if (!db) return
      const tx = db.transaction(store, 'readwrite')
      tx.objectStore(store).delete(key)
      await done(tx)
    } catch {
      log.warn(`[EmailCache] Failed to delete ${store} ${key}`)
    }
  }

  async function removePrefix(store: StoreName, prefix: string): Promise<void> {
    try {
      const db = await open()
      if (!db) return
      const tx = db.transaction(store, 'readwrite')
      const cursorRequest = tx.objectStore(store).openCursor()
      cursorRequest.onsuccess = () => {
        const cursor = cursorRequest.result
        if (!cursor) return
        if (String(cursor.key).startsWith(prefix)) cursor.delete()
        cursor.continue()
      }
      await done(tx)
    } catch {
      log.warn(`[EmailCache] Failed to delete prefix ${prefix} in ${store}`)
    }
  }

  async function getMailboxContext(
    contextKey: string,
    maxAgeMs: number = MAX_CONTEXT_AGE_MS,
    namespace?: string | null,
  ): Promise<ContextSnapshot | null> {
    const key = contextEntryKey(contextKey, namespace)
    if (!key) return null
    const entry = await read<ContextSnapshot>(CONTEXT_STORE, key)
    if (!entry) return null
    if (now() - (entry.cachedAt ?? 0) > maxAgeMs) return null
    return entry
  }

  async function setMailboxContext(
    contextKey: string,
    snapshot: ContextSnapshot,
    namespace?: string | null,
  ): Promise<void> {
    const key = contextEntryKey(contextKey, namespace)
    if (!key) return
    // Structured clone in put() copies; cachedAt marks the moment of writing.
    await write(CONTEXT_STORE, key, { ...snapshot, cachedAt: now() })
  }

  async function deleteMailboxContext(contextKey: string, namespace?: string | null): Promise<void> {
    const key = contextEntryKey(contextKey, namespace)
    if (key) await remove(CONTEXT_STORE, key)
  }

  async function clearMailboxContexts(): Promise<void> {
    await removePrefix(CONTEXT_STORE, `context:${currentUserNamespace()}:`)
  }

  // Every namespace the given context keys live in, plus the current user's,
  // so an action's clearing reaches the "acct:" entries too.
  async function clearMailboxContextsFor(contextKeys: Iterable<string>): Promise<void> {
    const namespaces = new Set<string>([currentUserNamespace()])
    for (const contextKey of contextKeys) {
      const ns = namespaceFor(contextKey)
      if (ns) namespaces.add(ns)
    }
    for (const ns of namespaces) await removePrefix(CONTEXT_STORE, `context:${ns}:`)
  }

  async function getMessage(messageId: string, maxAgeMs: number = MAX_MESSAGE_AGE_MS): Promise<CachedMessage | null> {
    const key = `message:${currentUserNamespace()}:${messageId}`
    const entry = await read<MessageEntry>(MESSAGE_STORE, key)
    if (!entry || now() - (entry.cachedAt ?? 0) > maxAgeMs) return null
    if (hasBody(entry.message)) return entry.message
    await remove(MESSAGE_STORE, key)
    return null
  }

  async function setMessage(message: CachedMessage): Promise<void> {
    if (!message || message.is_preview === true) return
    const entry: MessageEntry = { cachedAt: now(), message }
    await write(MESSAGE_STORE, `message:${currentUserNamespace()}:${message.id}`, entry)
  }

  async function clearCurrentUserCache(): Promise<void> {
    const ns = currentUserNamespace()
    await removePrefix(CONTEXT_STORE, `context:${ns}:`)
    await removePrefix(MESSAGE_STORE, `message:${ns}:`)
  }

  async function clearAllCacheData(): Promise<void> {
    try {
      const db = await open()
      if (!db) return
      const tx = db.transaction([CONTEXT_STORE, MESSAGE_STORE], 'readwrite')
      tx.objectStore(CONTEXT_STORE).clear()
      tx.objectStore(MESSAGE_STORE).clear()
      await done(tx)
    } catch {
      log.warn('[EmailCache] Failed to clear all cached mailbox data')
    }
  }

  return {
    maxContextAgeMs: MAX_CONTEXT_AGE_MS,
    getMailboxContext,
    setMailboxContext,
    deleteMailboxContext,
    clearMailboxContexts,
    clearMailboxContextsFor,
    getMessage,
    setMessage,
    clearCurrentUserCache,
    clearAllCacheData,
  }
}

export type MailCache = ReturnType<typeof createMailCache>

export const mailCache: MailCache = createMailCache()
