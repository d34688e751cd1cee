// @vitest-environment jsdom
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick, reactive, ref } from 'vue'
import type { MailMessage } from '~/mail/records'
import EmailMessageDetail from './EmailMessageDetail.vue'
import { preparedBodies } from './preparedBodies'

const announce = vi.fn()
const confirm = vi.fn<(options: unknown) => Promise<boolean>>(() => Promise.resolve(true))
const openLink = vi.fn<(...args: unknown[]) => Promise<void>>(() => Promise.resolve())
const caret = vi.fn()
const download = vi.fn<(...args: unknown[]) => Promise<Blob>>(() => Promise.resolve(new Blob(['png'], { type: 'image/png' })))
const settings = reactive({ alwaysPreferPlainText: false, autoReadMessage: false, speechRate: 'normal' })
const screenReader = ref(false)

vi.mock('~/accessibility/announcer', () => ({ announceToScreenReader: (...args: unknown[]) => announce(...args) }))
vi.mock('~/accessibility/dialogService', () => ({ confirmAction: (options: unknown) => confirm(options) }))
vi.mock('~/accessibility/settingsModel', () => ({ useAccessibilitySettings: () => ({ settings, isScreenReaderActive: screenReader }) }))
vi.mock('~/platform/externalLink', () => ({ openExternalLink: (...args: unknown[]) => openLink(...args) }))
vi.mock('~/platform/screenReader', () => ({ setCaretBrowsing: (on: boolean) => caret(on) }))
const fetchPicture = vi.fn<(...args: unknown[]) => Promise<Blob>>(() => Promise.resolve(new Blob(['gif'], { type: 'image/gif' })))
vi.mock('./inlineParts', () => ({
  downloadInlinePart: (...args: unknown[]) => download(...args),
  fetchRemotePicture: (...args: unknown[]) => fetchPicture(...args),
}))
// This document lays nothing out: every candidate that is not disabled counts as reachable.
vi.mock('~/accessibility/focus', async (importOriginal) => ({
  ...(await importOriginal<typeof import('~/accessibility/focus')>()),
  getFocusableElements: (root: ParentNode) => [...root.querySelectorAll<HTMLElement>('a[href], button:not([disabled]), [tabindex]:not([tabindex="-1"])')],
}))

function mail(id: string, extra: Partial<MailMessage> = {}): MailMessage {
  return {
    id, thread_id: id, subject: `Subject ${id}`, from: `Ada ${id} <ada${id}@example.org>`, to: 'me@example.org', cc: '', bcc: '',
    date: '', timestamp: '2026-11-03T10:00:00Z', body_text: `Text of ${id}`, body_html: '', snippet: `Snippet ${id}`,
    attachments: [], labels: [], size_estimate: 1, is_unread: false, is_important: false, is_starred: false, is_preview: false, ...extra,
  }
}

function fakeStore() {
  const store = reactive({
    selectedMessageId: null as string | null,
    selectedMessageAccountId: null as string | null,
    currentMessage: null as MailMessage | null,
    loading: false,
    currentFolder: 'inbox',
    activeAccountId: 'a',
    getSenderName: (from: string) => from.replace(/\s*<.*$/, ''),
    getSenderEmail: (from: string) => /<(.*)>/.exec(from)?.[1] ?? from,
    ensureMessageLoaded: vi.fn<(...args: unknown[]) => Promise<unknown>>(() => Promise.resolve()),
    // The store answers false for an action that failed (it has said why itself).
    toggleStarred: vi.fn<(...args: unknown[]) => Promise<unknown>>(() => Promise.resolve(true)),
    markAsRead: vi.fn<(...args: unknown[]) => Promise<unknown>>(() => Promise.resolve(true)),
    markAsUnread: vi.fn<(...args: unknown[]) => Promise<unknown>>(() => Promise.resolve(true)),
    archiveMessage: vi.fn(() => Promise.resolve()),
    markAsSpam: vi.fn(() => Promise.resolve()),
    deleteMessage: vi.fn(() => Promise.resolve()),
    startReply: vi.fn<(message: MailMessage, all: boolean) => void>(),
    startForward: vi.fn<(message: MailMessage) => void>(),
    startEditingDraft: vi.fn(),
    closeMessage: vi.fn(() => {
      store.selectedMessageId = null
      store.currentMessage = null
    }),
    showStatus: vi.fn(),
    inboxRequest: vi.fn((inboxId: string) => Promise.resolve({ authToken: `token-of-${inboxId}` })),
  })
  return store
}

let store = fakeStore()
vi.mock('~/mail/emailStore', () => ({ useEmailStore: () => store }))

// A speech object that records what it is told and lets the test play the synthesiser.
class FakeUtterance {
  rate = 1
  onstart: ((e: unknown) => void) | null = null
  onend: ((e: unknown) => void) | null = null
  onerror: ((e: unknown) => void) | null = null
  constructor(public text: string) {}
}
function fakeSpeech() {
  const spoken: FakeUtterance[] = []
  return { spoken, speak: vi.fn((u: FakeUtterance) => spoken.push(u)), cancel: vi.fn() }
}

let wrapper: VueWrapper | null = null
const readAloudButton = (w: VueWrapper) => w.findAll('[role=toolbar] button').find((b) => nameOf(b.element) === 'Read Aloud') ?? w.find('[data-none]')

async function open(message: MailMessage | null) {
  store.selectedMessageId = message?.id ?? null
  store.currentMessage = message
  await flushPromises()
}

async function mountReader(message: MailMessage | null = null) {
  if (message) {
    store.selectedMessageId = message.id
    store.currentMessage = message
  }
  wrapper = mount(EmailMessageDetail, { attachTo: document.body })
  await flushPromises()
  return wrapper
}

// A button's accessible name: its label, else its text without what is hidden from assistive technology.
function nameOf(element: Element): string {
  const label = element.getAttribute('aria-label')
  if (label !== null) return label
  const copy = element.cloneNode(true) as Element
  copy.querySelectorAll('[aria-hidden=true]').forEach((hidden) => hidden.remove())
  return (copy.textContent ?? '').trim()
}
const buttonNames = (w: VueWrapper) => w.findAll('[role=toolbar] button').map((b) => nameOf(b.element))
const described = (element: Element) => document.getElementById(element.getAttribute('aria-describedby') ?? '')?.textContent
const spoken = () => announce.mock.calls.map((call) => call[0])

beforeEach(() => {
  store = fakeStore()
  announce.mockClear()
  openLink.mockClear()
  download.mockClear()
  preparedBodies.clear()
  Object.assign(settings, { alwaysPreferPlainText: false, autoReadMessage: false, speechRate: 'normal' })
  screenReader.value = false
  vi.stubGlobal('speechSynthesis', undefined)
  vi.stubGlobal('SpeechSynthesisUtterance', undefined)
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  vi.unstubAllGlobals()
})

describe('opening messages', () => {
  it('focuses the subject with the caret at its start and announces every change of message, not a fuller copy of the same one', async () => {
    const w = await mountReader()
    expect(w.find('[role=status] h2').text()).toBe('No message selected')
    for (const id of ['1', '2']) {
      announce.mockClear()
      await open(mail(id, { is_preview: true, body_text: '' }))
      const heading = document.getElementById('message-detail-heading')!
      expect(document.activeElement).toBe(heading)
      expect(document.getSelection()!.anchorNode).toBe(heading)
      expect(spoken()).toEqual([`Reading message from Ada ${id}. Subject ${id}.`])
      expect(w.find('article').attributes('aria-label')).toBe(`Email from Ada ${id}: Subject ${id}`)
    }
    ;(w.find('.action-btn').element as HTMLElement).focus()
    announce.mockClear()
    store.currentMessage = mail('2')
    await flushPromises()
    expect(document.activeElement).not.toBe(document.getElementById('message-detail-heading'))
    expect(spoken()).toEqual([])
    expect(caret).toHaveBeenLastCalledWith(true)
  })

  it.each([
    ['longer html', { body_html: '<p>' + 'h'.repeat(300) + '</p>', body_text: 't'.repeat(200) }, false, 'HTML email content', true],
    ['shorter html', { body_html: '<p>' + 'h'.repeat(90) + '</p>', body_text: 't'.repeat(200) }, false, 'Plain text email content', true],
    ['longer html, plain preferred', { body_html: '<p>' + 'h'.repeat(300) + '</p>', body_text: 't'.repeat(200) }, true, 'Plain text email content', true],
    ['html only', { body_html: '<p>hello</p>', body_text: '' }, false, 'HTML email content', true],
    ['html only, plain preferred', { body_html: '<p>hello</p>', body_text: '' }, true, 'Plain text email content', true],
    ['text only', { body_html: '', body_text: 'hello' }, true, 'Plain text email content', false],
  ])('%s opens in its view, with the format switch only when both bodies exist', async (_, bodies, plain, shown, toggle) => {
    settings.alwaysPreferPlainText = plain
    const w = await mountReader(mail('1', bodies))
    expect(w.find('.message-content').attributes('aria-label')).toBe(shown)
    expect(w.find('[aria-label="Email body format"]').exists()).toBe(toggle)
  })

  it('switches freely, and turning plain text on shows the plain view at once', async () => {
    const w = await mountReader(mail('1', { body_html: '<p>' + 'h'.repeat(300) + '</p>', body_text: 'short' }))
    const [htmlButton, textButton] = w.findAll('[aria-label="Email body format"] button')
    await textButton!.trigger('click')
    expect([w.find('.message-content').attributes('aria-label'), textButton!.attributes('aria-pressed')]).toEqual(['Plain text email content', 'true'])
    await htmlButton!.trigger('click')
    expect(w.find('.message-content').attributes('aria-label')).toBe('HTML email content')
    settings.alwaysPreferPlainText = true
    await flushPromises()
    expect(w.find('.message-content').attributes('aria-label')).toBe('Plain text email content')
  })
})

describe('the toolbar', () => {
  it.each([
    ['inbox', { to: 'me@example.org', cc: '' }, ['Reply to this email', 'Forward this email', 'Archive this message', 'Mark this message as spam', 'Delete this message']],
    ['inbox', { to: 'me@example.org, you@example.org', cc: '' }, ['Reply to this email', 'Reply All', 'Forward this email', 'Archive this message', 'Mark this message as spam', 'Delete this message']],
    ['inbox', { to: 'me@example.org', cc: 'boss@example.org' }, ['Reply to this email', 'Reply All', 'Forward this email', 'Archive this message', 'Mark this message as spam', 'Delete this message']],
    ['spam', { to: 'me@example.org', cc: '' }, ['Reply to this email', 'Forward this email', 'Archive this message', 'Delete this message']],
    ['trash', { to: 'me@example.org', cc: '' }, ['Reply to this email', 'Forward this email', 'Archive this message']],
    ['drafts', { to: 'me@example.org', cc: '' }, ['Edit this draft', 'Reply to this email', 'Forward this email', 'Archive this message', 'Mark this message as spam', 'Delete this message']],
    ['all', { to: 'me@example.org', cc: '', labels: ['Drafts'] }, ['Edit this draft', 'Reply to this email', 'Forward this email', 'Archive this message', 'Mark this message as spam', 'Delete this message']],
  ])('in %s for %j offers its buttons by name', async (folder, fields, middle) => {
    store.currentFolder = folder
    const w = await mountReader(mail('1', { ...fields, is_unread: true, is_starred: true }))
    expect(buttonNames(w)).toEqual(['Remove star from this message', 'Mark as read', ...middle, 'Back to message list'])
    expect(w.find('[aria-label="Remove star from this message"]').attributes('aria-pressed')).toBe('true')
    for (const glyph of w.findAll('[role=toolbar] button > span')) expect(glyph.attributes('aria-hidden')).toBe('true')
  })

  it('acts on the open message and says what it did', async () => {
    const m = mail('1', { mailbox_account_id: 'inbox-b' })
    const w = await mountReader(m)
    await w.find('[aria-label="Star this message"]').trigger('click')
    await w.find('[aria-label="Mark as unread"]').trigger('click')
    await w.find('[aria-label="Reply to this email"]').trigger('click')
    await w.find('[aria-label="Forward this email"]').trigger('click')
    await w.find('[aria-label="Archive this message"]').trigger('click')
    await w.find('[aria-label="Delete this message"]').trigger('click')
    await flushPromises()
    const options = { mailboxAccountId: 'inbox-b' }
    expect(store.toggleStarred).toHaveBeenCalledWith('1', options)
    expect(store.markAsUnread).toHaveBeenCalledWith('1', options)
    expect(store.archiveMessage).toHaveBeenCalledWith('1', options)
    expect(store.startReply).toHaveBeenCalledWith(expect.objectContaining({ id: '1' }), false)
    expect(store.startForward).toHaveBeenCalledWith(expect.objectContaining({ id: '1' }))
    expect(confirm).toHaveBeenCalledWith({ title: 'Delete this message?', description: 'The message from Ada 1 will be moved to trash.', confirmLabel: 'Delete message', cancelLabel: 'Keep message', priority: 'danger' })
    expect(store.deleteMessage).toHaveBeenCalledWith('1', options)
    expect(store.showStatus.mock.calls).toEqual([['Starred this message.', 'success'], ['Marked message as unread.', 'success']])
  })

  // The store shows the change at once and, on a refusal, puts it back and says why itself.
  it.each([
    ['star', { is_starred: false }, 'Star this message', 'toggleStarred', { is_starred: true }, 'Remove star from this message', ['Starred this message.', 'success']],
    ['unstar', { is_starred: true }, 'Remove star from this message', 'toggleStarred', { is_starred: false }, 'Star this message', ['Removed star from this message.', 'info']],
    ['read', { is_unread: true }, 'Mark as read', 'markAsRead', { is_unread: false }, 'Mark as unread', ['Marked message as read.', 'success']],
    ['unread', { is_unread: false }, 'Mark as unread', 'markAsUnread', { is_unread: true }, 'Mark as read', ['Marked message as unread.', 'success']],
  ] as const)('%s says its status before the server answers; focus follows the button shown at once and put back on a refusal', async (_, flags, before, action, after, named, status) => {
    const m = mail('1', flags)
    const w = await mountReader(m)
    let refuse!: () => void
    store[action].mockImplementationOnce(() => {
      store.currentMessage = { ...m, ...after }
      return new Promise((resolve) => {
        refuse = () => {
          store.currentMessage = m
          resolve(false)
        }
      })
    })
    const button = w.find(`[aria-label="${before}"]`).element as HTMLElement
    button.focus()
    button.click()
    await flushPromises()
    expect(store.showStatus.mock.calls).toEqual([status])
    expect(document.activeElement?.getAttribute('aria-label')).toBe(named)

    refuse()
    await flushPromises()
    expect(store.showStatus.mock.calls).toEqual([status])
    expect(document.activeElement?.getAttribute('aria-label')).toBe(before)
    expect(document.activeElement).not.toBe(button)
  })

  it('leaves focus where the listener has moved it while the server answers', async () => {
    const m = mail('1')
    const w = await mountReader(m)
    let answer!: () => void
    store.toggleStarred.mockImplementationOnce(() => {
      store.currentMessage = { ...m, is_starred: true }
      return new Promise((resolve) => (answer = () => resolve(true)))
    })
    const star = w.find('[aria-label="Star this message"]').element as HTMLElement
    star.focus()
    star.click()
    await flushPromises()
    const reply = w.find('[aria-label="Reply to this email"]').element as HTMLElement
    reply.focus()
    answer()
    await flushPromises()
    expect(document.activeElement).toBe(reply)
  })

  it.each([
    ['star', { is_starred: false }, 'Star this message', 'toggleStarred', { is_starred: true }, 'Remove star from this message'],
    ['read state', { is_unread: false }, 'Mark as unread', 'markAsUnread', { is_unread: true }, 'Mark as read'],
  ] as const)('keeps focus on the %s button drawn anew with the name that follows the message', async (_, flags, before, action, after, named) => {
    const m = mail('1', flags)
    const w = await mountReader(m)
    store[action].mockImplementationOnce(() => {
      store.currentMessage = { ...m, ...after }
      return Promise.resolve(true)
    })
    const button = w.find(`[aria-label="${before}"]`).element as HTMLElement
    button.focus()
    button.click()
    await flushPromises()
    expect(w.find(`[aria-label="${before}"]`).exists()).toBe(false)
    expect(document.activeElement?.getAttribute('aria-label')).toBe(named)
    expect(document.activeElement).not.toBe(button)
  })

  it('deletes the message the question was about, even when another is open by the answer', async () => {
    let answer!: (yes: boolean) => void
    confirm.mockImplementationOnce(() => new Promise<boolean>((resolve) => (answer = resolve)))
    const w = await mountReader(mail('1', { mailbox_account_id: 'inbox-a' }))
    await w.find('[aria-label="Delete this message"]').trigger('click')
    await open(mail('2', { mailbox_account_id: 'inbox-b' }))
    answer(true)
    await flushPromises()
    expect(store.deleteMessage.mock.calls).toEqual([['1', { mailboxAccountId: 'inbox-a' }]])
  })

  it.each([
    ['Reply to this email', 'startReply'],
    ['Forward this email', 'startForward'],
  ] as const)('%s quotes an HTML-only message as its text', async (name, action) => {
    const w = await mountReader(mail('1', { body_text: '', body_html: '<style>p{color:red}</style><p>Rich</p><p>words</p>' }))
    await w.find(`[aria-label="${name}"]`).trigger('click')
    await flushPromises()
    expect(store[action].mock.calls[0]![0].body_text).toBe('Rich\nwords')
  })

  it('loads a message still loading before quoting it in a reply', async () => {
    let release!: () => void
    store.ensureMessageLoaded.mockImplementationOnce(() => new Promise<void>((resolve) => (release = resolve)))
    const w = await mountReader(mail('1', { is_preview: true, body_text: '' }))
    await w.find('[aria-label="Reply to this email"]').trigger('click')
    await flushPromises()
    expect(store.startReply).not.toHaveBeenCalled()
    expect(store.ensureMessageLoaded).toHaveBeenCalledTimes(1)
    store.currentMessage = mail('1', { body_text: 'The whole body.' })
    release()
    await flushPromises()
    expect(store.startReply.mock.calls.map(([m, all]) => [m.body_text, all])).toEqual([['The whole body.', false]])
  })

  it('opens a saved draft in the composer', async () => {
    store.currentFolder = 'drafts'
    const w = await mountReader(mail('1'))
    await w.find('[aria-label="Edit this draft"]').trigger('click')
    expect(store.startEditingDraft).toHaveBeenCalledWith(expect.objectContaining({ id: '1' }))
  })

  it('goes back on Back and on Escape, announcing it', async () => {
    for (const how of ['button', 'escape']) {
      announce.mockClear()
      const w = await mountReader(mail('1'))
      if (how === 'button') await w.find('[aria-label="Back to message list"]').trigger('click')
      else await w.find('#message-detail-heading').trigger('keydown', { key: 'Escape' })
      expect(store.closeMessage).toHaveBeenCalled()
      expect(spoken()).toContain('Returned to message list.')
      w.unmount()
      wrapper = null
      store = fakeStore()
    }
  })
})

describe('the body', () => {
  it('hands web and mail links to the user programs and does nothing for any other link', async () => {
    const html = '<p>' + 'x'.repeat(100) + '<a href="https://e.org/a">web</a><a href="mailto:a@b.c">mail</a><a href="#top">top</a><span id="top">t</span><a href="ftp://x/y">ftp</a><a>bare</a></p>'
    const w = await mountReader(mail('1', { body_html: html, body_text: '' }))
    const outcomes: boolean[] = []
    for (const link of w.findAll('.message-html a')) {
      const event = new MouseEvent('click', { bubbles: true, cancelable: true })
      link.element.dispatchEvent(event)
      outcomes.push(event.defaultPrevented)
    }
    expect(outcomes).toEqual([true, true, true, true, true])
    expect(openLink.mock.calls).toEqual([
      ['https://e.org/a', { failureMessage: 'Could not open that link in your browser.' }],
      ['mailto:a@b.c', { failureMessage: 'Could not open that link in your browser.' }],
    ])
  })

  it('makes the web addresses of a plain mail links handed to the system browser', async () => {
    const w = await mountReader(mail('1', { body_text: 'Notes at https://e.org/notes. for all' }))
    const link = w.find('.message-plain a')
    expect(link.attributes('href')).toBe('https://e.org/notes.')
    expect(link.text()).toBe('https://e.org/notes.')
    link.element.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }))
    expect(openLink).toHaveBeenCalledWith('https://e.org/notes.', { failureMessage: 'Could not open that link in your browser.' })
  })

  // Reading with the caret leaves focus on the page; Tab goes on from the caret.
  describe('Tab from where the caret reads', () => {
    const body = 'First line\nsee https://e.org/one and https://e.org/two\nlast line'
    async function caretIn(lineText: string, at: 'body' | 'container' | 'subject' = 'body') {
      const w = await mountReader(mail('1', { body_text: body, to: 'me@example.org', cc: '' }))
      const plain = w.find('.message-plain').element as HTMLElement
      const walker = document.createTreeWalker(plain, NodeFilter.SHOW_TEXT)
      let node = walker.nextNode()
      while (node && !(node.textContent ?? '').includes(lineText)) node = walker.nextNode()
      if (at === 'container') plain.focus()
      else if (at === 'subject') (w.find('#message-detail-heading').element as HTMLElement).focus()
      else (document.activeElement as HTMLElement | null)?.blur()
      document.getSelection()!.collapse(node!, (node!.textContent ?? '').indexOf(lineText))
      return w
    }
    function press(shift = false) {
      // As the web view here sends them: Shift+Tab without a key name.
      const event = new KeyboardEvent('keydown', { key: shift ? 'Unidentified' : 'Tab', code: 'Tab', shiftKey: shift, bubbles: true, cancelable: true })
      ;(document.activeElement ?? document.body).dispatchEvent(event)
      return { event, focused: document.activeElement }
    }

    it.each([
      ['the line before the links, Tab', 'First line', false, 'https://e.org/one'],
      ['between the links, Tab', ' and ', false, 'https://e.org/two'],
      ['between the links, Shift+Tab', ' and ', true, 'https://e.org/one'],
      ['the line before the links, Shift+Tab', 'First line', true, 'Back to message list'],
    ])('from %s goes to the control beside the caret', async (_, line, shift, expected) => {
      await caretIn(line)
      const { event, focused } = press(shift)
      expect(event.defaultPrevented).toBe(true)
      expect(focused?.getAttribute('href') ?? focused?.getAttribute('aria-label') ?? focused?.textContent?.trim()).toBe(expected)
    })

    it.each(['container', 'subject'] as const)('with focus left on the %s goes on from the caret', async (at) => {
      await caretIn(' and ', at)
      expect(press().focused?.getAttribute('href')).toBe('https://e.org/two')
    })

    it('leaves Tab to the browser when focus is on a control', async () => {
      const w = await caretIn('First line')
      const back = w.find('[aria-label="Back to message list"]').element as HTMLElement
      back.focus()
      const { event, focused } = press()
      expect(event.defaultPrevented).toBe(false)
      expect(focused).toBe(back)
    })
  })

  it('says so when a link cannot be opened', async () => {
    openLink.mockImplementationOnce(() => Promise.reject(new Error('no browser')))
    const logged = vi.spyOn(console, 'error').mockImplementation(() => undefined)
    const w = await mountReader(mail('1', { body_text: 'see https://e.org/x' }))
    await w.find('.message-plain a').trigger('click')
    await flushPromises()
    expect(store.showStatus).toHaveBeenCalledWith('Could not open that link in your browser.', 'error')
    expect(logged).toHaveBeenCalledWith('Failed to open email link externally:', expect.any(Error))
    logged.mockRestore()
  })

  // All Inboxes shows messages of inboxes other than the active one.
  it('fetches an inline picture with the token of the inbox the message is in', async () => {
    const m = mail('2', {
      body_text: '',
      mailbox_account_id: 'imap:ann@example.org',
      mailbox_source_folder: 'inbox',
      body_html: '<img alt="inline" src="cid:pic@2">',
      attachments: [{ filename: 'pic.png', mime_type: 'image/png', size: 10, attachment_id: 'p2', content_id: '<pic@2>', is_inline: true }],
    })
    const w = await mountReader(m)
    expect(w.find('img[alt="inline"]').attributes('src')).toMatch(/^blob:/)
    expect(download).toHaveBeenCalledWith(expect.objectContaining({ id: '2', mailbox_account_id: 'imap:ann@example.org' }), m.attachments[0], 0, 'inbox', {
      authToken: 'token-of-imap:ann@example.org',
    })
  })

  it('holds web pictures back until asked, and shows inline pictures from the message parts', async () => {
    const m = mail('1', {
      body_text: '',
      body_html: '<p>Hello</p><img alt="remote" src="https://track.example/p.gif"><img alt="inline" src="cid:Pic@1">',
      attachments: [{ filename: 'pic.png', mime_type: 'image/png', size: 2048, attachment_id: 'p1', content_id: '<pic@1>', is_inline: true }],
    })
    const w = await mountReader(m)
    const srcOf = (alt: string) => w.find(`img[alt="${alt}"]`).attributes('src')
    expect(srcOf('remote')).toBeUndefined()
    expect(srcOf('inline')).toMatch(/^blob:/)
    expect(download).toHaveBeenCalledWith(expect.objectContaining({ id: '1' }), m.attachments[0], 0, 'inbox', { authToken: 'token-of-a' })
    expect(w.find('.remote-notice p').text()).toBe('Remote pictures in this message are not shown.')
    expect(w.find('.message-attachments li .attachment-details').text()).toBe('pic.png2 KB - image/png')
    await w.find('.remote-notice button').trigger('click')
    await flushPromises()
    expect(srcOf('remote')).toBe('https://track.example/p.gif')
    expect(document.activeElement).toBe(w.find('.message-html').element)
    expect(w.find('.remote-notice').exists()).toBe(false)
    expect(spoken()).toContain('Remote pictures are shown for this message.')
    await open(mail('2', { body_text: '', body_html: '<img alt="remote" src="https://track.example/q.gif">' }))
    expect(srcOf('remote')).toBeUndefined()
  })

  it('with plain text preferred shows an HTML-only message as its text and offers the HTML', async () => {
    settings.alwaysPreferPlainText = true
    const w = await mountReader(mail('1', { body_text: '', body_html: '<style>p{color:red}</style><p>Only</p><p>HTML</p>' }))
    expect(w.find('.message-plain').element.innerHTML).toBe('Only<br>HTML')
    expect(w.text()).not.toContain('Loading full message...')
    await w.find('[aria-label="Show formatted HTML version of this email"]').trigger('click')
    expect(w.find('.message-html').text()).toBe('OnlyHTML')
  })

  it('lays out what a stranger wrote in its own direction', async () => {
    const w = await mountReader(mail('1', { subject: 'مرحبا', from: 'سارة <s@example.org>', body_text: '', body_html: '<html dir="rtl"><body><p>نص الرسالة، هنا.</p></body></html>' }))
    expect(['#message-detail-heading', '.message-sender strong'].map((q) => w.find(q).attributes('dir'))).toEqual(['auto', 'auto'])
    expect(w.find('.message-html #mail-body-root').attributes('dir')).toBe('rtl')
    await w.find('[aria-label="Show plain text version of this email"]').trigger('click')
    expect(w.find('.message-plain').attributes('dir')).toBe('auto')
  })

  // Between messages the reader is laid away, not taken down: the next one is drawn over it.
  it('shows nothing of the last message for the next one once laid away, and gives up what it held', async () => {
    const parts = [{ filename: 'a.png', mime_type: 'image/png', size: 1, attachment_id: 'a', content_id: '<a>' }]
    const first = mail('1', { to: 'me@example.org, you@example.org', body_text: '', body_html: '<p style="color: blue">Rich one</p><img alt="pic" src="cid:a">', attachments: parts })
    const w = await mountReader(first)
    const away = async (laidAway: boolean) => {
      await w.setProps({ laidAway })
      await flushPromises()
    }
    expect(w.find('img[alt="pic"]').attributes('src')).toMatch(/^blob:/)
    const firstHeading = w.find('#message-detail-heading').element
    caret.mockClear()
    store.selectedMessageId = null
    store.currentMessage = null
    await away(true)
    expect(caret).toHaveBeenLastCalledWith(false)
    // Laid away: no body, no attachments, and none of the reader's ids for anything to find.
    expect(w.find('.message-scroll').exists()).toBe(false)
    expect(document.getElementById('message-reader')).toBeNull()
    expect(document.getElementById('message-detail-heading')).toBeNull()
    const drawn: string[] = []
    const observer = new MutationObserver(() => drawn.push(w.find('article').text()))
    observer.observe(w.element.parentElement!, { childList: true, subtree: true, characterData: true })
    // The next one, still a preview: its own header and snippet, not a word of the last one.
    // Chosen while laid away, its load leaves the loading state to the opening.
    store.ensureMessageLoaded.mockClear()
    store.selectedMessageId = '2'
    await flushPromises()
    expect(store.ensureMessageLoaded).toHaveBeenCalledWith('2', expect.objectContaining({ showLoading: false }))
    store.currentMessage = mail('2', { is_preview: true, body_text: '', to: 'me@example.org' })
    await away(false)
    observer.disconnect()
    expect(drawn.length).toBeGreaterThan(0)
    for (const text of drawn) expect(text).not.toMatch(/Ada 1|Subject 1|Rich one|a\.png|Reply All/)
    expect(w.find('#message-detail-heading').text()).toBe('Subject 2')
    // A new subject is a new element: the screen reader would keep the name it read first.
    expect(w.find('#message-detail-heading').element).not.toBe(firstHeading)
    expect(w.find('.message-waiting').text()).toContain('Snippet 2')
    expect(document.activeElement).toBe(document.getElementById('message-detail-heading'))
    expect(caret).toHaveBeenLastCalledWith(true)

    // The first again, drawn from its kept body: its styles are on before the subject's focus
    // lays the page out, or the body would be laid out twice.
    store.selectedMessageId = null
    store.currentMessage = null
    await away(true)
    // The list's row has the focus meanwhile.
    ;(document.activeElement as HTMLElement).blur()
    const styledAtFocus: string[] = []
    const onFocus = () => styledAtFocus.push((w.find('.message-html p').element as HTMLElement).style.color)
    document.addEventListener('focusin', onFocus)
    store.selectedMessageId = '1'
    store.currentMessage = { ...first }
    await away(false)
    document.removeEventListener('focusin', onFocus)
    expect(w.find('#message-detail-heading').text()).toBe('Subject 1')
    expect(styledAtFocus).toEqual(['blue'])
  })

  // Escape takes nothing out ahead of the row's focus; the next opening then adds only its own.
  it('keeps the last header while the row takes the focus, then lets it go', async () => {
    const w = await mountReader(mail('1'))
    store.selectedMessageId = null
    store.currentMessage = null
    await w.setProps({ laidAway: true })
    await flushPromises()
    expect(w.find('.message-subject').text()).toBe('Subject 1')
    await new Promise((resolve) => setTimeout(resolve, 600))
    await flushPromises()
    expect(w.find('article').exists()).toBe(false)
    // Opened again before the moment is up, the header is the open message's and stays.
    store.selectedMessageId = '2'
    store.currentMessage = mail('2')
    await w.setProps({ laidAway: false })
    await flushPromises()
    store.selectedMessageId = null
    store.currentMessage = null
    await w.setProps({ laidAway: true })
    store.selectedMessageId = '3'
    store.currentMessage = mail('3')
    await w.setProps({ laidAway: false })
    await new Promise((resolve) => setTimeout(resolve, 600))
    await flushPromises()
    expect(w.find('#message-detail-heading').text()).toBe('Subject 3')
  })

  it('puts the mail style sheet on the page while the mail is open, and takes it away after', async () => {
    const page = { adoptedStyleSheets: [] as CSSStyleSheet[] }
    Object.defineProperty(document, 'adoptedStyleSheets', { configurable: true, get: () => page.adoptedStyleSheets, set: (v: CSSStyleSheet[]) => (page.adoptedStyleSheets = v) })
    try {
      const w = await mountReader(mail('1', { body_text: '', body_html: '<style>td { padding: 4px } body { display: none }</style><table><tr><td>x</td></tr></table>' }))
      expect(page.adoptedStyleSheets.map((sheet) => [...sheet.cssRules].map((r) => r.cssText))).toEqual([['#mail-body-root td { padding: 4px; }']])
      await open(mail('2', { body_text: 'plain' }))
      expect(page.adoptedStyleSheets).toEqual([])
      await open(mail('3', { body_text: '', body_html: '<style>p { color: blue }</style><p>x</p>' }))
      expect(page.adoptedStyleSheets).toHaveLength(1)
      w.unmount()
      wrapper = null
      expect(page.adoptedStyleSheets).toEqual([])
    } finally {
      delete (document as { adoptedStyleSheets?: unknown }).adoptedStyleSheets
    }
  })

  it('brings http pictures through the back end with the inbox token, and says when one could not be had', async () => {
    fetchPicture.mockImplementation((url) =>
      String(url).includes('gone') ? Promise.reject(new Error('HTTP 502: That picture could not be loaded.')) : Promise.resolve(new Blob(['gif'])),
    )
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    const w = await mountReader(
      mail('1', {
        body_text: '',
        mailbox_account_id: 'imap:ann@example.org',
        body_html: '<img alt="old" src="http://old.example/p.gif"><img alt="gone" src="http://old.example/gone.gif"><img alt="new" src="https://e.org/n.png">',
      }),
    )
    const srcOf = (alt: string) => w.find(`img[alt="${alt}"]`).attributes('src')
    await w.find('.remote-notice button').trigger('click')
    await flushPromises()
    expect(fetchPicture).toHaveBeenCalledWith('http://old.example/p.gif', { authToken: 'token-of-imap:ann@example.org' })
    expect(srcOf('old')).toMatch(/^blob:/)
    expect(srcOf('gone')).toBeUndefined()
    expect(srcOf('new')).toBe('https://e.org/n.png')
    expect(store.showStatus).toHaveBeenCalledWith('One remote picture could not be loaded.', 'warning')
    warn.mockRestore()
    fetchPicture.mockReset()
  })

  it('shows only the latest preparation when an earlier one answers late', async () => {
    let release!: () => void
    download.mockImplementationOnce(() => new Promise<Blob>((resolve) => (release = () => resolve(new Blob(['a'])))))
    const w = await mountReader(mail('1', { body_text: '', body_html: '<p>first</p><img src="cid:a">', attachments: [{ filename: 'a.png', mime_type: 'image/png', size: 1, attachment_id: 'a' }] }))
    await open(mail('2', { body_text: '', body_html: '<p>second</p>' }))
    release()
    await flushPromises()
    expect(w.find('.message-html').text()).toBe('second')
  })

  it('draws a message opened again with its header, pictures and style sheet, and asks again for a picture that failed', async () => {
    const page = { adoptedStyleSheets: [] as CSSStyleSheet[] }
    Object.defineProperty(document, 'adoptedStyleSheets', { configurable: true, get: () => page.adoptedStyleSheets, set: (v: CSSStyleSheet[]) => (page.adoptedStyleSheets = v) })
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    try {
      const parts = [{ filename: 'a.png', mime_type: 'image/png', size: 1, attachment_id: 'a', content_id: '<a>' }]
      const m = mail('1', { body_text: '', body_html: '<style>p { color: blue }</style><p>Rich words</p><img alt="pic" src="cid:a">', attachments: parts })
      const w = await mountReader(m)
      const first = w.find('img[alt="pic"]').attributes('src')
      await open(null)
      store.selectedMessageId = '1'
      store.currentMessage = { ...m }
      await nextTick()
      expect(w.find('#message-detail-heading').text()).toBe('Subject 1')
      expect(w.find('.message-html').text()).toBe('Rich words')
      expect(w.find('img[alt="pic"]').attributes('src')).toBe(first)
      expect(page.adoptedStyleSheets).toHaveLength(1)
      expect(download).toHaveBeenCalledTimes(1)
      // A body whose picture could not be had is not kept.
      download.mockImplementationOnce(() => Promise.reject(new Error('HTTP 502: lost')))
      const other = { ...m, id: '2' }
      await open(other)
      expect(w.find('img[alt="pic"]').attributes('src')).toBeUndefined()
      await open(null)
      await open({ ...other })
      expect(w.find('img[alt="pic"]').attributes('src')).toMatch(/^blob:/)
      expect(download).toHaveBeenCalledTimes(3)
    } finally {
      warn.mockRestore()
      delete (document as { adoptedStyleSheets?: unknown }).adoptedStyleSheets
    }
  })

  it('keeps the body shown, and the view chosen, when the record is replaced with the same body', async () => {
    const parts = [{ filename: 'a.png', mime_type: 'image/png', size: 1, attachment_id: 'a', content_id: '<a>' }]
    const m = mail('1', { body_text: 'Plain words', body_html: '<p>Rich words, longer than the plain ones</p><img src="cid:a">', attachments: parts })
    const w = await mountReader(m)
    const shown = w.find('.message-html').element.firstElementChild
    expect(download).toHaveBeenCalledTimes(1)
    // The read mark lands: same message, same body, a new record.
    await open({ ...m, is_unread: false, labels: ['SEEN'], attachments: parts.map((a) => ({ ...a })) })
    expect(download).toHaveBeenCalledTimes(1)
    expect(w.find('.message-html').element.firstElementChild).toBe(shown)
    // The user switches to plain text; another flag change leaves it there.
    const view = () => w.find('.message-content').attributes('aria-label')
    await w.findAll('[aria-label="Email body format"] button')[1]!.trigger('click')
    expect(view()).toBe('Plain text email content')
    await open({ ...m, is_starred: true })
    expect(view()).toBe('Plain text email content')
    // A new body is prepared anew, and its view chosen anew.
    await open({ ...m, body_html: '<p>Edited words, longer than the plain ones</p>' })
    expect(view()).toBe('HTML email content')
    expect(w.find('.message-html').text()).toContain('Edited words')
  })

  it('shows the snippet, the failure and Retry when the full body does not come, then the body', async () => {
    store.ensureMessageLoaded.mockImplementationOnce(() => Promise.reject(new Error('Server went away.')))
    const w = await mountReader(mail('1', { is_preview: true, body_text: '', snippet: 'Short snippet' }))
    expect(store.ensureMessageLoaded).toHaveBeenCalledWith('1', { suppressErrorStatus: true, showLoading: true, mailboxAccountId: null })
    const waiting = w.find('[role=status][aria-live=polite]')
    expect(waiting.text()).toContain('Short snippet')
    expect(waiting.text()).toContain('Server went away.')
    store.ensureMessageLoaded.mockImplementationOnce(() => Promise.reject(new Error('Still away.')))
    await w.find('[role=status] button').trigger('click')
    await flushPromises()
    expect(document.activeElement).toBe(w.find('[role=status] button').element)
    store.ensureMessageLoaded.mockImplementationOnce(() => {
      store.currentMessage = mail('1', { body_text: 'The whole body.' })
      return Promise.resolve()
    })
    await w.find('[role=status] button').trigger('click')
    await flushPromises()
    expect(store.ensureMessageLoaded).toHaveBeenCalledTimes(3)
    expect(w.find('.message-plain').text()).toBe('The whole body.')
    expect(w.find('[role=status] button').exists()).toBe(false)
    expect(document.activeElement).toBe(w.find('.message-plain').element)
  })

  it('covers the reader with the loading overlay while the store loads', async () => {
    store.loading = true
    const w = await mountReader(mail('1', { is_preview: true, body_text: '' }))
    expect(w.find('.message-loading-overlay').text()).toBe('Loading message...')
    expect(w.find('.message-waiting').exists()).toBe(false)
  })
})

describe('reading aloud', () => {
  it('is hidden and unavailable without speech', async () => {
    const w = await mountReader(mail('1'))
    expect(buttonNames(w)).not.toContain('Read Aloud')
  })

  it('is named by what it shows, with the longer label as its description', async () => {
    vi.stubGlobal('speechSynthesis', fakeSpeech())
    vi.stubGlobal('SpeechSynthesisUtterance', FakeUtterance)
    const w = await mountReader(mail('1', { to: 'a@example.org', cc: 'b@example.org' }))
    const byName = (name: string) => w.findAll('[role=toolbar] button').find((b) => nameOf(b.element) === name)!.element
    expect([described(byName('Read Aloud')), described(byName('Reply All'))]).toEqual(['Read this message aloud', 'Reply to all recipients'])
  })

  it('starts, says so, restarts at a new rate, and stops from the button', async () => {
    const speech = fakeSpeech()
    vi.stubGlobal('speechSynthesis', speech)
    vi.stubGlobal('SpeechSynthesisUtterance', FakeUtterance)
    const w = await mountReader(mail('1', { cc: 'b@example.org', attachments: [{ filename: 'a.pdf', mime_type: 'application/pdf', size: 1 }] }))
    await readAloudButton(w).trigger('click')
    const first = speech.spoken[0]!
    expect(speech.spoken.map((u) => [u.text, u.rate])).toEqual([['Subject: Subject 1. From: Ada 1. To: me@example.org. CC: b@example.org. 1 attachment.', 1], ['Text of 1', 1]])
    first.onstart!({})
    await flushPromises()
    expect(spoken()).toContain('Reading the message aloud.')
    expect(w.find('[aria-label="Stop reading this message aloud"]').attributes('aria-pressed')).toBe('true')

    announce.mockClear()
    settings.speechRate = 'slow'
    await flushPromises()
    const second = speech.spoken[2]!
    expect(second.rate).toBe(0.9)
    speech.spoken[1]!.onend!({})
    second.onstart!({})
    await flushPromises()
    expect(spoken()).toEqual([])
    expect(w.find('[aria-label="Stop reading this message aloud"]').exists()).toBe(true)

    await w.find('[aria-label="Stop reading this message aloud"]').trigger('click')
    expect(speech.cancel).toHaveBeenCalled()
    expect(spoken()).toEqual(['Stopped reading the message aloud.'])
    expect(readAloudButton(w).exists()).toBe(true)
  })

  it('announces a failure, and stops on Back and on another message', async () => {
    const speech = fakeSpeech()
    vi.stubGlobal('speechSynthesis', speech)
    vi.stubGlobal('SpeechSynthesisUtterance', FakeUtterance)
    const w = await mountReader(mail('1'))
    await readAloudButton(w).trigger('click')
    speech.spoken[0]!.onstart!({})
    speech.spoken[1]!.onerror!({})
    expect(announce).toHaveBeenCalledWith('Read Aloud stopped unexpectedly.', 'assertive')
    await readAloudButton(w).trigger('click')
    speech.spoken[2]!.onstart!({})
    speech.cancel.mockClear()
    await open(mail('2'))
    expect(speech.cancel).toHaveBeenCalled()
    expect(readAloudButton(w).exists()).toBe(true)
  })

  it('speaks the text of an HTML body without its style sheet, one block at a time', async () => {
    const speech = fakeSpeech()
    vi.stubGlobal('speechSynthesis', speech)
    vi.stubGlobal('SpeechSynthesisUtterance', FakeUtterance)
    const html = '<html><head><style>.x { color: red }</style></head><body><style>p { margin: 0 }</style><h1>Sale</h1><p>Everything <b>half</b> price.</p><table><tr><td>Shoes</td><td>20</td></tr></table></body></html>'
    const w = await mountReader(mail('1', { body_text: '', body_html: html }))
    await readAloudButton(w).trigger('click')
    expect(speech.spoken.slice(1).map((u) => u.text)).toEqual(['Sale', 'Everything half price.', 'Shoes 20'])
  })

  it('reads a plain body a paragraph at a time, its wrapped lines joined', async () => {
    const speech = fakeSpeech()
    vi.stubGlobal('speechSynthesis', speech)
    vi.stubGlobal('SpeechSynthesisUtterance', FakeUtterance)
    const w = await mountReader(mail('1', { body_text: 'First paragraph\r\nwrapped here.\r\n\r\nSecond one.' }))
    await readAloudButton(w).trigger('click')
    expect(speech.spoken.slice(1).map((u) => u.text)).toEqual(['First paragraph wrapped here.', 'Second one.'])
  })

  it.each([
    ['closes', async () => { store.closeMessage() ; await flushPromises() }],
    ['unmounts', async () => { wrapper!.unmount(); wrapper = null }],
    ['opens another message', async () => { await open(mail('2')) }],
  ])('does not start reading automatically once the reader %s', async (_, leave) => {
    vi.useFakeTimers()
    try {
      const speech = fakeSpeech()
      vi.stubGlobal('speechSynthesis', speech)
      vi.stubGlobal('SpeechSynthesisUtterance', FakeUtterance)
      settings.autoReadMessage = true
      await mountReader(mail('1'))
      await leave()
      await vi.advanceTimersByTimeAsync(1000)
      expect(speech.spoken.map((u) => u.text)).not.toContain('Text of 1')
    } finally {
      vi.useRealTimers()
    }
  })

  it.each([
    [false, 2],
    [true, 0],
  ])('reads automatically when asked unless a screen reader is active (%s)', async (active, count) => {
    vi.useFakeTimers()
    try {
      const speech = fakeSpeech()
      vi.stubGlobal('speechSynthesis', speech)
      vi.stubGlobal('SpeechSynthesisUtterance', FakeUtterance)
      settings.autoReadMessage = true
      screenReader.value = active
      await mountReader(mail('1'))
      await vi.runAllTimersAsync()
      expect(speech.spoken).toHaveLength(count)
    } finally {
      vi.useRealTimers()
    }
  })
})
