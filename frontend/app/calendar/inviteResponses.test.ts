import { describe, expect, it } from 'vitest'
import {
  createInviteResponseLog,
  INVITE_RESPONSES_STORAGE_KEY,
  INVITE_RESPONSE_RETENTION_MS,
  invitationKey,
  inviteResponseKey,
  type InviteResponseStorage,
} from './inviteResponses'

const DAY = 24 * 60 * 60 * 1000

function memoryStorage(initial: Record<string, string> = {}): InviteResponseStorage & { data: Record<string, string> } {
  const data = { ...initial }
  return {
    data,
    getItem: (key) => (Object.hasOwn(data, key) ? data[key]! : null),
    setItem: (key, value) => {
      data[key] = value
    },
    removeItem: (key) => {
      delete data[key]
    },
  }
}

function setup(initial?: unknown) {
  let now = 1_750_000_000_000
  const storage = memoryStorage(initial === undefined ? {} : { [INVITE_RESPONSES_STORAGE_KEY]: typeof initial === 'string' ? initial : JSON.stringify(initial) })
  const log = createInviteResponseLog({ storage: () => storage, now: () => now })
  return { log, storage, advance: (ms: number) => (now += ms), at: () => now, stored: () => JSON.parse(storage.data[INVITE_RESPONSES_STORAGE_KEY] ?? '{}') }
}

describe('invite response keys', () => {
  it.each([
    [[' inbox ', ' m1 ', ' uid '], 'inbox:m1:uid'],
    [['', null, ''], 'unknown:unknown:invite'],
  ])('%j gives %s', (parts, key) => {
    expect(inviteResponseKey(...(parts as [string, string, string]))).toBe(key)
  })

  it('keys by the UID, else by the whole text, so invitations with the same opening stay apart', () => {
    const header = 'BEGIN:VCALENDAR\r\nPRODID:-//Same organiser software//EN\r\nVERSION:2.0\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\n'
    const one = `${header}SUMMARY:Lunch\r\nEND:VEVENT\r\nEND:VCALENDAR`
    const two = `${header}SUMMARY:Dinner\r\nEND:VEVENT\r\nEND:VCALENDAR`
    expect(one.slice(0, 80)).toBe(two.slice(0, 80))
    expect(invitationKey(one)).not.toBe(invitationKey(two))
    expect(invitationKey(one)).toBe(invitationKey(one))
    expect(invitationKey(`${header}UID:abc\\,1\r\nEND:VEVENT`)).toBe('abc,1')
  })
})

describe('invite response log', () => {
  it('stores answered states with their optional fields and reads them back without the time', () => {
    const { log, stored, at } = setup()
    log.recordInviteResponse('k', { status: 'accepted', message: ' Added. ', eventId: ' e1 ', icalUid: '', addedToCalendar: true })
    expect(log.readInviteResponse('k')).toEqual({ status: 'accepted', message: 'Added.', eventId: 'e1', addedToCalendar: true })
    expect(stored().k.updatedAt).toBe(at())
  })

  it.each(['accepting', 'declining', 'cancelling', 'idle'] as const)('never stores the status %s', (status) => {
    const { log, storage } = setup()
    log.recordInviteResponse('k', { status, message: 'Busy…' })
    expect(storage.data).toEqual({})
  })

  it('drops damaged entries on reading', () => {
    const { log } = setup({
      busy: { status: 'accepting', message: 'x', updatedAt: 5 },
      blank: { status: 'declined', message: '  ', updatedAt: 5 },
      zero: { status: 'declined', message: 'x', updatedAt: 0 },
      text: { status: 'declined', message: 'x', updatedAt: '5' },
      list: ['declined'],
      good: { status: 'declined', message: 'Sent.', updatedAt: 1_749_999_999_000, addedToCalendar: 'yes', eventId: 3 },
    })
    expect(['busy', 'blank', 'zero', 'text', 'list'].map((key) => log.readInviteResponse(key))).toEqual([null, null, null, null, null])
    expect(log.readInviteResponse('good')).toEqual({ status: 'declined', message: 'Sent.' })
  })

  it('keeps 180 days: one written 179 days ago stays, one 181 days ago goes, exactly 180 stays', () => {
    const { log, advance } = setup()
    log.recordInviteResponse('old', { status: 'declined', message: 'x' })
    advance(1 * DAY)
    log.recordInviteResponse('edge', { status: 'declined', message: 'x' })
    advance(1 * DAY)
    log.recordInviteResponse('young', { status: 'declined', message: 'x' })
    advance(179 * DAY)
    expect(log.readInviteResponse('old')).toBeNull()
    expect(log.readInviteResponse('edge')).not.toBeNull()
    expect(log.readInviteResponse('young')).not.toBeNull()
    advance(1)
    expect(log.readInviteResponse('edge')).toBeNull()
    expect(INVITE_RESPONSE_RETENTION_MS).toBe(15_552_000_000)
  })

  it('keeps the 500 newest of 501 answers', () => {
    const base = 1_750_000_000_000
    const held = Object.fromEntries(Array.from({ length: 500 }, (_, i) => [`k${i}`, { status: 'accepted', message: 'ok', updatedAt: base - 1000 + i }]))
    const { log, stored } = setup(held)
    log.recordInviteResponse('k500', { status: 'accepted', message: 'ok' })
    expect(Object.keys(stored())).toHaveLength(500)
    expect(log.readInviteResponse('k0')).toBeNull()
    expect(log.readInviteResponse('k1')).not.toBeNull()
    expect(log.readInviteResponse('k500')).not.toBeNull()
  })

  it.each(['{not json', '[1,2]', '"text"', ''])('reads the stored text %j as an empty log, replaced by the next write', (text) => {
    const { log, stored } = setup(text)
    expect(log.readInviteResponse('k')).toBeNull()
    log.recordInviteResponse('k', { status: 'error', message: 'Failed.' })
    expect(Object.keys(stored())).toEqual(['k'])
  })

  it('loses a write quietly when storage refuses, and is cleared by the purge', () => {
    const full = { getItem: () => null, setItem: () => { throw new Error('QuotaExceededError') } }
    expect(() => createInviteResponseLog({ storage: () => full, now: () => 1 }).recordInviteResponse('k', { status: 'accepted', message: 'x' })).not.toThrow()
    const { log, storage } = setup()
    log.recordInviteResponse('k', { status: 'accepted', message: 'x' })
    log.clearInviteResponses()
    expect(storage.data).toEqual({})
  })
})
