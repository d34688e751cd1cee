import { afterEach, describe, expect, it } from 'vitest'
import { isPermissionGranted, requestPermission, sendNotification } from './notification'

function fakeShell(answer: (cmd: string) => unknown) {
  const calls: [string, unknown][] = []
  window.__VELUN__ = {
    invoke: <T>(cmd: string, args?: Record<string, unknown>) => {
      calls.push([cmd, args])
      try {
        return Promise.resolve(answer(cmd) as T)
      } catch (e) {
        return Promise.reject(e)
      }
    },
    listen: () => 1,
    unlisten: () => undefined,
  }
  return calls
}

describe('notification', () => {
  afterEach(() => {
    delete window.__VELUN__
  })

  it('asks for permission with the answers the shell gives', async () => {
    const calls = fakeShell((cmd) => (cmd.endsWith('is_permission_granted') ? true : 'granted'))
    await expect(isPermissionGranted()).resolves.toBe(true)
    await expect(requestPermission()).resolves.toBe('granted')
    expect(calls.map(([cmd]) => cmd)).toEqual([
      'plugin:notification|is_permission_granted',
      'plugin:notification|request_permission',
    ])
  })

  it('sends the title and body as they are and leaves out what is not given', async () => {
    const calls = fakeShell(() => null)
    await sendNotification({ title: 'New message from Ann', body: 'Q&A <today>' })
    await sendNotification('Just a title')
    expect(calls).toEqual([
      ['plugin:notification|notify', { title: 'New message from Ann', body: 'Q&A <today>' }],
      ['plugin:notification|notify', { title: 'Just a title' }],
    ])
  })

  it("passes the shell's failure on", async () => {
    fakeShell(() => {
      throw 'desktop notifications are unavailable: there is no D-Bus session bus'
    })
    await expect(sendNotification({ title: 't' })).rejects.toMatch('no D-Bus session bus')
  })
})
