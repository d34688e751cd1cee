import { enableAutoUnmount, flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick, reactive } from 'vue'
import { announceToScreenReader } from '~/accessibility/announcer'
import type { MailAttachment, MailMessage } from '~/mail/records'
import { save } from '~/platform/dialog'
import { writeFile } from '~/platform/fs'
import { useAllFilesView } from './allFilesView'
import EmailAllFiles from './EmailAllFiles.vue'

const fake = vi.hoisted(() => ({ store: null as unknown as Record<string, unknown>, apiResponse: null as unknown as ReturnType<typeof vi.fn> }))

vi.mock('~/accessibility/announcer', () => ({ announceToScreenReader: vi.fn() }))
vi.mock('~/mail/emailStore', () => ({ useEmailStore: () => fake.store }))
vi.mock('~/platform/dialog', () => ({ save: vi.fn() }))
vi.mock('~/platform/fs', () => ({ writeFile: vi.fn() }))
vi.mock('~/startup/sidecarConnection', () => ({ useSidecarConnection: () => ({ apiResponse: fake.apiResponse }) }))

const announce = vi.mocked(announceToScreenReader)
const saveDialog = vi.mocked(save)
const write = vi.mocked(writeFile)

function message(id: string, attachments: MailAttachment[], fields: Partial<MailMessage> = {}): MailMessage {
  return {
    id, thread_id: id, subject: `Subject ${id}`, from: `Sender ${id} <${id}@example.org>`, to: 'me@example.org', cc: '', bcc: '',
    date: '', timestamp: `2026-01-${String(10 + Number(id.slice(1))).padStart(2, '0')}T09:00:00Z`, body_text: '', body_html: '',
    snippet: '', attachments, labels: [], size_estimate: 0, is_unread: false, is_important: false, is_starred: false, is_preview: false,
    ...fields,
  }
}

// Seven files over seven messages, newest first by default: three pages of three.
const seven = () => Array.from({ length: 7 }, (_, i) => message(`m${i}`, [{ filename: `file${i}.pdf`, mime_type: 'application/pdf', size: 2048 }]))

function setUp(messages: MailMessage[]) {
  fake.store = reactive({
    mailboxListTab: 'all_files',
    attachmentInventoryMessages: messages,
    attachmentInventoryHydrating: false,
    loading: false,
    currentFolder: 'inbox',
    isAllInboxesView: false,
    allInboxesPageSize: 25,
    accounts: [{ id: 'imap:bob', userEmail: 'bob@example.org', provider: 'other', token: 'bob-token', addedAt: '', lastUsedAt: '', displayOrder: 1 }],
    activeAccountId: 'imap:ann',
    userEmail: 'me@example.org',
    searchQuery: '',
    selectedMessageKey: '',
    mailboxService: () => ({ pageSize: 3 }),
    selectMessage: vi.fn().mockResolvedValue(null),
    showStatus: vi.fn(),
    inboxRequest: vi.fn(async (id: string) => (id === 'imap:bob' ? { authToken: 'bob-token' } : Promise.reject(new Error('no token')))),
  })
  const Host = defineComponent({
    setup() {
      const view = useAllFilesView(fake.store as never)
      return () => h(EmailAllFiles, { view })
    },
  })
  return mount(Host, { attachTo: document.body })
}

const active = () => document.activeElement as HTMLElement | null
const activeName = () => active()?.querySelector('.all-files-name')?.textContent?.trim()
const key = (k: string) => active()!.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }))

enableAutoUnmount(afterEach)

beforeEach(() => {
  announce.mockClear()
  saveDialog.mockReset()
  write.mockReset()
  fake.apiResponse = vi.fn()
})

describe('while the inventory fills', () => {
  it('keeps the one list element as files come in, and names the final count once the fill ends', async () => {
    const wrapper = setUp(seven().slice(0, 2))
    fake.store.attachmentInventoryHydrating = true
    await flushPromises()
    const first = document.getElementById('all-files-attachment-listbox')
    fake.store.attachmentInventoryMessages = seven().slice(0, 5)
    await flushPromises()
    expect(document.getElementById('all-files-attachment-listbox')).toBe(first)
    expect(wrapper.findAll('.all-files-row')).toHaveLength(3)
    fake.store.attachmentInventoryHydrating = false
    await flushPromises()
    expect(document.getElementById('all-files-attachment-listbox')!.getAttribute('aria-label')).toMatch(/^Attachment list: 5 files /)
  })
})

describe('moving through the attachment list', () => {
  it('moves with the arrows, Home and End, and across pages onto the first or last row', async () => {
    const wrapper = setUp(seven())
    const listbox = () => wrapper.get('#all-files-attachment-listbox')
    expect(listbox().attributes('aria-label')).toBe(
      'Attachment list: 7 files from messages in Inbox. Showing page 1 of 3. Use arrow keys to move between attachments. Go to email opens the message; Download saves the file.',
    )
    ;(wrapper.get('[data-all-files-row-index="0"]').element as HTMLElement).focus()
    expect(activeName()).toBe('file6.pdf')
    key('End')
    expect(activeName()).toBe('file4.pdf')
    key('ArrowDown')
    await flushPromises()
    expect(activeName()).toBe('file3.pdf')
    expect(announce).toHaveBeenLastCalledWith('Attachments page 2 of 3.')
    expect(listbox().attributes('aria-label')).toContain('Showing page 2 of 3.')
    expect(active()?.getAttribute('tabindex')).toBe('0')
    key('ArrowUp')
    await flushPromises()
    expect(activeName()).toBe('file4.pdf')
    key('Home')
    key('ArrowUp')
    await flushPromises()
    expect(activeName()).toBe('file6.pdf')

    // The last page has one row; nothing lies past it.
    await wrapper.get('[aria-label="Go to next page"]').trigger('click')
    await flushPromises()
    await wrapper.get('[aria-label="Go to next page"]').trigger('click')
    await flushPromises()
    expect(activeName()).toBe('file0.pdf')
    announce.mockClear()
    key('ArrowDown')
    await flushPromises()
    expect(activeName()).toBe('file0.pdf')
    expect(announce).not.toHaveBeenCalled()
  })

  it('takes Tab from the order button to the row last focused, and flips the order', async () => {
    const wrapper = setUp(seven())
    ;(wrapper.get('[data-all-files-row-index="1"]').element as HTMLElement).focus()
    const order = wrapper.get('#all-files-sort-dir-btn')
    expect(order.attributes('aria-label')).toBe('Z → A. Sort order: descending. Activate to switch to ascending order.')
    expect(order.attributes('aria-controls')).toBe('all-files-attachment-listbox')
    ;(order.element as HTMLElement).focus()
    const tab = new KeyboardEvent('keydown', { key: 'Tab', bubbles: true, cancelable: true })
    order.element.dispatchEvent(tab)
    await nextTick()
    await nextTick()
    expect(tab.defaultPrevented).toBe(true)
    expect(activeName()).toBe('file5.pdf')

    ;(wrapper.get('#all-files-sort-dir-btn').element as HTMLElement).focus()
    await wrapper.get('#all-files-sort-dir-btn').trigger('click')
    const flipped = wrapper.get('#all-files-sort-dir-btn')
    expect(flipped.attributes('aria-pressed')).toBe('true')
    expect(flipped.text()).toBe('A → Z')
    expect(flipped.attributes('aria-label')).toBe('A → Z. Sort order: ascending. Activate to switch to descending order.')
    expect(active()).toBe(flipped.element)
    expect(wrapper.findAll('.all-files-name').map((n) => n.text())).toEqual(['file0.pdf', 'file1.pdf', 'file2.pdf'])
  })
})

describe('what a screen reader is told', () => {
  it('says selected only of the open row', async () => {
    const wrapper = setUp(seven())
    fake.store.selectedMessageKey = 'm5'
    await nextTick()
    // Options straight under the listbox are each said to be "not selected"; in a
    // group, only the open one says anything.
    const rows = wrapper.findAll('#all-files-attachment-listbox > [role=group] > [role=option]')
    expect(rows).toHaveLength(3)
    expect(rows.map((row) => row.attributes('aria-selected'))).toEqual([undefined, 'true', undefined])
  })

  it('names the controls\' long help by one control only', () => {
    const wrapper = setUp(seven())
    // The long help is named by one element only, or it is read once per control.
    const naming = [...document.querySelectorAll('[aria-describedby]')].filter((el) =>
      el.getAttribute('aria-describedby')!.split(/\s+/).includes('all-files-toolbar-desc'),
    )
    expect(naming.map((el) => el.id)).toEqual(['all-files-sort-by'])
    expect(wrapper.get('#all-files-correspondent-filter').attributes('aria-describedby')).toBe('all-files-correspondent-hint')
  })
})

describe('the actions after the list', () => {
  it('work on the row with the tab stop, and no option holds a control', async () => {
    const wrapper = setUp(seven())
    expect(wrapper.findAll('[role=option] button, [role=option] [tabindex="0"] *')).toHaveLength(0)
    expect(wrapper.findAll('[role=option]').every((row) => row.attributes('aria-expanded') === undefined)).toBe(true)
    ;(wrapper.get('[data-all-files-row-index="2"]').element as HTMLElement).focus()
    await flushPromises()
    const actions = wrapper.get('[role=group][aria-label="Attachment actions"]')
    expect(actions.findAll('button').map((b) => b.attributes('aria-label'))).toEqual(['Go to email, file4.pdf', 'Download file4.pdf'])
    await actions.get('button').trigger('click')
    await flushPromises()
    expect(fake.store.selectMessage).toHaveBeenCalledWith('m4', { mailboxAccountId: null })
  })
})

describe('without attachments', () => {
  it('says so, and the order button names no list that is not there', () => {
    const wrapper = setUp([message('m1', [])])
    expect(wrapper.find('#all-files-attachment-listbox').exists()).toBe(false)
    expect(wrapper.get('.empty-state h2').text()).toBe('No attachments found')
    expect(wrapper.get('#all-files-sort-dir-btn').attributes('aria-controls')).toBeUndefined()
  })
})

describe('saving an attachment', () => {
  const bytes = Uint8Array.from({ length: 256 }, (_, i) => i)
  const row = () =>
    message('m1', [{ filename: '../.profile.tar.gz', mime_type: 'application/gzip', size: 256, attachment_index: 2 }], {
      mailbox_account_id: 'imap:bob',
      mailbox_account_email: 'bob@example.org',
      mailbox_source_folder: 'archive',
    })

  it("asks the row's own inbox and folder, offers a safe name and writes the very bytes", async () => {
    fake.apiResponse.mockResolvedValue({ arrayBuffer: async () => bytes.buffer.slice(0) })
    saveDialog.mockResolvedValue('/home/me/profile.tar.gz')
    const wrapper = setUp([row()])
    await wrapper.get('[aria-label="Download ../.profile.tar.gz"]').trigger('click')
    await flushPromises()

    const [path, init] = fake.apiResponse.mock.calls[0]!
    expect(path).toBe('/attachments/download')
    expect(init.authToken).toBe('bob-token')
    expect(JSON.parse(init.body)).toEqual({
      message_id: 'm1', attachment_index: 2, filename: '../.profile.tar.gz', folder: 'archive', mailbox_account_id: 'imap:bob',
    })
    expect(saveDialog).toHaveBeenCalledWith({ defaultPath: 'profile.tar.gz', filters: [{ name: 'Attachment', extensions: ['gz'] }] })
    expect(write).toHaveBeenCalledTimes(1)
    expect(write.mock.calls[0]![0]).toBe('/home/me/profile.tar.gz')
    expect(Array.from(write.mock.calls[0]![1] as Uint8Array)).toEqual(Array.from(bytes))
    expect(fake.store.showStatus).toHaveBeenCalledWith('Downloaded ../.profile.tar.gz.', 'success')
    // The status line speaks it already: said here too, it was heard twice.
    expect(announce).not.toHaveBeenCalledWith('Downloaded ../.profile.tar.gz.')
  })

  it('first obtains the token of an inbox of which none is held, and asks with it', async () => {
    fake.apiResponse.mockResolvedValue({ arrayBuffer: async () => bytes.buffer.slice(0) })
    saveDialog.mockResolvedValue('/home/me/profile.tar.gz')
    const wrapper = setUp([{ ...row(), mailbox_account_id: 'imap:cy', mailbox_account_email: 'cy@example.org' }])
    fake.store.inboxRequest = vi.fn(async (id: string) => ({ authToken: id === 'imap:cy' ? 'cy-token' : 'wrong' }))
    await wrapper.get('[aria-label="Download ../.profile.tar.gz"]').trigger('click')
    await flushPromises()
    expect(fake.store.inboxRequest).toHaveBeenCalledWith('imap:cy')
    expect(fake.apiResponse.mock.calls[0]![1].authToken).toBe('cy-token')
    expect(write).toHaveBeenCalledTimes(1)
  })

  it.each([
    ['a cancelled save says nothing', () => saveDialog.mockResolvedValue(null), null],
    ['a missing part says so', () => fake.apiResponse.mockRejectedValue(new Error('HTTP 404: {"detail":"Attachment not found"}')),
      'Failed to download attachment: Attachment not found'],
  ])('%s and writes nothing', async (_case, arrange, status) => {
    fake.apiResponse.mockResolvedValue({ arrayBuffer: async () => bytes.buffer.slice(0) })
    arrange()
    const wrapper = setUp([row()])
    await wrapper.get('.all-files-actions button:last-child').trigger('click')
    await flushPromises()
    expect(write).not.toHaveBeenCalled()
    if (status) expect(fake.store.showStatus).toHaveBeenCalledWith(status, 'error')
    else expect(fake.store.showStatus).not.toHaveBeenCalled()
    expect(announce).not.toHaveBeenCalled()
  })

  it('opens the message of a row in its own inbox', async () => {
    const wrapper = setUp([row()])
    await wrapper.get('[aria-label="Go to email, ../.profile.tar.gz"]').trigger('click')
    await flushPromises()
    expect(fake.store.selectMessage).toHaveBeenCalledWith('m1', { mailboxAccountId: 'imap:bob' })
    expect(announce).toHaveBeenCalledWith('Opened message for attachment ../.profile.tar.gz.')
  })
})
