import { IDBFactory } from 'fake-indexeddb'
import { describe, expect, it, vi } from 'vitest'
import { createMailCache, namespaceFromContextKey } from './mailCache'
import type { ContextSnapshot, MailMessage } from './mailTypes'

function setup(email: string | null = 'Me@Example.com') {
  const clock = { now: 1_000_000_000 }
  const store = new Map<string, string>()
  if (email) store.set('corvella_user_email', email)
  const factory = new IDBFactory()
  const warn = vi.fn()
  const cache = createMailCache({
    indexedDB: factory,
    localStorage: { getItem: (key) => store.get(key) ?? null },
    now: () => clock.now,
    console: { warn },
  })
  return { cache, clock, factory, warn, store }
}

const snapshot = (): ContextSnapshot => ({
  cachedAt: 0,
  profile: null,
  labels: [],
  pageSize: 25,
  currentPage: 1,
  knownLastPage: 1,
  resultSizeEstimate: 1,
  pageCache: { 1: [] },
  pageStartTokens: { 1: null },
})

const message = (over: Partial<MailMessage> = {}): MailMessage =>
  ({ id: 'm1', body_text: 'hello', body_html: '', is_preview: false, ...over }) as MailMessage

function rawKeys(factory: IDBFactory, store: string): Promise<string[]> {
  return new Promise((resolve) => {
    const open = factory.open('corvella-email-cache', 1)
    open.onsuccess = () => {
      const req = open.result.transaction(store).objectStore(store).getAllKeys()
      req.onsuccess = () => resolve((req.result as string[]).sort())
    }
  })
}

describe('namespaceFromContextKey', () => {
  it.each([
    ['folder:acct:gmail%3ABob%40X.org:inbox:pageSize:25', 'gmail:bob@x.org'],
    ['folder:acct:imap%3A%20a%40b.c%20:sent:pageSize:25', 'imap:a@b.c'],
    ['folder:acct:%3Aa%40b.c:inbox:pageSize:25', null],
    ['folder:acct:gmail%3A:inbox:pageSize:25', null],
    ['folder:acct:gmail:inbox:pageSize:25', null],
    ['folder:acct:%E0%A4%A:inbox:pageSize:25', null],
    ['folder:inbox:pageSize:25', null],
  ])('%s → %s', (key, expected) => {
    expect(namespaceFromContextKey(key)).toBe(expected)
  })
})

describe('mail cache', () => {
  it('stores contexts under the namespace keys and expires them by age', async () => {
    const { cache, clock, factory } = setup()
    await cache.setMailboxContext('folder:inbox:pageSize:25', snapshot())
    await cache.setMailboxContext('folder:acct:outlook_graph%3AA%40B.c:inbox:pageSize:25', snapshot())
    await cache.setMailboxContext('query:inbox:x:pageSize:25', snapshot(), ' custom:ns ')
    expect(await rawKeys(factory, 'mailbox_contexts')).toEqual([
      'context:custom:ns:query:inbox:x:pageSize:25',
      'context:gmail:me@example.com:folder:inbox:pageSize:25',
      'context:outlook_graph:a@b.c:folder:acct:outlook_graph%3AA%40B.c:inbox:pageSize:25',
    ])
    const stored = await cache.getMailboxContext('folder:inbox:pageSize:25')
    expect(stored?.cachedAt).toBe(clock.now)
    clock.now += 900_000
    expect(await cache.getMailboxContext('folder:inbox:pageSize:25')).not.toBeNull()
    clock.now += 1
    expect(await cache.getMailboxContext('folder:inbox:pageSize:25')).toBeNull()
    expect(await cache.getMailboxContext('folder:inbox:pageSize:25', Number.POSITIVE_INFINITY)).not.toBeNull()
  })

  it('uses the anonymous namespace without a stored address', async () => {
    const { cache, factory } = setup(null)
    await cache.setMessage(message())
    expect(await rawKeys(factory, 'messages')).toEqual(['message:gmail:anonymous:m1'])
  })

  it('clears the current user contexts and leaves inbox namespaces alone', async () => {
    const { cache, factory } = setup()
    const acct = 'folder:acct:gmail%3Aother%40x.org:inbox:pageSize:25'
    await cache.setMailboxContext('folder:inbox:pageSize:25', snapshot())
    await cache.setMailboxContext('folder:sent:pageSize:25', snapshot())
    await cache.setMailboxContext(acct, snapshot())
    await cache.clearMailboxContexts()
    expect(await rawKeys(factory, 'mailbox_contexts')).toEqual([`context:gmail:other@x.org:${acct}`])
    await cache.setMailboxContext('folder:inbox:pageSize:25', snapshot())
    await cache.clearMailboxContextsFor([acct])
    expect(await rawKeys(factory, 'mailbox_contexts')).toEqual([])
  })

  it('keeps full messages for a day, drops body-less entries and never writes previews', async () => {
    const { cache, clock, factory } = setup()
    await cache.setMessage(message())
    await cache.setMessage(message({ id: 'p', is_preview: true }))
    await cache.setMessage(message({ id: 'blank', body_text: '  ', body_html: '' }))
    expect(await rawKeys(factory, 'messages')).toEqual(['message:gmail:me@example.com:blank', 'message:gmail:me@example.com:m1'])
    expect(await cache.getMessage('blank')).toBeNull()
    expect(await rawKeys(factory, 'messages')).toEqual(['message:gmail:me@example.com:m1'])
    clock.now += 86_400_000
    expect((await cache.getMessage('m1'))?.body_text).toBe('hello')
    clock.now += 1
    expect(await cache.getMessage('m1')).toBeNull()
  })

  it('clears the current user or everything', async () => {
    const { cache, factory, store } = setup()
    await cache.setMessage(message())
    await cache.setMailboxContext('folder:inbox:pageSize:25', snapshot())
    store.set('corvella_user_email', 'second@x.org')
    await cache.setMessage(message())
    await cache.clearCurrentUserCache()
    expect(await rawKeys(factory, 'messages')).toEqual(['message:gmail:me@example.com:m1'])
    expect(await rawKeys(factory, 'mailbox_contexts')).toHaveLength(1)
    await cache.clearAllCacheData()
    expect(await rawKeys(factory, 'messages')).toEqual([])
    expect(await rawKeys(factory, 'mailbox_contexts')).toEqual([])
  })

  it('without an indexed database every call succeeds and reads answer null', async () => {
    const cache = createMailCache({ indexedDB: null, localStorage: null })
    await cache.setMailboxContext('folder:inbox:pageSize:25', snapshot())
    await cache.setMessage(message())
    await cache.clearMailboxContexts()
    await cache.clearAllCacheData()
    expect(await cache.getMailboxContext('folder:inbox:pageSize:25')).toBeNull()
    expect(await cache.getMessage('m1')).toBeNull()
  })

  it('a failed open warns once and leaves the cache absent', async () => {
    const warn = vi.fn()
    const broken = { open: () => { throw new Error('denied') } } as unknown as IDBFactory
    const cache = createMailCache({ indexedDB: broken, console: { warn } })
    expect(await cache.getMessage('m1')).toBeNull()
    await cache.setMessage(message())
    expect(warn).toHaveBeenCalledTimes(1)
    expect(warn.mock.calls[0]?.[0]).toBe('[EmailCache] Failed to open IndexedDB:')
  })
})
