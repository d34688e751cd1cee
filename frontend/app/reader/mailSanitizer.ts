// The one profile every mail body goes through before it reaches the page.
// A mail is a stranger's markup inside the app's own document, which also holds
// the bridge to files and shell commands, so besides script the profile keeps
// the mail from reaching the app: its style sheets only scoped to the mail's own
// box, classes and ids prefixed (the app's style sheet cannot restyle the mail,
// nor clash or clobber), names dropped, no form or control, no style that lifts
// a block out of its box, no accessible name, role or hiding of the mail's own
// (a sender could make a link read as another address, or hide text from
// screen-reader users only), and nothing fetched from the web until the reader
// asks (remote pictures wait in data-remote-src).
import DOMPurify, { type Config } from 'dompurify'

export const MAIL_ID_PREFIX = 'mail-part-'
export const MAIL_CLASS_PREFIX = 'mail-class-'
// The element that stands for the mail's own body (and html) inside the reader's box:
// it carries the body's direction and style, and every rule of the mail's sheets is
// scoped to it. No mail id can take this one: theirs are all prefixed.
export const MAIL_ROOT_ID = 'mail-body-root'
export const REMOTE_SRC_ATTR = 'data-remote-src'
// The page's rules refuse style attributes in markup; a mail's cleaned inline style
// waits here and the reader applies it through the element's style object.
export const MAIL_STYLE_ATTR = 'data-mail-style'

const FORBID_TAGS = [
  'style', 'link', 'meta', 'base', 'title', 'head',
  'form', 'input', 'button', 'select', 'textarea', 'option', 'optgroup', 'fieldset', 'legend', 'label',
  'output', 'datalist', 'progress', 'meter', 'dialog', 'menu',
  'iframe', 'frame', 'frameset', 'object', 'embed', 'applet', 'portal',
  'video', 'audio', 'source', 'track', 'picture', 'canvas', 'map', 'area',
  'noscript', 'template', 'slot', 'script',
]

const FORBID_ATTR = [
  'name', 'role', 'srcset', 'sizes', 'background', 'ping', 'action', 'formaction', 'poster', 'cite',
  'longdesc', 'usemap', 'ismap', 'autofocus', 'tabindex', 'accesskey', 'contenteditable', 'draggable',
  'popover', 'popovertarget', 'popovertargetaction', 'inert', 'is', 'xmlns', 'target', 'rel', 'download',
  'referrerpolicy', 'crossorigin', 'loading', 'decoding', 'fetchpriority',
]

// Any scheme passes the attribute check; the hook below decides per element.
const ANY_URI = /^(?:[a-z][a-z0-9+.-]*:|[^a-z]|[a-z0-9+.-]+(?:[^a-z0-9+.\-:]|$))/i

const PROFILE: Config = {
  USE_PROFILES: { html: true },
  FORBID_TAGS,
  FORBID_ATTR,
  ALLOW_DATA_ATTR: false,
  ALLOW_ARIA_ATTR: false,
  ALLOWED_URI_REGEXP: ANY_URI,
  ALLOW_UNKNOWN_PROTOCOLS: true,
  WHOLE_DOCUMENT: false,
  KEEP_CONTENT: true,
}

const WEB = /^https?:\/\//i
const LINK_OK = /^(?:https?:\/\/|mailto:)/i
const DATA_IMAGE = /^data:image\/(?:png|gif|jpe?g|webp|bmp|avif);/i
const SCRIPTY = /^\s*(?:javascript|vbscript|livescript|data):/i

// Properties that place a block outside the flow of its container.
const BLOCKED_PROPS = new Set([
  'position', 'top', 'right', 'bottom', 'left', 'inset', 'inset-block', 'inset-inline', 'inset-block-start',
  'inset-block-end', 'inset-inline-start', 'inset-inline-end', 'z-index', 'transform', 'translate', 'scale',
  'rotate', 'offset', 'offset-path', 'behavior', '-moz-binding', 'content', 'anchor-name', 'position-anchor',
  'will-change', 'zoom',
])
// Values that fetch, run or hide what they do; a brace would end the rule it is written back into.
const BLOCKED_VALUE = /url\s*\(|image-set|image\s*\(|element\s*\(|expression|javascript:|var\s*\(|env\s*\(|attr\s*\(|@import|\\|\/\*|<|[{}]/i
const NEGATIVE = /(^|[\s(,])-\s*\.?\d/
const CLASS_NAME = /^-?[A-Za-z_][\w-]*$/
const DIRECTION = /^(?:ltr|rtl|auto)$/i

function splitDeclarations(style: string): string[] {
  const out: string[] = []
  let depth = 0
  let quote = ''
  let start = 0
  for (let i = 0; i < style.length; i++) {
    const ch = style[i]
    if (quote) {
      if (ch === quote) quote = ''
    } else if (ch === '"' || ch === "'") quote = ch
    // A custom property's value may hold whole blocks, semicolons and all.
    else if (ch === '(' || ch === '[' || ch === '{') depth++
    else if (ch === ')' || ch === ']' || ch === '}') depth = Math.max(0, depth - 1)
    else if (ch === ';' && depth === 0) {
      out.push(style.slice(start, i))
      start = i + 1
    }
  }
  out.push(style.slice(start))
  return out
}

export function cleanStyle(style: string): string {
  return cleanDeclarations(style).join('; ')
}

function cleanDeclarations(style: string): string[] {
  const kept: string[] = []
  for (const declaration of splitDeclarations(style)) {
    const colon = declaration.indexOf(':')
    if (colon < 0) continue
    const prop = declaration.slice(0, colon).trim().toLowerCase()
    const value = declaration.slice(colon + 1).trim()
    if (!/^-?[a-z][a-z-]*$/.test(prop) || !value) continue
    if (BLOCKED_PROPS.has(prop) || BLOCKED_VALUE.test(value) || BLOCKED_VALUE.test(prop)) continue
    if (prop.startsWith('margin') && (NEGATIVE.test(value) || /calc|min|max|clamp/i.test(value))) continue
    kept.push(`${prop}: ${value}`)
  }
  return kept
}

function cleanElement(node: Element): void {
  const tag = node.tagName.toLowerCase()
  const id = node.getAttribute('id')
  if (id !== null) {
    if (id.trim()) node.setAttribute('id', MAIL_ID_PREFIX + id.trim())
    else node.removeAttribute('id')
  }
  const classes = (node.getAttribute('class') ?? '').split(/\s+/).filter((each) => CLASS_NAME.test(each))
  if (classes.length) node.setAttribute('class', classes.map((each) => MAIL_CLASS_PREFIX + each).join(' '))
  else node.removeAttribute('class')
  const dir = node.getAttribute('dir')
  if (dir !== null && !DIRECTION.test(dir.trim())) node.removeAttribute('dir')
  else if (dir !== null) node.setAttribute('dir', dir.trim().toLowerCase())
  const style = node.getAttribute('style')
  node.removeAttribute('style')
  if (style !== null) {
    const cleaned = cleanStyle(style)
    if (cleaned) node.setAttribute(MAIL_STYLE_ATTR, cleaned)
  }
  if (tag === 'a') {
    const href = (node.getAttribute('href') ?? '').trim()
    if (href.startsWith('#') && href.length > 1) node.setAttribute('href', '#' + MAIL_ID_PREFIX + href.slice(1))
    else if (href && LINK_OK.test(href)) node.setAttribute('href', href)
    else node.removeAttribute('href')
  } else {
    // Only links and pictures keep an address.
    node.removeAttribute('href')
  }
  if (tag === 'img') {
    const src = (node.getAttribute('src') ?? '').trim()
    if (WEB.test(src)) {
      node.removeAttribute('src')
      node.setAttribute(REMOTE_SRC_ATTR, src)
    } else if (src && SCRIPTY.test(src) && !DATA_IMAGE.test(src)) {
      node.removeAttribute('src')
    }
  } else {
    node.removeAttribute('src')
  }
}

let hooked: ReturnType<typeof DOMPurify> | null = null

function purifier(): ReturnType<typeof DOMPurify> {
  if (hooked) return hooked
  const instance = DOMPurify(window)
  instance.addHook('afterSanitizeAttributes', (node) => {
    if (node.nodeType === 1) cleanElement(node as Element)
  })
  hooked = instance
  return instance
}

// The markup that may be shown; picture sources that are neither web, blob nor
// picture data are left for the inline-picture step, which must resolve or drop them.
// Gives the shown body's elements their mail styles.
export function applyMailStyles(container: Element): void {
  for (const element of container.querySelectorAll<HTMLElement>(`[${MAIL_STYLE_ATTR}]`)) {
    element.style.cssText = cleanStyle(element.getAttribute(MAIL_STYLE_ATTR) ?? '')
  }
}

// What the mail says about itself above its body: its direction, the body's own
// style and its style sheets, read from an inert copy (it runs and loads nothing).
function documentLevel(doc: Document): { dir: string; style: string; sheets: string[] } {
  const dir = [doc.body, doc.documentElement]
    .map((element) => (element?.getAttribute('dir') ?? '').trim().toLowerCase())
    .find((each) => DIRECTION.test(each))
  const sheets = [...doc.querySelectorAll('style')].map((element) => element.textContent ?? '')
  return { dir: dir ?? 'auto', style: doc.body?.getAttribute('style') ?? '', sheets }
}

// The box is the mail's own: nothing the mail says hides it or dims it.
const ROOT_HIDING = /^(?:display|visibility|opacity|content-visibility|filter|clip|clip-path|mask|height|max-height)\b/

function rootDeclarations(style: string): string {
  return cleanDeclarations(style).filter((each) => !ROOT_HIDING.test(each)).join('; ')
}

export interface SanitizedMail {
  // The mail's box, in an inert document of its own.
  root: HTMLElement
  // Its style sheets, scoped to that box.
  sheet: string
}

const inertParse = (html: string): Document => new DOMParser().parseFromString(html, 'text/html')

// The last mail parsed, lent to the reader's other readers of the same markup in the
// same turn (the analysis of its pictures); nobody changes it, and it is let go after.
let lastParsed: { html: string; doc: Document } | null = null

export function parsedMail(html: string): Document {
  if (lastParsed?.html === html) return lastParsed.doc
  const doc = inertParse(html)
  const held = (lastParsed = { html, doc })
  setTimeout(() => {
    if (lastParsed === held) lastParsed = null
  }, 0)
  return doc
}

// The mail read once: the sanitiser walks that copy's body and the box, its direction,
// style and sheets come from the same copy, so a large mail is parsed a single time.
export function sanitizeMail(html: string): SanitizedMail | null {
  if (!html) return null
  const instance = purifier()
  // Where the sanitiser cannot work it would hand the markup back untouched: show nothing instead.
  if (!instance.isSupported) return null
  const doc = parsedMail(html)
  const { dir, style, sheets } = documentLevel(doc)
  // A frameset stands where a body would: nothing of it is shown.
  const source = doc.body?.tagName === 'BODY' ? doc.body : null
  const body = source ? (instance.sanitize(source, { ...PROFILE, RETURN_DOM: true }) as HTMLElement) : null
  const root = (body?.ownerDocument ?? doc).createElement('div')
  root.id = MAIL_ROOT_ID
  root.setAttribute('dir', dir)
  const kept = rootDeclarations(style)
  if (kept) root.setAttribute(MAIL_STYLE_ATTR, kept)
  while (body?.firstChild) root.appendChild(body.firstChild)
  return { root, sheet: /<style/i.test(html) ? scopedSheet(sheets) : '' }
}

export function sanitizeMailHtml(html: string): string {
  return sanitizeMail(html)?.root.outerHTML ?? ''
}

// -------- the mail's style sheets, kept inside its box

const ROOT_SELECTOR = `#${MAIL_ROOT_ID}`
// A selector for the page itself ("html", "body", ":root") at the start, with what
// is attached to it; after it, an optional child combinator.
const PAGE_COMPOUND = /^(?::root|html|body)(?![\w-])((?:\[[^\]]*\]|::?[\w-]+(?:\([^)]*\))?|[.#][\w-]+)*)\s*(?:>\s*)?/i
const PAGE_ANYWHERE = /(?:^|[\s>+~(,])(?:html|body)(?![\w-])|:root|:scope|:host|::part|::slotted/i
const UNSAFE_SELECTOR = /[\\{}@;<]|\/\*|url\s*\(/i

// Splits at the commas of the top level, outside brackets, parentheses and quotes.
function splitSelectorList(list: string): string[] {
  const out: string[] = []
  let depth = 0
  let quote = ''
  let start = 0
  for (let i = 0; i < list.length; i++) {
    const ch = list[i]
    if (quote) {
      if (ch === quote) quote = ''
    } else if (ch === '"' || ch === "'") quote = ch
    else if (ch === '(' || ch === '[') depth++
    else if (ch === ')' || ch === ']') depth = Math.max(0, depth - 1)
    else if (ch === ',' && depth === 0) {
      out.push(list.slice(start, i))
      start = i + 1
    }
  }
  out.push(list.slice(start))
  return out
}

// The mail's ids and classes carry the prefixes its elements were given.
function prefixNames(selector: string): string {
  let out = ''
  let bracket = 0
  let quote = ''
  for (let i = 0; i < selector.length; i++) {
    const ch = selector[i]!
    if (quote) {
      if (ch === quote) quote = ''
    } else if (ch === '"' || ch === "'") quote = ch
    else if (ch === '[') bracket++
    else if (ch === ']') bracket = Math.max(0, bracket - 1)
    else if (!bracket && (ch === '#' || ch === '.') && /[-A-Za-z_]/.test(selector[i + 1] ?? '')) {
      out += ch + (ch === '#' ? MAIL_ID_PREFIX : MAIL_CLASS_PREFIX)
      continue
    }
    out += ch
  }
  return out
}

interface Scoped {
  selector: string
  // The rule is for the mail's body itself.
  root: boolean
}

function scopeSelector(raw: string): Scoped | null {
  let rest = raw.trim()
  if (!rest || UNSAFE_SELECTOR.test(rest)) return null
  let qualifiers = ''
  let onPage = false
  for (let page = PAGE_COMPOUND.exec(rest); page && page[0]; page = PAGE_COMPOUND.exec(rest)) {
    onPage = true
    qualifiers = page[1] ?? ''
    rest = rest.slice(page[0].length).trim()
  }
  // Whatever still names the page, or starts beside the box, cannot be inside it.
  if (PAGE_ANYWHERE.test(rest) || /^[+~]/.test(rest) || PAGE_ANYWHERE.test(qualifiers)) return null
  const root = ROOT_SELECTOR + prefixNames(qualifiers)
  if (!rest) return onPage ? { selector: root, root: true } : null
  return { selector: `${onPage ? root : ROOT_SELECTOR} ${prefixNames(rest)}`, root: false }
}

interface RuleLike {
  cssRules?: CSSRuleList
  selectorText?: string
  style?: CSSStyleDeclaration
  media?: MediaList
  conditionText?: string
  constructor: { name: string }
  type: number
}

const STYLE_RULE = 1
const MEDIA_RULE = 4
const SUPPORTS_RULE = 12

function scopeRules(rules: CSSRuleList): string[] {
  const out: string[] = []
  for (const rule of [...rules] as unknown as RuleLike[]) {
    if (rule.type === STYLE_RULE && rule.selectorText !== undefined && rule.style) {
      const scoped = splitSelectorList(rule.selectorText).map(scopeSelector).filter((each): each is Scoped => each !== null)
      const text = rule.style.cssText
      const inner = scoped.filter((each) => !each.root).map((each) => each.selector)
      const onRoot = scoped.filter((each) => each.root).map((each) => each.selector)
      const declarations = cleanStyle(text)
      if (inner.length && declarations) out.push(`${inner.join(', ')} { ${declarations} }`)
      const forRoot = onRoot.length ? rootDeclarations(text) : ''
      if (forRoot) out.push(`${onRoot.join(', ')} { ${forRoot} }`)
    } else if ((rule.type === MEDIA_RULE || rule.type === SUPPORTS_RULE) && rule.cssRules) {
      const condition = rule.type === MEDIA_RULE ? (rule.media?.mediaText ?? '') : (rule.conditionText ?? '')
      if (UNSAFE_SELECTOR.test(condition)) continue
      const inner = scopeRules(rule.cssRules)
      if (inner.length) out.push(`@${rule.type === MEDIA_RULE ? 'media' : 'supports'} ${condition} {\n${inner.join('\n')}\n}`)
    }
    // Everything else goes: imports and fonts fetch, and the rest (frames, pages,
    // layers, namespaces) has no business in a mail's box.
  }
  return out
}

// The mail's style sheets as one sheet for the page: each rule cleaned as an inline
// style is, and scoped to the mail's box, its page selectors mapped onto the box.
export function mailStyleSheet(html: string): string {
  if (!html || !/<style/i.test(html)) return ''
  return scopedSheet(documentLevel(inertParse(html)).sheets)
}

function scopedSheet(sheets: string[]): string {
  if (typeof CSSStyleSheet !== 'function') return ''
  const out: string[] = []
  for (const text of sheets) {
    // A sheet that is never adopted applies to nothing and fetches nothing.
    const sheet = new CSSStyleSheet()
    try {
      sheet.replaceSync(text)
    } catch {
      continue
    }
    out.push(...scopeRules(sheet.cssRules))
  }
  return out.join('\n')
}
