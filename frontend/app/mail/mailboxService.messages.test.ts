import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { formatDate, getSenderEmail, getSenderName } from './mailboxService'
import { setupService } from './mailboxTestBackend'

const ACCT = `acct:${encodeURIComponent('gmail:me@x.org')}`

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
})
afterEach(() => {
  vi.useRealTimers()
})

async function openFolder(folder: string, sizes: Record<string, number> = { [folder]: 3 }) {
  const setup = setupService(sizes)
  setup.service.resetRuntimeState(folder, 25)
  await setup.service.loadPage(1, { force: true })
  return setup
}

const bodyOf = (init?: RequestInit) => JSON.parse(String(init?.body ?? '{}'))

describe('mark and star on cached pages', () => {
  it.each([
    ['unread', 'starMessage', true, 3],
    ['unread', 'markAsRead', false, 2],
    ['inbox', 'markAsRead', true, 3],
    ['inbox', 'markAsUnread', true, 3],
    ['starred', 'unstarMessage', false, 2],
    ['archive', 'unstarMessage', true, 3],
  ] as const)('in %s, %s keeps the row: %s', async (folder, action, kept, estimate) => {
    const { service, backend } = await openFolder(folder)
    const id = `${folder}-1`
    await service[action](id)
    const post = backend.calls.at(-1)!
    expect(bodyOf(post.init)).toEqual({ message_id: id, folder })
    expect(service.messages.some((m) => m.id === id)).toBe(kept)
    expect(service.totalMessagesEstimate).toBe(estimate)
  })

  it('patches labels in upper case and keeps the row in a search without folder', async () => {
    const { service, backend } = setupService({ inbox: 3 })
    backend.hooks.push((path) =>
      path.includes('query=')
        ? { messages: [{ id: 'q', labels: ['inbox', 'unread'], is_unread: true }], nextPageToken: null, resultSizeEstimate: 1 }
        : undefined,
    )
    await service.searchMessages('hello')
    await service.markAsRead('q')
    expect(bodyOf(backend.calls.at(-1)!.init)).toEqual({ message_id: 'q', folder: 'inbox' })
    expect(service.messages[0]).toMatchObject({ id: 'q', is_unread: false, labels: ['INBOX'] })
  })

  it('a reply with success false changes nothing and keeps the caches', async () => {
    const { service, backend, cache } = await openFolder('unread')
    await service.flushPersistence()
    backend.hooks.push((_path, init) => (init?.method === 'POST' ? { success: false, detail: 'Server said no' } : undefined))
    await expect(service.markAsRead('unread-1')).rejects.toThrow('Server said no')
    await expect(service.archiveMessage('unread-2')).rejects.toThrow('Server said no')
    expect(service.messages.map((m) => m.id)).toEqual(['unread-0', 'unread-1', 'unread-2'])
    expect(service.messages[1]?.is_unread).toBe(true)
    expect(await cache.getMailboxContext('folder:unread:pageSize:25')).not.toBeNull()
  })
})

describe('archive, spam and delete', () => {
  it.each(['archiveMessage', 'markAsSpam', 'deleteMessage'] as const)(
    '%s removes the row and clears every namespace in use',
    async (action) => {
      // An inbox other than the stored current user, so its entries live in their own namespace.
      const other = `acct:${encodeURIComponent('outlook_graph:Other@Y.org')}`
      const { service, cache } = setupService({ inbox: 3, sent: 2 })
      service.resetRuntimeState(`${other}:sent`, 25)
      await service.loadPage(1, { force: true })
      await service.restoreMailboxFromCache(`${other}:inbox`, 25)
      await service.loadPage(1, { force: true })
      await service.flushPersistence()
      await service[action]('inbox-1')
      expect(service.messages.map((m) => m.id)).toEqual(['inbox-0', 'inbox-2'])
      expect(service.totalMessagesEstimate).toBe(2)
      expect(await cache.getMailboxContext(`folder:${other}:sent:pageSize:25`, Number.POSITIVE_INFINITY)).toBeNull()
      expect(await service.restoreMailboxFromCache(`${other}:sent`, 25)).toBeNull()
    },
  )

  it('a removed message clears the open message', async () => {
    const { service } = await openFolder('inbox')
    await service.getMessage('inbox-1')
    expect(service.currentMessage?.id).toBe('inbox-1')
    await service.deleteMessage('inbox-1')
    expect(service.currentMessage).toBeNull()
  })
})

describe('message ids in paths', () => {
  it.each(['a/b', 'id with space', '<x@y>', 'p%q?r#s'])('encodes %s in every path', async (id) => {
    const { service, backend } = await openFolder('inbox')
    backend.hooks.push((path) => (path.startsWith('/sidecar/mailbox/messages/') ? Promise.reject(new Error('HTTP 404: Not Found')) : undefined))
    await service.getMessage(id)
    await service.deleteMessage(id)
    const encoded = encodeURIComponent(id)
    expect(backend.paths().slice(1)).toEqual([
      `/sidecar/mailbox/messages/${encoded}?folder=inbox`,
      `/sidecar/mailbox/messages/${encoded}`,
      `/gmail/messages/${encoded}?folder=inbox`,
      `/gmail/messages/${encoded}?folder=inbox`,
    ])
  })
})

describe('full message fetch', () => {
  it('folds the message into the page and the cache, and answers later reads without a request', async () => {
    const { service, backend, cache } = await openFolder('inbox')
    const message = await service.getMessage('inbox-2')
    expect(message).toMatchObject({ id: 'inbox-2', body_text: 'body of inbox-2', subject: 'Subject 2', is_preview: false })
    expect(service.messages[2]?.body_text).toBe('body of inbox-2')
    expect((await cache.getMessage('inbox-2'))?.body_text).toBe('body of inbox-2')
    const count = backend.calls.length
    await service.getMessage('inbox-2')
    expect(backend.calls.length).toBe(count)
  })

  it('retries a folder-qualified preview without the folder', async () => {
    const { service, backend } = await openFolder('inbox')
    backend.hooks.push((path) => (path.endsWith('?folder=inbox') ? { id: 'inbox-0', body_text: '' } : undefined))
    await service.getMessage('inbox-0')
    expect(backend.paths().slice(1)).toEqual(['/sidecar/mailbox/messages/inbox-0?folder=inbox', '/sidecar/mailbox/messages/inbox-0'])
  })

  it.each([
    ['HTTP 404: {"detail":"Message not found"}', 'rethrow'],
    ['HTTP 404: Requested entity was not found.', 'rethrow'],
    ['HTTP 404: {"detail":"Not Found"}', 'provider'],
  ])('a neutral fetch failing with %s', async (message, outcome) => {
    const { service, backend } = await openFolder('inbox')
    backend.hooks.push((path) => (path.startsWith('/sidecar/mailbox/messages/') ? Promise.reject(new Error(message)) : undefined))
    const fetch = service.getMessage('inbox-0')
    if (outcome === 'rethrow') {
      await expect(fetch).rejects.toThrow(message)
      expect(service.routeState).toBe('available')
      expect(service.currentMessage?.id).toBe('inbox-0')
      return
    }
    await fetch
    expect(backend.paths().at(-1)).toBe('/gmail/messages/inbox-0?folder=inbox')
    expect(service.routeState).toBe('unavailable')
  })

  it('fails when no route returns a body', async () => {
    const { service, backend } = await openFolder('inbox')
    backend.hooks.push((path) => (path.includes('/messages/') ? { id: 'inbox-0', snippet: 'only' } : undefined))
    await expect(service.getMessage('inbox-0')).rejects.toThrow(
      'Provider returned message preview instead of full content. Please try again.',
    )
  })

  it('asks the back end in the same turn as the caller, before the kept copy is read', async () => {
    const { service, backend } = await openFolder('inbox')
    const before = backend.calls.length
    const fetch = service.getMessage('inbox-1')
    expect(backend.paths().slice(before)).toEqual(['/sidecar/mailbox/messages/inbox-1?folder=inbox'])
    await fetch
  })

  // A kept copy from an earlier run: the row in view is only a preview. The back end's
  // requests: a slow one is called off once the kept copy answers; a failed one is
  // asked again without its folder, as any failure is.
  it.each([
    ['is slow', 'kept body', () => new Promise(() => undefined), 1, true],
    ['fails', 'kept body', () => Promise.reject(new Error('HTTP 502: The connection to the mail server was lost.')), 2, false],
    ['answers first', 'fresh body', () => ({ id: 'inbox-1', body_text: 'fresh body' }), 1, false],
  ])('with a kept copy, when the back end %s, the open shows the %s', async (_case, shown, reply, requests, calledOff) => {
    const { service, backend, cache } = await openFolder('inbox')
    await cache.setMessage({ ...service.messages[1]!, body_text: 'kept body', is_preview: false })
    let signal: AbortSignal | null | undefined
    backend.hooks.push((path, init) => {
      if (!path.startsWith('/sidecar/mailbox/messages/inbox-1')) return undefined
      signal = init?.signal
      return reply()
    })
    const message = await service.getMessage('inbox-1')
    expect(message.body_text).toBe(shown)
    expect(service.currentMessage?.body_text).toBe(shown)
    expect(backend.paths().filter((p) => p.includes('inbox-1'))).toHaveLength(requests)
    expect(signal?.aborted).toBe(calledOff)
  })

  it('fails with the back end error when no copy is kept', async () => {
    const { service, backend } = await openFolder('inbox')
    backend.hooks.push((path) => (path.includes('/inbox-2') ? Promise.reject(new Error('HTTP 502: lost')) : undefined))
    await expect(service.getMessage('inbox-2')).rejects.toThrow('HTTP 502: lost')
  })

  it('shares one fetch per id', async () => {
    const { service, backend } = await openFolder('inbox')
    const [a, b] = await Promise.all([service.getMessage('inbox-0'), service.fetchFullMessage('inbox-0')])
    expect(a).toEqual(b)
    expect(backend.paths().filter((p) => p.includes('/inbox-0'))).toHaveLength(1)
  })
})

describe('sending, drafts, labels and profile', () => {
  const outgoing = { to: 'b@x.org', subject: 's', body: 'b', is_html: false }

  it.each([
    ['sendEmail', '/gmail/send', { success: false }, 'The message could not be sent.'],
    ['saveDraft', '/gmail/drafts/save', { success: false, detail: { message: 'Quota' } }, 'Quota'],
    ['sendEmail', '/gmail/send', { success: false, detail: 'Refused' }, 'Refused'],
  ] as const)('%s posts to %s and fails on %o', async (action, path, reply, error) => {
    const { service, backend } = setupService()
    backend.hooks.push(() => reply)
    await expect(service[action](outgoing)).rejects.toThrow(error)
    expect(backend.calls[0]?.path).toBe(path)
    expect(bodyOf(backend.calls[0]?.init)).toEqual(outgoing)
  })

  it('a failed delete keeps the row', async () => {
    const { service, backend } = await openFolder('inbox')
    backend.hooks.push((_p, init) => (init?.method === 'DELETE' ? { success: false } : undefined))
    await expect(service.deleteMessage('inbox-0')).rejects.toThrow('The message could not be deleted.')
    expect(service.messages).toHaveLength(3)
  })

  it('stores labels and profile on the view', async () => {
    const { service } = setupService({}, 'outlook_graph')
    await service.loadLabels()
    await service.loadProfile()
    expect(service.labels.map((l) => l.id)).toEqual(['INBOX'])
    expect(service.profile?.email).toBe('me@x.org')
  })
})

describe('text functions', () => {
  it.each([
    ['"Ann Lee" <ann@x.org>', '"Ann Lee"', 'ann@x.org'],
    ['Bob <bob@x.org>', 'Bob', 'bob@x.org'],
    ['plain@x.org', 'plain@x.org', 'plain@x.org'],
    ['<only@x.org>', '<only@x.org>', 'only@x.org'],
  ])('%s → %s / %s', (from, name, email) => {
    expect(getSenderName(from)).toBe(name)
    expect(getSenderEmail(from)).toBe(email)
  })

  it.each(['', 'not a date'])('formatDate answers %j unchanged', (value) => {
    expect(formatDate(value)).toBe(value)
  })

  it('formatDate shows local date and time', () => {
    const date = new Date('2026-03-04T05:06:07Z')
    expect(formatDate(date.toISOString())).toBe(`${date.toLocaleDateString()} ${date.toLocaleTimeString()}`)
  })
})

describe('work that follows an action', () => {
  it('a mark in a folder warms that folder and its siblings in the same form', async () => {
    const { service, backend } = setupService({ inbox: 3, sent: 2, trash: 1 })
    service.resetRuntimeState(`${ACCT}:inbox`, 25)
    await service.loadPage(1, { force: true })
    await service.markAsRead('inbox-0')
    for (let i = 0; i < 60; i++) {
      await new Promise((resolve) => setImmediate(resolve))
      await vi.advanceTimersByTimeAsync(100)
    }
    const listed = backend
      .paths()
      .filter((p) => p.includes('context_type=folder'))
      .map((p) => new URL(p, 'http://x').searchParams.get('folder'))
    expect(new Set(listed)).toEqual(new Set(['inbox', 'sent', 'drafts', 'starred', 'unread', 'spam', 'archive', 'trash']))
    const pool = service.getCachedMessagesForFolders(['sent', 'trash'])
    expect(pool.map((m) => [m.id, m.mailbox_source_folder])).toEqual([
      ['sent-0', 'sent'],
      ['sent-1', 'sent'],
      ['trash-0', 'trash'],
    ])
  })

  it('the inventory fetch asks only for rows whose attachments the listing did not give', async () => {
    const { service, backend } = setupService({ inbox: 2 })
    service.resetRuntimeState('inbox', 25)
    backend.hooks.push((path) =>
      path.includes('context_type=folder')
        ? {
            messages: [
              // A preview that says nothing of its attachments: only the message can.
              { id: 'plain' },
              { id: 'full', body_text: 'x' },
              // Counted but not listed.
              { id: 'att', body_text: 'x', attachment_count: 2 },
              // The listing's own: counted and listed, or none at all.
              { id: 'listed', is_preview: true, attachment_count: 1, attachments: [{ filename: 'b.pdf', mime_type: 'application/pdf', size: 3, attachment_id: 'part-1' }] },
              { id: 'none', is_preview: true, attachment_count: 0 },
            ],
            nextPageToken: null,
            resultSizeEstimate: 5,
          }
        : undefined,
    )
    const run = service.hydrateAttachmentInventoryForFolders(['inbox', 'inbox'], 2)
    for (let i = 0; i < 40; i++) {
      await new Promise((resolve) => setImmediate(resolve))
      await vi.advanceTimersByTimeAsync(250)
    }
    await run
    const fetched = backend.paths().filter((p) => p.startsWith('/sidecar/mailbox/messages/')).map((p) => p.split('/')[4]?.split('?')[0])
    expect([...new Set(fetched)].sort()).toEqual(['att', 'plain'])
  })
})
