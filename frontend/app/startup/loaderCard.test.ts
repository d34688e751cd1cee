// @vitest-environment jsdom
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { h, Suspense } from 'vue'
import App from '~/app.vue'
import { documentHead, LOADER_ELEMENT_ID, LOADER_TEMPLATE } from './documentHead'
import loaderTemplate from './loader-card.html?raw'

// A first start: the shell says nothing is stored, so the road must not reach the back end.
vi.mock('~/startup/desktopBridge', async (importOriginal) => {
  const real = await importOriginal<typeof import('~/startup/desktopBridge')>()
  return {
    ...real,
    invokeCommand: (command: string, args?: Record<string, unknown>) =>
      command === 'get_startup_hint' ? Promise.resolve({ ready: true, hasCredentials: false }) : real.invokeCommand(command, args),
  }
})
vi.mock('~/startup/sidecarConnection', async (importOriginal) => ({
  ...(await importOriginal<typeof import('~/startup/sidecarConnection')>()),
  ensureSidecarIsRunning: async () => undefined,
  isSidecarVerified: () => false,
}))

// The body as the generated page has it: the empty mount element, then the loader.
function renderPageBody(): HTMLElement {
  document.body.innerHTML = `<div id="__nuxt"></div><div id="${LOADER_ELEMENT_ID}">${loaderTemplate}</div>`
  return document.getElementById('__nuxt')!
}

function loaderRules(): CSSStyleRule[] {
  const style = document.querySelector(`#${LOADER_ELEMENT_ID} style`) as HTMLStyleElement
  const walk = (rules: CSSRuleList): CSSRule[] =>
    Array.from(rules).flatMap((rule) => ('cssRules' in rule && !('selectorText' in rule) ? walk((rule as CSSMediaRule).cssRules) : [rule]))
  return walk(style.sheet!.cssRules).filter((rule): rule is CSSStyleRule => 'selectorText' in rule)
}

function ruleFor(selector: string, media?: string): CSSStyleDeclaration | undefined {
  const style = document.querySelector(`#${LOADER_ELEMENT_ID} style`) as HTMLStyleElement
  for (const rule of Array.from(style.sheet!.cssRules)) {
    if (media === undefined && 'selectorText' in rule && (rule as CSSStyleRule).selectorText === selector) {
      return (rule as CSSStyleRule).style
    }
    if (media !== undefined && 'media' in rule && (rule as CSSMediaRule).media.mediaText.includes(media)) {
      const inner = Array.from((rule as CSSMediaRule).cssRules).find(
        (r) => (r as CSSStyleRule).selectorText === selector,
      ) as CSSStyleRule | undefined
      if (inner) return inner.style
    }
  }
  return undefined
}

beforeEach(() => {
  vi.spyOn(console, 'info').mockImplementation(() => undefined)
  vi.spyOn(console, 'warn').mockImplementation(() => undefined)
})

afterEach(() => {
  document.body.innerHTML = ''
  vi.restoreAllMocks()
})

describe('the HTML page', () => {
  it('names this template as the loader and fetches nothing from outside', async () => {
    const { default: config } = await import('../../nuxt.config')
    expect(LOADER_TEMPLATE).toBe('startup/loader-card.html')
    // Inside the mount element the card would vanish at mount, before any async set-up had run.
    expect(config.experimental?.spaLoadingTemplateLocation).toBe('body')
    expect(config.spaLoadingTemplate).toBe(LOADER_TEMPLATE)
    expect(config.app?.spaLoaderAttrs?.id).toBe(LOADER_ELEMENT_ID)
    for (const text of [JSON.stringify(documentHead), loaderTemplate]) {
      expect(text).not.toMatch(/https?:|\/\/[a-z]|url\(|@import/i)
    }
  })
})

describe('the loader card', () => {
  it('is an assertive, busy status labelled by its text, with the spinner hidden from assistive technology', () => {
    renderPageBody()
    const cards = document.querySelectorAll('[role="status"]')
    expect(cards).toHaveLength(1)
    const card = cards[0] as HTMLElement
    expect(card.className).toBe('cv-card')
    expect(card.getAttribute('aria-live')).toBe('assertive')
    expect(card.getAttribute('aria-atomic')).toBe('true')
    expect(card.getAttribute('aria-busy')).toBe('true')

    const label = document.getElementById(card.getAttribute('aria-labelledby')!)
    expect(label?.id).toBe('cv-loader-text')
    expect(label?.tagName).toBe('P')
    expect(label?.className).toBe('cv-text')
    expect(label?.textContent).toBe('Loading Corvella…')
    expect(card.contains(label)).toBe(true)

    const spinner = card.querySelector('.cv-spinner')
    expect(spinner?.getAttribute('aria-hidden')).toBe('true')
    expect(spinner?.textContent).toBe('')
  })

  it('styles only what is inside the loader element', () => {
    renderPageBody()
    const selectors = loaderRules().flatMap((rule) => rule.selectorText.split(','))
    expect(selectors.length).toBeGreaterThan(0)
    for (const selector of selectors) {
      // The root's marks from the shell may choose among the loader's own rules.
      expect(selector.trim(), selector).toMatch(new RegExp(`^(:root\\S*\\s+)?#${LOADER_ELEMENT_ID}(\\s|$)`))
    }
  })

  it('covers the window above everything and stills the spinner for reduced motion', () => {
    renderPageBody()
    const loader = ruleFor(`#${LOADER_ELEMENT_ID}`)!
    expect([loader.position, loader.zIndex]).toEqual(['fixed', '99999'])
    expect(ruleFor(`#${LOADER_ELEMENT_ID} .cv-spinner`)!.animation).toContain('cv-spin')
    expect(ruleFor(`#${LOADER_ELEMENT_ID} .cv-spinner`, 'prefers-reduced-motion: reduce')!.animation).toBe('none')
  })

  const COLOURS = ['--cv-page', '--cv-surface', '--cv-line', '--cv-accent', '--cv-ink']
  const colours = (rule: CSSStyleDeclaration | undefined) => COLOURS.map((name) => rule?.getPropertyValue(name).trim())

  it('takes its dark colours in a dark system scheme unless the shell says the look is light, and whenever it says dark', () => {
    renderPageBody()
    const light = colours(ruleFor(`#${LOADER_ELEMENT_ID}`))
    const systemDark = colours(ruleFor(`:root:not([data-start-look="light"]) #${LOADER_ELEMENT_ID}`, 'prefers-color-scheme: dark'))
    const chosenDark = colours(ruleFor(`:root[data-start-look="dark"] #${LOADER_ELEMENT_ID}`))
    expect(light).toEqual(['#f5f8fc', '#ffffff', '#e5e7eb', '#2563eb', '#111827'])
    expect(systemDark).toEqual(['#0b0f14', '#111827', '#1f2937', '#3b82f6', '#9ca3af'])
    expect(chosenDark).toEqual(systemDark)
  })

  it.each([
    [`#${LOADER_ELEMENT_ID}`, 'background', 'var(--cv-start-background, var(--cv-page))'],
    [`#${LOADER_ELEMENT_ID} .cv-card`, 'background', 'var(--cv-surface)'],
    [`#${LOADER_ELEMENT_ID} .cv-spinner`, 'border-top-color', 'var(--cv-accent)'],
    [`#${LOADER_ELEMENT_ID} .cv-text`, 'color', 'var(--cv-ink)'],
  ])('paints %s %s from its colours, the shell\'s background first', (selector, property, value) => {
    renderPageBody()
    expect(ruleFor(selector)!.getPropertyValue(property)).toBe(value)
  })
})

describe('removing the loader', () => {
  it('waits for the first render of the whole tree, async set-up included, then leaves nothing of the loader', async () => {
    const target = renderPageBody()
    document.documentElement.setAttribute('data-start-look', 'dark')
    for (const property of ['--cv-start-background', '--bg-primary', 'background-color']) {
      document.documentElement.style.setProperty(property, '#0b0f14')
    }
    let finishSetUp!: () => void
    const gate = new Promise<void>((resolve) => (finishSetUp = resolve))
    const SlowChild = {
      async setup() {
        await gate
        return () => h('p', 'ready')
      },
    }
    // Nuxt renders the root view inside a suspense boundary, as here.
    const Page = {
      render: () => h(Suspense, null, { default: () => h('div', [h(App), h(SlowChild)]) }),
    }

    setActivePinia(createPinia())
    const wrapper = mount(Page, { attachTo: target })
    await flushPromises()
    expect(document.getElementById(LOADER_ELEMENT_ID)).not.toBeNull()

    finishSetUp()
    await flushPromises()
    expect(wrapper.text()).toContain('ready')
    expect(document.getElementById(LOADER_ELEMENT_ID)).toBeNull()
    expect(document.querySelector('[class^="cv-"], #cv-loader-text')).toBeNull()
    // The style elements, not document.styleSheets: jsdom keeps the sheet of a removed subtree.
    const styles = Array.from(document.querySelectorAll('style')).map((style) => style.textContent ?? '')
    expect(styles.filter((text) => text.includes('cv-'))).toEqual([])
    // The shell's marks of the start look go with the card that read them.
    expect(document.documentElement.getAttribute('data-start-look')).toBeNull()
    for (const property of ['--cv-start-background', '--bg-primary', 'background-color']) {
      expect(document.documentElement.style.getPropertyValue(property), property).toBe('')
    }
    wrapper.unmount()
  })
})
