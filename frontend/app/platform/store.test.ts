import { afterEach, expect, it } from 'vitest'
import { getStore, load, Store } from './store'

type Args = Record<string, unknown>

function fakeShell(answer: (cmd: string, args: Args) => unknown) {
  const calls: [string, Args][] = []
  window.__VELUN__ = {
    invoke: <T>(cmd: string, args: Args = {}) => {
      calls.push([cmd, args])
      try {
        return Promise.resolve(answer(cmd, args) as T)
      } catch (e) {
        return Promise.reject(e)
      }
    },
    listen: () => 0,
    unlisten: () => undefined,
  }
  return calls
}

afterEach(() => {
  delete window.__VELUN__
})

it('loads a file once into a store addressed by its id', async () => {
  const calls = fakeShell(() => 3)
  const store = await load('corvella_auth.json', { defaults: {}, autoSave: 100 })
  expect(store).toBeInstanceOf(Store)
  expect(store.rid).toBe(3)
  expect(calls).toEqual([['plugin:store|load', { path: 'corvella_auth.json', options: { defaults: {}, autoSave: 100 } }]])
})

it('sends every operation with the store id and reads the answers', async () => {
  const answers: Record<string, unknown> = {
    'plugin:store|set': null,
    'plugin:store|has': true,
    'plugin:store|delete': false,
    'plugin:store|keys': ['locked'],
    'plugin:store|values': [true],
    'plugin:store|entries': [['locked', true]],
    'plugin:store|length': 1,
  }
  const calls = fakeShell((cmd) => answers[cmd] ?? null)
  const store = new Store(5)
  const cases: [() => Promise<unknown>, string, Args, unknown][] = [
    [() => store.set('locked', true), 'set', { key: 'locked', value: true }, undefined],
    [() => store.set('gone', undefined), 'set', { key: 'gone', value: null }, undefined],
    [() => store.has('locked'), 'has', { key: 'locked' }, true],
    [() => store.delete('session'), 'delete', { key: 'session' }, false],
    [() => store.keys(), 'keys', {}, ['locked']],
    [() => store.values(), 'values', {}, [true]],
    [() => store.entries(), 'entries', {}, [['locked', true]]],
    [() => store.length(), 'length', {}, 1],
    [() => store.clear(), 'clear', {}, undefined],
    [() => store.reset(), 'reset', {}, undefined],
    [() => store.reload(), 'reload', {}, undefined],
    [() => store.save(), 'save', {}, undefined],
  ]
  for (const [run, , , result] of cases) await expect(run()).resolves.toEqual(result)
  expect(calls).toEqual(cases.map(([, cmd, args]) => [`plugin:store|${cmd}`, { rid: 5, ...args }]))
})

it('tells a stored null from a missing key', async () => {
  fakeShell((_, args) => (args.key === 'registry' ? [null, true] : [null, false]))
  const store = new Store(1)
  await expect(store.get('registry')).resolves.toBeNull()
  await expect(store.get('token')).resolves.toBeUndefined()
})

it('answers null for a file not loaded, and passes the shell refusal on', async () => {
  fakeShell(() => null)
  await expect(getStore('corvella_inbox_accounts.json')).resolves.toBeNull()
  const refusal = 'invalid store path "../x.json": the name must be a plain file name in the data folder'
  fakeShell(() => {
    throw refusal
  })
  await expect(load('../x.json')).rejects.toBe(refusal)
})
