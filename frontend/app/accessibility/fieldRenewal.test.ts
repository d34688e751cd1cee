// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { RENEW_AFTER_MS, renewFieldsOnceLeft } from './fieldRenewal'

let release: () => void
let changes: Map<string, string[]>
let observer: MutationObserver

function note(records: MutationRecord[]): void {
  for (const record of records) {
    const element = record.target as HTMLElement
    const list = changes.get(element.id) ?? []
    // Each record's value is read when it is noted: the old value of the next one.
    list.push(record.oldValue ?? '')
    changes.set(element.id, list)
  }
}

beforeEach(() => {
  vi.useFakeTimers()
  document.body.innerHTML = `
    <button id="next">Next</button>
    <input id="email" type="email" value="ann@example.org">
    <input id="host" type="text" value="imap.example.org" style="display: block !important; color: red">
    <textarea id="body">Hello</textarea>
    <input id="agree" type="checkbox">`
  // Every value each element's style attribute took, in order.
  changes = new Map()
  observer = new MutationObserver(note)
  observer.observe(document.body, { attributes: true, attributeOldValue: true, attributeFilter: ['style'], subtree: true })
  release = renewFieldsOnceLeft(document)
})
afterEach(() => {
  release()
  observer.disconnect()
  vi.useRealTimers()
  document.body.innerHTML = ''
})

const el = (id: string) => document.getElementById(id) as HTMLElement

function key(name: string, target: Element = document.activeElement ?? document.body): void {
  target.dispatchEvent(new KeyboardEvent('keydown', { key: name, code: name === 'Tab' ? 'Tab' : '', bubbles: true }))
}

// Tab as the page or the web view moves it: the key first, then the focus.
function tabTo(id: string): void {
  key('Tab')
  el(id).focus()
}

// The values the element's style took, in order, after its first.
function renewed(id: string): string[] {
  note(observer.takeRecords())
  const olds = changes.get(id) ?? []
  return olds.length ? [...olds.slice(1), el(id)?.getAttribute('style') ?? ''] : []
}

async function settle(ms = RENEW_AFTER_MS): Promise<string[][]> {
  await vi.advanceTimersByTimeAsync(ms)
  await Promise.resolve()
  return ['email', 'host', 'body', 'agree'].map(renewed)
}

describe('a field Orca saw the caret move in is rebuilt once focus has left it', () => {
  it.each([
    ['typed in', (id: string) => (tabTo(id), key('a'))],
    ['entered by a key other than Tab', (id: string) => (key('Enter', el('next')), el(id).focus())],
    ['clicked', (id: string) => (el(id).dispatchEvent(new MouseEvent('mousedown', { bubbles: true })), el(id).focus())],
  ])('%s, then left by Tab', async (_case, enter) => {
    el('next').focus()
    enter('email')
    tabTo('next')
    expect(renewed('email')).toEqual([])

    await settle()
    // Shown another way for one layout, then as before.
    expect(renewed('email')).toEqual(['display: inline-flex !important;', ''])
  })

  it('keeps the field\'s own style, and rebuilds nothing only tabbed through', async () => {
    el('next').focus()
    tabTo('host')
    key('x')
    tabTo('body')
    key('Shift')
    tabTo('agree')
    const [, host, body, agree] = await settle()
    expect(host!.at(-1)).toBe('display: block !important; color: red;')
    expect(host!.length).toBe(2)
    expect(body).toEqual([])
    expect(agree).toEqual([])
  })

  it('waits while focus is back in the field, and rebuilds it once it is left again', async () => {
    el('next').focus()
    tabTo('email')
    key('a')
    tabTo('next')
    await settle(RENEW_AFTER_MS / 2)
    key('Tab')
    el('email').focus()
    expect((await settle())[0]).toEqual([])

    tabTo('next')
    expect((await settle())[0]).toHaveLength(2)
  })

  it('rebuilds nothing once released, nor a field gone from the page', async () => {
    el('next').focus()
    tabTo('email')
    key('a')
    tabTo('host')
    key('b')
    tabTo('next')
    el('host').remove()
    release()
    const [email, host] = await settle()
    expect(email).toEqual([])
    expect(host).toEqual([])
  })
})
