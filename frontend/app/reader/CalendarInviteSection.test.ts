// @vitest-environment jsdom
import { flushPromises, mount } from '@vue/test-utils'
import axe from 'axe-core'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { reactive } from 'vue'
import { INVITE_RESPONSES_STORAGE_KEY } from '~/calendar/inviteResponses'
import type { MailMessage } from '~/mail/records'
import CalendarInviteSection from './CalendarInviteSection.vue'

const announce = vi.fn()
vi.mock('~/accessibility/announcer', () => ({ announceToScreenReader: (...args: unknown[]) => announce(...args) }))
vi.mock('~/calendar/CalendarConnectionPanel.vue', () => ({ default: { name: 'CalendarConnectionPanel', template: '<div class="panel-stub">panel</div>' } }))

const store = reactive({
  activeAccountId: 'work' as string | null,
  calendarSyncEnabled: true,
  ready: true,
  getConfiguredCalendarDestination: () => (store.ready ? { accountId: 'cal', account: null, calendarId: 'home' } : { accountId: null, account: null, calendarId: null }),
  isCalendarInviteSourceAllowed: () => true,
  importInviteToTargetCalendar: vi.fn<(...args: unknown[]) => Promise<Record<string, unknown>>>(),
  declineCalendarInvite: vi.fn<(...args: unknown[]) => Promise<Record<string, unknown>>>(),
  cancelInviteFromTargetCalendar: vi.fn<(...args: unknown[]) => Promise<Record<string, unknown>>>(),
})
vi.mock('~/mail/emailStore', () => ({ useEmailStore: () => store }))

const ics = (uid: string | null, summary: string) =>
  ['BEGIN:VCALENDAR', 'METHOD:REQUEST', 'BEGIN:VEVENT', uid ? `UID:${uid}` : '', 'ORGANIZER:mailto:boss@example.com', `SUMMARY:${summary}`, 'END:VEVENT', 'END:VCALENDAR']
    .filter(Boolean)
    .join('\r\n')

function message(invites: { uid: string | null; title: string }[], id = 'm1'): MailMessage {
  return {
    id,
    thread_id: id,
    subject: 'Invitation',
    from: 'Boss <boss@example.com>',
    to: 'me@work.org',
    cc: '',
    bcc: '',
    date: '',
    timestamp: '',
    body_text: 'x',
    body_html: '',
    snippet: '',
    attachments: [],
    labels: [],
    size_estimate: 1,
    is_unread: false,
    is_important: false,
    is_starred: false,
    is_preview: false,
    mailbox_account_id: 'work',
    calendar_invites: invites.map((each) => ({ ics_text: ics(each.uid, each.title), method: 'REQUEST', summary_hint: each.title })),
  }
}

function render(m: MailMessage) {
  return mount(CalendarInviteSection, { props: { message: m }, attachTo: document.body })
}

const cards = (wrapper: ReturnType<typeof render>) => wrapper.findAll('[role="listitem"]')
const buttonTexts = (card: ReturnType<ReturnType<typeof render>['find']>) => card.findAll('button').map((button) => button.text())

beforeEach(() => {
  localStorage.clear()
  store.calendarSyncEnabled = true
  store.ready = true
  announce.mockReset()
  store.importInviteToTargetCalendar.mockReset()
  store.declineCalendarInvite.mockReset()
  store.cancelInviteFromTargetCalendar.mockReset()
})

afterEach(() => {
  document.body.innerHTML = ''
})

describe('invitation cards', () => {
  it('shows one card per invitation with the section’s texts and no axe violations', async () => {
    const wrapper = render(message([{ uid: 'a', title: 'Planning' }, { uid: 'b', title: '' }]))
    expect(wrapper.find('#calendar-invite-section-title').text()).toBe('Meeting invite')
    expect(wrapper.text()).toContain('This message includes a calendar invitation you can accept and add to your calendar.')
    expect(cards(wrapper).map((card) => card.find('.invite-title').text())).toEqual(['Planning', 'Calendar event'])
    expect(buttonTexts(cards(wrapper)[0]!)).toEqual(['Accept & add to calendar', 'Not attending'])
    expect(wrapper.find('#calendar-invite-accept-label-0').text()).toBe('Accept Planning and add to calendar')
    expect(wrapper.find('#calendar-invite-status').attributes()).toMatchObject({ 'aria-live': 'polite', 'aria-atomic': 'true' })
    const result = await axe.run(wrapper.element as HTMLElement, { rules: { 'color-contrast': { enabled: false } } })
    expect(result.violations.map((violation) => violation.id)).toEqual([])
    // axe takes seconds on a loaded machine.
  }, 30_000)

  it('says when the event is, in the user’s zone, and where; nothing for what the invitation does not say', () => {
    const zone = process.env.TZ
    process.env.TZ = 'Europe/Berlin'
    try {
      const m = message([{ uid: 'a', title: 'Planning' }, { uid: 'b', title: 'Review' }])
      // 9:00 in New York, a day after its clocks went forward and while Berlin's had not.
      m.calendar_invites![0] = {
        ...m.calendar_invites![0]!,
        start: { date: '2026-03-09', all_day: false, local: '2026-03-09T09:00:00', tzid: 'America/New_York', utc: '2026-03-09T13:00:00Z' },
        end: { date: '2026-03-09', all_day: false, local: '2026-03-09T10:00:00', tzid: 'America/New_York', utc: '2026-03-09T14:00:00Z' },
        location: 'Room 4, second floor',
      }
      const wrapper = render(m)
      const [first, second] = cards(wrapper)
      // Title, time and place, each a line of its own in that order.
      expect(first!.findAll('.invite-text > p').map((line) => line.text().replace(/\s/g, ' '))).toEqual([
        'Planning',
        'When: Monday, March 9, 2026, 2:00 – 3:00 PM GMT+1',
        'Where: Room 4, second floor',
        'Accept to add this event to your calendar and notify the organizer, or choose Not attending to send a decline without adding it.',
      ])
      expect(second!.find('.invite-when').exists() || second!.find('.invite-where').exists()).toBe(false)
    } finally {
      if (zone === undefined) delete process.env.TZ
      else process.env.TZ = zone
    }
  })

  it('accepts: imports, shows the answer, keeps it for the next opening after a restart, leaves the other card idle', async () => {
    store.importInviteToTargetCalendar.mockResolvedValue({ success: true, event: { id: 'evt-1' }, rsvp_sent: true })
    const first = render(message([{ uid: 'a', title: 'Planning' }, { uid: 'b', title: 'Review' }]))
    await cards(first)[0]!.find('.invite-accept').trigger('click')
    await flushPromises()
    expect(store.importInviteToTargetCalendar).toHaveBeenCalledWith(expect.stringContaining('UID:a'), { mailboxAccountId: 'work' })
    expect(cards(first)[0]!.classes()).toContain('is-accepted')
    expect(cards(first)[0]!.text()).toContain('Accepted')
    expect(cards(first)[0]!.text()).toContain('Added to your calendar and RSVP acceptance sent to the organizer.')
    expect(buttonTexts(cards(first)[0]!)).toEqual(['Not attending'])
    expect(buttonTexts(cards(first)[1]!)).toEqual(['Accept & add to calendar', 'Not attending'])
    expect(announce).toHaveBeenCalledWith('Event added to your calendar and acceptance sent to the organizer.', 'polite')
    first.unmount()

    const again = render(message([{ uid: 'a', title: 'Planning' }, { uid: 'b', title: 'Review' }]))
    expect(cards(again)[0]!.text()).toContain('Accepted')
    expect(JSON.parse(localStorage.getItem(INVITE_RESPONSES_STORAGE_KEY)!)['work:m1:a']).toMatchObject({ status: 'accepted', eventId: 'evt-1', icalUid: 'a', addedToCalendar: true })
  })

  it('focus on a pressed answer stays with its card while it goes out, then lands on the card’s first button; focus moved away stays away', async () => {
    let finish!: (reply: Record<string, unknown>) => void
    store.declineCalendarInvite.mockImplementation(() => new Promise((resolve) => (finish = resolve)))
    const wrapper = render(message([{ uid: 'a', title: 'Planning' }, { uid: 'b', title: 'Review' }]))
    const [first, second] = cards(wrapper)
    const pressed = first!.find('.invite-decline').element as HTMLButtonElement
    pressed.focus()
    pressed.click()
    await flushPromises()
    expect(document.activeElement).toBe(first!.element)
    finish({ success: true, rsvp_sent: true })
    await flushPromises()
    expect((document.activeElement as HTMLElement).textContent?.trim()).toBe('Accept again & add to calendar')

    const other = second!.find('.invite-decline').element as HTMLButtonElement
    other.focus()
    other.click()
    await flushPromises()
    const elsewhere = first!.find('.invite-accept').element as HTMLButtonElement
    elsewhere.focus()
    finish({ success: true, rsvp_sent: true })
    await flushPromises()
    expect(document.activeElement).toBe(elsewhere)
  })

  it('keys invitations without UID apart even when they begin alike', async () => {
    store.declineCalendarInvite.mockResolvedValue({ success: true, rsvp_sent: true })
    const wrapper = render(message([{ uid: null, title: 'Lunch' }, { uid: null, title: 'Dinner' }]))
    await cards(wrapper)[0]!.find('.invite-decline').trigger('click')
    await flushPromises()
    expect(cards(wrapper)[0]!.text()).toContain('Declined')
    expect(cards(wrapper)[0]!.text()).toContain('You can accept this invite again if your plans change.')
    expect(buttonTexts(cards(wrapper)[0]!)).toEqual(['Accept again & add to calendar'])
    expect(buttonTexts(cards(wrapper)[1]!)).toEqual(['Accept & add to calendar', 'Not attending'])
  })

  it('without calendar set up: the note, the way to the panel, and an assertive refusal on Accept', async () => {
    store.calendarSyncEnabled = false
    const wrapper = render(message([{ uid: 'a', title: 'Planning' }]))
    expect(wrapper.find('#calendar-invite-hint-0').attributes('role')).toBe('note')
    expect(wrapper.find('#calendar-invite-accept-label-0').text()).toBe('Accept Planning. Calendar setup is required in Settings before you can add invites.')
    await wrapper.find('.invite-setup').trigger('click')
    expect(wrapper.find('.panel-stub').exists()).toBe(true)
    await wrapper.find('.invite-accept').trigger('click')
    await flushPromises()
    expect(wrapper.text()).toContain('Turn on calendar invites and pick a target calendar under Settings → Account.')
    expect(wrapper.find('#calendar-invite-hint-0').exists()).toBe(true)
    expect(announce).toHaveBeenCalledWith('Calendar setup is required before you can accept this invite.', 'assertive')
    expect(store.importInviteToTargetCalendar).not.toHaveBeenCalled()
  })

  it('shows the back end’s scope refusal as the reconnect text', async () => {
    store.importInviteToTargetCalendar.mockRejectedValue(
      new Error('HTTP 403: {"detail":{"code":"google_calendar_scope_required","message":"Calendar access was not granted."}}'),
    )
    const wrapper = render(message([{ uid: 'a', title: 'Planning' }]))
    await wrapper.find('.invite-accept').trigger('click')
    await flushPromises()
    expect(cards(wrapper)[0]!.classes()).toContain('is-error')
    expect(wrapper.text()).toContain('Reconnect Google Calendar in Settings before adding invites.')
  })

  it('a failed acceptance reply keeps the event id, so removal removes it; a failed removal offers it again', async () => {
    store.importInviteToTargetCalendar.mockResolvedValue({ success: true, event: { id: 'evt-9' }, rsvp_sent: false, rsvp_error: 'relay down' })
    store.cancelInviteFromTargetCalendar.mockRejectedValueOnce(new Error('offline')).mockResolvedValueOnce({ success: true, rsvp_sent: true, calendar_removed: true })
    const wrapper = render(message([{ uid: 'a', title: 'Planning' }]))
    await wrapper.find('.invite-accept').trigger('click')
    await flushPromises()
    expect(wrapper.text()).toContain('Accepted with warning')
    await wrapper.find('.invite-decline').trigger('click')
    await flushPromises()
    expect(store.cancelInviteFromTargetCalendar).toHaveBeenCalledWith(expect.any(String), {
      eventId: 'evt-9',
      icalUid: 'a',
      mailboxAccountId: 'work',
      removeFromCalendar: true,
    })
    expect(wrapper.text()).toContain('Accepted with warning')
    expect(wrapper.text()).toContain('Could not complete cancellation: offline')
    await wrapper.find('.invite-decline').trigger('click')
    await flushPromises()
    expect(wrapper.text()).toContain('Removed from calendar')
    expect(wrapper.text()).toContain('Removed from your calendar and RSVP decline sent to the organizer.')
  })
})
