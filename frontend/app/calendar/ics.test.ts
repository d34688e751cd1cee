import ICAL from 'ical.js'
import { describe, expect, it } from 'vitest'
import {
  buildAcceptReply,
  buildDeclineReply,
  checkCalendarImportResult,
  escapeICalendarText,
  foldICalendarLine,
  IMPORT_UNCONFIRMED,
  inviteUid,
  readICalendarLine,
  REPLY_MIME_TYPE,
  unfoldICalendar,
} from './ics'

const NOW = new Date('2025-03-04T05:06:07.089Z')

function invitation(event: string[], { method = 'METHOD:REQUEST', before = [] as string[] } = {}): string {
  return ['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//Organiser//EN', ...(method ? [method] : []), ...before, 'BEGIN:VEVENT', ...event, 'END:VEVENT', 'END:VCALENDAR', ''].join('\r\n')
}

const BASE = ['UID:meeting-1@example.com', 'ORGANIZER;CN=Boss:mailto:Boss@Example.com', 'SUMMARY:Planning', 'DTSTART:20250310T140000Z', 'SEQUENCE:2']

const NEW_YORK = [
  'BEGIN:VTIMEZONE',
  'TZID:America/New_York',
  'BEGIN:DAYLIGHT',
  'TZOFFSETFROM:-0500',
  'TZOFFSETTO:-0400',
  'DTSTART:20070311T020000',
  'RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU',
  'TZNAME:EDT',
  'END:DAYLIGHT',
  'BEGIN:STANDARD',
  'TZOFFSETFROM:-0400',
  'TZOFFSETTO:-0500',
  'DTSTART:20071104T020000',
  'RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU',
  'TZNAME:EST',
  'END:STANDARD',
  'END:VTIMEZONE',
]

function decode(base64: string): string {
  return new TextDecoder().decode(Uint8Array.from(atob(base64), (ch) => ch.charCodeAt(0)))
}

// The reply as a real iCalendar reader sees it.
function parsed(reply: { attachment: { data: string } }) {
  const text = decode(reply.attachment.data)
  const calendar = new ICAL.Component(ICAL.parse(text))
  const event = calendar.getFirstSubcomponent('vevent')!
  return { text, calendar, event }
}

describe('reading iCalendar lines', () => {
  it('unfolds continuation lines with or without carriage returns', () => {
    expect(unfoldICalendar('SUMMARY:Long\r\n  title\n\t end\nX:y')).toBe('SUMMARY:Long title end\nX:y')
    expect(unfoldICalendar(null)).toBe('')
  })

  it.each([
    ['dtstart;tzid=Europe/Paris:20250101T100000', { name: 'DTSTART', value: '20250101T100000' }],
    ['ORGANIZER;CN="Lee: Sales":mailto:lee@example.com', { name: 'ORGANIZER', value: 'mailto:lee@example.com' }],
    [' X : y ', { name: 'X', value: 'y' }],
    [':value', null],
    ['no colon', null],
    [';P=1:value', null],
  ])('%j reads as %j', (line, expected) => {
    expect(readICalendarLine(line)).toEqual(expected)
  })

  it('escapes TEXT in the order backslash, line break, comma, semicolon', () => {
    expect(escapeICalendarText('a\\b\r\nc,d;e\nf')).toBe('a\\\\b\\nc\\,d\\;e\\nf')
  })

  it.each([
    ['plain', 'UID:abc@example.com', 'abc@example.com'],
    ['lower-case name, folded', 'uid:abc\r\n @example.com', 'abc@example.com'],
    ['escaped comma read unescaped', 'UID:part1\\,part2', 'part1,part2'],
    ['none', 'SUMMARY:x', ''],
  ])('UID: %s', (_name, line, uid) => {
    expect(inviteUid(`BEGIN:VEVENT\r\n${line}\r\nEND:VEVENT`)).toBe(uid)
  })
})

describe('building a reply', () => {
  it('answers an invitation with the fields the organiser matches, readable by a real iCalendar reader', () => {
    const reply = buildAcceptReply(invitation(BASE), ' MAILTO:Me@Example.org ', NOW)
    expect(reply).toMatchObject({
      to: 'boss@example.com',
      subject: 'Accepted: Planning',
      body: 'me@example.org accepted "Planning" via Corvella.',
      attachment: { filename: 'invite-acceptance.ics', mime_type: REPLY_MIME_TYPE },
    })
    const { text, calendar, event } = parsed(reply)
    expect(text.endsWith('END:VCALENDAR\r\n')).toBe(true)
    expect(text).toContain('ATTENDEE;PARTSTAT=ACCEPTED;RSVP=FALSE:mailto:me@example.org\r\n')
    expect(text).toContain('DTSTAMP:20250304T050607Z\r\n')
    expect(calendar.getFirstPropertyValue('method')).toBe('REPLY')
    expect(event.getFirstPropertyValue('uid')).toBe('meeting-1@example.com')
    expect(event.getFirstPropertyValue('organizer')).toBe('mailto:boss@example.com')
    expect(event.getFirstPropertyValue('sequence')).toBe(2)
    expect(event.getFirstProperty('attendee')!.getParameter('partstat')).toBe('ACCEPTED')
    expect((event.getFirstPropertyValue('dtstart') as ICAL.Time).toString()).toBe('2025-03-10T14:00:00Z')
  })

  it('declines with its own subject, body and file name', () => {
    const reply = buildDeclineReply(invitation(BASE), 'me@example.org', NOW)
    expect(reply.subject).toBe('Declined: Planning')
    expect(reply.body).toBe('me@example.org declined "Planning" via Corvella.')
    expect(reply.attachment.filename).toBe('invite-decline.ics')
    expect(parsed(reply).event.getFirstProperty('attendee')!.getParameter('partstat')).toBe('DECLINED')
  })

  it('writes a UID holding a comma escaped once, so it is the organiser’s UID again', () => {
    const reply = buildAcceptReply(invitation(['UID:part1\\,part2', ...BASE.slice(1)]), 'me@example.org', NOW)
    const { text, event } = parsed(reply)
    expect(text).toContain('UID:part1\\,part2\r\n')
    expect(event.getFirstPropertyValue('uid')).toBe('part1,part2')
  })

  it('keeps the zone of DTSTART and RECURRENCE-ID, with the zone’s definition', () => {
    const event = [...BASE.filter((line) => !line.startsWith('DTSTART')), 'DTSTART;TZID=America/New_York:20250310T090000', 'RECURRENCE-ID;TZID=America/New_York:20250310T090000']
    const { text, calendar, event: parsedEvent } = parsed(buildAcceptReply(invitation(event, { before: NEW_YORK }), 'me@example.org', NOW))
    expect(text).toContain('DTSTART;TZID=America/New_York:20250310T090000\r\n')
    expect(text).toContain('RECURRENCE-ID;TZID=America/New_York:20250310T090000\r\n')
    const zone = new ICAL.Timezone(calendar.getFirstSubcomponent('vtimezone')!)
    const start = parsedEvent.getFirstPropertyValue('dtstart') as ICAL.Time
    start.zone = zone
    // 9:00 in New York on the day after the spring change is 13:00 UTC.
    expect(start.toJSDate().toISOString()).toBe('2025-03-10T13:00:00.000Z')
  })

  it('keeps an all-day start a date', () => {
    const event = [...BASE.filter((line) => !line.startsWith('DTSTART')), 'DTSTART;VALUE=DATE:20250310']
    const { text, event: parsedEvent } = parsed(buildAcceptReply(invitation(event), 'me@example.org', NOW))
    expect(text).toContain('DTSTART;VALUE=DATE:20250310\r\n')
    const start = parsedEvent.getFirstPropertyValue('dtstart') as ICAL.Time
    expect([start.isDate, start.toString()]).toEqual([true, '2025-03-10'])
  })

  it('reads a folded summary whole and folds long lines at 75 octets without splitting characters', () => {
    const long = 'Quarterly planning — “budget, hiring; roadmap” with every team lead and the board of directors'
    const folded = foldICalendarLine(`SUMMARY:${escapeICalendarText(long)}`).split('\r\n')
    const event = [...BASE.filter((line) => !line.startsWith('SUMMARY')), ...folded]
    const reply = buildAcceptReply(invitation(event), 'me@example.org', NOW)
    expect(reply.subject).toBe(`Accepted: ${long}`)
    const { text, event: parsedEvent } = parsed(reply)
    const encoder = new TextEncoder()
    for (const line of text.split('\r\n')) expect(encoder.encode(line).length).toBeLessThanOrEqual(75)
    expect(text.split('\r\n').some((line) => line.startsWith(' '))).toBe(true)
    expect(parsedEvent.getFirstPropertyValue('summary')).toBe(long)
  })

  it('turns an escaped comma in the summary into a plain one in the subject and escapes it again in the reply', () => {
    const event = [...BASE.filter((line) => !line.startsWith('SUMMARY')), 'SUMMARY:Lunch\\, then review\\nnotes']
    const reply = buildAcceptReply(invitation(event), 'me@example.org', NOW)
    expect(reply.subject).toBe('Accepted: Lunch, then review notes')
    expect(parsed(reply).text).toContain('SUMMARY:Lunch\\, then review notes\r\n')
  })

  it('answers an invitation without METHOD and only its first event; an alarm’s summary is not the event’s', () => {
    const text = invitation(['UID:first', 'ORGANIZER:mailto:a@x.org', 'BEGIN:VALARM', 'SUMMARY:Alarm', 'END:VALARM', 'SUMMARY:First'], { method: '' }).replace(
      'END:VCALENDAR',
      'BEGIN:VEVENT\r\nUID:second\r\nSUMMARY:Second\r\nEND:VEVENT\r\nEND:VCALENDAR',
    )
    const reply = buildAcceptReply(text, 'me@example.org', NOW)
    expect(reply.subject).toBe('Accepted: First')
    expect(parsed(reply).event.getFirstPropertyValue('uid')).toBe('first')
    expect(parsed(reply).text).not.toContain('DTSTART')
  })

  it('gives an event without summary its generic title', () => {
    expect(buildAcceptReply(invitation(['UID:u', 'ORGANIZER:mailto:a@x.org']), 'me@x.org', NOW).subject).toBe('Accepted: Calendar event')
  })

  it.each([
    ['a cancellation', invitation(BASE, { method: 'METHOD:CANCEL' }), 'me@x.org', buildAcceptReply, 'This calendar item does not support sending an acceptance reply.'],
    ['a reply', invitation(BASE, { method: 'METHOD:reply' }), 'me@x.org', buildDeclineReply, 'This calendar item does not support sending an decline reply.'],
    ['no attendee', invitation(BASE), ' mailto: ', buildAcceptReply, 'Corvella could not determine which mailbox should send the RSVP acceptance.'],
    ['no organizer', invitation(BASE.filter((line) => !line.startsWith('ORGANIZER'))), 'me@x.org', buildDeclineReply, 'This invite does not include an organizer email, so Corvella cannot send a decline.'],
    ['no UID', invitation(BASE.filter((line) => !line.startsWith('UID'))), 'me@x.org', buildAcceptReply, 'This invite is missing a calendar UID, so Corvella cannot send an acceptance.'],
  ])('refuses %s', (_name, text, attendee, build, message) => {
    expect(() => build(text, attendee, NOW)).toThrow(message)
  })
})

describe('checking an import', () => {
  it.each([null, { success: false, event: { id: 'e' } }, { success: true }, { success: true, event: { id: ' ' } }, { success: true, event: { id: 7 } }])(
    'refuses %j',
    (reply) => {
      expect(() => checkCalendarImportResult(reply as never)).toThrow(IMPORT_UNCONFIRMED)
    },
  )

  it('passes a reply with an event id through', () => {
    const reply = { success: true, event: { id: 'evt-1' }, created: true }
    expect(checkCalendarImportResult(reply)).toBe(reply)
  })
})
