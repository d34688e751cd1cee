import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { COPY_MISSING, COPY_WAITING } from './composeSending'
import { configureEmailStoreDeps, useEmailStore } from './emailStore'
import { emptyInboxRegistry } from './inboxRegistry'
import { setupService } from './mailboxTestBackend'
import type { InboxAccount, MailMessage } from './records'
import type { ApiOptions } from './sessions'

vi.mock('../accessibility/announcer', () => ({ announceToScreenReader: vi.fn() }))

const inbox = (email: string, order: number, fields: Partial<InboxAccount> = {}): InboxAccount => ({
  id: `gmail:${email}`, userEmail: email, provider: 'gmail', addedAt: '', lastUsedAt: '', displayOrder: order, ...fields,
})
const ADA = inbox('ada@example.org', 0, { token: 't-ada' })
const BOB = inbox('bob@example.org', 1, { token: 't-bob' })

interface Call {
  path: string
  token: string | null | undefined
  body: Record<string, unknown> | null
  // What the rest of the page saw while the request ran.
  active: string | null
  globalToken: string | null
}

let calls: Call[]
let answer: (path: string, options: ApiOptions) => unknown
let token: string | null

function setUp(accounts: InboxAccount[] = [ADA, BOB]) {
  const { service, backend } = setupService({ inbox: 0, sent: 2 })
  const store = useEmailStore()
  store.setMailboxService(service)
  store.accounts = accounts.map((each) => ({ ...each }))
  store.activeAccountId = accounts[0]!.id
  token = accounts[0]!.token ?? null
  return { store, service, backend }
}

const sends = () => calls.filter((call) => /\/(send|drafts\/save)$/.test(call.path))

beforeEach(() => {
  setActivePinia(createPinia())
  localStorage.clear()
  vi.spyOn(console, 'debug').mockImplementation(() => {})
  calls = []
  answer = () => ({ success: true })
  configureEmailStoreDeps({
    api: (async (path: string, options: ApiOptions = {}) => {
      const store = useEmailStore()
      calls.push({
        path,
        token: options.authToken,
        body: options.body ? (JSON.parse(options.body) as Record<string, unknown>) : null,
        active: store.activeAccountId,
        globalToken: token,
      })
      await Promise.resolve()
      return answer(path, options)
    }) as never,
    registry: { load: async () => emptyInboxRegistry(), save: async () => {}, clear: async () => {} },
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

afterEach(() => {
  configureEmailStoreDeps(null)
  vi.restoreAllMocks()
})

describe('sending', () => {
  it('sends from an inactive inbox with that inbox token, leaving the active inbox alone throughout', async () => {
    const { store } = setUp()
    store.startComposing('Cy Doe <cy@example.org>, dee@example.org', 'Hello', 'Body')
    store.updateDraft('fromAccountId', BOB.id)
    store.updateDraft('cc', ' ')
    const attachment = { filename: 'a.txt', mime_type: 'text/plain', data: 'QQ==' }
    expect(await store.sendEmail([attachment])).toBe(true)
    expect(sends()).toEqual([
      {
        path: '/gmail/send',
        token: 't-bob',
        body: {
          to: 'Cy Doe <cy@example.org>, dee@example.org',
          subject: 'Hello',
          body: 'Body',
          is_html: false,
          attachments: [attachment],
          message_id: expect.stringMatching(/^<[0-9a-f]{32}@example\.org>$/),
        },
        active: ADA.id,
        globalToken: 't-ada',
      },
    ])
    expect(calls.some((call) => call.path.startsWith('/sidecar/auth/switch'))).toBe(false)
    expect(store.activeAccountId).toBe(ADA.id)
    expect(token).toBe('t-ada')
    expect(store.isComposing).toBe(false)
    expect(store.statusMessage).toBe('Email sent successfully')
    expect(store.searchSentContactsForCompose('cy')).toEqual([{ email: 'cy@example.org', displayName: 'Cy Doe' }])
  })

  it('an inactive inbox that holds no token restores its own session, without becoming active', async () => {
    const { store } = setUp([ADA, inbox('bob@example.org', 1, { sessionId: 's-bob' })])
    answer = (path) => (path === '/sidecar/auth/restore' ? { token: 't-bob-new', session_id: 's-bob' } : { success: true })
    store.startComposing('cy@example.org', 'Hello')
    store.updateDraft('fromAccountId', BOB.id)
    expect(await store.sendEmail()).toBe(true)
    const made = calls.filter((call) => !call.path.startsWith('/contacts/'))
    expect(made.map((call) => [call.path, call.token, call.active, call.body?.session_id])).toEqual([
      ['/sidecar/auth/restore', null, ADA.id, 's-bob'],
      ['/gmail/send', 't-bob-new', ADA.id, undefined],
    ])
    expect(store.activeAccountId).toBe(ADA.id)
    expect(token).toBe('t-ada')
  })

  it.each([
    [{ success: true, sent_copy: 'waiting' }, `Email sent successfully. ${COPY_WAITING}`],
    [{ success: true, sent_copy: 'missing' }, `Email sent successfully. ${COPY_MISSING}`],
    [{ success: true, sent_copy: 'filed' }, 'Email sent successfully'],
  ])('a send answered %j is a sent message that says where its copy is', async (reply, status) => {
    const { store } = setUp()
    answer = () => reply
    store.startComposing('cy@example.org', 'Hello')
    expect(await store.sendEmail()).toBe(true)
    expect([store.statusMessage, store.isComposing, sends().length]).toEqual([status, false, 1])
  })

  it.each([
    ['', 'Hi', 'Failed to send email: Recipient email is required'],
    ['cy@example.org', '  ', 'Failed to send email: Subject is required'],
  ])('to "%s" and subject "%s" fail before any request', async (to, subject, status) => {
    const { store } = setUp()
    store.startComposing(to, subject)
    expect(await store.sendEmail()).toBe(false)
    expect(sends()).toEqual([])
    expect(store.statusMessage).toBe(status)
    expect(store.isComposing).toBe(true)
  })

  it('a sender that names no connected inbox is refused', async () => {
    const { store } = setUp()
    store.startComposing('cy@example.org', 'Hi')
    store.updateDraft('fromAccountId', 'gmail:gone@example.org')
    expect(await store.sendEmail()).toBe(false)
    expect(store.statusMessage).toBe('Failed to send email: Choose a mailbox to send from.')
  })

  it('a failed send keeps the draft open with everything typed and shows the back end words', async () => {
    const { store } = setUp()
    answer = () => {
      throw new Error('HTTP 413: {"detail":"This message is larger than 25 MB. Remove an attachment and try again."}')
    }
    store.startComposing('cy@example.org', 'Hi', 'All of it')
    const before = { ...store.currentDraft }
    expect(await store.sendEmail()).toBe(false)
    expect(store.isComposing).toBe(true)
    expect(store.currentDraft).toEqual({ ...before, messageId: expect.any(String) })
    expect(store.loading).toBe(false)
    expect(store.statusMessage).toBe('Failed to send email: This message is larger than 25 MB. Remove an attachment and try again.')
  })

  it('a send that fails after its window was closed saves the message to Drafts', async () => {
    const { store } = setUp()
    answer = (path) => {
      if (path.endsWith('/send')) throw new Error('HTTP 502: relay down')
      return { success: true }
    }
    store.startComposing('cy@example.org', 'Hi', 'Keep me')
    const sending = store.sendEmail([{ filename: 'a', mime_type: 'text/plain', data: 'QQ==' }])
    store.discardDraft()
    expect(await sending).toBe(false)
    expect(sends().map((call) => [call.path, call.body?.body, (call.body?.attachments as unknown[] | undefined)?.length])).toEqual([
      ['/gmail/send', 'Keep me', 1],
      ['/gmail/drafts/save', 'Keep me', 1],
    ])
    expect(store.statusMessage).toBe('Failed to send email: HTTP 502: relay down. The message was saved to Drafts.')
  })

  it('a send that succeeds after another draft was opened leaves that draft open', async () => {
    const { store } = setUp()
    store.startComposing('cy@example.org', 'Hi')
    const sending = store.sendEmail()
    store.discardDraft()
    store.startComposing('dee@example.org', 'Next')
    expect(await sending).toBe(true)
    expect(store.isComposing).toBe(true)
    expect(store.currentDraft.to).toBe('dee@example.org')
  })

  it('with "sent" open, a successful send opens it again', async () => {
    const { store, backend } = setUp()
    store.currentFolder = 'sent'
    store.startComposing('cy@example.org', 'Hi')
    await store.sendEmail()
    await vi.waitFor(() => expect([...backend.paths(), ...calls.map((call) => call.path)].some((path) => !path.startsWith('/contacts/') && /sent/.test(path))).toBe(true))
  })
})

describe('answering a message', () => {
  const original = { id: 'orig-1', thread_id: 'orig-1', from: 'Cy <cy@example.org>', subject: 'Plan', mailbox_account_id: ADA.id } as MailMessage

  it.each([
    ['reply', ADA.id, { answers_id: 'orig-1', answer: 'reply' }],
    ['forward', ADA.id, { answers_id: 'orig-1', answer: 'forward' }],
    ['reply', BOB.id, {}],
  ] as const)('a %s sent and saved from %s names the original only in its own inbox', async (kind, sender, named) => {
    const { store } = setUp()
    if (kind === 'reply') store.startReply(original)
    else store.startForward(original)
    store.updateDraft('to', 'cy@example.org')
    store.updateDraft('fromAccountId', sender)
    expect(await store.saveDraft()).toBe(true)
    expect(await store.sendEmail()).toBe(true)
    for (const call of sends()) {
      expect(call.body).toMatchObject(named)
      if (!('answer' in named)) expect(call.body).not.toHaveProperty('answers_id')
    }
  })
})

describe('saving a draft', () => {
  it('saves with "(No subject)" and no recipient check, keeping the window open', async () => {
    const { store } = setUp()
    store.startComposing('', '', 'Unfinished')
    expect(await store.saveDraft()).toBe(true)
    expect(sends()).toEqual([expect.objectContaining({ path: '/gmail/drafts/save', token: 't-ada' })])
    expect(sends()[0]!.body).toEqual({ to: '', subject: '(No subject)', body: 'Unfinished', is_html: false })
    expect(store.isComposing).toBe(true)
    expect(store.statusMessage).toBe('Draft saved')
  })

  it('saving again replaces the copy saved before in that inbox, and only there', async () => {
    const { store } = setUp()
    let saved = 0
    answer = (path) => (path.endsWith('/drafts/save') ? { success: true, draft_id: `copy-${++saved}` } : { success: true })
    store.startComposing('', 'Plan', 'First words')
    expect(await store.saveDraft()).toBe(true)
    store.updateDraft('body', 'More words')
    expect(await store.saveDraft()).toBe(true)
    expect(sends().map((call) => call.body?.draft_id)).toEqual([undefined, 'copy-1'])
    // The copy in one inbox is nothing to replace in another.
    store.updateDraft('fromAccountId', BOB.id)
    expect(await store.saveDraft()).toBe(true)
    expect(sends()[2]).toEqual(expect.objectContaining({ path: '/gmail/drafts/save', token: 't-bob' }))
    expect(sends()[2]!.body?.draft_id).toBeUndefined()
  })

  it('sending names the copy last saved in the sending inbox, so it leaves Drafts', async () => {
    const { store } = setUp()
    answer = (path) => (path.endsWith('/drafts/save') ? { success: true, draft_id: 'copy-1' } : { success: true })
    store.startComposing('cy@example.org', 'Plan', 'Words')
    expect(await store.saveDraft()).toBe(true)
    expect(await store.sendEmail()).toBe(true)
    expect(sends()[1]).toEqual(expect.objectContaining({ path: '/gmail/send', token: 't-ada' }))
    expect(sends()[1]!.body?.draft_id).toBe('copy-1')
    // Sent from another inbox, that copy is none of its business.
    store.startComposing('cy@example.org', 'Plan', 'Words')
    expect(await store.saveDraft()).toBe(true)
    store.updateDraft('fromAccountId', BOB.id)
    expect(await store.sendEmail()).toBe(true)
    expect(sends()[3]).toEqual(expect.objectContaining({ path: '/gmail/send', token: 't-bob' }))
    expect(sends()[3]!.body?.draft_id).toBeUndefined()
  })

  it('a failed save says why and answers false', async () => {
    const { store } = setUp()
    answer = () => ({ success: false, detail: 'Drafts folder is missing' })
    store.startComposing()
    expect(await store.saveDraft()).toBe(false)
    expect(store.statusMessage).toBe('Failed to save draft: Drafts folder is missing')
  })
})

describe('suggestions from sent mail', () => {
  const sentRow = (to: string, cc = ''): MailMessage =>
    ({ id: to, thread_id: to, labels: ['SENT'], to, cc, from: 'ada@example.org', subject: '' }) as MailMessage

  it('learns from sent rows and the back end, sends them in, never suggests automated senders', async () => {
    const { store, service } = setUp()
    vi.spyOn(service, 'getCachedSentDraftMessagesForCorrespondents').mockReturnValue([
      sentRow('Ann Lee <ann@example.org>, noreply@example.org', 'ann@example.org'),
      { ...sentRow('spam@example.org'), labels: ['SENT', 'TRASH'] },
    ])
    answer = (path) => (path.startsWith('/contacts/correspondents/export') ? { contacts: [{ email: 'Ben@Example.org', display_name: 'Ben' }] } : {})
    store.startComposing()
    await vi.waitFor(() => expect(store.searchSentContactsForCompose('example')).toHaveLength(2))
    expect(store.searchSentContactsForCompose('example')).toEqual([
      { email: 'ann@example.org', displayName: 'Ann Lee' },
      { email: 'ben@example.org', displayName: 'Ben' },
    ])
    expect(calls.find((call) => call.path === '/contacts/correspondents/ingest')?.body).toEqual({
      addresses: [{ email: 'ann@example.org', display_name: 'Ann Lee' }],
    })
    expect(calls.map((call) => call.path)).toContain('/contacts/correspondents/sync-sent?max_messages=50000')
    expect(JSON.parse(localStorage.getItem('corvella_merged_sent_contacts_v1')!)).toHaveLength(2)
    expect(store.searchSentContactsForCompose('  LEE ')).toEqual([{ email: 'ann@example.org', displayName: 'Ann Lee' }])
    expect(store.searchSentContactsForCompose('')).toEqual([])
  })

  describe('while the back end still walks Sent', () => {
    const count = (name: string) => calls.filter((call) => call.path.startsWith(`/contacts/correspondents/${name}`)).length
    const runFor = async (ms: number) => {
      for (let left = ms; left > 0; left -= 500) await vi.advanceTimersByTimeAsync(500)
    }

    beforeEach(() => vi.useFakeTimers())
    afterEach(() => vi.useRealTimers())

    it('an opening asks for one walk, then reads the export a few times further apart, and stops', async () => {
      const { store } = setUp()
      answer = (path) => (path.startsWith('/contacts/correspondents/export') ? { contacts: [], syncing: true } : {})
      store.startComposing()
      await runFor(5 * 60_000)
      expect(count('sync-sent')).toBe(1)
      expect(count('ingest')).toBeLessThanOrEqual(1)
      expect(count('export')).toBe(5)
      await runFor(5 * 60_000)
      expect(count('export')).toBe(5)

      // The next opening is a new run, with one walk of its own.
      store.discardDraft()
      store.startComposing()
      await runFor(5 * 60_000)
      expect([count('sync-sent'), count('export')]).toEqual([2, 10])
    })

    it('the looks end once the walk is over, and take what it found', async () => {
      const { store } = setUp()
      let looks = 0
      answer = (path) => {
        if (!path.startsWith('/contacts/correspondents/export')) return {}
        looks++
        return looks < 3
          ? { contacts: [], syncing: true }
          : { contacts: [{ email: 'cy@example.org', display_name: 'Cy' }], syncing: false }
      }
      store.startComposing()
      await runFor(5 * 60_000)
      expect([count('sync-sent'), count('export')]).toEqual([1, 3])
      expect(store.searchSentContactsForCompose('cy')).toEqual([{ email: 'cy@example.org', displayName: 'Cy' }])
    })
  })
})
