// Events from the shell. The bridge keeps the handlers page-side; asking the
// shell first means the access rules decide whether the page may listen.
import { invokePlugin } from './core'
import type { VelunEvent } from './velun.d'

export type { VelunEvent }
export type EventHandler<T> = (event: VelunEvent<T>) => void
export type UnlistenFn = () => void

function bridge() {
  const b = typeof window !== 'undefined' ? window.__VELUN__ : undefined
  if (!b) throw new Error('Not running in the desktop shell: events are unavailable')
  return b
}

export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  await invokePlugin('event', 'listen', { event })
  const b = bridge()
  const id = b.listen(event, handler as EventHandler<unknown>)
  let active = true
  return () => {
    if (!active) return
    active = false
    b.unlisten(event, id)
    // The handler is already gone; the shell's answer changes nothing for the page.
    invokePlugin('event', 'unlisten', { event, eventId: id }).catch(() => undefined)
  }
}

// Calls the handler for the first event only.
export async function once<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  let fired = false
  let stop: UnlistenFn = () => undefined
  stop = await listen<T>(event, (e) => {
    if (fired) return
    fired = true
    stop()
    handler(e)
  })
  return stop
}

export function emit(event: string, payload?: unknown): Promise<void> {
  return invokePlugin('event', 'emit', { event, payload: payload ?? null })
}

export function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  return invokePlugin('event', 'emit_to', { target, event, payload: payload ?? null })
}
