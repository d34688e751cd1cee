import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, expect, it, vi } from 'vitest'
import { configureEmailStoreDeps, useEmailStore } from './emailStore'
import { readCachedResult, writeCachedResult } from '../reader/attachmentAiCache'
import { emptyInboxRegistry, type InboxRegistryRecord } from './inboxRegistry'
import { setupService } from './mailboxTestBackend'
import type { InboxAccount } from './records'
import type { ApiOptions } from './sessions'

vi.mock('../accessibility/announcer', () => ({ announceToScreenReader: vi.fn() }))

function inbox(email: string, order: number, sessionId: string): InboxAccount {
  return { id: `gmail:${email}`, userEmail: email, provider: 'gmail', addedAt: '', lastUsedAt: '', displayOrder: order, sessionId }
}

let saved: InboxRegistryRecord | null = null
const calls: string[] = []

beforeEach(() => {
  setActivePinia(createPinia())
  vi.spyOn(console, 'debug').mockImplementation(() => {})
  let token: string | null = null
  const stored = { ...emptyInboxRegistry(), accounts: [inbox('ada@example.org', 0, 's-ada'), inbox('bob@example.org', 1, 's-bob')], activeAccountId: 'gmail:ada@example.org' }
  configureEmailStoreDeps({
    api: (async (path: string, options: ApiOptions = {}) => {
      calls.push(`${options.method ?? 'GET'} ${path.split('?')[0]}`)
      if (path === '/sidecar/auth/restore' && options.body === JSON.stringify({ session_id: 's-bob' })) return { token: 't-bob-0', session_id: 's-bob' }
      if (path.startsWith('/sidecar/auth/switch/s-bob') && options.authToken === 't-bob-0') {
        return { token: 't-bob', user_email: 'bob@example.org', provider: 'gmail', session_id: 's-bob', mailbox: { messages: [{ id: 'b1', subject: 'For Bob' }], labels: [], resultSizeEstimate: 1 } }
      }
      if (path === '/sidecar/auth/accounts') return { accounts: [{ user_email: 'bob@example.org', provider: 'gmail', session_id: 's-bob' }] }
      if (path === '/sidecar/auth/bootstrap') return { token: 't-boot' }
      return {}
    }) as never,
    registry: { load: async () => stored, save: async (record) => void (saved = record), clear: async () => {} },
    auth: {
      getMailToken: () => token,
      setMailToken: (next) => void (token = next),
      setMailProvider: () => {},
      getMailProvider: () => 'gmail',
      clearMailAuth: () => void (token = null),
    },
    storage: null,
  })
})

afterEach(() => configureEmailStoreDeps(null))

it('logging out of one of two inboxes opens the other on its inbox folder with its mailbox', async () => {
  const store = useEmailStore()
  store.setMailboxService(setupService().service)
  await store.hydrateStoredAccounts()
  const analysed = (inboxId: string) => ({ inboxId, folder: 'inbox', messageId: '1', attachmentKey: 'p1' })
  const kept = { filename: 'a.pdf', mimeType: 'application/pdf', description: '', summary: 'Words', transcript: '', serverCacheHit: false }
  writeCachedResult(analysed('gmail:ada@example.org'), kept)
  writeCachedResult(analysed('gmail:bob@example.org'), kept)
  await store.logout()
  // What was read out of Ada's attachments leaves with her inbox; Bob's stays.
  expect(readCachedResult(analysed('gmail:ada@example.org'))).toBeNull()
  expect(readCachedResult(analysed('gmail:bob@example.org'))).toEqual(kept)
  // Bob opens with his own token, from his session's restore: the token held was Ada's.
  expect(calls.slice(0, 3)).toEqual(['DELETE /sidecar/auth/accounts/s-ada', 'POST /sidecar/auth/restore', 'POST /sidecar/auth/switch/s-bob'])
  expect(store.statusMessage).toBe('Removed ada@example.org.')
  expect(store.activeAccountId).toBe('gmail:bob@example.org')
  expect(store.currentFolder).toBe('inbox')
  expect(store.currentMailboxLoaded).toBe(true)
  expect(store.messages.map((m) => m.subject)).toEqual(['For Bob'])
  expect(saved?.accounts.map((a) => a.id)).toEqual(['gmail:bob@example.org'])
})
