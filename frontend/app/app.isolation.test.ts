// @vitest-environment jsdom
// The root view with the real dialog host and announcer: what a dialog hides
// must never take the live regions with it.
import { enableAutoUnmount, flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { announceToScreenReader } from '~/accessibility/announcer'
import { openDialog, resetDialogService } from '~/accessibility/dialogService'
import { getFocusableElements } from '~/accessibility/focus'
import { useEmailStore } from '~/mail/emailStore'
import GeneralSettings from '~/settings/GeneralSettings.vue'
import App from './app.vue'

vi.mock('~/startup/desktopBridge', async (importOriginal) => {
  const real = await importOriginal<typeof import('~/startup/desktopBridge')>()
  return {
    ...real,
    isDesktopRuntime: () => false,
    invokeCommand: (command: string, args?: Record<string, unknown>) =>
      command === 'get_startup_hint' ? Promise.resolve({ ready: true, hasCredentials: false }) : real.invokeCommand(command, args),
  }
})
vi.mock('~/startup/sidecarConnection', async (importOriginal) => ({
  ...(await importOriginal<typeof import('~/startup/sidecarConnection')>()),
  ensureSidecarIsRunning: async () => undefined,
  isSidecarVerified: () => false,
}))

const originalRects = Element.prototype.getClientRects
beforeEach(() => {
  Element.prototype.getClientRects = () => [new DOMRect(0, 0, 10, 10)] as unknown as DOMRectList
  setActivePinia(createPinia())
})
afterEach(() => {
  resetDialogService()
  Element.prototype.getClientRects = originalRects
  document.body.innerHTML = ''
})
enableAutoUnmount(afterEach)

const HIDDEN = '[inert], [aria-hidden="true"], [hidden]'
const regionText = (politeness: string) => document.getElementById(`sr-announcements-${politeness}`)?.textContent ?? ''

describe('live regions beside an isolated page', () => {
  it('a dialog opened while a status is announced: the page goes inert, both texts are heard', async () => {
    const wrapper = mount(App, { attachTo: document.body })
    await vi.waitFor(() => expect(wrapper.attributes('data-startup-view')).toBe('sign-in'))
    // The sign-in screen loads on first use and greets the user when it comes.
    await vi.waitFor(() => expect(document.getElementById('login-title')).not.toBeNull(), { timeout: 30_000 })

    announceToScreenReader('Mailbox updated')
    void openDialog({ title: 'Move message' })
    await flushPromises()

    const page = document.querySelector('[data-corvella-root]')!
    expect(page.hasAttribute('inert')).toBe(true)
    for (const politeness of ['polite', 'assertive']) {
      const region = document.getElementById(`sr-announcements-${politeness}`)
      expect(region, politeness).not.toBeNull()
      expect(page.contains(region), politeness).toBe(false)
      expect(region!.closest(HIDDEN), politeness).toBeNull()
    }
    await vi.waitFor(() => {
      expect(regionText('polite')).toBe('Mailbox updated')
      expect(regionText('assertive')).toBe('Move message opened.')
    })
  })
})

describe('the add-inbox view over the settings panel', () => {
  it('opened from inside the panel, it stays reachable, above the panel, with the page still isolated', async () => {
    // The sign-in view's search for a back end goes on writing to the console after
    // the last test of the file; nothing here reads it.
    for (const level of ['log', 'info', 'warn', 'error', 'debug'] as const) vi.spyOn(console, level).mockImplementation(() => {})
    const wrapper = mount(App, { attachTo: document.body })
    await vi.waitFor(() => expect(wrapper.attributes('data-startup-view')).toBe('sign-in'))
    mount(GeneralSettings, { attachTo: document.body })
    await flushPromises()
    const panel = document.querySelector('.settings-modal-root')!

    useEmailStore().startAddInboxFlow({ initialProviderId: 'apple_mail' })
    await vi.waitFor(() => expect(document.querySelector('.overlay-shell .email-login')).not.toBeNull(), { timeout: 30_000 })
    const overlay = document.querySelector<HTMLElement>('.overlay-shell')!
    expect(overlay.parentElement).toBe(document.body)
    expect(overlay.closest(HIDDEN)).toBeNull()
    expect(document.querySelector('[data-corvella-root]')!.closest(HIDDEN)).not.toBeNull()
    expect(panel.closest(HIDDEN)).toBeNull()

    // The panel's trap keeps to the panel: Tab inside the view is the view's own.
    const controls = getFocusableElements(overlay)
    expect(controls.length).toBeGreaterThan(0)
    const last = controls.at(-1)!
    last.focus()
    const tab = new KeyboardEvent('keydown', { key: 'Tab', bubbles: true, cancelable: true })
    last.dispatchEvent(tab)
    expect(overlay.contains(document.activeElement)).toBe(true)
  }, 40_000)
})
