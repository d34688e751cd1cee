import { afterEach, expect, it } from 'vitest'
import { getVersion } from './app'

afterEach(() => {
  delete window.__VELUN__
})

it('reads the version from the shell', async () => {
  const calls: [string, unknown][] = []
  window.__VELUN__ = {
    invoke: <T>(cmd: string, args?: Record<string, unknown>) => {
      calls.push([cmd, args])
      return Promise.resolve('0.1.3' as T)
    },
    listen: () => 0,
    unlisten: () => undefined,
  }
  await expect(getVersion()).resolves.toBe('0.1.3')
  expect(calls).toEqual([['plugin:app|version', {}]])
})
