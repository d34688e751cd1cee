// How a body becomes something the reader can show: HTML made safe with its
// inline pictures taken from the message's own parts, plain text escaped with
// its web addresses as links, HTML reduced to text, and the recognition of a
// body that is mostly pictures. Plain functions; the reader owns the cache of
// object URLs they fill.
import type { MailAttachment, MailMessage } from '~/mail/records'
import { MAIL_ID_PREFIX, REMOTE_SRC_ATTR, parsedMail, sanitizeMail } from './mailSanitizer'

export interface VisualSource {
  sourceId: string
  sourceType: 'external_url' | 'attachment'
  sourceLabel: string
  url?: string
  attachmentIndex?: number
  attachmentId?: string
  filename?: string
  mimeType?: string
}

export type VisualReason = 'readable' | 'image_heavy_html' | 'link_only_text' | 'visual_body_without_text'

export interface VisualBodyAnalysis {
  shouldOfferActions: boolean
  reason: VisualReason
  sources: VisualSource[]
  htmlImageCount: number
  readableWordCount: number
  plainTextUrlCount: number
}

type BodyMessage = Pick<MailMessage, 'id'> &
  Partial<Pick<MailMessage, 'body_html' | 'body_text' | 'snippet' | 'attachments'>>

const IMAGE_NAME = /\.(?:avif|bmp|gif|heic|heif|jpg|jpeg|png|svg|webp)$/i
const WEB_ADDRESS = /https?:\/\/[^\s)>"']+/gi
const WEB_PREFIX = /^https?:\/\//i
const WORD = /[a-z0-9][a-z0-9'-]*/g

export function normalizeContentReference(reference: unknown): string {
  let text = String(reference ?? '').trim()
  if (!text) return ''
  text = text.replace(/^(?:cid|x-attachment-id):/i, '')
  if (text.startsWith('<')) text = text.slice(1)
  if (text.endsWith('>')) text = text.slice(0, -1)
  try {
    text = decodeURIComponent(text)
  } catch {
    // Not percent-encoded after all: the raw text is the key.
  }
  return text.toLowerCase()
}

export function isImageAttachment(attachment: MailAttachment): boolean {
  return /^image\//i.test(attachment.mime_type ?? '') || IMAGE_NAME.test(attachment.filename ?? '')
}

export function attachmentKey(attachment: MailAttachment, position: number): string {
  return attachment.attachment_id || `${attachment.filename}:${attachment.mime_type}:${position}`
}

// DOMParser's document runs no script and loads nothing.
function inertDocument(html: string): Document {
  return new DOMParser().parseFromString(html, 'text/html')
}

// What a reader of the mail sees, as lines: the style sheets, scripts and hidden
// parts left out, each block on a line of its own, the cells of a row side by side.
const NOT_TEXT = new Set(['SCRIPT', 'STYLE', 'HEAD', 'TITLE', 'TEMPLATE', 'NOSCRIPT', 'SVG', 'MATH'])
const BLOCKS = new Set([
  'ADDRESS', 'ARTICLE', 'ASIDE', 'BLOCKQUOTE', 'CAPTION', 'CENTER', 'DD', 'DETAILS', 'DIV', 'DL', 'DT', 'FIELDSET',
  'FIGCAPTION', 'FIGURE', 'FOOTER', 'FORM', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'HEADER', 'HR', 'LI', 'MAIN', 'NAV',
  'OL', 'P', 'PRE', 'SECTION', 'SUMMARY', 'TABLE', 'TBODY', 'TFOOT', 'THEAD', 'TR', 'UL',
])
const HIDDEN_STYLE = /(?:^|;)\s*(?:display\s*:\s*none|visibility\s*:\s*hidden)/i

function isHidden(element: Element): boolean {
  return element.hasAttribute('hidden') || HIDDEN_STYLE.test(element.getAttribute('style') ?? '')
}

export function htmlToPlainText(html: string, parsed?: Document): string {
  if (!html) return ''
  const parts: string[] = []
  const walk = (node: Node, pre: boolean): void => {
    if (node.nodeType === 3) {
      parts.push(pre ? (node.textContent ?? '') : (node.textContent ?? '').replace(/\s+/g, ' '))
      return
    }
    if (node.nodeType !== 1) return
    const element = node as Element
    const tag = element.tagName.toUpperCase()
    if (NOT_TEXT.has(tag) || isHidden(element)) return
    if (tag === 'BR') return void parts.push('\n')
    const block = BLOCKS.has(tag)
    if (block) parts.push('\n')
    else if (tag === 'TD' || tag === 'TH') parts.push(' ')
    for (const child of element.childNodes) walk(child, pre || tag === 'PRE')
    if (block) parts.push('\n')
  }
  const body = (parsed ?? inertDocument(html)).body
  if (body) walk(body, false)
  return parts
    .join('')
    .split('\n')
    .map((line) => line.replace(/[ \t\u00a0]+/g, ' ').trim())
    .filter(Boolean)
    .join('\n')
}

interface IndexedAttachment {
  attachment: MailAttachment
  position: number
}

function indexImageAttachments(attachments: MailAttachment[]): Map<string, IndexedAttachment> {
  const index = new Map<string, IndexedAttachment>()
  attachments.forEach((attachment, position) => {
    if (!isImageAttachment(attachment)) return
    for (const raw of [attachment.content_id, attachment.content_location, attachment.filename]) {
      const key = normalizeContentReference(raw)
      if (key && !index.has(key)) index.set(key, { attachment, position })
    }
  })
  return index
}

function attachmentSource({ attachment, position }: IndexedAttachment): VisualSource {
  const source: VisualSource = {
    sourceId: `attachment:${attachment.attachment_id || position}`,
    sourceType: 'attachment',
    sourceLabel: attachment.filename || `inline image ${position + 1}`,
    attachmentIndex: typeof attachment.attachment_index === 'number' ? attachment.attachment_index : position,
  }
  if (attachment.attachment_id) source.attachmentId = attachment.attachment_id
  if (attachment.filename) source.filename = attachment.filename
  if (attachment.mime_type) source.mimeType = attachment.mime_type
  return source
}

function firstNumber(value: string | null): number | null {
  const digits = /\d+/.exec(value ?? '')
  return digits ? Number(digits[0]) : null
}

function isDecorative(image: Element): boolean {
  const width = firstNumber(image.getAttribute('width'))
  const height = firstNumber(image.getAttribute('height'))
  const small = (n: number | null) => n !== null && n <= 64
  if (small(width) && small(height)) return true
  const alt = (image.getAttribute('alt') ?? '').toLowerCase()
  return (small(width) || small(height)) && /icon|logo|avatar/.test(alt)
}

export function findVisualSources(message: BodyMessage, parsed?: Document): VisualSource[] {
  const attachments = message.attachments ?? []
  const index = indexImageAttachments(attachments)
  const sources: VisualSource[] = []
  const add = (source: VisualSource) => {
    if (!sources.some((known) => known.sourceId === source.sourceId)) sources.push(source)
  }
  if (message.body_html) {
    for (const image of (parsed ?? inertDocument(message.body_html)).querySelectorAll('img[src]')) {
      if (isDecorative(image)) continue
      const src = (image.getAttribute('src') ?? '').trim()
      if (!src) continue
      if (WEB_PREFIX.test(src)) {
        add({ sourceId: `url:${src}`, sourceType: 'external_url', sourceLabel: src, url: src })
        continue
      }
      const hit = index.get(normalizeContentReference(src))
      if (hit) add(attachmentSource(hit))
    }
  }
  if (sources.length === 0) {
    attachments.forEach((attachment, position) => {
      if (!isImageAttachment(attachment)) return
      if (attachment.is_inline || attachment.content_id || attachment.content_location) add(attachmentSource({ attachment, position }))
    })
  }
  return sources
}

// Words of `text` counted up to `cap`: a long mail is not counted to its end when
// the decision needs only a few.
function wordsUpTo(text: string, cap: number): number {
  if (cap <= 0) return 0
  const found = new RegExp(WORD.source, 'g')
  const lower = text.toLowerCase()
  let count = 0
  while (count < cap && found.exec(lower)) count++
  return count
}

interface ShownWords {
  // Words of the text a reader sees, web addresses among them.
  all: number
  // The same without the web addresses.
  words: number
}

// The words of htmlToPlainText's text, read the same way, until both counts reach
// their caps. No word or address runs across a line, so a count summed line by line
// is the count of the whole text, exact below its cap.
function shownWordsUpTo(body: Element, caps: ShownWords): ShownWords {
  const count: ShownWords = { all: 0, words: 0 }
  let line: string[] = []
  const endLine = (): boolean => {
    const text = line.join('')
    line = []
    count.all += wordsUpTo(text, caps.all - count.all)
    count.words += wordsUpTo(text.replace(WEB_ADDRESS, ' '), caps.words - count.words)
    return count.all >= caps.all && count.words >= caps.words
  }
  // True once both caps are reached: the walk stops.
  const walk = (node: Node): boolean => {
    if (node.nodeType === 3) {
      line.push(node.textContent ?? '')
      return false
    }
    if (node.nodeType !== 1) return false
    const element = node as Element
    const tag = element.tagName.toUpperCase()
    if (NOT_TEXT.has(tag) || isHidden(element)) return false
    if (tag === 'BR') return endLine()
    const block = BLOCKS.has(tag)
    if (block && endLine()) return true
    if (tag === 'TD' || tag === 'TH') line.push(' ')
    for (const child of element.childNodes) if (walk(child)) return true
    return block && endLine()
  }
  if (!walk(body)) endLine()
  return { all: Math.min(count.all, caps.all), words: Math.min(count.words, caps.words) }
}

// The record of an open message is replaced as its copy fills in and its flags change;
// the body it is read from mostly stays the same, and so does the answer.
let lastAnalysis: { key: unknown[]; analysis: VisualBodyAnalysis } | null = null

function analysisKey(message: BodyMessage): unknown[] {
  const parts = (message.attachments ?? []).map((a) => [a.attachment_id, a.attachment_index, a.filename, a.mime_type, a.content_id, a.content_location, a.is_inline])
  return [message.body_html ?? '', message.body_text ?? '', message.snippet ?? '', JSON.stringify(parts)]
}

export function analyzeVisualBody(message: BodyMessage): VisualBodyAnalysis {
  const key = analysisKey(message)
  if (lastAnalysis && key.every((part, i) => part === lastAnalysis!.key[i])) return lastAnalysis.analysis
  const analysis = analyzeAnew(message)
  lastAnalysis = { key, analysis }
  return analysis
}

// Above this many readable words no rule below offers the actions: the counts stop there.
const MANY_WORDS = 261

// The word counts are exact up to what the rules compare them with; readableWordCount
// stops at MANY_WORDS.
function analyzeAnew(message: BodyMessage): VisualBodyAnalysis {
  const html = message.body_html ?? ''
  const parsed = html ? parsedMail(html) : undefined
  const sources = findVisualSources(message, parsed)
  const text = message.body_text ?? ''
  const snippet = message.snippet ?? ''
  const s = html.match(/<img\b/gi)?.length ?? 0
  const u = text.match(WEB_ADDRESS)?.length ?? 0
  // Addresses are not words of the text: three links and twenty words are link-only.
  const f = wordsUpTo(text.replace(WEB_ADDRESS, ' '), Math.max(MANY_WORDS, Math.max(3 * u, 28) + 1))
  const fromSnippet = wordsUpTo(snippet.replace(WEB_ADDRESS, ' '), MANY_WORDS)
  const shown = parsed?.body
    ? shownWordsUpTo(parsed.body, { all: Math.max(18, 6 * s) + 1, words: Math.max(0, MANY_WORDS - f - fromSnippet) })
    : { all: 0, words: 0 }
  const i = Math.min(MANY_WORDS, f + shown.words + fromSnippet)
  const c = shown.all
  const h = Math.max(sources.length, s)
  const m = u >= 3 && f <= Math.max(3 * u, 28)
  const b = s >= 1 && c <= Math.max(18, 6 * s)
  const y = s >= 1 && i <= 24
  const v = h >= 2 && (m || u >= 5) && i <= 260
  const shouldOfferActions = sources.length > 0 && (b || y || (m && i <= 180) || v)
  const reason: VisualReason = !shouldOfferActions
    ? 'readable'
    : b
      ? 'image_heavy_html'
      : m
        ? 'link_only_text'
        : 'visual_body_without_text'
  return { shouldOfferActions, reason, sources, htmlImageCount: s, readableWordCount: i, plainTextUrlCount: u }
}

const ENTITIES: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }

export function plainTextToHtml(text: string): string {
  const escaped = String(text ?? '').replace(/[&<>"']/g, (ch) => ENTITIES[ch]!)
  // Escaping leaves no "<" in the text: the run ends at white space or at an escaped "<".
  const linked = escaped.replace(/https?:\/\/(?:(?!&lt;)\S)+/gi, (url) => {
    return `<a href="${url}" target="_blank" rel="noopener noreferrer">${url}</a>`
  })
  return linked.replace(/\r?\n/g, '<br>')
}

export interface InlinePictureDeps {
  // Attachment key → object URL, owned by the reader for the open message.
  cache: Map<string, string>
  download: (attachment: MailAttachment, position: number) => Promise<Blob>
  createObjectURL?: (blob: Blob) => string
  console?: Pick<Console, 'warn'>
}

// Schemes a picture source may keep in shown markup.
const SHOWN_SOURCE = /^(?:blob:|data:image\/(?:png|gif|jpe?g|webp|bmp|avif);)/i
const ATTACHMENT_LIKE = /^(?:cid|x-attachment-id|attachment|file|about):/i
const KNOWN_SCHEME = /^(?:https?|data|blob):/i

export interface PreparedBody {
  html: string
  // The mail's own style sheets, scoped to its box.
  sheet: string
  // Every inline picture it names was had.
  complete: boolean
}

export async function prepareMessageHtml(message: BodyMessage, deps: InlinePictureDeps): Promise<string> {
  return (await prepareMessageBody(message, deps)).html
}

// The markup worked on as the sanitiser left it, and written out once at the end.
export async function prepareMessageBody(message: BodyMessage, deps: InlinePictureDeps): Promise<PreparedBody> {
  const sanitized = sanitizeMail(message.body_html ?? '')
  if (!sanitized) return { html: '', sheet: '', complete: true }
  const doc = sanitized.root
  for (const image of doc.querySelectorAll('img')) {
    if (!image.hasAttribute('loading')) {
      image.setAttribute('loading', 'lazy')
      image.setAttribute('decoding', 'async')
      image.setAttribute('fetchpriority', 'low')
    }
  }

  const attachments = message.attachments ?? []
  const index = indexImageAttachments(attachments)
  const images = attachments.flatMap((attachment, position) => (isImageAttachment(attachment) ? [{ attachment, position }] : []))
  const used = new Set<string>()
  const createUrl = deps.createObjectURL ?? ((blob: Blob) => URL.createObjectURL(blob))
  const log = deps.console ?? console
  const pending = new Map<string, Promise<string>>()

  const objectUrl = (found: IndexedAttachment): Promise<string> => {
    const key = attachmentKey(found.attachment, found.position)
    const cached = deps.cache.get(key)
    if (cached) return Promise.resolve(cached)
    let running = pending.get(key)
    if (!running) {
      running = deps.download(found.attachment, found.position).then((data) => {
        const blob = new Blob([data], { type: found.attachment.mime_type || 'application/octet-stream' })
        const url = createUrl(blob)
        deps.cache.set(key, url)
        return url
      })
      pending.set(key, running)
    }
    return running
  }

  const work: Promise<void>[] = []
  let complete = true
  for (const image of doc.querySelectorAll('img[src]')) {
    const src = (image.getAttribute('src') ?? '').trim()
    let found = index.get(normalizeContentReference(src))
    if (!found && (!src || ATTACHMENT_LIKE.test(src) || !KNOWN_SCHEME.test(src))) {
      found = images.find((each) => !used.has(attachmentKey(each.attachment, each.position)))
    }
    if (!found) continue
    used.add(attachmentKey(found.attachment, found.position))
    const chosen = found
    work.push(
      objectUrl(chosen).then(
        (url) => image.setAttribute('src', url),
        (error: unknown) => {
          complete = false
          log.warn('Failed to resolve inline image', error)
        },
      ),
    )
  }
  await Promise.all(work)

  // A reference that named no part of this message (a file on this machine, an
  // about: page, a cid of a missing part) goes: only a resolved part or picture data stays.
  for (const image of doc.querySelectorAll('img[src]')) {
    if (!SHOWN_SOURCE.test((image.getAttribute('src') ?? '').trim())) image.removeAttribute('src')
  }
  for (const link of doc.querySelectorAll('a[href]')) {
    if (WEB_PREFIX.test(link.getAttribute('href') ?? '')) {
      link.setAttribute('target', '_blank')
      link.setAttribute('rel', 'noopener noreferrer')
    }
  }
  return { html: doc.outerHTML, sheet: sanitized.sheet, complete }
}

export function hasRemotePictures(html: string): boolean {
  return html.includes(REMOTE_SRC_ATTR) && inertDocument(html).querySelector(`img[${REMOTE_SRC_ATTR}]`) !== null
}

const HTTP_PREFIX = /^http:\/\//i

// The plain-http addresses of the pictures held back, each once: the page may load
// only https pictures itself, so these come through the back end.
export function heldHttpPictures(html: string): string[] {
  if (!html.includes(REMOTE_SRC_ATTR)) return []
  const found = new Set<string>()
  for (const image of inertDocument(html).querySelectorAll(`img[${REMOTE_SRC_ATTR}]`)) {
    const src = image.getAttribute(REMOTE_SRC_ATTR) ?? ''
    if (HTTP_PREFIX.test(src)) found.add(src)
  }
  return [...found]
}

// The same markup with its web pictures allowed to load, once the user asks: an
// https picture from its address, an http one from the object URL `loaded` has
// for it (none yet: it stays empty).
export function withRemotePictures(html: string, loaded: (url: string) => string | undefined = () => undefined): string {
  const doc = inertDocument(html)
  for (const image of doc.querySelectorAll(`img[${REMOTE_SRC_ATTR}]`)) {
    const src = image.getAttribute(REMOTE_SRC_ATTR) ?? ''
    image.removeAttribute(REMOTE_SRC_ATTR)
    const shown = HTTP_PREFIX.test(src) ? loaded(src) : WEB_PREFIX.test(src) ? src : undefined
    if (shown) image.setAttribute('src', shown)
  }
  return doc.body.innerHTML
}

// Fetches each address once, a few at a time, into `cache` (address -> object
// URL) while `wanted` says the message is still open; answers how many failed.
export async function loadHttpPictures(
  urls: readonly string[],
  fetchPicture: (url: string) => Promise<Blob>,
  cache: Map<string, string>,
  wanted: () => boolean,
): Promise<number> {
  const queue = urls.filter((url) => !cache.has(remotePictureKey(url)))
  let failed = 0
  async function worker(): Promise<void> {
    for (let url = queue.shift(); url !== undefined && wanted(); url = queue.shift()) {
      try {
        const blob = await fetchPicture(url)
        if (wanted() && !cache.has(remotePictureKey(url))) cache.set(remotePictureKey(url), URL.createObjectURL(blob))
      } catch (error) {
        failed++
        console.warn('Failed to load a remote picture', error)
      }
    }
  }
  await Promise.all(Array.from({ length: Math.min(4, queue.length) }, worker))
  return failed
}

// Remote pictures share the reader's cache of object URLs with the inline parts.
export function remotePictureKey(url: string): string {
  return `remote:${url}`
}

export function remotePictureFailureText(failed: number): string {
  return failed === 1 ? 'One remote picture could not be loaded.' : `${failed} remote pictures could not be loaded.`
}

export { MAIL_ID_PREFIX }
