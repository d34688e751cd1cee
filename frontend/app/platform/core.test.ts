import { afterEach, describe, expect, it } from 'vitest'
import { DesktopUnavailableError, invoke, invokePlugin } from './core'

describe('invoke', () => {
  afterEach(() => {
    delete window.__VELUN__
  })

  it('rejects clearly outside the shell', async () => {
    await expect(invoke('log_message', { message: 'x' })).rejects.toBeInstanceOf(DesktopUnavailableError)
  })

  it('addresses plugin commands by their key and passes the shell text of a refusal on', async () => {
    const calls: [string, unknown][] = []
    window.__VELUN__ = {
      invoke: <T>(cmd: string, args?: Record<string, unknown>) => {
        calls.push([cmd, args])
        return cmd === 'plugin:app|version'
          ? Promise.resolve('0.1.3' as T)
          : Promise.reject(`Command ${cmd} not allowed by ACL`)
      },
      listen: () => 1,
      unlisten: () => undefined,
    }
    await expect(invokePlugin('app', 'version')).resolves.toBe('0.1.3')
    await expect(invokePlugin('tray', 'new', { id: 1 })).rejects.toBe('Command plugin:tray|new not allowed by ACL')
    expect(calls).toEqual([
      ['plugin:app|version', {}],
      ['plugin:tray|new', { id: 1 }],
    ])
  })
})
