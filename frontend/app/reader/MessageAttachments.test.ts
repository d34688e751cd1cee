// @vitest-environment jsdom
import { enableAutoUnmount, flushPromises, mount } from '@vue/test-utils'
import axe from 'axe-core'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick, reactive } from 'vue'
import type { MailAttachment, MailMessage } from '~/mail/records'
import { attachmentCacheKey, writeCachedResult } from './attachmentAiCache'
import EmailMessageDetail from './EmailMessageDetail.vue'
import MessageAttachments from './MessageAttachments.vue'

const fake = vi.hoisted(() => ({
  announce: vi.fn(),
  alert: vi.fn<(options: unknown) => Promise<void>>(async () => {}),
  save: vi.fn<(options: unknown) => Promise<string | null>>(async () => null),
  write: vi.fn<(path: string, bytes: Uint8Array) => Promise<void>>(async () => {}),
  // The back end: each path answers from its own queue of replies, in order.
  replies: {} as Record<string, Array<() => unknown>>,
  calls: [] as Array<{ path: string; body: Record<string, unknown>; authToken: unknown }>,
}))

function backEnd(path: string, init: { body?: string; authToken?: unknown } = {}) {
  fake.calls.push({ path, body: JSON.parse(init.body ?? '{}'), authToken: init.authToken })
  const next = fake.replies[path]?.shift()
  if (!next) return Promise.reject(new Error(`HTTP 404: {"detail":"No stub for ${path}"}`))
  return Promise.resolve().then(next)
}

vi.mock('~/accessibility/announcer', () => ({ announceToScreenReader: (...args: unknown[]) => fake.announce(...args) }))
vi.mock('~/accessibility/dialogService', () => ({ alertDialog: (options: unknown) => fake.alert(options), confirmAction: vi.fn() }))
vi.mock('~/platform/dialog', () => ({ save: (options: unknown) => fake.save(options) }))
vi.mock('~/platform/fs', () => ({ writeFile: (path: string, bytes: Uint8Array) => fake.write(path, bytes) }))
vi.mock('~/startup/sidecarConnection', () => ({
  useSidecarConnection: () => ({
    apiRequest: (path: string, init: never) => backEnd(path, init),
    apiResponse: async (path: string, init: never) => {
      const bytes = (await backEnd(path, init)) as Uint8Array
      return { arrayBuffer: async () => bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) }
    },
  }),
}))
vi.mock('~/accessibility/settingsModel', () => ({
  useAccessibilitySettings: () => ({ settings: { alwaysPreferPlainText: false, autoReadMessage: false, speechRate: 'normal' }, isScreenReaderActive: { value: false } }),
}))
vi.mock('~/platform/screenReader', () => ({ setCaretBrowsing: () => {} }))
vi.mock('./inlineParts', () => ({
  downloadInlinePart: async () => new Blob(['png'], { type: 'image/png' }),
  fetchRemotePicture: async () => new Blob(['gif'], { type: 'image/gif' }),
}))

const store = reactive({
  selectedMessageId: null as string | null,
  selectedMessageAccountId: null as string | null,
  currentMessage: null as MailMessage | null,
  loading: false,
  currentFolder: 'inbox',
  activeAccountId: 'other:ann@example.org',
  getSenderName: (from: string) => from.replace(/\s*<.*$/, ''),
  getSenderEmail: (from: string) => /<(.*)>/.exec(from)?.[1] ?? from,
  ensureMessageLoaded: vi.fn(async () => {}),
  showStatus: vi.fn(),
  inboxRequest: vi.fn(async (inboxId: string) => ({ authToken: `token-of-${inboxId}` })),
})
vi.mock('~/mail/emailStore', () => ({ useEmailStore: () => store }))

const PDF: MailAttachment = { filename: 'report.pdf', mime_type: 'application/pdf', size: 1536, attachment_id: 'p2' }
const SCAN: MailAttachment = { filename: 'scan.png', mime_type: 'image/png', size: 2048, attachment_id: 'p3' }
const NOTES: MailAttachment = { filename: 'notes.txt', mime_type: 'text/plain', size: 0, attachment_id: 'p4' }

function mail(id: string, extra: Partial<MailMessage> = {}): MailMessage {
  return {
    id, thread_id: id, subject: `Subject ${id}`, from: `Bea <bea@example.org>`, to: 'ann@example.org', cc: '', bcc: '',
    date: '', timestamp: '2026-11-03T10:00:00Z', body_text: 'A letter with plenty of words to read as text.', body_html: '',
    snippet: '', attachments: [PDF, SCAN, NOTES], labels: [], size_estimate: 1, is_unread: false, is_important: false,
    is_starred: false, is_preview: false, mailbox_account_id: 'other:bob@example.org', mailbox_source_folder: 'Archive', ...extra,
  }
}

const analysed = (extra: Record<string, unknown> = {}) => () => ({
  filename: 'report.pdf', mimeType: 'application/pdf', cacheHit: false, supported: true,
  description: 'A PDF document of 2 pages.', summary: 'Extractive summary: Sales rose.', transcript: 'Sales rose.\nCosts fell.', ...extra,
})

function mountList(message = mail('7')) {
  return mount(MessageAttachments, { props: { message }, attachTo: document.body })
}

const button = (w: ReturnType<typeof mountList>, group: string, name: string) =>
  w.findAll(`[role=group][aria-label="${group}"] button`).find((b) => b.text().replace(/^\S+\s(?=Download)/u, '') === name)!
const region = (label: string) => document.querySelector(`[role=region][aria-label="${label}"]`)
const spoken = () => fake.announce.mock.calls.map((call) => call[0])

enableAutoUnmount(afterEach)

beforeEach(() => {
  localStorage.clear()
  fake.replies = {}
  fake.calls = []
  fake.announce.mockClear()
  fake.alert.mockClear()
  fake.save.mockReset()
  fake.write.mockClear()
  store.showStatus.mockClear()
  store.currentFolder = 'inbox'
})

describe('the attachment list', () => {
  it('opens behind a toggle that keeps focus, lists name, size and type, and offers AI help only for documents and pictures', async () => {
    const w = mountList()
    const toggle = () => w.get('.attachments-toggle')
    expect(toggle().text()).toBe('📎 3 attachment(s) Show')
    expect(toggle().attributes()).toMatchObject({ 'aria-expanded': 'false', 'aria-controls': 'message-attachments-panel' })
    ;(toggle().element as HTMLElement).focus()
    await toggle().trigger('click')
    expect(toggle().text()).toBe('📎 3 attachment(s) Hide')
    expect(document.activeElement).toBe(toggle().element)
    expect(w.findAll('.attachment-meta').map((m) => m.text())).toEqual(['1.5 KB - application/pdf', '2 KB - image/png', '0 Bytes - text/plain'])
    const names = (file: string) => w.findAll(`[aria-label="Actions for ${file}"] button`).map((b) => b.text())
    expect(names('report.pdf')).toEqual(['📥 Download', 'Summary', 'Transcript'])
    expect(names('notes.txt')).toEqual(['📥 Download'])
  })

  it("saves through the chooser with the message's own inbox token, its folder and a cleaned name", async () => {
    const bytes = Uint8Array.from({ length: 300 }, (_, i) => i % 256)
    fake.replies['/attachments/download'] = [() => bytes]
    fake.save.mockResolvedValue('/home/ann/report.pdf')
    const w = mountList(mail('7', { attachments: [{ ...PDF, filename: '../../.report.pdf' }] }))
    await w.get('[aria-label="Actions for ../../.report.pdf"] button').trigger('click')
    await flushPromises()
    expect(fake.calls).toEqual([{
      path: '/attachments/download', authToken: 'token-of-other:bob@example.org',
      body: { message_id: '7', attachment_id: 'p2', attachment_index: 0, filename: '../../.report.pdf', folder: 'Archive', mailbox_account_id: 'other:bob@example.org' },
    }])
    expect(fake.save).toHaveBeenCalledWith({ defaultPath: 'report.pdf', filters: [{ name: 'Attachment', extensions: ['pdf'] }] })
    expect(fake.write.mock.calls[0]![0]).toBe('/home/ann/report.pdf')
    expect(Array.from(fake.write.mock.calls[0]![1])).toEqual(Array.from(bytes))
    // The status line speaks it; nothing says it a second time.
    expect(store.showStatus).toHaveBeenCalledWith('Downloaded ../../.report.pdf.', 'success')
    expect(spoken()).toEqual([])
  })
})

describe('summary and transcript of an attachment', () => {
  it('sends one request however often Summary is pressed, and shows the transcript at once after it', async () => {
    let answer: () => void = () => {}
    fake.replies['/attachments/analyze'] = [() => new Promise((resolve) => (answer = () => resolve(analysed()())))]
    const w = mountList()
    const summary = () => button(w, 'Actions for report.pdf', 'Summary')
    await summary().trigger('click')
    await nextTick()
    expect(region('Attachment analysis for report.pdf')?.textContent?.trim()).toBe('Analyzing attachment…')
    expect(summary().attributes('aria-disabled')).toBe('true')
    await summary().trigger('click')
    answer()
    await flushPromises()
    await summary().trigger('click')
    await flushPromises()
    expect(fake.calls.map((c) => [c.path, c.authToken, c.body])).toEqual([[
      '/attachments/analyze', 'token-of-other:bob@example.org',
      { message_id: '7', attachment_id: 'p2', attachment_index: 0, filename: 'report.pdf', folder: 'Archive', mailbox_account_id: 'other:bob@example.org', mime_type: 'application/pdf' },
    ]])
    expect(w.get('p.attachment-analysis-content').text()).toBe('Extractive summary: Sales rose.')
    expect(summary().attributes('aria-pressed')).toBe('true')
    expect(spoken()).toEqual(['Analyzing attachment…', 'Summary ready for report.pdf.'])

    await button(w, 'Actions for report.pdf', 'Transcript').trigger('click')
    // No wait for anything: the transcript was in the same answer.
    expect(w.get('pre.attachment-analysis-content').text()).toBe('Sales rose.\nCosts fell.')
    expect(w.get('pre.attachment-analysis-content').attributes('tabindex')).toBe('0')
    expect(fake.calls).toHaveLength(1)
    expect(w.get('.analysis-note').text()).toBe('')
  })

  it('shows a result kept from an earlier run with the cached note, and never one of the same message id in another inbox', async () => {
    const kept = { filename: 'report.pdf', mimeType: 'application/pdf', description: '', summary: 'Kept summary.', transcript: 'Kept.', serverCacheHit: false }
    writeCachedResult({ inboxId: 'other:ann@example.org', folder: 'archive', messageId: '7', attachmentKey: 'p2' }, kept)
    // The key the old scheme used, message id and part alone, is no key of this one.
    localStorage.setItem('corvella-attachment-ai:v1:7:p2', JSON.stringify({ v: 1, ...kept, summary: 'Old key.' }))
    fake.replies['/attachments/analyze'] = [analysed()]
    const bobs = mountList()
    await button(bobs, 'Actions for report.pdf', 'Summary').trigger('click')
    await flushPromises()
    expect(fake.calls).toHaveLength(1)
    expect(bobs.get('p.attachment-analysis-content').text()).toBe('Extractive summary: Sales rose.')
    bobs.unmount()

    // Ann's message 7, opened again after a restart: no request.
    const anns = mountList(mail('7', { mailbox_account_id: 'other:ann@example.org' }))
    await button(anns, 'Actions for report.pdf', 'Summary').trigger('click')
    await flushPromises()
    expect(fake.calls).toHaveLength(1)
    expect(anns.get('p.attachment-analysis-content').text()).toBe('Kept summary.')
    expect(anns.get('.analysis-note').text()).toBe('Cached result from a previous attachment analysis.')
    expect(anns.get('.analysis-note').attributes('role')).toBe('status')
  })

  it('writes what the back end answered into the kept results, with its own cache mark', async () => {
    fake.replies['/attachments/analyze'] = [analysed({ cacheHit: true, warnings: ['Only the first 20 pages were read.'] })]
    const w = mountList()
    await button(w, 'Actions for report.pdf', 'Transcript').trigger('click')
    await flushPromises()
    expect(w.get('.analysis-note').text()).toBe('Cached result from a previous attachment analysis.')
    expect(spoken()).toContain('Transcript ready for report.pdf.')
    expect(w.get('.analysis-warning').text()).toBe('Only the first 20 pages were read.')
    const key = attachmentCacheKey({ inboxId: 'other:bob@example.org', folder: 'Archive', messageId: '7', attachmentKey: 'p2' })
    expect(JSON.parse(localStorage.getItem(key)!)).toEqual({
      v: 1, filename: 'report.pdf', mimeType: 'application/pdf', description: 'A PDF document of 2 pages.',
      summary: 'Extractive summary: Sales rose.', transcript: 'Sales rose.\nCosts fell.', serverCacheHit: true,
    })
  })

  it.each([
    ['AI help turned off', 'HTTP 403: {"detail":"AI help is turned off in Settings."}', 'AI help is turned off in Settings.', true],
    ['too many analyses', 'HTTP 429: {"detail":"Too many analyses. Wait a minute and try again."}', 'Too many analyses. Wait a minute and try again.', true],
    ['a failed analysis', 'HTTP 500: {"detail":{"message":"The PDF could not be read."}}', 'The PDF could not be read.', false],
  ])('%s shows its text in the panel%s', async (_case, failure, text, dialog) => {
    fake.replies['/attachments/analyze'] = [() => Promise.reject(new Error(failure))]
    const w = mountList()
    await button(w, 'Actions for scan.png', 'Summary').trigger('click')
    await flushPromises()
    expect(w.get('.analysis-error').text()).toBe(text)
    expect(button(w, 'Actions for scan.png', 'Summary').attributes('aria-disabled')).toBeUndefined()
    if (dialog) {
      expect(fake.alert).toHaveBeenCalledWith({ title: 'Attachment AI unavailable', description: text, confirmLabel: 'Close', priority: 'info' })
    } else {
      expect(fake.alert).not.toHaveBeenCalled()
    }
  })
})

describe('an image-heavy mail', () => {
  const inline = (n: number): MailAttachment => ({ filename: `part${n}.png`, mime_type: 'image/png', size: 4096, attachment_id: `i${n}`, content_id: `<i${n}@x>`, is_inline: true })
  const heavy = () =>
    mail('9', {
      body_text: '',
      body_html: '<p>Sale</p><img src="cid:i1@x" width="600" height="300"><img src="https://shop.example/b.png" width="600" height="300"><img src="cid:i2@x">',
      attachments: [inline(1), inline(2), PDF],
    })
  const item = (sourceId: string, sourceType: string, summary: string, extra: Record<string, unknown> = {}) => ({
    sourceId, sourceType, filename: 'x.png', mimeType: 'image/png', cacheHit: false, supported: true,
    description: `Picture ${sourceId}`, summary, transcript: `Text of ${sourceId}`, ...extra,
  })

  it('reads its visual sections together: numbered merged texts, the warnings counted, results kept per attachment', async () => {
    fake.replies['/messages/analyze-visuals'] = [() => ({
      items: [item('attachment:i1', 'attachment', '  '), item('url:https://shop.example/b.png', 'external_url', 'Half price shoes.', { cacheHit: true }), item('attachment:i2', 'attachment', 'Free delivery.')],
      warnings: ['A picture was too large.', 'Another picture could not be fetched.'],
    })]
    const w = mountList(heavy())
    expect(w.get('.visual-help-note').text()).toBe('This email looks image-heavy. Corvella found 3 visual sections it can summarize or transcribe.')
    // The pictures of the body are the panel's: no buttons of their own.
    expect(w.findAll('[aria-label="Actions for part1.png"] button').map((b) => b.text())).toEqual(['📥 Download'])
    expect(w.findAll('[aria-label="Actions for report.pdf"] button')).toHaveLength(3)

    await button(w, 'AI analysis for visual sections', 'Overview Summary').trigger('click')
    await nextTick()
    expect(region('AI analysis for this email')?.textContent?.trim()).toBe('Analyzing the visual sections of this email…')
    await flushPromises()
    expect(fake.calls.map((c) => [c.path, c.authToken, c.body])).toEqual([['/messages/analyze-visuals', 'token-of-other:bob@example.org', {
      message_id: '9', folder: 'Archive', mailbox_account_id: 'other:bob@example.org', sources: [
        { sourceId: 'attachment:i1', sourceType: 'attachment', sourceLabel: 'part1.png', attachment_id: 'i1', attachment_index: 0, filename: 'part1.png', mime_type: 'image/png' },
        { sourceId: 'url:https://shop.example/b.png', sourceType: 'external_url', sourceLabel: 'https://shop.example/b.png', url: 'https://shop.example/b.png' },
        { sourceId: 'attachment:i2', sourceType: 'attachment', sourceLabel: 'part2.png', attachment_id: 'i2', attachment_index: 1, filename: 'part2.png', mime_type: 'image/png' },
      ],
    }]])
    // The first item has no summary: the numbers still follow the items.
    expect((w.get('.analysis-merged').element as HTMLElement).textContent?.trim()).toBe('Visual section 2\nHalf price shoes.\n\nVisual section 3\nFree delivery.')
    expect(w.findAll('.visual-help .analysis-note').map((n) => n.text())).toEqual(['Corvella reused cached or saved analysis where possible. 3 visual sections analyzed.'])
    expect(w.get('.analysis-warning').text()).toBe('2 visual sections could not be analyzed. A picture was too large.')
    expect(spoken()).toEqual(['Analyzing the visual sections of this email…', 'Summary ready for this email.'])

    await button(w, 'AI analysis for visual sections', 'Transcript').trigger('click')
    expect(w.get('.visual-help pre').text()).toBe('Visual section 1\nText of attachment:i1\n\nVisual section 2\nText of url:https://shop.example/b.png\n\nVisual section 3\nText of attachment:i2')
    expect(fake.calls).toHaveLength(1)
    const kept = JSON.parse(localStorage.getItem(attachmentCacheKey({ inboxId: 'other:bob@example.org', folder: 'Archive', messageId: '9', attachmentKey: 'i2' }))!)
    expect(kept).toMatchObject({ v: 1, summary: 'Free delivery.', transcript: 'Text of attachment:i2', serverCacheHit: false })
  })

  it.each([
    [[item('attachment:i1', 'attachment', 'Only one.')], ['Just this one.'], 'Only one.', '1 visual section analyzed.', 'Just this one.'],
    [[], [], null, null, null],
  ])('merges %# without numbers for one item, and fails for none', async (items, warnings, summary, note, warning) => {
    fake.replies['/messages/analyze-visuals'] = [() => ({ items, warnings })]
    const w = mountList(heavy())
    await button(w, 'AI analysis for visual sections', 'Overview Summary').trigger('click')
    await flushPromises()
    if (summary === null) {
      expect(w.get('.visual-help .analysis-error').text()).toBe('Corvella could not analyze the visual sections of this email.')
      return
    }
    expect(w.get('.analysis-merged').text()).toBe(summary)
    expect(w.get('.visual-help .analysis-note').text()).toBe(note)
    expect(w.get('.analysis-warning').text()).toBe(warning)
  })

  it('a refusal of the visual analysis is shown in a dialog of its own', async () => {
    fake.replies['/messages/analyze-visuals'] = [() => Promise.reject(new Error('HTTP 429: {"detail":"Too many analyses."}'))]
    const w = mountList(heavy())
    await button(w, 'AI analysis for visual sections', 'Transcript').trigger('click')
    await flushPromises()
    expect(fake.alert).toHaveBeenCalledWith({ title: 'Email AI unavailable', description: 'Too many analyses.', confirmLabel: 'Close', priority: 'info' })
  })

  it('a readable mail shows no panel', () => {
    const w = mountList()
    expect(w.find('.visual-help').exists()).toBe(false)
  })
})

describe('in the reader', () => {
  it('forgets panels and results when another message opens, and has no accessibility violation with the panels open', async () => {
    fake.replies['/attachments/analyze'] = [analysed()]
    fake.replies['/messages/analyze-visuals'] = [() => ({ items: [{ sourceId: 'url:https://shop.example/a.png', sourceType: 'external_url', summary: 'Shoes.', transcript: 'SHOES', description: '' }], warnings: [] })]
    const heavyWithPdf = mail('9', { body_text: '', body_html: '<p>Sale</p><img src="https://shop.example/a.png" alt="Sale">', attachments: [PDF] })
    store.selectedMessageId = '9'
    store.currentMessage = heavyWithPdf
    const w = mount(EmailMessageDetail, { attachTo: document.body })
    await flushPromises()
    await w.get('.attachments-toggle').trigger('click')
    await w.findAll('[aria-label="Actions for report.pdf"] button')[1]!.trigger('click')
    await w.findAll('[aria-label="AI analysis for visual sections"] button')[0]!.trigger('click')
    await flushPromises()
    expect(w.get('.message-attachments p.attachment-analysis-content').text()).toBe('Extractive summary: Sales rose.')
    expect(w.get('.analysis-merged').text()).toBe('Shoes.')

    const report = await axe.run(w.element as HTMLElement, { rules: { 'color-contrast': { enabled: false } }, resultTypes: ['violations'] })
    expect(report.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.html).join(' | ')}`)).toEqual([])

    store.selectedMessageId = '10'
    store.currentMessage = mail('10', { attachments: [PDF] })
    await flushPromises()
    expect(w.get('.attachments-toggle').attributes('aria-expanded')).toBe('false')
    expect(w.find('.analysis-panel').exists()).toBe(false)
    expect(w.find('.visual-help').exists()).toBe(false)
    w.unmount()
  })
})
