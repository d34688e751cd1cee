import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from 'vitest'
import { nextTick, reactive } from 'vue'
import { defaultAccessibilitySettings } from '~/accessibility/settingsModel'
import type { MailMessage } from '~/mail/records'
import { defaultMailboxViewPreferences } from '~/mailbox/viewPreferences'
import {
  attachDesktopMenu,
  desktopMenuState,
  handleMenuAction,
  hasMultipleRecipients,
  type DesktopMenuState,
  type MenuActionDeps,
  type MenuStore,
  type RootUpdater,
} from '~/startup/menuActions'

function message(fields: Partial<MailMessage> = {}): MailMessage {
  return {
    id: 'm-1',
    thread_id: 't-1',
    subject: 'Hello',
    from: 'Ann <ann@example.com>',
    to: 'me@example.com',
    cc: '',
    bcc: '',
    date: '',
    timestamp: '',
    body_text: '',
    body_html: '',
    snippet: '',
    attachments: [],
    labels: [],
    size_estimate: 0,
    is_unread: false,
    is_important: false,
    is_starred: false,
    is_preview: false,
    ...fields,
  }
}

interface SetUpOptions {
  session?: boolean
  composing?: boolean
  current?: MailMessage | null
  inboxes?: number
  updater?: Partial<RootUpdater>
}

function setUp(options: SetUpOptions = {}) {
  const calls: string[] = []
  const record = (name: string) =>
    vi.fn((...args: unknown[]) => {
      calls.push(args.length ? `${name} ${JSON.stringify(args)}` : name)
    })
  const recordAsync = (name: string) =>
    vi.fn(async (...args: unknown[]) => {
      calls.push(args.length ? `${name} ${JSON.stringify(args)}` : name)
    })
  const store = reactive({
    isAuthenticated: options.session ?? true,
    isComposing: options.composing ?? false,
    currentMessage: options.current === undefined ? message() : options.current,
    accounts: Array.from({ length: options.inboxes ?? 2 }, (_, index) => ({ id: `inbox-${index}` })),
    showStatus: record('showStatus'),
    openFolder: recordAsync('openFolder'),
    openAllInboxes: recordAsync('openAllInboxes'),
    refreshMessages: recordAsync('refreshMessages'),
    startComposing: record('startComposing'),
    startReply: vi.fn((m: MailMessage, replyAll: boolean) => calls.push(`startReply ${m.id} ${replyAll}`)),
    startForward: vi.fn((m: MailMessage) => calls.push(`startForward ${m.id}`)),
    toggleStarred: recordAsync('toggleStarred'),
    archiveMessage: recordAsync('archiveMessage'),
    markAsSpam: recordAsync('markAsSpam'),
    deleteMessage: recordAsync('deleteMessage'),
    startAddInboxFlow: record('startAddInboxFlow'),
  }) as MenuStore
  const settings = reactive(defaultAccessibilitySettings())
  const preferences = reactive(defaultMailboxViewPreferences())
  const updater = reactive({
    status: 'idle',
    message: '',
    latestVersion: '',
    canInstall: false,
    canRestart: false,
    checkForUpdates: recordAsync('checkForUpdates'),
    downloadAndInstall: recordAsync('downloadAndInstall'),
    restartToApply: recordAsync('restartToApply'),
    ...options.updater,
  }) as RootUpdater
  const deps: MenuActionDeps = {
    store,
    settings,
    updateSetting: vi.fn((field, value) => {
      calls.push(`updateSetting ${JSON.stringify([field, value])}`)
      ;(settings as Record<string, unknown>)[field] = value
    }),
    updateAppearancePreference: record('updateAppearancePreference'),
    preferences,
    setStreamlinedMode: record('setStreamlinedMode'),
    setHideSidebarLabels: record('setHideSidebarLabels'),
    setCheckboxSize: record('setCheckboxSize'),
    announce: record('announce'),
    openSettingsTab: record('openSettingsTab'),
    sendComposerCommand: record('sendComposerCommand'),
    focusMainRegion: recordAsync('focusMainRegion'),
    nextTick: vi.fn(async () => {
      calls.push('nextTick')
    }),
    updater,
    takeWindowScreenshot: recordAsync('takeWindowScreenshot'),
    toggleRecordingFromMenu: recordAsync('toggleRecordingFromMenu'),
    openKeyboardHelp: record('openKeyboardHelp'),
    console: { warn: record('warn') },
  }
  return { calls, deps, store, settings, preferences, updater }
}

const target = '{"mailboxAccountId":"work"}'

describe('menu actions with a session, the composer open and a message selected', () => {
  it.each([
    ['app.open-settings', ['openSettingsTab ["account"]']],
    ['app.open-accessibility-settings', ['openSettingsTab ["accessibility"]']],
    ['app.open-appearance-settings', ['openSettingsTab ["appearance"]']],
    ['help.open-guide', ['openSettingsTab ["guide"]']],
    // The composer says that it opened; a second word would double it.
    ['file.new-message', ['startComposing']],
    ['file.add-inbox', ['startAddInboxFlow']],
    ['file.save-draft', ['sendComposerCommand ["save"]']],
    ['file.send-message', ['sendComposerCommand ["send"]']],
    ['file.close-composer', ['sendComposerCommand ["close"]']],
    ['file.refresh', ['announce ["Refreshing messages","polite"]', 'refreshMessages']],
    ['view.folder-inbox', ['announce ["Switching to inbox","polite"]', 'openFolder ["inbox"]', 'nextTick', 'focusMainRegion']],
    ['view.folder-sent', ['announce ["Switching to sent messages","polite"]', 'openFolder ["sent"]', 'nextTick', 'focusMainRegion']],
    ['view.folder-drafts', ['announce ["Switching to drafts","polite"]', 'openFolder ["drafts"]', 'nextTick', 'focusMainRegion']],
    ['view.folder-starred', ['announce ["Switching to starred messages","polite"]', 'openFolder ["starred"]', 'nextTick', 'focusMainRegion']],
    ['view.folder-all-inboxes', ['announce ["Switching to all inboxes","polite"]', 'openAllInboxes ["inbox"]', 'nextTick', 'focusMainRegion']],
    ['view.toggle-streamlined-mode', ['setStreamlinedMode [true]']],
    ['view.toggle-hide-sidebar-labels', ['setHideSidebarLabels [true]']],
    ['view.toggle-large-inbox-checkboxes', ['setCheckboxSize ["large"]']],
    ['tools.toggle-support-recording', ['toggleRecordingFromMenu']],
    ['tools.take-window-screenshot', ['takeWindowScreenshot [{"respectToggle":true,"announceDisabled":true}]']],
    ['message.reply', ['startReply m-1 false']],
    ['message.forward', ['startForward m-1']],
    ['message.toggle-star', [`toggleStarred ["m-1",${target}]`]],
    ['message.archive', [`archiveMessage ["m-1",${target}]`]],
    ['message.mark-spam', [`markAsSpam ["m-1",${target}]`]],
    ['message.delete', [`deleteMessage ["m-1",${target}]`]],
    ['accessibility.toggle-vel-mora', ['updateSetting ["velMora",true]']],
    ['accessibility.toggle-screen-reader-mode', ['updateSetting ["screenReaderMode",true]']],
    ['accessibility.toggle-read-messages-plain-text', ['updateSetting ["alwaysPreferPlainText",true]']],
    ['accessibility.toggle-new-compose-plain-text', ['updateSetting ["defaultComposeMode","formatting"]']],
    ['accessibility.toggle-high-contrast', ['updateSetting ["highContrast",true]']],
    ['accessibility.toggle-reduce-motion', ['updateSetting ["reduceMotion",true]']],
    ['accessibility.toggle-readable-font', ['updateSetting ["readableFont",true]']],
    ['accessibility.toggle-text-spacing', ['updateSetting ["textSpacing",true]']],
    ['accessibility.toggle-sound-effects', ['updateSetting ["soundEnabled",false]']],
    ['accessibility.toggle-auto-dark-mode', ['updateSetting ["autoDarkMode",true]']],
    ['accessibility.toggle-larger-controls', ['updateAppearancePreference ["largerControls",true]']],
    ['accessibility.toggle-stronger-borders', ['updateAppearancePreference ["strongerBorders",true]']],
    ['accessibility.toggle-reduce-transparency', ['updateAppearancePreference ["reduceTransparency",true]']],
    ['appearance.set-light', ['updateSetting ["appearanceMode","light"]']],
    ['appearance.set-warm', ['updateSetting ["appearanceMode","warm"]']],
    ['appearance.set-dark', ['updateSetting ["appearanceMode","dark"]']],
    ['help.show-keyboard-shortcuts', ['openKeyboardHelp']],
    ['app.check-for-updates', ['checkForUpdates']],
    ['edit.copy', []],
    ['message.unknown', []],
  ])('%s', async (action, expected) => {
    const { calls, deps } = setUp({ composing: true, current: message({ mailbox_account_id: 'work' }) })
    await handleMenuAction(action, deps)
    expect(calls).toEqual(expected)
  })

  it('turns the toggles back the other way', async () => {
    const { calls, deps, settings, preferences } = setUp()
    settings.defaultComposeMode = 'formatting'
    settings.appearance.largerControls = true
    preferences.streamlinedMode = true
    preferences.checkboxSize = 'large'
    for (const action of [
      'accessibility.toggle-new-compose-plain-text',
      'accessibility.toggle-larger-controls',
      'view.toggle-streamlined-mode',
      'view.toggle-large-inbox-checkboxes',
    ]) {
      await handleMenuAction(action, deps)
    }
    expect(calls).toEqual([
      'updateSetting ["defaultComposeMode","plainText"]',
      'updateAppearancePreference ["largerControls",false]',
      'setStreamlinedMode [false]',
      'setCheckboxSize ["small"]',
    ])
  })

  it('gives a message without an inbox a null mailboxAccountId', async () => {
    const { calls, deps } = setUp({ current: message() })
    await handleMenuAction('message.archive', deps)
    expect(calls).toEqual(['archiveMessage ["m-1",{"mailboxAccountId":null}]'])
  })
})

describe('menu guards', () => {
  const info = (text: string) => [`showStatus ${JSON.stringify([text, 'info'])}`]

  it.each([
    ['app.open-settings', 'Connect an inbox before opening Settings.'],
    ['app.open-accessibility-settings', 'Connect an inbox before opening Accessibility Settings.'],
    ['app.open-appearance-settings', 'Connect an inbox before opening Appearance Settings.'],
    ['file.new-message', 'Connect an inbox before composing a message.'],
    ['file.refresh', 'Connect an inbox before refreshing messages.'],
    ['view.folder-inbox', 'Connect an inbox before opening inbox.'],
    ['view.folder-sent', 'Connect an inbox before opening sent.'],
    ['view.folder-drafts', 'Connect an inbox before opening drafts.'],
    ['view.folder-starred', 'Connect an inbox before opening starred.'],
    ['view.folder-all-inboxes', 'Connect an inbox before opening All Inboxes.'],
    ['help.open-guide', 'Connect an inbox before opening the Corvella guide.'],
  ])('without a session %s only says "%s"', async (action, text) => {
    const { calls, deps } = setUp({ session: false })
    await handleMenuAction(action, deps)
    expect(calls).toEqual(info(text))
  })

  it.each(['file.save-draft', 'file.send-message', 'file.close-composer'])(
    '%s with the composer closed asks for a new message first',
    async (action) => {
      const { calls, deps } = setUp({ composing: false })
      await handleMenuAction(action, deps)
      expect(calls).toEqual(info('Open a new message first to use composer actions.'))
    },
  )

  it.each(['message.reply', 'message.reply-all', 'message.forward', 'message.toggle-star', 'message.archive', 'message.mark-spam', 'message.delete'])(
    '%s without a selected message asks for one',
    async (action) => {
      const { calls, deps } = setUp({ current: null })
      await handleMenuAction(action, deps)
      expect(calls).toEqual(info('Select a message first.'))
    },
  )

  it('All Inboxes with one inbox says more are needed', async () => {
    const { calls, deps } = setUp({ inboxes: 1 })
    await handleMenuAction('view.folder-all-inboxes', deps)
    expect(calls).toEqual(info('Connect more than one inbox to use All Inboxes.'))
  })

  it.each([
    'file.add-inbox',
    'accessibility.toggle-high-contrast',
    'appearance.set-warm',
    'help.show-keyboard-shortcuts',
    'tools.take-window-screenshot',
  ])('%s needs no session', async (action) => {
    const { calls, deps } = setUp({ session: false })
    await handleMenuAction(action, deps)
    expect(calls).toHaveLength(1)
    expect(calls[0]).not.toMatch(/^showStatus/)
  })

  it('a folder move that fails is a console warning, without focus moving', async () => {
    const { calls, deps, store } = setUp()
    const failure = new Error('offline')
    store.openFolder = vi.fn(async () => {
      throw failure
    })
    await handleMenuAction('view.folder-sent', deps)
    expect(calls).toEqual(['announce ["Switching to sent messages","polite"]', 'warn ["[Corvella] Failed to open sent from the menu:",{}]'])
    expect(deps.console.warn).toHaveBeenCalledWith('[Corvella] Failed to open sent from the menu:', failure)
  })

  it('All Inboxes failing is its own console warning', async () => {
    const { deps, store } = setUp()
    const failure = new Error('offline')
    store.openAllInboxes = vi.fn(async () => {
      throw failure
    })
    await handleMenuAction('view.folder-all-inboxes', deps)
    expect(deps.console.warn).toHaveBeenCalledWith('[Corvella] Failed to open all inboxes from the menu:', failure)
    expect(deps.focusMainRegion).not.toHaveBeenCalled()
  })
})

describe('Reply All', () => {
  it.each([
    ['one recipient, no cc', 'me@example.com', '', false],
    ['a quoted display name with a comma', '"Doe, Jane" <jane@x>', '', false],
    ['two in to', 'me@example.com, bob@example.com', '', true],
    ['one in to and one in cc', 'me@example.com', 'bob@example.com', true],
    ['a quoted comma name and one more', '"Doe, Jane" <jane@x>', '"Roe, Rick" <rick@x>', true],
    ['empty parts only', ' , ', ',', false],
  ])('%s (to %s, cc %s) → several %s', (_name, to, cc, several) => {
    expect(hasMultipleRecipients({ to, cc })).toBe(several)
  })

  it('refuses a single recipient with an info status and replies to all otherwise', async () => {
    const single = setUp({ current: message({ to: '"Doe, Jane" <jane@x>' }) })
    await handleMenuAction('message.reply-all', single.deps)
    expect(single.calls).toEqual([
      'showStatus ["Reply All is only available when a message has multiple recipients.","info"]',
    ])

    const many = setUp({ current: message({ to: 'me@example.com', cc: '"Doe, Jane" <jane@x>' }) })
    await handleMenuAction('message.reply-all', many.deps)
    expect(many.calls).toEqual(['startReply m-1 true'])
  })
})

describe('appearance from the menu', () => {
  it('set-dark turns automatic dark mode off first, then sets the look', async () => {
    const { calls, deps, settings } = setUp()
    settings.autoDarkMode = true
    settings.appearanceMode = 'light'
    await handleMenuAction('appearance.set-dark', deps)
    expect(calls).toEqual(['updateSetting ["autoDarkMode",false]', 'updateSetting ["appearanceMode","dark"]'])
  })
})

describe('update check from the menu', () => {
  function checking(status: RootUpdater['status'], text: string, session = true) {
    const set = setUp({ session })
    set.updater.checkForUpdates = vi.fn(async () => {
      Object.assign(set.updater, { status, message: text })
      return null
    })
    return set
  }

  it.each([
    ['available', 'polite', 'success', true],
    ['ready-to-restart', 'polite', 'info', true],
    ['up-to-date', 'polite', 'info', false],
    ['error', 'assertive', 'error', false],
  ] as const)('%s: announced %s, shown as %s, settings opened %s', async (status, politeness, tone, opens) => {
    const { calls, deps } = checking(status, 'Update text.')
    await handleMenuAction('app.check-for-updates', deps)
    expect(calls).toEqual([
      `announce ["Update text.","${politeness}"]`,
      `showStatus ["Update text.","${tone}"]`,
      ...(opens ? ['openSettingsTab ["account"]'] : []),
    ])
  })

  it('without a session it only announces', async () => {
    const { calls, deps } = checking('available', 'Corvella 2.0 is available.', false)
    await handleMenuAction('app.check-for-updates', deps)
    expect(calls).toEqual(['announce ["Corvella 2.0 is available.","polite"]'])
  })

  it('says nothing when the updater has no message', async () => {
    const { calls, deps } = setUp()
    await handleMenuAction('app.check-for-updates', deps)
    expect(calls).toEqual(['checkForUpdates'])
  })
})

describe('menu state', () => {
  it('has exactly the keys the shell requires, read from settings and view preferences', () => {
    const settings = defaultAccessibilitySettings()
    settings.defaultComposeMode = 'formatting'
    settings.appearance.strongerBorders = true
    settings.appearanceMode = 'warm'
    const preferences = { ...defaultMailboxViewPreferences(), checkboxSize: 'large' as const, hideSidebarLabels: true }
    const state = desktopMenuState(settings, preferences)
    expect(Object.keys(state).sort()).toEqual(
      [
        'velMora', 'screenReaderMode', 'alwaysPreferPlainText', 'defaultComposePlainText', 'autoDarkMode',
        'highContrast', 'reduceMotion', 'readableFont', 'textSpacing', 'soundEnabled', 'largerControls',
        'strongerBorders', 'reduceTransparency', 'streamlinedMode', 'hideSidebarLabels', 'largeInboxCheckboxes',
        'appearanceMode', 'windowScreenshotShortcutEnabled', 'windowScreenshotShortcut',
      ].sort(),
    )
    expect(state).toMatchObject({
      defaultComposePlainText: false,
      strongerBorders: true,
      appearanceMode: 'warm',
      largeInboxCheckboxes: true,
      hideSidebarLabels: true,
      soundEnabled: true,
      windowScreenshotShortcut: 'Alt + Shift + S',
    })
  })
})

describe('desktop menu link', () => {
  let warn: Mock<(...args: unknown[]) => void>
  beforeEach(() => {
    warn = vi.fn()
  })
  afterEach(() => vi.restoreAllMocks())

  function link() {
    const settings = reactive(defaultAccessibilitySettings())
    const preferences = reactive(defaultMailboxViewPreferences())
    const sent: DesktopMenuState[] = []
    let handler: ((event: { payload: unknown }) => void) | null = null
    const unlisten = vi.fn()
    const handle = vi.fn()
    const stop = attachDesktopMenu({
      addEventListener: async <T,>(event: string, listener: (event: { payload: T }) => void) => {
        expect(event).toBe('corvella:menu-action')
        handler = listener as (event: { payload: unknown }) => void
        return unlisten
      },
      invokeCommand: vi.fn(async (command: string, args: Record<string, unknown>) => {
        expect(command).toBe('sync_desktop_app_menu')
        sent.push(structuredClone(args.state as DesktopMenuState))
      }),
      state: () => desktopMenuState(settings, preferences),
      handle,
      console: { warn },
    })
    return { settings, preferences, sent, emit: (payload: unknown) => handler?.({ payload }), unlisten, handle, stop }
  }

  it('sends the whole state at once and again after every change of a menu-shown setting', async () => {
    const { settings, preferences, sent, stop } = link()
    expect(sent).toHaveLength(1)
    expect(sent[0]).toEqual(desktopMenuState(defaultAccessibilitySettings(), defaultMailboxViewPreferences()))

    const changes: Array<[string, () => void]> = [
      ['velMora', () => (settings.velMora = true)],
      ['screenReaderMode', () => (settings.screenReaderMode = true)],
      ['alwaysPreferPlainText', () => (settings.alwaysPreferPlainText = true)],
      ['defaultComposePlainText', () => (settings.defaultComposeMode = 'formatting')],
      ['autoDarkMode', () => (settings.autoDarkMode = true)],
      ['highContrast', () => (settings.highContrast = true)],
      ['reduceMotion', () => (settings.reduceMotion = true)],
      ['readableFont', () => (settings.readableFont = true)],
      ['textSpacing', () => (settings.textSpacing = true)],
      ['soundEnabled', () => (settings.soundEnabled = false)],
      ['largerControls', () => (settings.appearance.largerControls = true)],
      ['strongerBorders', () => (settings.appearance.strongerBorders = true)],
      ['reduceTransparency', () => (settings.appearance.reduceTransparency = true)],
      ['streamlinedMode', () => (preferences.streamlinedMode = true)],
      ['hideSidebarLabels', () => (preferences.hideSidebarLabels = true)],
      ['largeInboxCheckboxes', () => (preferences.checkboxSize = 'large')],
      ['appearanceMode', () => (settings.appearanceMode = 'warm')],
      ['windowScreenshotShortcutEnabled', () => (settings.windowScreenshotShortcutEnabled = true)],
      ['windowScreenshotShortcut', () => (settings.windowScreenshotShortcut = 'Alt + Shift + P')],
      // A whole new appearance record, as the reset writes it, still counts.
      ['reduceTransparency', () => (settings.appearance = { ...settings.appearance, reduceTransparency: false })],
    ]
    for (const [field, change] of changes) {
      const before = sent.length
      change()
      await nextTick()
      expect(sent.length, field).toBe(before + 1)
      expect(sent.at(-1), field).toEqual(desktopMenuState(settings, preferences))
    }
    stop()
    settings.velMora = false
    await nextTick()
    expect(sent).toHaveLength(changes.length + 1)
  })

  it('a setting the menu does not show sends nothing', async () => {
    const { settings, sent, stop } = link()
    settings.fontSize = 'large'
    settings.speechRate = 'fast'
    await nextTick()
    expect(sent).toHaveLength(1)
    stop()
  })

  it('runs text actions of the menu event and ignores other payloads', async () => {
    const { emit, handle, stop, unlisten } = link()
    await Promise.resolve()
    emit({ action: 'file.refresh' })
    emit({ action: 42 })
    emit(null)
    emit('file.refresh')
    expect(handle.mock.calls).toEqual([['file.refresh']])
    stop()
    expect(unlisten).toHaveBeenCalledTimes(1)
  })

  it('warns when it cannot listen or sync, and stops a listener that arrives after the stop', async () => {
    const listenFailure = new Error('no bridge')
    const syncFailure = new Error('App menu is not available.')
    const stopLate = vi.fn()
    let arrive: (stop: () => void) => void = () => undefined
    const first = attachDesktopMenu({
      addEventListener: () => Promise.reject(listenFailure),
      invokeCommand: () => Promise.reject(syncFailure),
      state: () => desktopMenuState(defaultAccessibilitySettings(), defaultMailboxViewPreferences()),
      handle: vi.fn(),
      console: { warn },
    })
    await vi.waitFor(() => expect(warn).toHaveBeenCalledTimes(2))
    expect(warn).toHaveBeenCalledWith('[Corvella] Failed to attach the desktop menu listener:', listenFailure)
    expect(warn).toHaveBeenCalledWith('[Corvella] Failed to sync the desktop menu state:', syncFailure)
    first()

    const second = attachDesktopMenu({
      addEventListener: () => new Promise((resolve) => (arrive = resolve)),
      invokeCommand: async () => null,
      state: () => desktopMenuState(defaultAccessibilitySettings(), defaultMailboxViewPreferences()),
      handle: vi.fn(),
      console: { warn },
    })
    second()
    arrive(stopLate)
    await Promise.resolve()
    expect(stopLate).toHaveBeenCalledTimes(1)
  })
})
