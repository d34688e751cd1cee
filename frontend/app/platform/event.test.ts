import { afterEach, describe, expect, it } from 'vitest'
import type { VelunEvent } from './velun.d'
import { emit, emitTo, listen, once } from './event'

type Handler = (e: VelunEvent) => void

// A bridge that keeps handlers as the shell's does and records every call.
function fakeBridge(refuse: string[] = []) {
  const calls: [string, unknown][] = []
  const handlers = new Map<string, Map<number, Handler>>()
  let next = 1
  window.__VELUN__ = {
    invoke: <T>(cmd: string, args?: Record<string, unknown>) => {
      calls.push([cmd, args])
      return refuse.includes(cmd)
        ? Promise.reject(`Command ${cmd.slice('plugin:'.length)} not allowed by ACL`)
        : Promise.resolve(null as T)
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
  const fire = (event: string, payload: unknown) =>
    handlers.get(event)?.forEach((h, id) => h({ event, id, payload }))
  const count = (event: string) => handlers.get(event)?.size ?? 0
  return { calls, fire, count }
}

describe('event', () => {
  afterEach(() => {
    delete window.__VELUN__
  })

  it('asks the shell before listening and stops listening once', async () => {
    const bridge = fakeBridge()
    const seen: unknown[] = []
    const stop = await listen<{ n: number }>('mail:new', (e) => seen.push(e.payload))
    bridge.fire('mail:new', { n: 1 })
    stop()
    stop()
    bridge.fire('mail:new', { n: 2 })
    expect(seen).toEqual([{ n: 1 }])
    expect(bridge.count('mail:new')).toBe(0)
    expect(bridge.calls).toEqual([
      ['plugin:event|listen', { event: 'mail:new' }],
      ['plugin:event|unlisten', { event: 'mail:new', eventId: 1 }],
    ])
  })

  it('registers nothing when the shell refuses', async () => {
    const bridge = fakeBridge(['plugin:event|listen'])
    await expect(listen('mail:new', () => undefined)).rejects.toBe('Command event|listen not allowed by ACL')
    expect(bridge.count('mail:new')).toBe(0)
  })

  it('once delivers only the first event', async () => {
    const bridge = fakeBridge()
    const seen: unknown[] = []
    await once('sidecar-ready', (e) => seen.push(e.payload))
    bridge.fire('sidecar-ready', 'a')
    bridge.fire('sidecar-ready', 'b')
    expect(seen).toEqual(['a'])
    expect(bridge.count('sidecar-ready')).toBe(0)
  })

  it('emits with the payload, or null without one', async () => {
    const bridge = fakeBridge()
    await emit('menu/state', { checked: true })
    await emit('ping')
    await emitTo('main', 'ping', 0)
    expect(bridge.calls).toEqual([
      ['plugin:event|emit', { event: 'menu/state', payload: { checked: true } }],
      ['plugin:event|emit', { event: 'ping', payload: null }],
      ['plugin:event|emit_to', { target: 'main', event: 'ping', payload: 0 }],
    ])
  })
})
