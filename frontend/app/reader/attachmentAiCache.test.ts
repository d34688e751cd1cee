import { beforeEach, describe, expect, it } from 'vitest'
import { attachmentCacheKey, clearAttachmentResults, readCachedResult, writeCachedResult, type AttachmentPlace } from './attachmentAiCache'

const result = { filename: 'a.pdf', mimeType: 'application/pdf', description: '', summary: 'Summary of a', transcript: 'All of a', serverCacheHit: false }
const place = (extra: Partial<AttachmentPlace> = {}): AttachmentPlace => ({ inboxId: 'other:ann@example.org', folder: 'inbox', messageId: '7', attachmentKey: 'p1', ...extra })

beforeEach(() => localStorage.clear())

describe('kept attachment analyses', () => {
  it('keeps a result per inbox, folder, message and part: message 7 of another inbox or folder is another message', () => {
    writeCachedResult(place(), result)
    expect(readCachedResult(place())).toEqual(result)
    for (const other of [place({ inboxId: 'other:bob@example.org' }), place({ folder: 'archive' }), place({ messageId: '8' }), place({ attachmentKey: 'p2' })]) {
      expect(readCachedResult(other)).toBeNull()
    }
    // A ":" inside an id cannot join two places into one key.
    expect(attachmentCacheKey(place({ inboxId: 'a:b', folder: 'c' }))).not.toBe(attachmentCacheKey(place({ inboxId: 'a', folder: 'b:c' })))
  })

  it.each([
    ['another version', JSON.stringify({ ...result, v: 2 })],
    ['no text at all', JSON.stringify({ v: 1, filename: 'a.pdf', mimeType: 'application/pdf', description: '', summary: '', transcript: '' })],
    ['no JSON', '{v:1'],
  ])('ignores an entry with %s', (_case, raw) => {
    localStorage.setItem(attachmentCacheKey(place()), raw)
    expect(readCachedResult(place())).toBeNull()
  })

  it("clears one inbox's results on its sign-out, and every result in the purge, leaving other keys alone", () => {
    writeCachedResult(place(), result)
    writeCachedResult(place({ inboxId: 'other:bob@example.org' }), result)
    localStorage.setItem('corvella_merged_sent_contacts_v1', '[]')
    clearAttachmentResults('other:ann@example.org')
    expect(readCachedResult(place())).toBeNull()
    expect(readCachedResult(place({ inboxId: 'other:bob@example.org' }))).toEqual(result)
    clearAttachmentResults()
    expect(readCachedResult(place({ inboxId: 'other:bob@example.org' }))).toBeNull()
    expect(localStorage.getItem('corvella_merged_sent_contacts_v1')).toBe('[]')
  })

  it('lives with a storage that refuses to write', () => {
    const full = { getItem: () => null, setItem: () => { throw new Error('QuotaExceededError') }, removeItem: () => {}, key: () => null, length: 0 }
    expect(() => writeCachedResult(place(), result, full)).not.toThrow()
  })
})
