import { enableAutoUnmount, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { announceToScreenReader } from '~/accessibility/announcer'
import * as settingsModel from '~/accessibility/settingsModel'
import EmailComposer from '~/composer/EmailComposer.vue'
import { useEmailStore, type EmailStore } from '~/mail/emailStore'
import type { InboxAccount, MailLabel } from '~/mail/records'
import * as viewPreferences from '~/mailbox/viewPreferences'
import { onOpenSettingsRequest } from '~/startup/rootView'
import EmailMailboxSwitcher from './EmailMailboxSwitcher.vue'
import EmailSidebar from './EmailSidebar.vue'

vi.mock('~/accessibility/announcer', () => ({ announceToScreenReader: vi.fn() }))
vi.mock('~/accessibility/settingsModel', async (importOriginal) => {
  const real = await importOriginal<typeof import('~/accessibility/settingsModel')>()
  const { reactive } = await import('vue')
  const settings = reactive(real.defaultAccessibilitySettings())
  return { ...real, settings, useAccessibilitySettings: () => ({ settings }) }
})
vi.mock('~/mailbox/viewPreferences', async (importOriginal) => {
  const real = await importOriginal<typeof import('~/mailbox/viewPreferences')>()
  const model = real.createMailboxViewPreferences({
    storage: () => ({ getItem: () => null, setItem: () => {} }) as unknown as Storage,
    announce: () => {},
  })
  return { ...real, model, useMailboxViewPreferences: () => model }
})

const settings = (settingsModel as unknown as { settings: settingsModel.AccessibilitySettingsState }).settings
const preferences = (viewPreferences as unknown as { model: ReturnType<typeof viewPreferences.createMailboxViewPreferences> }).model
const announce = vi.mocked(announceToScreenReader)

const inbox = (n: number, provider = 'gmail'): InboxAccount => ({
  id: `inbox-${n}`, userEmail: `user${n}@example.org`, provider, sessionId: `s${n}`, addedAt: '', lastUsedAt: '', displayOrder: n,
})

// The store as the sidebar reads it; labels come from the mail service.
function storeWith(fields: Partial<Pick<EmailStore, 'currentFolder' | 'mailboxListTab' | 'mailboxScope'>> = {}, labels: MailLabel[] = []): EmailStore {
  const store = useEmailStore()
  store.setMailboxService({ labels, messages: [], pageSize: 25, totalMessagesEstimate: 0 } as unknown as ReturnType<EmailStore['mailboxService']>)
  Object.assign(store, { userEmail: 'ada@example.org', provider: 'gmail', ...fields })
  return store
}

const names = (wrapper: ReturnType<typeof mount>) =>
  wrapper.findAll('nav .folder-btn').map((b) => b.attributes('aria-label'))

enableAutoUnmount(afterEach)

beforeEach(() => {
  setActivePinia(createPinia())
  Object.assign(settings, settingsModel.defaultAccessibilitySettings())
  preferences.setHideSidebarLabels(false)
  announce.mockClear()
})

describe('sidebar folders', () => {
  it('lists the folders in the settings order and visibility, naming counts and the current folder', async () => {
    const store = storeWith({ currentFolder: 'inbox' }, [{ id: 'INBOX', name: 'INBOX', type: 'system', messagesUnread: 3 } as MailLabel])
    Object.assign(store, { activeAccountId: 'gmail:ada@example.org', inboxUnread: { 'gmail:ada@example.org': 3 } })
    Object.assign(store.folderEstimates, { inbox: 40, spam: 4, trash: 0 })
    settings.sidebarFolderOrder = ['trash', 'spam', 'drafts', 'sent', 'starred', 'unread', 'archive']
    Object.assign(settings.sidebarFolders, { starred: false, archive: false })
    const wrapper = mount(EmailSidebar)

    expect(names(wrapper)).toEqual([
      undefined,
      'Inbox, current folder, 3 unread messages',
      'Trash messages',
      'Spam, 4 messages',
      'Drafts',
      'Sent messages',
      'Unread messages',
      'All files. Lists attachments from messages in your Inbox folder.',
      'Open general settings',
    ])
    expect(wrapper.get('[data-folder="inbox"]').attributes('aria-current')).toBe('page')
    expect(wrapper.get('[data-folder="inbox"] + .folder-count').text()).toBe('3')
    // Spam's count is in its name always, in a badge only while it is open.
    expect(wrapper.find('[data-folder="spam"] + .folder-count').exists()).toBe(false)
    store.currentFolder = 'spam'
    await nextTick()
    expect(wrapper.get('[data-folder="spam"]').attributes('aria-label')).toBe('Spam, current folder, 4 messages')
    expect(wrapper.get('[data-folder="spam"] + .folder-count').text()).toBe('4')
    expect(wrapper.get('[data-folder="inbox"]').attributes('aria-current')).toBeUndefined()
  })

  // The desktop's reader keeps the first name it read of an element: a button
  // whose name changes is a new one, and focus stays on its folder.
  it('draws the buttons whose name changes anew and keeps focus on the folder', async () => {
    const store = storeWith({ currentFolder: 'inbox' })
    const open = vi.spyOn(store, 'openFolder').mockResolvedValue(null)
    const wrapper = mount(EmailSidebar, { attachTo: document.body })
    const archive = wrapper.get('[data-folder="archive"]').element as HTMLElement
    const starred = wrapper.get('[data-folder="starred"]').element
    await wrapper.get('[data-folder="archive"]').trigger('click')
    expect(open).toHaveBeenCalledWith('archive')
    archive.focus()
    store.currentFolder = 'archive'
    await nextTick()
    const current = wrapper.get('[data-folder="archive"]').element
    expect(current).not.toBe(archive)
    expect(document.activeElement).toBe(current)
    expect(current.getAttribute('aria-label')).toBe('Archive messages, current folder')
    expect(wrapper.get('[data-folder="inbox"]').attributes('aria-label')).toBe('Inbox')
    expect(wrapper.get('[data-folder="starred"]').element).toBe(starred)
    wrapper.unmount()
  })

  it.each([
    ['an account view', 'account', false],
    ['All Inboxes', 'all', true],
  ] as const)('returns to the inbox when the open folder is hidden, in %s', async (_case, scope, all) => {
    const store = storeWith({ currentFolder: 'spam', mailboxScope: scope })
    const folder = vi.spyOn(store, 'openFolder').mockResolvedValue(null)
    const allInboxes = vi.spyOn(store, 'openAllInboxes').mockResolvedValue(null)
    mount(EmailSidebar)
    settings.sidebarFolders.sent = false
    await nextTick()
    expect(announce).not.toHaveBeenCalled()
    settings.sidebarFolders.spam = false
    await nextTick()
    expect(announce).toHaveBeenCalledWith('That folder was hidden from the sidebar. Inbox is now open.')
    expect(all ? allInboxes : folder).toHaveBeenCalledWith('inbox')
    expect(all ? folder : allInboxes).not.toHaveBeenCalled()
  })
})

describe('sidebar labels and entries', () => {
  const userLabels = Array.from({ length: 12 }, (_, i) => ({ id: `L${i}`, name: `Project ${i}`, type: 'user', ...(i === 1 ? { messagesUnread: 2 } : {}) }))
  const noise = [
    { id: 'IMPORTANT', name: 'Important', type: 'user' },
    { id: 'Lsys', name: 'System one', type: 'system' },
  ]

  it.each([
    ['12 user labels among system ones', [...noise, ...userLabels], {}, 10],
    ['only system labels', noise, {}, 0],
    ['labels hidden by the view preference', userLabels, { hide: true }, 0],
    ['All Inboxes', userLabels, { scope: 'all' as const }, 0],
  ])('shows at most 10 user labels: %s', (_case, labels, { hide = false, scope = 'account' }: { hide?: boolean; scope?: 'all' | 'account' }, shown) => {
    preferences.setHideSidebarLabels(hide)
    const store = storeWith({ mailboxScope: scope }, labels)
    store.accounts = [inbox(1), inbox(2)]
    store.userEmail = 'bob@example.org'
    const wrapper = mount(EmailSidebar)
    const buttons = wrapper.findAll('[data-nav^="label:"]')
    expect(buttons).toHaveLength(shown)
    expect(wrapper.find('#labels-heading').exists()).toBe(shown > 0)
    if (shown) expect(buttons[0]!.attributes('aria-label')).toBe('Search messages with label: Project 0')
    // A server folder's own unread count, in its name and beside it.
    if (shown) expect(buttons[1]!.attributes('aria-label')).toBe('Search messages with label: Project 1, 2 unread messages')
    expect(wrapper.get('.sidebar-avatar').text()).toBe(scope === 'all' ? 'A' : 'B')
    expect(wrapper.get('.sidebar-mailbox-subtitle').text()).toBe(scope === 'all' ? 'Latest messages from 2 inboxes' : 'Gmail')
  })

  it('turns a label, All Files, an inbox chip, compose and Settings into their actions', async () => {
    const store = storeWith({}, [{ id: 'L1', name: 'Work trips', type: 'user' }])
    store.accounts = [inbox(1), inbox(2, 'outlook_graph')]
    store.activeAccountId = 'inbox-1'
    const search = vi.spyOn(store, 'searchMessages').mockResolvedValue(null)
    const tab = vi.spyOn(store, 'setMailboxListTab').mockImplementation(() => {})
    const account = vi.spyOn(store, 'switchToAccount').mockResolvedValue(null)
    const all = vi.spyOn(store, 'openAllInboxes').mockResolvedValue(null)
    const compose = vi.spyOn(store, 'startComposing').mockImplementation(() => {})
    const wrapper = mount(EmailSidebar)

    await wrapper.get('[data-nav="label:L1"]').trigger('click')
    await wrapper.get('[data-nav="all-files"]').trigger('click')
    await wrapper.get('[data-nav="inbox:inbox-2"]').trigger('click')
    await wrapper.get('[data-nav="all"]').trigger('click')
    await wrapper.get('[data-nav="compose"]').trigger('click')
    const asked: string[] = []
    const stop = onOpenSettingsRequest((tab) => asked.push(tab))
    await wrapper.get('[data-nav="settings"]').trigger('click')
    stop()
    expect(asked).toEqual(['account'])
    expect(search).toHaveBeenCalledWith('label:Work trips')
    expect(tab).toHaveBeenCalledWith('all_files')
    expect(account).toHaveBeenCalledWith('inbox-2', { folder: 'inbox' })
    expect(all).toHaveBeenCalledWith('inbox')
    expect(compose).toHaveBeenCalled()
  })

  it('closes the composer through the store', async () => {
    const store = useEmailStore()
    store.startComposing()
    const wrapper = mount(EmailComposer, { attachTo: document.body })
    expect(document.querySelector('[role="dialog"]')!.getAttribute('aria-labelledby')).toBe('composer-title')
    expect(document.getElementById('composer-title')!.textContent!.trim()).toBe('New Message')
    document.querySelector<HTMLButtonElement>('button[aria-label="Close composer"]')!.click()
    await nextTick()
    expect(store.isComposing).toBe(false)
    wrapper.unmount()
  })
})

describe('mailbox switcher', () => {
  const chips = (wrapper: ReturnType<typeof mount>) =>
    wrapper.findAll('.mailbox-chip').map((c) => [c.attributes('aria-label'), c.attributes('aria-pressed'), c.attributes('aria-disabled') ?? ''])

  it.each([
    ['one inbox, no All Inboxes chip', [inbox(1)], 'inbox-1', false, null, [['user1@example.org. Gmail account.', 'true', '']]],
    ['two inboxes in All Inboxes', [inbox(1), inbox(2, 'apple_mail')], 'inbox-1', true, null, [
      ['All Inboxes. 2 connected inboxes.', 'true', ''],
      ['user1@example.org. Gmail account.', 'false', ''],
      ['user2@example.org. Apple Mail account.', 'false', ''],
    ]],
    ['a switch to the second inbox running', [inbox(1), inbox(2, 'zoho')], 'inbox-1', false, 'inbox-2', [
      ['All Inboxes. 2 connected inboxes.', 'false', 'true'],
      ['user1@example.org. Gmail account.', 'true', 'true'],
      ['user2@example.org. Switching now.', 'false', 'true'],
    ]],
  ])('names and presses the chips: %s', async (_case, accounts, active, all, switching, expected) => {
    const wrapper = mount(EmailMailboxSwitcher, {
      props: { accounts, activeAccountId: active, connectedAccountCount: accounts.length, isAllInboxesView: all, switchingMailboxId: switching },
    })
    expect(chips(wrapper)).toEqual(expected)
    expect(wrapper.findAll('.mailbox-chip.pending .mailbox-chip-copy').map((c) => c.text())).toEqual(switching ? ['Switching...'] : [])
    for (const chip of wrapper.findAll('.mailbox-chip')) await chip.trigger('click')
    expect(wrapper.emitted('selectAccount')?.length ?? 0).toBe(switching ? 0 : accounts.length)
    expect(!!wrapper.emitted('selectAll')).toBe(!switching && accounts.length > 1)
  })

  it('keeps focus on a chip whose name changes and hides the chips when collapsed', async () => {
    const props = { accounts: [inbox(1), inbox(2)], activeAccountId: 'inbox-1', connectedAccountCount: 2, isAllInboxesView: false, switchingMailboxId: null as string | null }
    const wrapper = mount(EmailMailboxSwitcher, { props, attachTo: document.body })
    const second = wrapper.get('[data-nav="inbox:inbox-2"]').element as HTMLElement
    second.focus()
    await wrapper.setProps({ switchingMailboxId: 'inbox-2' })
    const pending = wrapper.get('[data-nav="inbox:inbox-2"]').element
    expect(pending).not.toBe(second)
    expect(document.activeElement).toBe(pending)
    await wrapper.setProps({ switchingMailboxId: null, activeAccountId: 'inbox-2' })
    expect(document.activeElement?.getAttribute('aria-label')).toBe('user2@example.org. Gmail account.')
    expect(document.activeElement?.getAttribute('aria-pressed')).toBe('true')

    const toggle = wrapper.get('[aria-controls="sidebar-mailbox-list"]')
    expect(toggle.attributes('aria-expanded')).toBe('true')
    await toggle.trigger('click')
    const panel = wrapper.get('#sidebar-mailbox-list')
    expect(toggle.attributes('aria-expanded')).toBe('false')
    expect(panel.attributes('aria-hidden')).toBe('true')
    expect(panel.attributes()).toHaveProperty('inert')
    expect((panel.element as HTMLElement).style.display).toBe('none')
    wrapper.unmount()
  })
})
