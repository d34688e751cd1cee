import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createMailboxViewPreferences, VIEW_PREFERENCES_STORAGE_KEY } from './viewPreferences'

function setup(stored?: unknown) {
  if (stored !== undefined) {
    localStorage.setItem(VIEW_PREFERENCES_STORAGE_KEY, typeof stored === 'string' ? stored : JSON.stringify(stored))
  }
  const announce = vi.fn()
  const model = createMailboxViewPreferences({ announce })
  model.load()
  return { model, announce }
}

const stored = () => JSON.parse(localStorage.getItem(VIEW_PREFERENCES_STORAGE_KEY) ?? 'null')

beforeEach(() => localStorage.clear())
afterEach(() => vi.restoreAllMocks())

describe('loading', () => {
  it.each([
    ['nothing stored', undefined, { streamlinedMode: false, hideSidebarLabels: false, checkboxSize: 'small' }],
    ['valid values', { streamlinedMode: true, hideSidebarLabels: true, checkboxSize: 'large' }, { streamlinedMode: true, hideSidebarLabels: true, checkboxSize: 'large' }],
    ['values outside the allowed ones', { streamlinedMode: 'yes', hideSidebarLabels: 1, checkboxSize: 'huge' }, { streamlinedMode: false, hideSidebarLabels: false, checkboxSize: 'small' }],
    ['a list', [true], { streamlinedMode: false, hideSidebarLabels: false, checkboxSize: 'small' }],
    ['a partial record', { checkboxSize: 'large' }, { streamlinedMode: false, hideSidebarLabels: false, checkboxSize: 'large' }],
  ])('%s', (_name, record, expected) => {
    const { model } = setup(record)
    expect({ ...model.preferences }).toMatchObject(expected)
  })

  it('text that is not JSON keeps the defaults and warns', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    const { model } = setup('{oops')
    expect(model.preferences.checkboxSize).toBe('small')
    expect(warn).toHaveBeenCalledWith('Could not load mailbox view preferences:', expect.any(SyntaxError))
  })

  it('keeps an extra stored key and writes it back', () => {
    const { model } = setup({ futureKey: 42 })
    model.setHideSidebarLabels(true)
    expect(stored()).toEqual({ streamlinedMode: false, hideSidebarLabels: true, checkboxSize: 'small', futureKey: 42 })
  })
})

describe('changes', () => {
  it.each([
    ['setStreamlinedMode', true, 'streamlinedMode', true, 'Streamlined mode enabled. Corvella will prioritize Inbox, Compose, and Refresh.'],
    ['setStreamlinedMode', false, 'streamlinedMode', false, 'Streamlined mode disabled. The full mailbox interface is restored.'],
    ['setHideSidebarLabels', true, 'hideSidebarLabels', true, 'Sidebar labels section hidden. Main sidebar text remains visible.'],
    ['setHideSidebarLabels', false, 'hideSidebarLabels', false, 'Sidebar labels section shown again.'],
    ['setCheckboxSize', 'large', 'checkboxSize', 'large', 'Large inbox checkboxes enabled.'],
    ['setCheckboxSize', 'tiny', 'checkboxSize', 'small', 'Small inbox checkboxes enabled.'],
  ] as const)('%s(%j) stores %s = %j and says so', (operation, value, field, expected, text) => {
    const { model, announce } = setup()
    ;(model[operation] as (value: unknown) => void)(value)
    expect(stored()[field]).toBe(expected)
    expect(announce.mock.calls).toEqual([[text]])
  })

  it('revealing or hiding controls outside streamlined mode does nothing and says nothing', () => {
    const { model, announce } = setup()
    model.revealFullInterface()
    model.hideFullInterface()
    expect(model.showFullInterface.value).toBe(false)
    expect(announce).not.toHaveBeenCalled()
  })

  it('revealed controls are hidden again by turning streamlined mode on', () => {
    const { model, announce } = setup({ streamlinedMode: true })
    expect(model.isSimplifiedView.value).toBe(true)
    model.revealFullInterface()
    expect(model.isSimplifiedView.value).toBe(false)
    model.hideFullInterface()
    expect(model.isSimplifiedView.value).toBe(true)
    model.revealFullInterface()
    model.setStreamlinedMode(true)
    expect(model.isSimplifiedView.value).toBe(true)
    expect(announce.mock.calls.slice(0, 2)).toEqual([
      ['Full mailbox controls are now visible.'],
      ['Mailbox controls are hidden. Streamlined mode is active again.'],
    ])
  })
})
