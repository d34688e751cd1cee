// @vitest-environment jsdom
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import AccessibleDialogHost from './AccessibleDialogHost.vue'
import { announceInLiveRegions, announceToScreenReader } from './announcer'
import {
  alertDialog,
  chooseAction,
  confirmAction,
  openDialog,
  promptForValue,
  resetDialogService,
  useDialogService,
  type DialogOptions,
} from './dialogService'
import { getFocusableElements } from './focus'

vi.mock('./announcer', () => ({ announceToScreenReader: vi.fn(), announceInLiveRegions: vi.fn() }))
// Opening texts go to the live regions only (focus already speaks them to the
// desktop's reader); other texts take both roads.
const inRegions = vi.mocked(announceInLiveRegions)
const announced = vi.mocked(announceToScreenReader)

// jsdom lays nothing out; give every element a box unless it or an ancestor is display: none.
const originalRects = Element.prototype.getClientRects
let host: VueWrapper | null = null

beforeEach(() => {
  Element.prototype.getClientRects = function (this: Element) {
    for (let node = this as Element | null; node; node = node.parentElement) {
      if (getComputedStyle(node).display === 'none') return [] as unknown as DOMRectList
    }
    return [new DOMRect(0, 0, 10, 10)] as unknown as DOMRectList
  }
  document.body.innerHTML = '<button id="opener">Open</button><div id="app"></div>'
  document.getElementById('opener')!.focus()
  host = mount(AccessibleDialogHost, { attachTo: '#app' })
  announced.mockClear()
  inRegions.mockClear()
})

afterEach(() => {
  resetDialogService()
  host?.unmount()
  host = null
  Element.prototype.getClientRects = originalRects
  document.body.innerHTML = ''
})

function watchOutcome<T>(promise: Promise<T>) {
  const outcome: { settled: boolean; value?: T } = { settled: false }
  void promise.then((value) => {
    outcome.settled = true
    outcome.value = value
  })
  return outcome
}

async function show<T>(open: () => Promise<T>) {
  const outcome = watchOutcome(open())
  await flushPromises()
  return outcome
}

const dialog = () => document.querySelector<HTMLElement>('.accessible-dialog')
const overlay = () => document.querySelector<HTMLElement>('.accessible-dialog-overlay')!
const byId = (id: string) => document.getElementById(id)
const footerLabels = () => Array.from(document.querySelectorAll('.accessible-dialog-footer button'), (b) => b.textContent!.trim())
const focusedText = () => (document.activeElement?.textContent ?? '').trim()

function press(key: string, options: KeyboardEventInit = {}, target: Element | null = document.activeElement) {
  const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...options })
  target!.dispatchEvent(event)
  return event
}

// A real click on the overlay starts there too.
function clickOverlay(pressedOn: Element = overlay()) {
  pressedOn.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))
  overlay().dispatchEvent(new MouseEvent('click', { bubbles: true }))
}

async function type(id: string, text: string) {
  const field = byId(id) as HTMLInputElement
  field.value = text
  field.dispatchEvent(new Event('input', { bubbles: true }))
  await flushPromises()
}

async function click(label: string) {
  const button = Array.from(document.querySelectorAll<HTMLButtonElement>('.accessible-dialog button')).find(
    (b) => (b.getAttribute('aria-label') ?? b.textContent!.trim()) === label,
  )
  button!.click()
  await flushPromises()
}

describe('alerts from a text', () => {
  it.each([
    ['HTTP 500: Internal Server Error', 'Something went wrong', 'priority-danger', true],
    ['The draft was saved.', 'Corvella', 'priority-default', false],
  ])('%j: title, tint, one OK button, and only that button closes it', async (text, title, tint, danger) => {
    const done = await show(() => alertDialog(text))
    const box = dialog()!

    expect(byId('accessible-dialog-title')!.textContent!.trim()).toBe(title)
    expect(box.getAttribute('role')).toBe('alertdialog')
    expect(box.classList.contains(tint)).toBe(true)
    expect(footerLabels()).toEqual(['OK'])
    expect(document.querySelector('.accessible-dialog-primary')!.classList.contains('danger')).toBe(danger)
    expect(document.querySelector('[aria-label="Close dialog"]')).toBeNull()
    expect(focusedText()).toBe('OK')

    const escape = press('Escape')
    clickOverlay()
    await flushPromises()
    expect(escape.defaultPrevented).toBe(false)
    expect(dialog()).not.toBeNull()
    expect(done.settled).toBe(false)

    await click('OK')
    expect(done.settled).toBe(true)
    expect(dialog()).toBeNull()
    expect(document.activeElement?.id).toBe('opener')
  })
})

describe('confirm dialog', () => {
  it('shows the description as an alert in the body and speaks title and description together', async () => {
    const answer = await show(() =>
      confirmAction({
        title: ' Delete this message? ',
        description: 'The message from Ann\nwill be moved to trash. ',
        confirmLabel: 'Delete message',
        cancelLabel: 'Keep message',
        priority: 'danger',
      }),
    )
    const message = byId('accessible-dialog-description')!

    expect(message.closest('.accessible-dialog-body')).not.toBeNull()
    expect(message.getAttribute('role')).toBe('alert')
    expect(message.textContent!.trim()).toBe('The message from Ann\nwill be moved to trash.')
    expect(document.querySelectorAll('#accessible-dialog-description')).toHaveLength(1)
    expect(dialog()!.getAttribute('aria-describedby')).toBe('accessible-dialog-description')
    expect(inRegions).toHaveBeenCalledWith('Delete this message?. The message from Ann\nwill be moved to trash.', 'assertive')
    expect(focusedText()).toBe('Delete message')

    await click('Keep message')
    expect(answer.value).toBe(false)
  })

  it.each<[string, () => Promise<unknown>, string]>([
    ['a plain dialog, even with a description', () => openDialog({ title: 'Insert link', description: 'Paste an address.' }), 'Insert link opened.'],
    ['an untitled dialog', () => openDialog({ title: '  ' }), 'Dialog opened.'],
    [
      'an alert with sections (keyboard help)',
      () => alertDialog({ title: 'Keyboard shortcuts', description: 'Use these shortcuts.', sections: [{ title: 'Global', items: ['F1: Help'] }] }),
      'Keyboard shortcuts. Use these shortcuts.',
    ],
  ])('announces %s on opening', async (_case, open, expected) => {
    await show(open)
    expect(inRegions.mock.calls).toEqual([[expected, 'assertive']])
    expect(announced).not.toHaveBeenCalled()
    expect(dialog()!.contains(document.activeElement)).toBe(true)
  })
})

describe('prompt with a required field', () => {
  const LINK_PROMPT: DialogOptions = {
    title: 'Insert link',
    confirmLabel: 'Insert',
    input: { label: 'Link URL', placeholder: 'https://', type: 'url', required: true, value: 'https://old.example' },
  }

  it('keeps the dialog open on blank text with a spoken error, then confirms the trimmed text', async () => {
    const answer = await show(() => promptForValue(LINK_PROMPT))
    const field = byId('accessible-dialog-input') as HTMLInputElement
    expect(document.activeElement).toBe(field)
    expect(field.value).toBe('https://old.example')
    expect(field.type).toBe('url')
    expect(field.getAttribute('aria-invalid')).toBe('false')

    await type('accessible-dialog-input', '   ')
    announced.mockClear()
    const enter = press('Enter')
    await flushPromises()

    expect(enter.defaultPrevented).toBe(true)
    expect(answer.settled).toBe(false)
    const error = byId('accessible-dialog-error')!
    expect(error.textContent!.trim()).toBe('Enter link url.')
    expect(error.getAttribute('role')).toBe('alert')
    expect(field.getAttribute('aria-invalid')).toBe('true')
    expect(field.getAttribute('aria-describedby')).toBe('accessible-dialog-error')
    expect(announced).toHaveBeenCalledWith('Enter link url.', 'assertive')
    expect(document.activeElement).toBe(field)

    await type('accessible-dialog-input', '  text  ')
    await click('Insert')
    expect(answer.value).toBe('text')
    expect(document.activeElement?.id).toBe('opener')
  })

  it('starts clean when the next prompt opens', async () => {
    await show(() => promptForValue(LINK_PROMPT))
    await type('accessible-dialog-input', '')
    press('Enter')
    await click('Cancel')

    await show(() => promptForValue({ ...LINK_PROMPT, input: { label: 'Name', required: true } }))
    expect(byId('accessible-dialog-error')).toBeNull()
    expect((byId('accessible-dialog-input') as HTMLInputElement).value).toBe('')
  })
})

describe('footer order and the focus trap', () => {
  it.each([
    [true, ['Delete', 'Keep']],
    [false, ['Keep', 'Delete']],
  ])('confirmFirst %s puts the buttons in DOM and Tab order %j', async (confirmFirst, order) => {
    await show(() => openDialog({ title: 'Delete?', confirmLabel: 'Delete', cancelLabel: 'Keep', confirmFirst }))
    const tabOrder = getFocusableElements(dialog()!).map((element) => element.getAttribute('aria-label') ?? element.textContent!.trim())

    expect(footerLabels()).toEqual(order)
    expect(tabOrder).toEqual(['Close dialog', ...order])
  })

  it.each([
    ['Save draft', 'confirm'],
    ['Discard draft', 'alternative'],
    ['Keep writing', 'cancel'],
  ])('a third answer sits between the other two; %s answers %s', async (label, choice) => {
    const answer = await show(() => chooseAction({ title: 'Save it?', confirmLabel: 'Save draft', alternativeLabel: 'Discard draft', cancelLabel: 'Keep writing' }))
    expect(footerLabels()).toEqual(['Keep writing', 'Discard draft', 'Save draft'])
    Array.from(document.querySelectorAll<HTMLButtonElement>('.accessible-dialog-footer button')).find((b) => b.textContent!.trim() === label)!.click()
    await flushPromises()
    expect(answer.value).toBe(choice)
    expect(dialog()).toBeNull()
  })

  it('keeps Tab inside the dialog in both directions', async () => {
    await show(() => openDialog({ title: 'Delete?', confirmLabel: 'Delete', cancelLabel: 'Keep' }))
    expect(focusedText()).toBe('Delete')

    expect(press('Tab').defaultPrevented).toBe(true)
    expect(document.activeElement?.getAttribute('aria-label')).toBe('Close dialog')
    expect(press('Tab', { shiftKey: true }).defaultPrevented).toBe(true)
    expect(focusedText()).toBe('Delete')
  })

  it('shows a close button but no secondary button without a cancel label', async () => {
    const answer = await show(() => openDialog({ title: 'About', cancelLabel: null, dismissible: true }))
    const close = document.querySelector('[aria-label="Close dialog"]')!

    expect(footerLabels()).toEqual(['Continue'])
    expect(close.querySelector('[aria-hidden="true"]')!.textContent).toBe('×')
    await click('Close dialog')
    expect(answer.value).toEqual({ confirmed: false, value: '' })
  })
})

describe('filtering details', () => {
  const HELP: DialogOptions = {
    title: 'Keyboard shortcuts',
    description: 'Filter the list.',
    searchable: true,
    sections: [
      { title: 'Global', items: ['F1: Open keyboard help', 'Ctrl + R: Refresh messages'] },
      { title: 'Reading', items: ['R: Reply', 'A: Reply all'] },
    ],
  }
  const sectionTitles = () => Array.from(document.querySelectorAll('#accessible-dialog-details h3'), (h) => h.textContent!.trim())
  const items = () => Array.from(document.querySelectorAll('#accessible-dialog-details li'), (li) => li.textContent!.trim())

  it('narrows the sections, and says so when nothing matches while the filter keeps focus', async () => {
    await show(() => alertDialog(HELP))
    const box = dialog()!
    const search = byId('accessible-dialog-search') as HTMLInputElement
    expect(document.activeElement).toBe(search)
    expect(search.placeholder).toBe('Filter shortcuts')
    expect(document.querySelector('label[for="accessible-dialog-search"]')!.textContent).toBe('Filter dialog details')
    expect(box.classList.contains('has-search') && box.classList.contains('has-sections')).toBe(true)
    expect(box.getAttribute('aria-describedby')).toBe('accessible-dialog-description accessible-dialog-details')
    // A list in the body keeps the description in the header.
    expect(byId('accessible-dialog-description')!.closest('header')).not.toBeNull()

    await type('accessible-dialog-search', '  REPLY ')
    expect(sectionTitles()).toEqual(['Reading'])
    expect(items()).toEqual(['R: Reply', 'A: Reply all'])
    const section = document.querySelector('#accessible-dialog-details section')!
    expect(byId(section.getAttribute('aria-labelledby')!)!.textContent!.trim()).toBe('Reading')

    await type('accessible-dialog-search', 'zzz')
    const status = document.querySelector('[role="status"]')!
    expect(status.textContent!.trim()).toBe('No matching items.')
    expect(status.getAttribute('aria-live')).toBe('polite')
    expect(byId('accessible-dialog-details')).toBeNull()
    expect(box.classList.contains('has-sections')).toBe(false)
    expect(box.getAttribute('aria-describedby')).toBe('accessible-dialog-description')
    expect(document.activeElement).toBe(search)
  })

  it('lets the items be read one by one: one tab stop, the arrow keys walk them across the sections', async () => {
    await show(() => alertDialog(HELP))
    const options = () => Array.from(document.querySelectorAll<HTMLElement>('#accessible-dialog-details [role="option"]'))
    const lists = Array.from(document.querySelectorAll('#accessible-dialog-details [role="listbox"]'))
    expect(lists.map((list) => byId(list.getAttribute('aria-labelledby')!)!.textContent!.trim())).toEqual(['Global', 'Reading'])
    expect(options().map((option) => option.tabIndex)).toEqual([0, -1, -1, -1])
    // Tab from the filter reaches the first item, and only it.
    expect(getFocusableElements(dialog()!).filter((element) => element.getAttribute('role') === 'option')).toEqual([options()[0]])

    options()[0]!.focus()
    const walk: [string, string][] = [
      ['ArrowDown', 'Ctrl + R: Refresh messages'], ['ArrowDown', 'R: Reply'], ['ArrowDown', 'A: Reply all'],
      ['ArrowDown', 'A: Reply all'], ['Home', 'F1: Open keyboard help'], ['End', 'A: Reply all'], ['ArrowUp', 'R: Reply'],
    ]
    for (const [key, text] of walk) {
      expect(press(key).defaultPrevented).toBe(true)
      await flushPromises()
      expect([key, focusedText(), document.activeElement!.getAttribute('role')]).toEqual([key, text, 'option'])
    }
    expect(options().map((option) => option.tabIndex)).toEqual([-1, -1, 0, -1])

    // A narrower filter starts again at its first item.
    await type('accessible-dialog-search', 'reply')
    expect(options().map((option) => option.tabIndex)).toEqual([0, -1])
  })

  it('filters a plain list of details the same way', async () => {
    await show(() => openDialog({ title: 'Folders', searchable: true, details: ['Inbox', 'Archive', 'Sent'] }))
    await type('accessible-dialog-search', 'in')
    expect(byId('accessible-dialog-details')!.localName).toBe('ul')
    expect(items()).toEqual(['Inbox'])
  })
})

describe('cancelling and giving focus back', () => {
  it.each<[string, () => void]>([
    ['the secondary button', () => (document.querySelector('.accessible-dialog-secondary') as HTMLElement).click()],
    ['the close button', () => (document.querySelector('[aria-label="Close dialog"]') as HTMLElement).click()],
    ['Escape', () => expect(press('Escape').defaultPrevented).toBe(true)],
    ['a click on the overlay', () => clickOverlay()],
  ])('%s cancels a dismissible dialog and focus returns to the opener', async (_case, act) => {
    const answer = await show(() => openDialog({ title: 'Move message', input: { label: 'Folder', value: 'Work' } }))
    act()
    await flushPromises()
    expect(answer.value).toEqual({ confirmed: false, value: '' })
    expect(dialog()).toBeNull()
    expect(document.activeElement?.id).toBe('opener')
  })

  it.each<[string, () => void]>([
    ['a click inside the dialog', () => (byId('accessible-dialog-title') as HTMLElement).click()],
    ['a drag that starts in the dialog and ends on the overlay', () => clickOverlay(byId('accessible-dialog-title')!)],
  ])('%s does not cancel', async (_case, act) => {
    const answer = await show(() => openDialog({ title: 'Move message' }))
    act()
    await flushPromises()
    expect(answer.settled).toBe(false)
  })

  it('draws the second of two dialogs, cancels the first, and still returns focus to the first opener', async () => {
    const first = await show(() => confirmAction({ title: 'First' }))
    const second = await show(() => openDialog({ title: 'Second', confirmLabel: 'Go' }))

    expect(first.value).toBe(false)
    expect(byId('accessible-dialog-title')!.textContent!.trim()).toBe('Second')
    expect(focusedText()).toBe('Go')
    expect(inRegions).toHaveBeenLastCalledWith('Second opened.', 'assertive')

    await click('Go')
    expect(second.value).toEqual({ confirmed: true, value: '' })
    expect(document.activeElement?.id).toBe('opener')
  })

  it('takes the page behind out of reach while open and gives it back, focus included', async () => {
    document.body.insertAdjacentHTML('afterbegin', '<div data-corvella-root="true"><button id="inside">Inside</button></div>')
    const page = document.querySelector('[data-corvella-root]')!
    document.getElementById('inside')!.focus()
    const outcome = await show(() => confirmAction({ title: 'Delete this message?' }))
    expect(page.hasAttribute('inert')).toBe(true)
    expect(dialog()!.closest('[inert]')).toBeNull()
    await click('Cancel')
    expect(outcome.value).toBe(false)
    expect(page.hasAttribute('inert')).toBe(false)
    expect(document.activeElement?.id).toBe('inside')
  })

  it('puts the overlay at the end of the body, usable beside the other modals', async () => {
    await show(() => openDialog({ title: 'Move message' }))
    const layer = overlay()
    expect(layer.parentElement).toBe(document.body)
    for (const marker of ['data-allow-with-modal', 'data-allow-with-compose-modal', 'data-allow-with-settings-modal']) {
      expect(layer.getAttribute(marker)).toBe('true')
    }
    expect(dialog()!.getAttribute('aria-modal')).toBe('true')
    expect(dialog()!.getAttribute('aria-labelledby')).toBe('accessible-dialog-title')
    expect(dialog()!.hasAttribute('aria-describedby')).toBe(false)
    expect(useDialogService().state.open).toBe(true)
  })
})
