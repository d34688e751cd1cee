// @vitest-environment jsdom
import { describe, expect, it, vi } from 'vitest'
import type { MailAttachment } from '~/mail/records'
import {
  analyzeVisualBody,
  attachmentKey,
  findVisualSources,
  htmlToPlainText,
  heldHttpPictures,
  loadHttpPictures,
  normalizeContentReference,
  plainTextToHtml,
  prepareMessageHtml,
  withRemotePictures,
} from './messageBody'

function picture(name: string, extra: Partial<MailAttachment> = {}): MailAttachment {
  return { filename: name, mime_type: 'image/png', size: 10, ...extra }
}

function deps(fail: string[] = []) {
  const cache = new Map<string, string>()
  const downloaded: string[] = []
  let n = 0
  return {
    cache,
    downloaded,
    console: { warn: vi.fn() },
    createObjectURL: () => `blob:velun://localhost/${++n}`,
    download: (attachment: MailAttachment) => {
      downloaded.push(attachment.filename)
      return fail.includes(attachment.filename) ? Promise.reject(new Error('gone')) : Promise.resolve(new Blob(['x']))
    },
  }
}

function parse(html: string): Document {
  return new DOMParser().parseFromString(html, 'text/html')
}

describe('normalizeContentReference', () => {
  it.each([
    ['', ''],
    ['   ', ''],
    ['cid:Logo@Example', 'logo@example'],
    ['CID:<Part1.ABC@mail>', 'part1.abc@mail'],
    ['  <Part1.ABC@mail>  ', 'part1.abc@mail'],
    ['x-attachment-id:ii_K9', 'ii_k9'],
    ['cid:my%20picture.png', 'my picture.png'],
    ['cid:100%broken', '100%broken'],
    ['<<double>>', '<double>'],
    ['https://example.org/A.png', 'https://example.org/a.png'],
  ])('%j gives %j', (reference, key) => {
    expect(normalizeContentReference(reference)).toBe(key)
  })
})

describe('findVisualSources and analyzeVisualBody', () => {
  const filler = (n: number) => Array.from({ length: n }, (_, i) => `word${i}`).join(' ')

  it.each([
    ['16 x 16 picture', '<img src="https://e.org/a.png" width="16" height="16">', 0],
    ['logo at most 64 high', '<img src="https://e.org/a.png" width="120" height="40" alt="Company Logo">', 0],
    ['wide picture without alt hint', '<img src="https://e.org/a.png" width="120px" height="40">', 1],
    ['same web picture twice', '<img src="https://e.org/a.png"><img src="https://e.org/a.png">', 1],
    ['empty source', '<img src=" ">', 0],
  ])('%s: %s source(s)', (_, html, count) => {
    expect(findVisualSources({ id: 'm', body_html: html })).toHaveLength(count)
  })

  it('falls back to inline image attachments when the markup names none, and labels them', () => {
    const sources = findVisualSources({
      id: 'm',
      body_html: '<p>see attached</p>',
      attachments: [picture('', { is_inline: true }), picture('doc.png'), { filename: 'a.pdf', mime_type: 'application/pdf', size: 1, content_id: 'x' }],
    })
    expect(sources).toEqual([{ sourceId: 'attachment:0', sourceType: 'attachment', sourceLabel: 'inline image 1', attachmentIndex: 0, mimeType: 'image/png' }])
  })

  it.each([
    // [name, message, offered, reason]
    ['three links and 20 words (link-only)', { body_text: `${filler(20)} https://a.example/1 https://a.example/2 https://a.example/3`, attachments: [picture('p.png', { content_id: 'p' })] }, true, 'link_only_text'],
    ['one picture and 18 words (image-heavy)', { body_html: `<p>${filler(18)}</p><img src="https://e.org/big.png">` }, true, 'image_heavy_html'],
    ['one picture and 19 words (not image-heavy, few words y fails too)', { body_html: `<p>${filler(19)}</p><img src="https://e.org/big.png">`, body_text: filler(19) }, false, 'readable'],
    ['one picture, 30 html words, few words overall (few words)', { body_html: `<p>${filler(20)}</p><img src="https://e.org/big.png"><img src="https://e.org/b2.png" width="1" height="1"><img src="x">`, body_text: '' }, true, 'visual_body_without_text'],
    ['two pictures, five links, a long text (many visuals)', { body_html: `<img src="https://e.org/1.png"><img src="https://e.org/2.png"><p>${filler(100)}</p>`, body_text: `${filler(100)} https://a.b/1 https://a.b/2 https://a.b/3 https://a.b/4 https://a.b/5` }, true, 'visual_body_without_text'],
    ['a long text with one picture', { body_html: `<p>${filler(200)}</p><img src="https://e.org/1.png">`, body_text: filler(200) }, false, 'readable'],
    ['links only but no source at all', { body_text: 'https://a.b/1 https://a.b/2 https://a.b/3' }, false, 'readable'],
    // A word across inline parts is one word; hidden text and the lines of cells count as a reader sees them.
    ['one picture and 18 words across parts, lines and cells (image-heavy)', { body_html: `<p>${filler(9)} wo<b>rd</b>s</p><div style="display:none">${filler(50)}</div><table><tr><td>${filler(4)}</td><td>${filler(4)}</td></tr></table><img src="https://e.org/big.png">` }, true, 'image_heavy_html'],
    ['one picture and 19 words across parts and lines (few words)', { body_html: `<p>${filler(9)} wo<b>rd</b>s</p><p>${filler(9)}</p><img src="https://e.org/big.png">` }, true, 'visual_body_without_text'],
    ['a very long mail with one picture', { body_html: `<p>${filler(3000)}</p><img src="https://e.org/1.png">`, body_text: filler(20000) }, false, 'readable'],
  ])('%s', (_, body, offered, reason) => {
    const analysis = analyzeVisualBody({ id: 'm', ...body })
    expect([analysis.shouldOfferActions, analysis.reason]).toEqual([offered, reason])
  })

  it('offers a message whose only picture is on the web, with one web source and its counts', () => {
    expect(analyzeVisualBody({ id: 'm', body_html: '<IMG src="https://e.org/x.png" alt="">', snippet: 'Sale' })).toEqual({
      shouldOfferActions: true,
      reason: 'image_heavy_html',
      sources: [{ sourceId: 'url:https://e.org/x.png', sourceType: 'external_url', sourceLabel: 'https://e.org/x.png', url: 'https://e.org/x.png' }],
      htmlImageCount: 1,
      readableWordCount: 1,
      plainTextUrlCount: 0,
    })
  })
})

describe('htmlToPlainText', () => {
  it.each([
    ['style sheets, scripts and the head', '<html><head><title>T</title><style>.a { color: red }</style></head><body><style>p { margin: 0 }</style><p>Hello</p><script>x()</script></body></html>', 'Hello'],
    ['blocks on lines of their own', '<div>One</div><p>Two <b>bold</b>\n  words</p><h1>Three</h1>Four<br>Five<ul><li>a</li><li>b</li></ul>', 'One\nTwo bold words\nThree\nFour\nFive\na\nb'],
    ['cells of a row side by side', '<table><tr><td>Price</td><td>10&nbsp;EUR</td></tr><tr><td>Total</td></tr></table>', 'Price 10 EUR\nTotal'],
    ['what the mail hides', '<span style="display:none">preheader</span><p hidden>gone</p><p>Shown</p>', 'Shown'],
    ['nothing', '', ''],
  ])('%s', (_, html, text) => {
    expect(htmlToPlainText(html)).toBe(text)
  })
})

describe('plainTextToHtml', () => {
  it.each([
    ['a < b & c > "d" \'e\'', 'a &lt; b &amp; c &gt; &quot;d&quot; &#39;e&#39;'],
    ['one\r\ntwo\nthree', 'one<br>two<br>three'],
    ['See https://example.org/page.', 'See <a href="https://example.org/page." target="_blank" rel="noopener noreferrer">https://example.org/page.</a>'],
    ['HTTP://X.ORG<end', '<a href="HTTP://X.ORG" target="_blank" rel="noopener noreferrer">HTTP://X.ORG</a>&lt;end'],
    ['ftp://x.org and javascript:alert(1)', 'ftp://x.org and javascript:alert(1)'],
    ['https://x.org/?a=1&b="2"', '<a href="https://x.org/?a=1&amp;b=&quot;2&quot;" target="_blank" rel="noopener noreferrer">https://x.org/?a=1&amp;b=&quot;2&quot;</a>'],
  ])('%j', (text, html) => {
    expect(plainTextToHtml(text)).toBe(html)
  })

  it('shows as typed once parsed, with no element but links and breaks', () => {
    const doc = parse(`<div>${plainTextToHtml('<script>alert(1)</script>\n<img src=x onerror=alert(1)>')}</div>`)
    expect(doc.querySelector('div')!.textContent).toBe('<script>alert(1)</script><img src=x onerror=alert(1)>')
    expect([...doc.querySelectorAll('div *')].map((e) => e.tagName)).toEqual(['BR'])
  })
})

describe('prepareMessageHtml inline pictures', () => {
  const attachments = [picture('one.png', { attachment_id: 'a1', content_id: '<Part1.ABC@Mail>' }), picture('two.png', { attachment_id: 'a2' }), picture('three.png', { attachment_id: 'a3' })]

  it('matches a cid whatever its case and brackets, and gives unmatched references the next unused picture', async () => {
    const d = deps()
    const html = await prepareMessageHtml(
      { id: 'm', attachments, body_html: '<img src="cid:part1.abc@mail" alt="a"><img src="cid:nothing" alt="b"><img src="x-attachment-id:zz" alt="c">' },
      d,
    )
    const srcs = [...parse(html).querySelectorAll('img')].map((img) => [img.alt, img.getAttribute('src')])
    expect(srcs).toEqual([['a', d.cache.get('a1')], ['b', d.cache.get('a2')], ['c', d.cache.get('a3')]])
    expect(d.downloaded).toEqual(['one.png', 'two.png', 'three.png'])
  })

  it('downloads each part once per message and reuses the reader cache', async () => {
    const d = deps()
    d.cache.set('a1', 'blob:velun://localhost/cached')
    const html = await prepareMessageHtml({ id: 'm', attachments, body_html: '<img src="cid:part1.abc@mail"><img src="one.png"><img src="cid:x"><img src="cid:y">' }, d)
    expect([...parse(html).querySelectorAll('img')].map((i) => i.getAttribute('src'))[0]).toBe('blob:velun://localhost/cached')
    expect(d.downloaded).toEqual(['two.png', 'three.png'])
  })

  it.each([
    ['file:///etc/passwd'],
    ['about:blank'],
    ['FILE://host/share/x.png'],
    ['cid:missing'],
    ['velun://localhost/secret'],
    ['//evil.example/x.png'],
  ])('never leaves %j in the markup when no part answers for it', async (src) => {
    const d = deps(['one.png'])
    const html = await prepareMessageHtml({ id: 'm', attachments: attachments.slice(0, 1), body_html: `<img src="${src}" alt="x"><img src="${src}" alt="y">` }, d)
    expect(html).not.toContain(src.slice(0, 6))
    expect(parse(html).querySelectorAll('img[src]')).toHaveLength(0)
    expect(d.console.warn).toHaveBeenCalledWith('Failed to resolve inline image', expect.any(Error))
  })

  it('keeps web pictures unloaded until asked, lazily and at low priority, and web links open outside', async () => {
    const html = await prepareMessageHtml({ id: 'm', body_html: '<a href="https://e.org">x</a><a href="mailto:a@b.c">m</a><img src="https://track.example/p.gif?u=1">' }, deps())
    const doc = parse(html)
    const img = doc.querySelector('img')!
    expect([img.hasAttribute('src'), img.getAttribute('loading'), img.getAttribute('decoding'), img.getAttribute('fetchpriority')]).toEqual([false, 'lazy', 'async', 'low'])
    expect([...doc.querySelectorAll('a')].map((a) => [a.getAttribute('target'), a.getAttribute('rel')])).toEqual([['_blank', 'noopener noreferrer'], [null, null]])
    expect(parse(withRemotePictures(html)).querySelector('img')!.getAttribute('src')).toBe('https://track.example/p.gif?u=1')
  })

  it('gives http pictures the object URL the back end brought, and loads each address once', async () => {
    const html = await prepareMessageHtml(
      { id: 'm', body_html: '<img alt="a" src="http://old.example/a.gif"><img alt="b" src="HTTP://old.example/b.gif"><img alt="a2" src="http://old.example/a.gif"><img alt="s" src="https://e.org/s.png">' },
      deps(),
    )
    expect(heldHttpPictures(html)).toEqual(['http://old.example/a.gif', 'HTTP://old.example/b.gif'])
    const cache = new Map<string, string>()
    const fetched: string[] = []
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    const failed = await loadHttpPictures(
      heldHttpPictures(html),
      async (url) => {
        fetched.push(url)
        if (url.includes('b.gif')) throw new Error('HTTP 502: That address did not answer with a picture.')
        return new Blob(['gif'], { type: 'image/gif' })
      },
      cache,
      () => true,
    )
    warn.mockRestore()
    expect([failed, fetched.sort()]).toEqual([1, ['HTTP://old.example/b.gif', 'http://old.example/a.gif']])
    const shown = parse(withRemotePictures(html, (url) => cache.get(`remote:${url}`)))
    const src = (alt: string) => shown.querySelector(`img[alt="${alt}"]`)!.getAttribute('src')
    expect([src('a'), src('a2'), src('b'), src('s')]).toEqual([cache.get('remote:http://old.example/a.gif'), cache.get('remote:http://old.example/a.gif'), null, 'https://e.org/s.png'])
    expect(src('a')).toMatch(/^blob:/)
    // Without the back end's copy an http picture does not load from the page.
    expect(parse(withRemotePictures(html)).querySelector('img[alt="a"]')!.hasAttribute('src')).toBe(false)
  })

  it('keys attachments by id, else by name, type and place', () => {
    expect([attachmentKey(picture('p.png', { attachment_id: 'z' }), 4), attachmentKey(picture('p.png'), 4)]).toEqual(['z', 'p.png:image/png:4'])
  })
})
