import { describe, expect, it, vi } from 'vitest'
import { createDesktopNotifications, oneMessageText, senderList, senderName, type NotifiedMessage } from './desktopNotifications'

function setup(options: { granted?: boolean; answer?: string; inView?: boolean; enabled?: boolean; load?: () => Promise<never> } = {}) {
  const plugin = {
    isPermissionGranted: vi.fn(async () => options.granted ?? true),
    requestPermission: vi.fn(async () => options.answer ?? 'denied'),
    sendNotification: vi.fn(),
  }
  const prefs = { desktopNotifications: options.enabled ?? true, setDesktopNotifications: vi.fn((on: boolean) => (prefs.desktopNotifications = on)) }
  const view = { inView: options.inView ?? false }
  const warn = vi.fn()
  const notifier = createDesktopNotifications({
    loadPlugin: vi.fn(options.load ?? (async () => plugin)),
    preferences: () => prefs,
    windowInView: () => view.inView,
    console: { warn },
  })
  const sync = (messages: NotifiedMessage[], folder = 'inbox', accountId = 'other:ann@example.org') =>
    notifier.syncInboxNotificationSnapshot({ folder, accountId, accountLabel: 'ann@example.org', messages })
  return { notifier, plugin, prefs, view, warn, sync }
}

const msg = (id: string, extra: Partial<NotifiedMessage> = {}): NotifiedMessage => ({
  id,
  is_unread: true,
  from: 'Bo Lane <bo@example.org>',
  subject: `Subject ${id}`,
  snippet: `Snippet ${id}`,
  ...extra,
})

describe('texts', () => {
  it.each([
    ['"Ann Lee" <ann@example.org>', 'Ann Lee'],
    ['  Ann Lee   <ann@example.org> ', 'Ann Lee'],
    ['"Lee, Ann" <ann@example.org>', 'Lee, Ann'],
    ['Cy <b> & Co <cy@example.org>', 'Cy <b> & Co'],
    ['<ann.lee@example.org>', 'ann.lee'],
    ['"" <ann@example.org>', 'ann'],
    ['ann@example.org', 'ann'],
    ['@example.org', '@example.org'],
    ['   ', 'someone'],
    [null, 'someone'],
  ])('the sender of %j is %j', (from, name) => {
    expect(senderName(from)).toBe(name)
  })

  it.each([
    [{ subject: ' Lunch ', snippet: 'See you\n\n  at  noon ' }, 'Lunch - See you at noon'],
    [{ subject: 'Lunch', snippet: '', body_text: 'From the\tbody' }, 'Lunch - From the body'],
    [{ subject: 'Lunch' }, 'Lunch'],
    [{ subject: '  ', snippet: 'Only a snippet' }, 'Only a snippet'],
    [{}, 'Open Corvella to read it.'],
  ])('one message %j reads %j', (message, text) => {
    expect(oneMessageText(message)).toBe(text)
  })

  it.each([
    [['Ann <a@x.org>', 'Bo <b@x.org>', 'Ann <a@x.org>'], 'Ann, Bo'],
    [['Ann <a@x.org>', 'Bo <b@x.org>', 'Cy <c@x.org>', 'Di <d@x.org>'], 'Ann, Bo, Cy, and more'],
  ])('senders %j are listed as %j', (froms, text) => {
    expect(senderList(froms.map((from, i) => msg(String(i), { from })))).toBe(text)
  })
})

describe('snapshots', () => {
  it('the first listing of an inbox only primes it, however much unread mail it holds', async () => {
    const { plugin, sync } = setup()
    await sync([msg('1'), msg('2'), msg('3')])
    expect(plugin.sendNotification).not.toHaveBeenCalled()
    expect(plugin.isPermissionGranted).not.toHaveBeenCalled()
  })

  it('one new unread message is named by its sender, with subject and snippet', async () => {
    const { plugin, sync } = setup()
    await sync([msg('1', { is_unread: false })])
    await sync([msg('2', { from: '"Cy <b> & Co" <cy@example.org>', subject: 'Q&A <b>tips</b>' }), msg('1', { is_unread: false })])
    expect(plugin.sendNotification.mock.calls).toEqual([
      [{ title: 'New message from Cy <b> & Co', body: 'Q&A <b>tips</b> - Snippet 2' }],
    ])
  })

  it('four new messages from two senders give the count, the inbox and the senders', async () => {
    const { plugin, sync } = setup()
    await sync([msg('old')])
    const ann = { from: 'Ann <ann@example.org>' }
    await sync([msg('a', ann), msg('b'), msg('c', ann), msg('d'), msg('old')])
    expect(plugin.sendNotification.mock.calls).toEqual([
      [{ title: '4 new messages in ann@example.org', body: 'Ann, Bo Lane, and more' }],
    ])
  })

  it.each([
    ['a message already listed, read then unread again', [msg('1', { is_unread: false })], [msg('1')], {}],
    ['a new message that is read', [msg('1')], [msg('2', { is_unread: false }), msg('1')], {}],
    ['a message without an id', [msg('1')], [msg('  '), msg('1')], {}],
    ['the window in front and focused', [msg('1')], [msg('2'), msg('1')], { inView: true }],
    ['notifications turned off', [msg('1')], [msg('2'), msg('1')], { enabled: false }],
    ['permission not granted', [msg('1')], [msg('2'), msg('1')], { granted: false }],
  ])('nothing is notified for %s', async (_name, first, second, options) => {
    const { plugin, sync } = setup(options)
    await sync(first)
    await sync(second)
    expect(plugin.sendNotification).not.toHaveBeenCalled()
    // Sending never asks: no prompt comes out of a listing.
    expect(plugin.requestPermission).not.toHaveBeenCalled()
  })

  it('other folders never notify nor touch what the inbox has seen', async () => {
    const { plugin, sync } = setup()
    await sync([msg('1')], 'sent')
    await sync([msg('2'), msg('1')], 'sent')
    expect(plugin.sendNotification).not.toHaveBeenCalled()
    await sync([msg('3')])
    expect(plugin.sendNotification).not.toHaveBeenCalled()
  })

  it('an inbox remembers the first 250 ids of its last listing; new mail anywhere in a listing counts', async () => {
    const { plugin, sync } = setup()
    const listing = Array.from({ length: 260 }, (_, i) => msg(`m${i}`))
    await sync(listing)
    await sync([...listing.slice(0, 255), msg('new'), ...listing.slice(255)])
    // m250..m259 fell outside the memory; "new" sits past the first 250 too.
    expect(plugin.sendNotification.mock.calls[0]![0].title).toBe('11 new messages in ann@example.org')
  })

  it('inboxes are apart, and a forgotten one primes again', async () => {
    const { notifier, plugin, sync } = setup()
    await sync([msg('1')], 'inbox', 'a')
    await sync([msg('1')], 'inbox', 'b')
    notifier.clearTrackedInboxMessages('a')
    await sync([msg('2'), msg('1')], 'inbox', 'a')
    expect(plugin.sendNotification).not.toHaveBeenCalled()
    await sync([msg('2'), msg('1')], 'inbox', 'b')
    expect(plugin.sendNotification).toHaveBeenCalledTimes(1)
    notifier.clearTrackedInboxMessages()
    await sync([msg('3'), msg('2'), msg('1')], 'inbox', 'a')
    await sync([msg('3'), msg('2'), msg('1')], 'inbox', 'b')
    expect(plugin.sendNotification).toHaveBeenCalledTimes(1)
  })
})

describe('permission', () => {
  it.each([
    ['granted by the query', { granted: true }, { interactive: true }, true, 0, true],
    ['granted when asked', { granted: false, answer: 'granted' }, { interactive: true }, true, 1, true],
    ['refused when asked', { granted: false, answer: 'denied' }, { interactive: true }, false, 1, false],
    ['not granted, not asked', { granted: false, answer: 'granted' }, { interactive: false }, false, 0, true],
  ])('%s', async (_name, options, request, allowed, prompts, stillOn) => {
    const { notifier, plugin, prefs } = setup(options)
    expect(await notifier.requestDesktopNotificationPermission(request)).toBe(allowed)
    expect(plugin.requestPermission).toHaveBeenCalledTimes(prompts)
    expect(prefs.desktopNotifications).toBe(stillOn)
  })

  it('a plugin that does not load is warned about once and counts as refused for the rest of the run', async () => {
    const failure = new Error('no bridge')
    const load = vi.fn(async () => Promise.reject(failure))
    const { notifier, prefs, warn, sync } = setup({ load: load as () => Promise<never> })
    expect(await notifier.requestDesktopNotificationPermission()).toBe(false)
    expect(prefs.desktopNotifications).toBe(false)
    prefs.desktopNotifications = true
    await sync([msg('1')])
    await sync([msg('2'), msg('1')])
    expect(await notifier.requestDesktopNotificationPermission({ interactive: false })).toBe(false)
    expect(warn.mock.calls).toEqual([['[Corvella] Desktop notification plugin unavailable:', failure]])
  })

  it('the start-up prompt is one request shared by concurrent callers, and none while notifications are off', async () => {
    const { notifier, plugin, prefs } = setup({ granted: false, answer: 'granted' })
    const [a, b] = [notifier.primeDesktopNotificationPermission(), notifier.primeDesktopNotificationPermission()]
    expect(await a).toBe(true)
    expect(await b).toBe(true)
    expect(plugin.requestPermission).toHaveBeenCalledTimes(1)
    prefs.desktopNotifications = false
    expect(await notifier.primeDesktopNotificationPermission()).toBe(false)
    expect(plugin.requestPermission).toHaveBeenCalledTimes(1)
  })
})
