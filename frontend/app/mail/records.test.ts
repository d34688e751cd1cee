import { describe, expect, it } from 'vitest'
import {
  addressTokenAtCursor,
  contextFolder,
  folderForLabelId,
  folderTitle,
  inboxAccountId,
  mailboxViewKey,
  messageKey,
  messageMatchesQuery,
  parseAddressEntry,
  parseAddressList,
  parseContextFolder,
  searchTextFromHtml,
  splitAddressList,
} from './records'

describe('key forms', () => {
  it('builds the inbox id from the provider and the trimmed, lower-case address', () => {
    expect(inboxAccountId('gmail', '  Ada.Lovelace@Example.ORG ')).toBe('gmail:ada.lovelace@example.org')
  })

  it.each([
    ['gmail:ada@example.org', 'm-1', 'gmail:ada@example.org:m-1'],
    [null, 'm-1', 'm-1'],
    ['', 'm-1', 'm-1'],
    ['gmail:ada@example.org', null, ''],
    ['gmail:ada@example.org', '', ''],
  ])('message key of inbox %j and message %j is %j', (inbox, id, key) => {
    expect(messageKey(inbox, id)).toBe(key)
  })

  it.each([
    [{ scope: 'all', activeAccountId: 'gmail:a@b.co', folder: 'sent' }, 'all:sent', 'all:sent'],
    [{ scope: 'account', activeAccountId: null, folder: 'inbox' }, 'account:none:inbox', 'inbox'],
    [
      { scope: 'account', activeAccountId: 'imap:a+b@c.co', folder: 'trash' },
      'account:imap:a+b@c.co:trash',
      'acct:imap%3Aa%2Bb%40c.co:trash',
    ],
  ] as const)('view %j has view key %j and context folder %j', (view, key, folder) => {
    expect(mailboxViewKey(view)).toBe(key)
    expect(contextFolder(view)).toBe(folder)
  })

  it('reads back every context folder form', () => {
    const id = 'outlook_graph:x:y@z.co'
    expect(parseContextFolder(contextFolder({ scope: 'account', activeAccountId: id, folder: 'spam' }))).toEqual({
      kind: 'account',
      accountId: id,
      folder: 'spam',
    })
    expect(parseContextFolder('all:inbox')).toEqual({ kind: 'all', folder: 'inbox' })
    expect(parseContextFolder('archive')).toEqual({ kind: 'plain', folder: 'archive' })
  })
})

describe('folders', () => {
  it.each([
    ['all', 'All Inboxes'],
    ['drafts', 'Drafts'],
    ['newsletters', 'Newsletters'],
  ])('folder %s is titled %s', (id, title) => {
    expect(folderTitle(id)).toBe(title)
  })

  it.each([
    ['draft', 'drafts'],
    ['DRAFTS', 'drafts'],
    ['Inbox', 'inbox'],
    ['IMPORTANT', null],
  ])('label %s maps to %j', (label, folder) => {
    expect(folderForLabelId(label)).toBe(folder)
  })
})

describe('addresses', () => {
  it('keeps a comma inside a quoted name in one piece', () => {
    expect(splitAddressList('"Lovelace, Ada" <ada@example.org>, bob@example.org')).toEqual([
      '"Lovelace, Ada" <ada@example.org>',
      ' bob@example.org',
    ])
  })

  it.each([
    ['"Lovelace, Ada" <ADA@Example.org>', { email: 'ada@example.org', displayName: 'Lovelace, Ada' }],
    ['  " Ada " < ada@example.org > ', { email: 'ada@example.org', displayName: 'Ada' }],
    ['<ada@example.org>', { email: 'ada@example.org' }],
    ['Bob@Example.org', { email: 'bob@example.org' }],
    ['Ada <not-an-address>', null],
    ['ada@example', null],
    ['ada @example.org', null],
    ['   ', null],
  ])('entry %j parses to %j', (entry, parsed) => {
    expect(parseAddressEntry(entry)).toEqual(parsed)
  })

  it('parses a list: quoted commas, repeats once (first wins), invalid entries dropped, order kept', () => {
    const list = '"Lovelace, Ada" <ada@example.org>, bob, carol@example.org, Ada Again <ADA@example.org>,, dave@example.org'
    expect(parseAddressList(list)).toEqual([
      { email: 'ada@example.org', displayName: 'Lovelace, Ada' },
      { email: 'carol@example.org' },
      { email: 'dave@example.org' },
    ])
  })

  it.each([
    ['ada@x.org, bo', 13, { start: 10, end: 13, text: 'bo' }],
    ['ada@x.org, bob@y.org', 3, { start: 0, end: 9, text: 'ada@x.org' }],
    ['ada@x.org, bob@y.org', 10, { start: 10, end: 20, text: 'bob@y.org' }],
    ['ada@x.org, bob@y.org', 9, { start: 0, end: 9, text: 'ada@x.org' }],
    [',ab', 0, { start: 0, end: 0, text: '' }],
    ['ab', -5, { start: 0, end: 2, text: 'ab' }],
    ['ab, cd', 99, { start: 3, end: 6, text: 'cd' }],
  ])('token in %j at %i', (value, cursor, token) => {
    expect(addressTokenAtCursor(value, cursor)).toEqual(token)
  })
})

describe('search', () => {
  it('reduces an HTML body to its visible words', () => {
    const html =
      '<STYLE>p{color:red}</STYLE><p>Fish&nbsp;&amp;&nbsp;Chips</p><script type="x">secret()</script><b>&lt;ok&gt;</b> &quot;x&#39;s&quot; &amp;lt;'
    expect(searchTextFromHtml(html)).toBe('fish & chips <ok> "x\'s" &lt;')
  })

  const message = {
    subject: 'Quarterly Report',
    from: 'Ada <ada@example.org>',
    snippet: 'numbers attached',
    body_text: '',
    body_html: '<p>Meet in the <em>Blue</em> room</p><style>.budget{}</style>',
    to: 'bob@example.org',
    cc: 'finance-team@example.org',
    bcc: '',
    labels: ['INBOX', 'Work trips'],
  }

  it.each([
    ['', true],
    ['   ', true],
    ['REPORT ada', true],
    ['report finance', true],
    ['blue room', true],
    ['budget', false],
    ['report missing', false],
    // A label is asked for by its whole name, not by the words in the text.
    ['label:work TRIPS ', true],
    ['label:Work', false],
    ['label:', false],
    ['label:report', false],
  ])('query %j matches: %s', (query, matches) => {
    expect(messageMatchesQuery(message, query)).toBe(matches)
  })
})
