import { enableAutoUnmount, flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { axeViolations } from '~/account/axeTestScan'
import { useEmailStore } from '~/mail/emailStore'
import EmailSidebar from '~/mailbox/EmailSidebar.vue'
import { resetDialogService, useDialogService } from './dialogService'
import * as screenModels from './screenTestModel'
import SidebarNavigationSettings from './SidebarNavigationSettings.vue'

vi.mock('./settingsModel', async (importOriginal) => ({
  ...(await importOriginal<typeof import('./settingsModel')>()),
  useAccessibilitySettings: () => screenModels.useTestAccessibilitySettings(),
}))
vi.mock('~/mailbox/viewPreferences', async (importOriginal) => ({
  ...(await importOriginal<typeof import('~/mailbox/viewPreferences')>()),
  useMailboxViewPreferences: () => screenModels.useTestViewPreferences(),
}))

let models: screenModels.ScreenModels

enableAutoUnmount(afterEach)

beforeEach(() => {
  setActivePinia(createPinia())
  models = screenModels.freshScreenModels()
})

afterEach(() => resetDialogService())

const mountScreen = () => mount(SidebarNavigationSettings, { attachTo: document.body })

const rows = (wrapper: VueWrapper) =>
  wrapper.findAll('[role="listitem"]').map((row) => row.get('.sidebar-folder-label').text())

const control = (wrapper: VueWrapper, name: string) => wrapper.get(`[data-sidebar-order-control="${name}"]`)

const focusedControl = () => document.activeElement?.getAttribute('data-sidebar-order-control')

describe('ordering the sidebar folders by keyboard', () => {
  it.each([
    // The second folder reaches the top: its "earlier" button is off, so focus takes the other one.
    ['sent', 'up', ['Sent', 'Starred', 'Drafts', 'Unread', 'Spam', 'Archive', 'Trash'], 'move-down:sent', 'Sent moved to position 1 in the sidebar order.'],
    ['trash', 'up', ['Starred', 'Sent', 'Drafts', 'Unread', 'Spam', 'Trash', 'Archive'], 'move-up:trash', 'Trash moved to position 6 in the sidebar order.'],
    ['spam', 'down', ['Starred', 'Sent', 'Drafts', 'Unread', 'Archive', 'Spam', 'Trash'], 'move-down:spam', 'Spam moved to position 6 in the sidebar order.'],
    ['archive', 'down', ['Starred', 'Sent', 'Drafts', 'Unread', 'Spam', 'Trash', 'Archive'], 'move-up:archive', 'Archive moved to position 7 in the sidebar order.'],
  ])('moving %s %s keeps focus on that folder', async (id, direction, order, focused, text) => {
    const wrapper = mountScreen()
    const button = control(wrapper, `move-${direction}:${id}`)
    ;(button.element as HTMLElement).focus()
    await button.trigger('click')
    await flushPromises()
    expect(rows(wrapper)).toEqual(order)
    expect(focusedControl()).toBe(focused)
    expect(models.announce).toHaveBeenCalledExactlyOnceWith(text)
    expect(screenModels.storedSettings().sidebarFolderOrder).toEqual(order.map((name) => name.toLowerCase()))
    const place = order.indexOf(id.charAt(0).toUpperCase() + id.slice(1))
    expect(wrapper.findAll('.sidebar-folder-position')[place]!.text()).toBe(`Position ${place + 1} of 7`)
  })

  it('offers no move past either end', () => {
    const wrapper = mountScreen()
    expect(control(wrapper, 'move-up:starred').attributes('disabled')).toBeDefined()
    expect(control(wrapper, 'move-down:trash').attributes('disabled')).toBeDefined()
    expect(control(wrapper, 'move-down:starred').attributes('aria-label')).toBe('Move Starred later in the sidebar')
    expect(control(wrapper, 'move-up:trash').attributes('aria-label')).toBe('Move Trash earlier in the sidebar')
  })

  it('restores the default order only when confirmed, then focuses the first folder', async () => {
    const wrapper = mountScreen()
    models.model.moveSidebarFolder('trash', 'up')
    models.model.moveSidebarFolder('starred', 'down')
    models.announce.mockClear()
    await flushPromises()
    const moved = rows(wrapper)
    expect(moved).toEqual(['Sent', 'Starred', 'Drafts', 'Unread', 'Spam', 'Trash', 'Archive'])
    const restore = wrapper.get('.restore-order-btn')
    const dialog = useDialogService()

    await restore.trigger('click')
    expect(dialog.state.options).toMatchObject({
      title: 'Restore default sidebar order?',
      description: 'This will put the sidebar folders back in their original order.',
      confirmLabel: 'Restore order',
      cancelLabel: 'Keep current order',
      priority: 'danger',
    })
    dialog.cancelDialog()
    await flushPromises()
    expect(rows(wrapper)).toEqual(moved)
    expect(models.announce).not.toHaveBeenCalled()

    await restore.trigger('click')
    dialog.closeDialog({ confirmed: true, value: '' })
    await flushPromises()
    expect(rows(wrapper)).toEqual(['Starred', 'Sent', 'Drafts', 'Unread', 'Spam', 'Archive', 'Trash'])
    expect(models.announce).toHaveBeenCalledExactlyOnceWith('Sidebar folder order reset to the default layout.')
    expect(focusedControl()).toBe('move-down:starred')
  })
})

describe('showing and hiding folders', () => {
  it('hides Trash from the real sidebar, says so and reads unchecked', async () => {
    const store = useEmailStore()
    store.setMailboxService({ labels: [], messages: [], pageSize: 25, totalMessagesEstimate: 0 } as unknown as ReturnType<typeof store.mailboxService>)
    const sidebar = mount(EmailSidebar)
    const wrapper = mountScreen()
    const trash = wrapper.findAll('[role="listitem"]').at(-1)!.get('[role="switch"]')
    expect(trash.attributes()).toMatchObject({ 'aria-checked': 'true', 'aria-describedby': 'trash-sidebar-help' })
    expect(wrapper.get(`#${trash.attributes('aria-labelledby')}`).text()).toBe('Trash')
    expect(wrapper.get('#trash-sidebar-help').text()).toBe('Keeps Trash available in the main sidebar.')

    await trash.trigger('click')
    expect(trash.attributes('aria-checked')).toBe('false')
    expect(models.announce).toHaveBeenCalledExactlyOnceWith('Trash is now hidden from the sidebar. Inbox stays visible.')
    expect(screenModels.storedSettings().sidebarFolders).toMatchObject({ trash: false, spam: true })
    expect(sidebar.find('[data-folder="trash"]').exists()).toBe(false)

    // The sidebar follows the order chosen here too.
    await control(wrapper, 'move-up:spam').trigger('click')
    await flushPromises()
    const folders = sidebar.findAll('[data-folder]').map((button) => button.attributes('data-folder'))
    expect(folders).toEqual(['inbox', 'starred', 'sent', 'drafts', 'spam', 'unread', 'archive'])

    await trash.trigger('click')
    expect(models.announce).toHaveBeenLastCalledWith('Trash is visible in the sidebar again.')
    expect(sidebar.find('[data-folder="trash"]').exists()).toBe(true)
  })

  it('is clean for axe', async () => {
    const wrapper = mountScreen()
    expect(await axeViolations(wrapper.element)).toEqual([])
  })
})
