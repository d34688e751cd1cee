import { describe, expect, it, vi } from 'vitest'
import type { MailMessage } from '~/mail/records'
import { handleGlobalKeydown, type GlobalKeyDeps, type GlobalKeyPress, type GlobalKeyStore } from '~/startup/globalKeys'

type Mods = Partial<Pick<GlobalKeyPress, 'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey' | 'repeat'>>

function press(key: string, mods: Mods = {}) {
  return {
    key,
    ctrlKey: false,
    metaKey: false,
    altKey: false,
    shiftKey: false,
    repeat: false,
    ...mods,
    preventDefault: vi.fn(),
  }
}

function setUp(
  options: { session?: boolean; composing?: boolean; inboxes?: number; mac?: boolean; screenshotKey?: string; message?: boolean } = {},
) {
  const store = {
    isAuthenticated: options.session ?? true,
    isComposing: options.composing ?? false,
    accounts: Array.from({ length: options.inboxes ?? 1 }, (_, index) => ({ id: `inbox-${index}` })),
    refreshMessages: vi.fn(async () => undefined),
    startComposing: vi.fn(),
    openFolder: vi.fn(async () => undefined),
    openAllInboxes: vi.fn(async () => undefined),
    currentMessage: options.message === false ? null : ({ id: 'm1', to: 'me@x', cc: 'ann@x' } as unknown as MailMessage),
    showStatus: vi.fn(),
    startReply: vi.fn(),
    startForward: vi.fn(),
    toggleStarred: vi.fn(async () => undefined),
    archiveMessage: vi.fn(async () => undefined),
    markAsSpam: vi.fn(async () => undefined),
    deleteMessage: vi.fn(async () => undefined),
  } satisfies GlobalKeyStore
  const deps = {
    isMac: () => options.mac ?? false,
    store,
    settings: { velMora: false, windowScreenshotShortcutEnabled: true, windowScreenshotShortcut: 'Alt + Shift + S' },
    toggleVelMora: vi.fn(),
    announce: vi.fn(),
    screenshot: {
      eventMatchesScreenshotShortcut: vi.fn((event: GlobalKeyPress) => event.altKey && event.key === (options.screenshotKey ?? 'S')),
      takeWindowScreenshot: vi.fn(async () => null),
    },
    openKeyboardHelp: vi.fn(),
    openSettings: vi.fn(),
  } satisfies GlobalKeyDeps
  // Every effect a key can have, so a table row can say "this and nothing else".
  const effects = () => {
    const seen: string[] = []
    if (deps.toggleVelMora.mock.calls.length) seen.push('velMora')
    if (deps.screenshot.takeWindowScreenshot.mock.calls.length) seen.push('screenshot')
    if (deps.openKeyboardHelp.mock.calls.length) seen.push('help')
    if (deps.openSettings.mock.calls.length) seen.push('settings')
    if (store.refreshMessages.mock.calls.length) seen.push('refresh')
    if (store.startComposing.mock.calls.length) seen.push('compose')
    for (const call of store.openFolder.mock.calls as unknown as [string][]) seen.push(`folder:${call[0]}`)
    if (store.openAllInboxes.mock.calls.length) seen.push('allInboxes')
    for (const call of store.startReply.mock.calls) seen.push(call[1] ? 'replyAll' : 'reply')
    if (store.startForward.mock.calls.length) seen.push('forward')
    for (const call of store.showStatus.mock.calls) seen.push(`status:${call[0]}`)
    for (const call of deps.announce.mock.calls) seen.push(`say:${call[0]}`)
    return seen
  }
  return { store, deps, effects }
}

describe('global keys on this platform', () => {
  it.each([
    ['Ctrl+r', press('r', { ctrlKey: true }), ['refresh', 'say:Refreshing messages']],
    ['Cmd+r', press('r', { metaKey: true }), ['refresh', 'say:Refreshing messages']],
    // The composer says that it opened; a second word would double it.
    ['Ctrl+n', press('n', { ctrlKey: true }), ['compose']],
    ['Ctrl+Shift+R, which arrives as "R"', press('R', { ctrlKey: true, shiftKey: true }), ['reply']],
    ['Ctrl+Alt+Shift+R', press('R', { ctrlKey: true, altKey: true, shiftKey: true }), ['replyAll']],
    ['Ctrl+Shift+F', press('F', { ctrlKey: true, shiftKey: true }), ['forward']],
    ['Ctrl+1', press('1', { ctrlKey: true }), ['folder:inbox', 'say:Switching to inbox']],
    ['Ctrl+2', press('2', { ctrlKey: true }), ['folder:sent', 'say:Switching to sent messages']],
    ['Ctrl+3', press('3', { ctrlKey: true }), ['folder:drafts', 'say:Switching to drafts']],
    ['Ctrl+4', press('4', { ctrlKey: true }), ['folder:starred', 'say:Switching to starred messages']],
    ['Ctrl+,', press(',', { ctrlKey: true }), ['settings']],
    ['F1', press('F1'), ['help']],
    ['?', press('?', { shiftKey: true }), ['help']],
    ['Alt+Shift+V', press('V', { altKey: true, shiftKey: true }), ['velMora']],
    ['Alt+Shift+v', press('v', { altKey: true, shiftKey: true }), ['velMora']],
    ['Ctrl+Alt+V', press('v', { ctrlKey: true, altKey: true }), ['velMora']],
    ['the screenshot shortcut', press('S', { altKey: true, shiftKey: true }), ['screenshot']],
  ])('%s acts and takes the key', (_name, event, expected) => {
    const { deps, effects } = setUp()
    handleGlobalKeydown(event, deps)
    expect(effects()).toEqual(expected)
    expect(event.preventDefault).toHaveBeenCalledTimes(1)
  })

  it('Ctrl+Shift+R with no message open says so instead of doing nothing', () => {
    const { deps, effects } = setUp({ message: false })
    handleGlobalKeydown(press('R', { ctrlKey: true, shiftKey: true }), deps)
    expect(effects()).toEqual(['status:Select a message first.'])
  })

  it('Ctrl+F takes focus to the search box with its text selected, and leaves the key alone without one', async () => {
    document.body.innerHTML = '<input id="email-search" type="search" value="garden">'
    const { deps } = setUp()
    const event = press('f', { ctrlKey: true })
    handleGlobalKeydown(event, deps)
    const box = document.getElementById('email-search') as HTMLInputElement
    expect(document.activeElement).toBe(box)
    await vi.waitFor(() => expect([box.selectionStart, box.selectionEnd]).toEqual([0, 6]))
    expect(event.preventDefault).toHaveBeenCalledTimes(1)
    document.body.innerHTML = ''
    const none = press('f', { ctrlKey: true })
    handleGlobalKeydown(none, deps)
    expect(none.preventDefault).not.toHaveBeenCalled()
  })

  it('a folder key hands focus to the new list once the folder is open', async () => {
    const { deps, store } = setUp()
    const order: string[] = []
    store.openFolder.mockImplementation(async () => {
      order.push('open')
    })
    const withFocus = { ...deps, focusMainRegion: vi.fn(() => void order.push('focus')) }
    handleGlobalKeydown(press('3', { ctrlKey: true }), withFocus)
    await vi.waitFor(() => expect(order).toEqual(['open', 'focus']))
  })

  it('passes the screenshot options through', () => {
    const { deps } = setUp()
    handleGlobalKeydown(press('S', { altKey: true, shiftKey: true }), deps)
    expect(deps.screenshot.takeWindowScreenshot).toHaveBeenCalledWith({ respectToggle: true, announceDisabled: true })
  })

  it.each([
    ['Ctrl+Shift+1', press('1', { ctrlKey: true, shiftKey: true })],
    ['Ctrl+N in upper case', press('N', { ctrlKey: true, shiftKey: true })],
    ['Ctrl+?', press('?', { ctrlKey: true, shiftKey: true })],
    ['Cmd+?', press('?', { metaKey: true, shiftKey: true })],
    ['a plain r', press('r')],
    ['a plain 1', press('1')],
    ['Ctrl+6', press('6', { ctrlKey: true })],
    ['Ctrl+Shift+,', press('<', { ctrlKey: true, shiftKey: true })],
    ['a held screenshot shortcut', press('S', { altKey: true, shiftKey: true, repeat: true })],
  ])('%s does nothing and leaves the key alone', (_name, event) => {
    const { deps, effects } = setUp()
    handleGlobalKeydown(event, deps)
    expect(effects()).toEqual([])
    expect(event.preventDefault).not.toHaveBeenCalled()
  })

  it('a "?" typed into a field, or any mailbox key while a dialog is open, is left alone', () => {
    const field = document.createElement('input')
    field.type = 'search'
    const box = document.createElement('input')
    box.type = 'checkbox'
    const typed = { ...press('?', { shiftKey: true }), target: field }
    const onBox = { ...press('?', { shiftKey: true }), target: box }
    const first = setUp()
    handleGlobalKeydown(typed, first.deps)
    expect(first.effects()).toEqual([])
    expect(typed.preventDefault).not.toHaveBeenCalled()
    handleGlobalKeydown(onBox, first.deps)
    expect(first.effects()).toEqual(['help'])

    const second = setUp({ inboxes: 2 })
    const withDialog = { ...second.deps, isDialogOpen: () => true }
    for (const event of [press('F1'), press('?', { shiftKey: true }), press('1', { ctrlKey: true }), press('r', { ctrlKey: true }),
      press('n', { ctrlKey: true }), press('5', { ctrlKey: true }), press(',', { ctrlKey: true })]) {
      handleGlobalKeydown(event, withDialog)
      expect(event.preventDefault).not.toHaveBeenCalled()
    }
    expect(second.effects()).toEqual([])
  })

  it('Ctrl+5 opens All Inboxes only with more than one inbox, and otherwise keeps out of the way', () => {
    const one = setUp({ inboxes: 1 })
    const lonely = press('5', { ctrlKey: true })
    handleGlobalKeydown(lonely, one.deps)
    expect(one.effects()).toEqual([])
    expect(lonely.preventDefault).not.toHaveBeenCalled()

    const two = setUp({ inboxes: 2 })
    const event = press('5', { ctrlKey: true })
    handleGlobalKeydown(event, two.deps)
    expect(two.effects()).toEqual(['allInboxes', 'say:Switching to all inboxes'])
    expect(two.store.openAllInboxes).toHaveBeenCalledWith('inbox')
    expect(event.preventDefault).toHaveBeenCalled()
  })

  it.each([
    ['no mail session', { session: false }],
    ['the composer open', { composing: true }],
  ])('with %s the mailbox keys and help do nothing, the window-wide keys still work', (_name, options) => {
    for (const event of [press('1', { ctrlKey: true }), press('r', { ctrlKey: true }), press('F1'), press('?'), press('5', { ctrlKey: true }), press(',', { ctrlKey: true })]) {
      const { deps, effects } = setUp({ ...options, inboxes: 2 })
      handleGlobalKeydown(event, deps)
      expect(effects()).toEqual([])
      expect(event.preventDefault).not.toHaveBeenCalled()
    }
    const { deps, effects } = setUp(options)
    handleGlobalKeydown(press('V', { altKey: true, shiftKey: true }), deps)
    handleGlobalKeydown(press('S', { altKey: true, shiftKey: true }), deps)
    expect(effects()).toEqual(['velMora', 'screenshot'])
  })

  it('swallows a failing store action: the store has already reported it', async () => {
    const { store, deps } = setUp()
    store.refreshMessages.mockRejectedValueOnce(new Error('offline'))
    const unhandled = vi.fn()
    process.on('unhandledRejection', unhandled)
    handleGlobalKeydown(press('r', { ctrlKey: true }), deps)
    await new Promise((resolve) => setTimeout(resolve, 0))
    process.off('unhandledRejection', unhandled)
    expect(unhandled).not.toHaveBeenCalled()
  })
})

describe('global keys on macOS', () => {
  it.each([
    ['Alt+Shift+V', press('V', { altKey: true, shiftKey: true })],
    ['Cmd+R', press('R', { metaKey: true })],
    ['Cmd+1', press('1', { metaKey: true })],
    ['Ctrl+5', press('5', { ctrlKey: true })],
    ['Cmd+,', press(',', { metaKey: true })],
    ['the screenshot shortcut as set', press('P', { altKey: true, shiftKey: true })],
  ])('%s is left to the native menu', (_name, event) => {
    const { deps, effects } = setUp({ mac: true, inboxes: 2, screenshotKey: 'P' })
    deps.settings.windowScreenshotShortcut = 'Alt + Shift + P'
    handleGlobalKeydown(event, deps)
    expect(effects()).toEqual([])
    expect(event.preventDefault).not.toHaveBeenCalled()
  })

  it('still handles what the menu does not carry: F1 and a held-down screenshot key', () => {
    const { deps, effects } = setUp({ mac: true })
    handleGlobalKeydown(press('F1'), deps)
    expect(effects()).toEqual(['help'])
    const held = press('S', { altKey: true, shiftKey: true, repeat: true })
    handleGlobalKeydown(held, deps)
    // A repeat is handed neither to the menu nor to a second capture.
    expect(effects()).toEqual(['help'])
    expect(held.preventDefault).not.toHaveBeenCalled()
  })

  it.each([
    ['Ctrl+Alt+Shift+V', press('V', { ctrlKey: true, altKey: true, shiftKey: true })],
    ['Ctrl+Alt+V', press('v', { ctrlKey: true, altKey: true })],
  ])('%s is not the menu item and toggles Vel Mora in the page', (_name, event) => {
    const { deps, effects } = setUp({ mac: true })
    handleGlobalKeydown(event, deps)
    expect(effects()).toEqual(['velMora'])
  })
})
