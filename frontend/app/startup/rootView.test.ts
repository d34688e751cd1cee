import { afterEach, describe, expect, it, vi } from 'vitest'
import { buildKeyboardShortcutGroups } from '~/accessibility/keyboardHelp'
import type { RootUpdater } from '~/startup/menuActions'
import {
  applyUpdateFromBanner,
  COMPOSER_COMMAND_EVENT,
  createGuideWelcome,
  createLoadingDialogFocus,
  focusMainRegion,
  isMacDesktop,
  KEYBOARD_HELP_DESCRIPTION,
  OPEN_SETTINGS_EVENT,
  openKeyboardHelp,
  openSettingsTab,
  openUpdateSettingsFromBanner,
  sendComposerCommand,
  skipLinksFor,
  updateBannerTexts,
  type RootDialogOptions,
  type WelcomeDeps,
} from '~/startup/rootView'

afterEach(() => {
  vi.unstubAllGlobals()
})

describe('keyboard help', () => {
  it('announces, then opens a searchable alert with one section per group and "Close help", which Escape also closes', async () => {
    const order: string[] = []
    const announce = vi.fn(() => order.push('announce'))
    const openDialog = vi.fn(async (options: RootDialogOptions) => {
      void options
      order.push('alert')
      return { confirmed: true }
    })
    await openKeyboardHelp({ announce, openDialog, screenshotShortcut: 'shift+alt+p' })

    expect(order).toEqual(['announce', 'alert'])
    expect(announce).toHaveBeenCalledWith('Keyboard shortcuts opened.', 'assertive')
    const options = openDialog.mock.calls[0]![0]
    expect(options).toMatchObject({
      title: 'Keyboard shortcuts',
      description: KEYBOARD_HELP_DESCRIPTION,
      searchable: true,
      confirmLabel: 'Close help',
      cancelLabel: null,
      variant: 'alertdialog',
      dismissible: true,
      priority: 'info',
    })
    const groups = buildKeyboardShortcutGroups('shift+alt+p')
    expect(options.sections!.map((section) => section.title)).toEqual(['Global', 'Mailbox', 'Message List', 'Message Detail', 'Composer'])
    expect(options.sections!.map((section) => section.items.length)).toEqual(groups.map((group) => group.items.length))
    expect(options.sections![0]!.items.slice(0, 2)).toEqual([
      'Alt + Shift + V: Toggle Vel Mora mode',
      'Alt + Shift + P: Save a screenshot of the current Corvella window',
    ])
  })
})

describe('update banner', () => {
  it.each([
    ['idle', '', null],
    ['checking', '2.0.0', null],
    ['error', '', null],
    ['ready-to-restart', '2.0.0', { title: 'Your update is ready', text: 'Restart Corvella whenever you are ready to finish updating.' }],
    ['available', '2.0.0', {
      title: 'A new update is here',
      text: 'Corvella 2.0.0 is ready for you. Updating now helps you get the latest fixes and improvements.',
    }],
    ['available', '', {
      title: 'A new update is here',
      text: 'A newer version of Corvella is ready for you. Updating now helps you get the latest fixes and improvements.',
    }],
  ] as const)('status %s, version "%s"', (status, latestVersion, expected) => {
    expect(updateBannerTexts({ status, latestVersion })).toEqual(expected)
  })

  function updater(fields: Partial<RootUpdater>): RootUpdater {
    return {
      status: 'idle',
      message: '',
      latestVersion: '',
      canInstall: false,
      canRestart: false,
      checkForUpdates: async () => null,
      downloadAndInstall: async () => false,
      restartToApply: async () => undefined,
      ...fields,
    }
  }

  it('installs when it can and announces the outcome, assertively for an error', async () => {
    const announce = vi.fn()
    const up = updater({ status: 'available', canInstall: true })
    up.downloadAndInstall = vi.fn(async () => {
      Object.assign(up, { status: 'error', message: 'Download failed.' })
      return false
    })
    await applyUpdateFromBanner(up, announce)
    expect(announce).toHaveBeenCalledWith('Download failed.', 'assertive')
  })

  it('restarts when only a restart is left', async () => {
    const announce = vi.fn()
    const up = updater({ status: 'ready-to-restart', canRestart: true, restartToApply: vi.fn(async () => undefined) })
    await applyUpdateFromBanner(up, announce)
    expect(announce).toHaveBeenCalledWith('Restarting Corvella.', 'polite')
    expect(up.restartToApply).toHaveBeenCalled()
  })

  it('the idle updater offers nothing', () => {
    expect(updateBannerTexts(updater({}))).toBeNull()
  })

  it.each([
    [true, [['account']], []],
    [false, [], [['Connect an inbox before opening Settings.', 'info']]],
  ])('"Open settings" with a mail session %s opens the account tab, else says why not', (isAuthenticated, opened, shown) => {
    const openTab = vi.fn()
    const showStatus = vi.fn()
    openUpdateSettingsFromBanner({ isAuthenticated, showStatus }, openTab)
    expect([openTab.mock.calls, showStatus.mock.calls]).toEqual([opened, shown])
  })
})

describe('skip links', () => {
  const base = { isAuthenticated: true, showSidebar: true, showMessageDetail: false, isComposing: false }
  it.each([
    ['before any session', { ...base, isAuthenticated: false, showSidebar: true }, ['#main-content']],
    ['a session with the sidebar and the list', base, ['#main-content', '#mailbox-navigation', '#message-list-region']],
    ['the sidebar hidden', { ...base, showSidebar: false }, ['#main-content', '#message-list-region']],
    ['a message open', { ...base, showMessageDetail: true }, ['#main-content', '#mailbox-navigation', '#message-detail-panel']],
    ['composing', { ...base, isComposing: true }, ['#main-content', '#mailbox-navigation', '#message-list-region', '#composer-title']],
  ])('%s', (_name, state, hrefs) => {
    expect(skipLinksFor(state).map((link) => link.href)).toEqual(hrefs)
  })

  it('names each target', () => {
    expect(skipLinksFor({ ...base, showMessageDetail: true, isComposing: true }).map((link) => link.text)).toEqual([
      'Skip to main content',
      'Skip to folders',
      'Skip to selected message',
      'Skip to composer',
    ])
  })
})

describe('main-region focus', () => {
  function page(ids: string[]) {
    const focused: string[] = []
    const doc = {
      getElementById: (id: string) => (ids.includes(id) ? ({ focus: () => focused.push(id) } as unknown as HTMLElement) : null),
    }
    return { doc, focused }
  }
  const nextTick = async () => undefined

  it.each([
    ['the list', false, ['message-list-region', 'main-content'], 'message-list-region'],
    ['the open message', true, ['message-detail-panel', 'message-list-region'], 'message-detail-panel'],
    ['the open message itself, where it is read', true, ['message-reader', 'message-detail-panel'], 'message-reader'],
    ['main-content when the target is missing', true, ['main-content'], 'main-content'],
  ])('focuses %s', async (_name, showMessageDetail, ids, expected) => {
    const { doc, focused } = page(ids)
    await focusMainRegion({ store: { isAuthenticated: true, showMessageDetail }, doc, nextTick })
    expect(focused).toEqual([expected])
  })

  it('focuses the row the list would take focus on, not the list region around it', async () => {
    document.body.innerHTML =
      '<section id="message-list-region" tabindex="-1"><div role="option" tabindex="-1">1</div><div role="option" tabindex="0">2</div></section>'
    await focusMainRegion({ store: { isAuthenticated: true, showMessageDetail: false }, doc: document, nextTick })
    expect(document.activeElement?.textContent).toBe('2')
    document.body.innerHTML = ''
  })

  it('waits for the view that holds the list before it lands there', async () => {
    let arrive: () => void = () => undefined
    const viewReady = () => new Promise<void>((resolve) => (arrive = resolve))
    const focused: string[] = []
    let drawn = false
    const doc = {
      getElementById: (id: string) =>
        id === 'message-list-region' && drawn ? ({ focus: () => focused.push(id) } as unknown as HTMLElement) : null,
    }
    const landing = focusMainRegion({ store: { isAuthenticated: true, showMessageDetail: false }, doc, nextTick, viewReady })
    await Promise.resolve()
    expect(focused).toEqual([])
    drawn = true
    arrive()
    await landing
    expect(focused).toEqual(['message-list-region'])
  })

  it('does nothing without a session', async () => {
    const { doc, focused } = page(['main-content', 'message-list-region'])
    await focusMainRegion({ store: { isAuthenticated: false, showMessageDetail: false }, doc, nextTick })
    expect(focused).toEqual([])
  })
})

describe('in-page events', () => {
  it('opens a settings tab and sends composer commands as window events', () => {
    const target = new EventTarget()
    const seen: unknown[] = []
    target.addEventListener(OPEN_SETTINGS_EVENT, (event) => seen.push((event as CustomEvent).detail))
    target.addEventListener(COMPOSER_COMMAND_EVENT, (event) => seen.push((event as CustomEvent).detail))
    openSettingsTab('guide', target)
    sendComposerCommand('send', target)
    expect(seen).toEqual([{ tab: 'guide' }, { command: 'send' }])
  })
})

describe('platform', () => {
  it.each([
    ['a mac web view in the shell', true, 'MacIntel', true],
    ['a Linux web view in the shell', true, 'Linux x86_64', false],
    ['a mac browser without the shell', false, 'MacIntel', false],
  ])('%s → %s', (_name, shell, platform, expected) => {
    vi.stubGlobal('window', shell ? { __VELUN__: {} } : {})
    expect(isMacDesktop({ navigator: { platform } })).toBe(expected)
  })
})

describe('welcome dialog', () => {
  function setUp(confirmed: boolean, accounts: unknown[] = [{ id: 'a' }]) {
    const calls: string[] = []
    let answer: (value: { confirmed: boolean }) => void = () => undefined
    const store = {
      accounts,
      showSidebar: false,
      openDefaultMailbox: vi.fn(async (options: object) => {
        calls.push(`openDefaultMailbox ${JSON.stringify(options)}`)
      }),
    }
    const deps: WelcomeDeps = {
      store,
      openDialog: vi.fn((options: RootDialogOptions) => {
        calls.push(`openDialog ${options.title}`)
        return new Promise<{ confirmed: boolean }>((resolve) => (answer = resolve))
      }),
      revealFullInterface: vi.fn(() => calls.push('revealFullInterface')),
      openSettingsTab: vi.fn((tab) => calls.push(`openSettingsTab ${tab}`)),
      focusMainRegion: vi.fn(() => {
        calls.push('focusMainRegion')
      }),
      nextTick: vi.fn(async () => {
        calls.push('nextTick')
      }),
      console: { warn: vi.fn() },
    }
    const open = createGuideWelcome(deps)
    return { calls, deps, store, open, answer: () => answer({ confirmed }) }
  }

  it('shows one dialog at a time, guide first, and goes to the guide when confirmed', async () => {
    const { calls, deps, store, open, answer } = setUp(true)
    const first = open()
    const second = open()
    await second
    await vi.waitFor(() => expect(deps.openDialog).toHaveBeenCalledTimes(1))
    expect(vi.mocked(deps.openDialog).mock.calls[0]![0]).toMatchObject({
      title: 'Welcome to Corvella',
      confirmLabel: 'Go to Guide',
      confirmFirst: true,
      cancelLabel: 'Go to Inbox',
      priority: 'info',
      sections: [{ title: 'What the Guide includes' }],
    })
    answer()
    await first
    expect(store.showSidebar).toBe(true)
    expect(calls).toEqual(['nextTick', 'openDialog Welcome to Corvella', 'revealFullInterface', 'nextTick', 'openSettingsTab guide'])
    // Closed again: the next call opens a new one.
    void open()
    await vi.waitFor(() => expect(deps.openDialog).toHaveBeenCalledTimes(2))
  })

  it('goes to the inbox when declined, and warns when it cannot open it', async () => {
    const { calls, deps, store, open, answer } = setUp(false)
    const failure = new Error('offline')
    store.openDefaultMailbox.mockImplementationOnce(async () => {
      throw failure
    })
    const done = open()
    await vi.waitFor(() => expect(deps.openDialog).toHaveBeenCalled())
    answer()
    await done
    expect(deps.console.warn).toHaveBeenCalledWith('[Corvella] Failed to open inbox from welcome dialog:', failure)
    expect(calls.slice(-2)).toEqual(['nextTick', 'focusMainRegion'])

    const again = setUp(false)
    const next = again.open()
    await vi.waitFor(() => expect(again.deps.openDialog).toHaveBeenCalled())
    again.answer()
    await next
    expect(again.calls).toContain('openDefaultMailbox {"force":true,"preferCache":true,"skipNetworkIfFresh":false}')
  })
})

describe('loading dialog focus', () => {
  it('stores focus, traps and focuses after the render, releases and restores when it goes', async () => {
    const calls: string[] = []
    const dialog = { focus: () => calls.push('focus dialog') } as unknown as HTMLElement
    const focus = createLoadingDialogFocus({
      element: () => dialog,
      storeFocus: () => calls.push('store'),
      restoreFocus: () => calls.push('restore'),
      trapFocus: () => {
        calls.push('trap')
        return () => calls.push('release')
      },
      nextTick: async () => {
        calls.push('render')
      },
    })
    await focus.show()
    focus.hide()
    expect(calls).toEqual(['store', 'render', 'trap', 'focus dialog', 'release', 'restore'])
  })

  it('traps nothing when it went away before it was drawn', async () => {
    const trapFocus = vi.fn(() => () => undefined)
    const focus = createLoadingDialogFocus({
      element: () => ({ focus: vi.fn() }) as unknown as HTMLElement,
      storeFocus: vi.fn(),
      restoreFocus: vi.fn(),
      trapFocus,
      nextTick: async () => undefined,
    })
    const shown = focus.show()
    focus.hide()
    await shown
    expect(trapFocus).not.toHaveBeenCalled()
  })
})
