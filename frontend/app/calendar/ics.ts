// The little of an invitation's iCalendar text that an answer needs, and the
// answer itself: a REPLY the organiser's calendar matches to its event by UID,
// start and recurrence. Pure functions; refusals are errors with the user's text.

export interface RsvpAttachment {
  filename: string
  mime_type: string
  data: string
}

export interface RsvpReply {
  to: string
  subject: string
  body: string
  attachment: RsvpAttachment
}

export type ParticipationStatus = 'ACCEPTED' | 'DECLINED'

export interface ICalendarLine {
  name: string
  value: string
}

// A line with its parameters as written, for the properties copied into the reply.
interface RawLine extends ICalendarLine {
  params: string
}

export const IMPORT_UNCONFIRMED = 'Corvella could not confirm that the event was added to your calendar.'
export const REPLY_MIME_TYPE = 'text/calendar; method=REPLY; charset=UTF-8'
const MAX_LINE_OCTETS = 75

export function unfoldICalendar(text: string | null | undefined): string {
  return String(text ?? '').replace(/\r?\n[ \t]/g, '')
}

// The first ":" outside a quoted parameter value ends the name part
// (ORGANIZER;CN="Lee: Sales":mailto:lee@example.com).
function colonAt(line: string): number {
  let quoted = false
  for (let i = 0; i < line.length; i++) {
    const ch = line[i]
    if (ch === '"') quoted = !quoted
    else if (ch === ':' && !quoted) return i
  }
  return -1
}

function readRawLine(line: string): RawLine | null {
  const colon = colonAt(line)
  if (colon <= 0) return null
  const head = line.slice(0, colon)
  const semicolon = head.indexOf(';')
  const name = (semicolon >= 0 ? head.slice(0, semicolon) : head).trim().toUpperCase()
  if (!name) return null
  return { name, params: semicolon >= 0 ? head.slice(semicolon) : '', value: line.slice(colon + 1).trim() }
}

export function readICalendarLine(line: string): ICalendarLine | null {
  const raw = readRawLine(line)
  return raw ? { name: raw.name, value: raw.value } : null
}

export function escapeICalendarText(text: string): string {
  return String(text ?? '')
    .replace(/\\/g, '\\\\')
    .replace(/\r?\n/g, '\\n')
    .replace(/,/g, '\\,')
    .replace(/;/g, '\\;')
}

// TEXT escapes undone; a line break becomes `newline`.
function unescapeICalendarText(text: string, newline = '\n'): string {
  return text.replace(/\\([\\,;nN])/g, (_all, ch: string) => (ch === 'n' || ch === 'N' ? newline : ch))
}

function contentLines(text: string | null | undefined): string[] {
  return unfoldICalendar(text)
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter(Boolean)
}

// The UID as the organiser's calendar holds it (escapes undone), so that written
// back escaped once it is the same UID.
export function inviteUid(text: string | null | undefined): string {
  const line = contentLines(text).find((each) => /^uid:/i.test(each))
  return line ? unescapeICalendarText(line.slice(4).trim()) : ''
}

function utf8Base64(text: string): string {
  const bytes = new TextEncoder().encode(text)
  let binary = ''
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000))
  return btoa(binary)
}

// Lines longer than 75 octets continue on lines that start with a blank,
// never splitting a character.
export function foldICalendarLine(line: string): string {
  const encoder = new TextEncoder()
  if (encoder.encode(line).length <= MAX_LINE_OCTETS) return line
  const parts: string[] = []
  let current = ''
  let size = 0
  let limit = MAX_LINE_OCTETS
  for (const ch of line) {
    const octets = encoder.encode(ch).length
    if (size + octets > limit) {
      parts.push(current)
      current = ''
      size = 0
      // The leading blank of a continuation counts.
      limit = MAX_LINE_OCTETS - 1
    }
    current += ch
    size += octets
  }
  parts.push(current)
  return parts.join('\r\n ')
}

function utcStamp(now: Date): string {
  return now.toISOString().replace(/[-:]/g, '').replace(/\.\d{3}/, '')
}

function plainAddress(value: string): string {
  return value.trim().replace(/^mailto:/i, '').trim().toLowerCase()
}

const KEPT = ['ORGANIZER', 'UID', 'SUMMARY', 'SEQUENCE', 'DTSTART', 'RECURRENCE-ID'] as const
type Kept = (typeof KEPT)[number]

// The first VEVENT's fields, and the time zones the invitation defines.
function readInvitation(lines: readonly string[]) {
  const fields: Partial<Record<Kept, RawLine>> = {}
  const zones = new Map<string, string[]>()
  let inEvent = false
  let eventDone = false
  // Alarms inside the event carry their own SUMMARY and the like.
  let nested = 0
  let zone: string[] | null = null
  for (const line of lines) {
    const upper = line.toUpperCase()
    if (upper === 'BEGIN:VTIMEZONE') {
      zone = [line]
      continue
    }
    if (zone) {
      zone.push(line)
      if (upper === 'END:VTIMEZONE') {
        const id = zone.map(readRawLine).find((each) => each?.name === 'TZID')?.value
        if (id && !zones.has(id)) zones.set(id, zone)
        zone = null
      }
      continue
    }
    if (eventDone) continue
    if (!inEvent) {
      if (upper === 'BEGIN:VEVENT') inEvent = true
      continue
    }
    if (upper === 'END:VEVENT' && nested === 0) {
      eventDone = true
      continue
    }
    if (upper.startsWith('BEGIN:')) nested++
    else if (upper.startsWith('END:')) nested = Math.max(0, nested - 1)
    if (nested > 0 || upper.startsWith('END:')) continue
    const raw = readRawLine(line)
    if (!raw || !(KEPT as readonly string[]).includes(raw.name)) continue
    const name = raw.name as Kept
    if (!fields[name] && raw.value) fields[name] = raw
  }
  return { fields, zones }
}

function zoneOf(params: string): string | null {
  const match = /;TZID=("([^"]*)"|[^;:]*)/i.exec(params)
  if (!match) return null
  return (match[2] ?? match[1] ?? '').trim() || null
}

function buildReply(icsText: string, attendeeAddress: string, status: ParticipationStatus, now: Date): RsvpReply {
  const accepting = status === 'ACCEPTED'
  const word = accepting ? 'acceptance' : 'decline'
  const article = accepting ? 'an acceptance' : 'a decline'
  const attendee = plainAddress(String(attendeeAddress ?? ''))
  if (!attendee) throw new Error(`Corvella could not determine which mailbox should send the RSVP ${word}.`)
  const lines = contentLines(icsText)
  const methodLine = lines.map(readICalendarLine).find((line) => line?.name === 'METHOD')
  const method = methodLine ? methodLine.value.toUpperCase() : 'REQUEST'
  if (method !== 'REQUEST' && method !== 'PUBLISH') throw new Error(`This calendar item does not support sending an ${word} reply.`)
  const { fields, zones } = readInvitation(lines)
  const organizer = plainAddress(fields.ORGANIZER?.value ?? '')
  if (!organizer) throw new Error(`This invite does not include an organizer email, so Corvella cannot send ${article}.`)
  const uid = unescapeICalendarText(fields.UID?.value ?? '').trim()
  if (!uid) throw new Error(`This invite is missing a calendar UID, so Corvella cannot send ${article}.`)
  const summary = unescapeICalendarText(fields.SUMMARY?.value ?? '', ' ').trim() || 'Calendar event'

  const event = [
    'BEGIN:VEVENT',
    `UID:${escapeICalendarText(uid)}`,
    `DTSTAMP:${utcStamp(now)}`,
    `ORGANIZER:mailto:${organizer}`,
    `ATTENDEE;PARTSTAT=${status};RSVP=FALSE:mailto:${attendee}`,
    `SUMMARY:${escapeICalendarText(summary)}`,
  ]
  const sequence = fields.SEQUENCE?.value.trim()
  if (sequence) event.push(`SEQUENCE:${escapeICalendarText(sequence)}`)
  // Times keep their zone and value type: without them a zoned time turns
  // floating and a date turns into an invalid date-time.
  const usedZones: string[] = []
  for (const name of ['DTSTART', 'RECURRENCE-ID'] as const) {
    const field = fields[name]
    if (!field?.value.trim()) continue
    event.push(`${name}${field.params}:${field.value.trim()}`)
    const zone = zoneOf(field.params)
    if (zone && zones.has(zone) && !usedZones.includes(zone)) usedZones.push(zone)
  }
  event.push('END:VEVENT')
  const all = [
    'BEGIN:VCALENDAR',
    'PRODID:-//Corvella//Calendar RSVP//EN',
    'VERSION:2.0',
    'METHOD:REPLY',
    // A TZID must name a zone the object defines; the invitation's own definition goes along.
    ...usedZones.flatMap((zone) => zones.get(zone)!),
    ...event,
    'END:VCALENDAR',
  ]
  const text = all.map(foldICalendarLine).map((line) => `${line}\r\n`).join('')
  return {
    to: organizer,
    subject: `${accepting ? 'Accepted' : 'Declined'}: ${summary}`,
    body: `${attendee} ${accepting ? 'accepted' : 'declined'} "${summary}" via Corvella.`,
    attachment: {
      filename: accepting ? 'invite-acceptance.ics' : 'invite-decline.ics',
      mime_type: REPLY_MIME_TYPE,
      data: utf8Base64(text),
    },
  }
}

export function buildAcceptReply(icsText: string, attendeeAddress: string, now: Date = new Date()): RsvpReply {
  return buildReply(icsText, attendeeAddress, 'ACCEPTED', now)
}

export function buildDeclineReply(icsText: string, attendeeAddress: string, now: Date = new Date()): RsvpReply {
  return buildReply(icsText, attendeeAddress, 'DECLINED', now)
}

export interface ImportedEvent {
  id: string
  [field: string]: unknown
}

export interface CalendarImportReply {
  success?: boolean
  event?: ImportedEvent
  [field: string]: unknown
}

export function checkCalendarImportResult<T extends CalendarImportReply>(reply: T | null | undefined): T & { event: ImportedEvent } {
  const event = reply?.event as { id?: unknown } | undefined
  if (!reply || reply.success === false || !event || typeof event.id !== 'string' || event.id.trim() === '') {
    throw new Error(IMPORT_UNCONFIRMED)
  }
  return reply as T & { event: ImportedEvent }
}
