// @vitest-environment jsdom
import { mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, ref } from 'vue'
import { announceInLiveRegions, announceToScreenReader } from '~/accessibility/announcer'
import { MERGED_SENT_CONTACTS_KEY } from '~/mail/composeContacts'
import { configureEmailStoreDeps, useEmailStore } from '~/mail/emailStore'
import { emptyInboxRegistry } from '~/mail/inboxRegistry'
import RecipientAddressField from './RecipientAddressField.vue'

vi.mock('~/accessibility/announcer', () => ({ announceToScreenReader: vi.fn(), announceInLiveRegions: vi.fn() }))
const announced = vi.mocked(announceToScreenReader)
// Texts the desktop's screen reader reads from the element itself: live regions only.
const regionsOnly = vi.mocked(announceInLiveRegions)

const CONTACTS = [
  { email: 'ann@example.org', displayName: 'Ann Lee' },
  { email: 'anna@example.org', displayName: '' },
  { email: 'bo@example.org', displayName: 'Bo' },
]

// The field bound to a model, as the composer uses it, with a page key handler
// that records what reaches it.
let pageKeys: string[]
let wrapper: VueWrapper
let model: ReturnType<typeof ref<string>>

function mountField(initial = '') {
  model = ref(initial)
  const Host = defineComponent(() => () =>
    h(RecipientAddressField, {
      modelValue: model.value!,
      'onUpdate:modelValue': (value: string) => (model.value = value),
      inputId: 'compose-to',
      ariaLabel: 'To recipients',
      error: initial === 'bad' ? 'Invalid email address: bad' : '',
      errorId: 'error-to',
    }),
  )
  wrapper = mount(Host, { attachTo: document.body })
  return wrapper.get<HTMLInputElement>('#compose-to')
}

async function type(input: ReturnType<typeof mountField>, text: string, cursor = text.length) {
  input.element.focus()
  input.element.value = text
  input.element.setSelectionRange(cursor, cursor)
  await input.trigger('input')
  vi.advanceTimersByTime(100)
  await wrapper.vm.$nextTick()
}

const key = (input: ReturnType<typeof mountField>, name: string) => input.trigger('keydown', { key: name })
const options = () => [...document.querySelectorAll('[role="option"]')]
const list = () => document.getElementById('compose-to-listbox')

beforeEach(async () => {
  vi.useFakeTimers()
  localStorage.setItem(MERGED_SENT_CONTACTS_KEY, JSON.stringify(CONTACTS))
  configureEmailStoreDeps({
    api: (async () => ({})) as never,
    registry: { load: async () => emptyInboxRegistry(), save: async () => {}, clear: async () => {} },
    auth: { getMailToken: () => null, setMailToken: () => {}, setMailProvider: () => {}, getMailProvider: () => 'gmail', clearMailAuth: () => {} },
    storage: null,
  })
  setActivePinia(createPinia())
  // The list loads on first use.
  const store = useEmailStore()
  store.searchSentContactsForCompose('warm up')
  await vi.waitFor(() => expect(store.mergedSentContacts).toHaveLength(3))
  pageKeys = []
  document.addEventListener('keydown', recordKey)
  announced.mockClear()
  regionsOnly.mockClear()
})

function recordKey(event: KeyboardEvent) {
  pageKeys.push(event.key)
}

afterEach(() => {
  wrapper?.unmount()
  document.removeEventListener('keydown', recordKey)
  vi.useRealTimers()
  localStorage.clear()
  configureEmailStoreDeps(null)
  document.body.innerHTML = ''
})

describe('the recipient combobox', () => {
  it('searches only the entry under the cursor and says how many people match', async () => {
    const input = mountField()
    await type(input, 'bo@example.org, an')
    expect(options().map((option) => [...option.children].map((part) => part.textContent).join(' '))).toEqual([
      'Ann Lee ann@example.org',
      'anna@example.org anna@example.org',
    ])
    expect(input.attributes('aria-expanded')).toBe('true')
    expect(input.attributes('aria-controls')).toBe('compose-to-listbox')
    expect(list()!.getAttribute('aria-label')).toBe('To recipients suggestions')
    expect(list()!.getAttribute('data-allow-with-compose-modal')).toBe('true')
    expect(list()!.parentElement).toBe(document.body)
    expect(document.getElementById('compose-to-recipient-status')!.textContent!.trim()).toBe('2 contact suggestions')
    await type(input, 'bo')
    expect(document.getElementById('compose-to-recipient-status')!.textContent!.trim()).toBe('1 contact suggestion')
    await type(input, 'bo@example.org, ')
    expect(list()).toBeNull()
    expect(input.attributes('aria-expanded')).toBe('false')
  })

  it('arrow keys move the active option without leaving the field, each heard once; Enter inserts with the cursor after it', async () => {
    const input = mountField()
    await type(input, 'an, bo@example.org', 2)
    await key(input, 'ArrowUp')
    expect(input.attributes('aria-activedescendant')).toBeUndefined()
    expect(announced).not.toHaveBeenCalled()
    await key(input, 'ArrowDown')
    await key(input, 'ArrowDown')
    await key(input, 'ArrowDown')
    expect(input.attributes('aria-activedescendant')).toBe('compose-to-opt-1')
    expect(options().map((option) => option.getAttribute('aria-selected'))).toEqual(['false', 'true'])
    await key(input, 'ArrowUp')
    expect(input.attributes('aria-activedescendant')).toBe('compose-to-opt-0')
    // The active option is read by the screen reader itself: no second, native notification.
    expect(regionsOnly.mock.calls.map((call) => call[0])).toEqual(['Ann Lee', 'anna@example.org', 'anna@example.org', 'Ann Lee'])
    expect(announced).not.toHaveBeenCalled()
    expect(document.activeElement).toBe(input.element)
    await key(input, 'Enter')
    await wrapper.vm.$nextTick()
    expect(model.value).toBe('ann@example.org, bo@example.org')
    expect(input.element.selectionStart).toBe('ann@example.org'.length)
    expect(announced).toHaveBeenLastCalledWith('Inserted ann@example.org', 'polite')
    expect(list()).toBeNull()
    expect(pageKeys).toEqual([])
  })

  it('the list stays closed after an insertion until the user types again, and never opens under a field left', async () => {
    const input = mountField()
    await type(input, 'an')
    await key(input, 'ArrowDown')
    await key(input, 'Enter')
    vi.advanceTimersByTime(300)
    await wrapper.vm.$nextTick()
    expect(model.value).toBe('ann@example.org')
    expect([list(), input.attributes('aria-expanded')]).toEqual([null, 'false'])
    await type(input, 'ann@example.org, b')
    expect(options()).toHaveLength(1)

    // A change made while the focus is elsewhere opens nothing.
    await type(input, 'an')
    input.element.blur()
    vi.advanceTimersByTime(300)
    await wrapper.vm.$nextTick()
    expect(list()).toBeNull()
    model.value = 'anna'
    await wrapper.vm.$nextTick()
    vi.advanceTimersByTime(300)
    await wrapper.vm.$nextTick()
    expect(list()).toBeNull()
  })

  it('Enter with no active option and Escape once the list is closed reach the page; Escape in an open list does not', async () => {
    const input = mountField()
    await type(input, 'an')
    await key(input, 'Enter')
    expect(pageKeys).toEqual(['Enter'])
    expect(list()).not.toBeNull()
    await key(input, 'Escape')
    expect(list()).toBeNull()
    expect(pageKeys).toEqual(['Enter'])
    await key(input, 'Escape')
    expect(pageKeys).toEqual(['Enter', 'Escape'])
  })

  it('an error makes the field invalid and describes it', () => {
    const input = mountField('bad')
    expect(input.attributes('aria-invalid')).toBe('true')
    expect(input.attributes('aria-describedby')).toBe('compose-to-recipient-help error-to')
    expect(wrapper.get('#error-to').attributes('role')).toBe('alert')
  })

  it('the list sits under the field and follows it when a container scrolls', async () => {
    const input = mountField()
    let top = 100
    input.element.getBoundingClientRect = () => new DOMRect(20.4, top, 300, 30)
    await type(input, 'an')
    expect(list()!.style.cssText).toContain('left: 20px; top: 134px; width: 300px')
    top = 50
    document.body.dispatchEvent(new Event('scroll'))
    await wrapper.vm.$nextTick()
    expect(list()!.style.top).toBe('84px')
  })

  it('a list drawn again keeps the active option by its address, and Enter still takes it', async () => {
    const input = mountField()
    await type(input, 'an')
    await key(input, 'ArrowDown')
    await key(input, 'ArrowDown')
    expect(input.attributes('aria-activedescendant')).toBe('compose-to-opt-1')
    const store = useEmailStore()
    const search = vi.spyOn(store, 'searchSentContactsForCompose')
    // A redraw with the same people, then with them in another order, then without the active one.
    const redraw = async (entries: { email: string; displayName: string }[] | null) => {
      if (entries) search.mockReturnValue(entries)
      await input.trigger('focus')
      vi.advanceTimersByTime(100)
      await wrapper.vm.$nextTick()
    }
    await redraw(null)
    expect(input.attributes('aria-activedescendant')).toBe('compose-to-opt-1')
    await redraw([CONTACTS[1]!, CONTACTS[0]!])
    expect(input.attributes('aria-activedescendant')).toBe('compose-to-opt-0')
    expect(options().map((option) => option.getAttribute('aria-selected'))).toEqual(['true', 'false'])
    await key(input, 'Enter')
    await wrapper.vm.$nextTick()
    expect(model.value).toBe('anna@example.org')

    await type(input, 'an')
    await key(input, 'ArrowDown')
    await key(input, 'ArrowDown')
    expect(options()[1]!.textContent).toContain('ann@example.org')
    await redraw([CONTACTS[1]!])
    expect(input.attributes('aria-activedescendant')).toBeUndefined()
    await key(input, 'Enter')
    expect(model.value).toBe('an')
    // Typing starts the list again with no option active.
    await redraw([CONTACTS[0]!, CONTACTS[1]!])
    await key(input, 'ArrowDown')
    await type(input, 'ann')
    expect(input.attributes('aria-activedescendant')).toBeUndefined()
  })
})
