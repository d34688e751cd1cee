import { describe, expect, it, vi } from 'vitest'
import { reactive } from 'vue'
import { createEmailState, type EmailState } from './emailStoreState'
import { createCalendarActions, NO_CALENDAR_INBOX, LINK_TIMED_OUT, SOURCE_NOT_ENABLED, SYNC_OFF, type CalendarActionDeps } from './calendarActions'
import type { ApiOptions } from './sessions'
import type { InboxAccount } from './records'

const inbox = (id: string, provider: string, userEmail: string): InboxAccount => ({
  id,
  provider,
  userEmail,
  token: `tok-${id}`,
  sessionId: `s-${id}`,
  addedAt: '2025-01-01T00:00:00Z',
  lastUsedAt: '2025-01-01T00:00:00Z',
  displayOrder: 0,
})

const ICS = [
  'BEGIN:VCALENDAR',
  'METHOD:REQUEST',
  'BEGIN:VEVENT',
  'UID:evt-uid@example.com',
  'ORGANIZER:mailto:boss@example.com',
  'SUMMARY:Planning',
  'DTSTART;TZID=America/New_York:20250310T090000',
  'END:VEVENT',
  'END:VCALENDAR',
].join('\r\n')

interface Call {
  path: string
  token: string | null | undefined
  body: Record<string, unknown> | null
}

function setup(answer: (path: string, body: Record<string, unknown> | null) => unknown = () => ({ success: true })) {
  const state = reactive(createEmailState()) as EmailState
  state.accounts = [inbox('cal', 'icloud', 'me@icloud.com'), inbox('work', 'imap', 'me@work.org'), inbox('gm', 'gmail', 'me@gmail.com')]
  state.activeAccountId = 'work'
  state.calendarSyncEnabled = true
  state.calendarTargetAccountId = 'cal'
  state.calendarTargetId = 'home'
  const calls: Call[] = []
  const api = vi.fn(async (path: string, options: ApiOptions = {}) => {
    const body = options.body ? (JSON.parse(options.body) as Record<string, unknown>) : null
    calls.push({ path, token: options.authToken, body })
    const reply = answer(path, body)
    if (reply instanceof Error) throw reply
    return reply
  })
  const deps: CalendarActionDeps = {
    state,
    api: api as CalendarActionDeps['api'],
    // The inbox's own token, as the real helper hands it out.
    inboxRequest: async (id) => ({ authToken: state.accounts.find((each) => each.id === id)!.token!, renewAuth: async () => null }),
    persistInboxAccounts: vi.fn(async () => {}),
    showStatus: vi.fn(),
    openExternalLink: vi.fn(async () => {}),
    saveSharedCalendarSettings: vi.fn(),
    setCorvellaAccountState: vi.fn(async () => null),
    sleep: async () => {},
    setTimer: () => null,
    clearTimer: () => {},
    console: { info: () => {}, warn: () => {} },
  }
  return { state, calls, deps, actions: createCalendarActions(deps) }
}

function replyOf(call: Call): string {
  const attachment = (call.body!.attachments as { data: string }[])[0]!
  return new TextDecoder().decode(Uint8Array.from(atob(attachment.data), (ch) => ch.charCodeAt(0)))
}

describe('accepting an invitation', () => {
  it('imports with the calendar inbox’s token and mails the acceptance with the receiving inbox’s, switching nothing', async () => {
    const { actions, calls, state } = setup((path) => (path.endsWith('/import') ? { success: true, event: { id: 'evt-1' } } : { success: true }))
    const result = await actions.importInviteToTargetCalendar(ICS, { mailboxAccountId: 'work' })
    expect(result).toMatchObject({ event: { id: 'evt-1' }, rsvp_sent: true })
    expect(calls.map((call) => [call.path, call.token])).toEqual([
      ['/imap/calendar/import', 'tok-cal'],
      ['/imap/send', 'tok-work'],
    ])
    expect(calls[0]!.body).toEqual({ calendar_id: 'home', ics_text: ICS })
    expect(calls[1]!.body).toMatchObject({ to: 'boss@example.com', subject: 'Accepted: Planning', is_html: false })
    expect(calls[1]!.body!.attachments).toMatchObject([{ filename: 'invite-acceptance.ics', mime_type: 'text/calendar; method=REPLY; charset=UTF-8' }])
    expect(replyOf(calls[1]!)).toContain('ATTENDEE;PARTSTAT=ACCEPTED;RSVP=FALSE:mailto:me@work.org')
    expect(state.activeAccountId).toBe('work')
  })

  it('keeps the import when the acceptance cannot be sent', async () => {
    const { actions } = setup((path) => (path.endsWith('/import') ? { success: true, event: { id: 'evt-1' } } : new Error('HTTP 502: relay down')))
    await expect(actions.importInviteToTargetCalendar(ICS, { mailboxAccountId: 'work' })).resolves.toMatchObject({
      event: { id: 'evt-1' },
      rsvp_sent: false,
      rsvp_error: 'HTTP 502: relay down',
    })
  })

  it.each([
    ['sync off', (state: EmailState) => void (state.calendarSyncEnabled = false), SYNC_OFF],
    ['source not allowed', (state: EmailState) => void (state.calendarInviteSourceAccountIdsByDestination = { cal: ['gm'] }), SOURCE_NOT_ENABLED],
    ['no target calendar', (state: EmailState) => void (state.calendarTargetId = null), 'Choose a target calendar in Settings first.'],
  ])('refuses before any request: %s', async (_name, change, message) => {
    const { actions, calls, state } = setup()
    change(state)
    await expect(actions.importInviteToTargetCalendar(ICS, { mailboxAccountId: 'work' })).rejects.toThrow(message)
    expect(calls).toEqual([])
  })

  it('refuses a calendar list for an inbox without calendar, and lists with the inbox’s own token', async () => {
    const { actions, calls } = setup(() => ({ success: true, calendars: [{ id: 'home', primary: true }] }))
    await expect(actions.loadCalendarTargets({ accountId: 'work' })).resolves.toEqual([])
    await expect(actions.loadCalendarTargets({ accountId: 'gm' })).resolves.toEqual([{ id: 'home', primary: true }])
    expect(calls.map((call) => [call.path, call.token])).toEqual([['/gmail/calendar/list', 'tok-gm']])
  })
})

describe('declining and removing', () => {
  it('declines without touching a calendar and reports a failed reply in the result', async () => {
    const { actions, calls } = setup(() => new Error('offline'))
    await expect(actions.declineCalendarInvite(ICS, { mailboxAccountId: 'work' })).resolves.toEqual({ success: false, rsvp_sent: false, rsvp_error: 'offline' })
    expect(calls.map((call) => call.path)).toEqual(['/imap/send'])
  })

  it('removes by event id and UID with the calendar inbox’s token, then declines', async () => {
    const { actions, calls } = setup((path) => (path.endsWith('/cancel') ? { success: true, calendar_removed: true } : { success: true }))
    await expect(actions.cancelInviteFromTargetCalendar(ICS, { mailboxAccountId: 'work', eventId: 'evt-1', icalUid: null })).resolves.toEqual({
      success: true,
      rsvp_sent: true,
      calendar_removed: true,
    })
    expect(calls.map((call) => [call.path, call.token])).toEqual([
      ['/imap/calendar/cancel', 'tok-cal'],
      ['/imap/send', 'tok-work'],
    ])
    expect(calls[0]!.body).toEqual({ calendar_id: 'home', event_id: 'evt-1', ical_uid: 'evt-uid@example.com' })
    expect(replyOf(calls[1]!)).toContain('PARTSTAT=DECLINED')
  })

  it.each([
    ['removal not asked', { removeFromCalendar: false }, () => {}, undefined],
    ['sync turned off meanwhile', {}, (state: EmailState) => void (state.calendarSyncEnabled = false), SYNC_OFF],
  ])('says the event was not removed when the removal was skipped: %s', async (_name, options, change, error) => {
    const { actions, calls, state } = setup()
    change(state)
    const result = await actions.cancelInviteFromTargetCalendar(ICS, { mailboxAccountId: 'work', eventId: 'evt-1', ...options })
    expect(result.calendar_removed).toBe(false)
    expect(result.calendar_error).toBe(error)
    expect(calls.map((call) => call.path)).toEqual(['/imap/send'])
  })

  it('reports a calendar failure and still declines; a failed decline rejects', async () => {
    const { actions } = setup((path) => (path.endsWith('/cancel') ? new Error('HTTP 502: calendar down') : { success: true }))
    await expect(actions.cancelInviteFromTargetCalendar(ICS, { mailboxAccountId: 'work', eventId: 'e' })).resolves.toMatchObject({
      calendar_removed: false,
      calendar_error: 'HTTP 502: calendar down',
    })
    const failing = setup(() => new Error('relay down'))
    await expect(failing.actions.cancelInviteFromTargetCalendar(ICS, { mailboxAccountId: 'work', removeFromCalendar: false })).rejects.toThrow('relay down')
  })
})

describe('settings', () => {
  it('moves the destination to the next inbox with a calendar when the destination is disconnected', async () => {
    const { actions, state } = setup()
    state.calendarTargetsByAccount = { cal: 'home', gm: 'primary' }
    await actions.disconnectCalendarAccount('cal')
    expect([state.calendarTargetAccountId, state.calendarTargetId, state.calendarTargetsByAccount]).toEqual(['gm', 'primary', { gm: 'primary' }])
    await expect(actions.setCalendarDestinationAccountId('work')).rejects.toThrow('That mailbox cannot be used as a calendar destination.')
  })

  it('makes the active inbox the destination when a Google calendar id is set with none chosen', async () => {
    const { actions, state } = setup()
    state.calendarTargetAccountId = null
    state.activeAccountId = 'gm'
    await actions.setGoogleCalendarTargetId(' primary ')
    expect([state.calendarTargetAccountId, state.calendarTargetId, state.googleCalendarTargetId, state.calendarTargetsByAccount.gm]).toEqual([
      'gm',
      'primary',
      'primary',
      'primary',
    ])
  })

  it('refuses a calendar request for an inbox without calendar route', async () => {
    const { actions } = setup()
    await expect(actions.linkGoogleCalendarForGmailAccount('work')).rejects.toThrow('Google Calendar can only be linked for a Gmail mailbox.')
    expect(NO_CALENDAR_INBOX).toBe('Choose a mailbox with calendar access in Settings first.')
  })
})

describe('linking Google Calendar', () => {
  it('polls through 404 answers with the Gmail inbox’s token until connected', async () => {
    let polls = 0
    const { actions, calls, deps } = setup((path) => {
      if (path.endsWith('/start')) return { success: true, auth_url: 'https://accounts.example/auth', pending_token: 'p/1' }
      polls++
      if (polls === 1) return new Error('HTTP 404: Unknown pending sign-in')
      if (polls === 2) return { success: true, pending: true, calendar_connected: false }
      return { success: true, pending: false, calendar_connected: true }
    })
    await actions.linkGoogleCalendarForGmailAccount('gm')
    expect(deps.openExternalLink).toHaveBeenCalledWith('https://accounts.example/auth', { failureMessage: 'Could not open Google Calendar permission in your desktop browser.' })
    expect(calls.map((call) => [call.path, call.token])).toEqual([
      ['/sidecar/auth/google-calendar/start', 'tok-gm'],
      ['/sidecar/auth/poll/p%2F1', 'tok-gm'],
      ['/sidecar/auth/poll/p%2F1', 'tok-gm'],
      ['/sidecar/auth/poll/p%2F1', 'tok-gm'],
    ])
  })

  it('gives up after 300 s', async () => {
    let clock = 0
    const { deps } = setup((path) => (path.endsWith('/start') ? { success: true, auth_url: 'https://a', pending_token: 'p' } : new Error('HTTP 404')))
    const actions = createCalendarActions({ ...deps, now: () => clock, sleep: async (ms) => void (clock += ms) })
    await expect(actions.linkGoogleCalendarForGmailAccount('gm')).rejects.toThrow(LINK_TIMED_OUT)
    expect(clock).toBeGreaterThan(300_000)
  })
})
