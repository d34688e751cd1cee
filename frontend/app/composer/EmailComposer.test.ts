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
