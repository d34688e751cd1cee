import { enableAutoUnmount, mount } from '@vue/test-utils'
import { afterEach, describe, expect, it } from 'vitest'
import App from './app.vue'

// A failing test must not leave its DOM behind for the next one to trip over.
enableAutoUnmount(afterEach)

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
