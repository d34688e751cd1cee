import { afterEach, describe, expect, it } from 'vitest'
import { bytesToBase64 } from './fs'
import { fetch, REQUEST_CANCELLED } from './http'

type Args = Record<string, unknown>

// A stand-in for the shell: records every call; rejections are texts, as the real bridge gives them.
function fakeShell(answer: (cmd: string, args: Args) => unknown) {
  const calls: [string, Args][] = []
  window.__VELUN__ = {
    invoke: <T>(cmd: string, args: Args = {}) => {
      calls.push([cmd, args])
      return new Promise<T>((resolve, reject) => {
        try {
          Promise.resolve(answer(cmd, args)).then((v) => resolve(v as T), reject)
        } catch (e) {
          reject(e)
        }
      })
    },
    listen: () => 0,
    unlisten: () => undefined,
  }
  return calls
}

const head = (extra: Partial<Record<string, unknown>> = {}) => ({
  status: 200,
  statusText: 'OK',
  headers: [
    ['content-type', 'application/json'],
    ['x-corvella-service', 'sidecar'],
  ],
  url: 'http://127.0.0.1:8009/api/features',
  rid: 7,
  ...extra,
})

// Answers like the plugin; waiting calls fail once a cancel arrives.
function plugin(body: string, options: { holdSend?: boolean; holdBody?: boolean } = {}) {
  let cancel: ((why: string) => void) | undefined
  const hold = () => new Promise((_, reject) => (cancel = reject))
  return (cmd: string) => {
    if (cmd === 'plugin:http|fetch') return 7
    if (cmd === 'plugin:http|fetch_send') return options.holdSend ? hold() : head()
    if (cmd === 'plugin:http|fetch_read_body') return options.holdBody ? hold() : bytesToBase64(new TextEncoder().encode(body))
    if (cmd === 'plugin:http|fetch_cancel' || cmd === 'plugin:http|fetch_cancel_body') {
      cancel?.(REQUEST_CANCELLED)
      return null
    }
    throw `Command ${cmd} not found`
  }
}

// The clientConfig of the first call.
const sentConfig = (calls: [string, Args][]) => (calls[0]?.[1].clientConfig ?? {}) as Record<string, unknown>

afterEach(() => {
  delete window.__VELUN__
})

describe('fetch through the shell', () => {
  it('sends the request once and builds the response from the answers', async () => {
    const calls = fakeShell(plugin('{"imap_integration":true}'))
    const res = await fetch('http://127.0.0.1:8009/api/features', {
      headers: { Authorization: 'Bearer t', 'X-Trace': '1' },
    })
    expect(calls).toEqual([
      [
        'plugin:http|fetch',
        {
          clientConfig: {
            method: 'GET',
            url: 'http://127.0.0.1:8009/api/features',
            headers: [
              ['authorization', 'Bearer t'],
              ['x-trace', '1'],
            ],
            data: null,
          },
        },
      ],
      ['plugin:http|fetch_send', { rid: 7 }],
      ['plugin:http|fetch_read_body', { rid: 7 }],
    ])
    expect([res.status, res.statusText, res.ok, res.url, res.redirected]).toEqual([
      200,
      'OK',
      true,
      'http://127.0.0.1:8009/api/features',
      false,
    ])
    expect(res.headers.get('X-Corvella-Service')).toBe('sidecar')
    await expect(res.json()).resolves.toEqual({ imap_integration: true })
    expect(res.bodyUsed).toBe(true)
    await expect(res.text()).rejects.toThrow(TypeError)
  })

  it('encodes each kind of body as bytes, with the type a browser would add', async () => {
    const cases: [BodyInit, number[], string | null][] = [
      ['{"a":"é"}', [...new TextEncoder().encode('{"a":"é"}')], 'text/plain;charset=UTF-8'],
      [new Uint8Array([0, 255, 10]), [0, 255, 10], null],
      [new URLSearchParams({ q: 'a b' }), [...new TextEncoder().encode('q=a+b')], 'application/x-www-form-urlencoded;charset=UTF-8'],
    ]
    for (const [body, bytes, type] of cases) {
      const calls = fakeShell(plugin(''))
      await fetch('http://localhost:8009/x', { method: 'POST', body, maxRedirections: 0, connectTimeout: 500 })
      const config = sentConfig(calls)
      expect(config.data).toBe(bytesToBase64(new Uint8Array(bytes)))
      expect(Object.fromEntries(config.headers as [string, string][])['content-type']).toBe(type ?? undefined)
      expect([config.method, config.maxRedirections, config.connectTimeout]).toEqual(['POST', 0, 500])
    }
    // The caller's own type wins.
    const calls = fakeShell(plugin(''))
    await fetch('http://localhost:8009/x', { method: 'POST', body: '{}', headers: { 'Content-Type': 'application/json' } })
    expect(sentConfig(calls).headers).toEqual([['content-type', 'application/json']])
  })

  it('rejects with the shell text when the address is refused, and sends nothing more', async () => {
    const refusal = 'url not allowed on the configured scope: http://example.test/'
    const calls = fakeShell((cmd) => {
      throw cmd === 'plugin:http|fetch' ? refusal : 'unexpected'
    })
    await expect(fetch('http://example.test/')).rejects.toThrow(refusal)
    expect(calls.map(([cmd]) => cmd)).toEqual(['plugin:http|fetch'])
  })

  it('cancels in the shell when the signal aborts, at whatever stage', async () => {
    // Waiting for the head.
    let calls = fakeShell(plugin('', { holdSend: true }))
    let controller = new AbortController()
    const pending = fetch('https://api.corvella.test/app-auth/me', { signal: controller.signal })
    await new Promise((r) => setTimeout(r, 0))
    controller.abort()
    await expect(pending).rejects.toThrow(REQUEST_CANCELLED)
    expect(calls.slice(-1)).toEqual([['plugin:http|fetch_cancel', { rid: 7 }]])

    // Reading the body.
    calls = fakeShell(plugin('', { holdBody: true }))
    controller = new AbortController()
    const res = await fetch('https://api.corvella.test/app-auth/me', { signal: controller.signal })
    controller.abort()
    await expect(res.text()).rejects.toThrow(REQUEST_CANCELLED)
    expect(calls.slice(-1)).toEqual([['plugin:http|fetch_cancel_body', { rid: 7 }]])

    // Aborted before it starts: the shell is never asked.
    calls = fakeShell(plugin(''))
    await expect(fetch('https://x.test/', { signal: AbortSignal.abort() })).rejects.toThrow(REQUEST_CANCELLED)
    expect(calls).toEqual([])
  })

  it('takes a Request with its method, headers and body', async () => {
    const calls = fakeShell(plugin('done'))
    const res = await fetch(
      new Request('http://127.0.0.1:8009/api/sidecar/auth/restore', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: '{"k":1}',
      }),
    )
    expect(sentConfig(calls)).toEqual({
      method: 'POST',
      url: 'http://127.0.0.1:8009/api/sidecar/auth/restore',
      headers: [['content-type', 'application/json']],
      data: bytesToBase64(new TextEncoder().encode('{"k":1}')),
    })
    expect(new Uint8Array(await res.arrayBuffer())).toEqual(new TextEncoder().encode('done'))
  })
})
