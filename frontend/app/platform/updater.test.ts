import { afterEach, describe, expect, it } from 'vitest'
import type { VelunEvent } from './velun.d'
import { check, type DownloadEvent } from './updater'

type Handler = (e: VelunEvent) => void

// A shell that answers the updater's commands and, like the real one, sends a
// download's progress events on the page's channel before it answers.
function fakeShell(opts: { update?: unknown; progress?: DownloadEvent[]; fail?: string } = {}) {
  const calls: [string, unknown][] = []
  const handlers = new Map<string, Map<number, Handler>>()
  let next = 1
  window.__VELUN__ = {
    invoke: <T>(cmd: string, args: Record<string, unknown> = {}) => {
      calls.push([cmd, args])
      if (cmd === 'plugin:updater|check') return Promise.resolve((opts.update ?? null) as T)
      const channel = args.channel as string | undefined
      if (channel) {
        for (const payload of opts.progress ?? []) {
          handlers.get(channel)?.forEach((h, id) => h({ event: channel, id, payload }))
        }
      }
      return opts.fail ? Promise.reject(opts.fail) : Promise.resolve(null as T)
    },
    listen: (event, handler) => {
      const id = next++
      if (!handlers.has(event)) handlers.set(event, new Map())
      handlers.get(event)!.set(id, handler)
      return id
    },
    unlisten: (event, id) => {
      handlers.get(event)?.delete(id)
    },
  }
  const listening = () => [...handlers.values()].reduce((n, m) => n + m.size, 0)
  return { calls, listening }
}

const offered = { rid: 4, version: '0.2.0', currentVersion: '0.1.3', date: '2026-03-05T10:00:00Z', body: 'Notes' }

describe('updater', () => {
  afterEach(() => {
    delete window.__VELUN__
  })

  it('answers null when there is nothing newer', async () => {
    const shell = fakeShell()
    await expect(check()).resolves.toBeNull()
    expect(shell.calls).toEqual([['plugin:updater|check', {}]])
  })

  it('offers the update with what the settings card shows', async () => {
    fakeShell({ update: offered })
    const update = await check()
    expect(update).toMatchObject(offered)
  })

  it('reports progress in order on its own channel and stops listening when done', async () => {
    const progress: DownloadEvent[] = [
      { event: 'Started', data: { contentLength: 10 } },
      { event: 'Progress', data: { chunkLength: 6 } },
      { event: 'Progress', data: { chunkLength: 4 } },
      { event: 'Finished' },
    ]
    const shell = fakeShell({ update: offered, progress })
    const update = (await check())!
    const seen: DownloadEvent[] = []
    await update.downloadAndInstall((e) => seen.push(e))
    expect(seen).toEqual(progress)
    expect(shell.listening()).toBe(0)
    const [cmd, args] = shell.calls[1]!
    expect(cmd).toBe('plugin:updater|download_and_install')
    expect(args).toMatchObject({ rid: 4, channel: expect.stringMatching(/^updater:progress:\d+$/) })

    // Two downloads never share a channel.
    await update.download(() => undefined)
    expect((shell.calls[2]![1] as { channel: string }).channel).not.toBe((args as { channel: string }).channel)
  })

  it('passes a refusal on and still stops listening', async () => {
    const shell = fakeShell({ update: offered, fail: 'Signature refused: the file does not match its signature' })
    const update = (await check())!
    await expect(update.downloadAndInstall(() => undefined)).rejects.toMatch('Signature')
    expect(shell.listening()).toBe(0)
    await expect(update.install()).rejects.toMatch('Signature')
    expect(shell.calls.at(-1)).toEqual(['plugin:updater|install', { rid: 4 }])
  })

  it('sends no channel when nobody listens', async () => {
    const shell = fakeShell({ update: offered })
    await (await check())!.downloadAndInstall()
    expect(shell.calls[1]).toEqual(['plugin:updater|download_and_install', { rid: 4 }])
  })
})
