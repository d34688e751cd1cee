// The open mail's style sheet on the page, while the mail is shown. The page's
// rules refuse a style element holding mail text; a constructed sheet is the
// page's own object, adopted and dropped again by the reader.
export interface SheetHost {
  adoptedStyleSheets: CSSStyleSheet[]
}

export function createMailSheet(host: () => SheetHost | null = () => (typeof document === 'undefined' ? null : document)) {
  let adopted: CSSStyleSheet | null = null

  function drop(): void {
    const page = host()
    if (adopted && page && Array.isArray(page.adoptedStyleSheets)) page.adoptedStyleSheets = page.adoptedStyleSheets.filter((sheet) => sheet !== adopted)
    adopted = null
  }

  function show(css: string): void {
    drop()
    const page = host()
    if (!css || !page || !Array.isArray(page.adoptedStyleSheets) || typeof CSSStyleSheet !== 'function') return
    const sheet = new CSSStyleSheet()
    try {
      sheet.replaceSync(css)
    } catch (error) {
      console.warn('Could not apply the mail style sheet', error)
      return
    }
    page.adoptedStyleSheets = [...page.adoptedStyleSheets, sheet]
    adopted = sheet
  }

  return { show, drop }
}
