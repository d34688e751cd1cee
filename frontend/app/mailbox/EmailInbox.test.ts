// @vitest-environment jsdom
import { enableAutoUnmount, flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick, reactive } from 'vue'
import { announceToScreenReader } from '~/accessibility/announcer'
import { confirmAction } from '~/accessibility/dialogService'
import * as settingsModel from '~/accessibility/settingsModel'
import { useEmailStore, type EmailStore } from '~/mail/emailStore'
import type { MailboxService } from '~/mail/mailboxService'
import type { MailMessage } from '~/mail/records'
import * as viewPreferences from '~/mailbox/viewPreferences'
import EmailInbox from './EmailInbox.vue'

vi.mock('~/accessibility/announcer', () => ({ announceToScreenReader: vi.fn() }))
vi.mock('~/accessibility/dialogService', () => ({ confirmAction: vi.fn() }))
vi.mock('~/accessibility/settingsModel', async () => {
  const { reactive: makeReactive } = await import('vue')
  const settings = makeReactive({ velMora: false })
  const playPageChangeSound = vi.fn()
  return { settings, playPageChangeSound, useAccessibilitySettings: () => ({ settings, playPageChangeSound }) }
})
vi.mock('~/mailbox/viewPreferences', async (importOriginal) => {
  const real = await importOriginal<typeof import('~/mailbox/viewPreferences')>()
  const model = real.createMailboxViewPreferences({
    storage: () => ({ getItem: () => null, setItem: () => {} }) as unknown as Storage,
    announce: () => {},
  })
  return { ...real, model, useMailboxViewPreferences: () => model }
})

const { settings, playPageChangeSound } = settingsModel as unknown as {
  settings: { velMora: boolean }
  playPageChangeSound: ReturnType<typeof vi.fn>
}
const preferences = (viewPreferences as unknown as { model: ReturnType<typeof viewPreferences.createMailboxViewPreferences> }).model
const announce = vi.mocked(announceToScreenReader)
const confirm = vi.mocked(confirmAction)

function message(id: string, fields: Partial<MailMessage> = {}): MailMessage {
  return {
    id, thread_id: id, subject: `Subject ${id}`, from: `Sender ${id} <${id}@example.org>`, to: 'Me <me@example.org>',
    cc: '', bcc: '', date: '', timestamp: '', body_text: '', body_html: '', snippet: `About ${id}`, attachments: [],
    labels: [], size_estimate: 0, is_unread: false, is_important: false, is_starred: false, is_preview: true, ...fields,
  }
}

const page = (n: number, count: number) => Array.from({ length: count }, (_, i) => message(`p${n}m${i}`))

// Only the members the store's getters read; the paging values are set by each test.
function fakeService() {
  return reactive({
    messages: [] as MailMessage[],
    currentMessage: null as MailMessage | null,
    labels: [],
    currentPage: 1,
    pageSize: 25,
    totalPages: 1,
    totalMessagesEstimate: 0,
    hasMoreMessages: false,
    isAtKnownLastPage: false,
    searchPoolRevision: 0,
    getSearchMatchPool: () => [] as MailMessage[],
  })
}

type Fake = ReturnType<typeof fakeService>

interface Setup {
  rows?: MailMessage[]
  folder?: string
  paging?: Partial<Fake>
  loaded?: boolean
}

let wrapper: VueWrapper
let store: EmailStore
let fake: Fake

async function mountInbox({ rows = page(1, 3), folder = 'inbox', paging = {}, loaded = true }: Setup = {}) {
  store = useEmailStore()
  fake = fakeService()
  Object.assign(fake, { messages: rows, totalMessagesEstimate: rows.length, isAtKnownLastPage: true, ...paging })
  store.setMailboxService(fake as unknown as MailboxService)
  store.currentFolder = folder
  if (loaded) store.loadedMailboxKey = store.currentMailboxKey
  wrapper = mount(EmailInbox, { attachTo: document.body })
  await flushPromises()
  return wrapper
}

const optionEls = () => Array.from(document.querySelectorAll<HTMLElement>('[role="option"]'))
const focusedIndex = () => optionEls().indexOf(document.activeElement as HTMLElement)
const spoken = () => announce.mock.calls.map(([text]) => text)

function key(target: Element, name: string, init: KeyboardEventInit = {}): KeyboardEvent {
  const event = new KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true, ...init })
  target.dispatchEvent(event)
  return event
}

async function focusRow(index: number) {
  optionEls()[index]!.focus()
  await nextTick()
}

// Moves the service to another page, as the store's paging would.
function pagesTo(target: 'goToNextPage' | 'goToPreviousPage', pages: Record<number, MailMessage[]>, last: number) {
  return vi.spyOn(store, target).mockImplementation(async () => {
    const next = fake.currentPage + (target === 'goToNextPage' ? 1 : -1)
    Object.assign(fake, { currentPage: next, messages: pages[next], hasMoreMessages: next < last, isAtKnownLastPage: next === last })
    return null
  })
}

enableAutoUnmount(afterEach)

beforeEach(() => {
  setActivePinia(createPinia())
  announce.mockClear()
  confirm.mockReset()
  playPageChangeSound.mockClear()
  settings.velMora = false
  preferences.setStreamlinedMode(false)
  vi.spyOn(console, 'debug').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('the message list', () => {
  it('keeps one tab stop, moves it with the arrow, Home and End keys; the focus move speaks each row', async () => {
    await mountInbox()
    const listbox = document.querySelector('[role="listbox"]')!
    expect(listbox.getAttribute('aria-label')).toBe('Message list, 3 messages')
    expect(optionEls().map((row) => row.tabIndex)).toEqual([0, -1, -1])

    await focusRow(0)
    // [key, row focused after it, whether the label is announced: only when focus stayed put]
    const cases: [string, number, boolean][] = [
      ['ArrowDown', 1, false], ['ArrowDown', 2, false], ['Home', 0, false], ['Home', 0, true],
      ['End', 2, false], ['End', 2, true], ['ArrowUp', 1, false],
    ]
    for (const [name, expected, announced] of cases) {
      announce.mockClear()
      const event = key(document.activeElement!, name)
      await nextTick()
      expect(event.defaultPrevented).toBe(true)
      expect(focusedIndex()).toBe(expected)
      expect(optionEls().filter((row) => row.tabIndex === 0)).toEqual([optionEls()[expected]])
      expect([name, spoken()]).toEqual([name, announced ? [optionEls()[expected]!.getAttribute('aria-label')] : []])
    }
    expect(optionEls()[1]!.getAttribute('aria-label')).toBe('Read message, from Sender p1m1, subject: Subject p1m1, 2 of 3')
  })

  it('focuses rows without browser scrolling and scrolls the list only as far as needed', async () => {
    await mountInbox({ rows: page(1, 10) })
    // Rows 50 px high in a list 200 px high.
    const container = document.querySelector<HTMLElement>('.message-list-scroll')!
    Object.defineProperty(container, 'clientHeight', { value: 200 })
    container.getBoundingClientRect = () => ({ top: 100 }) as DOMRect
    optionEls().forEach((row, i) => {
      row.getBoundingClientRect = () => ({ top: 100 + i * 50 - container.scrollTop, height: 50 }) as DOMRect
    })
    await focusRow(0)
    const focus = vi.spyOn(HTMLElement.prototype, 'focus')

    const moves: [string, number][] = [['End', 300], ['ArrowUp', 300], ['ArrowUp', 300], ['ArrowUp', 300], ['ArrowUp', 250], ['Home', 0]]
    for (const [name, scrollTop] of moves) {
      key(document.activeElement!, name)
      expect([name, container.scrollTop]).toEqual([name, scrollTop])
    }
    expect(focus.mock.calls.every(([options]) => options?.preventScroll === true)).toBe(true)
    expect(focus).toHaveBeenCalledTimes(moves.length)
  })

  it('labels rows, states and parts the way a screen reader hears them', async () => {
    const rows = [
      message('a', { is_unread: true, is_starred: true, attachments: [{ filename: 'x', mime_type: '', size: 1 }], mailbox_account_id: 'gmail:me@x.org', mailbox_account_email: 'me@x.org' }),
      message('b', { to: 'Bo <bo@example.org>', snippet: '  ' }),
    ]
    await mountInbox({ rows })
    store.setAllInboxesSnapshot('inbox', { profile: null, labels: [], messages: rows, nextPageToken: null, resultSizeEstimate: 2, pageSize: 25, cachedAt: 0 })
    store.mailboxScope = 'all'
    store.selectedMessageId = 'a'
    store.selectedMessageAccountId = 'gmail:me@x.org'
    await nextTick()

    const [first, second] = optionEls()
    expect(first!.id).toBe('message-row-gmail:me@x.org:a')
    expect(first!.getAttribute('aria-label')).toBe(
      'Unread message, from Sender a, subject: Subject a, starred, account me@x.org, with 1 attachment, 1 of 2',
    )
    expect(first!.getAttribute('aria-selected')).toBe('true')
    expect(first!.getAttribute('aria-controls')).toBe('message-detail-panel')
    // Read state, star, account and attachments are in the label: described by them
    // too, each would be said twice ("Unread … Unread").
    expect(first!.getAttribute('aria-describedby')).toBe('message-gmail:me@x.org:a-snippet')
    expect(document.getElementById('message-gmail:me@x.org:a-state')!.textContent).toBe('Currently selected. Unread. Starred.')
    expect(document.getElementById('message-gmail:me@x.org:a-attachments')!.textContent).toBe('Has 1 attachment.')
    expect(first!.classList.contains('selected') && first!.classList.contains('unread')).toBe(true)
    // No star buttons in All Inboxes.
    expect(first!.querySelector('.message-star')).toBeNull()

    // Only the open row says it is selected; "not selected" on every other is noise.
    expect(second!.hasAttribute('aria-selected')).toBe(false)
    // An option takes no aria-expanded; the open one says so through aria-selected.
    expect(second!.hasAttribute('aria-expanded')).toBe(false)
    expect(second!.getAttribute('aria-describedby')).toBe('message-b-snippet')
    expect(document.getElementById('message-b-snippet')!.textContent!.trim()).toBe('No preview available.')
    // What the row shows is kept out of the accessibility tree; the label and description say it.
    expect(second!.querySelector('.message-card')!.getAttribute('aria-hidden')).toBe('true')

    store.mailboxScope = 'account'
    store.currentFolder = 'sent'
    store.loadedMailboxKey = store.currentMailboxKey
    await nextTick()
    expect(optionEls()[1]!.getAttribute('aria-label')).toBe('Read message, to Bo, subject: Subject b, 2 of 2')
  })

  // The reader says which message it shows ("Reading message from …"); the list
  // saying it too was the same words twice.
  it('opens the focused row with Enter and leaves announcing it to the reader', async () => {
    await mountInbox()
    const select = vi.spyOn(store, 'selectMessage').mockResolvedValue(message('p1m0'))
    await focusRow(1)
    key(document.activeElement!, 'Enter')
    await flushPromises()
    expect(select).toHaveBeenCalledWith('p1m1', { mailboxAccountId: null })
    expect(spoken().filter((text) => text.includes('Subject p1m1'))).toEqual([])
  })

  it('asks before "d" deletes, and leaves the message when kept', async () => {
    await mountInbox()
    const remove = vi.spyOn(store, 'deleteMessage').mockResolvedValue(undefined)
    await focusRow(2)

    confirm.mockResolvedValueOnce(false)
    key(document.activeElement!, 'd')
    await flushPromises()
    expect(confirm).toHaveBeenCalledWith({
      title: 'Delete this message?',
      description: 'The message from Sender p1m2 will be moved to trash.',
      confirmLabel: 'Delete message',
      cancelLabel: 'Keep message',
      priority: 'danger',
    })
    expect(remove).not.toHaveBeenCalled()

    confirm.mockResolvedValueOnce(true)
    key(document.activeElement!, 'D')
    await flushPromises()
    expect(remove).toHaveBeenCalledWith('p1m2', { mailboxAccountId: null })
  })

  it('keeps focus in the list when the deleted row goes', async () => {
    await mountInbox()
    vi.spyOn(store, 'deleteMessage').mockImplementation(async (id) => {
      fake.messages = fake.messages.filter((row) => row.id !== id)
      return true
    })
    confirm.mockResolvedValue(true)
    for (const [from, to] of [[1, 1], [1, 0]] as const) {
      await focusRow(from)
      key(document.activeElement!, 'd')
      await flushPromises()
      expect(focusedIndex()).toBe(to)
    }
  })

  it('keeps focus on the same message when mail arriving above it redraws the list', async () => {
    await mountInbox()
    await focusRow(1)
    expect(document.activeElement?.id).toBe('message-row-p1m1')
    fake.messages = [message('arrived'), ...fake.messages]
    await flushPromises()
    expect(document.activeElement?.id).toBe('message-row-p1m1')
    expect(focusedIndex()).toBe(2)
    expect(optionEls()[2]!.tabIndex).toBe(0)
  })

  it('stars with Control+S or Meta+S only, and reports which way it went', async () => {
    await mountInbox({ rows: [message('a'), message('b', { is_starred: true })] })
    const toggle = vi.spyOn(store, 'toggleStarred').mockResolvedValue(undefined)
    const status = vi.spyOn(store, 'showStatus')
    await focusRow(0)

    expect(key(document.activeElement!, 's').defaultPrevented).toBe(false)
    await flushPromises()
    expect(toggle).not.toHaveBeenCalled()

    key(document.activeElement!, 's', { ctrlKey: true })
    await flushPromises()
    expect(status).toHaveBeenLastCalledWith('Starred message from Sender a.', 'success')

    await focusRow(1)
    key(document.activeElement!, 'S', { metaKey: true })
    await flushPromises()
    expect(status).toHaveBeenLastCalledWith('Removed star from message from Sender b.', 'info')
    expect(toggle.mock.calls).toEqual([['a', { mailboxAccountId: null }], ['b', { mailboxAccountId: null }]])

    // Said as the key is taken, not when the server answers: the store shows the star at
    // once, and a refusal puts it back and says why.
    let answer!: (value: unknown) => void
    toggle.mockReturnValue(new Promise((go) => (answer = go)))
    status.mockClear()
    key(document.activeElement!, 's', { ctrlKey: true })
    expect(status).toHaveBeenCalledWith('Removed star from message from Sender b.', 'info')
    answer(false)
    await flushPromises()
    expect(status).toHaveBeenCalledTimes(1)
  })

  it('keeps one control per row: X checks the focused row, the drawn box and star are hidden from the reader', async () => {
    await mountInbox()
    let row = optionEls()[1]!
    for (const drawn of [row.querySelector('.message-checkbox')!, row.querySelector('.message-star')!]) {
      expect(drawn.getAttribute('aria-hidden')).toBe('true')
    }
    expect(row.querySelectorAll('input, button, a, [tabindex]')).toHaveLength(0)
    expect(row.getAttribute('aria-checked')).toBe('false')
    expect(row.getAttribute('aria-label')).toMatch(/, 2 of \d+$/)
    row.focus()
    expect(key(row, 'x').defaultPrevented).toBe(true)
    await flushPromises()
    // The label says it too (the desktop's reader does not speak an option's aria-checked).
    // The reader does not hear a label change in place, but the announcement says it: the
    // focused row keeps its element, or it would be read again ahead of the announcement.
    expect(optionEls()[1]).toBe(row)
    expect(document.activeElement).toBe(row)
    expect(row.getAttribute('aria-checked')).toBe('true')
    expect(row.getAttribute('aria-label')).toMatch(/, checked, 2 of \d+$/)
    expect(spoken()).toContain('Selected. 1 message selected.')
    // Once focus leaves it, it is drawn anew, so that coming back to it reads its new label.
    await focusRow(2)
    const checkedRow = optionEls()[1]!
    expect(checkedRow).not.toBe(row)
    expect(checkedRow.getAttribute('aria-label')).toMatch(/, checked, 2 of \d+$/)
    expect(optionEls()[2]).toBe(document.activeElement)
    checkedRow.focus()
    key(checkedRow, 'X')
    await flushPromises()
    row = optionEls()[1]!
    expect(row).toBe(checkedRow)
    expect(document.activeElement).toBe(row)
    expect(row.getAttribute('aria-checked')).toBe('false')
    expect(row.getAttribute('aria-label')).not.toMatch(/checked/)
    expect(spoken()).toContain('Not selected. 0 messages selected.')
    // Control+X is left alone.
    expect(key(row, 'x', { ctrlKey: true }).defaultPrevented).toBe(false)
  })

  // Its objects would reach the screen reader ahead of the shell's notification.
  it('shows the row checked and the bulk bar only once the key\'s "Selected" is with the shell', async () => {
    await mountInbox()
    const checkedStates = () => optionEls().map((row) => row.getAttribute('aria-checked') === 'true')
    const hands: (() => void)[] = []
    vi.mocked(announceToScreenReader).mockImplementation(() => new Promise<void>((resolve) => hands.push(resolve)))
    await focusRow(1)
    // Two rows checked before the shell has the first text: the second builds on the first.
    key(optionEls()[1]!, 'x')
    await focusRow(2)
    key(optionEls()[2]!, 'x')
    await flushPromises()
    expect(spoken()).toEqual(['Selected. 1 message selected.', 'Selected. 2 messages selected.'])
    expect(checkedStates().slice(0, 3)).toEqual([false, false, false])
    expect(document.querySelector('.bulk-bar')).toBeNull()
    hands[0]!()
    await flushPromises()
    expect(checkedStates().slice(0, 3)).toEqual([false, false, false])
    hands[1]!()
    await flushPromises()
    expect(checkedStates().slice(0, 3)).toEqual([false, true, true])
    expect(document.querySelector('.bulk-bar')!.textContent).toContain('2 message(s) selected')
    // A selection cleared meanwhile stays cleared.
    key(optionEls()[2]!, 'x')
    document.querySelector<HTMLButtonElement>('.bulk-bar button:last-of-type')!.click()
    await flushPromises()
    hands[2]!()
    await flushPromises()
    expect(checkedStates().slice(0, 3)).toEqual([false, false, false])
    vi.mocked(announceToScreenReader).mockReset()
  })

  // A screen reader that takes single letters for itself passes these on.
  it('checks the focused row with Control+Space as with X, and Space alone still opens it', async () => {
    await mountInbox()
    const select = vi.spyOn(store, 'selectMessage').mockResolvedValue(message('p1m1'))
    await focusRow(1)
    let row = optionEls()[1]!
    expect(row.getAttribute('aria-keyshortcuts')).toBe('Enter Space Control+S D Control+D X Control+Space')
    expect(key(row, ' ', { ctrlKey: true }).defaultPrevented).toBe(true)
    await flushPromises()
    row = optionEls()[1]!
    expect(row.getAttribute('aria-checked')).toBe('true')
    expect(spoken()).toEqual(['Selected. 1 message selected.'])
    key(row, ' ', { ctrlKey: true })
    await flushPromises()
    row = optionEls()[1]!
    expect(row.getAttribute('aria-checked')).toBe('false')
    expect(select).not.toHaveBeenCalled()

    key(row, ' ')
    await flushPromises()
    expect(select).toHaveBeenCalledWith('p1m1', { mailboxAccountId: null })
  })

  it.each([
    ['Control+D', { ctrlKey: true }, true],
    ['Meta+D', { metaKey: true }, true],
    ['Control+Shift+D', { ctrlKey: true, shiftKey: true }, false],
    ['Control+Alt+D', { ctrlKey: true, altKey: true }, false],
  ])('%s asks before deleting the focused row: %s', async (_, modifiers, asks) => {
    await mountInbox()
    confirm.mockResolvedValue(false)
    await focusRow(0)
    expect(key(document.activeElement!, 'd', modifiers).defaultPrevented).toBe(asks)
    await flushPromises()
    expect(confirm).toHaveBeenCalledTimes(asks ? 1 : 0)
  })
})

describe('moving across pages from the keyboard', () => {
  const pages = { 1: page(1, 3), 2: page(2, 2) }

  it('goes to the next page from the last row and lands on its first row', async () => {
    await mountInbox({ rows: pages[1], paging: { hasMoreMessages: true, isAtKnownLastPage: false, totalPages: 2 } })
    let release!: () => void
    const next = vi.spyOn(store, 'goToNextPage').mockImplementation(async () => {
      await new Promise<void>((resolve) => (release = resolve))
      Object.assign(fake, { currentPage: 2, messages: pages[2], hasMoreMessages: false, isAtKnownLastPage: true })
      return null
    })
    await focusRow(2)
    key(document.activeElement!, 'ArrowDown')
    announce.mockClear()
    // A second press while the page changes is ignored.
    key(document.activeElement!, 'ArrowDown')
    await flushPromises()
    expect(next).toHaveBeenCalledTimes(1)
    expect(focusedIndex()).toBe(2)
    expect(spoken()).toEqual([])

    release()
    await flushPromises()
    expect(optionEls()[0]!.id).toBe('message-row-p2m0')
    expect(focusedIndex()).toBe(0)
    expect(playPageChangeSound).toHaveBeenCalledTimes(1)
    expect(spoken()).toContain('Moved to page 2.')
  })

  it('goes back from the first row of page 2 to the last row of page 1, and does nothing on page 1', async () => {
    await mountInbox({ rows: pages[2], paging: { currentPage: 2, totalPages: 2 } })
    const previous = pagesTo('goToPreviousPage', pages, 2)
    await focusRow(0)
    key(document.activeElement!, 'ArrowUp')
    await flushPromises()
    expect(previous).toHaveBeenCalledTimes(1)
    expect(optionEls()).toHaveLength(3)
    expect(focusedIndex()).toBe(2)
    expect(optionEls()[2]!.tabIndex).toBe(0)
    expect(spoken()).toContain('Moved back to page 1.')

    await focusRow(0)
    key(document.activeElement!, 'ArrowUp')
    await flushPromises()
    expect(previous).toHaveBeenCalledTimes(1)
    expect(focusedIndex()).toBe(0)
  })

  it('at the end of the whole list moves on to Back to top, and ArrowUp comes back', async () => {
    await mountInbox()
    await focusRow(2)
    key(document.activeElement!, 'ArrowDown')
    await nextTick()
    const button = document.activeElement as HTMLButtonElement
    expect(button.textContent!.trim()).toBe('Back to top')
    expect(button.getAttribute('aria-describedby')).toBe('message-list-end-note')
    expect(spoken()).toContain('End of list. Back to top button.')

    // Focus moving to the row speaks it; an announcement would say it twice.
    announce.mockClear()
    key(button, 'ArrowUp')
    await nextTick()
    expect(focusedIndex()).toBe(2)
    expect(spoken()).toEqual([])

    key(document.activeElement!, 'ArrowDown')
    await nextTick()
    announce.mockClear()
    button.click()
    await flushPromises()
    expect(focusedIndex()).toBe(0)
    expect(spoken()).toEqual(['Back to top.'])
  })

  it('plays no page cue and says nothing when Next leaves the list where it was', async () => {
    await mountInbox({ rows: page(1, 25), paging: { hasMoreMessages: true, isAtKnownLastPage: false, totalPages: 3 } })
    vi.spyOn(store, 'goToNextPage').mockResolvedValue(null)
    await focusRow(24)
    key(optionEls()[24]!, 'ArrowDown')
    await flushPromises()
    expect(playPageChangeSound).not.toHaveBeenCalled()
    expect(spoken().some((text) => text.startsWith('Moved to page'))).toBe(false)
  })

  it('shows no end block while more pages follow', async () => {
    await mountInbox({ paging: { hasMoreMessages: true, isAtKnownLastPage: false } })
    expect(document.getElementById('message-list-end-note')).toBeNull()
  })
})

describe('selection and bulk actions', () => {
  const checkboxes = () => Array.from(document.querySelectorAll<HTMLElement>('.message-checkbox'))
  const checkedStates = () => optionEls().map((row) => row.getAttribute('aria-checked') === 'true')
  const bulkButtons = () => Array.from(document.querySelectorAll('.bulk-bar button')).map((b) => b.textContent!.trim())

  async function check(...indexes: number[]) {
    for (const index of indexes) {
      checkboxes()[index]!.click()
      await nextTick()
    }
  }

  it.each([
    ['inbox', ['Mark as Read', 'Mark as Unread', 'Archive', 'Spam', 'Delete', 'Clear']],
    ['spam', ['Mark as Read', 'Mark as Unread', 'Archive', 'Delete', 'Clear']],
    ['trash', ['Mark as Read', 'Mark as Unread', 'Archive', 'Clear']],
  ])('in %s offers %o', async (folder, buttons) => {
    await mountInbox({ folder })
    expect(document.querySelector('.bulk-bar')).toBeNull()
    await check(1)
    expect(document.querySelector('.bulk-bar')!.textContent).toContain('1 message(s) selected')
    expect(bulkButtons()).toEqual(buttons)
  })

  it('reports success only when every message succeeded', async () => {
    await mountInbox()
    const archive = vi.spyOn(store, 'archiveMessage').mockResolvedValue(undefined)
    const status = vi.spyOn(store, 'showStatus')
    await check(0, 2)
    document.querySelector<HTMLButtonElement>('.bulk-bar button:nth-of-type(3)')!.click()
    await flushPromises()
    expect(archive.mock.calls).toEqual([['p1m0', { mailboxAccountId: null, quiet: true }], ['p1m2', { mailboxAccountId: null, quiet: true }]])
    expect(status).toHaveBeenLastCalledWith('Archived 2 messages.', 'success')
    expect(document.querySelector('.bulk-bar')).toBeNull()
  })

  it.each([['Archive'], ['Clear']])('%s closes the bulk bar and leaves focus on a row, not the page', async (label) => {
    await mountInbox()
    vi.spyOn(store, 'archiveMessage').mockResolvedValue(true)
    await focusRow(2)
    await check(0)
    const button = Array.from(document.querySelectorAll<HTMLButtonElement>('.bulk-bar button')).find((b) => b.textContent!.trim() === label)!
    button.focus()
    button.click()
    await flushPromises()
    expect(document.querySelector('.bulk-bar')).toBeNull()
    expect(focusedIndex()).toBe(2)
  })

  it('names the failures of a partly failed bulk action and keeps the failed ones checked', async () => {
    await mountInbox()
    vi.spyOn(store, 'archiveMessage').mockImplementation(async (id: string) => {
      if (id === 'p1m1') throw new Error('HTTP 502: upstream')
      return undefined
    })
    const markRead = vi.spyOn(store, 'markAsRead').mockResolvedValue(false)
    const status = vi.spyOn(store, 'showStatus')
    await check(0, 1, 2)
    document.querySelector<HTMLButtonElement>('.bulk-bar button:nth-of-type(3)')!.click()
    await flushPromises()
    expect(status).toHaveBeenLastCalledWith('Archived 2 of 3 messages. 1 could not be archived.', 'error')
    expect(checkedStates()).toEqual([false, true, false])

    // An action that answers false has failed too.
    document.querySelector<HTMLButtonElement>('.bulk-bar button:nth-of-type(1)')!.click()
    await flushPromises()
    expect(markRead).toHaveBeenCalledWith('p1m1', { mailboxAccountId: null, quiet: true })
    expect(status).toHaveBeenLastCalledWith('Marked 0 of 1 message as read. 1 could not be marked as read.', 'error')
    expect(checkedStates()).toEqual([false, true, false])
  })

  it('deletes the selection only after confirming, and says why a deletion failed', async () => {
    await mountInbox()
    const remove = vi.spyOn(store, 'deleteMessage').mockRejectedValue(new Error('Server said no'))
    const status = vi.spyOn(store, 'showStatus')
    await check(0, 1)
    const deleteButton = () => Array.from(document.querySelectorAll<HTMLButtonElement>('.bulk-bar button')).find((b) => b.textContent!.trim() === 'Delete')!

    confirm.mockResolvedValueOnce(false)
    deleteButton().click()
    await flushPromises()
    expect(confirm).toHaveBeenCalledWith(expect.objectContaining({
      title: 'Delete selected messages?', description: 'This will move 2 selected messages to trash.',
      confirmLabel: 'Delete messages', cancelLabel: 'Keep messages', priority: 'danger',
    }))
    expect(remove).not.toHaveBeenCalled()

    confirm.mockResolvedValueOnce(true)
    deleteButton().click()
    await flushPromises()
    expect(remove).toHaveBeenCalledTimes(2)
    expect(status).toHaveBeenLastCalledWith('Failed to delete selected messages: Server said no', 'error')
    expect(checkedStates().filter(Boolean)).toHaveLength(2)
  })

  it.each([
    ['Vel Mora', () => { settings.velMora = true }],
    ['the streamlined view', () => preferences.setStreamlinedMode(true)],
  ])('%s hides the checkboxes and drops the selection', async (_, turnOn) => {
    await mountInbox()
    vi.spyOn(store, 'searchMessages').mockResolvedValue(null)
    const listHelp = () => document.getElementById('message-list-help')!.textContent!
    expect(listHelp()).toContain('Press X or Control+Space to select it for bulk actions.')
    await check(0)
    turnOn()
    await flushPromises()
    expect(checkboxes()).toHaveLength(0)
    expect(document.querySelector('.bulk-bar')).toBeNull()
    expect(listHelp()).not.toContain('Press X')

    settings.velMora = false
    preferences.setStreamlinedMode(false)
    await flushPromises()
    expect(checkedStates()).toEqual([false, false, false])
  })

  it('drops the selection when the page changes', async () => {
    await mountInbox({ paging: { hasMoreMessages: true, isAtKnownLastPage: false, totalPages: 2 } })
    pagesTo('goToNextPage', { 2: page(2, 3) }, 2)
    await check(1)
    document.querySelector<HTMLButtonElement>('button[aria-label="Go to next page"]')!.click()
    await flushPromises()
    expect(document.querySelector('.bulk-bar')).toBeNull()
    expect(focusedIndex()).toBe(0)
  })
})

describe('empty, loading and failed lists', () => {
  it.each([
    ['', 'This folder is empty.'],
    ['lunch', 'No messages match your search criteria.'],
  ])('with the search "%s" an empty folder says "%s"', async (query, text) => {
    setActivePinia(createPinia())
    useEmailStore().searchQuery = query
    await mountInbox({ rows: [] })
    const box = document.querySelector('.empty-state')!
    expect(box.getAttribute('role')).toBe('status')
    expect(box.querySelector('h2')!.textContent).toBe('No messages found')
    expect(box.textContent).toContain(text)
    expect(document.querySelector('[role="listbox"]')).toBeNull()
    expect(document.querySelector('.pagination-bar')).toBeNull()
  })

  it('shows a folder whose load failed as a failure, not as empty, and loads it again on retry', async () => {
    setActivePinia(createPinia())
    useEmailStore().mailboxLoadError = 'HTTP 500: Internal Server Error'
    await mountInbox({ rows: [], folder: 'sent', loaded: false })
    expect(document.querySelector('.empty-state')).toBeNull()
    const failure = document.querySelector('[role="alert"]')!
    expect(failure.querySelector('h2')!.textContent).toBe('Could not load messages')
    expect(failure.textContent).toContain('Corvella could not load Sent.')

    const open = vi.spyOn(store, 'openFolder').mockResolvedValue(null)
    Array.from(failure.querySelectorAll('button')).find((b) => b.textContent!.trim() === 'Retry loading messages')!.click()
    await flushPromises()
    expect(open).toHaveBeenCalledWith('sent', { force: true })
  })

  it('gives up after three failed recoveries of a never-loaded inbox, with one error status', async () => {
    setActivePinia(createPinia())
    const early = useEmailStore()
    early.isAuthenticated = true
    const open = vi.spyOn(early, 'openFolder').mockRejectedValue(new Error('offline'))
    const reset = vi.spyOn(early, 'resetMailboxLoadingState')
    const status = vi.spyOn(early, 'showStatus')
    await mountInbox({ rows: [], loaded: false })

    expect(open).toHaveBeenCalledTimes(3)
    expect(open).toHaveBeenCalledWith('inbox', { force: true, preferCache: true, skipNetworkIfFresh: false })
    expect(reset).toHaveBeenCalledTimes(1)
    expect(status.mock.calls).toEqual([['Could not load messages. Check your connection and try again.', 'error']])
    const failure = document.querySelector('[role="alert"]')!
    expect(failure.querySelector('h2')!.textContent).toBe('Could not load messages')
    expect(document.querySelector('.loading-state')).toBeNull()

    // Retrying starts afresh, and a success shows the list.
    open.mockImplementation(async () => {
      fake.messages = page(1, 2)
      store.loadedMailboxKey = store.currentMailboxKey
      return null
    })
    const retry = Array.from(document.querySelectorAll('button')).find((b) => b.textContent!.trim() === 'Retry loading messages')!
    retry.focus()
    retry.click()
    await flushPromises()
    expect(open).toHaveBeenCalledTimes(4)
    expect(optionEls()).toHaveLength(2)
    expect(document.getElementById('message-list-region')!.contains(document.activeElement)).toBe(true)
  })

  it('shows the loading box while a never-loaded inbox is being recovered', async () => {
    setActivePinia(createPinia())
    const early = useEmailStore()
    early.isAuthenticated = true
    vi.spyOn(early, 'openFolder').mockReturnValue(new Promise(() => {}))
    await mountInbox({ rows: [], loaded: false })
    const box = document.querySelector('.loading-state')!
    expect(box.querySelector('[role="progressbar"]')!.getAttribute('aria-label')).toBe('Loading messages')
    expect(document.getElementById('message-list-region')!.getAttribute('aria-busy')).toBe('false')
  })
})

describe('search box', () => {
  it('filters once typing rests and searches 300 ms after the last key, with the last text', async () => {
    await mountInbox()
    vi.useFakeTimers()
    const live = vi.spyOn(store, 'setSearchQueryLive')
    const search = vi.spyOn(store, 'searchMessages').mockResolvedValue(null)
    const input = document.getElementById('email-search') as HTMLInputElement
    const type = (text: string) => {
      input.value = text
      input.dispatchEvent(new Event('input'))
    }
    const banner = () => document.querySelector('.search-results-banner')?.textContent ?? null
    for (const text of ['l', 'lu']) {
      type(text)
      vi.advanceTimersByTime(299)
    }
    expect(live.mock.calls.map(([text]) => text)).toEqual(['l', 'lu'])
    // Keys 50 ms apart: the list and its banner, dearer than a key's own paint, do not follow
    // each key; they follow the last text once typing has rested 150 ms.
    for (const text of ['lun', 'lunc', 'lunch']) {
      type(text)
      vi.advanceTimersByTime(50)
    }
    vi.advanceTimersByTime(99)
    await nextTick()
    expect(live).toHaveBeenCalledTimes(2)
    expect(banner()).toContain('Showing results for "lu"')
    vi.advanceTimersByTime(1)
    await nextTick()
    expect(live.mock.calls.map(([text]) => text)).toEqual(['l', 'lu', 'lunch'])
    expect(banner()).toContain('Showing results for "lunch"')
    expect(search).not.toHaveBeenCalled()
    vi.advanceTimersByTime(149)
    expect(search).not.toHaveBeenCalled()
    vi.advanceTimersByTime(1)
    expect(search.mock.calls).toEqual([['lunch']])
    await vi.runAllTimersAsync()
    const summary = document.getElementById('search-results-summary')!.textContent!.trim()
    expect(spoken().filter((text) => text === summary)).toHaveLength(1)
  })

  it('keeps the text as typed when the header is drawn again before the filter runs', async () => {
    await mountInbox()
    vi.useFakeTimers()
    vi.spyOn(store, 'searchMessages').mockResolvedValue(null)
    const input = document.getElementById('email-search') as HTMLInputElement
    input.value = 'gar'
    input.dispatchEvent(new Event('input'))
    await nextTick()
    expect(document.querySelector('button[aria-label="Clear email search"]')).not.toBeNull()
    store.refreshing = true
    await nextTick()
    expect((document.getElementById('email-search') as HTMLInputElement).value).toBe('gar')
    await vi.runAllTimersAsync()
    expect([store.searchQuery, input.value]).toEqual(['gar', 'gar'])
  })

  it('speaks the summary once when a slow search is overtaken by the next one', async () => {
    await mountInbox()
    vi.useFakeTimers()
    const answers: Array<() => void> = []
    vi.spyOn(store, 'searchMessages').mockImplementation(
      () =>
        new Promise((resolve) => {
          answers.push(() => resolve(null))
        }),
    )
    const input = document.getElementById('email-search') as HTMLInputElement
    for (const text of ['gard', 'garden']) {
      input.value = text
      input.dispatchEvent(new Event('input'))
      vi.advanceTimersByTime(300)
    }
    expect(answers).toHaveLength(2)
    answers[1]!()
    await vi.runAllTimersAsync()
    answers[0]!()
    await vi.runAllTimersAsync()
    const summary = document.getElementById('search-results-summary')!.textContent!.trim()
    expect(spoken().filter((text) => text === summary)).toHaveLength(1)
  })

  it('clears the search at once from the clear button and gives focus back to the box', async () => {
    setActivePinia(createPinia())
    useEmailStore().searchQuery = 'lunch'
    await mountInbox()
    const search = vi.spyOn(store, 'searchMessages').mockImplementation(async (text: string) => {
      store.searchQuery = text
      return null
    })
    const banner = document.querySelector('.search-results-banner')!
    expect(banner.textContent).toContain('Showing results for "lunch"')
    // The screen reader keeps the description it first read: the box's is the help
    // alone, never the count of a search that is about to be cleared.
    const described = () =>
      (document.getElementById('email-search')!.getAttribute('aria-describedby') ?? '')
        .split(' ')
        .map((id) => document.getElementById(id)!.textContent!.trim())
    expect(described()).toEqual(["Type to search through the current folder's email subjects, senders, and content"])
    document.querySelector<HTMLButtonElement>('button[aria-label="Clear email search"]')!.click()
    await flushPromises()
    expect(search).toHaveBeenCalledWith('')
    expect(document.activeElement!.id).toBe('email-search')
    expect(described()).toEqual(["Type to search through the current folder's email subjects, senders, and content"])
    expect(document.querySelector('.search-results-banner')).toBeNull()
    expect(spoken()).toContain('Search cleared. 3 messages shown in Inbox.')
  })

  it.each(['Escape', 'the clear button'])('a filter still waiting is dropped by %s: the box and the list stay cleared', async (how) => {
    setActivePinia(createPinia())
    useEmailStore().searchQuery = 'lunch'
    await mountInbox()
    vi.useFakeTimers()
    vi.spyOn(store, 'searchMessages').mockImplementation(async (text: string) => {
      store.searchQuery = text
      return null
    })
    const input = document.getElementById('email-search') as HTMLInputElement
    input.value = 'lunchbox'
    input.dispatchEvent(new Event('input'))
    if (how === 'Escape') input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))
    else document.querySelector<HTMLButtonElement>('button[aria-label="Clear email search"]')!.click()
    await vi.runAllTimersAsync()
    expect([store.searchQuery, input.value]).toEqual(['', ''])
    expect(document.querySelector('.search-results-banner')).toBeNull()
  })

  it('Escape in the box clears a search and says so; on an empty box it is left alone', async () => {
    setActivePinia(createPinia())
    useEmailStore().searchQuery = 'lunch'
    await mountInbox()
    const search = vi.spyOn(store, 'searchMessages').mockImplementation(async (text: string) => {
      store.searchQuery = text
      return null
    })
    const input = () => document.getElementById('email-search') as HTMLInputElement
    const escape = () => {
      const event = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true })
      input().dispatchEvent(event)
      return event
    }
    expect(escape().defaultPrevented).toBe(true)
    await flushPromises()
    expect(search).toHaveBeenCalledWith('')
    expect(input().value).toBe('')
    expect(document.activeElement).toBe(input())
    expect(spoken()).toContain('Search cleared. 3 messages shown in Inbox.')
    search.mockClear()
    expect(escape().defaultPrevented).toBe(false)
    expect(search).not.toHaveBeenCalled()
  })

  it.each(['Enter', 'ArrowDown'])('%s in the box runs the waiting search and goes to its first result', async (key) => {
    await mountInbox()
    const found = [...store.filteredMessages]
    // The results shown are the rows already there, matched in the pool the store holds.
    fake.getSearchMatchPool = () => found
    const search = vi.spyOn(store, 'searchMessages').mockResolvedValue(null)
    const rows = () => [...document.querySelectorAll<HTMLElement>('[role="option"]')]
    rows()[2]!.focus()
    const input = document.getElementById('email-search') as HTMLInputElement
    input.focus()
    const word = found[0]!.subject.split(' ')[0]!
    input.value = word
    input.dispatchEvent(new Event('input'))
    store.setSearchQueryLive('')
    input.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }))
    await vi.waitFor(() => expect(document.activeElement).toBe(rows()[0]))
    expect(search).toHaveBeenCalledWith(word)
  })

  it('a search for the first letters that lands while more are typed says nothing', async () => {
    vi.useFakeTimers()
    await mountInbox()
    let answer: () => void = () => undefined
    vi.spyOn(store, 'searchMessages').mockImplementation(
      (text: string) =>
        new Promise((resolve) => {
          store.searchQuery = text
          answer = () => resolve(null)
        }),
    )
    const input = document.getElementById('email-search') as HTMLInputElement
    input.value = 'g'
    input.dispatchEvent(new Event('input'))
    vi.advanceTimersByTime(300)
    input.value = 'ga'
    input.dispatchEvent(new Event('input'))
    answer()
    await vi.advanceTimersByTimeAsync(100)
    expect(spoken().filter((text) => text.startsWith('Showing results'))).toEqual([])
  })
})

describe('layout modes', () => {
  it('in the streamlined view keeps the essential actions and brings a searched folder back to the inbox', async () => {
    setActivePinia(createPinia())
    useEmailStore().searchQuery = 'lunch'
    preferences.setStreamlinedMode(true)
    const early = useEmailStore()
    const search = vi.spyOn(early, 'searchMessages').mockResolvedValue(null)
    const open = vi.spyOn(early, 'openFolder').mockResolvedValue(null)
    await mountInbox({ folder: 'sent' })

    expect(search).toHaveBeenCalledWith('')
    expect(open).toHaveBeenCalledWith('inbox')
    expect(store.showSidebar).toBe(false)
    expect((document.getElementById('email-search') as HTMLInputElement | null)).toBeNull()
    const toolbar = document.querySelector('[role="toolbar"]')!
    expect(toolbar.getAttribute('aria-label')).toBe('Essential email actions')
    expect(Array.from(toolbar.querySelectorAll('button')).map((b) => b.getAttribute('aria-label'))).toEqual([
      'Compose new email', 'Refresh messages', 'Show full mailbox controls',
    ])
    expect(document.getElementById('mailbox-navigation')).toBeNull()
    expect(document.querySelector('.message-star')).toBeNull()

    toolbar.querySelectorAll('button')[2]!.focus()
    toolbar.querySelectorAll('button')[2]!.click()
    await flushPromises()
    expect(document.getElementById('mailbox-navigation')).not.toBeNull()
    // Each header's button hands focus to its counterpart in the other header.
    const hideExtras = document.querySelector<HTMLButtonElement>('[aria-label="Hide extra mailbox controls"]')!
    expect(document.activeElement).toBe(hideExtras)
    hideExtras.click()
    await flushPromises()
    expect(document.activeElement?.getAttribute('aria-label')).toBe('Show full mailbox controls')
  })

  it('closing the sidebar from its backdrop leaves focus on the sidebar toggle', async () => {
    await mountInbox()
    const backdrop = document.querySelector<HTMLButtonElement>('[aria-label="Close mailbox navigation"]')!
    backdrop.focus()
    backdrop.click()
    await flushPromises()
    expect(document.getElementById('mailbox-navigation')).toBeNull()
    expect(document.activeElement?.getAttribute('aria-label')).toBe('Show sidebar')
  })

  // Hidden from sight and from the screen reader together.
  const listHidden = () => {
    const region = document.getElementById('message-list-region')!
    const hidden = getComputedStyle(region).visibility === 'hidden'
    expect(region.getAttribute('aria-hidden') === 'true').toBe(hidden)
    return hidden
  }

  it('shows the reader in place of the list, which is hidden, not taken down, and returns focus to the row when it closes', async () => {
    await mountInbox()
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const drawn = optionEls()
    await focusRow(1)
    store.selectedMessageId = 'p1m1'
    store.showMessageDetail = true
    await nextTick()
    expect(listHidden()).toBe(true)
    const reader = document.getElementById('message-detail-panel')!
    expect(reader.getAttribute('aria-label')).toBe('Selected email message')
    expect(reader.querySelector('h2')!.textContent!.trim()).toBe('Subject p1m1')

    // The row has the focus while the reader is still there, after the reader's last word,
    // once the list has drawn what opening the message changed in it.
    vi.advanceTimersByTime(1000)
    vi.useRealTimers()
    await nextTick()
    const atFocus: [boolean, string[]][] = []
    const onFocus = (event: FocusEvent) => {
      if ((event.target as HTMLElement).getAttribute('role') === 'option') atFocus.push([document.getElementById('message-reader') !== null, spoken()])
    }
    document.addEventListener('focus', onFocus, true)
    const back = reader.querySelector<HTMLButtonElement>('button[aria-label="Back to message list"]')!
    back.focus()
    back.click()
    await flushPromises()
    document.removeEventListener('focus', onFocus, true)
    expect(store.showMessageDetail).toBe(false)
    expect(listHidden()).toBe(false)
    expect(document.getElementById('message-reader')).toBeNull()
    expect(optionEls()).toEqual(drawn)
    expect(focusedIndex()).toBe(1)
    expect(atFocus).toEqual([[true, expect.arrayContaining(['Returned to message list.'])]])
  })

  // The list goes on while a message is read; focus comes back to the row read from, or,
  // when that row has gone, to the one in its place.
  it.each([
    ['new mail arrives on top', (rows: MailMessage[]) => [message('n1'), message('n2'), ...rows], 'Subject p1m1'],
    ['the message read leaves the folder', (rows: MailMessage[]) => rows.filter((row) => row.id !== 'p1m1'), 'Subject p1m2'],
    ['the last row goes', (rows: MailMessage[]) => rows.slice(0, 2), 'Subject p1m1'],
  ])('when %s while a message is read, Escape brings focus back to the right row', async (_name, change, expected) => {
    const rows = page(1, 3)
    await mountInbox({ rows })
    await focusRow(1)
    store.selectedMessageId = 'p1m1'
    store.showMessageDetail = true
    await flushPromises()
    fake.messages = change(rows)
    fake.totalMessagesEstimate = fake.messages.length
    await flushPromises()
    store.closeMessage()
    await flushPromises()
    expect(listHidden()).toBe(false)
    expect(optionEls().map((row) => row.querySelector('.message-subject')!.textContent!.trim())).toEqual(fake.messages.map((m) => m.subject))
    expect((document.activeElement as HTMLElement).querySelector('.message-subject')!.textContent!.trim()).toBe(expected)
    expect(optionEls().map((row) => row.tabIndex).filter((tab) => tab === 0)).toHaveLength(1)
  })

  it('shows the other folder from its first row when the folder is changed from the reader', async () => {
    await mountInbox()
    await focusRow(2)
    store.selectedMessageId = 'p1m2'
    store.showMessageDetail = true
    await flushPromises()
    // As the sidebar's folder does: the folder changes and the message closes.
    fake.messages = page(2, 2)
    store.currentFolder = 'sent'
    store.closeMessage()
    await flushPromises()
    expect(listHidden()).toBe(false)
    expect(optionEls().map((row) => row.querySelector('.message-subject')!.textContent!.trim())).toEqual(['Subject p2m0', 'Subject p2m1'])
    expect(optionEls().map((row) => row.tabIndex)).toEqual([0, -1])
  })
})

describe('reading an open message', () => {
  afterEach(() => {
    delete window.__VELUN__
  })

  function fakeShell() {
    const calls: [string, unknown][] = []
    window.__VELUN__ = {
      invoke: <T>(cmd: string, args?: Record<string, unknown>) => {
        calls.push([cmd, args])
        return Promise.resolve(null as T)
      },
      listen: () => 1,
      unlisten: () => undefined,
    }
    return calls
  }

  // The screen reader works through the list's rows going before anything said after it.
  it('has the reader say which message it opens while the list is still drawn', async () => {
    await mountInbox()
    const listDrawn: boolean[] = []
    announce.mockImplementation((text: string) => {
      if (text.startsWith('Reading message from')) listDrawn.push(getComputedStyle(document.getElementById('message-list-region')!).visibility !== 'hidden')
      return Promise.resolve()
    })
    try {
      store.selectedMessageId = 'p1m1'
      store.showMessageDetail = true
      await flushPromises()
      expect(getComputedStyle(document.getElementById('message-list-region')!).visibility).toBe('hidden')
      expect(listDrawn).toEqual([true])
    } finally {
      announce.mockReset()
    }
  })

  it('focuses the message with the caret at its start and caret browsing on; Escape goes back to the same row and turns it off', async () => {
    const calls = fakeShell()
    const rows = [message('p1m0'), message('p1m1', { from: 'Ann Lee <ann@example.org>', timestamp: 'Tue, 15 Dec 2026 09:30:00 +0000', body_text: 'First line.\nLast line.' }), message('p1m2')]
    await mountInbox({ rows })
    await focusRow(1)
    store.selectedMessageId = 'p1m1'
    store.showMessageDetail = true
    await flushPromises()

    const reader = document.getElementById('message-reader')!
    const subject = document.getElementById('message-detail-heading')!
    expect(document.activeElement).toBe(subject)
    expect([subject.tabIndex, reader.getAttribute('aria-label')]).toEqual([-1, 'Email from Ann Lee: Subject p1m1'])
    const selection = document.getSelection()!
    expect([selection.anchorNode, selection.anchorOffset, selection.isCollapsed]).toEqual([subject, 0, true])
    expect(subject.textContent!.trim()).toBe('Subject p1m1')
    // Each header a line of its own, in words.
    const lines = Array.from(reader.querySelectorAll('.message-detail-meta p'), (line) => line.textContent!.trim())
    expect(lines).toEqual(['From: Ann Lee <ann@example.org>', 'To: Me <me@example.org>', `Date: ${new Date('Tue, 15 Dec 2026 09:30:00 +0000').toLocaleString()}`])
    expect(calls).toEqual([['set_caret_browsing', { enabled: true }]])

    // Keys other than a bare Escape stay with the message.
    expect(key(reader, 'Escape', { shiftKey: true }).defaultPrevented).toBe(false)
    expect(store.showMessageDetail).toBe(true)
    expect(key(reader, 'Escape').defaultPrevented).toBe(true)
    await flushPromises()
    expect(store.showMessageDetail).toBe(false)
    expect(focusedIndex()).toBe(1)
    expect(calls).toEqual([['set_caret_browsing', { enabled: true }], ['set_caret_browsing', { enabled: false }]])
    // With caret browsing off again the list's own keys work as before.
    key(document.activeElement!, 'ArrowDown')
    await nextTick()
    expect(focusedIndex()).toBe(2)
  })

  it('goes back with Escape also once reading has left focus on the page itself', async () => {
    fakeShell()
    await mountInbox()
    await focusRow(1)
    store.selectedMessageId = 'p1m1'
    store.showMessageDetail = true
    await flushPromises()
    ;(document.activeElement as HTMLElement).blur()
    expect(document.activeElement).toBe(document.body)
    expect(key(document.body, 'Escape').defaultPrevented).toBe(true)
    await flushPromises()
    expect(store.showMessageDetail).toBe(false)
    expect(focusedIndex()).toBe(1)
  })

  it('places the caret once per message: a fuller copy of the same one arriving later leaves it be', async () => {
    const calls = fakeShell()
    await mountInbox()
    store.selectedMessageId = 'p1m1'
    store.showMessageDetail = true
    await flushPromises()
    const reader = document.getElementById('message-reader')!
    document.getSelection()!.collapse(reader.querySelector('.message-detail-body')!, 0)
    fake.currentMessage = message('p1m1', { body_text: 'The whole text.', is_preview: false })
    await flushPromises()
    expect(document.getSelection()!.anchorNode).toBe(reader.querySelector('.message-detail-body'))
    expect(calls.filter(([cmd]) => cmd === 'set_caret_browsing')).toHaveLength(1)
  })
})

describe('status line', () => {
  it.each(['success', 'error'] as const)('draws a %s status on screen, without a second live region', async (tone) => {
    await mountInbox()
    store.showStatus('Mailbox updated', tone)
    await nextTick()
    const line = document.querySelector<HTMLElement>('[data-status-line]')!
    expect(line.textContent!.trim()).toBe('Mailbox updated')
    expect(line.classList.contains(`tone-${tone}`)).toBe(true)
    expect(line.closest('[aria-live], [role="status"], [role="alert"], [aria-hidden="true"]')).toBeNull()
    store.clearStatus()
    await nextTick()
    expect(document.querySelector('[data-status-line]')).toBeNull()
  })
})
