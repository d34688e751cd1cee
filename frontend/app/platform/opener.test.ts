import { afterEach, beforeAll, describe, expect, it } from 'vitest'
import { openUrl, revealItemInDir } from './opener'

// The shell compiles this script in; it lives beside the opener plugin, outside
// the front end's own files, so it is read directly rather than imported.
type Fs = { readFileSync(path: string, encoding: 'utf8'): string }
const nodeProcess = (globalThis as unknown as { process: { getBuiltinModule(id: string): unknown } }).process
const fs = nodeProcess.getBuiltinModule('node:fs') as Fs
const here = decodeURIComponent(import.meta.url.replace(/^file:\/\//, '').replace(/\/[^/]*$/, ''))
const scriptPath = `${here}/../../../velun/plugins/opener/link_clicks.js`
const linkClickScript = fs.readFileSync(scriptPath, 'utf8')

function recordCalls() {
  const calls: [string, unknown][] = []
  window.__VELUN__ = {
    invoke: <T>(cmd: string, args?: Record<string, unknown>) => {
      calls.push([cmd, args])
      return Promise.resolve(null as T)
    },
    listen: () => 0,
    unlisten: () => undefined,
  }
  return calls
}

afterEach(() => {
  delete window.__VELUN__
  document.body.innerHTML = ''
})

describe('opener', () => {
  it('sends the url and the paths to reveal', async () => {
    const calls = recordCalls()
    await openUrl('mailto:support@corvella.app')
    await revealItemInDir('/home/u/Downloads/a.pdf')
    await revealItemInDir(['/a', '/b'])
    expect(calls).toEqual([
      ['plugin:opener|open_url', { url: 'mailto:support@corvella.app' }],
      ['plugin:opener|reveal_item_in_dir', { paths: ['/home/u/Downloads/a.pdf'] }],
      ['plugin:opener|reveal_item_in_dir', { paths: ['/a', '/b'] }],
    ])
  })
})

// The script the shell puts into every page, run here as the page would run it.
describe('link clicks', () => {
  beforeAll(() => {
    new Function(linkClickScript)()
    // The test page would follow the links it is left with; nothing here may
    // reach the network.
    const navigation = (window as unknown as { happyDOM: { settings: { navigation: Record<string, boolean> } } })
      .happyDOM.settings.navigation
    navigation.disableMainFrameNavigation = true
    navigation.disableChildPageNavigation = true
  })

  type Case = [label: string, html: string, init: MouseEventInit, opened: string | null, pagePrevents?: boolean]
  const cases: Case[] = [
    ['new-window web link', '<a id="t" href="https://example.com/x" target="_blank">x</a>', {}, 'https://example.com/x'],
    ['same-window web link', '<a id="t" href="https://example.com/x">x</a>', {}, null],
    ['Ctrl on a web link', '<a id="t" href="http://example.com/">x</a>', { ctrlKey: true }, 'http://example.com/'],
    ['Shift on a mail link', '<a id="t" href="mailto:a@b.test">x</a>', { shiftKey: true }, 'mailto:a@b.test'],
    ['inside a telephone link', '<a href="tel:+4930123" target="_BLANK"><b><span id="t">call</span></b></a>', {}, 'tel:+4930123'],
    ['Meta held', '<a id="t" href="https://example.com/" target="_blank">x</a>', { metaKey: true }, null],
    ['Alt held', '<a id="t" href="https://example.com/" target="_blank">x</a>', { altKey: true }, null],
    ['not the primary button', '<a id="t" href="https://example.com/" target="_blank">x</a>', { button: 1 }, null],
    ['script link', '<a id="t" href="javascript:void(0)" target="_blank">x</a>', {}, null],
    ['file link', '<a id="t" href="file:///etc/passwd" target="_blank">x</a>', {}, null],
    ['app link', '<a id="t" href="velun://localhost/index.html" target="_blank">x</a>', {}, null],
    ['no address', '<a id="t" target="_blank">x</a>', {}, null],
    ['handled by the page', '<a id="t" href="https://example.com/" target="_blank">x</a>', {}, null, true],
  ]

  it.each(cases)('%s', (_label, html, init, opened, pagePrevents) => {
    const calls = recordCalls()
    document.body.innerHTML = html
    const target = document.getElementById('t')!
    if (pagePrevents) target.addEventListener('click', (e) => e.preventDefault())
    const event = new MouseEvent('click', { bubbles: true, cancelable: true, composed: true, button: 0, ...init })
    target.dispatchEvent(event)
    expect(calls).toEqual(opened === null ? [] : [['plugin:opener|open_url', { url: opened }]])
    expect(event.defaultPrevented).toBe(opened !== null || pagePrevents === true)
  })
})
