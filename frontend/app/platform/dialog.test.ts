import { afterEach, expect, it } from 'vitest'
import { message, open, save } from './dialog'

afterEach(() => {
  delete window.__VELUN__
})

it('sends only the options given and passes the answer on', async () => {
  const calls: [string, unknown][] = []
  const answers: unknown[] = ['/home/u/Shots', null, true]
  window.__VELUN__ = {
    invoke: <T>(cmd: string, args?: Record<string, unknown>) => {
      calls.push([cmd, args])
      return Promise.resolve(answers.shift() as T)
    },
    listen: () => 0,
    unlisten: () => undefined,
  }
  await expect(
    open({ title: 'Choose screenshot folder', directory: true, multiple: false, canCreateDirectories: true, defaultPath: undefined }),
  ).resolves.toBe('/home/u/Shots')
  await expect(save({ defaultPath: 'report.pdf', filters: [{ name: 'Attachment', extensions: ['pdf'] }] })).resolves.toBeNull()
  await expect(message('Saved.', 'Corvella')).resolves.toBe(true)
  expect(calls).toEqual([
    ['plugin:dialog|open', { title: 'Choose screenshot folder', directory: true, multiple: false, canCreateDirectories: true }],
    ['plugin:dialog|save', { defaultPath: 'report.pdf', filters: [{ name: 'Attachment', extensions: ['pdf'] }] }],
    ['plugin:dialog|message', { title: 'Corvella', message: 'Saved.' }],
  ])
})
