// The one profile every mail body goes through before it reaches the page.
// A mail is a stranger's markup inside the app's own document, which also holds
// the bridge to files and shell commands, so besides script the profile keeps
// the mail from reaching the app: no style sheet (an inline style cannot restyle
// the app), no class (the app's style sheet cannot restyle the mail), ids
// prefixed and names dropped (no clash or clobbering), no form or control, no
// style that lifts a block out of its box, and nothing fetched from the web
// until the reader asks (remote pictures wait in data-remote-src).
import DOMPurify, { type Config } from 'dompurify'

export const MAIL_ID_PREFIX = 'mail-part-'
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
  'class', 'name', 'srcset', 'sizes', 'background', 'ping', 'action', 'formaction', 'poster', 'cite',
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
  ADD_ATTR: ['aria-label', 'aria-hidden'],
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
// Values that fetch, run or hide what they do.
const BLOCKED_VALUE = /url\s*\(|image-set|image\s*\(|element\s*\(|expression|javascript:|var\s*\(|env\s*\(|attr\s*\(|@import|\\|\/\*|</i
const NEGATIVE = /(^|[\s(,])-\s*\.?\d/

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
    else if (ch === '(') depth++
    else if (ch === ')') depth = Math.max(0, depth - 1)
    else if (ch === ';' && depth === 0) {
      out.push(style.slice(start, i))
      start = i + 1
    }
  }
  out.push(style.slice(start))
  return out
}

export function cleanStyle(style: string): string {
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
  return kept.join('; ')
}

function cleanElement(node: Element): void {
  const tag = node.tagName.toLowerCase()
  const id = node.getAttribute('id')
  if (id !== null) {
    if (id.trim()) node.setAttribute('id', MAIL_ID_PREFIX + id.trim())
    else node.removeAttribute('id')
  }
  const role = node.getAttribute('role')
  if (role !== null && !/^(?:presentation|none)$/i.test(role.trim())) node.removeAttribute('role')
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

export function sanitizeMailHtml(html: string): string {
  if (!html) return ''
  const instance = purifier()
  // Where the sanitiser cannot work it would hand the markup back untouched: show nothing instead.
  if (!instance.isSupported) return ''
  return instance.sanitize(html, PROFILE) as string
}
