// @vitest-environment jsdom
// What is not on the first screen loads on first use: the composer's module is
// not even imported until a message is composed.
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { reactive } from 'vue'
import { useEmailStore } from '~/mail/emailStore'
import type { MailboxService } from '~/mail/mailboxService'
import EmailInbox from './EmailInbox.vue'

const composer = vi.hoisted(() => ({ imported: 0 }))

vi.mock('~/composer/EmailComposer.vue', async () => {
  composer.imported += 1
  const { h } = await import('vue')
  return { __esModule: true, default: { name: 'EmailComposer', render: () => h('section', { id: 'composer-stand-in' }) } }
})
vi.mock('~/accessibility/announcer', () => ({ announceToScreenReader: vi.fn() }))
vi.mock('~/accessibility/dialogService', () => ({ confirmAction: vi.fn() }))
vi.mock('~/accessibility/settingsModel', async () => {
  const { reactive: makeReactive } = await import('vue')
  const settings = makeReactive({ velMora: false })
  return { settings, useAccessibilitySettings: () => ({ settings, playPageChangeSound: vi.fn() }) }
})
vi.mock('~/mailbox/viewPreferences', async (importOriginal) => {
  const real = await importOriginal<typeof import('~/mailbox/viewPreferences')>()
  const model = real.createMailboxViewPreferences({
    storage: () => ({ getItem: () => null, setItem: () => {} }) as unknown as Storage,
    announce: () => {},
  })
  return { ...real, useMailboxViewPreferences: () => model }
})

beforeEach(() => {
  setActivePinia(createPinia())
  vi.spyOn(console, 'debug').mockImplementation(() => {})
})

describe('first use', () => {
  it('imports the composer only when a message is composed', async () => {
    const store = useEmailStore()
    store.setMailboxService(
      reactive({
        messages: [], currentMessage: null, labels: [], currentPage: 1, pageSize: 25, totalPages: 1,
        totalMessagesEstimate: 0, hasMoreMessages: false, isAtKnownLastPage: true, searchPoolRevision: 0,
        getSearchMatchPool: () => [],
      }) as unknown as MailboxService,
    )
    store.loadedMailboxKey = store.currentMailboxKey
    const wrapper = mount(EmailInbox, { attachTo: document.body })
    await flushPromises()
    expect(composer.imported).toBe(0)

    store.startComposing()
    await vi.waitFor(() => expect(document.getElementById('composer-stand-in')).not.toBeNull())
    expect(composer.imported).toBe(1)
    wrapper.unmount()
  })
})
