import { reactive } from 'vue'
import { describe, expect, it } from 'vitest'
import { createDraftActions, replyAllCc } from './drafts'
import { createEmailState, type EmailState } from './emailStore'
import { formatDate } from './mailboxService'
import type { InboxAccount, MailMessage } from './records'

const ADA: InboxAccount = { id: 'gmail:ada@example.org', userEmail: 'ada@example.org', provider: 'gmail', addedAt: '', lastUsedAt: '', displayOrder: 0 }
const BOB: InboxAccount = { ...ADA, id: 'gmail:bob@example.org', userEmail: 'bob@example.org', displayOrder: 1 }

const message = (fields: Partial<MailMessage> = {}): MailMessage => ({
  id: 'm1', thread_id: 'm1', subject: 'Lunch', from: 'Ann Lee <ann@example.org>', to: 'ada@example.org', cc: 'cy@example.org',
  bcc: '', date: '2026-01-05T10:00:00Z', timestamp: '', body_text: 'See you <at noon>', body_html: '', snippet: '',
  attachments: [], labels: [], size_estimate: 0, is_unread: false, is_important: false, is_starred: false, is_preview: false, ...fields,
})

function setUp(settings: string | null = null, fields: Partial<EmailState> = {}) {
  const state = reactive({ ...createEmailState(), accounts: [ADA, BOB], activeAccountId: ADA.id, showMessageDetail: true, ...fields }) as EmailState
  const actions = createDraftActions({ state, defaultSendFromMailboxId: () => BOB.id, readSettings: () => settings })
  return { state, ...actions }
}

describe('opening a draft', () => {
  it('starts a new message from the active inbox, hiding the reader; discarding closes it', () => {
    const { state, startComposing, discardDraft } = setUp()
    startComposing('bo@example.org', 'Hi', 'Text')
    expect(state.isComposing).toBe(true)
    expect(state.showMessageDetail).toBe(false)
    expect(state.currentDraft).toEqual({ to: 'bo@example.org', cc: '', bcc: '', subject: 'Hi', body: 'Text', isHtml: false, fromAccountId: ADA.id })
    discardDraft()
    expect(state.isComposing).toBe(false)
    expect(state.currentDraft.to).toBe('')
  })

  it.each([
    ['account', ADA.id],
    ['all', BOB.id],
  ] as const)('in scope %s sends from %s by default', (scope, sender) => {
    const { state, startComposing } = setUp(null, { mailboxScope: scope })
    startComposing()
    expect(state.currentDraft.fromAccountId).toBe(sender)
  })

  it.each([
    ['Lunch', false, 'Re: Lunch', ''],
    ['Re: Lunch', false, 'Re: Lunch', ''],
    ['Lunch', true, 'Re: Lunch', 'cy@example.org'],
  ])('a reply to "%s" (reply all %s) has subject "%s" and cc "%s"', (subject, all, expected, cc) => {
    const { state, startReply } = setUp()
    startReply(message({ subject }), all)
    expect(state.currentDraft).toMatchObject({ to: 'ann@example.org', subject: expected, cc })
    expect(state.currentDraft.body).toBe(
      `\n\n--- Original Message ---\nFrom: Ann Lee <ann@example.org>\nDate: ${formatDate('2026-01-05T10:00:00Z')}\nSubject: ${subject}\n\nSee you <at noon>`,
    )
  })

  it.each([
    ['Lunch', 'Fwd: Lunch'],
    ['Fwd: Lunch', 'Fwd: Lunch'],
  ])('a forward of "%s" is "%s" with no recipients and the original headers', (subject, expected) => {
    const { state, startForward } = setUp()
    startForward(message({ subject, mailbox_account_id: BOB.id }))
    expect(state.currentDraft).toMatchObject({ to: '', cc: '', subject: expected, fromAccountId: BOB.id })
    expect(state.currentDraft.body).toContain(`--- Forwarded Message ---\nFrom: Ann Lee <ann@example.org>\n`)
    expect(state.currentDraft.body).toContain(`Subject: ${subject}\nTo: ada@example.org\n\nSee you <at noon>`)
  })

  it('with the formatting mode stored, quotes in HTML with the text kept as text', () => {
    const { state, startReply } = setUp(JSON.stringify({ defaultComposeMode: 'formatting' }))
    startReply(message({ body_text: 'A & B <b>\nnext' }))
    expect(state.currentDraft.isHtml).toBe(true)
    expect(state.currentDraft.body.startsWith('<br><br>--- Original Message ---<br>From: Ann Lee &lt;ann@example.org&gt;<br>')).toBe(true)
    expect(state.currentDraft.body.endsWith('<br><br>A &amp; B &lt;b&gt;<br>next')).toBe(true)
  })

  it.each(['{broken', JSON.stringify({ defaultComposeMode: 'plainText' }), null])('any other stored mode (%s) writes plain text', (settings) => {
    const { state, startComposing } = setUp(settings)
    startComposing('', '', 'a\nb')
    expect(state.currentDraft).toMatchObject({ isHtml: false, body: 'a\nb' })
  })

  it('replies from the default sender when the message names an inbox no longer connected', () => {
    const { state, startReply } = setUp()
    startReply(message({ mailbox_account_id: 'gmail:gone@example.org' }))
    expect(state.currentDraft.fromAccountId).toBe(ADA.id)
  })
})

describe('reply all', () => {
  // The user's inboxes are ada@ and bob@; the sender is Ann.
  it.each([
    ['the other To recipients join the Cc', 'ada@example.org, cy@example.org', '', 'cy@example.org'],
    ['To then Cc, entries kept as written', 'Dee Roe <dee@example.org>, ada@example.org', '"Roe, Cy" <cy@example.org>', 'Dee Roe <dee@example.org>, "Roe, Cy" <cy@example.org>'],
    ['every own inbox left out, in any letter case', 'ADA@example.org, Bob <Bob@Example.org>', 'Ada <ada@EXAMPLE.org>, cy@example.org', 'cy@example.org'],
    ['the sender left out of Cc', 'ada@example.org, Ann <ANN@example.org>', 'ann@example.org', ''],
    ['an address twice is kept once, the first way it was written', 'Cy <cy@example.org>, dee@example.org', 'CY@example.org, Dee D <dee@example.org>', 'Cy <cy@example.org>, dee@example.org'],
    ['entries that are no address are dropped', 'undisclosed-recipients:;', ' , cy@example.org', 'cy@example.org'],
  ])('%s', (_case, to, cc, expected) => {
    const { state, startReply } = setUp()
    startReply(message({ to, cc }), true)
    expect(state.currentDraft.to).toBe('ann@example.org')
    expect(state.currentDraft.cc).toBe(expected)
  })

  it('leaves out the signed-in address even without an inbox record for it', () => {
    expect(replyAllCc({ from: 'ann@example.org', to: 'me@example.net, cy@example.org', cc: '' }, ['Me@Example.net'])).toBe('cy@example.org')
  })
})

describe('editing a saved draft', () => {
  const saved = (fields: Partial<MailMessage> = {}) =>
    message({ id: 'drafts-1-7', from: 'ada@example.org', to: 'Cy <cy@example.org>', cc: 'dee@example.org', bcc: 'eve@example.org', subject: 'Plan', body_text: 'Draft text', labels: ['DRAFT'], ...fields })

  it.each([
    ['its own inbox, replacing its copy there', { mailbox_account_id: BOB.id }, BOB.id, { inboxId: BOB.id, id: 'drafts-1-7' }],
    ['the active inbox when the row names none', {}, ADA.id, { inboxId: ADA.id, id: 'drafts-1-7' }],
    ['a copy kept when its attachments are not listed, so cannot be fetched', { mailbox_account_id: BOB.id, attachment_count: 1 }, BOB.id, undefined],
    ['its own inbox with the files it lists, fetched from that copy', { mailbox_account_id: BOB.id, attachments: [{ filename: 'a.pdf', mime_type: 'application/pdf', size: 3 }], mailbox_source_folder: 'drafts' }, BOB.id, { inboxId: BOB.id, id: 'drafts-1-7' }],
    ['no copy replaced in an inbox no longer connected', { mailbox_account_id: 'gmail:gone@example.org' }, ADA.id, undefined],
  ] as const)('opens with every field, from %s', (_case, fields, sender, copy) => {
    const { state, startEditingDraft } = setUp()
    startEditingDraft(saved(fields as Partial<MailMessage>))
    expect(state.isComposing).toBe(true)
    expect(state.showMessageDetail).toBe(false)
    expect(state.currentDraft).toMatchObject({ to: 'Cy <cy@example.org>', cc: 'dee@example.org', bcc: 'eve@example.org', subject: 'Plan', body: 'Draft text', isHtml: false, fromAccountId: sender })
    expect(state.currentDraft.savedCopy).toEqual(copy)
    const listed = (fields as Partial<MailMessage>).attachments ?? []
    expect(state.currentDraft.savedAttachments).toEqual(
      listed.length ? { inboxId: BOB.id, messageId: 'drafts-1-7', folder: 'drafts', attachments: listed } : undefined,
    )
  })

  it('keeps an HTML draft as HTML and leaves a placeholder subject empty', () => {
    const { state, startEditingDraft } = setUp()
    startEditingDraft(saved({ subject: '(No subject)', body_html: '<p>Hi <b>there</b></p>' }))
    expect(state.currentDraft).toMatchObject({ subject: '', body: '<p>Hi <b>there</b></p>', isHtml: true })
  })
})
