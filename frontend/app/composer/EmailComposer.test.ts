// @vitest-environment jsdom
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { h } from 'vue'
import AnnouncerRegions from '~/accessibility/AnnouncerRegions.vue'
import { resetDialogService, useDialogService } from '~/accessibility/dialogService'
import { configureEmailStoreDeps, useEmailStore } from '~/mail/emailStore'
import { emptyInboxRegistry } from '~/mail/inboxRegistry'
import { setupService } from '~/mail/mailboxTestBackend'
import type { InboxAccount } from '~/mail/records'
import { timeText } from './audioRecorder'
import { announceNative } from '~/platform/screenReader'
import EmailComposer from './EmailComposer.vue'

vi.mock('~/platform/screenReader', () => ({ announceNative: vi.fn(), setCaretBrowsing: vi.fn() }))
// The saved draft's files come through the attachment route.
const download = vi.hoisted(() => ({ answer: null as unknown as (body: Record<string, unknown>, options: Record<string, unknown>) => Promise<unknown> }))
vi.mock('~/startup/sidecarConnection', async (original) => ({
  ...(await original<object>()),
  useSidecarConnection: () => ({
    apiResponse: (_path: string, options: Record<string, unknown>) => download.answer(JSON.parse(options.body as string) as Record<string, unknown>, options),
  }),
}))
const spoken = () => vi.mocked(announceNative).mock.calls.map(([text]) => text)

const inbox = (email: string, order: number): InboxAccount => ({
  id: `gmail:${email}`, userEmail: email, provider: 'gmail', token: `t-${email}`, addedAt: '', lastUsedAt: '', displayOrder: order,
})
const ADA = inbox('ada@example.org', 0)
const BOB = inbox('bob@example.org', 1)

let sendAnswer: () => unknown
const sent: { path: string; body: Record<string, unknown> }[] = []
const wrappers: VueWrapper[] = []

const originalRects = Element.prototype.getClientRects
beforeEach(() => {
  // jsdom lays nothing out; the focus helpers need a box.
  Element.prototype.getClientRects = () => [new DOMRect(0, 0, 10, 10)] as unknown as DOMRectList
  document.body.innerHTML = '<div data-corvella-root aria-hidden="false"><button id="opener">Compose</button></div><div id="kept-inert" inert></div>'
  sent.length = 0
  vi.mocked(announceNative).mockClear()
  sendAnswer = () => ({ success: true })
  configureEmailStoreDeps({
    api: (async (path: string, options: { body?: string } = {}) => {
      if (/\/(send|drafts\/save)$/.test(path)) {
        sent.push({ path, body: JSON.parse(options.body ?? '{}') as Record<string, unknown> })
        return sendAnswer()
      }
      return {}
    }) as never,
    registry: { load: async () => emptyInboxRegistry(), save: async () => {}, clear: async () => {} },
    auth: { getMailToken: () => 't-ada', setMailToken: () => {}, setMailProvider: () => {}, getMailProvider: () => 'gmail', clearMailAuth: () => {} },
    storage: null,
  })
  setActivePinia(createPinia())
  vi.spyOn(console, 'debug').mockImplementation(() => {})
})

afterEach(() => {
  for (const wrapper of wrappers.splice(0)) wrapper.unmount()
  resetDialogService()
  configureEmailStoreDeps(null)
  Element.prototype.getClientRects = originalRects
  vi.restoreAllMocks()
  document.body.innerHTML = ''
})

async function openComposer(accounts: InboxAccount[] = [ADA], withRegions = false) {
  const store = useEmailStore()
  store.setMailboxService(setupService({ inbox: 0 }).service)
  store.accounts = accounts.map((each) => ({ ...each }))
  store.activeAccountId = accounts[0]!.id
  document.getElementById('opener')!.focus()
  store.startComposing()
  const root = document.querySelector<HTMLElement>('[data-corvella-root]')!
  if (withRegions) wrappers.push(mount(AnnouncerRegions, { attachTo: root }))
  const wrapper = mount({ render: () => (store.isComposing ? h(EmailComposer) : null) }, { attachTo: root })
  wrappers.push(wrapper)
  await flushPromises()
  return { store, wrapper }
}

const byId = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T
const button = (name: string) => document.querySelector<HTMLButtonElement>(`button[aria-label="${name}"]`)!
const region = (politeness: string) => byId(`sr-announcements-${politeness}`).textContent ?? ''
const press = (key: string, init: KeyboardEventInit = {}) =>
  (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init }))

async function typeInto(id: string, value: string) {
  const field = byId<HTMLInputElement>(id)
  field.focus()
  field.value = value
  field.dispatchEvent(new Event('input', { bubbles: true }))
  await flushPromises()
}

function pick(files: File[]) {
  const input = document.querySelector<HTMLInputElement>('input[type="file"]')!
  Object.defineProperty(input, 'files', { value: files, configurable: true })
  input.dispatchEvent(new Event('change'))
}

describe('the composer window', () => {
  it('isolates the page but not its live regions, is heard meanwhile, and restores every attribute exactly', async () => {
    const { store } = await openComposer([ADA], true)
    const root = document.querySelector('[data-corvella-root]')!
    const inert = byId('kept-inert')
    const dialog = document.querySelector('[role="dialog"]')!
    expect(dialog.getAttribute('aria-labelledby')).toBe('composer-title')
    expect(byId('composer-title').textContent!.trim()).toBe('New Message')
    expect(document.activeElement).toBe(byId('compose-to'))
    expect([root.getAttribute('aria-hidden'), root.hasAttribute('inert')]).toEqual(['true', true])
    expect(inert.getAttribute('aria-hidden')).toBe('true')
    const regions = document.querySelector('.sr-announcer')!
    expect([regions.parentElement, regions.closest('[inert], [aria-hidden="true"]')]).toEqual([document.body, null])
    expect(document.querySelector('.email-composer-overlay')!.closest('[inert]')).toBeNull()
    const late = document.createElement('div')
    document.body.append(late)
    await flushPromises()
    expect(late.hasAttribute('inert')).toBe(true)
    await vi.waitFor(() => expect(region('polite')).toBe('Composer opened.'))

    // A send result is heard while the window stays open.
    sendAnswer = () => ({ success: false, detail: 'Relay refused' })
    store.updateDraft('to', 'cy@example.org')
    store.updateDraft('subject', 'Hi')
    await flushPromises()
    button('Send email').focus()
    button('Send email').click()
    await flushPromises()
    await vi.waitFor(() => expect(region('assertive')).toBe('Failed to send email: Relay refused'))
    expect(store.isComposing).toBe(true)
    // Send, drawn anew once the send is over, has the focus again.
    expect(document.activeElement).toBe(button('Send email'))
    // Shown in the composer, where the user is, and said once.
    expect(document.querySelector('.email-composer [data-status-line]')?.textContent?.trim()).toBe('Failed to send email: Relay refused')
    expect(spoken().filter((text) => text === 'Failed to send email: Relay refused')).toHaveLength(1)

    button('Minimize composer').click()
    await flushPromises()
    expect([root.getAttribute('aria-hidden'), root.hasAttribute('inert'), inert.hasAttribute('inert'), inert.getAttribute('aria-hidden')]).toEqual([
      'false', false, true, null,
    ])
    expect(late.hasAttribute('inert')).toBe(false)
    button('Expand composer').click()
    await flushPromises()
    expect(root.getAttribute('aria-hidden')).toBe('true')

    store.discardDraft()
    await flushPromises()
    expect([root.getAttribute('aria-hidden'), root.hasAttribute('inert'), inert.hasAttribute('inert'), inert.getAttribute('aria-hidden')]).toEqual([
      'false', false, true, null,
    ])
    expect(late.attributes.length).toBe(0)
    expect(document.body.style.overflow).toBe('')
    expect(document.activeElement).toBe(byId('opener'))
  })

  it('minimises to a bar named for expanding; Enter on it or Escape expands and focus goes back to To', async () => {
    const { store } = await openComposer()
    button('Minimize composer').click()
    await flushPromises()
    expect(store.statusMessage).toBe('Composer minimized')
    const bar = document.querySelector<HTMLElement>('.email-composer')!
    expect([bar.getAttribute('role'), bar.getAttribute('aria-label'), bar.tabIndex]).toEqual(['button', 'Click to expand composer', 0])
    expect(byId('compose-to')).toBeNull()
    bar.focus()
    press('Enter')
    await flushPromises()
    expect(store.statusMessage).toBe('Composer expanded')
    expect(document.activeElement).toBe(byId('compose-to'))
    button('Minimize composer').click()
    await flushPromises()
    press('Escape')
    await flushPromises()
    expect(store.isComposing).toBe(true)
    expect(document.querySelector('[role="dialog"]')).not.toBeNull()
  })

  it('Ctrl+Enter sends only when it can, Ctrl+S saves, and the title shortens a long subject', async () => {
    const { store } = await openComposer()
    press('Enter', { ctrlKey: true })
    await flushPromises()
    expect(sent).toEqual([])
    await typeInto('compose-to', 'Ann Lee <ann@example.org>')
    byId('compose-to').dispatchEvent(new Event('blur'))
    await typeInto('compose-subject', 'A subject of thirty-one letters')
    expect(byId('composer-title').textContent!.trim()).toBe('A subject of thirty-one letter...')
    press('s', { ctrlKey: true })
    await flushPromises()
    expect(sent.map((each) => each.path)).toEqual(['/gmail/drafts/save'])
    expect(store.isComposing).toBe(true)
    press('Enter', { ctrlKey: true })
    await flushPromises()
    expect(sent.map((each) => each.path)).toEqual(['/gmail/drafts/save', '/gmail/send'])
    expect(sent[1]!.body.to).toBe('Ann Lee <ann@example.org>')
    expect(store.isComposing).toBe(false)
  })

  it('address errors and a refused Ctrl+Enter are said; an address corrected in place sends with Ctrl+Enter', async () => {
    await openComposer()
    await vi.waitFor(() => expect(spoken()).toContain('Composer opened.'))
    vi.mocked(announceNative).mockClear()
    press('Enter', { ctrlKey: true })
    await typeInto('compose-to', 'ann@example.org')
    press('Enter', { ctrlKey: true })
    await typeInto('compose-subject', 'Hi')
    await typeInto('compose-to', 'ann@example.org, bob')
    byId('compose-to').dispatchEvent(new Event('blur'))
    // Left again unchanged: said once, not again.
    byId('compose-to').dispatchEvent(new Event('blur'))
    press('Enter', { ctrlKey: true })
    const refusals = () => spoken().filter((text) => /required|Invalid/.test(text))
    await vi.waitFor(() =>
      expect(refusals()).toEqual(['Recipient email is required', 'Subject is required', 'Invalid email address: bob', 'Invalid email address: bob']),
    )
    expect(sent).toEqual([])
    await typeInto('compose-to', 'ann@example.org, bob@example.org')
    expect(byId('error-to')).toBeNull()
    press('Enter', { ctrlKey: true })
    await vi.waitFor(() => expect(sent.map((each) => each.path)).toEqual(['/gmail/send']))
    expect(sent[0]!.body.to).toBe('ann@example.org, bob@example.org')
  })

  it('an address check on leaving a field blocks sending until it is right', async () => {
    await openComposer()
    await typeInto('compose-subject', 'Hi')
    await typeInto('compose-to', 'ann@example.org, bob')
    byId('compose-to').dispatchEvent(new Event('blur'))
    await flushPromises()
    expect(byId('error-to').textContent!.trim()).toBe('Invalid email address: bob')
    expect(byId('compose-to').getAttribute('aria-invalid')).toBe('true')
    expect(button('Send email').disabled).toBe(true)
    await typeInto('compose-to', 'ann@example.org, "Lee, Bo" <bo@example.org>')
    byId('compose-to').dispatchEvent(new Event('blur'))
    await flushPromises()
    expect(byId('error-to')).toBeNull()
    expect(button('Send email').disabled).toBe(false)
  })

  it.each([
    ['empty', '', false],
    ['with text', 'Half a thought', true],
  ])('Escape on an %s composer asks first: %s', async (_, body, asks) => {
    const { store } = await openComposer()
    store.updateDraft('body', body)
    await flushPromises()
    press('Escape')
    await flushPromises()
    const dialogs = useDialogService()
    expect(dialogs.state.open).toBe(asks)
    if (!asks) {
      expect(store.isComposing).toBe(false)
      return
    }
    expect(dialogs.state.options).toMatchObject({ title: 'Discard unsaved draft?', confirmLabel: 'Discard draft', cancelLabel: 'Keep editing', priority: 'danger' })
    // The dialog's own Escape is not a second close request.
    press('Escape')
    dialogs.cancelDialog()
    await flushPromises()
    expect(store.isComposing).toBe(true)
    press('Escape')
    await flushPromises()
    dialogs.closeDialog({ confirmed: true, value: '' })
    await flushPromises()
    expect(store.isComposing).toBe(false)
  })

  it.each([
    ['after a save, closing asks nothing', async () => {}, false],
    ['a change after the save asks again', async () => typeInto('composer-message-body', 'One more line'), true],
  ])('%s', async (_case, change, asks) => {
    const { store } = await openComposer()
    await typeInto('compose-to', 'ann@example.org')
    await typeInto('compose-subject', 'Kept')
    press('s', { ctrlKey: true })
    await vi.waitFor(() => expect(store.statusMessage).toBe('Draft saved'))
    await change()
    press('Escape')
    await flushPromises()
    expect(useDialogService().state.open).toBe(asks)
    expect(store.isComposing).toBe(asks)
  })

  it.each([
    ['+ CC', 'compose-cc'],
    ['+ BCC', 'compose-bcc'],
  ])('%s goes as its field comes, and the focus goes into that field', async (name, id) => {
    await openComposer()
    const reveal = [...document.querySelectorAll<HTMLButtonElement>('button.reveal-btn')].find((each) => each.textContent!.trim() === name)!
    reveal.focus()
    reveal.click()
    await flushPromises()
    expect(reveal.isConnected).toBe(false)
    expect(document.activeElement).toBe(byId(id))
  })

  it('a draft opened again from Drafts closes without asking until it is changed', async () => {
    const store = useEmailStore()
    store.setMailboxService(setupService({ inbox: 0 }).service)
    store.accounts = [{ ...ADA }]
    store.activeAccountId = ADA.id
    store.startEditingDraft({
      id: 'drafts-1-4', thread_id: 'drafts-1-4', subject: 'Plan', from: ADA.userEmail, to: 'cy@example.org', cc: '', bcc: '', date: '', timestamp: '',
      body_text: 'Draft text', body_html: '', snippet: '', attachments: [], labels: ['DRAFT'], size_estimate: 0, is_unread: false,
      is_important: false, is_starred: false, is_preview: false, mailbox_account_id: ADA.id,
    })
    const root = document.querySelector<HTMLElement>('[data-corvella-root]')!
    wrappers.push(mount({ render: () => (store.isComposing ? h(EmailComposer) : null) }, { attachTo: root }))
    await flushPromises()
    expect(byId<HTMLInputElement>('compose-to').value).toBe('cy@example.org')
    await typeInto('compose-subject', 'Plan B')
    press('Escape')
    await flushPromises()
    expect(useDialogService().state.open).toBe(true)
    useDialogService().cancelDialog()
    await flushPromises()
    await typeInto('compose-subject', 'Plan')
    press('Escape')
    await flushPromises()
    expect(useDialogService().state.open).toBe(false)
    expect(store.isComposing).toBe(false)
  })

  it('closing gives focus to the list row when the control that opened it has gone', async () => {
    const { store } = await openComposer()
    document.getElementById('opener')!.remove()
    document.body.insertAdjacentHTML(
      'afterbegin',
      '<div id="message-list-region"><div role="listbox"><div role="option" tabindex="-1">A</div><div id="current-row" role="option" tabindex="0">B</div></div></div>',
    )
    store.discardDraft()
    await flushPromises()
    expect(document.activeElement).toBe(byId('current-row'))
  })

  it('the Discard button always asks, naming the draft', async () => {
    const { store } = await openComposer()
    button('Discard this draft').click()
    await flushPromises()
    const dialogs = useDialogService()
    expect(dialogs.state.options).toMatchObject({ title: 'Discard this draft?', confirmLabel: 'Discard draft', cancelLabel: 'Keep draft', priority: 'danger' })
    dialogs.closeDialog({ confirmed: true, value: '' })
    await flushPromises()
    expect(store.isComposing).toBe(false)
  })

  it('closing while a send runs asks nothing and loses nothing: a failed send goes to Drafts', async () => {
    const { store } = await openComposer()
    let fail!: () => void
    sendAnswer = () => new Promise((_, reject) => (fail = () => reject(new Error('HTTP 502: relay down'))))
    await typeInto('compose-to', 'ann@example.org')
    await typeInto('compose-subject', 'Hi')
    button('Send email').click()
    await vi.waitFor(() => expect(sent).toHaveLength(1))
    expect(button('Preparing email, please wait').textContent!.trim()).toBe('Sending...')
    button('Close composer').click()
    await flushPromises()
    expect(useDialogService().state.open).toBe(false)
    expect(store.isComposing).toBe(false)
    sendAnswer = () => ({ success: true })
    fail()
    await vi.waitFor(() => expect(sent.map((each) => each.path)).toEqual(['/gmail/send', '/gmail/drafts/save']))
    expect(sent[1]!.body).toMatchObject({ to: 'ann@example.org', subject: 'Hi' })
  })

  it.each([
    ['sent', () => ({ success: true }), 'Email sent successfully', false],
    ['neither sent nor saved', () => Promise.reject(new Error('HTTP 503: offline')), 'Failed to send email: HTTP 502: relay down. The message was neither sent nor saved to Drafts, so it is open again.', true],
  ])('closing while a send runs keeps the message until it is %s, and says which', async (_case, saveAnswer, status, back) => {
    const { store } = await openComposer([ADA], true)
    let finish!: (ok: boolean) => void
    sendAnswer = () =>
      new Promise((resolve, reject) => (finish = (ok) => (ok ? resolve({ success: true }) : reject(new Error('HTTP 502: relay down')))))
    await typeInto('compose-to', 'ann@example.org')
    await typeInto('compose-subject', 'Hi')
    pick([new File(['hello'], 'note.txt', { type: 'text/plain' })])
    await flushPromises()
    button('Send email').click()
    await vi.waitFor(() => expect(sent).toHaveLength(1))
    button('Close composer').click()
    await flushPromises()
    expect(store.isComposing).toBe(false)
    expect(store.statusMessage).toBe('Still sending your message...')
    sendAnswer = saveAnswer
    finish(!back)
    await vi.waitFor(() => expect(store.statusMessage).toBe(status))
    await vi.waitFor(() => expect(region('assertive') + region('polite')).toContain(status))
    expect(store.isComposing).toBe(back)
    if (!back) return
    await flushPromises()
    expect([byId<HTMLInputElement>('compose-to').value, byId<HTMLInputElement>('compose-subject').value]).toEqual(['ann@example.org', 'Hi'])
    expect(document.querySelector('[aria-label="Attachments ready to send"]')?.textContent).toContain('note.txt')
    // The same message, so the same Message-ID when it is sent again.
    sendAnswer = () => ({ success: true })
    button('Send email').click()
    await vi.waitFor(() => expect(sent.filter((each) => each.path === '/gmail/send')).toHaveLength(2))
    const ids = sent.filter((each) => each.path === '/gmail/send').map((each) => each.body.message_id)
    expect(ids[1]).toBe(ids[0])
    expect(sent.at(-1)!.body.attachments).toEqual([{ filename: 'note.txt', mime_type: 'text/plain', data: 'aGVsbG8=' }])
  })

  it.each([
    ['New Message', false, 'confirm'],
    ['Reply', true, 'cancel'],
    ['Forward', false, 'alternative'],
    ['Reply', false, 'confirm'],
    ['New Message', true, 'alternative'],
  ] as const)('%s over a draft (minimised: %s) asks first; the answer %s', async (kind, minimise, choice) => {
    const { store } = await openComposer()
    await typeInto('compose-to', 'ann@example.org')
    await typeInto('compose-subject', 'First')
    pick([new File(['hello'], 'note.txt', { type: 'text/plain' })])
    await flushPromises()
    if (minimise) {
      button('Minimize composer').click()
      await flushPromises()
    }
    const first = store.currentDraft
    const message = { ...store.currentMessage, id: 'm1', from: 'Cy <cy@example.org>', subject: 'Plans', to: 'ada@example.org', body_text: 'Hi', date: '' } as never
    const opening = kind === 'New Message' ? store.startComposing() : kind === 'Reply' ? store.startReply(message) : store.startForward(message)
    await flushPromises()
    const dialogs = useDialogService()
    expect(dialogs.state.options).toMatchObject({
      title: 'Save the message you are writing?',
      confirmLabel: 'Save draft',
      alternativeLabel: 'Discard draft',
      cancelLabel: 'Keep writing',
    })
    expect(store.currentDraft).toBe(first)
    dialogs.closeDialog({ confirmed: choice === 'confirm', value: '', alternative: choice === 'alternative' })
    await opening
    await flushPromises()
    const listed = () => document.querySelector('[aria-label="Attachments ready to send"]')?.textContent ?? ''
    if (choice === 'cancel') {
      // Nothing changes: the same draft, its file, the window as it was.
      expect(store.currentDraft).toBe(first)
      expect(store.currentDraft.subject).toBe('First')
      expect(document.querySelector('.email-composer')!.classList.contains('minimized')).toBe(minimise)
      if (!minimise) expect(listed()).toContain('note.txt')
      expect(sent).toEqual([])
      return
    }
    expect(sent.map((each) => each.path)).toEqual(choice === 'confirm' ? ['/gmail/drafts/save'] : [])
    if (choice === 'confirm') expect(sent[0]!.body).toMatchObject({ subject: 'First', attachments: [expect.objectContaining({ filename: 'note.txt' })] })
    expect(store.currentDraft).not.toBe(first)
    expect(store.currentDraft.subject).toBe(kind === 'New Message' ? '' : kind === 'Reply' ? 'Re: Plans' : 'Fwd: Plans')
    expect(document.querySelector('.email-composer')!.classList.contains('minimized')).toBe(false)
    expect(listed()).toBe('')
    expect(document.body.textContent).toContain('No attachments added yet.')
  })

  it('Escape in an open suggestion list closes the list, not the composer', async () => {
    localStorage.setItem('corvella_merged_sent_contacts_v1', JSON.stringify([{ email: 'ann@example.org', displayName: 'Ann' }]))
    const { store } = await openComposer()
    store.updateDraft('body', 'text')
    await typeInto('compose-to', 'an')
    await vi.waitFor(() => expect(document.querySelector('[role="listbox"]')).not.toBeNull())
    press('Escape')
    await flushPromises()
    expect(document.querySelector('[role="listbox"]')).toBeNull()
    expect(useDialogService().state.open).toBe(false)
    expect(store.isComposing).toBe(true)
    localStorage.clear()
  })

  it('with several inboxes the From select lists them and sets the sender; with one there is none', async () => {
    const { store, wrapper } = await openComposer([ADA, BOB])
    const select = byId<HTMLSelectElement>('compose-from')
    expect(select.getAttribute('aria-label')).toBe('Mailbox to send from')
    expect([...select.options].map((option) => [option.value, option.textContent!.trim()])).toEqual([
      [ADA.id, 'ada@example.org'],
      [BOB.id, 'bob@example.org'],
    ])
    expect(select.value).toBe(ADA.id)
    select.value = BOB.id
    select.dispatchEvent(new Event('change'))
    expect(store.currentDraft.fromAccountId).toBe(BOB.id)
    store.accounts = [store.accounts[0]!]
    await wrapper.vm.$nextTick()
    expect(byId('compose-from')).toBeNull()
  })

  it.each([
    ['Attach Files', 'Add files as attachments'],
    ['Save Draft', 'Save as draft'],
  ])('the %s button is named by its text and described as "%s"', async (text, description) => {
    await openComposer()
    const found = [...document.querySelectorAll<HTMLButtonElement>('.email-composer button')].find((each) => each.textContent!.includes(text))!
    expect(found.getAttribute('aria-label')).toBeNull()
    expect([...found.childNodes].filter((node) => !(node as Element).getAttribute?.('aria-hidden')).map((node) => node.textContent).join('').trim()).toBe(text)
    expect(byId(found.getAttribute('aria-describedby')!).textContent).toBe(description)
    // Recording is not offered, so it is not spoken of.
    expect(document.querySelector('.email-composer')!.textContent).not.toContain('record an audio message')
  })

  it.each([
    ['Send', 'Send email', 'Failed to send email'],
    ['Save', 'Save Draft', 'Failed to save draft'],
  ])('%s with a file that cannot be read names it and why, and keeps everything', async (_case, control, prefix) => {
    const { store } = await openComposer()
    vi.spyOn(console, 'error').mockImplementation(() => {})
    await typeInto('compose-to', 'ann@example.org')
    await typeInto('compose-subject', 'Files')
    pick([new File(['x'], 'x.constructor'), new File(['gone'], 'plan.pdf')])
    await flushPromises()
    vi.spyOn(FileReader.prototype, 'readAsDataURL').mockImplementation(function (this: FileReader, file: Blob) {
      if ((file as File).name !== 'plan.pdf') {
        Object.defineProperty(this, 'result', { value: 'data:;base64,eA==' })
        this.onload?.(new ProgressEvent('load') as ProgressEvent<FileReader>)
        return
      }
      Object.defineProperty(this, 'error', { value: new DOMException('The file is gone.', 'NotReadableError') })
      this.onerror?.(new ProgressEvent('error') as ProgressEvent<FileReader>)
    })
    const target = control === 'Send email' ? button('Send email') : [...document.querySelectorAll('button')].find((each) => each.textContent!.includes(control))!
    target.click()
    await vi.waitFor(() => expect(store.statusMessage).toBe(`${prefix}: plan.pdf could not be read: The file is gone.`))
    expect(store.statusTone).toBe('error')
    expect(sent).toEqual([])
    expect([store.isComposing, store.currentDraft.to, store.currentDraft.subject]).toEqual([true, 'ann@example.org', 'Files'])
    expect([...document.querySelectorAll('.attachment-name')].map((each) => each.textContent)).toEqual(['x.constructor', 'plan.pdf'])
    expect(button('Send email').disabled).toBe(false)
  })

  it.each([
    ['a folder loading does not disable the composer', false],
    ['a folder load ending mid-send does not enable Send again', true],
  ])('%s', async (_case, midSend) => {
    const { store } = await openComposer()
    await typeInto('compose-to', 'ann@example.org')
    await typeInto('compose-subject', 'Hi')
    if (!midSend) {
      store.loading = true
      await flushPromises()
      expect(button('Send email').disabled).toBe(false)
      expect(document.querySelector<HTMLButtonElement>('[aria-describedby="composer-attach-description"]')!.disabled).toBe(false)
      return
    }
    let finish!: () => void
    sendAnswer = () => new Promise((resolve) => (finish = () => resolve({ success: true })))
    button('Send email').click()
    await vi.waitFor(() => expect(sent).toHaveLength(1))
    store.loading = false
    await flushPromises()
    expect(button('Preparing email, please wait').disabled).toBe(true)
    button('Preparing email, please wait').click()
    press('Enter', { ctrlKey: true })
    await flushPromises()
    expect(sent).toHaveLength(1)
    finish()
    await vi.waitFor(() => expect(store.isComposing).toBe(false))
  })

  it.each([
    ['come back from the server copy and go with the send, which replaces it', true],
    ['that do not come back are named, and the copy in Drafts is kept', false],
  ])('a reopened draft\'s attachments %s', async (_case, served) => {
    const asked: [Record<string, unknown>, unknown][] = []
    download.answer = async (body, options) => {
      asked.push([body, options.authToken])
      if (!served) throw new Error('HTTP 404: {"detail":"Attachment not found"}')
      return { blob: async () => new Blob(['plan bytes'], { type: 'application/pdf' }) }
    }
    const store = useEmailStore()
    store.setMailboxService(setupService({ inbox: 0 }).service)
    store.accounts = [{ ...ADA }, { ...BOB }]
    store.activeAccountId = ADA.id
    store.currentFolder = 'drafts'
    store.startEditingDraft({
      id: 'drafts-1-9', thread_id: 'drafts-1-9', subject: 'Plan', from: BOB.userEmail, to: 'cy@example.org', cc: '', bcc: '', date: '', timestamp: '',
      body_text: 'See the plan', body_html: '', snippet: '', attachments: [{ filename: 'plan.pdf', mime_type: 'application/pdf', size: 10, attachment_index: 1 }],
      labels: ['DRAFT'], size_estimate: 0, is_unread: false, is_important: false, is_starred: false, is_preview: false, mailbox_account_id: BOB.id,
    })
    const root = document.querySelector<HTMLElement>('[data-corvella-root]')!
    wrappers.push(mount({ render: () => (store.isComposing ? h(EmailComposer) : null) }, { attachTo: root }))
    await vi.waitFor(() => expect(asked).toHaveLength(1))
    // Bob's draft, fetched with Bob's token while Ada is the active inbox.
    expect(asked[0]).toEqual([{ message_id: 'drafts-1-9', attachment_index: 1, filename: 'plan.pdf', folder: 'drafts', mailbox_account_id: BOB.id }, BOB.token])
    await flushPromises()
    if (served) {
      expect([...document.querySelectorAll('.attachment-name')].map((each) => each.textContent)).toEqual(['plan.pdf'])
      // Nothing changed yet: closing asks nothing.
      press('Escape')
      await flushPromises()
      expect(useDialogService().state.open).toBe(false)
      expect(store.isComposing).toBe(false)
      return
    }
    expect(store.statusMessage).toBe('Could not bring back the attachments of the saved draft: plan.pdf (Attachment not found). The copy in Drafts keeps them.')
    button('Send email').click()
    await vi.waitFor(() => expect(sent).toHaveLength(1))
    expect(sent[0]!.body.draft_id).toBeUndefined()
  })

  it('a reopened draft sends the attachments of its server copy', async () => {
    download.answer = async () => ({ blob: async () => new Blob(['plan bytes'], { type: 'application/pdf' }) })
    const store = useEmailStore()
    store.setMailboxService(setupService({ inbox: 0 }).service)
    store.accounts = [{ ...ADA }]
    store.activeAccountId = ADA.id
    store.startEditingDraft({
      id: 'drafts-1-9', thread_id: 'drafts-1-9', subject: 'Plan', from: ADA.userEmail, to: 'cy@example.org', cc: '', bcc: '', date: '', timestamp: '',
      body_text: 'See the plan', body_html: '', snippet: '', attachments: [{ filename: 'plan.pdf', mime_type: 'application/pdf', size: 10 }],
      labels: ['DRAFT'], size_estimate: 0, is_unread: false, is_important: false, is_starred: false, is_preview: false, mailbox_account_id: ADA.id,
    })
    const root = document.querySelector<HTMLElement>('[data-corvella-root]')!
    wrappers.push(mount({ render: () => (store.isComposing ? h(EmailComposer) : null) }, { attachTo: root }))
    await vi.waitFor(() => expect(document.querySelector('.attachment-name')?.textContent).toBe('plan.pdf'))
    await vi.waitFor(() => expect(button('Send email').disabled).toBe(false))
    button('Send email').click()
    await vi.waitFor(() => expect(sent).toHaveLength(1))
    expect(sent[0]!.body).toMatchObject({ draft_id: 'drafts-1-9', attachments: [{ filename: 'plan.pdf', mime_type: 'application/pdf', data: btoa('plan bytes') }] })
  })

  it('refuses a file above the limit before reading it, attaches the rest and sends them whole', async () => {
    const { store } = await openComposer()
    const read = vi.spyOn(FileReader.prototype, 'readAsDataURL')
    const huge = new File(['x'], 'huge.iso')
    Object.defineProperty(huge, 'size', { value: 30 * 1024 * 1024 })
    pick([huge])
    await flushPromises()
    expect(read).not.toHaveBeenCalled()
    expect(store.statusMessage).toBe('huge.iso was not added: it is 30 MB, and a message can carry at most 25 MB of attachments.')
    expect(document.body.textContent).toContain('No attachments added yet.')

    pick([new File(['hello'], 'note.txt', { type: 'text/plain' }), new File([new Uint8Array([1, 2])], 'REPORT.PDF')])
    await flushPromises()
    expect(store.statusMessage).toBe('2 attachments added')
    const items = [...document.querySelectorAll('[aria-label="Attachments ready to send"] li')]
    expect(items.map((item) => [...item.querySelectorAll('span')].map((part) => part.textContent!.trim()))).toEqual([
      ['Document', 'note.txt', '5 B, text/plain'],
      ['Document', 'REPORT.PDF', '2 B, application/pdf'],
    ])
    button('Remove attachment REPORT.PDF').click()
    await flushPromises()
    expect(store.statusMessage).toBe('Removed REPORT.PDF')
    // Focus stays in the list, on the file before the removed last one.
    expect(document.activeElement).toBe(button('Remove attachment note.txt'))
    await typeInto('compose-to', 'ann@example.org')
    await typeInto('compose-subject', 'Files')
    button('Send email').click()
    await vi.waitFor(() => expect(sent).toHaveLength(1))
    expect(sent[0]!.body.attachments).toEqual([{ filename: 'note.txt', mime_type: 'text/plain', data: 'aGVsbG8=' }])
  })
})

describe('the audio message recorder and dictation', () => {
  // Stand-ins for the web view's recorder, microphone, analyser and recogniser.
  class FakeRecorder {
    static supported = 'audio/webm;codecs=opus'
    static isTypeSupported = (type: string) => type === FakeRecorder.supported
    static made: FakeRecorder[] = []
    static refuse: Error | null = null
    state: 'inactive' | 'recording' = 'inactive'
    mimeType: string
    ondataavailable: ((event: { data: Blob }) => void) | null = null
    onstop: (() => void) | null = null
    onerror: (() => void) | null = null
    stop = vi.fn(() => {
      this.state = 'inactive'
    })

    constructor(_stream: unknown, options?: { mimeType?: string }) {
      if (FakeRecorder.refuse) throw FakeRecorder.refuse
      this.mimeType = options?.mimeType === 'audio/mp4' ? 'audio/mp4; codecs=mp4a' : (options?.mimeType ?? '')
      FakeRecorder.made.push(this)
    }

    start() {
      this.state = 'recording'
    }

    // What the platform hands over once it has stopped.
    finish(chunks: Blob[]) {
      for (const data of chunks) this.ondataavailable?.({ data })
      this.onstop?.()
    }
  }

  class FakeRecognition {
    static made: FakeRecognition[] = []
    continuous = false
    interimResults = true
    maxAlternatives = 0
    lang = ''
    onresult: ((event: unknown) => void) | null = null
    onerror: ((event: unknown) => void) | null = null
    onend: (() => void) | null = null
    start = vi.fn()
    stop = vi.fn()
    abort = vi.fn()

    constructor() {
      FakeRecognition.made.push(this)
    }

    say(...phrases: string[]) {
      this.onresult?.({ resultIndex: 0, results: phrases.map((transcript) => Object.assign([{ transcript }], { isFinal: true })) })
    }
  }

  let signal: (samples: Uint8Array) => void
  let frames: Map<number, FrameRequestCallback>
  let askMicrophone: ReturnType<typeof vi.fn>
  const tracks: { stop: ReturnType<typeof vi.fn> }[] = []
  const contexts: { close: ReturnType<typeof vi.fn>; resume: ReturnType<typeof vi.fn> }[] = []
  const microphone = () => {
    const track = { stop: vi.fn() }
    tracks.push(track)
    return { getTracks: () => [track] }
  }

  beforeEach(() => {
    FakeRecorder.made = []
    FakeRecorder.refuse = null
    FakeRecorder.supported = 'audio/webm;codecs=opus'
    FakeRecognition.made = []
    tracks.length = 0
    contexts.length = 0
    signal = (samples) => samples.fill(128)
    frames = new Map()
    let frameId = 0
    vi.stubGlobal('MediaRecorder', FakeRecorder)
    vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => (frames.set(++frameId, callback), frameId))
    vi.stubGlobal('cancelAnimationFrame', (id: number) => frames.delete(id))
    vi.stubGlobal('AudioContext', class {
      state = 'suspended'
      resume = vi.fn(async () => {})
      close = vi.fn(async () => {})
      constructor() {
        contexts.push(this)
      }

      createAnalyser() {
        return { fftSize: 0, smoothingTimeConstant: 0, connect: vi.fn(), disconnect: vi.fn(), getByteTimeDomainData: (samples: Uint8Array) => signal(samples) }
      }

      createMediaStreamSource() {
        return { connect: vi.fn(), disconnect: vi.fn() }
      }
    })
    askMicrophone = vi.fn(async () => microphone())
    Object.defineProperty(navigator, 'mediaDevices', { value: { getUserMedia: askMicrophone }, configurable: true })
    let url = 0
    Object.assign(URL, { createObjectURL: vi.fn(() => `blob:preview/${++url}`), revokeObjectURL: vi.fn() })
    vi.spyOn(HTMLMediaElement.prototype, 'play').mockResolvedValue(undefined)
    vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => {})
  })

  afterEach(() => {
    vi.unstubAllGlobals()
    vi.useRealTimers()
    Reflect.deleteProperty(navigator, 'mediaDevices')
    Reflect.deleteProperty(URL, 'createObjectURL')
    Reflect.deleteProperty(URL, 'revokeObjectURL')
  })

  const recordButton = () => document.querySelector<HTMLButtonElement>('.record-audio-btn')!
  const recordDescription = () => byId(recordButton().getAttribute('aria-describedby')!).textContent
  const card = () => document.querySelector('.audio-recorder-card')?.textContent?.replace(/\s+/g, ' ').trim() ?? null
  const withText = (text: string) => [...document.querySelectorAll<HTMLButtonElement>('.email-composer button')].find((each) => each.textContent!.trim() === text)!
  const slider = () => byId<HTMLInputElement>('pending-audio-scrubber')
  const saidOnce = async (text: string) => {
    await vi.waitFor(() => expect(spoken()).toContain(text))
    expect(spoken().filter((each) => each === text)).toHaveLength(1)
  }
  const runFrames = (times: number) => {
    for (let i = 0; i < times; i++) {
      const due = [...frames.values()]
      frames.clear()
      for (const callback of due) callback(0)
    }
  }
  const audio = new Blob([new Uint8Array(3000)], { type: 'audio/webm' })

  async function record(chunks: Blob[] = [audio]) {
    recordButton().click()
    await flushPromises()
    recordButton().click()
    FakeRecorder.made.at(-1)!.finish(chunks)
    await flushPromises()
  }

  it('is offered only where the web view can record; elsewhere the button says why and asks for nothing', async () => {
    vi.stubGlobal('MediaRecorder', undefined)
    const { store } = await openComposer()
    const section = document.querySelector('[aria-label="Attachments and audio message"]')!
    expect(section.textContent).not.toContain('You can record an audio message')
    expect([recordButton().getAttribute('aria-label'), recordButton().textContent!.trim(), recordDescription()]).toEqual([
      null, '● Record Audio', 'Record an audio message to attach to this email',
    ])
    recordButton().click()
    await flushPromises()
    expect(askMicrophone).not.toHaveBeenCalled()
    expect(card()).toBe('Audio message recorder Audio recording is not available in this app runtime yet.')
    expect(document.querySelector('.audio-recorder-card')!.getAttribute('aria-live')).toBe('assertive')
    expect(store.statusTone).toBe('warning')
    await vi.waitFor(() => expect(vi.mocked(announceNative)).toHaveBeenCalledWith('Audio recording is not available in this app runtime yet.', 'assertive'))
  })

  it.each([
    ['a refused microphone', () => askMicrophone.mockRejectedValueOnce(new DOMException('The request is not allowed; the user denied permission.', 'NotAllowedError')), 'Microphone access was denied. Allow microphone access and try again.', 0],
    ['a policy refusal', () => askMicrophone.mockRejectedValueOnce(new Error('Permission dismissed')), 'Microphone access was denied. Allow microphone access and try again.', 0],
    ['no microphone', () => askMicrophone.mockRejectedValueOnce(new DOMException('Requested device not found', 'NotFoundError')), 'Corvella could not start recording. Check your microphone and try again.', 0],
    ['a recorder that will not start', () => (FakeRecorder.refuse = new DOMException('Unsupported', 'NotSupportedError')), 'Corvella could not start recording. Check your microphone and try again.', 1],
  ])('%s ends in its message, said once, with no recording left and the microphone let go', async (_case, arrange, message, granted) => {
    const { store } = await openComposer()
    arrange()
    recordButton().click()
    await flushPromises()
    expect(card()).toBe(`Audio message recorder ${message}`)
    expect([store.statusMessage, store.statusTone]).toEqual([message, 'error'])
    await saidOnce(message)
    expect(recordButton().textContent!.trim()).toBe('● Record Audio')
    expect(tracks).toHaveLength(granted)
    expect(tracks.every((track) => track.stop.mock.calls.length > 0)).toBe(true)
    expect(contexts.every((context) => context.close.mock.calls.length > 0)).toBe(true)
    expect(button('Send email').disabled).toBe(true)
  })

  it('records with a live meter, previews with a slider that says where it is, and goes with the email', async () => {
    FakeRecorder.supported = 'audio/mp4'
    const { store } = await openComposer()
    expect(document.querySelector('[aria-label="Attachments and audio message"]')!.textContent).toContain(
      'You can record an audio message, listen to it, and then add it as an attachment.',
    )
    await typeInto('compose-to', 'ann@example.org')
    await typeInto('compose-subject', 'Voice note')
    recordButton().focus()
    recordButton().click()
    await flushPromises()
    expect(askMicrophone).toHaveBeenCalledWith({ audio: { sampleRate: 48000 } })
    expect(FakeRecorder.made[0]!.mimeType).toBe('audio/mp4; codecs=mp4a')
    expect(contexts[0]!.resume).toHaveBeenCalled()
    expect(store.statusMessage).toBe('Recording audio message')
    await saidOnce('Recording started.')
    // Drawn anew under its new name, the focus with it.
    expect([recordButton().textContent!.trim(), recordDescription()]).toEqual(['■ Stop Recording', 'Stop recording and prepare an audio preview'])
    expect(document.activeElement).toBe(recordButton())
    expect([button('Send email').disabled, withText('💾 Save Draft').disabled]).toEqual([true, true])

    // Silence sits low; a full-scale signal reaches the top; nothing leaves 10 to 100.
    const bars = () => [...document.querySelectorAll<HTMLElement>('.level-bar')].map((bar) => parseFloat(bar.style.height))
    expect(bars()).toEqual(Array(28).fill(10))
    runFrames(3)
    await flushPromises()
    expect(bars().slice(-3)).toEqual([12, 12, 12])
    signal = (samples) => samples.forEach((_, index) => (samples[index] = index % 2 ? 0 : 255))
    runFrames(30)
    await flushPromises()
    expect(bars()).toEqual(Array(28).fill(100))
    expect(card()).toContain('Recording now. Duration 0:00. Microphone activity')
    const now = Date.now()
    vi.spyOn(Date, 'now').mockReturnValue(now + 61_400)
    await vi.waitFor(() => expect(card()).toContain('Duration 1:01.'))

    recordButton().click()
    expect(store.statusMessage).toBe('Processing your audio message')
    // The mp4 recorder keeps whole fragments only: the stop waits for the one under way.
    expect(FakeRecorder.made[0]!.stop).not.toHaveBeenCalled()
    await vi.waitFor(() => expect(FakeRecorder.made[0]!.stop).toHaveBeenCalledTimes(1), { timeout: 2000 })
    FakeRecorder.made[0]!.finish([new Blob([new Uint8Array(3000)], { type: 'audio/mp4' })])
    await flushPromises()
    expect(tracks[0]!.stop).toHaveBeenCalled()
    expect(contexts[0]!.close).toHaveBeenCalled()
    expect(store.statusMessage).toBe('Audio message recorded. Listen to it, then add it to the email.')
    await saidOnce('Audio message recorded. Preview it and add it when ready.')
    // Until the element knows the file's length, and when it says Infinity, the time recorded.
    expect(card()).toMatch(/^Audio message recorder Recording ready\. Listen to it before attaching\. 2\.9 KB, audio\/mp4\s*Recording position\s*0:00 \/ 1:01/)
    expect(document.activeElement).toBe(recordButton())
    expect([slider().disabled, slider().getAttribute('aria-valuetext')]).toEqual([false, '0:00 of 1:01'])
    const preview = document.querySelector<HTMLAudioElement>('audio.pending-audio')!
    // What the element makes of the file: Infinity, or the part of it read so far.
    for (const said of [Infinity, 2.4]) {
      Object.defineProperty(preview, 'duration', { value: said, configurable: true })
      preview.dispatchEvent(new Event('durationchange'))
      await flushPromises()
      expect(slider().getAttribute('aria-valuetext')).toBe('0:00 of 1:01')
    }

    expect([preview.getAttribute('preload'), preview.getAttribute('aria-hidden'), preview.getAttribute('tabindex')]).toEqual(['metadata', 'true', '-1'])
    Object.defineProperty(preview, 'duration', { value: 65.4, configurable: true })
    Object.defineProperty(preview, 'currentTime', { value: 0, writable: true, configurable: true })
    preview.dispatchEvent(new Event('loadedmetadata'))
    await flushPromises()
    const valueOf = () => ['aria-valuemin', 'aria-valuemax', 'aria-valuenow', 'aria-valuetext'].map((name) => slider().getAttribute(name))
    expect([slider().disabled, ...valueOf()]).toEqual([false, '0', '65', '0', '0:00 of 1:05'])
    slider().dispatchEvent(new Event('pointerdown'))
    for (const [value, at] of [[61.7, 61.7], [90, 65.4], [-3, 0], [61.7, 61.7]] as const) {
      slider().value = String(value)
      slider().dispatchEvent(new Event('input'))
      // In the move's own turn: the web view reports it with the text the slider holds then.
      expect([preview.currentTime, slider().getAttribute('aria-valuetext')]).toEqual([at, `${timeText(at)} of 1:05`])
    }
    slider().dispatchEvent(new Event('pointerup'))
    await flushPromises()
    expect(valueOf()).toEqual(['0', '65', '62', '1:01 of 1:05'])
    await saidOnce('Recording position 1:01.')

    withText('Play Recording').click()
    await flushPromises()
    await saidOnce('Recording playing.')
    expect(withText('Pause Recording').getAttribute('aria-pressed')).toBe('true')
    preview.currentTime = 63
    runFrames(1)
    await flushPromises()
    expect(slider().getAttribute('aria-valuetext')).toBe('1:03 of 1:05')
    // Ended is at the end, wherever the element stopped.
    preview.currentTime = 2.4
    preview.dispatchEvent(new Event('ended'))
    await flushPromises()
    expect([slider().getAttribute('aria-valuetext'), withText('Play Recording').getAttribute('aria-pressed')]).toEqual(['1:05 of 1:05', 'false'])

    withText('Add Audio to Email').click()
    await flushPromises()
    const name = store.statusMessage.replace(/ attached$/, '')
    expect(name).toMatch(/^audio-message-\d{8}-\d{6}\.m4a$/)
    await saidOnce(`${name} attached to the email.`)
    expect(HTMLMediaElement.prototype.pause).toHaveBeenCalled()
    expect(card()).toBeNull()
    expect(document.activeElement).toBe(recordButton())
    const item = document.querySelector('[aria-label="Attachments ready to send"] li')!
    expect([...item.querySelectorAll('span')].map((part) => part.textContent!.trim())).toEqual(['Audio message', name, '2.9 KB, audio/mp4'])
    expect(item.querySelector('audio')!.getAttribute('aria-label')).toBe(`Preview attached audio file ${name}`)

    button('Send email').click()
    await vi.waitFor(() => expect(sent).toHaveLength(1))
    expect(sent[0]!.body.attachments).toEqual([{ filename: name, mime_type: 'audio/mp4', data: btoa(String.fromCharCode(...new Uint8Array(3000))) }])
  })

  it('a recording that delivered nothing leaves only its message; a preview that will not play says so', async () => {
    const { store } = await openComposer()
    await record([new Blob([])])
    expect(card()).toBe('Audio message recorder No audio was captured. Please try recording again.')
    expect([store.statusMessage, store.statusTone]).toEqual(['No audio was captured. Please try recording again.', 'warning'])
    expect(withText('Add Audio to Email')).toBeUndefined()

    await record()
    expect(card()).toContain('Recording ready.')
    vi.mocked(HTMLMediaElement.prototype.play).mockRejectedValueOnce(new DOMException('Not allowed', 'NotAllowedError'))
    withText('Play Recording').click()
    await flushPromises()
    expect([store.statusMessage, store.statusTone]).toEqual(['Corvella could not play the recording preview.', 'warning'])
    expect(withText('Play Recording').getAttribute('aria-pressed')).toBe('false')
  })

  it('Record Again asks before replacing the preview; keeping it changes nothing; Discard drops it', async () => {
    const { store } = await openComposer()
    await record()
    const dialogs = useDialogService()
    withText('Record Again').click()
    await flushPromises()
    expect(dialogs.state.options).toMatchObject({
      title: 'Record a new audio message?',
      description: 'Starting a new recording will replace the current audio preview that has not been attached yet.',
      confirmLabel: 'Replace recording',
      cancelLabel: 'Keep current preview',
      priority: 'warning',
    })
    dialogs.cancelDialog()
    await flushPromises()
    expect(askMicrophone).toHaveBeenCalledTimes(1)
    expect(card()).toContain('Recording ready.')
    expect(URL.revokeObjectURL).not.toHaveBeenCalled()

    withText('Record Again').click()
    await flushPromises()
    dialogs.closeDialog({ confirmed: true, value: '' })
    await flushPromises()
    expect(URL.revokeObjectURL).toHaveBeenCalledWith('blob:preview/1')
    expect(askMicrophone).toHaveBeenCalledTimes(2)
    expect(card()).toContain('Recording now.')
    expect(document.activeElement).toBe(recordButton())
    recordButton().click()
    FakeRecorder.made.at(-1)!.finish([audio])
    await flushPromises()

    withText('Discard Recording').click()
    await flushPromises()
    expect(store.statusMessage).toMatch(/^Discarded audio-message-\d{8}-\d{6}\.webm$/)
    expect(URL.revokeObjectURL).toHaveBeenCalledWith('blob:preview/2')
    expect(card()).toBeNull()
    expect(document.body.textContent).toContain('No attachments added yet.')
    expect(document.activeElement).toBe(recordButton())
  })

  it.each([
    ['while recording', false],
    ['while the microphone is being asked for', true],
  ])('closing the composer %s lets the microphone go and keeps nothing', async (_case, asking) => {
    const { store } = await openComposer()
    let grant: (stream: unknown) => void = () => {}
    if (asking) askMicrophone.mockImplementationOnce(() => new Promise((resolve) => (grant = resolve)))
    recordButton().click()
    await flushPromises()
    const closed = vi.fn()
    const unwatch = store.$onAction(({ name }) => name === 'discardDraft' && closed())
    button('Close composer').click()
    await flushPromises()
    useDialogService().closeDialog({ confirmed: true, value: '' })
    await flushPromises()
    expect([closed.mock.calls.length, store.isComposing]).toEqual([1, false])
    unwatch()
    if (asking) {
      grant(microphone())
      await flushPromises()
      expect(FakeRecorder.made).toHaveLength(0)
    } else {
      const recorder = FakeRecorder.made[0]!
      expect(recorder.stop).toHaveBeenCalled()
      recorder.finish([audio])
      await flushPromises()
      expect(store.statusMessage).toBe('Recording discarded')
    }
    expect(tracks.map((track) => track.stop.mock.calls.length > 0)).toEqual([true])
    expect(contexts.every((context) => context.close.mock.calls.length > 0)).toBe(true)
    expect(URL.createObjectURL).not.toHaveBeenCalled()
  })

  it('without speech recognition in the web view the dictation buttons point to the system dictation', async () => {
    await openComposer()
    const group = document.querySelector('[role="group"][aria-label="Speech to text"]')!
    expect(group.textContent).toContain('This runtime does not expose in-app speech recognition, so use your operating system dictation for free speech to text.')
    withText('Dictate Subject').click()
    await flushPromises()
    expect(group.querySelector('[aria-live="polite"]')!.textContent!.trim()).toBe('In-app speech recognition is unavailable here. Use your system dictation.')
    await saidOnce('In-app speech recognition is unavailable here. Use your system dictation.')
    expect(withText('Dictate Subject').getAttribute('aria-pressed')).toBe('false')
  })

  it.each([
    ['subject', 'Lunch', '  on   Friday ', 'Lunch on Friday'],
    ['subject', '', 'Friday plans', 'Friday plans'],
    ['subject', 'Lunch ', 'Friday', 'Lunch Friday'],
    ['message', 'Notes', 'more to say', 'Notes more to say'],
  ])('dictated into the %s after %j: %j becomes %j', async (target, before, phrase, after) => {
    vi.stubGlobal('webkitSpeechRecognition', FakeRecognition)
    const { store } = await openComposer()
    if (store.currentDraft.isHtml) withText('Format text').click()
    const field = target === 'subject' ? 'compose-subject' : 'composer-message-body'
    if (before) await typeInto(field, before)
    withText(target === 'subject' ? 'Dictate Subject' : 'Dictate Message').click()
    await flushPromises()
    const recogniser = FakeRecognition.made[0]!
    expect([recogniser.continuous, recogniser.interimResults, recogniser.maxAlternatives, recogniser.lang]).toEqual([true, false, 1, navigator.language || 'en-US'])
    expect(store.statusMessage).toBe(`Listening for ${target} dictation.`)
    recogniser.say(phrase)
    await flushPromises()
    expect(store.currentDraft[target === 'subject' ? 'subject' : 'body']).toBe(after)
    const input = byId<HTMLInputElement>(field)
    expect([document.activeElement, input.selectionStart]).toEqual([input, after.length])
    expect(document.querySelector('.composer-dictation [aria-live="polite"]')!.textContent!.trim()).toBe(`Inserted speech into the ${target}.`)
  })

  it('switching from subject to message dictation stops the first and starts the second 120 ms later; a silent end is said', async () => {
    vi.stubGlobal('SpeechRecognition', FakeRecognition)
    await openComposer()
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    withText('Dictate Subject').click()
    await flushPromises()
    const recogniser = FakeRecognition.made[0]!
    expect(withText('Stop Subject Dictation').getAttribute('aria-pressed')).toBe('true')
    withText('Dictate Message').click()
    await flushPromises()
    expect([recogniser.stop.mock.calls.length, recogniser.start.mock.calls.length]).toEqual([1, 1])
    expect(withText('Dictate Subject').classList.contains('active')).toBe(false)
    await vi.advanceTimersByTimeAsync(119)
    expect(recogniser.start).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(1)
    expect([recogniser.start.mock.calls.length, FakeRecognition.made.length]).toEqual([2, 1])
    expect(withText('Stop Message Dictation').getAttribute('aria-pressed')).toBe('true')
    expect(document.activeElement).toBe(byId('composer-message-body'))

    recogniser.onend!()
    await vi.advanceTimersByTimeAsync(200)
    expect(spoken().filter((text) => text === 'Dictation ended. Start it again when you want to keep speaking.')).toHaveLength(1)
    expect(withText('Dictate Message').getAttribute('aria-pressed')).toBe('false')
  })
})
