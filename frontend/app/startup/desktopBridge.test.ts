import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { VelunBridge, VelunEvent } from '~/platform/velun.d'

type Module = typeof import('./desktopBridge')

const SECRET = 'secret-token-9f2e'

// Answers like the shell: a refusal rejects with the shell's text.
function installBridge(answer: (cmd: string, args: Record<string, unknown>) => unknown = () => null) {
  const bridge = {
    invoke: vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => answer(cmd, args)),
    listen: vi.fn<(event: string, handler: (event: VelunEvent) => void) => number>(() => 7),
    unlisten: vi.fn(),
  }
  window.__VELUN__ = bridge as unknown as VelunBridge
  return bridge
}

// A fresh copy of the module-wide state for every test.
async function load(): Promise<Module> {
  vi.resetModules()
  return import('./desktopBridge')
}

let consoleError: ReturnType<typeof vi.spyOn>
let consoleWarn: ReturnType<typeof vi.spyOn>
let consoleInfo: ReturnType<typeof vi.spyOn>

beforeEach(() => {
  consoleError = vi.spyOn(console, 'error').mockImplementation(() => undefined)
  consoleWarn = vi.spyOn(console, 'warn').mockImplementation(() => undefined)
  consoleInfo = vi.spyOn(console, 'info').mockImplementation(() => undefined)
})

afterEach(() => {
  delete window.__VELUN__
  delete (window as { __VELUN_INTERNALS__?: unknown }).__VELUN_INTERNALS__
  vi.doUnmock('~/platform/path')
  vi.doUnmock('~/platform/event')
  vi.restoreAllMocks()
})

function everyConsoleText(): string {
  return [consoleError, consoleWarn, consoleInfo]
    .flatMap((spy) => spy.mock.calls.flat())
    .map((part) => (typeof part === 'string' ? part : JSON.stringify(part) ?? String(part)))
    .join('\n')
}

describe('isDesktopRuntime', () => {
  it.each([
    ['no global', {}, false],
    ['the page bridge', { __VELUN__: {} }, true],
    ['only the internals global', { __VELUN_INTERNALS__: {} }, true],
    ['null placeholders', { __VELUN__: null, __VELUN_INTERNALS__: null }, false],
  ])('with %s answers %s', async (_name, globals, expected) => {
    Object.assign(window, globals)
    const { isDesktopRuntime } = await load()
    expect(isDesktopRuntime()).toBe(expected)
  })
})

describe('commands and events', () => {
  const refusal = 'Secure-store namespace must be 1-64 characters.'

  it.each([
    {
      name: 'a command the shell refuses passes on the shell text',
      setup: () => installBridge(() => Promise.reject(refusal)),
      call: (m: Module) => m.invokeCommand('write_secure_store', { namespace: '', json: `{"token":"${SECRET}"}` }),
      failure: refusal,
      logged: 'Failed to invoke command write_secure_store:',
    },
    {
      name: 'a command without the shell',
      setup: () => undefined,
      call: (m: Module) => m.invokeCommand('write_secure_store', { namespace: 'session', json: SECRET }),
      failure: 'Velun invoke not available',
      logged: 'Failed to invoke command write_secure_store:',
    },
    {
      name: 'a listen the shell refuses passes on the shell text',
      setup: () => installBridge(() => Promise.reject('event.listen not allowed')),
      call: (m: Module) => m.addEventListener('corvella:menu-action', () => undefined),
      failure: 'event.listen not allowed',
      logged: 'Failed to listen to event corvella:menu-action:',
    },
    {
      name: 'a listen without the shell',
      setup: () => undefined,
      call: (m: Module) => m.addEventListener('sidecar-stdout', () => undefined),
      failure: 'Velun listen not available',
      logged: 'Failed to listen to event sidecar-stdout:',
    },
  ])('$name: one console error, then the failure unchanged', async ({ setup, call, failure, logged }) => {
    setup()
    const m = await load()
    const caught = await call(m).then(
      () => {
        throw new Error('expected a failure')
      },
      (error: unknown) => error,
    )
    expect(caught instanceof Error ? caught.message : caught).toBe(failure)
    expect(consoleError).toHaveBeenCalledTimes(1)
    expect(consoleError).toHaveBeenCalledWith(logged, caught)
    expect(everyConsoleText()).not.toContain(SECRET)
  })

  it('hands a command its name and arguments, an empty record by default, and returns its result', async () => {
    const bridge = installBridge((cmd) => (cmd === 'is_sidecar_running' ? true : 'started'))
    const m = await load()
    await expect(m.isSidecarRunning()).resolves.toBe(true)
    await expect(m.invokeCommand('read_secure_store', { namespace: 'session' })).resolves.toBe('started')
    expect(bridge.invoke.mock.calls).toEqual([
      ['is_sidecar_running', {}],
      ['read_secure_store', { namespace: 'session' }],
    ])
  })

  it('delivers shell events to the handler until the returned function stops listening', async () => {
    const bridge = installBridge()
    const m = await load()
    const seen: unknown[] = []
    const stop = await m.addEventListener<{ action: string }>('corvella:menu-action', (e) => seen.push(e.payload))
    const deliver = bridge.listen.mock.calls[0]![1]
    deliver({ event: 'corvella:menu-action', id: 7, payload: { action: 'file.new' } })
    stop()
    expect(seen).toEqual([{ action: 'file.new' }])
    expect(bridge.unlisten).toHaveBeenCalledWith('corvella:menu-action', 7)
  })
})

describe('useDesktopBridge', () => {
  it('gives each caller its own load state', async () => {
    installBridge()
    const m = await load()
    const first = m.useDesktopBridge()
    const second = m.useDesktopBridge()

    const loading = first.initializeVelun()
    expect(first.isLoading.value).toBe(true)
    expect(await loading).not.toBeNull()
    expect([first.isAvailable.value, first.isLoading.value, first.error.value]).toEqual([true, false, null])
    expect(second.isAvailable.value).toBe(false)

    await second.invokeCommand('get_startup_hint')
    expect(second.isAvailable.value).toBe(true)
  })

  it('keeps a failed load in error and fails the calls that need the bridge', async () => {
    installBridge()
    // Fails while the operations are taken from the loaded module.
    vi.doMock('~/platform/event', () => ({
      get listen(): never {
        throw new Error('chunk did not load')
      },
    }))
    const m = await load()
    const user = m.useDesktopBridge()

    await expect(user.initializeVelun()).resolves.toBeNull()
    expect(consoleError).toHaveBeenCalledWith('Failed to initialize Velun:', expect.anything())
    expect(user.error.value).toBe('chunk did not load')
    expect([user.isAvailable.value, user.isLoading.value]).toEqual([false, false])
    await expect(user.invokeCommand('start_sidecar')).rejects.toThrow('Velun invoke not available')
  })

  it('warns once per load outside the shell and reports nothing as available', async () => {
    const m = await load()
    const user = m.useDesktopBridge()
    await expect(user.initializeVelun()).resolves.toBeNull()
    expect(consoleWarn).toHaveBeenCalledWith('Not running in Velun context')
    expect([user.isAvailable.value, user.error.value]).toEqual([false, null])
  })
})

describe('getImageUrl', () => {
  const path = '/home/user/Downloads/logo ä.png'
  const url = `asset://localhost/${encodeURIComponent(path)}`

  async function withConverter(convert: (p: string, protocol?: string) => string) {
    const spy = vi.fn(convert)
    vi.doMock('~/platform/path', () => ({ convertFileSrc: spy }))
    installBridge()
    return { m: await load(), convert: spy }
  }

  it('converts a path once for overlapping requests and answers later ones from the cache', async () => {
    const { m, convert } = await withConverter((p, protocol) => `${protocol}://localhost/${encodeURIComponent(p)}`)

    const answers = await Promise.all([m.getImageUrl(path), m.getImageUrl(path)])
    expect(answers).toEqual([url, url])
    await expect(m.getImageUrl(path)).resolves.toBe(url)
    expect(convert.mock.calls).toEqual([[path, 'asset']])

    m.clearUrlCache()
    await expect(m.getImageUrl(path)).resolves.toBe(url)
    expect(convert).toHaveBeenCalledTimes(2)
  })

  it('does not refill the cache from a conversion that was running when it was cleared', async () => {
    const { m, convert } = await withConverter(() => url)
    const running = m.getImageUrl(path)
    m.clearUrlCache()
    await running
    await m.getImageUrl(path)
    expect(convert).toHaveBeenCalledTimes(2)
  })

  it('answers and keeps the path itself when the conversion fails', async () => {
    const failure = new Error('bad path')
    const { m, convert } = await withConverter(() => {
      throw failure
    })
    await expect(m.getImageUrl(path)).resolves.toBe(path)
    await expect(m.getImageUrl(path)).resolves.toBe(path)
    expect(convert).toHaveBeenCalledTimes(1)
    expect(consoleError).toHaveBeenCalledWith('Failed to convert file src:', failure)
  })

  it.each([
    ['an empty path', '', ''],
    ['a path outside the shell', path, path],
  ])('answers %s with %j', async (_name, input, expected) => {
    const m = await load()
    await expect(m.getImageUrl(input)).resolves.toBe(expected)
  })
})

describe('logDiagnostic', () => {
  const selfReferring: Record<string, unknown> = { step: 'restore' }
  selfReferring.self = selfReferring
  const long = 'x'.repeat(600)

  it.each([
    {
      name: 'a 600-character message is cut to 500 and the context follows after a blank',
      message: long,
      context: { attempt: 1, ok: false } as Record<string, unknown> | undefined,
      sent: `${'x'.repeat(500)}...`,
      contextText: '{"attempt":1,"ok":false}',
    },
    {
      name: 'a cut never splits a character made of two code units',
      message: `${'a'.repeat(499)}😀${'b'.repeat(20)}`,
      context: undefined,
      sent: `${'a'.repeat(499)}😀...`,
      contextText: '',
    },
    { name: 'a message of blanks', message: ' \n\t ', context: undefined, sent: 'unknown error', contextText: '' },
    { name: 'an empty context', message: '  ready  ', context: {}, sent: 'ready', contextText: '' },
    {
      name: 'a context that refers to itself',
      message: 'restore failed',
      context: selfReferring,
      sent: 'restore failed',
      contextText: '[unserializable-context]',
    },
    {
      name: 'a context that JSON cannot write',
      message: 'count',
      context: { big: BigInt(1) },
      sent: 'count',
      contextText: '[unserializable-context]',
    },
  ])('$name', async ({ message, context, sent, contextText }) => {
    const bridge = installBridge()
    const { logDiagnostic } = await load()
    await logDiagnostic('info', 'startup', message, context)

    const line = contextText ? `${sent} ${contextText}` : sent
    expect(consoleInfo.mock.calls).toEqual([[`[Corvella][startup] ${line}`]])
    expect(bridge.invoke.mock.calls).toEqual([
      ['log_message', { level: 'info', source: 'startup', message: sent, context: contextText }],
    ])
  })

  it.each([
    ['error', 'error'],
    ['warn', 'warn'],
    ['info', 'info'],
    ['debug', 'info'],
  ] as const)('writes level %s to console.%s', async (level, method) => {
    installBridge()
    const { logDiagnostic } = await load()
    await logDiagnostic(level as 'info', 'sidecar-startup', 'probe')
    const spies = { error: consoleError, warn: consoleWarn, info: consoleInfo }
    for (const [name, spy] of Object.entries(spies)) {
      expect(spy.mock.calls).toEqual(name === method ? [['[Corvella][sidecar-startup] probe']] : [])
    }
  })

  it('leaves one console warning and no failure when the shell does not take the line', async () => {
    installBridge(() => Promise.reject('log_message: missing field message'))
    const { logDiagnostic } = await load()
    await expect(logDiagnostic('error', 'corvella-account-api', 'HTTP 500')).resolves.toBeUndefined()
    expect(consoleWarn.mock.calls).toEqual([
      ['[Corvella] Failed to forward diagnostic log to Velun:', 'log_message: missing field message'],
    ])
    expect(consoleError.mock.calls).toEqual([['[Corvella][corvella-account-api] HTTP 500']])
  })
})
