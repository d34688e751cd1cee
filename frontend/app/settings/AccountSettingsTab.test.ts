// @vitest-environment jsdom
import { enableAutoUnmount, flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { announceToScreenReader } from '~/accessibility/announcer'
import { confirmAction } from '~/accessibility/dialogService'
import type { ProductAccountSession } from '~/mail/credentials'
import { useEmailStore } from '~/mail/emailStore'
import { mailCache } from '~/mail/mailCache'
import type { InboxAccount } from '~/mail/records'
import AccountSettingsTab from './AccountSettingsTab.vue'
import { emailFormValid, passwordFormValid } from './accountSettings'
import { useDesktopMailPreferences } from './desktopMailPreferences'
import { requestDesktopNotificationPermission } from './desktopNotifications'

vi.mock('~/accessibility/announcer', () => ({ announceToScreenReader: vi.fn(), announceInLiveRegions: vi.fn() }))
vi.mock('~/accessibility/dialogService', () => ({ confirmAction: vi.fn(async () => true) }))
vi.mock('./desktopNotifications', async (importOriginal) => ({
  ...(await importOriginal<typeof import('./desktopNotifications')>()),
  requestDesktopNotificationPermission: vi.fn(async () => true),
}))

const confirm = vi.mocked(confirmAction)
const announce = vi.mocked(announceToScreenReader)
const permission = vi.mocked(requestDesktopNotificationPermission)
const originalRects = Element.prototype.getClientRects

const inbox = (n: number): InboxAccount => ({
  id: `gmail:user${n}@example.org`, userEmail: `user${n}@example.org`, provider: n === 2 ? 'outlook_graph' : 'gmail', sessionId: `s${n}`,
  addedAt: '', lastUsedAt: '', displayOrder: n,
})
const SESSION: ProductAccountSession = { token: 'acct', sessionId: 'x', expiresAt: '', account: { email: 'me@example.org' } }

function setUp(count: number, props: { accountLoading?: boolean } = {}) {
  const store = useEmailStore()
  store.accounts = Array.from({ length: count }, (_, i) => inbox(i + 1))
  store.activeAccountId = store.accounts[0]?.id ?? null
  store.isAuthenticated = true
  store.corvellaAccount = SESSION
  const wrapper = mount(AccountSettingsTab, {
    attachTo: document.body,
    props,
    global: { stubs: { CalendarConnectionPanel: true, SidebarNavigationSettings: true, AppUpdateCard: true } },
  })
  return { store, wrapper }
}

const active = () => document.activeElement as HTMLElement | null
// By the text it shows, after any icon before it.
const button = (text: string) => [...document.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent?.trim().endsWith(text))!
const control = (value: string) => document.querySelector<HTMLButtonElement>(`[data-mailbox-control="${value}"]`)!

enableAutoUnmount(afterEach)
beforeEach(() => {
  setActivePinia(createPinia())
  Element.prototype.getClientRects = () => [new DOMRect(0, 0, 10, 10)] as unknown as DOMRectList
  confirm.mockReset().mockResolvedValue(true)
  announce.mockClear()
  const preferences = useDesktopMailPreferences()
  preferences.setAutoRefresh(true)
  preferences.setRefreshInterval(10)
  preferences.setDesktopNotifications(false)
})
afterEach(() => {
  Element.prototype.getClientRects = originalRects
  vi.restoreAllMocks()
  document.body.innerHTML = ''
})

async function openEmailForm(): Promise<void> {
  document.querySelector<HTMLElement>('.corvella-account-summary')!.click()
  await flushPromises()
  button('Change email').click()
  await flushPromises()
}

async function fillAndSaveEmail(address: string, password: string): Promise<void> {
  for (const [id, text] of [['corvella-associated-email', address], ['corvella-email-password', password]]) {
    const field = document.getElementById(id!) as HTMLInputElement
    field.value = text!
    field.dispatchEvent(new Event('input'))
  }
  await flushPromises()
  button('Save email').click()
  await flushPromises()
}

describe('account forms', () => {
  it.each([
    [{ newEmail: 'new@example.org', password: 'pw' }, true],
    [{ newEmail: '  ME@Example.org ', password: 'pw' }, false],
    [{ newEmail: 'no-at-sign', password: 'pw' }, false],
    [{ newEmail: 'new@example.org', password: '' }, false],
    [{ newEmail: '   ', password: 'pw' }, false],
  ])('e-mail form %o valid: %s', (form, valid) => {
    expect(emailFormValid(form, 'me@example.org')).toBe(valid)
  })

  it.each([
    [{ current: 'old', next: '12345678', confirm: '12345678' }, true],
    [{ current: 'old', next: '1234567', confirm: '1234567' }, false],
    [{ current: 'old', next: 'Password1', confirm: 'password1' }, false],
    [{ current: '', next: '12345678', confirm: '12345678' }, false],
  ])('password form %o valid: %s', (form, valid) => {
    expect(passwordFormValid(form)).toBe(valid)
  })

  it('enables saving only for a valid form, and one form open closes and resets the other', async () => {
    setUp(1)
    document.querySelector<HTMLElement>('.corvella-account-summary')!.click()
    await flushPromises()
    button('Change email').click()
    await flushPromises()
    expect(active()?.id).toBe('corvella-associated-email')
    const email = document.getElementById('corvella-associated-email') as HTMLInputElement
    const password = document.getElementById('corvella-email-password') as HTMLInputElement
    expect(email.value).toBe('me@example.org')
    const type = async (field: HTMLInputElement, text: string) => {
      field.value = text
      field.dispatchEvent(new Event('input'))
      await flushPromises()
    }
    await type(password, 'secret')
    expect(button('Save email').disabled).toBe(true)
    await type(email, 'new@example.org')
    expect(button('Save email').disabled).toBe(false)

    button('Change password').click()
    await flushPromises()
    expect(document.getElementById('corvella-email-change-panel')).toBeNull()
    button('Cancel').click()
    await flushPromises()
    button('Change email').click()
    await flushPromises()
    expect((document.getElementById('corvella-associated-email') as HTMLInputElement).value).toBe('me@example.org')
    expect((document.getElementById('corvella-email-password') as HTMLInputElement).value).toBe('')
  })

  it.each([
    ['succeeds', false, null],
    ['fails', true, new Error('HTTP 400: wrong password')],
  ])('saving an address that %s: the form stays open %s', async (_name, staysOpen, failure) => {
    const { store } = setUp(1)
    const update = vi.spyOn(store, 'updateCorvellaAssociatedEmail').mockImplementation(async () => {
      if (failure) throw failure
    })
    await openEmailForm()
    await fillAndSaveEmail(' new@example.org ', 'secret')
    expect(update).toHaveBeenCalledWith({ newEmail: 'new@example.org', password: 'secret' })
    expect(document.getElementById('corvella-email-change-panel') !== null).toBe(staysOpen)
    if (staysOpen) expect((document.getElementById('corvella-email-password') as HTMLInputElement).value).toBe('secret')
  })

  it('saving with no account session to be had says so, changes nothing and keeps the form', async () => {
    const { store } = setUp(1)
    const update = vi.spyOn(store, 'updateCorvellaAssociatedEmail')
    const status = vi.spyOn(store, 'showStatus')
    vi.spyOn(store, 'loginCorvellaAccountWithSso').mockRejectedValue(new Error('HTTP 503: unreachable'))
    await openEmailForm()
    store.corvellaAccount = null
    await flushPromises()
    await fillAndSaveEmail('new@example.org', 'secret')
    expect(update).not.toHaveBeenCalled()
    expect(status).toHaveBeenCalledWith('Your Corvella account could not be reached, so nothing was changed. Try again in a moment.', 'error')
    expect((document.getElementById('corvella-email-password') as HTMLInputElement).value).toBe('secret')
  })

  it('says it is loading the account while the session loads', () => {
    setUp(1, { accountLoading: true })
    expect(document.querySelector('.corvella-account-loading')!.textContent!.trim()).toBe('Loading Corvella account…')
  })
})

describe('connected inboxes', () => {
  it.each([
    // inboxes, which one moves, direction, new order, the control that keeps focus
    [3, 1, 'down', [2, 1, 3], 'move-down:gmail:user1@example.org'],
    [2, 1, 'down', [2, 1], 'move-up:gmail:user1@example.org'],
    [3, 3, 'up', [1, 3, 2], 'move-up:gmail:user3@example.org'],
    [2, 2, 'up', [2, 1], 'move-down:gmail:user2@example.org'],
  ])('of %s, moving inbox %s %s orders them %o and keeps focus on %s', async (count, which, direction, order, focused) => {
    const { store } = setUp(count)
    const moving = inbox(which)
    control(`move-${direction}:${moving.id}`).click()
    await flushPromises()
    expect(store.accounts.map((account) => account.userEmail)).toEqual(order.map((n) => `user${n}@example.org`))
    expect(active()?.getAttribute('data-mailbox-control')).toBe(focused)
    const position = order.indexOf(which) + 1
    const status = `${moving.userEmail} moved to position ${position} of ${count}.`
    expect(document.getElementById('mailbox-order-status')!.textContent!.trim()).toBe(status)
    expect(announce).toHaveBeenCalledWith(status, 'polite')
    expect(document.querySelectorAll('.connected-inbox-copy')[0]!.textContent!.trim()).toBe('Position 1 of ' + count)
  })

  it.each([
    ['the active inbox, confirmed', 1, true, 'Corvella will disconnect the current inbox and switch away if another inbox is available.'],
    ['another inbox, confirmed', 2, true, 'Corvella will disconnect user2@example.org.'],
    ['another inbox, kept', 2, false, 'Corvella will disconnect user2@example.org.'],
  ])('removing %s', async (_name, which, confirmed, description) => {
    const { store } = setUp(3)
    confirm.mockResolvedValue(confirmed)
    const removed = vi.spyOn(store, 'removeAccount').mockImplementation(async (id: string) => {
      store.accounts = store.accounts.filter((account) => account.id !== id)
    })
    document.querySelector<HTMLElement>(`[data-nav="remove:${inbox(which).id}"]`)!.click()
    await flushPromises()
    expect(confirm).toHaveBeenCalledWith({
      title: 'Remove this inbox?', description, confirmLabel: 'Remove inbox', cancelLabel: 'Keep inbox', priority: 'danger',
    })
    expect(removed).toHaveBeenCalledTimes(confirmed ? 1 : 0)
    // Focus does not fall out of the panel with the removed card: the next card takes it.
    if (confirmed) expect(active()?.getAttribute('data-nav')).toBe(`remove:${inbox(which + 1).id}`)
  })

  it('with one inbox: no moving, removing or sender choice, and All Inboxes still offered', () => {
    setUp(1)
    expect(document.querySelector('[data-mailbox-control]')).toBeNull()
    expect(document.querySelector('[data-nav^="remove:"]')).toBeNull()
    expect(document.getElementById('default-send-from-select')).toBeNull()
    const options = [...document.querySelectorAll('#default-mailbox-select option')].map((option) => option.textContent!.trim())
    expect(options).toEqual(['All Inboxes', 'user1@example.org'])
  })

  it.each([
    ['__all_inboxes__', 'Default mailbox set to All Inboxes.'],
    ['gmail:user2@example.org', 'Default mailbox set to user2@example.org.'],
  ])('choosing %s as default mailbox says %s', async (choice, expected) => {
    const { store } = setUp(2)
    const select = document.getElementById('default-mailbox-select') as HTMLSelectElement
    select.focus()
    select.value = choice
    select.dispatchEvent(new Event('change'))
    await flushPromises()
    expect(store.defaultMailboxId).toBe(choice)
    expect(document.getElementById('mailbox-order-status')!.textContent!.trim()).toBe(expected)
    // The arrow keys change a closed select: it keeps focus.
    expect(active()).toBe(select)
  })

  it('Add Another Inbox opens the add-inbox view and closes the panel', async () => {
    const { store, wrapper } = setUp(1)
    button('Add Another Inbox').click()
    await flushPromises()
    expect(store.showAddInboxModal).toBe(true)
    expect(wrapper.emitted('closePanel')).toHaveLength(1)
  })
})

describe('email preferences and account actions', () => {
  it.each([
    [1, 'Auto-refresh messages every 1 minute'],
    [5, 'Auto-refresh messages every 5 minutes'],
    [10, 'Auto-refresh messages every 10 minutes'],
  ])('refreshing every %s minutes names the switch %s', async (minutes, label) => {
    useDesktopMailPreferences().setRefreshInterval(minutes)
    setUp(1)
    await flushPromises()
    expect(document.querySelector('[data-nav="auto-refresh"]')!.getAttribute('aria-label')).toBe(label)
  })

  it.each([
    ['refused', false, 'false', ['Desktop notifications remain off until Corvella is allowed in your system notification settings.', 'warning']],
    ['granted', true, 'true', ['Desktop notifications enabled', 'success']],
  ])('turning notifications on when the system has %s them', async (_name, allowed, checked, status) => {
    const { store } = setUp(1)
    permission.mockResolvedValueOnce(allowed)
    const shown = vi.spyOn(store, 'showStatus')
    const toggle = document.querySelector<HTMLElement>('[aria-label="Toggle desktop notifications"]')!
    // A click on the row's text toggles it too.
    ;(toggle.closest('label')!.querySelector('.label-content') as HTMLElement).click()
    await flushPromises()
    expect(permission).toHaveBeenCalledWith({ interactive: true })
    expect(toggle.getAttribute('aria-checked')).toBe(checked)
    expect(shown).toHaveBeenCalledWith(...status)
  })

  it.each([
    [false, []],
    [true, ['flush', 'clear all', 'reload inbox']],
  ])('Clear Cache & Reload, confirmed %s: clears every inbox stored mail and reloads fresh', async (confirmed, steps) => {
    const { store } = setUp(2)
    confirm.mockResolvedValue(confirmed)
    const seen: string[] = []
    vi.spyOn(store.mailboxService(), 'flushPersistence').mockImplementation(async () => void seen.push('flush'))
    vi.spyOn(mailCache, 'clearAllCacheData').mockImplementation(async () => void seen.push('clear all'))
    const load = vi.spyOn(store, 'loadMessages').mockImplementation(async (folder) => (seen.push(`reload ${folder}`), null))
    button('Clear Cache & Reload').click()
    await flushPromises()
    expect(confirm).toHaveBeenCalledWith(expect.objectContaining({ title: 'Reload mailbox data?', confirmLabel: 'Reload now' }))
    expect(seen).toEqual(steps)
    if (confirmed) expect(load).toHaveBeenCalledWith('inbox', { force: true, preferCache: false, skipNetworkIfFresh: false })
  })

  it('Log Out asks first, then signs the product account out', async () => {
    const { store } = setUp(1)
    const logout = vi.spyOn(store, 'logoutCorvellaAccount').mockResolvedValue()
    button('Log Out').click()
    await flushPromises()
    expect(confirm).toHaveBeenCalledWith(expect.objectContaining({ title: 'Log out of Corvella?', cancelLabel: 'Stay signed in' }))
    expect(logout).toHaveBeenCalledTimes(1)
  })
})
