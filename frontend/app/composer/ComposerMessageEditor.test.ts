// @vitest-environment jsdom
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { announceToScreenReader } from '~/accessibility/announcer'
import { resetDialogService, useDialogService } from '~/accessibility/dialogService'
import { configureEmailStoreDeps, useEmailStore } from '~/mail/emailStore'
import { emptyInboxRegistry } from '~/mail/inboxRegistry'
import ComposerMessageEditor from './ComposerMessageEditor.vue'
import { sanitizeEditorHtml, textFromEditorHtml } from './editorMarkup'

vi.mock('~/accessibility/announcer', () => ({ announceToScreenReader: vi.fn() }))
const announced = vi.mocked(announceToScreenReader)

let wrapper: VueWrapper
let refused: Set<string>
// What was selected when each command ran.
let selectedAtCommand: string[]
const execCommand = vi.fn((...args: [command: string, ui?: boolean, value?: string]) => {
  selectedAtCommand.push(window.getSelection()?.toString() ?? '')
  return !refused.has(args[0])
})

beforeEach(() => {
  configureEmailStoreDeps({
    api: (async () => ({})) as never,
    registry: { load: async () => emptyInboxRegistry(), save: async () => {}, clear: async () => {} },
    auth: { getMailToken: () => null, setMailToken: () => {}, setMailProvider: () => {}, getMailProvider: () => 'gmail', clearMailAuth: () => {} },
    storage: null,
  })
  setActivePinia(createPinia())
  refused = new Set()
  selectedAtCommand = []
  execCommand.mockClear()
  announced.mockClear()
  document.execCommand = execCommand as unknown as Document['execCommand']
})

afterEach(() => {
  wrapper?.unmount()
  resetDialogService()
  configureEmailStoreDeps(null)
  document.body.innerHTML = ''
})

async function mountEditor(body: string, isHtml: boolean) {
  const store = useEmailStore()
  store.startComposing()
  store.updateDraft('body', body)
  store.updateDraft('isHtml', isHtml)
  wrapper = mount(ComposerMessageEditor, { attachTo: document.body })
  await flushPromises()
  ;(wrapper.vm as unknown as { loadBody(): void }).loadBody()
  return store
}

const editor = () => document.getElementById('composer-message-body') as HTMLElement
const tool = (name: string) => wrapper.get(`button[aria-label="${name}"]`)

// Selects the text of the editor's element matching `selector`.
function select(selector: string): void {
  const range = document.createRange()
  range.selectNodeContents(editor().querySelector(selector)!)
  window.getSelection()!.removeAllRanges()
  window.getSelection()!.addRange(range)
  document.dispatchEvent(new Event('selectionchange'))
}

function selectOutside(): void {
  const elsewhere = document.body.appendChild(document.createElement('p'))
  elsewhere.textContent = 'outside'
  const range = document.createRange()
  range.selectNodeContents(elsewhere)
  window.getSelection()!.removeAllRanges()
  window.getSelection()!.addRange(range)
  document.dispatchEvent(new Event('selectionchange'))
}

describe('the message editor', () => {
  it('switches a plain body with a less-than sign to formatting and back, keeping both lines', async () => {
    const store = await mountEditor('a < b and c\nsecond line', false)
    expect(editor().tagName).toBe('TEXTAREA')
    const toggle = wrapper.get('.format-toggle-btn')
    expect(toggle.attributes('aria-pressed')).toBe('false')
    await toggle.trigger('click')
    await flushPromises()
    expect(store.currentDraft).toMatchObject({ isHtml: true, body: 'a &lt; b and c<br>second line' })
    expect(editor().getAttribute('role')).toBe('textbox')
    expect(editor().innerText ?? editor().textContent).toContain('a < b and c')
    expect(toggle.attributes('aria-pressed')).toBe('true')
    expect(document.activeElement).toBe(editor())
    expect(announced).toHaveBeenLastCalledWith('Formatting mode active', 'polite')
    await toggle.trigger('click')
    await flushPromises()
    expect(store.currentDraft).toMatchObject({ isHtml: false, body: 'a < b and c\nsecond line' })
    expect(announced).toHaveBeenLastCalledWith('Plain text mode active', 'polite')
  })

  it('toolbar buttons and shortcuts run their command and copy the markup into the draft', async () => {
    const store = await mountEditor('<p>Hello</p>', true)
    expect(wrapper.get('#composer-formatting-tools').attributes()).toMatchObject({ role: 'group', 'aria-label': 'Formatting tools' })
    editor().innerHTML = '<p><b>Hello</b></p>'
    await tool('Bold').trigger('click')
    expect(execCommand).toHaveBeenLastCalledWith('bold', false, undefined)
    expect(store.currentDraft.body).toBe('<p><b>Hello</b></p>')
    await tool('Numbered list').trigger('click')
    expect(execCommand).toHaveBeenLastCalledWith('insertOrderedList', false, undefined)
    editor().dispatchEvent(new KeyboardEvent('keydown', { key: 'U', ctrlKey: true, bubbles: true }))
    expect(execCommand).toHaveBeenLastCalledWith('underline', false, undefined)

    const style = wrapper.get<HTMLSelectElement>('select[aria-label="Text style"]')
    await style.setValue('h2')
    expect(execCommand).toHaveBeenLastCalledWith('formatBlock', false, '<h2>')
    expect(style.element.value).toBe('')
    const align = wrapper.get<HTMLSelectElement>('select[aria-label="Text alignment"]')
    await align.setValue('justifyCenter')
    expect(execCommand).toHaveBeenLastCalledWith('justifyCenter', false, undefined)
    expect(align.element.value).toBe('')
  })

  it('a refused highlight falls back to the background colour; both colours are announced', async () => {
    await mountEditor('', true)
    refused.add('hiliteColor')
    const [text, highlight] = wrapper.findAll<HTMLInputElement>('input[type="color"]')
    expect(text!.attributes()).toMatchObject({ tabindex: '-1', 'aria-hidden': 'true' })
    await highlight!.setValue('#00ff00')
    expect(execCommand.mock.calls.slice(-2).map((call) => [call[0], call[2]])).toEqual([
      ['hiliteColor', '#00ff00'],
      ['backColor', '#00ff00'],
    ])
    expect(announced).toHaveBeenLastCalledWith('Highlight color changed to #00ff00', 'polite')
    await text!.setValue('#ff0000')
    expect(execCommand).toHaveBeenLastCalledWith('foreColor', false, '#ff0000')
    expect(announced).toHaveBeenLastCalledWith('Text color changed to #ff0000', 'polite')
  })

  it('the link button asks for the address and links the selection', async () => {
    await mountEditor('<p>Hello <b>world</b></p>', true)
    select('b')
    await tool('Insert link').trigger('click')
    const dialogs = useDialogService()
    expect(dialogs.state.options).toMatchObject({ title: 'Insert link', confirmLabel: 'Insert link', input: { label: 'Link URL', type: 'url', required: true } })
    // The prompt's field takes the selection while it is open.
    selectOutside()
    dialogs.closeDialog({ confirmed: true, value: 'https://example.org/a' })
    await flushPromises()
    expect(execCommand).toHaveBeenLastCalledWith('createLink', false, 'https://example.org/a')
    expect(selectedAtCommand.at(-1)).toBe('world')
  })

  it('a toolbar command acts on the selection made since a shortcut, not the one the shortcut used', async () => {
    await mountEditor('<p><i>first</i> and <u>second</u></p>', true)
    select('i')
    editor().dispatchEvent(new KeyboardEvent('keydown', { key: 'b', ctrlKey: true, bubbles: true }))
    select('u')
    await tool('Strikethrough').trigger('click')
    expect(selectedAtCommand).toEqual(['first', 'second'])
  })

  it.each([
    ['Text style', 'h2', 'formatBlock', '<h2>'],
    ['Text alignment', 'justifyRight', 'justifyRight', undefined],
  ])('%s applies on Enter after arrowing to a choice, not on each arrow press', async (name, value, command, argument) => {
    await mountEditor('<p>Hello</p>', true)
    const picker = wrapper.get<HTMLSelectElement>(`select[aria-label="${name}"]`)
    for (const each of ['', value]) {
      await picker.trigger('keydown', { key: 'ArrowDown' })
      await picker.setValue(each)
    }
    expect(execCommand).not.toHaveBeenCalled()
    await picker.trigger('keydown', { key: 'Enter' })
    expect(execCommand.mock.calls).toEqual([[command, false, argument]])
    expect(picker.element.value).toBe('')
    // Arrowing and then leaving applies nothing.
    await picker.trigger('keydown', { key: 'ArrowDown' })
    await picker.setValue(value)
    await picker.trigger('blur')
    expect(execCommand).toHaveBeenCalledTimes(1)
    expect(picker.element.value).toBe('')
  })

  it.each([
    ['plain text only', '<b>bold</b> words', '<p>&lt;b&gt;bold&lt;/b&gt; words</p>'],
    ['its line breaks as breaks', 'one\ntwo\r\nthree\r\n\nfive', '<p>one<br>two<br>three<br><br>five</p>'],
  ])('pasting inserts %s', async (_case, text, body) => {
    const store = await mountEditor('<p>x</p>', true)
    select('p')
    const paste = new Event('paste', { bubbles: true, cancelable: true }) as ClipboardEvent
    Object.defineProperty(paste, 'clipboardData', { value: { getData: (type: string) => (type === 'text/plain' ? text : '<b>bold</b>') } })
    editor().dispatchEvent(paste)
    expect(paste.defaultPrevented).toBe(true)
    expect(store.currentDraft.body).toBe(body)
  })

  it('an outside change of the body waits while the editor has the focus', async () => {
    const store = await mountEditor('<p>one</p>', true)
    editor().focus()
    store.updateDraft('body', '<p>two</p>')
    await flushPromises()
    expect(editor().innerHTML).toBe('<p>one</p>')
    editor().blur()
    store.updateDraft('body', '<p>three</p>')
    await flushPromises()
    expect(editor().innerHTML).toBe('<p>three</p>')
  })
})

describe('markup that enters the editor', () => {
  it.each([
    ['<p onclick="steal()">Hi<script>steal()</script></p>', '<p>Hi</p>'],
    ['<img src=x onerror="steal()">text', 'text'],
    ['<a href="javascript:steal()">link</a> <a href="https://x.org">ok</a>', '<a>link</a> <a href="https://x.org">ok</a>'],
    ['<iframe src="https://x.org"></iframe><form><input></form>kept', 'kept'],
    ['<span style="color: red; position: fixed">red</span>', '<span style="color: red">red</span>'],
    ['<custom-tag>inner <b>bold</b></custom-tag>', 'inner <b>bold</b>'],
    // A saved draft's tables and pictures stay.
    [
      '<table border="1" onclick="x()"><tbody><tr><th scope="col">Day</th></tr><tr><td colspan="2" style="width: 50%; position: fixed">Mon</td></tr></tbody></table>',
      '<table border="1"><tbody><tr><th scope="col">Day</th></tr><tr><td colspan="2" style="width: 50%">Mon</td></tr></tbody></table>',
    ],
    ['<img src="data:image/png;base64,iVBO" alt="Map" width="20" onload="x()">', '<img src="data:image/png;base64,iVBO" alt="Map" width="20">'],
    ['<img src="https://x.org/a.png"><img src="cid:part1@x"><img src="javascript:x()">', '<img src="https://x.org/a.png"><img src="cid:part1@x">'],
  ])('%s becomes %s', (html, clean) => {
    expect(sanitizeEditorHtml(html)).toBe(clean)
  })

  it('turns lists and headings into their text, line by line', () => {
    expect(textFromEditorHtml('<h1>Title</h1><ul><li>one</li><li>two</li></ul>tail')).toBe('Title\none\ntwo\ntail')
  })
})
