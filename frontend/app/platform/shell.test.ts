import { afterEach, describe, expect, it } from 'vitest'
import { open } from './shell'

describe('shell.open', () => {
  afterEach(() => {
    delete window.__VELUN__
  })

  it('passes the link alone, never a program, and the refusal text on', async () => {
    const calls: [string, unknown][] = []
    window.__VELUN__ = {
      invoke: <T>(cmd: string, args?: Record<string, unknown>) => {
        calls.push([cmd, args])
        const path = (args as { path: string }).path
        return path.startsWith('mailto:') ? Promise.resolve(null as T) : Promise.reject(`Not allowed to open ${path}`)
      },
      listen: () => 1,
      unlisten: () => undefined,
    }
    await expect(open('mailto:support@corvella.app')).resolves.toBeUndefined()
    await expect(open('file:///etc/passwd')).rejects.toBe('Not allowed to open file:///etc/passwd')
    expect(calls).toEqual([
      ['plugin:shell|open', { path: 'mailto:support@corvella.app' }],
      ['plugin:shell|open', { path: 'file:///etc/passwd' }],
    ])
  })
})
