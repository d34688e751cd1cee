// @vitest-environment node
// The style sheet in a real engine: headless Chromium driven by playwright-core.
// Skipped where Debian's chromium is not installed.
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { createRequire } from 'node:module'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium, type BrowserContext, type Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { defaultPalette, paletteVariables, type PaletteKey } from '../../accessibility/appearance'

const CHROMIUM = '/usr/bin/chromium'
const here = fileURLToPath(new URL('.', import.meta.url))
const sheets = ['base.css', 'tokens.css', 'modes.css', 'velMora.css'].map((name) => readFileSync(join(here, name), 'utf8'))
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8')

// A small screen with the kinds of element the modes reach.
const BODY = `
  <div class="app-shell app-font-scale-surface">
    <a class="skip-link" href="#main-content">Skip to main content</a>
    <nav id="mailbox-navigation" class="sidebar" aria-label="Mailbox">
      <button class="folder-btn active" aria-current="page">Inbox</button>
      <button class="folder-btn">Sent</button>
    </nav>
    <main id="main-content">
      <h1>Inbox</h1>
      <p class="intro">Three new messages.</p>
      <img class="photo" alt="Sender photo" width="20" height="20"
        src="data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///ywAAAAAAQABAAACAUwAOw==">
      <button class="action-btn" type="button">Refresh</button>
      <label>Search <input type="search"></label>
      <div class="spinning">Loading</div>
    </main>
    <button class="vel-mora-toggle" type="button" aria-pressed="false">Vel Mora</button>
  </div>`

// Classes and variables are in the markup from the start, so no theme transition is under way when styles are read.
function pageHtml(modes: Modes): string {
  const variables = paletteVariables(defaultPalette(modes.scheme), modes.scheme)
  const inline = Object.entries(variables).map(([name, value]) => `${name}: ${value}`).join('; ')
  return `<!doctype html><html lang="en" class="${modes.classes.join(' ')}" style="${inline}"><head><meta charset="utf-8"><title>Styles</title>
    <meta name="theme-color" content="#ffffff">
    <style>${sheets.join('\n')}
      @keyframes spin { to { transform: rotate(360deg); } }
      .spinning { animation: spin 3s linear infinite; transition: opacity 2s; }
    </style></head><body>${BODY}</body></html>`
}

interface Modes {
  classes: string[]
  scheme: PaletteKey
}

async function open(page: Page, modes: Modes): Promise<void> {
  await page.setContent(pageHtml(modes))
}

const style = (page: Page, selector: string, property: string) =>
  page.$eval(selector, (element, name) => getComputedStyle(element).getPropertyValue(name), property)

const seconds = (value: string) => Math.max(...value.split(',').map((part) => Number.parseFloat(part) * (part.trim().endsWith('ms') ? 0.001 : 1)))

describe.skipIf(!existsSync(CHROMIUM))('global style sheet in Chromium', () => {
  let context: BrowserContext
  let page: Page
  let profile: string

  beforeAll(async () => {
    profile = mkdtempSync(join(tmpdir(), 'corvella-chromium-'))
    // A fresh profile directory each run, so no earlier state leaks in.
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      viewport: { width: 1000, height: 700 },
      args: [
        '--headless',
        '--no-sandbox',
        '--disable-gpu',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        '--no-first-run',
      ],
    })
    page = context.pages()[0] ?? (await context.newPage())
  }, 60_000)

  afterAll(async () => {
    await context?.close()
    if (profile) rmSync(profile, { recursive: true, force: true })
  })

  it.each([
    ['dark', ['dark-mode', 'high-contrast-mode'], 'darkHighContrast', 'rgb(0, 0, 0)', 'rgb(255, 255, 255)'],
    ['light', ['high-contrast-mode'], 'lightHighContrast', 'rgb(255, 255, 255)', 'rgb(0, 0, 0)'],
    ['warm', ['warm-mode', 'high-contrast-mode'], 'warmHighContrast', 'rgb(255, 251, 245)', 'rgb(0, 0, 0)'],
  ] as const)('high contrast in the %s look gives its page colours and its palette accent', async (_look, classes, scheme, background, text) => {
    await open(page, { classes: [...classes], scheme })
    expect(await style(page, 'body', 'background-color')).toBe(background)
    expect(await style(page, 'body', 'color')).toBe(text)
    expect((await style(page, ':root', '--accent-color')).trim()).toBe(defaultPalette(scheme).accentColor)
    expect(await style(page, '.action-btn', 'border-top-width')).toBe('2px')
  })

  it('reduce-motion cuts animations and transitions, as does the system preference alone', async () => {
    await open(page, { classes: [], scheme: 'light' })
    expect(seconds(await style(page, '.spinning', 'animation-duration'))).toBe(3)

    await open(page, { classes: ['reduce-motion'], scheme: 'light' })
    expect(seconds(await style(page, '.spinning', 'animation-duration'))).toBeLessThan(0.001)
    expect(seconds(await style(page, '.spinning', 'transition-duration'))).toBeLessThan(0.001)
    expect(await style(page, '.spinning', 'animation-iteration-count')).toBe('1')

    await page.emulateMedia({ reducedMotion: 'reduce' })
    await open(page, { classes: [], scheme: 'light' })
    expect(seconds(await style(page, '.spinning', 'animation-duration'))).toBeLessThan(0.001)
    await page.emulateMedia({ reducedMotion: 'no-preference' })
  })

  it('larger controls grow the hit targets to at least 52 px', async () => {
    await open(page, { classes: [], scheme: 'light' })
    const before = await page.$eval('.action-btn', (element) => element.getBoundingClientRect().height)
    expect(before).toBeLessThan(52)
    await open(page, { classes: ['larger-controls'], scheme: 'light' })
    for (const selector of ['.action-btn', '.folder-btn', 'input']) {
      const height = await page.$eval(selector, (element) => element.getBoundingClientRect().height)
      expect(height).toBeGreaterThanOrEqual(52)
    }
  })

  it('font-double draws the surface at twice the size and it still fills the window', async () => {
    await open(page, { classes: ['font-double'], scheme: 'light' })
    const box = await page.$eval('.app-shell', (element) => element.getBoundingClientRect())
    expect([Math.round(box.width), Math.round(box.height)]).toEqual([1000, 700])
    expect(await style(page, '.app-shell', 'width')).toBe('500px')
    const normal = await page.$eval('h1', (element) => element.getBoundingClientRect().height)
    await open(page, { classes: [], scheme: 'light' })
    const plain = await page.$eval('h1', (element) => element.getBoundingClientRect().height)
    expect(normal).toBeCloseTo(plain * 2, 0)
  })

  it('the Vel Mora curtain hides the content but keeps the toggle visible and everything reachable', async () => {
    await open(page, { classes: ['vel-mora-mode', 'screen-reader-mode'], scheme: 'dark' })
    for (const selector of ['body', 'main', '.intro', '.folder-btn']) {
      expect(await style(page, selector, 'background-color')).toBe('rgb(0, 0, 0)')
    }
    for (const selector of ['.intro', 'h1', '.action-btn']) {
      expect(await style(page, selector, 'color')).toBe('rgba(0, 0, 0, 0)')
      expect(await style(page, selector, '-webkit-text-fill-color')).toBe('rgba(0, 0, 0, 0)')
    }
    expect(await style(page, '.photo', 'opacity')).toBe('0')
    expect(await style(page, '.photo', 'pointer-events')).toBe('none')
    // Hidden from sight only: the picture's text alternative stays in the accessibility tree.
    const snapshot = await page.locator('main').ariaSnapshot()
    expect(snapshot).toContain('img "Sender photo"')
    expect(snapshot).toContain('button "Refresh"')
    expect(await style(page, '.vel-mora-toggle', 'color')).toBe('rgb(79, 156, 247)')
    expect(await style(page, '.vel-mora-toggle', 'visibility')).toBe('visible')

    // Still operable: Tab reaches the controls under the curtain.
    await page.keyboard.press('Tab')
    await page.keyboard.press('Tab')
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Inbox')

    // Pixels: the window is black apart from the toggle.
    const shot = await page.screenshot({ clip: { x: 0, y: 0, width: 600, height: 400 } })
    const blackRatio = await page.evaluate(async (data) => {
      const image = new Image()
      image.src = `data:image/png;base64,${data}`
      await image.decode()
      const canvas = document.createElement('canvas')
      canvas.width = image.width
      canvas.height = image.height
      const context2d = canvas.getContext('2d')!
      context2d.drawImage(image, 0, 0)
      const pixels = context2d.getImageData(0, 0, image.width, image.height).data
      let dark = 0
      for (let index = 0; index < pixels.length; index += 4) {
        if (pixels[index]! < 40 && pixels[index + 1]! < 40 && pixels[index + 2]! < 40) dark += 1
      }
      return dark / (pixels.length / 4)
    }, shot.toString('base64'))
    // The faint focus ring is the only thing allowed to show.
    expect(blackRatio).toBeGreaterThan(0.99)
  })

  it.each([
    ['light', [], 'light'],
    ['warm', ['warm-mode'], 'warm'],
    ['dark', ['dark-mode'], 'dark'],
  ] as const)("the small muted line of a message row (its inbox, its files) reads at AA on the list in the %s look", async (_look, look, scheme) => {
    const variables = paletteVariables(defaultPalette(scheme), scheme)
    const inline = Object.entries(variables).map(([name, value]) => `${name}: ${value}`).join('; ')
    await page.setContent(`<!doctype html><html lang="en" class="${look.join(' ')}" style="${inline}"><head><meta charset="utf-8"><title>Row</title>
      <style>${sheets.join('\n')}</style></head><body><main>
      <div style="background: var(--card-bg); padding: 8px"><span style="color: var(--attachment-color); font-size: 12px">ann@example.test, 2 attachments</span></div>
      <div style="background: var(--bg-primary); padding: 8px"><span style="color: var(--attachment-color); font-size: 12px">bob@example.test, 1 attachment</span></div>
      </main></body></html>`)
    await page.addScriptTag({ content: axeSource })
    const violations = await page.evaluate(async () => {
      const result = await (window as unknown as { axe: { run: (options: object) => Promise<{ violations: Array<{ nodes: Array<{ failureSummary: string }> }> }> } }).axe.run({
        runOnly: { type: 'rule', values: ['color-contrast'] },
      })
      return result.violations.flatMap((violation) => violation.nodes.map((node) => node.failureSummary))
    })
    expect(violations).toEqual([])
  })

  const EVERY_MODE = [
    'high-contrast-mode', 'reduce-motion', 'readable-font', 'text-spacing-comfortable', 'reading-width-narrow',
    'screen-reader-mode', 'font-large', 'larger-controls', 'stronger-borders', 'reduce-transparency',
  ]

  it.each([
    ['light', [], 'lightHighContrast'],
    ['warm', ['warm-mode'], 'warmHighContrast'],
    ['dark', ['dark-mode'], 'darkHighContrast'],
    ['Vel Mora', ['vel-mora-mode'], 'darkHighContrast'],
  ] as const)('axe finds no contrast violation in the %s look with every mode on', async (_look, look, scheme) => {
    await open(page, { classes: [...look, ...EVERY_MODE], scheme })
    await page.addScriptTag({ content: axeSource })
    const violations = await page.evaluate(async () => {
      const result = await (window as unknown as { axe: { run: (options: object) => Promise<{ violations: Array<{ id: string; nodes: unknown[] }> }> } }).axe.run({
        // The AA rules: some fixed palette pairs (white on #c2410c) reach AA but not AAA.
        runOnly: { type: 'rule', values: ['color-contrast', 'link-in-text-block'] },
      })
      return result.violations.map((violation) => ({
        id: violation.id,
        nodes: violation.nodes.map((node) => (node as { html: string; failureSummary: string }).html + ' ' + (node as { failureSummary: string }).failureSummary),
      }))
    })
    expect(violations).toEqual([])
  })
})
