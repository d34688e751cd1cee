// The bodies of the last few messages shown, ready to be drawn again: opening one
// of them once more shows it in the same turn as the header, with no sanitising
// and no picture downloads. Each body owns the object URLs of its inline pictures,
// which go when it does.
export interface KeptBody {
  html: string
  sheet: string
  // Attachment key → object URL of the inline pictures the markup names.
  urls: Map<string, string>
}

export interface PreparedBodies {
  take(source: string): KeptBody | null
  keep(source: string, body: KeptBody): void
  clear(): void
}

export function createPreparedBodies(
  { limit = 4, maxChars = 4_000_000, revoke = (url: string) => URL.revokeObjectURL(url) } = {},
): PreparedBodies {
  // Oldest first: a Map keeps the order of insertion.
  const kept = new Map<string, KeptBody>()

  function forget(source: string): void {
    const body = kept.get(source)
    if (!body) return
    kept.delete(source)
    for (const url of body.urls.values()) revoke(url)
  }

  function take(source: string): KeptBody | null {
    const body = kept.get(source)
    if (!body) return null
    kept.delete(source)
    kept.set(source, body)
    return body
  }

  // The newest always stays, however large: it is the one on screen.
  function keep(source: string, body: KeptBody): void {
    if (kept.get(source) !== body) forget(source)
    kept.set(source, body)
    let chars = 0
    for (const each of kept.values()) chars += each.html.length + each.sheet.length
    for (const [oldest, each] of kept) {
      if (kept.size <= 1 || (kept.size <= limit && chars <= maxChars)) break
      chars -= each.html.length + each.sheet.length
      forget(oldest)
    }
  }

  function clear(): void {
    for (const source of [...kept.keys()]) forget(source)
  }

  return { take, keep, clear }
}

export const preparedBodies = createPreparedBodies()
