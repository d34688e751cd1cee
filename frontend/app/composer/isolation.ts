// Hides every other child of the page body from assistive technology and
// makes it inert, and later puts back exactly what each had. Elements marked
// to stay (the live regions, the dialog host, the suggestion list) stay.

const ALLOW_MARKERS = ['data-allow-with-compose-modal', 'data-allow-with-settings-modal', 'data-allow-with-modal']

interface Remembered {
  ariaHidden: string | null
  inert: boolean
}

// `others` are the markers that also spare an element; the settings panel spares
// only its own.
export function isolateBesides(
  keep: Element,
  marker = ALLOW_MARKERS[0]!,
  doc: Document = document,
  others: readonly string[] = ALLOW_MARKERS,
): () => void {
  const body = doc.body
  const remembered = new Map<Element, Remembered>()
  const markers = [marker, ...others.filter((each) => each !== marker)]

  const stays = (element: Element) => element === keep || markers.some((name) => element.getAttribute(name) === 'true')

  function hide(element: Element): void {
    if (stays(element) || remembered.has(element)) return
    remembered.set(element, { ariaHidden: element.getAttribute('aria-hidden'), inert: element.hasAttribute('inert') })
    element.setAttribute('aria-hidden', 'true')
    element.setAttribute('inert', '')
  }

  for (const child of [...body.children]) hide(child)
  const overflow = body.style.overflow
  body.style.overflow = 'hidden'

  const observer = new MutationObserver((records) => {
    for (const record of records) for (const node of record.addedNodes) if (node.nodeType === Node.ELEMENT_NODE) hide(node as Element)
  })
  observer.observe(body, { childList: true })

  return () => {
    observer.disconnect()
    for (const [element, before] of remembered) {
      if (before.ariaHidden === null) element.removeAttribute('aria-hidden')
      else element.setAttribute('aria-hidden', before.ariaHidden)
      if (!before.inert) element.removeAttribute('inert')
    }
    remembered.clear()
    body.style.overflow = overflow
  }
}
