// Markup of the formatted message body: what may enter the editor, and the
// text it leaves when the user goes back to plain text. Both parse in an
// inert document, where no script runs and nothing loads.

const KEPT = new Set([
  'P', 'BR', 'DIV', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'BLOCKQUOTE', 'PRE', 'CODE', 'UL', 'OL', 'LI',
  'A', 'B', 'STRONG', 'I', 'EM', 'U', 'S', 'STRIKE', 'DEL', 'SPAN', 'FONT', 'SUB', 'SUP',
])
// Dropped with everything inside them.
const DROPPED = new Set([
  'SCRIPT', 'STYLE', 'IFRAME', 'FRAME', 'FRAMESET', 'OBJECT', 'EMBED', 'FORM', 'INPUT', 'BUTTON', 'SELECT', 'TEXTAREA',
  'LINK', 'META', 'BASE', 'NOSCRIPT', 'TEMPLATE', 'SVG', 'MATH', 'AUDIO', 'VIDEO', 'SOURCE', 'IMG', 'CANVAS', 'APPLET', 'HEAD', 'TITLE',
])
const KEPT_STYLES = ['color', 'background-color', 'text-align', 'font-weight', 'font-style', 'text-decoration']
const SAFE_ADDRESS = /^(?:https?:|mailto:|tel:)/i
const BLOCKS = new Set(['P', 'DIV', 'UL', 'OL', 'TABLE', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'BLOCKQUOTE', 'PRE', 'LI', 'TR'])

function inertDocument(html: string): Document {
  return new DOMParser().parseFromString(`<!doctype html><body>${html}</body>`, 'text/html')
}

function cleanAttributes(element: Element): void {
  for (const attribute of [...element.attributes]) {
    const name = attribute.name.toLowerCase()
    const value = attribute.value
    if (name === 'href' && element.tagName === 'A' && SAFE_ADDRESS.test(value.trim())) continue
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
    if (KEPT.has(child.tagName.toUpperCase())) cleanAttributes(child)
    else child.replaceWith(...child.childNodes)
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
