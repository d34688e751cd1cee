// @vitest-environment jsdom
/* eslint-disable vue/one-component-per-file -- small stand-ins for the tab contents */
import { enableAutoUnmount, flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick } from 'vue'
import { announceToScreenReader } from '~/accessibility/announcer'
import { axeViolations } from '~/account/axeTestScan'
import { credentials } from '~/mail/credentials'
import { useEmailStore } from '~/mail/emailStore'
import type { InboxAccount } from '~/mail/records'
import GeneralSettings from './GeneralSettings.vue'
import { useAccessibilitySettings } from '~/accessibility/settingsModel'
import { focusIntoPanel, panelFocusCandidates } from './settingsPanel'

vi.mock('~/accessibility/announcer', () => ({ announceToScreenReader: vi.fn(), announceInLiveRegions: vi.fn() }))
const loadCurrentVersion = vi.fn(async () => '1.0.0')
vi.mock('./appUpdater', async (importOriginal) => {
  const real = await importOriginal<typeof import('./appUpdater')>()
  return { ...real, useAppUpdater: () => ({ ...real.useAppUpdater(), loadCurrentVersion }) }
})

const announce = vi.mocked(announceToScreenReader)
const originalRects = Element.prototype.getClientRects

// A tab's content as markup, for the panels whose own components do not matter here.
const markup = (html: string) => defineComponent({ render: () => h('div', { innerHTML: html }) })
const stubs = {
  AccountSettingsTab: defineComponent({
    props: { accountLoading: Boolean },
    render() {
      return h('div', { class: 'account-stub', 'data-loading': String(this.accountLoading) }, [
        h('p', { class: 'setting-help', 'aria-live': 'polite' }, 'Up to date'),
        h('input', { id: 'account-field', type: 'text', 'aria-label': 'Field' }),
      ])
    },
  }),
  AccessibilitySettings: markup('<details><summary id="more">More</summary><button id="hidden-inside">Inside</button></details>'),
  StyleSettings: markup(''),
  SupportSettingsTab: markup('<p>Support</p>'),
  AppOverviewSettings: markup('<p>Guide</p>'),
}

const inbox = (n: number): InboxAccount => ({
  id: `gmail:user${n}@example.org`, userEmail: `user${n}@example.org`, provider: 'gmail', sessionId: `s${n}`, addedAt: '', lastUsedAt: '', displayOrder: n,
})

function open(props: { initialTab?: string } = {}, options: { realTabs?: boolean } = {}) {
  return mount(GeneralSettings, { attachTo: document.body, props, global: { stubs: options.realTabs ? {} : stubs } })
}

const active = () => document.activeElement as HTMLElement | null
const tabButton = (id: string) => document.getElementById(`${id}-tab`)!
const selectedTab = () => document.querySelector('[role="tab"][aria-selected="true"]')?.id

enableAutoUnmount(afterEach)
beforeEach(() => {
  setActivePinia(createPinia())
  Element.prototype.getClientRects = () => [new DOMRect(0, 0, 10, 10)] as unknown as DOMRectList
  announce.mockClear()
})
afterEach(() => {
  Element.prototype.getClientRects = originalRects
  vi.restoreAllMocks()
  document.body.innerHTML = ''
  document.body.removeAttribute('style')
})

describe('settings panel tabs', () => {
  it.each([
    ['guide', 'ArrowRight', 'account-tab'],
    ['account', 'ArrowLeft', 'guide-tab'],
    ['appearance', 'ArrowRight', 'support-tab'],
    ['support', 'Home', 'account-tab'],
    ['account', 'End', 'guide-tab'],
  ])('on %s, %s selects and focuses %s', async (start, key, expected) => {
    open({ initialTab: start })
    await flushPromises()
    expect(active()?.id).toBe(`${start}-tab`)
    const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true })
    tabButton(start).dispatchEvent(event)
    await flushPromises()
    expect(event.defaultPrevented).toBe(true)
    expect(selectedTab()).toBe(expected)
    expect(active()?.id).toBe(expected)
    // Only the active panel is shown and reachable.
    const shown = [...document.querySelectorAll('[role="tabpanel"].tab-panel')].filter((panel) => !panel.hasAttribute('hidden'))
    expect(shown.map((panel) => panel.id)).toEqual([expected.replace('-tab', '-panel')])
    expect(shown[0]!.getAttribute('aria-hidden')).toBe('false')
  })

  it.each([
    // The first control, skipping what a closed disclosure holds but counting its summary.
    ['accessibility', 'more'],
    ['account', 'account-field'],
    // Only its own Back to top.
    ['appearance', '↑ Back to top'],
  ])('Down on %s moves into its panel: %s', async (tab, expected) => {
    open({ initialTab: tab })
    await flushPromises()
    tabButton(tab).dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true, cancelable: true }))
    await flushPromises()
    expect(selectedTab()).toBe(`${tab}-tab`)
    expect(active()?.id || active()?.textContent?.trim()).toBe(expected)
  })

  it('a click on a tab leaves focus on the first control of its panel; other keys are left alone', async () => {
    open()
    await flushPromises()
    const other = new KeyboardEvent('keydown', { key: 'a', bubbles: true, cancelable: true })
    tabButton('account').dispatchEvent(other)
    expect(other.defaultPrevented).toBe(false)
    tabButton('accessibility').click()
    await flushPromises()
    expect(selectedTab()).toBe('accessibility-tab')
    expect(active()?.id).toBe('more')
  })

  it('follows a new initial tab without moving focus', async () => {
    const wrapper = open()
    await flushPromises()
    await wrapper.setProps({ initialTab: 'guide' })
    await flushPromises()
    expect(selectedTab()).toBe('guide-tab')
    expect(active()?.id).toBe('account-tab')
  })
})

describe('focus candidates inside a tab', () => {
  it.each([
    ['a closed disclosure: its summary, not its contents', '<details><summary id="s">S</summary><button id="b">B</button></details>', ['s']],
    ['an open disclosure: both', '<details open><summary id="s">S</summary><button id="b">B</button></details>', ['s', 'b']],
    ['hidden, aria-hidden and inert ancestors', '<div hidden><button>H</button></div><div aria-hidden="true"><button>A</button></div><div inert><button>I</button></div><button id="ok">OK</button>', ['ok']],
    ['controls taken out of reach', '<button disabled>D</button><button tabindex="-1">T</button><input type="hidden"><button aria-hidden="true">X</button><button id="ok">OK</button>', ['ok']],
    ['switches and tabindex 0', '<div role="switch" id="sw" tabindex="0">S</div><span tabindex="0" id="t0">T</span><span tabindex="1">one</span>', ['sw', 't0']],
    ['fields and links', '<a>no href</a><a href="#x" id="l">L</a><select id="sel"></select><textarea id="ta"></textarea>', ['l', 'sel', 'ta']],
  ])('%s', (_name, html, expected) => {
    const panel = document.createElement('div')
    panel.innerHTML = html
    document.body.append(panel)
    expect(panelFocusCandidates(panel).map((element) => element.id)).toEqual(expected)
  })

  it('a panel with nothing to land on takes focus itself', () => {
    const panel = document.createElement('div')
    panel.innerHTML = '<p>Only text</p><button disabled>Off</button>'
    document.body.append(panel)
    focusIntoPanel(panel)
    expect(active()).toBe(panel)
    expect(panel.getAttribute('tabindex')).toBe('-1')
  })
})

describe('opening and closing', () => {
  it('traps and isolates at once, loading the account meanwhile, and gives focus back when it closes', async () => {
    const opener = document.createElement('button')
    opener.textContent = 'Settings'
    document.body.append(opener)
    opener.focus()
    const store = useEmailStore()
    vi.spyOn(credentials, 'getMailToken').mockReturnValue('mail-token')
    let signedIn: () => void = () => {}
    const sso = vi.spyOn(store, 'loginCorvellaAccountWithSso').mockImplementation(
      () => new Promise((resolve) => (signedIn = () => resolve(null as never))),
    )
    const wrapper = open()
    await flushPromises()

    // The sign-in is still running: the panel is modal and says it is loading.
    // Nobody asked for this sign-in: it says nothing, whatever comes of it.
    expect(sso).toHaveBeenCalledExactlyOnceWith({ quiet: true })
    expect(opener.closest('[inert]')).not.toBeNull()
    expect(active()?.id).toBe('account-tab')
    expect(document.querySelector('.account-stub')!.getAttribute('data-loading')).toBe('true')
    expect(announce).toHaveBeenCalledWith('Settings opened.', 'polite')
    expect(loadCurrentVersion).toHaveBeenCalled()
    signedIn()
    await flushPromises()
    expect(document.querySelector('.account-stub')!.getAttribute('data-loading')).toBe('false')

    // Tab from the last control wraps to the first: focus stays inside.
    const dialog = document.querySelector<HTMLElement>('.settings-dialog')!
    const backToTop = [...dialog.querySelectorAll<HTMLElement>('#account-panel button')].at(-1)!
    backToTop.focus()
    const tab = new KeyboardEvent('keydown', { key: 'Tab', bubbles: true, cancelable: true })
    backToTop.dispatchEvent(tab)
    expect(tab.defaultPrevented).toBe(true)
    expect(dialog.contains(active())).toBe(true)

    wrapper.unmount()
    expect(opener.closest('[inert]')).toBeNull()
    expect(active()).toBe(opener)
  })

  it('moves focus onto its tab while the page behind is still there, and names each tab\'s place', async () => {
    const opener = document.createElement('button')
    document.body.append(opener)
    opener.focus()
    // A screen reader whose focus is hidden away before it moves takes the new focus silently.
    const openerHiddenAtFocus: boolean[] = []
    const record = () => openerHiddenAtFocus.push(opener.closest('[inert], [aria-hidden="true"]') !== null)
    document.addEventListener('focusin', record)
    open({ initialTab: 'appearance' })
    await flushPromises()
    document.removeEventListener('focusin', record)
    expect(active()?.id).toBe('appearance-tab')
    expect(openerHiddenAtFocus[0]).toBe(false)
    expect(opener.closest('[inert]')).not.toBeNull()
    const places = [...document.querySelectorAll('.settings-tabs [role="tab"]')].map((tab) => [
      tab.textContent?.trim(),
      document.getElementById(tab.getAttribute('aria-describedby') ?? '')?.textContent,
    ])
    expect(places).toEqual([
      ['👤Account', '1 of 5'], ['♿Accessibility', '2 of 5'], ['🎨Appearance', '3 of 5'], ['🎧Support', '4 of 5'], ['🧭Guide', '5 of 5'],
    ])
  })

  it('Escape from a field, the close button and the overlay: close is sent once, after the closing movement', async () => {
    // A movement that ends when the test says so, to press again while it runs.
    const endings: (() => void)[] = []
    HTMLElement.prototype.animate = function () {
      let end: () => void = () => {}
      const finished = new Promise<void>((resolve) => (end = resolve))
      endings.push(() => end())
      return { finished, cancel: () => {} } as unknown as Animation
    }
    try {
      const wrapper = open()
      await flushPromises()
      endings.splice(0).forEach((end) => end())
      const field = document.getElementById('account-field')!
      const escape = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true })
      field.dispatchEvent(escape)
      expect(escape.defaultPrevented).toBe(true)
      field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))
      document.querySelector<HTMLElement>('.close-btn')!.click()
      document.querySelector<HTMLElement>('.settings-overlay')!.click()
      await flushPromises()
      expect(wrapper.emitted('close')).toBeUndefined()
      // One closing movement of two elements.
      expect(endings).toHaveLength(2)
      endings.forEach((end) => end())
      await flushPromises()
      expect(wrapper.emitted('close')).toHaveLength(1)
    } finally {
      delete (HTMLElement.prototype as Partial<HTMLElement>).animate
    }
  })

  it('isolates every other child of the body, also one added later unless flagged, and puts each back exactly', async () => {
    document.body.innerHTML = `
      <div id="shown" aria-hidden="false"></div>
      <div id="plain"></div>
      <div id="already" aria-hidden="true" inert></div>
      <div id="allowed" data-allow-with-settings-modal="true"></div>
      <div id="other-modal" data-allow-with-compose-modal="true"></div>`
    document.body.style.overflow = 'scroll'
    const wrapper = open()
    await flushPromises()
    const late = document.createElement('div')
    const lateAllowed = document.createElement('div')
    lateAllowed.setAttribute('data-allow-with-settings-modal', 'true')
    document.body.append(late, lateAllowed)
    await flushPromises()

    const state = (element: Element) => [element.getAttribute('aria-hidden'), element.hasAttribute('inert')]
    const byId = (id: string) => document.getElementById(id)!
    for (const element of [byId('shown'), byId('plain'), byId('already'), byId('other-modal'), late]) {
      expect(state(element)).toEqual(['true', true])
    }
    for (const element of [byId('allowed'), lateAllowed]) expect(state(element)).toEqual([null, false])
    expect(document.querySelector('.settings-modal-root')!.hasAttribute('inert')).toBe(false)
    expect(document.body.style.overflow).toBe('hidden')

    wrapper.unmount()
    expect(state(byId('shown'))).toEqual(['false', false])
    expect(state(byId('plain'))).toEqual([null, false])
    expect(state(byId('already'))).toEqual(['true', true])
    expect(state(late)).toEqual([null, false])
    expect(document.body.style.overflow).toBe('scroll')
  })

  it('reads help lines as one piece, also ones drawn later, and keeps a status line live', async () => {
    open()
    await flushPromises()
    const help = document.querySelector('.account-stub .setting-help')!
    expect(help.getAttribute('role')).toBe('text')
    expect(help.getAttribute('aria-live')).toBe('polite')
    expect(document.querySelector('.tab-icon')!.getAttribute('aria-hidden')).toBe('true')
    const knob = document.createElement('span')
    knob.className = 'toggle-knob'
    document.querySelector('.account-stub')!.append(knob)
    await vi.waitFor(() => expect(knob.getAttribute('role')).toBe('presentation'))
    expect([knob.getAttribute('aria-hidden'), knob.getAttribute('tabindex'), knob.hasAttribute('inert')]).toEqual(['true', '-1', true])
  })

  it.each([
    [true, 'auto'],
    [false, 'smooth'],
  ])('Back to top with reduce motion %s scrolls %s and focuses the panel', async (reduce, behavior) => {
    open({ initialTab: 'support' })
    await flushPromises()
    let settings: ReturnType<typeof useAccessibilitySettings>['settings'] | null = null
    mount(defineComponent({ setup: () => ((settings = useAccessibilitySettings().settings), () => null) }))
    settings!.reduceMotion = reduce
    const content = document.querySelector<HTMLElement>('.settings-content')!
    const scrollTo = vi.fn()
    content.scrollTo = scrollTo as unknown as HTMLElement['scrollTo']
    const button = [...document.querySelectorAll<HTMLElement>('#support-panel button')].find((b) => b.textContent?.includes('Back to top'))!
    button.click()
    await nextTick()
    expect(scrollTo).toHaveBeenCalledWith({ top: 0, behavior })
    expect(active()?.id).toBe('support-panel')
  })
})

describe('settings panel as drawn', () => {
  it('has no axe violations on the Account tab with its forms open', async () => {
    const store = useEmailStore()
    store.accounts = [inbox(1), inbox(2)]
    store.activeAccountId = store.accounts[0]!.id
    store.isAuthenticated = true
    open({}, { realTabs: true })
    await flushPromises()
    document.querySelector<HTMLElement>('.corvella-account-summary')!.click()
    await flushPromises()
    expect(await axeViolations(document.querySelector('.settings-modal-root')!)).toEqual([])
  }, 30_000)
})
