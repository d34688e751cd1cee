import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import EmailComposer from '~/composer/EmailComposer.vue'
import { useEmailStore } from '~/mail/emailStore'
import EmailSidebar from './EmailSidebar.vue'

vi.mock('~/accessibility/announcer', () => ({ announceToScreenReader: vi.fn() }))

beforeEach(() => setActivePinia(createPinia()))

describe('folder list and composer placeholders', () => {
  it('lists the standard folders, marks the current one and opens the chosen one', async () => {
    const store = useEmailStore()
    store.currentFolder = 'sent'
    const open = vi.spyOn(store, 'openFolder').mockResolvedValue(null)
    const wrapper = mount(EmailSidebar)
    const buttons = wrapper.findAll('button')
    expect(buttons.map((b) => b.text())).toEqual(['Inbox', 'Starred', 'Sent', 'Drafts', 'Unread', 'Spam', 'Archive', 'Trash'])
    expect(buttons.map((b) => b.attributes('aria-label') ?? '')).toEqual(['', '', 'Sent, current folder', '', '', '', '', ''])
    expect(buttons.map((b) => b.attributes('aria-current') ?? '')).toEqual(['', '', 'page', '', '', '', '', ''])

    await buttons[6]!.trigger('click')
    expect(open).toHaveBeenCalledWith('archive')
  })

  // The desktop's reader keeps the first name it read of an element: a button
  // whose name changes is a new one, and focus stays on its folder.
  it('draws the buttons whose name changes anew and keeps focus on the folder', async () => {
    const store = useEmailStore()
    store.currentFolder = 'inbox'
    const wrapper = mount(EmailSidebar, { attachTo: document.body })
    const archive = wrapper.get('[data-folder="archive"]').element as HTMLElement
    const starred = wrapper.get('[data-folder="starred"]').element
    archive.focus()
    store.currentFolder = 'archive'
    await nextTick()
    const current = wrapper.get('[data-folder="archive"]').element
    expect(current).not.toBe(archive)
    expect(document.activeElement).toBe(current)
    expect(current.getAttribute('aria-label')).toBe('Archive, current folder')
    expect(wrapper.get('[data-folder="inbox"]').attributes('aria-label')).toBeUndefined()
    expect(wrapper.get('[data-folder="starred"]').element).toBe(starred)
    wrapper.unmount()
  })

  it('closes the composer through the store', async () => {
    const store = useEmailStore()
    store.startComposing()
    const wrapper = mount(EmailComposer)
    expect(wrapper.get('section').attributes('aria-labelledby')).toBe('composer-title')
    expect(wrapper.get('#composer-title').text()).toBe('New message')
    await wrapper.get('button').trigger('click')
    expect(store.isComposing).toBe(false)
  })
})
