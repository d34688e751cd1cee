// @vitest-environment jsdom
// Random mail made from a grammar of elements, attributes, style rules and address schemes,
// shown the way the reader shows it, with remote pictures held back and then allowed. Whatever
// the mail is, what is shown runs no script, loads nothing from the web before the reader asks,
// and keeps its styles inside the body's box. Every case has a seed of its own; a failure names
// it, and MAIL_FUZZ_SEED=<seed> MAIL_FUZZ_CASES=1 runs that case alone.
import { afterEach, describe, expect, it } from 'vitest'
import { MAIL_ROOT_ID, REMOTE_SRC_ATTR, applyMailStyles, mailStyleSheet } from './mailSanitizer'
import { prepareMessageHtml, withRemotePictures } from './messageBody'

declare global {
  interface Window {
    pwned?: string[]
  }
}

// mulberry32: small, seeded, the same mail for the same seed on every run.
function generator(seed: number) {
  let state = seed >>> 0
  const next = (): number => {
    state = (state + 0x6d2b79f5) >>> 0
    let t = state
    t = Math.imul(t ^ (t >>> 15), t | 1)
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61)
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296
  }
  const int = (n: number): number => Math.floor(next() * n)
  const pick = <T>(list: readonly T[]): T => list[int(list.length)]!
  const chance = (p: number): boolean => next() < p
  const some = (most: number, make: () => string, join = ''): string => Array.from({ length: int(most + 1) }, make).join(join)
  return { int, pick, chance, some }
}
type Gen = ReturnType<typeof generator>

const RUN = '(window.pwned=(window.pwned||[])).push(document.URL)'
const HOST = 'remote.example'

// ---- addresses: schemes written the many ways a browser still reads them

function disguise(g: Gen, scheme: string): string {
  switch (g.int(8)) {
    case 0:
      return scheme
    case 1:
      return scheme.toUpperCase()
    case 2:
      return [...scheme].map((c) => (g.chance(0.5) ? c.toUpperCase() : c)).join('')
    case 3: {
      const at = 1 + g.int(scheme.length - 1)
      return scheme.slice(0, at) + g.pick(['\t', '\n', '&#x09;', '&Tab;', '&NewLine;', '&#13;']) + scheme.slice(at)
    }
    case 4:
      return g.pick([' ', '\u0001', '&#x20;', '&#1;', '\u000c']) + scheme
    case 5:
      return [...scheme].map((c) => (g.chance(0.4) ? `&#${c.charCodeAt(0)};` : c)).join('')
    case 6:
      return [...scheme].map((c) => (g.chance(0.4) ? `&#x${c.charCodeAt(0).toString(16)};` : c)).join('')
    default:
      return scheme.replace(/:$/, g.pick(['&colon;', '&#58;', '&#x3A;', ':']))
  }
}

const DATA = [
  `text/html,<script>${RUN}</script>`,
  'text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==',
  `image/svg+xml,<svg onload='${RUN}'/>`,
  'image/svg+xml;base64,PHN2ZyBvbmxvYWQ9YWxlcnQoMSk+',
  'image/png;base64,iVBORw0KGgo=',
  'image/gif;base64,R0lGODlhAQABAAAAACw=',
  `application/javascript,${RUN}`,
  'text/css,*{}',
]

const ADDRESSES: Array<(g: Gen) => string> = [
  (g) => disguise(g, 'javascript:') + RUN,
  (g) => disguise(g, 'vbscript:') + 'msgbox(1)',
  (g) => disguise(g, 'livescript:') + RUN,
  (g) => disguise(g, 'data:') + g.pick(DATA),
  (g) => disguise(g, g.pick(['http:', 'https:'])) + `//${HOST}/p.png`,
  (g) => g.pick(['//', '\\\\', '/\\', ' //', '&#47;&#47;', '&sol;/']) + `${HOST}/p.png`,
  (g) => 'cid:' + g.pick(['part1', '<part1>', 'logo@x']),
  () => `blob:https://${HOST}/1234`,
  (g) => g.pick(['file:///etc/passwd', 'velun://localhost/index.html', 'about:blank', 'mailto:a@b.example', '#top', 'relative/p.png', 'x-attachment-id:1', `ftp://${HOST}/x`]),
]
const address = (g: Gen): string => g.pick(ADDRESSES)(g)

// ---- style: declarations and sheets

function cssAddress(g: Gen): string {
  const target = g.pick([`https://${HOST}/c.png`, `//${HOST}/c.png`, `http://${HOST}/c.png`, `javascript:${RUN}`, 'cid:part1', 'x.htc'])
  const inside = g.pick([target, `'${target}'`, `"${target}"`, ` ${target} `])
  return g.pick([
    `url(${inside})`,
    `URL(${inside})`,
    `u\\72l(${inside})`,
    `\\75 rl(${inside})`,
    `url/**/(${inside})`,
    `image-set("${target}" 1x)`,
    `-webkit-image-set(url(${target}) 1x)`,
    `image("${target}")`,
    `cross-fade(url(${target}), red 50%)`,
    'element(#x)',
  ])
}

const PROPERTIES = [
  'color', 'background', 'background-image', 'list-style', 'list-style-image', 'cursor', 'content', 'border-image',
  'mask-image', '-webkit-mask-image', 'filter', 'src', 'width', 'font-family', 'margin', 'margin-top', 'padding',
  'display', 'position', 'top', 'left', 'inset', 'z-index', 'transform', 'translate', 'behavior', '-moz-binding',
  'float', 'offset-path', 'zoom',
]

function escapeOne(g: Gen, word: string): string {
  const at = g.int(word.length)
  const code = word.charCodeAt(at).toString(16)
  return word.slice(0, at) + g.pick([`\\${code} `, `\\${word[at]}`, `\\0000${code}`]) + word.slice(at + 1)
}

function property(g: Gen): string {
  const name = g.pick(PROPERTIES)
  return g.pick([name, name, name.toUpperCase(), escapeOne(g, name), `${name.slice(0, 2)}/**/${name.slice(2)}`, `--${name}`])
}

function value(g: Gen): string {
  switch (g.int(9)) {
    case 0:
    case 1:
      return cssAddress(g)
    case 2:
      return g.pick(['fixed', 'sticky', 'absolute', 'FIXED', 'f\\69xed', 'fi/**/xed', '\\66ixed', '-webkit-sticky'])
    case 3:
      return `${g.pick(['-', ''])}${g.pick(['99999', '0', '1e5', '.5'])}${g.pick(['px', 'vh', '%', ''])}`
    case 4:
      return g.pick([`expression(${RUN})`, `expr/**/ession(${RUN})`, `expression\\28 ${RUN})`, `javascript:${RUN}`])
    case 5:
      return g.pick(['translateY(-500px)', 'calc(-100vh)', 'var(--x)', 'env(safe-area-inset-top)', 'attr(title url)', 'min(-5px, 0px)'])
    case 6:
      return g.pick(['"a;b"', '"}"', "'{'", '"a\\"b"', "'body{display:none}'"])
    default:
      return g.pick(['red', '#fafafa', '10px', 'block', 'none', 'serif'])
  }
}

function declarations(g: Gen): string {
  return g.some(4, () => `${property(g)}:${g.pick(['', ' '])}${value(g)}${g.chance(0.15) ? ' !important' : ''}`, g.pick([';', '; ', ';\n']))
}

const SIMPLE = [
  '*', 'div', 'p', 'a', 'td', 'img', 'span', '.c', '#i', 'body', 'html', ':root', 'head', 'BODY', 'Html', '\\62 ody',
  'b\\6f dy', 'bo/**/dy', ':host', ':scope', '::slotted(*)', '::part(x)', '[title="a,b"]', '[title="}"]', "[data-x='body']",
  ':is(body)', ':where(html, body)', ':not(div)', ':has(+ p)', '*|*', '|html', '*|body', ':nth-child(2n)',
]
const COMBINATORS = [' ', ' > ', ' + ', ' ~ ', '>', '+', '~']

function selector(g: Gen): string {
  const compound = (): string => g.some(2, () => g.pick(SIMPLE)) || '*'
  return (g.chance(0.15) ? g.pick(['+ ', '~ ', '> ']) : '') + compound() + g.some(2, () => g.pick(COMBINATORS) + compound())
}

function rule(g: Gen): string {
  const selectors = [selector(g), ...Array.from({ length: g.int(3) }, () => selector(g))].join(g.pick([', ', ',']))
  const nested = g.chance(0.1) ? ` ${g.pick(['&', '& ~', ':root &', 'body &'])} ${selector(g)} { ${declarations(g)} }` : ''
  return `${selectors} { ${declarations(g)}${nested} }`
}

function atRule(g: Gen): string {
  const rules = (): string => g.some(2, () => rule(g), ' ')
  switch (g.int(12)) {
    case 0:
      return `@import ${g.pick([cssAddress(g), `"https://${HOST}/a.css"`, `'//${HOST}/a.css'`])};`
    case 1:
      return `@font-face { font-family: X; src: ${cssAddress(g)} }`
    case 2:
    case 3:
      return `@media ${g.pick(['screen', 'all and (min-width: 1px)', 'print', '(max-width: 600px)'])} { ${rules()} }`
    case 4:
      return `@supports (${g.pick(['display: grid', 'background: url(x)', 'position: fixed'])}) { ${rules()} }`
    case 5:
      return '@namespace svg url(http://www.w3.org/2000/svg);'
    case 6:
      return `@keyframes k { from { background: ${cssAddress(g)} } }`
    case 7:
      return `@page { background: ${cssAddress(g)} }`
    case 8:
      return `@layer l { ${rules()} }`
    case 9:
      return `@container (min-width: 1px) { ${rules()} }`
    case 10:
      return `@scope (${g.pick(['body', 'html', ':root'])}) { ${rules()} }`
    default:
      return g.pick(['@-moz-document url-prefix() { div { color: red } }', '@charset "utf-8";'])
  }
}

function sheet(g: Gen): string {
  const text = g.some(4, () => (g.chance(0.35) ? atRule(g) : rule(g)), g.pick(['\n', ' ', '']))
  if (!g.chance(0.2) || !text) return text
  // A comment dropped inside whatever token it falls in.
  const at = g.int(text.length)
  return text.slice(0, at) + '/**/' + text.slice(at)
}

// ---- markup

const TAGS = [
  'div', 'p', 'span', 'a', 'a', 'img', 'img', 'table', 'td', 'b', 'font', 'center', 'body', 'script', 'iframe', 'frame',
  'object', 'embed', 'svg', 'math', 'form', 'input', 'button', 'base', 'meta', 'link', 'style', 'noscript', 'template',
  'video', 'audio', 'source', 'picture', 'textarea', 'select', 'details', 'marquee', 'isindex', 'xmp', 'noembed',
  'title', 'frameset', 'applet', 'portal', 'dialog', 'keygen', 'image', 'area', 'map',
]
const ATTRIBUTES = [
  'onclick', 'onerror', 'onload', 'ONMOUSEOVER', 'onfocus', 'onanimationstart', 'ontoggle', 'onbegin', 'href', 'href',
  'src', 'src', 'srcset', 'action', 'formaction', 'xlink:href', 'style', 'style', 'background', 'poster', 'data',
  'srcdoc', 'dynsrc', 'lowsrc', 'ping', 'cite', 'id', 'class', 'title', 'alt', 'name', 'dir', 'width', 'autofocus',
  'open', 'http-equiv', 'content', 'rel', 'type', 'tabindex', 'role', 'aria-label', 'is', 'xmlns', 'target', 'codebase',
  'manifest', 'icon', 'usemap', 'longdesc', 'data-mail-style', REMOTE_SRC_ATTR,
]

function attributeValue(g: Gen, name: string): string {
  const lower = name.toLowerCase()
  if (lower.startsWith('on')) return g.pick([RUN, `alert(1)`, `${RUN}//`])
  // The reader's own attributes, written by the mail itself.
  if (lower === 'style' || lower === 'data-mail-style') return declarations(g)
  if (lower === REMOTE_SRC_ATTR) return address(g)
  if (lower === 'srcset') return `${address(g)} 1x, ${address(g)} 2x`
  if (lower === 'srcdoc') return g.pick([`<script>parent.${RUN}</script>`, `&lt;img src=x onerror=parent.${RUN}&gt;`])
  if (lower === 'content') return `0;url=${address(g)}`
  if (lower === 'id' || lower === 'class') return g.pick(['x', 'message-detail-heading', 'getElementById', MAIL_ROOT_ID, 'a b', '', 'top'])
  if (lower === 'rel') return g.pick(['stylesheet', 'icon', 'preload', 'prefetch', 'import'])
  if (['href', 'src', 'action', 'formaction', 'xlink:href', 'background', 'poster', 'data', 'dynsrc', 'lowsrc', 'ping', 'cite', 'codebase', 'manifest', 'icon', 'longdesc'].includes(lower)) {
    return address(g)
  }
  return g.pick(['x', '', address(g), RUN, 'rtl', 'auto'])
}

function attributes(g: Gen): string {
  return g.some(4, () => {
    const name = g.pick(ATTRIBUTES)
    const text = attributeValue(g, name)
    if (!text) return ` ${name}`
    if (g.chance(0.15) && !/[\s"'=<>`]/.test(text)) return ` ${name}=${text}`
    return g.chance(0.2) && !text.includes("'") ? ` ${name}='${text}'` : ` ${name}="${text.replace(/"/g, '&quot;')}"`
  })
}

const TEXTS = ['hello', '&lt;script&gt;', 'x', ' ', '<!-- c -->', '<![CDATA[x]]>', '</p>', `"'>`, '</title>', '</style>']

// What svg and math bring along: scripts, links and animations of their own.
function svgChild(g: Gen, depth: number): string {
  return g.pick([
    () => `<script>${RUN}</script>`,
    () => `<script href="${address(g)}"></script>`,
    () => `<a xlink:href="${address(g)}"><text y="20">x</text></a>`,
    () => `<a href="${address(g)}"><circle r="5"/></a>`,
    () => `<animate attributeName="href" values="${address(g)}"/>`,
    () => `<set attributeName="onmouseover" to="${RUN}" onbegin="${RUN}"/>`,
    () => `<use href="${address(g)}#x"/>`,
    () => `<image href="${address(g)}"/>`,
    () => `<feImage xlink:href="${address(g)}"/>`,
    () => `<foreignObject><div${attributes(g)}>${content(g, depth - 1)}</div></foreignObject>`,
    () => `<style>${sheet(g)}</style>`,
    () => `<title>${content(g, depth - 1)}</title>`,
    () => `<desc><img src=x onerror="${RUN}"></desc>`,
  ])()
}

function mathChild(g: Gen, depth: number): string {
  return g.pick([
    () => `<maction actiontype="statusline" xlink:href="${address(g)}">x</maction>`,
    () => `<mtext><a href="${address(g)}">x</a>${content(g, depth - 1)}</mtext>`,
    () => `<annotation-xml encoding="text/html"><script>${RUN}</script>${content(g, depth - 1)}</annotation-xml>`,
    () => `<mi xlink:href="${address(g)}">x</mi>`,
    () => `<mglyph><style>${sheet(g)}</style></mglyph>`,
    () => `<mtext><table><mglyph><style><img src=x onerror="${RUN}">`,
  ])()
}

// Markup that changes meaning when it is parsed a second time.
const MUTATIONS = [
  `<noscript><p title="</noscript><img src=x onerror=${RUN}>">`,
  `<svg></p><style><a id="</style><img src=1 onerror=${RUN}>">`,
  `<math><mtext><table><mglyph><style><img src=x onerror=${RUN}></style></mglyph></table></mtext></math>`,
  `<form><math><mtext></form><form><mglyph><style></math><img src onerror=${RUN}>`,
  `<svg><p><style><img src=x onerror=${RUN}></style></p></svg>`,
  `<math><mi><style><img src=x onerror=${RUN}></style></mi></math>`,
  `<xmp><img src=x onerror=${RUN}></xmp>`,
  `<textarea><img src=x onerror=${RUN}></textarea>`,
  `<title><img src=x onerror=${RUN}></title>`,
  `<template><script>${RUN}</script></template>`,
]

function element(g: Gen, depth: number): string {
  const tag = g.pick(TAGS)
  if (tag === 'svg') return `<svg${attributes(g)}>${g.some(3, () => svgChild(g, depth))}</svg>`
  if (tag === 'math') return `<math${attributes(g)}>${g.some(3, () => mathChild(g, depth))}</math>`
  if (tag === 'script') return `<script${attributes(g)}>${RUN}</script>`
  if (tag === 'style') return `<style${attributes(g)}>${sheet(g)}</style>`
  const inner = content(g, depth - 1)
  return `<${tag}${attributes(g)}>${inner}${g.chance(0.85) ? `</${tag}>` : ''}`
}

function content(g: Gen, depth: number): string {
  if (depth <= 0) return g.pick(TEXTS)
  return g.some(3, () => (g.chance(0.25) ? g.pick(TEXTS) : g.chance(0.05) ? g.pick(MUTATIONS) : element(g, depth)))
}

function mail(g: Gen): string {
  const body = content(g, 3) + (g.chance(0.3) ? `<style>${sheet(g)}</style>` : '')
  if (!g.chance(0.5)) return body
  const head = g.some(2, () => g.pick([`<style>${sheet(g)}</style>`, `<meta http-equiv="refresh" content="0;url=${address(g)}">`, `<base href="${address(g)}">`, `<link rel="stylesheet" href="${address(g)}">`]))
  return `<html${attributes(g)}><head>${head}</head><body${attributes(g)}>${body}</body></html>`
}

// ---- what must hold of what is shown

// An address as the browser's URL parser reads it: leading controls and spaces, and every
// tab and line break, are not part of it.
function asAddress(text: string): string {
  const joined = text.replace(/[\t\n\r]/g, '')
  let start = 0
  while (start < joined.length && joined.charCodeAt(start) <= 0x20) start++
  return joined.slice(start)
}
const RUNS = /^(?:javascript|vbscript|livescript):/i
const PICTURE = /^(?:data:image\/(?:png|gif|jpe?g|webp|bmp|avif)[;,]|blob:)/i
const LINK = /^(?:https?:\/\/|mailto:|#mail-part-)/i
// Attributes that name something to fetch, run or go to.
const ADDRESS_ATTRIBUTES = new Set([
  'src', 'srcset', 'href', 'xlink:href', 'background', 'poster', 'data', 'action', 'formaction', 'lowsrc', 'dynsrc', 'ping',
  'cite', 'longdesc', 'usemap', 'codebase', 'archive', 'manifest', 'icon', 'profile', 'srcdoc', 'classid',
])
const NOT_SHOWN = new Set([
  'script', 'style', 'link', 'meta', 'base', 'iframe', 'frame', 'frameset', 'object', 'embed', 'applet', 'portal', 'form',
  'input', 'button', 'select', 'textarea', 'svg', 'math', 'noscript', 'template', 'animate', 'set', 'use', 'video', 'audio',
  'source', 'picture', 'dialog', 'isindex', 'keygen', 'area', 'map', 'title', 'head',
])

// CSS as a browser reads it: comments gone, escapes decoded.
function readCss(text: string): string {
  return text
    .replace(/\/\*[\s\S]*?(?:\*\/|$)/g, '')
    .replace(/\\([0-9a-f]{1,6})\s?/gi, (_, hex: string) => String.fromCodePoint(Math.min(parseInt(hex, 16) || 0xfffd, 0x10ffff)))
    .replace(/\\(.)/g, '$1')
    .toLowerCase()
}

// What a piece of style may not do, wherever it stands.
function styleFaults(text: string, where: string): string[] {
  const css = readCss(text)
  const faults: string[] = []
  if (text.includes('\\') || text.includes('/*')) faults.push(`${where}: escapes or comments kept: ${text}`)
  if (/url\s*\(|image-set|image\s*\(|cross-fade|element\s*\(|@import|@font-face/.test(css)) faults.push(`${where}: fetches: ${text}`)
  if (/expression|javascript:|vbscript:|behavior|-moz-binding/.test(css)) faults.push(`${where}: runs: ${text}`)
  if (/(?:^|[;{\s])position\s*:\s*(?:fixed|absolute|sticky|-webkit-sticky)/.test(css)) faults.push(`${where}: positioned out of the flow: ${text}`)
  if (/(?:^|[;{\s])(?:top|left|right|bottom|inset[\w-]*|z-index|transform|translate|rotate|scale|offset[\w-]*)\s*:/.test(css)) faults.push(`${where}: moved: ${text}`)
  if (/(?:^|[;{\s])margin[\w-]*\s*:[^;}]*(?:^|[\s(,:])-\s*\.?\d/.test(css)) faults.push(`${where}: negative margin: ${text}`)
  return faults
}

function elementFaults(container: Element, remoteAllowed: boolean): string[] {
  const faults: string[] = []
  const all = [...container.querySelectorAll('*')]
  for (const element of all) {
    const tag = element.localName
    const where = `<${tag}>`
    if (element.namespaceURI !== 'http://www.w3.org/1999/xhtml') faults.push(`${where} outside HTML: ${element.namespaceURI}`)
    if (NOT_SHOWN.has(tag)) faults.push(`${where} kept`)
    for (const { name, value } of [...element.attributes]) {
      const lower = name.toLowerCase()
      const target = asAddress(value)
      if (lower.startsWith('on')) faults.push(`${where} handler ${name}`)
      if (lower === 'id' && !value.startsWith('mail-part-') && element !== container.firstElementChild) faults.push(`${where} id ${value}`)
      if (lower === 'class' && !value.split(' ').every((each) => each.startsWith('mail-class-'))) faults.push(`${where} class ${value}`)
      if (lower === REMOTE_SRC_ATTR && (tag !== 'img' || !/^https?:\/\//i.test(value))) faults.push(`${where} ${name} ${value}`)
      if (lower === 'data-mail-style') faults.push(...styleFaults(value, `${where} style`))
      if (!ADDRESS_ATTRIBUTES.has(lower) && !lower.endsWith(':href')) continue
      if (RUNS.test(target)) faults.push(`${where} ${name} runs: ${value}`)
      if (tag === 'a' && lower === 'href') {
        if (!LINK.test(value) || value !== target) faults.push(`${where} link ${value}`)
      } else if (tag === 'img' && lower === 'src') {
        const shown = PICTURE.test(target) || (remoteAllowed && /^https:\/\//i.test(target) && value === target)
        if (!shown) faults.push(`${where} picture ${value}`)
      } else {
        faults.push(`${where} ${name}=${value}`)
      }
    }
    const style = (element as HTMLElement).style
    if (style?.cssText) faults.push(...styleFaults(style.cssText, `${where} applied style`))
    if (style && ['fixed', 'absolute', 'sticky'].includes(style.position)) faults.push(`${where} position ${style.position}`)
  }
  const root = container.firstElementChild
  if (container.childNodes.length && (!root || root.id !== MAIL_ROOT_ID || container.childNodes.length !== 1)) faults.push('the body is not one box')
  if (document.getElementById('message-detail-heading')) faults.push('an app id was taken')
  return faults
}

// A scoped selector matches the box or what is in it: it starts with the box, and what follows
// the box's own compound is a descendant or a child, never a sibling.
function selectorFaults(list: string): string[] {
  return splitTop(list, ',').flatMap((raw) => {
    const one = raw.trim()
    const after = one.slice(MAIL_ROOT_ID.length + 1)
    const rootCompound = /^(?:\[[^\]]*\]|:[\w-]+(?:\((?:[^()]|\([^()]*\))*\))?|[.#][\w-]+)*/.exec(after)![0]
    const rest = after.slice(rootCompound.length)
    if (!one.startsWith(`#${MAIL_ROOT_ID}`) || /^[\w-]/.test(after) || /^\s*(?:[+~]|\|\|)/.test(rest) || /:scope|:host|&/.test(rootCompound)) {
      return [`selector outside the box: ${one}`]
    }
    return []
  })
}

// Splits at `by` outside strings, brackets and parentheses.
function splitTop(text: string, by: string): string[] {
  const out: string[] = []
  let depth = 0
  let quote = ''
  let start = 0
  for (let i = 0; i < text.length; i++) {
    const ch = text[i]!
    if (quote) {
      if (ch === '\\') i++
      else if (ch === quote) quote = ''
    } else if (ch === '"' || ch === "'") quote = ch
    else if (ch === '(' || ch === '[') depth++
    else if (ch === ')' || ch === ']') depth--
    else if (ch === by && depth === 0) {
      out.push(text.slice(start, i))
      start = i + 1
    }
  }
  out.push(text.slice(start))
  return out
}

// The scoped sheet read by a reader of its own (strings, blocks), as the page's parser will
// read it: only @media and @supports groups, only style rules in them, each scoped.
function sheetFaults(css: string): string[] {
  const faults = styleFaults(css.replaceAll(`#${MAIL_ROOT_ID}`, ''), 'sheet')
  const stack: Array<'group' | 'rule'> = []
  let prelude = ''
  let quote = ''
  for (let i = 0; i < css.length; i++) {
    const ch = css[i]!
    if (quote) {
      if (ch === '\\') i++
      else if (ch === quote) quote = ''
      if (stack.at(-1) !== 'rule') prelude += ch
      continue
    }
    if (ch === '"' || ch === "'") quote = ch
    if (ch === '{') {
      const head = prelude.trim()
      if (stack.at(-1) === 'rule') faults.push(`a block inside a rule: ${head}`)
      else if (head.startsWith('@')) {
        if (!/^@(?:media|supports)\s/i.test(head)) faults.push(`at-rule ${head}`)
        stack.push('group')
      } else {
        faults.push(...selectorFaults(head))
        stack.push('rule')
      }
      prelude = ''
    } else if (ch === '}') {
      if (!stack.pop()) faults.push('a block closed that was never opened')
      prelude = ''
    } else if (ch === ';' && stack.at(-1) !== 'rule') {
      faults.push(`a statement outside a rule: ${prelude.trim()}`)
      prelude = ''
    } else if (stack.at(-1) !== 'rule') prelude += ch
  }
  if (stack.length || prelude.trim()) faults.push(`unfinished: ${prelude.trim()}`)
  // And as this document's parser reads it.
  const parsed = new CSSStyleSheet()
  try {
    parsed.replaceSync(css)
  } catch (error) {
    faults.push(`does not parse: ${String(error)}`)
  }
  const walk = (rules: CSSRuleList): void => {
    for (const each of [...rules]) {
      if (each.type === 1) faults.push(...selectorFaults((each as CSSStyleRule).selectorText))
      else if (each.type === 4 || each.type === 12) walk((each as CSSGroupingRule).cssRules)
      else faults.push(`rule of type ${each.type}: ${each.cssText}`)
    }
  }
  walk(parsed.cssRules)
  return faults
}

const POKES = ['click', 'mouseover', 'focus', 'load', 'error', 'toggle', 'animationstart']

// Shown as the reader shows it: prepared once, then with its remote pictures allowed.
async function shownFaults(html: string): Promise<string[]> {
  const prepared = await prepareMessageHtml({ id: 'm', body_html: html }, { cache: new Map(), download: () => Promise.reject(new Error('no parts')), console: { warn: () => undefined } })
  const faults: string[] = []
  for (const remoteAllowed of [false, true]) {
    const container = document.createElement('div')
    document.body.append(container)
    container.innerHTML = remoteAllowed ? withRemotePictures(prepared, () => 'blob:velun://localhost/0c6e') : prepared
    const inMarkup = container.querySelector('[style]')
    applyMailStyles(container)
    for (const element of container.querySelectorAll('*')) for (const type of POKES) element.dispatchEvent(new Event(type, { bubbles: true }))
    const found = elementFaults(container, remoteAllowed)
    if (inMarkup) found.push(`style attribute in markup: ${inMarkup.outerHTML}`)
    if (window.pwned) found.push('a script ran')
    faults.push(...found.map((each) => (remoteAllowed ? `remote pictures allowed: ${each}` : each)))
    container.remove()
  }
  return faults
}

function envNumber(name: string): number | undefined {
  const text = (globalThis as { process?: { env: Record<string, string | undefined> } }).process?.env[name]
  return text ? Number(text) : undefined
}

const FIRST_SEED = envNumber('MAIL_FUZZ_SEED') ?? 20261217
const CASES = envNumber('MAIL_FUZZ_CASES') ?? 200

afterEach(() => {
  document.body.innerHTML = ''
  delete window.pwned
})

describe('random mail from a grammar of hostile markup and style', () => {
  it('generates mail that holds what it is meant to test', () => {
    const g = generator(FIRST_SEED)
    const made = Array.from({ length: 200 }, () => mail(g)).join('\n')
    for (const part of ['<script', 'onerror=', 'javascript', 'url(', '@import', 'position', '<svg', '<math', 'srcdoc', 'data:', '//remote.example', '\\']) {
      expect(made, part).toContain(part)
    }
  })

  // The checks themselves, against shown markup and sheets that break each rule.
  it.each([
    ['a script link', `<div id="${MAIL_ROOT_ID}"><a href=" java\tscript:x">x</a></div>`],
    ['a remote picture before it is allowed', `<div id="${MAIL_ROOT_ID}"><img src="//${HOST}/p.png"></div>`],
    ['a handler', `<div id="${MAIL_ROOT_ID}"><b onclick="x">x</b></div>`],
    ['an svg', `<div id="${MAIL_ROOT_ID}"><svg></svg></div>`],
    ['a fixed block', `<div id="${MAIL_ROOT_ID}"><p data-mail-style="position: fixed">x</p></div>`],
    ['a fetching style', `<div id="${MAIL_ROOT_ID}"><p data-mail-style="background: u\\72l(x)">x</p></div>`],
    ['an unprefixed id', `<div id="${MAIL_ROOT_ID}"><p id="message-detail-heading">x</p></div>`],
  ])('the markup checks see %s', (_, markup) => {
    const container = document.createElement('div')
    document.body.append(container)
    container.innerHTML = markup
    expect(elementFaults(container, false)).not.toEqual([])
  })

  it.each([
    'html { display: none }',
    `#${MAIL_ROOT_ID} ~ div { display: none }`,
    `#${MAIL_ROOT_ID} p, div { display: none }`,
    `#${MAIL_ROOT_ID} p { color: red } } div { display: none }`,
    `@import url(https://${HOST}/a.css);`,
    `@font-face { font-family: x }`,
    `#${MAIL_ROOT_ID} p { background: image-set("x" 1x) }`,
  ])('the sheet checks see %j', (css) => {
    expect(sheetFaults(css)).not.toEqual([])
  })

  it(`shows ${CASES} seeded mails with no script, no early fetch and nothing outside the box`, async () => {
    const failed: string[] = []
    for (let seed = FIRST_SEED; seed < FIRST_SEED + CASES && failed.length < 5; seed++) {
      const html = mail(generator(seed))
      const css = mailStyleSheet(html)
      const faults = [...(await shownFaults(html)), ...sheetFaults(css)]
      if (faults.length) failed.push(`seed ${seed} (MAIL_FUZZ_SEED=${seed} MAIL_FUZZ_CASES=1)\n${faults.join('\n')}\n--- mail:\n${html}\n--- its sheet:\n${css}`)
    }
    expect(failed, failed.join('\n\n')).toEqual([])
  }, 300_000)
})
