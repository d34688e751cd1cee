import { beforeEach, describe, expect, it } from 'vitest'
import {
  collectSentRecipients,
  isAutomatedSender,
  isLikelyPersonalAddress,
  isMachineGeneratedAddress,
  loadMergedSentContacts,
  MERGED_SENT_CONTACTS_KEY,
  mergeContacts,
  saveMergedSentContacts,
} from './composeContacts'
import type { MailMessage } from './records'

const letters = (n: number) => 'abcdefghijklmnopqrstuvwxyz'.repeat(4).slice(0, n)
// n characters of which d are digits, digits first.
const mixed = (n: number, d: number) => '1234567890'.repeat(7).slice(0, d) + letters(n - d)

describe('automated senders', () => {
  it.each([
    ['noreply@shop.example', '', true],
    ['no-reply@shop.example', '', true],
    ['do-not-reply@shop.example', '', true],
    ['donotreply@shop.example', '', true],
    ['reply@shop.example', '', false],
    ['mailer-daemon@mx.example', '', true],
    ['postmaster@mx.example', '', true],
    ['postmaster.eu@mx.example', '', true],
    ['postmasters@mx.example', '', false],
    ['root@host.example', '', true],
    ['ann.bounce@x.example', '', true],
    ['bouncer@x.example', '', false],
    ['weekly-newsletter@x.example', '', true],
    ['team.marketing@x.example', '', true],
    ['list-unsubscribe@x.example', '', true],
    ['ann@x.example', 'Do Not Reply', true],
    ['ann@x.example', 'Ann Lee', false],
    ['notifications@github.com', '', false],
    ['notifications@eu.gitlab.com', '', false],
    ['notifications@shop.example', '', true],
    ['ann@mail.sendgrid.net', '', true],
    ['not-an-address', '', true],
    ['', '', true],
  ])('%s (%s) is automated: %s', (address, name, expected) => {
    expect(isAutomatedSender(address, name)).toBe(expected)
  })
})

describe('machine-made addresses', () => {
  it.each([
    ['ann.lee@x.example', false],
    ['ann+work@x.example', false],
    [`${letters(64)}@x.example`, true],
    [`${mixed(42, 11)}@x.example`, true],
    [`${mixed(42, 10)}@x.example`, false],
    [`${mixed(42, 23)}@x.example`, false],
    [`${'a'.repeat(12)}@x.example`, true],
    [`${'a'.repeat(11)}@x.example`, false],
    ['ann+123456789012.123@x.example', true],
    ['ann@x.example', false],
    ['ann+1a.2b.3c.4d.5e@x.example', true],
    ['bounce-12345.67890.12345@x.example', true],
    ['unsubscribe-short@x.example', false],
    ['ann=lee@x.example', true],
    ['order-12345678@x.example', true],
    ['ann.19900101@x.example', true],
    ['ann.1990@x.example', false],
    ['msg-0123456789ab@x.example', true],
    [`news_${mixed(30, 6)}@x.example`, true],
    ['+tag@x.example', true],
    ['@x.example', true],
  ])('%s is machine-made: %s', (address, expected) => {
    expect(isMachineGeneratedAddress(address)).toBe(expected)
  })

  it('a personal address passes both checks', () => {
    expect(isLikelyPersonalAddress('Ann.Lee@Example.org', 'Ann Lee')).toBe(true)
  })
})

describe('recipients of sent mail', () => {
  const row = (labels: string[], to: string, cc = '') => ({ labels, to, cc }) as Pick<MailMessage, 'labels' | 'to' | 'cc'>

  it('takes to and cc of sent mail and drafts only, personal addresses once each in the order met', () => {
    expect(
      collectSentRecipients([
        row(['INBOX'], 'inbox@x.example'),
        row(['sent'], '"Lee, Ann" <Ann@X.example>, noreply@x.example', 'bo@x.example'),
        row(['DRAFT'], 'ann@x.example, cy@x.example'),
        row(['SENT', 'TRASH'], 'gone@x.example'),
        row(['DRAFTS', 'SPAM'], 'junk@x.example'),
      ]),
    ).toEqual([
      { email: 'ann@x.example', display_name: 'Lee, Ann' },
      { email: 'bo@x.example', display_name: '' },
      { email: 'cy@x.example', display_name: '' },
    ])
  })
})

describe('merging and keeping the list', () => {
  beforeEach(() => localStorage.clear())

  it.each([
    ['Ann Lee', 'Ann', 'Ann Lee'],
    ['Ann', 'Ann Lee', 'Ann Lee'],
    ['', 'Ann', 'Ann'],
    ['Ann', '  ', 'Ann'],
  ])('stored "%s" and incoming "%s" keep "%s"', (stored, incoming, kept) => {
    const merged = mergeContacts([{ email: 'ann@x.example', displayName: stored }], [{ email: ' ANN@x.example ', display_name: incoming }])
    expect(merged).toEqual([{ email: 'ann@x.example', displayName: kept }])
  })

  it('adds new people sorted by address and skips automated or broken ones', () => {
    const merged = mergeContacts(
      [{ email: 'cy@x.example', displayName: 'Cy' }, { email: 'noreply@x.example', displayName: '' }],
      [
        { email: 'ben@x.example', display_name: 'Ben' },
        { email: 'no-at-sign', display_name: '' },
        { email: 'news@x.example', display_name: 'Weekly Newsletter' },
      ],
    )
    expect(merged.map((entry) => entry.email)).toEqual(['ben@x.example', 'cy@x.example'])
  })

  it.each([
    ['missing', null],
    ['invalid JSON', '{oops'],
    ['not an array', '{"email":"ann@x.example"}'],
  ])('a %s record loads as an empty list', (_, raw) => {
    if (raw !== null) localStorage.setItem(MERGED_SENT_CONTACTS_KEY, raw)
    expect(loadMergedSentContacts()).toEqual([])
  })

  it('loading normalises entries and drops those the rules now refuse', () => {
    localStorage.setItem(
      MERGED_SENT_CONTACTS_KEY,
      JSON.stringify([{ email: ' Ann@X.example ', displayName: ' Ann ' }, { email: 'noreply@x.example', displayName: '' }, 'junk', { email: 'nobody' }]),
    )
    expect(loadMergedSentContacts()).toEqual([{ email: 'ann@x.example', displayName: 'Ann' }])
    saveMergedSentContacts([{ email: 'bo@x.example', displayName: 'Bo' }])
    expect(loadMergedSentContacts()).toEqual([{ email: 'bo@x.example', displayName: 'Bo' }])
  })
})
