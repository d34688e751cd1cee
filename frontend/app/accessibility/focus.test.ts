// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createFocusHelpers, focusField, getFocusableElements, tabIntoTextField, trapFocus } from './focus'

// jsdom lays nothing out; give every element a box unless it or an ancestor is display: none.
const originalRects = Element.prototype.getClientRects
beforeEach(() => {
  Element.prototype.getClientRects = function (this: Element) {
    for (let node = this as Element | null; node; node = node.parentElement) {
      if (getComputedStyle(node).display === 'none') return [] as unknown as DOMRectList
    }
    return [new DOMRect(0, 0, 10, 10)] as unknown as DOMRectList
  }
})
afterEach(() => {
  Element.prototype.getClientRects = originalRects
  document.body.innerHTML = ''
})

function mount(html: string): HTMLElement {
  document.body.innerHTML = `<button id="opener">Open</button><div id="dialog" role="dialog">${html}</div>`
  return document.getElementById('dialog')!
}

function ids(elements: Element[]): string[] {
  return elements.map((element) => element.id)
}

// As the web view sends them: Shift+Tab has no key name, only its code.
function pressTab(shiftKey = false): KeyboardEvent {
  const key = shiftKey ? 'Unidentified' : 'Tab'
  const event = new KeyboardEvent('keydown', { key, code: 'Tab', shiftKey, bubbles: true, cancelable: true })
  ;(document.activeElement ?? document.body).dispatchEvent(event)
  return event
}

function focusOn(id: string) {
  document.getElementById(id)!.focus()
  expect(document.activeElement?.id).toBe(id)
}

describe('focusable elements', () => {
  it.each([
    ['a link with an href', '<a id="x" href="#top">Top</a>', ['x']],
    ['a link without an href', '<a id="x">Top</a>', []],
    ['a disabled button', '<button id="x" disabled>Send</button>', []],
    ['a control in a disabled fieldset', '<fieldset disabled><input id="x"></fieldset>', []],
    ['a hidden input', '<input id="x" hidden>', []],
    ['an element with aria-hidden', '<button id="x" aria-hidden="true">Send</button>', []],
    ['an inert element', '<button id="x" inert>Send</button>', []],
    ['a child of a hidden section', '<section hidden><button id="x">Send</button></section>', []],
    ['a child of an aria-hidden section', '<section aria-hidden="true"><select id="x"></select></section>', []],
    ['a child of an inert section', '<section inert><textarea id="x"></textarea></section>', []],
    ['a child of display: none', '<div style="display:none"><button id="x">Send</button></div>', []],
    ['an element with visibility: hidden', '<button id="x" style="visibility:hidden">Send</button>', []],
    ['a tabindex of -1', '<div id="x" tabindex="-1">Row</div>', []],
    ['a tabindex of 0 and an editable area', '<div id="x" tabindex="0">Row</div><div id="y" contenteditable="true"></div>', ['x', 'y']],
    [
      'a closed details element: only its summary',
      '<details><summary id="s">More <a id="in-summary" href="#">help</a></summary><button id="x">Inside</button></details>',
      ['s', 'in-summary'],
    ],
    ['an open details element', '<details open><summary id="s">More</summary><button id="x">Inside</button></details>', ['s', 'x']],
  ])('%s', (_case, html, expected) => {
    expect(ids(getFocusableElements(mount(html)))).toEqual(expected)
  })
})

describe('focusField', () => {
  // The limit is what leaves a layout pending as the field takes focus; it must not narrow the
  // field, and the field's own style comes back as it was.
  it.each([
    ['a field with no limit of its own', '', '', /^100000px$/],
    ['a field with a limit in its style sheet', '', '', /^calc\(320(px \+ 0)?\.01px\)$/, 'max-width: 320px'],
    ['a field with an inline limit', 'max-width: 40em', '40em', /^calc\(40em \+ 0\.01px\)$/],
    ['a field with an important inline limit', 'max-width: 50% !important', '50%', /^calc\(50% \+ 0\.01px\)$/],
  ])('%s', (_case, inline, kept, during: RegExp, sheet = '') => {
    document.body.innerHTML = `<style>#box { ${sheet} }</style><input id="box" type="search" style="${inline}">`
    const field = document.getElementById('box') as HTMLInputElement
    const priority = field.style.getPropertyPriority('max-width')
    const seen: string[] = []
    field.addEventListener('focus', () => seen.push(field.style.getPropertyValue('max-width')))
    focusField(field)
    expect(document.activeElement).toBe(field)
    expect(seen).toHaveLength(1)
    expect(seen[0]).toMatch(during)
    expect([field.style.getPropertyValue('max-width'), field.style.getPropertyPriority('max-width')]).toEqual([kept, priority])
  })
})

describe('trapFocus', () => {
  const DIALOG = `
    <button id="first">Close</button>
    <input id="middle">
    <button id="last">Save</button>
    <button id="skipped-disabled" disabled>Later</button>
    <button id="skipped-hidden" hidden>Gone</button>`

  it.each([
    ['Tab on the last element wraps to the first', 'last', false, 'first'],
    ['Shift+Tab on the first element wraps to the last', 'first', true, 'last'],
  ])('%s, skipping disabled and hidden ones', (_case, from, shift, to) => {
    trapFocus(mount(DIALOG))
    focusOn(from)

    const event = pressTab(shift)

    expect(event.defaultPrevented).toBe(true)
    expect(document.activeElement?.id).toBe(to)
  })

  it.each([
    ['Tab in the middle', 'middle', false],
    ['Shift+Tab in the middle', 'middle', true],
    ['Shift+Tab on the last', 'last', true],
  ])('leaves %s to the browser', (_case, from, shift) => {
    trapFocus(mount(DIALOG))
    focusOn(from)

    expect(pressTab(shift).defaultPrevented).toBe(false)
    expect(document.activeElement?.id).toBe(from)
  })

  it('does not move again a Tab the page has already taken into its last field', () => {
    const dialog = mount('<button id="first">Close</button><input id="subject" value="Re: plan"><input id="to" value="ann@example.org">')
    dialog.addEventListener('keydown', (event) => tabIntoTextField(event, dialog))
    trapFocus(dialog)
    focusOn('subject')

    expect(pressTab().defaultPrevented).toBe(true)
    const to = document.getElementById('to') as HTMLInputElement
    expect(document.activeElement).toBe(to)
    expect([to.selectionStart, to.selectionEnd]).toEqual([15, 15])
  })

  it('leaves Tab to the browser in a container with nothing focusable', () => {
    const dialog = mount('<p tabindex="-1" id="note">Nothing to do here.</p>')
    trapFocus(dialog)
    focusOn('note')

    expect(pressTab().defaultPrevented).toBe(false)
  })

  it('ignores other keys and stops handling Tab once released', () => {
    const release = trapFocus(mount(DIALOG))
    focusOn('last')

    const enter = new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true })
    document.activeElement!.dispatchEvent(enter)
    expect(enter.defaultPrevented).toBe(false)

    release()
    expect(pressTab().defaultPrevented).toBe(false)
    expect(document.activeElement?.id).toBe('last')
  })
})

describe('storeFocus and restoreFocus', () => {
  it('returns focus to the opener once the trap is released', () => {
    const dialog = mount('<button id="inside">OK</button>')
    const focus = createFocusHelpers()
    focusOn('opener')

    focus.storeFocus()
    const release = focus.trapFocus(dialog)
    focusOn('inside')
    release()
    focus.restoreFocus()

    expect(document.activeElement?.id).toBe('opener')
  })

  it.each([
    ['was removed from the page', (opener: HTMLElement) => opener.remove()],
    ['was disabled', (opener: HTMLElement) => opener.setAttribute('disabled', '')],
    ['was hidden', (opener: HTMLElement) => opener.setAttribute('hidden', '')],
  ])('does nothing when the remembered element %s', (_case, change) => {
    mount('<button id="inside">OK</button>')
    const focus = createFocusHelpers()
    focusOn('opener')
    focus.storeFocus()
    focusOn('inside')

    change(document.getElementById('opener')!)
    focus.restoreFocus()

    expect(document.activeElement?.id).toBe('inside')
  })

  it('returns focus to the element drawn anew in its place, by its id', () => {
    mount('<button id="inside">OK</button>')
    const focus = createFocusHelpers()
    focusOn('opener')
    focus.storeFocus()
    focusOn('inside')

    const opener = document.getElementById('opener')!
    const redrawn = opener.cloneNode(true) as HTMLElement
    opener.replaceWith(redrawn)
    focus.restoreFocus()

    expect(document.activeElement).toBe(redrawn)
  })

  it('gives each set of helpers its own remembered element', () => {
    mount('<button id="inside">OK</button>')
    const screenA = createFocusHelpers()
    const screenB = createFocusHelpers()
    focusOn('opener')
    screenA.storeFocus()
    focusOn('inside')
    screenB.storeFocus()

    screenA.restoreFocus()
    expect(document.activeElement?.id).toBe('opener')
    screenB.restoreFocus()
    expect(document.activeElement?.id).toBe('inside')
  })
})
