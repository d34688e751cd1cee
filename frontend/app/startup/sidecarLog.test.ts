import { describe, expect, it, vi } from 'vitest'
import type { EventHandler } from '~/platform/event'
import { installSidecarLogListeners, PORT_IN_USE_WARNING, SIDECAR_LOG_FLAG, type SidecarLogDeps } from './sidecarLog'

function setUp(desktop = true) {
  const handlers = new Map<string, EventHandler<unknown>>()
  const out = { debug: vi.fn(), warn: vi.fn(), error: vi.fn() }
  const deps: SidecarLogDeps = {
    window: {},
    isDesktopRuntime: () => desktop,
    listen: vi.fn(async (event: string, handler: EventHandler<unknown>) => {
      handlers.set(event, handler)
      return () => undefined
    }),
    console: out,
  }
  const emit = (event: string, payload: unknown) => handlers.get(event)!({ event, id: 1, payload })
  return { deps, out, handlers, emit }
}

describe('back-end output plugin', () => {
  it('listens once per window and only inside the shell', () => {
    const outside = setUp(false)
    expect(installSidecarLogListeners(outside.deps)).toBe(false)
    expect(outside.deps.listen).not.toHaveBeenCalled()

    const inside = setUp()
    expect(installSidecarLogListeners(inside.deps)).toBe(true)
    expect(inside.deps.window[SIDECAR_LOG_FLAG]).toBe(true)
    expect(installSidecarLogListeners(inside.deps)).toBe(false)
    expect(inside.deps.listen).toHaveBeenCalledTimes(2)
    expect([...inside.handlers.keys()]).toEqual(['sidecar-stdout', 'sidecar-stderr'])
  })

  it.each([
    ['sidecar-stdout', 'GET /api/sidecar-id 200  \n', 'debug', 'GET /api/sidecar-id 200'],
    ['sidecar-stdout', 'ERROR: on stdout stays debug', 'debug', 'ERROR: on stdout stays debug'],
    ['sidecar-stderr', 'Traceback (most recent call last):', 'error', 'Traceback (most recent call last):'],
    ['sidecar-stderr', 'error: lower case counts', 'error', 'error: lower case counts'],
    ['sidecar-stderr', 'Critical: disk full', 'error', 'Critical: disk full'],
    ['sidecar-stderr', 'error without a colon', 'debug', 'error without a colon'],
    ['sidecar-stderr', 'warning: slow server\r\n', 'warn', 'warning: slow server'],
    ['sidecar-stderr', 'INFO: started', 'debug', 'INFO: started'],
  ] as const)('%s %j goes out as %s', (event, payload, level, line) => {
    const { deps, out, emit } = setUp()
    installSidecarLogListeners(deps)
    emit(event, payload)
    expect(out[level]).toHaveBeenCalledExactlyOnceWith('[sidecar]', line)
    const others = (['debug', 'warn', 'error'] as const).filter((each) => each !== level)
    for (const other of others) expect(out[other]).not.toHaveBeenCalled()
  })

  it('follows an error line about a taken port with the port warning', () => {
    const { deps, out, emit } = setUp()
    installSidecarLogListeners(deps)
    emit('sidecar-stderr', 'ERROR: bind failed: Address already in use')
    emit('sidecar-stderr', 'ERROR: [Errno 48] in use')
    expect(out.error).toHaveBeenCalledTimes(2)
    expect(out.warn.mock.calls).toEqual([[PORT_IN_USE_WARNING], [PORT_IN_USE_WARNING]])
    // Only an error line raises it.
    emit('sidecar-stderr', 'note: address already in use')
    expect(out.warn).toHaveBeenCalledTimes(2)
  })

  it('ignores blank lines and payloads that are not text', () => {
    const { deps, out, emit } = setUp()
    installSidecarLogListeners(deps)
    emit('sidecar-stdout', '   \t ')
    emit('sidecar-stderr', '\n')
    emit('sidecar-stderr', { line: 'ERROR: x' })
    expect(out.debug).not.toHaveBeenCalled()
    expect(out.error).not.toHaveBeenCalled()
  })
})
