// Stub back end for the mailbox service tests: folders of numbered rows,
// paged by "t<offset>" tokens, with hooks to fail or delay single requests.
import { IDBFactory } from 'fake-indexeddb'
import { createMailCache } from './mailCache'
import { createMailboxService } from './mailboxService'

export type Hook = (path: string, init?: RequestInit) => unknown

export function createStubBackend(sizes: Record<string, number> = { inbox: 60 }) {
  const calls: { path: string; init?: RequestInit }[] = []
  const hooks: Hook[] = []

  const row = (folder: string, i: number) => ({
    id: `${folder}-${i}`,
    subject: `Subject ${i}`,
    from: 'Ann <ann@x.org>',
    snippet: `snippet ${i}`,
    labels: [folder.toUpperCase()],
    is_unread: folder === 'unread',
    is_starred: folder === 'starred',
  })

  function listing(folder: string, token: string | null, size: number, query?: string) {
    const total = sizes[folder] ?? 0
    const start = token ? Number(token.slice(1)) : 0
    let rows = Array.from({ length: Math.max(0, Math.min(size, total - start)) }, (_, i) => row(folder, start + i))
    if (query) rows = rows.filter((r) => r.subject.includes(query))
    return {
      messages: rows,
      nextPageToken: start + size < total ? `t${start + size}` : null,
      resultSizeEstimate: total,
    }
  }

  async function answer(path: string, init?: RequestInit): Promise<unknown> {
    for (const hook of hooks) {
      const result = hook(path, init)
      if (result !== undefined) return result
    }
    const url = new URL(path, 'http://stub')
    const p = url.searchParams
    const parts = url.pathname.split('/').filter(Boolean)
    if (url.pathname === '/sidecar/mailbox/messages') {
      const folder = p.get('folder') ?? 'inbox'
      return listing(folder, p.get('page_token'), Number(p.get('max_results')), p.get('query') ?? undefined)
    }
    if (parts[0] === 'sidecar' || (parts[1] === 'messages' && parts.length === 3 && init?.method !== 'POST')) {
      const id = decodeURIComponent(parts[parts.length - 1] ?? '')
      if (init?.method === 'DELETE') return { success: true }
      return { id, body_text: `body of ${id}`, labels: ['INBOX'] }
    }
    if (init?.method === 'POST') return { success: true }
    if (parts[1] === 'messages') {
      return listing(p.get('folder') ?? 'inbox', p.get('page_token'), Number(p.get('max_results')), p.get('query') ?? undefined)
    }
    if (parts[1] === 'labels') return { labels: [{ id: 'INBOX', name: 'Inbox', type: 'system' }] }
    if (parts[1] === 'profile') return { email: 'me@x.org', messages_total: 1, threads_total: 1, history_id: '1' }
    return listing(parts[1] ?? 'inbox', p.get('page_token'), Number(p.get('max_results')))
  }

  async function apiRequest<T>(path: string, init?: RequestInit): Promise<T> {
    calls.push({ path, init })
    const signal = init?.signal ?? undefined
    const aborted = new Promise<never>((_, reject) => {
      const fail = () => reject(new DOMException('aborted', 'AbortError'))
      if (signal?.aborted) fail()
      signal?.addEventListener('abort', fail)
    })
    return (await Promise.race([answer(path, init), aborted])) as T
  }

  return { calls, hooks, apiRequest, sizes, paths: () => calls.map((c) => c.path) }
}

export function setupService(sizes?: Record<string, number>, provider = 'gmail') {
  const backend = createStubBackend(sizes)
  const store = new Map<string, string>([['corvella_user_email', 'me@x.org']])
  const cache = createMailCache({
    indexedDB: new IDBFactory(),
    localStorage: { getItem: (key) => store.get(key) ?? null },
    console: { warn: () => {} },
  })
  const service = createMailboxService({
    apiRequest: backend.apiRequest,
    getProvider: () => provider,
    cache,
    console: { debug: () => {}, warn: () => {} },
  })
  return { backend, cache, service }
}
