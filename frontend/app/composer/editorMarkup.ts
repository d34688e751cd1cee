// Markup of the formatted message body: what may enter the editor, and the
// text it leaves when the user goes back to plain text. Both parse in an
// inert document, where no script runs and nothing loads.

const KEPT = new Set([
  'P', 'BR', 'DIV', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'BLOCKQUOTE', 'PRE', 'CODE', 'UL', 'OL', 'LI',
  'A', 'B', 'STRONG', 'I', 'EM', 'U', 'S', 'STRIKE', 'DEL', 'SPAN', 'FONT', 'SUB', 'SUP', 'HR',
  // A saved draft keeps its tables and pictures when it is edited again.
  'TABLE', 'CAPTION', 'COLGROUP', 'COL', 'THEAD', 'TBODY', 'TFOOT', 'TR', 'TH', 'TD', 'IMG',
])
// Dropped with everything inside them.
const DROPPED = new Set([
  'SCRIPT', 'STYLE', 'IFRAME', 'FRAME', 'FRAMESET', 'OBJECT', 'EMBED', 'FORM', 'INPUT', 'BUTTON', 'SELECT', 'TEXTAREA',
  'LINK', 'META', 'BASE', 'NOSCRIPT', 'TEMPLATE', 'SVG', 'MATH', 'AUDIO', 'VIDEO', 'SOURCE', 'CANVAS', 'APPLET', 'HEAD', 'TITLE',
])
const KEPT_STYLES = ['color', 'background-color', 'text-align', 'font-weight', 'font-style', 'text-decoration', 'width', 'border', 'padding', 'vertical-align']
const SAFE_ADDRESS = /^(?:https?:|mailto:|tel:)/i
// A picture's own bytes, a part of the message, or a web address.
const SAFE_PICTURE = /^(?:https?:|cid:|data:image\/(?:png|jpe?g|gif|webp|bmp);)/i
// Layout attributes of tables and pictures, by element.
const KEPT_ATTRIBUTES = new Map<string, Set<string>>([
  ['IMG', new Set(['alt', 'title', 'width', 'height'])],
  ['TABLE', new Set(['border', 'cellpadding', 'cellspacing', 'width', 'summary'])],
  ['TD', new Set(['colspan', 'rowspan', 'width', 'valign', 'headers'])],
  ['TH', new Set(['colspan', 'rowspan', 'width', 'valign', 'scope', 'headers'])],
  ['COL', new Set(['span', 'width'])],
  ['COLGROUP', new Set(['span', 'width'])],
])
const BLOCKS = new Set(['P', 'DIV', 'UL', 'OL', 'TABLE', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'BLOCKQUOTE', 'PRE', 'LI', 'TR', 'HR'])

function inertDocument(html: string): Document {
  return new DOMParser().parseFromString(`<!doctype html><body>${html}</body>`, 'text/html')
}

function cleanAttributes(element: Element): void {
  for (const attribute of [...element.attributes]) {
    const name = attribute.name.toLowerCase()
    const value = attribute.value
    if (name === 'href' && element.tagName === 'A' && SAFE_ADDRESS.test(value.trim())) continue
    if (name === 'src' && element.tagName === 'IMG' && SAFE_PICTURE.test(value.trim())) continue
    if (KEPT_ATTRIBUTES.get(element.tagName)?.has(name) && !/[<>]/.test(value)) continue
    if (name === 'style') {
      const style = (element as HTMLElement).style
      const kept = KEPT_STYLES.map((property) => [property, style.getPropertyValue(property)] as const).filter(
        ([, each]) => each && !/url\(|expression/i.test(each),
      )
      if (kept.length > 0) {
        element.setAttribute('style', kept.map(([property, each]) => `${property}: ${each}`).join('; '))
        continue
      }
    }
    if ((name === 'color' || name === 'face' || name === 'size') && element.tagName === 'FONT') continue
    if (name === 'align' || name === 'dir') continue
    element.removeAttribute(attribute.name)
  }
}

function cleanChildren(parent: Element): void {
  for (const child of [...parent.children]) {
    if (DROPPED.has(child.tagName.toUpperCase())) {
      child.remove()
      continue
    }
    cleanChildren(child)
    if (KEPT.has(child.tagName.toUpperCase())) {
      cleanAttributes(child)
      // A picture whose address went is nothing to keep.
      if (child.tagName === 'IMG' && !child.hasAttribute('src')) child.remove()
    } else child.replaceWith(...child.childNodes)
  }
  for (const node of [...parent.childNodes]) if (node.nodeType === Node.COMMENT_NODE) node.remove()
}

export function sanitizeEditorHtml(html: string): string {
  const doc = inertDocument(html)
  cleanChildren(doc.body)
  return doc.body.innerHTML
}

// Line breaks and block ends become new lines so that the text keeps its lines.
export function textFromEditorHtml(html: string): string {
  const doc = inertDocument(html)
  for (const br of [...doc.body.querySelectorAll('br')]) br.replaceWith(doc.createTextNode('\n'))
  for (const block of [...doc.body.querySelectorAll('*')]) {
    if (BLOCKS.has(block.tagName.toUpperCase()) && block.nextSibling) block.after(doc.createTextNode('\n'))
  }
  return doc.body.textContent ?? ''
}
