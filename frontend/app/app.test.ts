import { enableAutoUnmount, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import App from './app.vue'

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

// A failing test must not leave its DOM behind for the next one to trip over.
enableAutoUnmount(afterEach)
beforeEach(() => setActivePinia(createPinia()))

describe('app root', () => {
  it('renders the main landmark with its heading under the marked root', () => {
    const wrapper = mount(App, { attachTo: document.body })
    const root = document.querySelector('[data-corvella-root="true"]')
    expect(root).toBe(wrapper.element)

    const main = root!.querySelector('main#main-content')
    expect(main).not.toBeNull()
    const headings = main!.querySelectorAll('h1')
    expect(headings).toHaveLength(1)
    expect(headings[0]!.textContent?.trim()).toBe('Corvella')
  })

  it.each([
    ['sr-announcements-polite', 'polite'],
    ['sr-announcements-assertive', 'assertive'],
  ])('has an empty, readable %s live region from the first render', (id, politeness) => {
    mount(App, { attachTo: document.body })
    const regions = document.querySelectorAll(`#${id}`)
    expect(regions).toHaveLength(1)
    const region = regions[0] as HTMLElement

    expect(region.getAttribute('aria-live')).toBe(politeness)
    expect(region.getAttribute('aria-atomic')).toBe('true')
    expect(region.textContent).toBe('')
    // Any of these would stop a screen reader from hearing the region.
    expect(region.hidden).toBe(false)
    expect(region.getAttribute('aria-hidden')).toBeNull()
    expect(region.closest('[aria-hidden="true"], [hidden], [inert]')).toBeNull()
    expect(region.classList.contains('visually-hidden')).toBe(true)
  })
})

describe('app root settings', () => {
  it('applies the stored settings to the document root on mount', async () => {
    localStorage.setItem('accessibility-settings', JSON.stringify({ schemaVersion: 3, appearanceMode: 'warm', highContrast: true }))
    // The settings start once per page; a fresh module graph stands for a fresh page.
    vi.resetModules()
    const { default: FreshApp } = await import('./app.vue')
    mount(FreshApp, { attachTo: document.body })
    const root = document.documentElement
    expect(root.classList.contains('warm-mode')).toBe(true)
    expect(root.classList.contains('high-contrast-mode')).toBe(true)
    expect(root.style.getPropertyValue('--accent-color')).toBe('#c2410c')
    localStorage.clear()
  })
})

describe('app root start-up', () => {
  it('shows the sign-in view at once when the shell holds no credentials', async () => {
    const wrapper = mount(App, { attachTo: document.body })
    await vi.waitFor(() => expect(wrapper.attributes('data-startup-view')).toBe('sign-in'))
  })
})
