import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, reactive } from 'vue'
import { mount } from '@vue/test-utils'
import { defaultAccessibilitySettings } from '~/accessibility/settingsModel'
import { defaultMailboxViewPreferences } from '~/mailbox/viewPreferences'
import type { InboxAccount } from '~/mail/records'
import { buildClientProfileReport, useClientProfileSync, type ProfileSyncDeps } from './clientProfileSync'

const SECOND = 1_000
const MINUTE = 60 * SECOND
const HOUR = 60 * MINUTE

const inbox = (email: string, provider = 'gmail'): InboxAccount => ({
  id: `${provider}:${email}`,
  userEmail: email,
  provider,
  addedAt: '',
  lastUsedAt: '',
  displayOrder: 0,
})

function setup(options: { reply?: { status: number; text: string }; mailToken?: string | null; product?: string | null } = {}) {
  const store = reactive({
    isAuthenticated: true,
    userEmail: 'ann@example.org',
    accounts: [inbox('ann@example.org')],
    activeAccountId: 'gmail:ann@example.org',
    mailboxScope: 'account',
    currentFolder: 'inbox',
    provider: 'gmail',
    corvellaAccount: options.product === null ? null : ({ token: options.product ?? 'product-token', sessionId: 's', expiresAt: '', account: {} } as never),
    defaultMailboxId: null as string | null,
    defaultSendFromMailboxId: null as string | null,
    showSidebar: true,
    revokeLocalCorvellaAccountSessionFromServer: vi.fn(async () => {}),
  })
  const reply = { ...(options.reply ?? { status: 200, text: '{"saved":true}' }) }
  const fetch = vi.fn<ProfileSyncDeps['fetch']>(async () => ({
    ok: reply.status < 300,
    status: reply.status,
    text: async () => reply.text,
  }))
  const deps: ProfileSyncDeps = {
    store,
    settings: reactive(defaultAccessibilitySettings()),
    viewPreferences: reactive(defaultMailboxViewPreferences()),
    mailToken: () => (options.mailToken === undefined ? 'mail-token' : options.mailToken),
    baseUrl: () => 'http://127.0.0.1:8009/api',
    fetch,
    languages: () => ({ locale: 'en-IE', languages: ['en-IE', 'en', 'ga', 'fr', 'de', 'es', 'it'] }),
    timeZone: () => 'Europe/Dublin',
  }
  const root = mount(
    defineComponent({
      setup() {
        useClientProfileSync(deps)
        return () => h('div')
      },
    }),
  )
  const sent = () => fetch.mock.calls.map(([, init]) => JSON.parse(String(init.body)))
  return { store, deps, fetch, reply, root, sent }
}

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

describe('the report', () => {
  it('carries every part in its order, to the profile path with the product account bearer', async () => {
    const { fetch, deps } = setup()
    deps.settings.appearanceMode = 'dark'
    await vi.advanceTimersByTimeAsync(2_500)
    expect(fetch).toHaveBeenCalledTimes(1)
    const [url, init] = fetch.mock.calls[0]!
    expect(url).toBe('http://127.0.0.1:8009/api/client-sync/profile')
    expect(init.method).toBe('POST')
    expect(init.headers).toEqual({ 'Content-Type': 'application/json', Authorization: 'Bearer product-token' })
    const settings = deps.settings
    const expected = {
      platform: 'desktop',
      provider: 'gmail',
      appVersion: 'desktop',
      demographics: { locale: 'en-IE', timezone: 'Europe/Dublin', languages: ['en-IE', 'en', 'ga', 'fr', 'de', 'es'] },
      location: { timezone: 'Europe/Dublin' },
      client: { runtime: 'velun', streamlinedMode: false, hideSidebarLabels: false, checkboxSize: 'small' },
      mail: {
        mailboxCount: 1,
        activeMailboxes: [{ email: 'ann@example.org', provider: 'gmail' }],
        activeAccountId: 'gmail:ann@example.org',
        mailboxScope: 'account',
        defaultMailboxId: null,
        defaultSendFromMailboxId: null,
      },
      settings: {
        velMora: false,
        screenReaderMode: settings.screenReaderMode,
        reduceMotion: settings.reduceMotion,
        appearanceMode: 'dark',
        darkMode: true,
        highContrast: settings.highContrast,
        fontSize: settings.fontSize,
        readableFont: settings.readableFont,
        soundEnabled: settings.soundEnabled,
        textSpacing: settings.textSpacing,
        readingWidth: settings.readingWidth,
        alwaysPreferPlainText: settings.alwaysPreferPlainText,
        defaultComposeMode: settings.defaultComposeMode,
        sidebarFolders: settings.sidebarFolders,
        sidebarFolderOrder: settings.sidebarFolderOrder,
        appearancePaletteKeys: Object.keys(settings.appearance.palettes),
      },
      extra: { showSidebar: true, currentFolder: 'inbox' },
    }
    expect(init.body).toBe(JSON.stringify(expected))
  })

  it('without any inbox holds none, and without a provider says unknown', () => {
    const { deps } = setup()
    Object.assign(deps.store, { accounts: [], provider: '' })
    const report = buildClientProfileReport(deps)
    expect(report.mail.mailboxCount).toBe(0)
    expect(report.mail.activeMailboxes).toEqual([])
    expect(report.provider).toBe('unknown')
  })

  it.each([
    ['the product account token first', 'product', 'mail', 'Bearer product'],
    ['the mail token without a product account session', null, 'mail', 'Bearer mail'],
    ['nothing without either', null, null, null],
  ])('%s', async (_name, product, mailToken, bearer) => {
    const { fetch } = setup({ product, mailToken })
    await vi.advanceTimersByTimeAsync(2_500)
    expect(fetch.mock.calls.map(([, init]) => (init.headers as Record<string, string>).Authorization)).toEqual(bearer ? [bearer] : [])
  })
})

describe('when it is sent', () => {
  it('two changes a second apart send one report, 2.5 s after the second', async () => {
    const { fetch, store } = setup()
    await vi.advanceTimersByTimeAsync(2_500)
    await vi.advanceTimersByTimeAsync(2 * MINUTE)
    fetch.mockClear()
    store.currentFolder = 'sent'
    await vi.advanceTimersByTimeAsync(SECOND)
    store.currentFolder = 'drafts'
    await vi.advanceTimersByTimeAsync(2_499)
    expect(fetch).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(1)
    expect(fetch).toHaveBeenCalledTimes(1)
  })

  it('a change 30 s after a send is dropped; the next trigger after 90 s sends the profile as it stands', async () => {
    const { store, sent } = setup()
    await vi.advanceTimersByTimeAsync(2_500)
    await vi.advanceTimersByTimeAsync(27_500)
    store.currentFolder = 'sent'
    await vi.advanceTimersByTimeAsync(2 * MINUTE)
    expect(sent()).toHaveLength(1)
    store.mailboxScope = 'all'
    await vi.advanceTimersByTimeAsync(2_500)
    expect(sent().map((r) => [r.mail.mailboxScope, r.extra.currentFolder])).toEqual([
      ['account', 'inbox'],
      ['all', 'sent'],
    ])
  })

  it('an unchanged profile goes again with the hourly timer, but not with a trigger 10 minutes after the send', async () => {
    const { store, fetch } = setup()
    await vi.advanceTimersByTimeAsync(2_500)
    await vi.advanceTimersByTimeAsync(10 * MINUTE - 2_500)
    store.currentFolder = 'sent'
    store.currentFolder = 'inbox'
    await vi.advanceTimersByTimeAsync(2_500)
    expect(fetch).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(50 * MINUTE - 2_500)
    expect(fetch).toHaveBeenCalledTimes(2)
  })

  it('nothing is scheduled or sent without a mailbox session, and unmounting ends both timers', async () => {
    const { store, fetch, root } = setup()
    store.isAuthenticated = false
    await vi.advanceTimersByTimeAsync(2 * HOUR)
    expect(fetch).not.toHaveBeenCalled()
    store.isAuthenticated = true
    await vi.advanceTimersByTimeAsync(SECOND)
    root.unmount()
    await vi.advanceTimersByTimeAsync(2 * HOUR)
    expect(fetch).not.toHaveBeenCalled()
  })
})

describe('refusals', () => {
  it.each([
    ['a 401 saying to sign in again, in capitals', { status: 401, text: '{"detail":"Local DATA must be cleared; SIGN IN AGAIN TO CONTINUE."}' }, 1],
    ['a 401 saying the account was deleted', { status: 401, text: '{"detail":"This Corvella account was deleted from the admin dashboard."}' }, 1],
    ['a 401 with another text', { status: 401, text: '{"detail":"Not authenticated."}' }, 0],
    ['a 503 with a revocation phrase', { status: 503, text: 'sign in again to continue' }, 0],
  ])('%s', async (_name, reply, revoked) => {
    const { store, fetch } = setup({ reply })
    await vi.advanceTimersByTimeAsync(2_500)
    expect(store.revokeLocalCorvellaAccountSessionFromServer).toHaveBeenCalledTimes(revoked)
    // The last send is forgotten: the next trigger sends again at once.
    store.currentFolder = 'sent'
    await vi.advanceTimersByTimeAsync(2_500)
    expect(fetch).toHaveBeenCalledTimes(2)
  })

  it('a back end that cannot be reached is tried again at the next trigger', async () => {
    const { store, fetch } = setup()
    fetch.mockRejectedValueOnce(new TypeError('Load failed'))
    await vi.advanceTimersByTimeAsync(2_500)
    store.currentFolder = 'sent'
    await vi.advanceTimersByTimeAsync(2_500)
    expect(fetch).toHaveBeenCalledTimes(2)
  })
})
