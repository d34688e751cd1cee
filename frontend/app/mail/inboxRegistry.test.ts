import { beforeEach, describe, expect, it, vi } from 'vitest'
import type { KeyValueFile } from './credentials'
import {
  createInboxRegistry,
  emptyInboxRegistry,
  normalizeInboxRegistry,
  type InboxRegistryDeps,
} from './inboxRegistry'

const GMAIL = { id: 'gmail:ada@example.org', userEmail: 'Ada@example.org', provider: 'gmail', displayOrder: 0 }
const GRAPH = { id: 'outlook_graph:bob@example.org', userEmail: 'bob@example.org', provider: 'outlook_graph', displayOrder: 1 }
const YAHOO = { id: 'yahoo:cy@example.org', userEmail: 'cy@example.org', provider: 'yahoo', displayOrder: 2 }

const ids = (record: { accounts: { id: string }[] }) => record.accounts.map((account) => account.id)

describe('normalising a record', () => {
  it.each([
    [GRAPH.id, GRAPH.id],
    ['gmail:removed@example.org', GMAIL.id],
    ['__all_inboxes__', '__all_inboxes__'],
    [null, GMAIL.id],
  ])('default mailbox %j loads as %j', (stored, loaded) => {
    expect(normalizeInboxRegistry({ accounts: [GMAIL, GRAPH], defaultMailboxId: stored }).defaultMailboxId).toBe(loaded)
  })

  it('drops an entry without a provider text and moves the active inbox to the first remaining one', () => {
    const record = normalizeInboxRegistry({
      accounts: [{ id: 'imap:x@example.org', userEmail: 'x@example.org' }, 'junk', GRAPH, GMAIL],
      activeAccountId: 'imap:x@example.org',
      defaultSendFromMailboxId: 'imap:x@example.org',
    })
    expect(ids(record)).toEqual([GRAPH.id, GMAIL.id])
    expect(record.activeAccountId).toBe(GRAPH.id)
    expect(record.defaultSendFromMailboxId).toBeNull()
  })

  it('keeps a finite display order and replaces any other by the position', () => {
    const record = normalizeInboxRegistry({
      accounts: [{ ...GMAIL, displayOrder: 7 }, { ...GRAPH, displayOrder: 'first' }, { ...YAHOO, displayOrder: Infinity }],
    })
    expect(record.accounts.map((account) => account.displayOrder)).toEqual([7, 1, 2])
  })

  it('trims the calendar fields and files the destination calendar under the destination', () => {
    const record = normalizeInboxRegistry({
      accounts: [GMAIL, GRAPH],
      calendarSyncEnabled: 'yes',
      calendarTargetAccountId: `  ${GRAPH.id} `,
      calendarTargetId: '   ',
      graphCalendarTargetId: ' cal-graph ',
      googleCalendarTargetId: '',
      calendarTargetsByAccount: { [GMAIL.id]: ' cal-g ', 'gone:x@y.z': 'cal-x', [GRAPH.id]: 'old' },
    })
    expect(record).toMatchObject({
      calendarSyncEnabled: false,
      calendarTargetAccountId: GRAPH.id,
      calendarTargetId: null,
      graphCalendarTargetId: 'cal-graph',
      googleCalendarTargetId: null,
      calendarTargetsByAccount: { [GMAIL.id]: 'cal-g', [GRAPH.id]: 'cal-graph' },
    })
  })

  it('drops a destination that is not a listed inbox', () => {
    const record = normalizeInboxRegistry({ accounts: [GMAIL], calendarTargetAccountId: 'gmail:gone@example.org' })
    expect(record.calendarTargetAccountId).toBeNull()
  })

  it('cleans the invite-source map against the inboxes and the calendar-capable destinations', () => {
    const record = normalizeInboxRegistry({
      accounts: [GMAIL, GRAPH, YAHOO],
      calendarInviteSourceAccountIdsByDestination: {
        [` ${GMAIL.id}`]: [YAHOO.id, ` ${YAHOO.id} `, 'gone:x@y.z', GRAPH.id],
        [YAHOO.id]: [GMAIL.id],
        [GRAPH.id]: ['gone:x@y.z'],
      },
      calendarInviteSourceAccountIds: [GRAPH.id],
    })
    expect(record.calendarInviteSourceAccountIdsByDestination).toEqual({ [GMAIL.id]: [YAHOO.id, GRAPH.id] })
    expect(record.calendarInviteSourceAccountIds).toEqual([])
  })

  it.each([
    [
      'the destination with a calendar id',
      { calendarTargetAccountId: GRAPH.id, calendarTargetId: 'cal-d' },
      GRAPH.id,
    ],
    [
      'the first calendar inbox with a calendar id when the destination has none',
      { calendarTargetAccountId: GMAIL.id, calendarTargetsByAccount: { [GRAPH.id]: 'cal-b' } },
      GRAPH.id,
    ],
    ['the first calendar inbox when none has a calendar id', {}, GMAIL.id],
  ])('moves the older source list to %s', (_, fields, destination) => {
    const record = normalizeInboxRegistry({
      accounts: [YAHOO, GMAIL, GRAPH],
      calendarInviteSourceAccountIds: [YAHOO.id, GMAIL.id, 'gone:x@y.z'],
      ...fields,
    })
    expect(record.calendarInviteSourceAccountIdsByDestination).toEqual({ [destination]: [YAHOO.id, GMAIL.id] })
  })

  it('moves the older list nowhere when no inbox can hold a calendar', () => {
    const record = normalizeInboxRegistry({ accounts: [YAHOO], calendarInviteSourceAccountIds: [YAHOO.id] })
    expect(record.calendarInviteSourceAccountIdsByDestination).toEqual({})
  })

  it.each([null, 'text', [], 42])('reads %j as the empty record', (value) => {
    expect(normalizeInboxRegistry(value)).toEqual(emptyInboxRegistry())
  })
})

interface FakeFile {
  entries: Map<string, unknown>
  steps: string[]
  failing: Set<string>
}

function setUp(initial: Record<string, unknown> = {}, failOpen = false) {
  const file: FakeFile = { entries: new Map(Object.entries(initial)), steps: [], failing: new Set() }
  const step = (name: string) => {
    file.steps.push(name)
    if (file.failing.has(name)) throw new Error(`${name} refused`)
  }
  const warn = vi.fn()
  const opened: unknown[] = []
  const deps: InboxRegistryDeps = {
    console: { warn },
    localStorage: window.localStorage,
    openStoreFile: async (name, options) => {
      opened.push([name, options])
      if (failOpen) throw new Error('no store plugin')
      const store: KeyValueFile = {
        get: async <T,>(key: string) => {
          step(`get ${key}`)
          return file.entries.get(key) as T | undefined
        },
        set: async (key, value) => {
          step(`set ${key}`)
          // Stored as the shell would: a JSON round trip.
          file.entries.set(key, JSON.parse(JSON.stringify(value)))
        },
        delete: async (key) => {
          step(`delete ${key}`)
          return file.entries.delete(key)
        },
        save: async () => step('save'),
      }
      return store
    },
  }
  return { file, warn, opened, registry: createInboxRegistry(deps) }
}

beforeEach(() => window.localStorage.clear())

describe('the store file', () => {
  it('saves a record without any token, whatever memory holds, and loads it back', async () => {
    const { file, registry, opened } = setUp()
    await registry.saveInboxRegistry({
      accounts: [
        { ...GMAIL, token: 'tok-gmail-secret', sessionId: 'sess-1' },
        { ...GRAPH, token: 'tok-graph-secret' },
      ],
      activeAccountId: GRAPH.id,
    })
    expect(file.steps).toEqual(['set registry', 'save'])
    const stored = JSON.stringify(file.entries.get('registry'))
    expect(stored).not.toContain('tok-')
    expect(stored).not.toContain('"token"')

    const loaded = await registry.loadInboxRegistry()
    expect(loaded.activeAccountId).toBe(GRAPH.id)
    expect(loaded.accounts[0]).toMatchObject({ id: GMAIL.id, sessionId: 'sess-1' })
    expect(loaded.accounts.every((account) => !('token' in account))).toBe(true)
    expect(opened).toEqual([['corvella_inbox_accounts.json', { defaults: {}, autoSave: 100 }]])
  })

  it('strips a token that an older file still holds when loading', async () => {
    const { registry } = setUp({ registry: { accounts: [{ ...GMAIL, token: 'tok-left-behind' }] } })
    const loaded = await registry.loadInboxRegistry()
    expect(JSON.stringify(loaded)).not.toContain('tok-left-behind')
  })

  it('removes the older local storage key on load, save and clear and never writes it', async () => {
    const { registry } = setUp()
    for (const run of [
      () => registry.loadInboxRegistry(),
      () => registry.saveInboxRegistry(emptyInboxRegistry()),
      () => registry.clearInboxRegistry(),
    ]) {
      window.localStorage.setItem('corvella_inbox_accounts', '[{"token":"x"}]')
      await run()
      expect(window.localStorage.getItem('corvella_inbox_accounts')).toBeNull()
    }
  })

  it('clears by deleting the key and saving', async () => {
    const { file, registry } = setUp({ registry: { accounts: [GMAIL] } })
    await registry.clearInboxRegistry()
    expect(file.steps).toEqual(['delete registry', 'save'])
    expect(await registry.loadInboxRegistry()).toEqual(emptyInboxRegistry())
  })

  it('counts as empty when the file cannot be opened, and tries to open it only once', async () => {
    const { registry, warn, opened } = setUp({}, true)
    expect(await registry.loadInboxRegistry()).toEqual(emptyInboxRegistry())
    await registry.saveInboxRegistry({ accounts: [GMAIL] })
    expect(opened).toHaveLength(1)
    expect(warn).toHaveBeenCalledWith('[Corvella] Inbox account store unavailable:', 'no store plugin')
  })

  it.each([
    ['get registry', 'load', '[Corvella] Failed to load inbox account registry from Velun store:'],
    ['save', 'save', '[Corvella] Failed to save inbox account registry to Velun store:'],
    ['delete registry', 'clear', '[Corvella] Failed to clear inbox account registry in Velun store:'],
  ] as const)('a refused %s during %s is only a warning', async (failingStep, operation, text) => {
    const { file, registry, warn } = setUp({ registry: { accounts: [GMAIL] } })
    file.failing.add(failingStep)
    const run = {
      load: () => registry.loadInboxRegistry(),
      save: () => registry.saveInboxRegistry({ accounts: [GRAPH] }),
      clear: () => registry.clearInboxRegistry(),
    }[operation]
    const result = await run()
    if (operation === 'load') expect(result).toEqual(emptyInboxRegistry())
    expect(warn).toHaveBeenCalledWith(text, `${failingStep} refused`)
  })
})
