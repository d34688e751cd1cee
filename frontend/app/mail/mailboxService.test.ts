import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { computed } from 'vue'
import {
  contextKey,
  hydrationKey,
  mergeMessage,
  normalizeMessage,
  pageKey,
  providerRoute,
  reprefixFolder,
} from './mailboxService'
import { setupService } from './mailboxTestBackend'

const ACCT = `acct:${encodeURIComponent('gmail:me@x.org')}`

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
})
afterEach(() => {
  vi.useRealTimers()
})

// Lets background work run: the database answers on real ticks, pauses on fake ones.
async function settle(rounds = 200) {
  for (let i = 0; i < rounds; i++) {
    await new Promise((resolve) => setImmediate(resolve))
    await vi.advanceTimersByTimeAsync(250)
  }
}

const tokensOf = (paths: string[]) =>
  paths.filter((p) => p.includes('max_results')).map((p) => new URL(p, 'http://x').searchParams.get('page_token'))

describe('keys and forms', () => {
  it.each([
    [{ type: 'folder', folder: 'inbox', maxResults: 25 }, 'folder:inbox:pageSize:25'],
    [{ type: 'folder', folder: 'all:sent', maxResults: 50 }, 'folder:all:sent:pageSize:50'],
    [{ type: 'folder', folder: `${ACCT}:trash`, maxResults: 25 }, `folder:${ACCT}:trash:pageSize:25`],
    [{ type: 'query', folder: `${ACCT}:inbox`, query: 'q x', maxResults: 25 }, 'query:inbox:q x:pageSize:25'],
    [{ type: 'query', folder: '', query: 'q', maxResults: 25 }, 'query:all:q:pageSize:25'],
  ] as const)('context key of %o', (context, key) => {
    expect(contextKey(context)).toBe(key)
  })

  it('page and hydration keys extend the context key', () => {
    expect(pageKey('folder:inbox:pageSize:25', 3)).toBe('folder:inbox:pageSize:25:page:3')
    expect(hydrationKey('folder:inbox:pageSize:25', 6, 10)).toBe('folder:inbox:pageSize:25:hydrate:6-10')
  })

  it.each([
    ['sent', 'inbox', 'sent'],
    ['sent', 'all:inbox', 'all:sent'],
    ['all:sent', `${ACCT}:inbox`, `${ACCT}:sent`],
  ])('re-prefixes %s in the form of %s', (id, form, expected) => {
    expect(reprefixFolder(id, form)).toBe(expected)
  })

  it.each([
    ['gmail', '/gmail'],
    ['outlook_graph', '/graph'],
    ['apple_mail', '/apple'],
    ['icloud', '/imap'],
    ['fastmail', '/imap'],
  ])('provider %s uses %s', (provider, route) => {
    expect(providerRoute(provider)).toBe(route)
  })
})

describe('message records', () => {
  it('fills defaults and derives preview, thread and dates', () => {
    const m = normalizeMessage({ id: 'a', subject: '  ', threadId: 't', timestamp: '2026', labelIds: ['INBOX', '', 3] })
    expect(m).toMatchObject({ subject: '(No Subject)', thread_id: 't', date: '2026', timestamp: '2026', is_preview: true })
    expect(m.labels).toEqual(['INBOX', '3'])
    expect(normalizeMessage({ id: 'b', body_text: 'x' }).is_preview).toBe(false)
  })

  it('a newer list row keeps the bodies and labels of the full copy', () => {
    const full = normalizeMessage({ id: 'a', body_text: 'body', to: 'b@x.org', labels: ['INBOX'], is_preview: false })
    const merged = mergeMessage(full, { id: 'a', subject: 'New', is_preview: true, is_unread: true })
    expect(merged).toMatchObject({ subject: 'New', body_text: 'body', to: 'b@x.org', labels: ['INBOX'], is_preview: false, is_unread: true })
  })
})

describe('listing and paging', () => {
  it('pages through tokens to the last page', async () => {
    const { service, backend } = setupService({ inbox: 60 })
    service.resetRuntimeState(`${ACCT}:inbox`, 25)
    await service.loadPage(1, { force: true })
    while (await service.goToNextPage()) {
      /* walk */
    }
    expect(tokensOf(backend.paths())).toEqual([null, 't25', 't50'])
    expect(service.currentPage).toBe(3)
    expect(service.knownLastPage).toBe(3)
    expect(service.hasMoreMessages).toBe(false)
    expect(service.isAtKnownLastPage).toBe(true)
    expect(service.messages.map((m) => m.id)).toEqual(Array.from({ length: 10 }, (_, i) => `inbox-${50 + i}`))
    expect(await service.goToPage(4)).toBeNull()
  })

  it('going to page 3 loads page 2 first and uses the token it returned', async () => {
    const { service, backend } = setupService({ inbox: 100 })
    service.resetRuntimeState('inbox', 25)
    await service.loadPage(1, { force: true })
    await service.goToPage(3)
    expect(tokensOf(backend.paths()).slice(0, 3)).toEqual([null, 't25', 't50'])
    expect(service.messages[0]?.id).toBe('inbox-50')
    expect(service.hasCachedPage(2)).toBe(true)
  })

  it('a page without a next token ends the list until a later reply carries one', async () => {
    const { service, backend } = setupService({ inbox: 200 })
    service.resetRuntimeState('inbox', 25)
    await service.loadPage(1, { force: true })
    await service.loadPage(4)
    backend.hooks.push((path) => (path.includes('t75') ? { messages: [{ id: 'x' }], nextPageToken: null, resultSizeEstimate: 0 } : undefined))
    await service.loadPage(4, { force: true })
    expect(service.knownLastPage).toBe(4)
    backend.hooks.length = 0
    await service.loadPage(4, { force: true })
    expect(service.knownLastPage).toBeNull()
    expect(service.pageStartTokens[5]).toBe('t100')
  })

  // A message deleted elsewhere: the total follows the server down, never below the rows held.
  it.each([
    ['the server holds one less', 33, 33],
    ['the server gives no count', 0, 34],
  ])('a refresh of page 1 where %s shows a total of %i', async (_name, after, shown) => {
    const { service, backend } = setupService({ inbox: 34 })
    service.resetRuntimeState('inbox', 25)
    await service.loadPage(1, { force: true })
    expect(service.totalMessagesEstimate).toBe(34)
    backend.sizes.inbox = 33
    if (!after) backend.hooks.push(() => ({ messages: Array.from({ length: 25 }, (_, i) => ({ id: `r${i}` })), nextPageToken: 't25' }))
    await service.loadPage(1, { force: true })
    expect(service.totalMessagesEstimate).toBe(shown)
    expect(service.totalPages).toBe(2)
  })

  // The sidebar reads them through a computed: labels fetched on their own must reach it.
  it('labels loaded into the shown view reach what reads them', async () => {
    const { service } = setupService({ inbox: 3 })
    service.resetRuntimeState('inbox', 25)
    const shown = computed(() => service.labels.map((label) => label.id))
    expect(shown.value).toEqual([])
    await service.loadLabels()
    expect(shown.value).toEqual(['INBOX'])
  })

  it('a load superseded by another view answers null and leaves the new view alone', async () => {
    const { service, backend } = setupService({ inbox: 60, sent: 10 })
    service.resetRuntimeState('inbox', 25)
    let release: (value: unknown) => void = () => {}
    backend.hooks.push((path) => (path.includes('folder=inbox') ? new Promise((resolve) => (release = resolve)) : undefined))
    const pending = service.loadPage(1, { force: true })
    await service.restoreMailboxFromCache('sent', 25)
    await service.loadPage(1, { force: true })
    release({ messages: [{ id: 'late' }], nextPageToken: null, resultSizeEstimate: 1 })
    expect(await pending).toBeNull()
    expect(service.context.folder).toBe('sent')
    expect(service.messages.map((m) => m.id)).not.toContain('late')
  })

  it('a page that fails restores the previous page and passes the error on', async () => {
    const { service, backend } = setupService({ inbox: 60 })
    service.resetRuntimeState('inbox', 25)
    await service.loadPage(1, { force: true })
    backend.hooks.push((path) => (path.includes('t25') ? Promise.reject(new Error('HTTP 500: boom')) : undefined))
    await expect(service.goToPage(2)).rejects.toThrow('HTTP 500: boom')
    expect(service.currentPage).toBe(1)
    expect(service.messages[0]?.id).toBe('inbox-0')
  })
})

describe('neutral route', () => {
  it.each([
    ['HTTP 404: {"detail":"Not Found"}', 'fallback'],
    ['HTTP 500: Internal Server Error', 'rethrow'],
    ['HTTP 404: {"detail":"Folder not found"}', 'rethrow'],
  ])('a neutral listing failing with %s', async (message, outcome) => {
    const { service, backend } = setupService({ inbox: 60 })
    service.resetRuntimeState('inbox', 25)
    backend.hooks.push((path) => (path.startsWith('/sidecar/') ? Promise.reject(new Error(message)) : undefined))
    const first = service.loadPage(1, { force: true })
    if (outcome === 'rethrow') {
      await expect(first).rejects.toThrow(message)
      expect(service.routeState).toBe('unknown')
      return
    }
    await first
    expect(backend.paths()).toEqual([
      '/sidecar/mailbox/messages?context_type=folder&max_results=25&folder=inbox',
      '/gmail/inbox?max_results=25',
    ])
    await service.goToPage(2)
    expect(backend.paths()[2]).toBe('/gmail/inbox?max_results=25&page_token=t25')
    expect(backend.paths().slice(1).some((p) => p.startsWith('/sidecar/'))).toBe(false)
    expect(service.routeState).toBe('unavailable')
  })

  it('a search lists through the neutral route with its folder', async () => {
    const { service, backend } = setupService({ inbox: 30 })
    await service.searchMessages('Subject 1', { folder: `${ACCT}:inbox`, maxResults: 25 })
    expect(backend.paths()[0]).toBe('/sidecar/mailbox/messages?context_type=query&max_results=25&query=Subject+1&folder=inbox')
  })
})

describe('background work', () => {
  it('prefetches the next page after showing page 2', async () => {
    const { service, backend } = setupService({ inbox: 200 })
    service.resetRuntimeState('inbox', 25)
    await service.loadPage(1, { force: true })
    await service.goToPage(2)
    await vi.advanceTimersByTimeAsync(0)
    expect(service.hasCachedPage(3)).toBe(true)
    expect(tokensOf(backend.paths()).slice(0, 3)).toEqual([null, 't25', 't50'])
  })

  it('reaching page 10 fetches the bodies of pages 6 to 10 once', async () => {
    const { service, backend } = setupService({ inbox: 400 })
    service.resetRuntimeState('inbox', 10)
    await service.goToPage(1)
    await service.goToPage(10)
    await settle()
    const bodyFetches = () => backend.paths().filter((p) => p.startsWith('/sidecar/mailbox/messages/'))
    const fetchedIds = bodyFetches().map((p) => decodeURIComponent(p.split('/')[4]!.split('?')[0]!))
    expect(fetchedIds.sort()).toEqual(Array.from({ length: 50 }, (_, i) => `inbox-${50 + i}`).sort())
    expect(service.messages.every((m) => m.body_text.startsWith('body of'))).toBe(true)
    await service.goToPage(9)
    await service.goToPage(10)
    await settle()
    expect(bodyFetches()).toHaveLength(50)
  })

  it('a pagination sync loads pages in turn and stops at the last page', async () => {
    const { service } = setupService({ inbox: 30, sent: 60 })
    service.resetRuntimeState('inbox', 25)
    const run = service.syncContext({ type: 'folder', folder: 'sent', maxResults: 25 }, 5)
    await settle()
    expect(await run).toEqual({ pagesLoaded: 3, messageCount: 60, hasMore: false, resultSizeEstimate: 60 })
    const snapshot = await service.getCachedMailboxSnapshot('sent', 25)
    expect(snapshot?.messages).toHaveLength(60)
  })

  it('preloads folders in pairs, skipping those already known', async () => {
    const { service } = setupService({ inbox: 5, sent: 3, drafts: 0 })
    service.hydrateMailbox('inbox', 25, { messages: [{ id: 'a' }], nextPageToken: null, resultSizeEstimate: 1 })
    const progress: unknown[] = []
    const result = await service.preloadCommonFolders({ folders: ['inbox', 'sent', 'sent', 'drafts'], onProgress: (p) => progress.push(p) })
    expect(result).toEqual({
      inbox: { messageCount: 1, resultSizeEstimate: 1 },
      sent: { messageCount: 3, resultSizeEstimate: 3 },
      drafts: { messageCount: 0, resultSizeEstimate: 0 },
    })
    expect(progress.map((p) => (p as { status: string; folder: string }).status + ':' + (p as { folder: string }).folder)).toEqual([
      'starting:sent',
      'completed:inbox',
      'completed:sent',
      'starting:drafts',
      'completed:drafts',
    ])
  })
})

describe('views from memory and cache', () => {
  it('a search opened again shows its pages at once and refreshes page 1', async () => {
    const { service, backend } = setupService({ inbox: 30 })
    service.resetRuntimeState('inbox', 25)
    await service.loadPage(1, { force: true })
    await service.searchMessages('Subject', { maxResults: 25 })
    await service.restoreMailboxFromCache('inbox', 25)
    const before = backend.calls.length
    const reply = service.searchMessages('Subject', { maxResults: 25 })
    expect(service.messages.length).toBe(25)
    await reply
    expect(backend.calls.length).toBe(before + 1)
  })

  it('during a search the pool holds the folder rows copied at its start', async () => {
    const { service, backend } = setupService({ inbox: 3 })
    service.resetRuntimeState('inbox', 25)
    await service.loadPage(1, { force: true })
    backend.hooks.push((path) => (path.includes('query=') ? { messages: [{ id: 'hit' }], nextPageToken: null, resultSizeEstimate: 1 } : undefined))
    await service.searchMessages('zzz')
    const ids = service.getSearchMatchPool('inbox').map((m) => m.id)
    expect(ids).toEqual(['inbox-0', 'inbox-1', 'inbox-2', 'hit'])
  })

  it("holds a message once in the search pool when one copy carries its inbox's id and the other does not", async () => {
    const { service, backend } = setupService({ inbox: 3 }, 'other')
    service.resetRuntimeState('inbox', 25)
    await service.loadPage(1, { force: true })
    backend.hooks.push((path) =>
      path.includes('query=')
        ? { messages: [{ id: 'inbox-1', subject: 'Subject 1' }, { id: 'inbox-2', subject: 'Subject 2' }], nextPageToken: null, resultSizeEstimate: 2 }
        : undefined,
    )
    await service.searchMessages('Subject')
    // The folder's copies as the inbox's own rows, tagged with it.
    service.messages.forEach((row) => Object.assign(row, { mailbox_account_id: 'other:ann@x.org' }))
    const pool = service.getSearchMatchPool('inbox')
    expect(pool.map((row) => row.id)).toEqual(['inbox-0', 'inbox-1', 'inbox-2'])
    expect(pool.find((row) => row.id === 'inbox-1')!.mailbox_account_id).toBe('other:ann@x.org')
  })

  it('a shown payload and its prefetched folders are restored from the cache after a reload', async () => {
    const first = setupService()
    first.service.hydrateMailbox(`${ACCT}:inbox`, 25, {
      profile: null,
      labels: [],
      messages: [{ id: 'a' }],
      nextPageToken: 'n2',
      resultSizeEstimate: 40,
      prefetchedFolders: { sent: { messages: [{ id: 's' }], nextPageToken: null, resultSizeEstimate: 1 } },
    })
    await first.service.flushPersistence()
    first.service.resetRuntimeState('inbox', 25)
    const restored = await first.service.restoreMailboxFromCache(`${ACCT}:sent`, 25)
    expect(restored?.messages.map((m) => m.id)).toEqual(['s'])
    const inbox = await first.service.getCachedMailboxSnapshot(`${ACCT}:inbox`, 25)
    expect(inbox).toMatchObject({ nextPageToken: 'n2', resultSizeEstimate: 40 })
    expect(await first.service.isCurrentContextFresh()).toBe(true)
  })
})
