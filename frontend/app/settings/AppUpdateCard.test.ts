// @vitest-environment jsdom
import { flushPromises, mount } from '@vue/test-utils'
import axe from 'axe-core'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { DownloadEvent } from '~/platform/updater'

const announce = vi.fn()
vi.mock('~/accessibility/announcer', () => ({ announceToScreenReader: (...args: unknown[]) => announce(...args) }))
const showStatus = vi.fn()
vi.mock('~/mail/emailStore', () => ({ useEmailStore: () => ({ showStatus }) }))
const getVersion = vi.fn(async () => '0.1.3')
vi.mock('~/platform/app', () => ({ getVersion: () => getVersion() }))
const check = vi.fn()
vi.mock('~/platform/updater', () => ({ check: () => check() }))
const invokeCommand = vi.fn(async () => 'Restart requested')
vi.mock('~/startup/desktopBridge', () => ({ invokeCommand: (...args: unknown[]) => invokeCommand(...(args as [])) }))

let send: (event: DownloadEvent) => void = () => undefined
let finish: () => void = () => undefined
let fail: (error: unknown) => void = () => undefined
const update = {
  version: '0.2.0',
  date: '2026-03-05T10:00:00Z',
  body: 'Calmer reading view.',
  close: async () => undefined,
  downloadAndInstall: (onEvent: (event: DownloadEvent) => void) =>
    new Promise<void>((resolve, reject) => {
      send = onEvent
      finish = resolve
      fail = reject
    }),
}

// The updater is one record for the page: each test starts from a fresh module.
async function render() {
  vi.resetModules()
  const { default: AppUpdateCard } = await import('./AppUpdateCard.vue')
  const { useAppUpdater } = await import('./appUpdater')
  const wrapper = mount(AppUpdateCard, { attachTo: document.body })
  return { wrapper, updater: useAppUpdater() }
}

const button = (wrapper: Awaited<ReturnType<typeof render>>['wrapper'], text: string) =>
  wrapper.findAll('button').find((b) => b.text() === text)

async function noViolations(element: Element) {
  const result = await axe.run(element as HTMLElement, { rules: { 'color-contrast': { enabled: false } } })
  expect(result.violations.map((violation) => violation.id)).toEqual([])
}

beforeEach(() => {
  check.mockReset()
  showStatus.mockReset()
  announce.mockReset()
})
afterEach(() => {
  document.body.innerHTML = ''
})

describe('app update card', () => {
  it('checks, downloads with a progress bar, and offers the restart', async () => {
    check.mockResolvedValue(update)
    const { wrapper, updater } = await render()
    await updater.loadCurrentVersion()
    await flushPromises()
    expect(wrapper.find('#updates-section-title').text()).toBe('App Updates')
    expect(wrapper.find('[aria-label="Current app version"]').text()).toBe('Version 0.1.3')
    expect(wrapper.find('[role="status"]').text()).toBe('You can check for updates here anytime.')
    expect(button(wrapper, 'Update now')).toBeUndefined()

    await button(wrapper, 'Check now')!.trigger('click')
    await flushPromises()
    expect(showStatus).toHaveBeenLastCalledWith('A new version of Corvella is ready.', 'info')
    expect(wrapper.find('[role="status"]').classes()).toContain('is-positive')
    expect(wrapper.find('.app-update-meta').text()).toBe('New version: 0.2.0 · Added March 5, 2026')
    expect(wrapper.find('.app-update-notes').text()).toBe('Calmer reading view.')
    await noViolations(wrapper.element)

    await button(wrapper, 'Update now')!.trigger('click')
    await flushPromises()
    send({ event: 'Started', data: { contentLength: 2048 } })
    send({ event: 'Progress', data: { chunkLength: 1024 } })
    await flushPromises()
    const bar = wrapper.find('[role="progressbar"]')
    expect(bar.attributes()).toMatchObject({ 'aria-label': 'Update download progress', 'aria-valuenow': '50' })
    expect((bar.find('.app-update-progress-fill').element as HTMLElement).style.width).toBe('50%')
    expect(wrapper.text()).toContain('50% downloaded')
    expect(button(wrapper, 'Updating...')!.attributes('disabled')).toBeDefined()
    expect(button(wrapper, 'Check now')!.attributes('disabled')).toBeDefined()
    await noViolations(wrapper.element)

    finish()
    await flushPromises()
    expect(showStatus).toHaveBeenLastCalledWith('Your update is ready. Restart Corvella when you are ready.', 'info')
    await button(wrapper, 'Restart now')!.trigger('click')
    await flushPromises()
    expect(announce).toHaveBeenCalledWith('Restarting Corvella.', 'polite')
    expect(invokeCommand).toHaveBeenCalledWith('restart_app')
  }, 30_000)

  // A keyboard user who pressed Update now is left on the button that takes its place.
  it.each([
    ['a finished update', false, () => finish(), 'Restart now'],
    ['a failed update', false, () => fail('the download was cut short'), 'Check now'],
    ['focus moved elsewhere meanwhile', true, () => finish(), 'Elsewhere'],
  ])('focus after %s', async (_case, movedOn, end, expected) => {
    check.mockResolvedValue(update)
    const { wrapper } = await render()
    await button(wrapper, 'Check now')!.trigger('click')
    await flushPromises()
    const press = button(wrapper, 'Update now')!
    ;(press.element as HTMLElement).focus()
    await press.trigger('click')
    await flushPromises()
    if (movedOn) document.body.appendChild(Object.assign(document.createElement('button'), { textContent: 'Elsewhere' })).focus()
    end()
    await flushPromises()
    expect(document.activeElement?.textContent?.trim()).toBe(expected)
  })

  // The web view lets focus fall to the page as a focused button is disabled; jsdom does not,
  // so the test lets it fall.
  it('focus dropped while Check now is busy comes back to it', async () => {
    let answer: (value: unknown) => void = () => undefined
    check.mockReturnValue(new Promise((resolve) => (answer = resolve)))
    const { wrapper } = await render()
    const press = button(wrapper, 'Check now')!
    ;(press.element as HTMLElement).focus()
    await press.trigger('click')
    await flushPromises()
    expect(button(wrapper, 'Checking...')!.attributes('disabled')).toBeDefined()
    const fall = document.body.appendChild(document.createElement('button'))
    fall.focus()
    fall.remove()
    expect(document.activeElement).toBe(document.body)
    answer(update)
    await flushPromises()
    expect(document.activeElement?.textContent?.trim()).toBe('Check now')
  })

  it('a failed check shows the friendly text as an error, and no new version', async () => {
    check.mockRejectedValue('the updater is not configured with an update address')
    const { wrapper } = await render()
    await button(wrapper, 'Check now')!.trigger('click')
    await flushPromises()
    expect(showStatus).toHaveBeenLastCalledWith('This version of Corvella cannot update itself yet.', 'error')
    expect(wrapper.find('[role="status"]').classes()).toContain('is-error')
    expect(wrapper.find('.app-update-meta').exists()).toBe(false)
  })

  it('when the installed version cannot be read, says so and leaves the status alone', async () => {
    getVersion.mockRejectedValueOnce('no package information')
    const { wrapper } = await render()
    await button(wrapper, 'Check now')!.trigger('click')
    await flushPromises()
    expect(check).not.toHaveBeenCalled()
    expect(showStatus).toHaveBeenLastCalledWith('no package information', 'error')
    expect(wrapper.find('[role="status"]').text()).toBe('You can check for updates here anytime.')
  })
})
