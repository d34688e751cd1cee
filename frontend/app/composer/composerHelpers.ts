// The composer's pieces that need no view: attachments and their outgoing
// form, size texts, recorded audio names, the command event of the menu and
// global keys, and the words for speech-recognition errors.
import type { OutgoingAttachment } from '~/mail/composeSending'
import type { ComposerCommand } from '~/startup/menuActions'
import { COMPOSER_COMMAND_EVENT } from '~/startup/rootView'

export type AttachmentSource = 'upload' | 'recording'

export interface ComposeAttachment {
  id: string
  name: string
  mimeType: string
  size: number
  file: File
  previewUrl: string | null
  previewKind: 'audio' | 'video' | null
  source: AttachmentSource
}

// What the mail servers commonly take; the message grows by a third in
// transit, which the back end's own limit allows for.
export const ATTACHMENT_LIMIT_BYTES = 25 * 1024 * 1024
export const ATTACHMENT_LIMIT_TEXT = '25 MB'

// Maps, not plain objects: a file named "x.constructor" or "__proto__" names no type.
const EXTENSION_TYPES = new Map<string, string>(Object.entries({
  aac: 'audio/aac',
  avi: 'video/x-msvideo',
  csv: 'text/csv',
  doc: 'application/msword',
  docx: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document',
  gif: 'image/gif',
  heic: 'image/heic',
  heif: 'image/heif',
  ics: 'text/calendar',
  jpeg: 'image/jpeg',
  jpg: 'image/jpeg',
  json: 'application/json',
  m4a: 'audio/mp4',
  mov: 'video/quicktime',
  mp3: 'audio/mpeg',
  mp4: 'video/mp4',
  oga: 'audio/ogg',
  ogg: 'audio/ogg',
  pdf: 'application/pdf',
  png: 'image/png',
  ppt: 'application/vnd.ms-powerpoint',
  pptx: 'application/vnd.openxmlformats-officedocument.presentationml.presentation',
  rtf: 'application/rtf',
  svg: 'image/svg+xml',
  tar: 'application/x-tar',
  txt: 'text/plain',
  wav: 'audio/wav',
  webm: 'audio/webm',
  webp: 'image/webp',
  xls: 'application/vnd.ms-excel',
  xlsx: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
  xml: 'application/xml',
  zip: 'application/zip',
}))

const AUDIO_EXTENSIONS = new Map<string, string>(Object.entries({
  'audio/aac': 'aac',
  'audio/mp4': 'm4a',
  'audio/mpeg': 'mp3',
  'audio/ogg': 'ogg',
  'audio/wav': 'wav',
  'audio/webm': 'webm',
  'video/mp4': 'mp4',
  'video/quicktime': 'mov',
  'video/webm': 'webm',
}))

export const PREFERRED_RECORDING_TYPES = ['audio/webm;codecs=opus', 'audio/mp4', 'audio/webm', 'audio/ogg;codecs=opus']

export function normalizeMimeType(type: string | null | undefined): string {
  const bare = (type ?? '').trim().toLowerCase().split(';')[0]!
  const parts = bare.split('/')
  if (parts.length < 2 || !parts[0] || !parts[1]) return ''
  return `${parts[0]}/${parts[1]}`
}

export function attachmentMimeType(file: { type?: string | null; name?: string | null }): string {
  const type = normalizeMimeType(file.type)
  if (type) return type
  const name = (file.name ?? '').trim().toLowerCase()
  const dot = name.lastIndexOf('.')
  const extension = dot >= 0 && dot < name.length - 1 ? name.slice(dot + 1) : ''
  return EXTENSION_TYPES.get(extension) ?? 'application/octet-stream'
}

function newAttachmentId(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID()
  return `compose-attachment-${Date.now()}-${Math.random().toString(36).slice(2, 10).padEnd(8, '0')}`
}

export function createComposeAttachment(file: File, { source = 'upload' as AttachmentSource } = {}): ComposeAttachment {
  const mimeType = attachmentMimeType(file)
  const previewKind = mimeType.startsWith('audio/') ? 'audio' : mimeType.startsWith('video/') ? 'video' : null
  let previewUrl: string | null = null
  if (previewKind && typeof URL !== 'undefined' && typeof URL.createObjectURL === 'function') {
    previewUrl = URL.createObjectURL(new Blob([file], { type: mimeType }))
  }
  return {
    id: newAttachmentId(),
    name: file.name || 'attachment',
    mimeType,
    size: Number.isFinite(file.size) ? file.size : 0,
    file,
    previewUrl,
    previewKind,
    source,
  }
}

export function releaseAttachmentPreview(attachment: Pick<ComposeAttachment, 'previewUrl'>): void {
  if (!attachment.previewUrl) return
  try {
    URL.revokeObjectURL(attachment.previewUrl)
  } catch {
    // Already gone.
  }
  attachment.previewUrl = null
}

export function formatAttachmentSize(bytes: unknown): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes <= 0) return '0 B'
  if (bytes < 1024) return `${Math.round(bytes)} B`
  const one = (value: number) => String(Math.round(value * 10) / 10)
  if (bytes < 1024 * 1024) return `${one(bytes / 1024)} KB`
  return `${one(bytes / (1024 * 1024))} MB`
}

// Checked from the size the file reports, before a byte of it is read.
export function attachmentRefusal(name: string, size: number, alreadyAttached: number): string | null {
  if (size > ATTACHMENT_LIMIT_BYTES) {
    return `${name} was not added: it is ${formatAttachmentSize(size)}, and a message can carry at most ${ATTACHMENT_LIMIT_TEXT} of attachments.`
  }
  if (alreadyAttached + size > ATTACHMENT_LIMIT_BYTES) {
    return `${name} was not added: with it the attachments would come to ${formatAttachmentSize(alreadyAttached + size)}, more than the ${ATTACHMENT_LIMIT_TEXT} a message can carry.`
  }
  return null
}

export function readAttachmentBase64(file: Blob): Promise<string> {
  if (typeof FileReader === 'undefined') return Promise.reject(new Error('This device cannot read attachments yet.'))
  return new Promise((resolve, reject) => {
    const reader = new FileReader()
    reader.onerror = () => reject(reader.error ?? new Error('Could not read the selected attachment.'))
    reader.onload = () => {
      const result = reader.result
      if (typeof result !== 'string') {
        reject(new Error('Could not decode the selected attachment.'))
        return
      }
      const comma = result.indexOf(',')
      resolve(comma >= 0 ? result.slice(comma + 1) : result)
    }
    reader.readAsDataURL(file)
  })
}

function readFailure(error: unknown): string {
  if (error instanceof Error || (typeof DOMException !== 'undefined' && error instanceof DOMException)) {
    return (error as Error).message || (error as Error).name || 'Could not read the selected attachment.'
  }
  return String(error ?? '') || 'Could not read the selected attachment.'
}

// A file that cannot be read is named, with the reader's reason.
export async function toOutgoingAttachment(attachment: ComposeAttachment): Promise<OutgoingAttachment> {
  const filename = attachment.name || 'attachment'
  let data: string
  try {
    data = await readAttachmentBase64(attachment.file)
  } catch (error) {
    throw new Error(`${filename} could not be read: ${readFailure(error)}`, { cause: error })
  }
  return { filename, mime_type: attachmentMimeType({ type: attachment.mimeType, name: attachment.name }), data }
}

export function attachmentBadge(attachment: Pick<ComposeAttachment, 'source' | 'mimeType'>): string {
  if (attachment.source === 'recording') return 'Audio message'
  const type = attachment.mimeType
  if (type.startsWith('audio/')) return 'Audio'
  if (type.startsWith('video/')) return 'Video'
  if (type.startsWith('image/')) return 'Image'
  if (/pdf|spreadsheet|presentation|word/.test(type) || type.startsWith('text/')) return 'Document'
  if (/zip|tar/.test(type)) return 'Archive'
  return 'File'
}

export function preferredRecordingType(): string {
  const recorder = (globalThis as { MediaRecorder?: { isTypeSupported?: (type: string) => boolean } }).MediaRecorder
  if (!recorder || typeof recorder.isTypeSupported !== 'function') return ''
  return PREFERRED_RECORDING_TYPES.find((type) => recorder.isTypeSupported!(type)) ?? ''
}

const two = (value: number) => String(value).padStart(2, '0')

export function audioMessageFileName(type: string, time: Date): string {
  const date = `${time.getFullYear()}${two(time.getMonth() + 1)}${two(time.getDate())}`
  const clock = `${two(time.getHours())}${two(time.getMinutes())}${two(time.getSeconds())}`
  return `audio-message-${date}-${clock}.${AUDIO_EXTENSIONS.get(normalizeMimeType(type)) ?? 'webm'}`
}

export function audioMessageFile(bytes: Blob, time: Date): File {
  const type = attachmentMimeType({ type: bytes.type, name: 'audio-message.webm' })
  return new File([bytes], audioMessageFileName(type, time), { type, lastModified: time.getTime() })
}

export type { ComposerCommand }

export function sendComposerCommand(command: ComposerCommand): void {
  window.dispatchEvent(new CustomEvent(COMPOSER_COMMAND_EVENT, { detail: { command } }))
}

export function onComposerCommand(handler: (command: ComposerCommand) => void): () => void {
  const listener = (event: Event) => {
    const command = (event as CustomEvent<{ command?: ComposerCommand } | null>).detail?.command
    if (command) handler(command)
  }
  window.addEventListener(COMPOSER_COMMAND_EVENT, listener)
  return () => window.removeEventListener(COMPOSER_COMMAND_EVENT, listener)
}

export function speechRecognitionConstructor(): unknown {
  const scope = globalThis as { SpeechRecognition?: unknown; webkitSpeechRecognition?: unknown }
  return scope.SpeechRecognition ?? scope.webkitSpeechRecognition ?? null
}

export function normalizeDictationText(text: string): string {
  return text.replace(/\s+/g, ' ').trim()
}

const DICTATION_ERRORS = new Map<string, string>(Object.entries({
  aborted: 'Dictation was stopped.',
  'audio-capture': 'Corvella could not hear your microphone. Check the microphone and try again.',
  'language-not-supported': 'Speech recognition is not available for your current language in this runtime.',
  network: 'Speech recognition needs a connection in this runtime. Check your network and try again.',
  'not-allowed': 'Microphone access was denied. Allow microphone access and try dictation again.',
  'service-not-allowed': 'Microphone access was denied. Allow microphone access and try dictation again.',
  'no-speech': 'No speech was detected. Try again when you are ready to speak.',
}))

export function dictationErrorMessage(code?: string | null): string {
  return (code && DICTATION_ERRORS.get(code)) || 'Speech recognition is not available right now. You can still use your system dictation.'
}
