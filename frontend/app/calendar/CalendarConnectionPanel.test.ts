// @vitest-environment jsdom
import { flushPromises, mount } from '@vue/test-utils'
import axe from 'axe-core'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { reactive } from 'vue'
import type { InboxAccount } from '~/mail/records'
import CalendarConnectionPanel from './CalendarConnectionPanel.vue'
import { resolveCalendarTargetId } from './targets'

vi.mock('~/accessibility/announcer', () => ({ announceToScreenReader: vi.fn() }))
const confirm = vi.fn(async () => true)
vi.mock('~/accessibility/dialogService', () => ({ confirmAction: (options: unknown) => (confirm as (o: unknown) => Promise<boolean>)(options) }))
vi.mock('~/platform/externalLink', () => ({ openExternalLink: vi.fn(async () => {}) }))
const apiRequest = vi.fn()
vi.mock('~/startup/sidecarConnection', () => ({ useSidecarConnection: () => ({ apiRequest }) }))

const inbox = (id: string, provider: string, userEmail: string): InboxAccount => ({ id, provider, userEmail, addedAt: id, lastUsedAt: id, displayOrder: 0 })

function fakeStore() {
  const store = reactive({
    accounts: [inbox('gm', 'gmail', 'me@gmail.com'), inbox('y', 'yahoo', 'me@yahoo.com')],
    activeAccountId: 'gm' as string | null,
    showAddInboxModal: false,
    calendarSyncEnabled: false,
    calendarTargetAccountId: null as string | null,
    calendarTargetId: null as string | null,
    calendarTargetsByAccount: {} as Record<string, string>,
    sources: {} as Record<string, string[]>,
    getCalendarTargetIdForAccount: (id: string) =>
      resolveCalendarTargetId({
        accountId: id,
        provider: store.accounts.find((each) => each.id === id)?.provider,
        calendarTargetAccountId: store.calendarTargetAccountId,
        calendarTargetId: store.calendarTargetId,
        calendarTargetsByAccount: store.calendarTargetsByAccount,
      }),
    setCalendarSyncEnabled: vi.fn(async (on: boolean) => void (store.calendarSyncEnabled = on)),
    setCalendarDestinationAccountId: vi.fn(async (id: string | null) => {
      store.calendarTargetAccountId = id
      store.calendarTargetId = null
    }),
    setCalendarTargetId: vi.fn(async (id: string | null) => {
      store.calendarTargetId = id
      if (store.calendarTargetAccountId && id) store.calendarTargetsByAccount = { ...store.calendarTargetsByAccount, [store.calendarTargetAccountId]: id }
    }),
    loadCalendarTargets: vi.fn(async (): Promise<unknown[]> => [{ id: 'work', summary: 'Work' }, { id: 'main', summary: 'Main', primary: true }]),
    linkGoogleCalendarForGmailAccount: vi.fn(async () => {}),
    isCalendarInviteSourceAllowed: (source: string, destination: string) => !store.sources[destination] || store.sources[destination]!.includes(source),
    toggleCalendarInviteMailboxForDestination: vi.fn(async (destination: string, source: string) => {
      store.sources = { ...store.sources, [destination]: ['gm', 'y'].filter((id) => id !== source) }
    }),
    disconnectCalendarAccount: vi.fn(async () => {}),
    startAddInboxFlow: vi.fn(() => ({ opened: true })),
    handleLoginSuccess: vi.fn(async () => {}),
    showStatus: vi.fn(),
  })
  return store
}

let store = fakeStore()
vi.mock('~/mail/emailStore', () => ({ useEmailStore: () => store }))

beforeEach(() => {
  store = fakeStore()
  apiRequest.mockReset()
})
afterEach(() => {
  document.body.innerHTML = ''
})

const render = () => mount(CalendarConnectionPanel, { attachTo: document.body, props: { sleep: async () => {} } })

describe('calendar connection panel', () => {
  it('shows only the switch while off; on, the provider rows, with no axe violations', async () => {
    const wrapper = render()
    const toggle = wrapper.find('[role="switch"]')
    expect(toggle.attributes()).toMatchObject({ 'aria-checked': 'false', 'aria-label': 'Connect a calendar to your mailbox' })
    expect(wrapper.find('[aria-label="Connect calendar"]').exists()).toBe(false)
    await toggle.trigger('click')
    await flushPromises()
    expect(store.calendarSyncEnabled).toBe(true)
    const rows = wrapper.findAll('[aria-label="Connect calendar"] button')
    expect(rows.map((row) => row.find('.cal-provider-text').text())).toEqual([
      'Apple CalendarSign in with Apple',
      'Google CalendarSign in with Google',
      'Outlook CalendarSign in with Outlook',
    ])
    expect(wrapper.find('#cal-provider-desc-google').text()).toBe('Google Calendar. Sign in with Google.')
    const result = await axe.run(wrapper.element as HTMLElement, { rules: { 'color-contrast': { enabled: false } } })
    expect(result.violations.map((violation) => violation.id)).toEqual([])
    // axe takes seconds on a loaded machine.
  }, 30_000)

  it('choosing Google with a Gmail inbox without calendar makes it the destination and picks its primary calendar, without sign-in', async () => {
    store.calendarSyncEnabled = true
    const wrapper = render()
    await wrapper.findAll('[aria-label="Connect calendar"] button')[1]!.trigger('click')
    await flushPromises()
    expect(apiRequest).not.toHaveBeenCalled()
    expect(store.setCalendarDestinationAccountId).toHaveBeenCalledWith('gm')
    expect(store.loadCalendarTargets).toHaveBeenCalledWith({ accountId: 'gm' })
    expect(store.setCalendarTargetId).toHaveBeenCalledWith('main')
    // Complete: the body hides behind the chevron until the details open.
    expect(wrapper.find('.cal-panel-body').isVisible()).toBe(true)
    expect(wrapper.text()).toContain('Connected calendars')
    expect(wrapper.text()).toContain('Connect another calendar')
  })

  it('shows the Google permission button when calendar access was not granted', async () => {
    store.calendarSyncEnabled = true
    store.loadCalendarTargets.mockRejectedValueOnce(new Error('HTTP 403: {"detail":{"code":"google_calendar_scope_required","message":"x"}}'))
    const wrapper = render()
    await wrapper.findAll('[aria-label="Connect calendar"] button')[1]!.trigger('click')
    await flushPromises()
    expect(wrapper.find('[role="alert"]').text()).toBe('Allow Google Calendar access to load your calendars.')
    const allow = wrapper.findAll('button').find((button) => button.text() === 'Sign in with Google (calendar)')!
    await allow.trigger('click')
    await flushPromises()
    expect(store.linkGoogleCalendarForGmailAccount).toHaveBeenCalledWith('gm')
    expect(store.setCalendarTargetId).toHaveBeenCalledWith('main')
  })

  it('Apple takes an Apple inbox that has no calendar yet, and otherwise opens the add-inbox view', async () => {
    store.calendarSyncEnabled = true
    store.accounts = [...store.accounts, inbox('ic', 'icloud', 'me@icloud.com')]
    const wrapper = render()
    await wrapper.findAll('[aria-label="Connect calendar"] button')[0]!.trigger('click')
    await flushPromises()
    expect(store.startAddInboxFlow).not.toHaveBeenCalled()
    expect(store.setCalendarDestinationAccountId).toHaveBeenCalledWith('ic')
    expect(store.loadCalendarTargets).toHaveBeenCalledWith({ accountId: 'ic' })
    expect(store.setCalendarTargetId).toHaveBeenCalledWith('main')
    wrapper.unmount()

    // Every Apple inbox has its calendar: a further one comes through the add-inbox view.
    const again = render()
    await again.find('.cal-chevron').trigger('click')
    await again.findAll('button').find((button) => button.text().includes('Connect another calendar'))!.trigger('click')
    await again.findAll('[aria-label="Connect calendar"] button')[0]!.trigger('click')
    expect(store.startAddInboxFlow).toHaveBeenCalledWith({ initialProviderId: 'apple_mail', autoLaunchOAuth: true })

    store.accounts = store.accounts.filter((each) => each.provider !== 'icloud')
    Object.assign(store, { calendarTargetAccountId: null, calendarTargetId: null, calendarTargetsByAccount: {} })
    store.startAddInboxFlow.mockClear()
    const none = render()
    await flushPromises()
    await none.findAll('[aria-label="Connect calendar"] button')[0]!.trigger('click')
    expect(store.startAddInboxFlow).toHaveBeenCalledWith({ initialProviderId: 'apple_mail', autoLaunchOAuth: true })
  })

  it('signs in through the browser, polling through 404 answers, and takes the new inbox as destination', async () => {
    store.calendarSyncEnabled = true
    store.accounts = [inbox('y', 'yahoo', 'me@yahoo.com')]
    let polls = 0
    apiRequest.mockImplementation(async (path: string) => {
      if (path === '/sidecar/auth/login') return { success: true, auth_url: 'https://login.example/x', pending_token: 'p1' }
      polls++
      if (polls === 1) throw new Error('HTTP 404: Unknown pending sign-in')
      if (polls === 2) return { pending: true }
      return { authenticated: true, token: 't', user_email: 'new@outlook.com', provider: 'outlook_graph', session_id: 's' }
    })
    store.handleLoginSuccess.mockImplementation(async () => {
      store.accounts = [...store.accounts, inbox('ol', 'outlook_graph', 'new@outlook.com')]
    })
    const wrapper = render()
    await wrapper.findAll('[aria-label="Connect calendar"] button')[2]!.trigger('click')
    await flushPromises()
    expect(apiRequest.mock.calls[0]).toEqual(['/sidecar/auth/login', expect.objectContaining({ method: 'POST', body: '{"provider":"outlook"}' })])
    expect(polls).toBe(3)
    expect(store.handleLoginSuccess).toHaveBeenCalledWith('t', 'new@outlook.com', 'outlook_graph', 's', null, 'inbox', undefined, { promptCorvellaAccountOnboarding: false })
    expect(store.setCalendarDestinationAccountId).toHaveBeenCalledWith('ol')
    expect(store.showStatus).toHaveBeenCalledWith('Signed in as new@outlook.com', 'success')
  })

  it('a connected calendar’s card lists the mailboxes that may add invites, and disconnects after asking', async () => {
    Object.assign(store, { calendarSyncEnabled: true, calendarTargetAccountId: 'gm', calendarTargetId: 'main', calendarTargetsByAccount: { gm: 'main' } })
    const wrapper = render()
    await wrapper.find('.cal-chevron').trigger('click')
    await wrapper.find('.cal-card-button').trigger('click')
    await flushPromises()
    const toggles = wrapper.findAll('.cal-source')
    expect(toggles.map((each) => [each.text(), each.attributes('aria-pressed')])).toEqual([
      ['me@gmail.com', 'true'],
      ['me@yahoo.com', 'true'],
    ])
    await toggles[1]!.trigger('click')
    expect(store.toggleCalendarInviteMailboxForDestination).toHaveBeenCalledWith('gm', 'y')
    await flushPromises()
    expect(wrapper.find('#cal-source-desc-gm-y').text()).toBe('me@yahoo.com. yahoo. Invites from this mailbox are off.')
    await wrapper.findAll('button').find((button) => button.text() === 'Disconnect Calendar')!.trigger('click')
    await flushPromises()
    expect(confirm).toHaveBeenCalledWith(expect.objectContaining({ title: 'Disconnect this calendar?', confirmLabel: 'Disconnect calendar', priority: 'danger' }))
    expect(store.disconnectCalendarAccount).toHaveBeenCalledWith('gm')
  })
})
