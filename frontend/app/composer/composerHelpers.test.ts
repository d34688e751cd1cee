import { describe, expect, it, vi } from 'vitest'
import {
  attachmentBadge,
  attachmentMimeType,
  attachmentRefusal,
  audioMessageFile,
  dictationErrorMessage,
  formatAttachmentSize,
  onComposerCommand,
  readAttachmentBase64,
  sendComposerCommand,
  toOutgoingAttachment,
  createComposeAttachment,
} from './composerHelpers'

describe('attachment types', () => {
  it.each([
    [{ type: '', name: 'REPORT.PDF' }, 'application/pdf'],
    [{ type: ' Text/Plain; charset=utf-8', name: 'a.bin' }, 'text/plain'],
    [{ type: '', name: 'README' }, 'application/octet-stream'],
    [{ type: '', name: 'trailing.' }, 'application/octet-stream'],
    [{ type: 'image', name: 'photo.jpg' }, 'image/jpeg'],
    [{ type: 'application/', name: 'sheet.xlsx' }, 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet'],
    [{ type: 'video/mp4/extra', name: 'x' }, 'video/mp4'],
  ])('%o is %s', (file, type) => {
    expect(attachmentMimeType(file)).toBe(type)
  })

  // Names of an object's own machinery are no extension of the table.
  it.each(['x.constructor', 'toString', 'a.valueOf', 'b.__proto__', 'c.hasOwnProperty'])('%s attaches as an unknown type', (name) => {
    expect(attachmentMimeType({ type: '', name })).toBe('application/octet-stream')
    expect(createComposeAttachment(new File(['x'], name))).toMatchObject({ name, mimeType: 'application/octet-stream', previewKind: null })
  })

  it.each([
    ['recording', 'audio/webm', 'Audio message'],
    ['upload', 'audio/mpeg', 'Audio'],
    ['upload', 'video/mp4', 'Video'],
    ['upload', 'image/png', 'Image'],
    ['upload', 'application/pdf', 'Document'],
    ['upload', 'text/csv', 'Document'],
    ['upload', 'application/zip', 'Archive'],
    ['upload', 'application/octet-stream', 'File'],
  ] as const)('a %s of %s has the badge %s', (source, mimeType, badge) => {
    expect(attachmentBadge({ source, mimeType })).toBe(badge)
  })
})

describe('sizes', () => {
  it.each([
    [0, '0 B'],
    [-5, '0 B'],
    [Number.NaN, '0 B'],
    ['12', '0 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [2048, '2 KB'],
    [1_572_864, '1.5 MB'],
  ])('%s bytes read %s', (bytes, text) => {
    expect(formatAttachmentSize(bytes)).toBe(text)
  })

  it.each([
    [25 * 1024 * 1024, 0, null],
    [25 * 1024 * 1024 + 1, 0, 'big.iso was not added: it is 25 MB, and a message can carry at most 25 MB of attachments.'],
    [10 * 1024 * 1024, 20 * 1024 * 1024, 'big.iso was not added: with it the attachments would come to 30 MB, more than the 25 MB a message can carry.'],
  ])('a file of %s bytes beside %s attached: %s', (size, attached, refusal) => {
    expect(attachmentRefusal('big.iso', size, attached)).toBe(refusal)
  })
})

describe('reading and recording', () => {
  it('reads a file as base64 into the outgoing form', async () => {
    const file = new File([new Uint8Array([0, 255, 1])], 'ünïcode.bin', { type: '' })
    expect(await readAttachmentBase64(file)).toBe('AP8B')
    expect(await toOutgoingAttachment(createComposeAttachment(file))).toEqual({
      filename: 'ünïcode.bin',
      mime_type: 'application/octet-stream',
      data: 'AP8B',
    })
  })

  it('names the file that cannot be read, with the reason', async () => {
    vi.spyOn(FileReader.prototype, 'readAsDataURL').mockImplementation(function (this: FileReader) {
      Object.defineProperty(this, 'error', { value: new DOMException('The file is gone.', 'NotReadableError') })
      this.onerror?.(new ProgressEvent('error') as ProgressEvent<FileReader>)
    })
    await expect(toOutgoingAttachment(createComposeAttachment(new File(['x'], 'plan.pdf')))).rejects.toThrow('plan.pdf could not be read: The file is gone.')
    vi.restoreAllMocks()
  })

  it.each([
    ['audio/webm;codecs=opus', 'audio/webm', 'webm'],
    ['', 'audio/webm', 'webm'],
    ['audio/mp4', 'audio/mp4', 'm4a'],
  ])('a recording of type "%s" is typed %s and named by its local time', (type, typed, extension) => {
    const file = audioMessageFile(new Blob(['x'], { type }), new Date(2026, 1, 3, 9, 5, 7))
    expect(file.name).toBe(`audio-message-20260203-090507.${extension}`)
    expect(file.type).toBe(typed)
  })

  it.each([
    ['not-allowed', 'Microphone access was denied. Allow microphone access and try dictation again.'],
    ['no-speech', 'No speech was detected. Try again when you are ready to speak.'],
    ['bad-grammar', 'Speech recognition is not available right now. You can still use your system dictation.'],
    ['constructor', 'Speech recognition is not available right now. You can still use your system dictation.'],
    [undefined, 'Speech recognition is not available right now. You can still use your system dictation.'],
  ])('dictation error %s reads as its own words', (code, text) => {
    expect(dictationErrorMessage(code)).toBe(text)
  })
})

describe('composer commands', () => {
  it('reach a listener with their command; an event without one does not', () => {
    const handler = vi.fn()
    const stop = onComposerCommand(handler)
    sendComposerCommand('save')
    window.dispatchEvent(new CustomEvent('corvella:composer-command', { detail: {} }))
    window.dispatchEvent(new CustomEvent('corvella:composer-command'))
    stop()
    sendComposerCommand('send')
    expect(handler.mock.calls).toEqual([['save']])
  })
})
