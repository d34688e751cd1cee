// The words and request bodies of the reader's AI help: which attachments can be
// analysed, what the back end is sent, how the answers for the visual sections of
// an image-heavy mail become one text, and the error text the reader shows.
import { downloadRequestBody } from '~/mailbox/allFilesRows'
import type { MailAttachment, MailMessage } from '~/mail/records'
import type { VisualReason, VisualSource } from './messageBody'

export type AnalysisTab = 'overview' | 'transcript'

export interface PanelState {
  tab: AnalysisTab
  loading: boolean
  error: string
  visible: boolean
}

export interface AttachmentAiResult {
  filename: string
  mimeType: string
  cacheHit: boolean
  supported: boolean
  description: string
  summary: string
  transcript: string
  // What the back end left out (pages, seconds of audio); not kept in the cache.
  warnings?: string[]
}

export interface VisualAiResult {
  description: string
  summary: string
  transcript: string
  sourceCount: number
  warning: string
  usedCachedResults: boolean
}

export interface VisualItem {
  sourceId: string
  sourceType: string
  filename: string
  mimeType: string
  cacheHit: boolean
  supported: boolean
  description: string
  summary: string
  transcript: string
}

export const NO_VISUAL_SOURCES = 'Corvella could not find any visual sections to analyze in this email.'
export const VISUALS_FAILED = 'Corvella could not analyze the visual sections of this email.'
export const CACHED_NOTE = 'Cached result from a previous attachment analysis.'

export function idlePanel(): PanelState {
  return { tab: 'overview', loading: false, error: '', visible: false }
}

const PDF_TYPES = new Set(['application/pdf', 'application/x-pdf', 'application/acrobat', 'applications/vnd.pdf', 'text/pdf'])

export function isAnalysableAttachment(attachment: MailAttachment): boolean {
  const type = (attachment.mime_type ?? '').toLowerCase()
  return PDF_TYPES.has(type) || type.startsWith('image/')
}

// The position in the message's list of the attachment a visual source names.
export function sourcePosition(attachments: readonly MailAttachment[], source: VisualSource): number {
  if (source.sourceType !== 'attachment') return -1
  return attachments.findIndex((attachment, position) => `attachment:${attachment.attachment_id || position}` === source.sourceId)
}

// The same body a download sends: the part in its own inbox and folder.
// The declared type goes along for a part the server calls octet-stream.
export function attachmentRequestBody(message: MailMessage, attachment: MailAttachment, position: number, currentFolder: string) {
  return {
    ...downloadRequestBody({ message, attachment, attachmentIndex: position }, currentFolder),
    ...(attachment.mime_type ? { mime_type: attachment.mime_type } : {}),
  }
}

export function visualRequestBody(message: MailMessage, sources: readonly VisualSource[], currentFolder: string) {
  return {
    message_id: message.id,
    folder: message.mailbox_source_folder || currentFolder,
    ...(message.mailbox_account_id ? { mailbox_account_id: message.mailbox_account_id } : {}),
    sources: sources.map((source) =>
      source.sourceType === 'external_url'
        ? { sourceId: source.sourceId, sourceType: source.sourceType, sourceLabel: source.sourceLabel, url: source.url }
        : {
            sourceId: source.sourceId,
            sourceType: source.sourceType,
            sourceLabel: source.sourceLabel,
            ...(source.attachmentId ? { attachment_id: source.attachmentId } : {}),
            attachment_index: source.attachmentIndex,
            filename: source.filename,
            mime_type: source.mimeType,
          },
    ),
  }
}

const text = (value: unknown) => (typeof value === 'string' ? value : '')

export function attachmentResultOf(reply: unknown): AttachmentAiResult {
  const r = (reply && typeof reply === 'object' ? reply : {}) as Record<string, unknown>
  return {
    filename: text(r.filename),
    mimeType: text(r.mimeType),
    cacheHit: r.cacheHit === true,
    supported: r.supported !== false,
    description: text(r.description),
    summary: text(r.summary),
    transcript: text(r.transcript),
    warnings: Array.isArray(r.warnings) ? r.warnings.filter((w): w is string => typeof w === 'string' && w.trim() !== '') : [],
  }
}

export function visualItemsOf(reply: unknown): { items: VisualItem[]; warnings: string[] } {
  const r = (reply && typeof reply === 'object' ? reply : {}) as Record<string, unknown>
  const items = Array.isArray(r.items)
    ? r.items
        .filter((item): item is Record<string, unknown> => Boolean(item) && typeof item === 'object')
        .map((item) => ({ ...attachmentResultOf(item), sourceId: text(item.sourceId), sourceType: text(item.sourceType) }))
    : []
  const warnings = Array.isArray(r.warnings) ? r.warnings.filter((w): w is string => typeof w === 'string' && w.trim() !== '') : []
  return { items, warnings }
}

function mergedText(items: readonly VisualItem[], field: 'description' | 'summary' | 'transcript'): string {
  const numbered = items.length > 1
  return items
    .map((item, position) => ({ body: item[field].trim(), position }))
    .filter(({ body }) => body !== '')
    .map(({ body, position }) => (numbered ? `Visual section ${position + 1}\n${body}` : body))
    .join('\n\n')
}

export function warningText(warnings: readonly string[]): string {
  if (warnings.length > 1) return `${warnings.length} visual sections could not be analyzed. ${warnings[0]}`
  return warnings[0] ?? ''
}

export function mergeVisualItems(items: readonly VisualItem[], warnings: readonly string[]): VisualAiResult {
  return {
    description: mergedText(items, 'description'),
    summary: mergedText(items, 'summary'),
    transcript: mergedText(items, 'transcript'),
    sourceCount: items.length,
    warning: warningText(warnings),
    usedCachedResults: items.some((item) => item.cacheHit),
  }
}

export function visualNote(count: number, reason: VisualReason): string {
  const s = count === 1 ? '' : 's'
  if (count === 0) return 'Corvella can summarize visual sections when an email body is mostly images.'
  switch (reason) {
    case 'image_heavy_html':
      return `This email looks image-heavy. Corvella found ${count} visual section${s} it can summarize or transcribe.`
    case 'link_only_text':
      return `The text version mostly contains links. Corvella found ${count} visual section${s} it can read through AI.`
    case 'visual_body_without_text':
      return `This message has very little readable text. Corvella found ${count} visual section${s} it can interpret for you.`
    default:
      return `Corvella found ${count} visual section${s} it can interpret for you.`
  }
}

export function visualResultNote(result: VisualAiResult): string {
  return [
    result.usedCachedResults ? 'Corvella reused cached or saved analysis where possible.' : '',
    `${result.sourceCount} visual section${result.sourceCount === 1 ? '' : 's'} analyzed.`,
  ]
    .filter(Boolean)
    .join(' ')
}

export function readyText(tab: AnalysisTab, subject: string): string {
  return `${tab === 'overview' ? 'Summary' : 'Transcript'} ready for ${subject}.`
}

// The back end's refusals that deserve a dialog: AI help turned off, or too many at once.
export function isRefusal(error: unknown): boolean {
  const message = error instanceof Error ? error.message : String(error ?? '')
  return message.includes('HTTP 403') || message.includes('HTTP 429')
}

// The failure's message, or the detail of the JSON object it ends with.
export function readerErrorText(error: unknown): string {
  const message = (error instanceof Error ? error.message : typeof error === 'string' ? error : '') || 'Request failed.'
  const start = message.indexOf('{')
  const end = message.lastIndexOf('}')
  if (start < 0 || end < start) return message
  let parsed: unknown
  try {
    parsed = JSON.parse(message.slice(start, end + 1))
  } catch {
    return message
  }
  const detail = parsed && typeof parsed === 'object' ? (parsed as Record<string, unknown>).detail : undefined
  if (detail && typeof detail === 'object') {
    const d = detail as Record<string, unknown>
    if (typeof d.message === 'string' && d.message.trim()) return d.message
    if (d.code === 'google_calendar_scope_required') return 'Reconnect Google Calendar in Settings before adding invites.'
    return message
  }
  if (typeof detail === 'string' && detail.trim()) return detail
  return message
}
