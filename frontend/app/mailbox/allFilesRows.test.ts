import { describe, expect, it } from 'vitest'
import type { MailAttachment, MailMessage } from '~/mail/records'
import {
  buildAttachmentRows,
  downloadErrorText,
  downloadRequestBody,
  formatSize,
  isOutgoing,
  safeFileName,
  sortAttachmentRows,
  type OwnAddresses,
} from './allFilesRows'

const file = (filename: string, size = 100, mime_type = 'application/pdf'): MailAttachment => ({ filename, size, mime_type })

function message(id: string, fields: Partial<MailMessage> = {}): MailMessage {
  return {
    id, thread_id: id, subject: `Subject ${id}`, from: 'Ann Lee <ann@example.org>', to: 'Me <me@example.org>', cc: '', bcc: '',
    date: '', timestamp: '2026-01-05T10:00:00Z', body_text: '', body_html: '', snippet: '', attachments: [file(`${id}.pdf`)],
    labels: [], size_estimate: 0, is_unread: false, is_important: false, is_starred: false, is_preview: false, ...fields,
  }
}

const own: OwnAddresses = { currentFolder: 'inbox', accounts: [{ id: 'a1', userEmail: 'Me@Example.org' }], userEmail: 'store@example.org' }

describe('which mail is outgoing', () => {
  it.each([
    ['its source folder is sent', { mailbox_source_folder: 'Sent' }, own, true],
    ['it carries the DRAFT label', { labels: ['draft'] }, own, true],
    ['the folder shown is drafts', {}, { ...own, currentFolder: 'drafts' }, true],
    ['its sender is the row own inbox address', { mailbox_account_email: ' ME@example.org ', from: 'Me <me@example.org>' }, own, true],
    ['its sender is the address of its inbox by id', { mailbox_account_id: 'a1', from: 'me@example.org' }, own, true],
    ['its sender is the store address', { from: 'Store <store@example.org>' }, own, true],
    ['someone else sent it', {}, own, false],
    ['no own address is known', { from: '' }, { ...own, userEmail: null }, false],
  ] as const)('%s', (_case, fields, addresses, outgoing) => {
    expect(isOutgoing(message('m', fields as Partial<MailMessage>), addresses)).toBe(outgoing)
  })
})

describe('attachment rows', () => {
  const inbox = [
    message('m1', { attachments: [file('Report.pdf'), file('Report.pdf', 5)], subject: 'Quarterly numbers', snippet: 'see the pdf' }),
    message('m2', { from: 'Me <me@example.org>', mailbox_account_id: 'a1', to: 'Bo Chen <bo@example.org>', attachments: [file('photo.jpg', 10, 'image/jpeg')] }),
    message('m3', { attachments: [null as unknown as MailAttachment, file('notes.txt', 0, 'text/plain')], to: '', from: '' }),
    message('m4', { attachments: undefined as unknown as MailAttachment[] }),
  ]

  it('gives each attachment a row with its person, keeps twins apart and skips empty entries', () => {
    const rows = buildAttachmentRows(inbox, { search: '', filter: 'all', own })
    expect(rows.map((r) => [r.key, r.outgoing, r.person])).toEqual([
      [':m1:0:Report.pdf', false, 'Ann Lee'],
      [':m1:1:Report.pdf', false, 'Ann Lee'],
      ['a1:m2:0:photo.jpg', true, 'Bo Chen'],
      [':m3:1:notes.txt', false, 'Unknown sender'],
    ])
    expect(buildAttachmentRows(inbox, { search: '', filter: 'sent_only', own }).map((r) => r.key)).toEqual(['a1:m2:0:photo.jpg'])
    expect(buildAttachmentRows(inbox, { search: '', filter: 'received_only', own: { ...own, currentFolder: 'sent' } })).toEqual([])
  })

  it.each([
    ['report  PDF', [':m1:0:Report.pdf', ':m1:1:Report.pdf']],
    ['quarterly see', [':m1:0:Report.pdf', ':m1:1:Report.pdf']],
    ['image/jpeg bo@example', ['a1:m2:0:photo.jpg']],
    ['report jpeg', []],
  ])('keeps only rows holding every word of "%s"', (search, keys) => {
    expect(buildAttachmentRows(inbox, { search, filter: 'all', own }).map((r) => r.key)).toEqual(keys)
  })

  it.each([
    ['size', 'desc', ['b.pdf:300', 'a.pdf:200', 'C.pdf:200', 'd.pdf:100']],
    ['name', 'asc', ['a.pdf:200', 'b.pdf:300', 'C.pdf:200', 'd.pdf:100']],
    // An unreadable timestamp counts as no time at all, whatever the date says.
    ['date', 'desc', ['d.pdf:100', 'b.pdf:300', 'C.pdf:200', 'a.pdf:200']],
  ] as const)('sorts by %s %s, ties by file name ascending', (key, direction, expected) => {
    const rows = buildAttachmentRows(
      [
        message('x1', { attachments: [file('C.pdf', 200), file('b.pdf', 300)], timestamp: '2026-01-01T00:00:00Z' }),
        message('x2', { attachments: [file('a.pdf', 200)], timestamp: 'not a date', date: '2026-01-01T00:00:00Z' }),
        message('x3', { attachments: [file('d.pdf', 100)], timestamp: '2026-02-01T00:00:00Z' }),
      ],
      { search: '', filter: 'all', own },
    )
    expect(sortAttachmentRows(rows, key, direction).map((r) => `${r.attachment.filename}:${r.attachment.size}`)).toEqual(expected)
  })
})

describe('sizes, names and the download request', () => {
  it.each([
    [0, '0 Bytes'], [undefined, '0 Bytes'], [1000, '1000 Bytes'], [1536, '1.5 KB'], [2048, '2 KB'], [5 * 1024 ** 2 + 1, '5 MB'], [3 * 1024 ** 4, '3072 GB'],
  ])('shows %s bytes as %s', (size, text) => {
    expect(formatSize(size)).toBe(text)
  })

  it.each([
    ['../../.bashrc', 'bashrc'],
    ['..\\evil.exe', 'evil.exe'],
    ['/etc/passwd', 'etcpasswd'],
    ['C:\\Users\\me\\a.pdf', 'C:Usersmea.pdf'],
    ['.hidden', 'hidden'],
    ['re\u0000port\u001b.pdf\n', 'report.pdf'],
    ['...', 'attachment'],
    ['', 'attachment'],
    ['Résumé 2026.pdf', 'Résumé 2026.pdf'],
  ])('offers %j as %j', (name, offered) => {
    expect(safeFileName(name)).toBe(offered)
  })

  it('names the row own inbox and source folder, and its own part index', () => {
    const row = buildAttachmentRows(
      [message('m9', { mailbox_account_id: 'imap:bob', mailbox_source_folder: 'archive', attachments: [file('a.pdf'), { ...file('b.pdf'), attachment_id: 'p2', attachment_index: 7 }] })],
      { search: '', filter: 'all', own },
    )
    expect(downloadRequestBody(row[0]!, 'inbox')).toEqual({ message_id: 'm9', attachment_index: 0, filename: 'a.pdf', folder: 'archive', mailbox_account_id: 'imap:bob' })
    expect(downloadRequestBody(row[1]!, 'inbox')).toMatchObject({ attachment_id: 'p2', attachment_index: 7 })
    const plain = buildAttachmentRows([message('m8')], { search: '', filter: 'all', own })[0]!
    expect(downloadRequestBody(plain, 'sent')).toEqual({ message_id: 'm8', attachment_index: 0, filename: 'm8.pdf', folder: 'sent' })
  })

  it.each([
    [new Error('HTTP 404: {"detail":"Attachment not found"}'), 'Attachment not found'],
    [new Error('{"message":"Busy"}'), 'Busy'],
    [new Error('network down'), 'network down'],
  ])('reads the words of %s', (error, text) => {
    expect(downloadErrorText(error)).toBe(text)
  })
})
