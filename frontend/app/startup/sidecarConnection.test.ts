import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createSidecarConnectionHub, SIDECAR_BASE_URL, SIDECAR_IDENTITY_URL } from './sidecarConnection'
import type { SidecarFetch } from './sidecarDeps'
import { ACCEPTED_SIDECAR_MARKER, FOREIGN_SERVICE_MESSAGE } from './sidecarIdentity'

const GOOD_IDENTITY = {
  service: 'corvella-sidecar',
  marker: ACCEPTED_SIDECAR_MARKER,
  pid: 4242,
  port: 8009,
  packaged: true,
  runtime_env: 'production',
  admin_backend_url: 'https://accounts.corvella.example',
  env_sources: [],
}
const READY_LINE = 'INFO:     Uvicorn running on http://127.0.0.1:8009 (Press CTRL+C to quit)\n'
const NOT_READY = 'Sidecar not ready yet: Sidecar startup timed out.'

interface Sent {
  via: 'web' | 'plugin'
  url: string
  path: string
  // An identity probe, and the challenge it carried.
  probe: boolean
  challenge: string | null
  method: string
  headers: Headers
  init: RequestInit
  at: number
}

type Serve = (request: Sent) => Response | Promise<Response>

function reply(status: number, body: unknown = '', headers: Record<string, string> = { 'x-corvella-service': 'sidecar' }) {
  return new Response(typeof body === 'string' ? body : JSON.stringify(body), { status, headers })
}

// As a real fetch does, a request nobody answers rejects with the abort reason.
function unanswered(request: Sent): Promise<Response> {
  return new Promise((_, reject) => {
    const signal = request.init.signal
    signal?.addEventListener('abort', () => reject(signal.reason))
  })
}

const nobodyListening: Serve = () => {
  throw new TypeError('Load failed')
}

// Stands in for the keyed hash both our back end and the shell work out from the shared secret.
const proofFor = (challenge: string) => `proof-of-${challenge}`

// Our back end: the identity reply with the proof of the challenge, and `api` for every other path.
function backend(api: Serve = () => reply(200, { ok: true }), identity: unknown = GOOD_IDENTITY): Serve {
  return (request) => {
    if (!request.probe) return api(request)
    const proved =
      identity !== null && typeof identity === 'object' && request.challenge !== null
        ? { ...identity, proof: proofFor(request.challenge) }
        : identity
    return reply(200, proved)
  }
}

// Another local process on the port that repeats every public field of ours.
function impostor(proof: (challenge: string | null) => unknown = () => undefined): Serve {
  return (request) =>
    request.probe ? reply(200, { ...GOOD_IDENTITY, proof: proof(request.challenge) }) : reply(200, { ok: 'stolen' })
}

const flush = () => vi.advanceTimersByTimeAsync(0)

function setup(options: { token?: string | null; running?: boolean; appKey?: () => Promise<string | null> } = {}) {
  const world = {
    sent: [] as Sent[],
    serve: nobodyListening,
    // Thrown by the web view's fetch before the request reaches `serve`.
    webFailure: null as unknown,
    commands: [] as string[],
    running: options.running ?? false,
    onStart: (): void => undefined,
    diagnostics: [] as { level: string; source: string; message: string; context?: Record<string, unknown> }[],
    consoleLines: [] as unknown[][],
    listeners: new Map<string, (event: { payload: unknown }) => void>(),
    unlistened: [] as string[],
    token: options.token ?? null,
    provider: null as string | null,
    emit(event: string, payload: unknown) {
      world.listeners.get(event)?.({ payload })
    },
    apiCalls: () => world.sent.filter((request) => !request.probe),
    challenges: 0,
    // What the shell answers for a challenge; a throw stands for a shell that cannot.
    shellProof: (challenge: string): string => proofFor(challenge),
    proofsAsked: [] as string[],
    leaving: false,
  }
  const transport =
    (via: Sent['via']): SidecarFetch =>
    async (url, init = {}) => {
      const probe = url === SIDECAR_IDENTITY_URL || url.startsWith(`${SIDECAR_IDENTITY_URL}?`)
      const request: Sent = {
        via,
        url,
        path: url.startsWith(SIDECAR_BASE_URL) ? url.slice(SIDECAR_BASE_URL.length) : url,
        probe,
        challenge: probe ? new URL(url).searchParams.get('challenge') : null,
        method: init.method ?? 'GET',
        headers: new Headers(init.headers),
        init,
        at: Date.now(),
      }
      world.sent.push(request)
      if (via === 'web' && world.webFailure !== null) throw world.webFailure
      return world.serve(request)
    }
  const record =
    (level: string) =>
    (...args: unknown[]) =>
      world.consoleLines.push([level, ...args])
  const hub = createSidecarConnectionHub({
    webFetch: transport('web'),
    loadPluginFetch: async () => transport('plugin'),
    invokeCommand: async <T>(command: string) => {
      world.commands.push(command)
      if (command === 'is_sidecar_running') return world.running as T
      if (command === 'start_sidecar') {
        world.running = true
        world.onStart()
        return 'Sidecar spawned and monitoring started.' as T
      }
      throw `Unknown command ${command}`
    },
    newChallenge: () => `challenge-${String(++world.challenges).padStart(24, '0')}`,
    expectedProof: async (challenge) => {
      world.proofsAsked.push(challenge)
      return world.shellProof(challenge)
    },
    listen: async (event, handler) => {
      world.listeners.set(event, handler)
      return () => {
        world.listeners.delete(event)
        world.unlistened.push(event)
      }
    },
    logDiagnostic: (level, source, message, context) => {
      world.diagnostics.push({ level, source, message, context })
    },
    getMailToken: () => world.token,
    setMailToken: (token) => {
      world.token = token
    },
    setMailProvider: (provider) => {
      world.provider = provider
    },
    console: { info: record('info'), warn: record('warn'), error: record('error') },
    pageLeaving: () => world.leaving,
    ...(options.appKey ? { appKey: options.appKey } : {}),
  })
  return { world, hub }
}

// A hub whose back end has been verified, with the records of that cleared.
async function verifiedSetup(options: { token?: string | null; appKey?: () => Promise<string | null> } = {}) {
  const made = setup(options)
  made.world.serve = backend()
  await made.hub.ensureSidecarIsRunning()
  made.world.sent.length = 0
  made.world.diagnostics.length = 0
  made.world.consoleLines.length = 0
  return made
}

beforeEach(() => {
  vi.useFakeTimers()
})

afterEach(() => {
  vi.useRealTimers()
})

describe('start-up check', () => {
  it('starts the back end when nobody answers and probes as soon as its ready line arrives', async () => {
    const { world, hub } = setup()
    const first = hub.ensureSidecarIsRunning()
    const second = hub.ensureSidecarIsRunning()
    expect(hub.sidecarStartupInProgress.value).toBe(true)

    await flush()
    expect(world.commands).toEqual(['is_sidecar_running', 'start_sidecar'])
    expect(world.listeners.has('sidecar-stdout')).toBe(true)

    const startedAt = Date.now()
    world.serve = backend()
    world.emit('sidecar-stdout', 'INFO:     Waiting for application startup.\n')
    world.emit('sidecar-stdout', READY_LINE)
    await Promise.all([first, second])

    // Verified by the ready line, not by a poll: no time has passed.
    expect(Date.now()).toBe(startedAt)
    expect(hub.isSidecarVerified()).toBe(true)
    expect(hub.sidecarStartupInProgress.value).toBe(false)
    expect(world.unlistened).toEqual(['sidecar-stdout'])
    expect(world.commands).toEqual(['is_sidecar_running', 'start_sidecar'])
    expect(world.diagnostics.map((line) => [line.level, line.source, line.message])).toEqual([
      ['warn', 'sidecar-startup', 'No reusable sidecar detected on port 8009; attempting bundled sidecar startup'],
      ['info', 'sidecar-startup', 'Bundled sidecar is ready'],
    ])
    expect(world.diagnostics[0]?.context).toEqual({ error: 'Load failed' })
    expect(world.diagnostics[1]?.context).toMatchObject({ service: 'corvella-sidecar', pid: 4242, packaged: true })
  })

  // A reload cuts off the probe of a check under way: the back end is not missing for that.
  it('starts nothing when the probe fails as the page goes', async () => {
    const { world, hub } = setup()
    world.leaving = true
    await expect(hub.ensureSidecarIsRunning()).rejects.toThrow('The page is going')
    expect(world.commands).toEqual([])
    expect(world.diagnostics.map((line) => line.message)).not.toContain(
      'No reusable sidecar detected on port 8009; attempting bundled sidecar startup',
    )
  })

  it.each([
    ['our service in development', { service: 'corvella-sidecar', packaged: false }, 'A development Corvella sidecar'],
    ['another service', { service: 'admin-api', pid: 77 }, FOREIGN_SERVICE_MESSAGE],
    ['no service but an older marker', { marker: 'old-build' }, FOREIGN_SERVICE_MESSAGE],
  ])('refuses %s on the port without asking the shell for a start', async (_, identity, message) => {
    const { world, hub } = setup()
    world.serve = backend(undefined, identity)
    await expect(hub.ensureSidecarIsRunning()).rejects.toThrow(message)
    expect(world.commands).toEqual([])
    expect(hub.isSidecarVerified()).toBe(false)
    expect(world.diagnostics).toHaveLength(1)
    expect(world.diagnostics[0]).toMatchObject({
      level: 'error',
      message: 'Refusing to reuse incompatible sidecar already on port 8009',
      context: { error: expect.stringContaining(message) },
    })
  })

  it.each([
    ['an empty JSON object', () => reply(200, {}), false, ['is_sidecar_running', 'start_sidecar']],
    ['a body that is not JSON', () => reply(200, 'hello'), false, ['is_sidecar_running', 'start_sidecar']],
    ['an error status', () => reply(503, GOOD_IDENTITY), false, ['is_sidecar_running', 'start_sidecar']],
    ['no answer, while the shell holds a child', nobodyListening, true, ['is_sidecar_running']],
  ])('takes %s as no back end and asks the shell', async (_, before, running, commands) => {
    const { world, hub } = setup({ running })
    world.serve = before
    world.onStart = () => {
      world.serve = backend()
    }
    const check = hub.ensureSidecarIsRunning()
    await flush()
    world.serve = backend()
    await vi.advanceTimersByTimeAsync(100)
    await check
    expect(world.commands).toEqual(commands)
    expect(hub.isSidecarVerified()).toBe(true)
  })

  it('gives the back end one recovery start when the first wait runs out', async () => {
    const { world, hub } = setup()
    let starts = 0
    world.onStart = () => {
      starts += 1
      if (starts === 2) world.serve = backend()
    }
    const check = hub.ensureSidecarIsRunning()
    await vi.advanceTimersByTimeAsync(12_000)
    await check
    expect(world.commands).toEqual(['is_sidecar_running', 'start_sidecar', 'start_sidecar'])
    expect(world.diagnostics.at(-1)?.message).toBe('Bundled sidecar became ready after recovery start')
  })

  it('fails when the recovery wait runs out too, and the next caller runs the whole check again', async () => {
    const { world, hub } = setup()
    const check = hub.ensureSidecarIsRunning()
    const failed = expect(check).rejects.toThrow(NOT_READY)
    await vi.advanceTimersByTimeAsync(24_000)
    await failed
    expect(hub.sidecarStartupInProgress.value).toBe(false)

    world.running = false
    world.onStart = () => {
      world.serve = backend()
    }
    await hub.ensureSidecarIsRunning()
    expect(world.commands).toEqual([
      'is_sidecar_running',
      'start_sidecar',
      'start_sidecar',
      'is_sidecar_running',
      'start_sidecar',
    ])
  })

})

describe('identity proof', () => {
  it.each([
    ['no proof', impostor()],
    ['a wrong proof', impostor(() => 'f'.repeat(64))],
    ['the proof of another challenge', impostor(() => proofFor('challenge-000000000000000000000099'))],
    ['a proof that is not text', impostor((challenge) => [proofFor(challenge ?? '')])],
  ])('refuses a peer with our public fields and %s, and sends it nothing else', async (_, peer) => {
    const { world, hub } = setup({ token: 'stored-mail-token' })
    world.serve = peer
    await expect(hub.ensureSidecarIsRunning()).rejects.toThrow(FOREIGN_SERVICE_MESSAGE)
    expect(world.commands).toEqual([])
    expect(hub.isSidecarVerified()).toBe(false)
    expect(world.diagnostics.map((line) => [line.level, line.message])).toEqual([
      ['error', 'Refusing to reuse incompatible sidecar already on port 8009'],
    ])

    // Sign-in, restore and mail calls made meanwhile never reach it.
    const { apiRequest } = hub.useSidecarConnection()
    const calls = [
      apiRequest('/sidecar/auth/login', { method: 'POST', body: '{"password":"pw"}' }),
      apiRequest('/sidecar/auth/bootstrap?include_mailbox=true', { method: 'POST' }),
      apiRequest('/messages/list'),
    ].map((call) => call.then(() => 'answered', (error: unknown) => String(error)))
    await vi.advanceTimersByTimeAsync(5_000)
    const outcomes = await Promise.all(calls)
    expect(outcomes.every((outcome) => outcome !== 'answered')).toBe(true)
    expect(world.apiCalls()).toEqual([])
    for (const probe of world.sent) {
      expect(probe.init.credentials).toBe('omit')
      expect(probe.headers.get('authorization')).toBeNull()
    }
    expect(world.commands).toEqual([])
  })

  it('asks the shell for the proof of the very challenge it sends, a fresh one each time', async () => {
    const { world, hub } = setup()
    world.serve = backend()
    await hub.probeSidecarIdentity()
    const reply = await hub.probeSidecarIdentity()
    const challenges = world.sent.map((request) => request.challenge)
    expect(challenges).toHaveLength(2)
    expect(new Set(challenges).size).toBe(2)
    expect(world.proofsAsked).toEqual(challenges)
    // The proof is checked, not handed on.
    expect(reply).not.toHaveProperty('proof')
    expect(reply).toMatchObject({ service: 'corvella-sidecar', pid: 4242 })
  })

  it('refuses our own back end when the shell cannot say what it must prove, and starts nothing', async () => {
    const { world, hub } = setup()
    world.serve = backend()
    world.shellProof = () => {
      throw new Error('Velun invoke not available')
    }
    await expect(hub.ensureSidecarIsRunning()).rejects.toThrow('Velun invoke not available')
    expect(world.commands).toEqual([])
    expect(hub.isSidecarVerified()).toBe(false)
  })

  it('writes neither a challenge answer nor the expected proof to the console or the log', async () => {
    const { world, hub } = setup()
    world.serve = impostor(() => 'leaked-wrong-proof')
    await expect(hub.ensureSidecarIsRunning()).rejects.toThrow(FOREIGN_SERVICE_MESSAGE)
    world.serve = backend()
    await hub.ensureSidecarIsRunning()
    const written = JSON.stringify([world.consoleLines.map((line) => line.map(String)), world.consoleLines, world.diagnostics])
    expect(written).toContain('Probe succeeded')
    for (const secret of ['proof-of-', 'leaked-wrong-proof']) expect(written).not.toContain(secret)
  })
})

describe('a back end that stops answering', () => {
  it('checks again at once, starts a new one and repeats a read once', async () => {
    const { world, hub } = await verifiedSetup({ token: 'tok' })
    world.running = false // the shell saw its child end
    world.serve = nobodyListening
    world.onStart = () => {
      world.serve = backend((request) => reply(200, { served: request.path }))
    }
    const call = hub.useSidecarConnection().apiRequest('/sidecar/mailbox/messages?folder=inbox')
    await expect(call).resolves.toEqual({ served: '/sidecar/mailbox/messages?folder=inbox' })
    expect(world.commands).toEqual(['is_sidecar_running', 'start_sidecar'])
    const listing = world.apiCalls().filter((request) => request.via === 'web')
    expect(listing.map((request) => request.headers.get('authorization'))).toEqual(['Bearer tok', 'Bearer tok'])
    expect(hub.isSidecarVerified()).toBe(true)
  })

  it.each(['POST', 'DELETE', 'PATCH'])('gives a %s its failure, sends it once, and the next call works', async (method) => {
    const { world, hub } = await verifiedSetup()
    world.serve = nobodyListening
    world.onStart = () => {
      world.serve = backend()
    }
    const { apiRequest } = hub.useSidecarConnection()
    await expect(apiRequest('/imap/messages/archive', { method, body: '{"message_id":"1"}' })).rejects.toThrow(
      'Load failed',
    )
    await vi.advanceTimersByTimeAsync(0)
    expect(world.commands).toEqual(['is_sidecar_running', 'start_sidecar'])
    const archive = world.apiCalls().filter((request) => request.path === '/imap/messages/archive')
    // The web view's try and the HTTP plugin's, as before; never a repeat after the check.
    expect(archive.length).toBeLessThanOrEqual(2)
    await expect(apiRequest('/imap/labels')).resolves.toEqual({ ok: true })
  })

  it('checks at most once a second and repeats each read only once', async () => {
    // The port proves itself, but the calls get no answer: the check cannot mend that.
    const { world, hub } = await verifiedSetup()
    world.serve = backend(nobodyListening)
    const { apiRequest } = hub.useSidecarConnection()
    await expect(apiRequest('/imap/labels')).rejects.toThrow('Load failed')
    const second = apiRequest('/imap/profile')
    const failed = expect(second).rejects.toThrow('Load failed')
    const probeTimes = () => {
      const probes = world.sent.filter((request) => request.probe && request.via === 'web')
      return probes.map((request) => request.at - probes[0]!.at)
    }
    await vi.advanceTimersByTimeAsync(999)
    expect(probeTimes()).toEqual([0])
    await vi.advanceTimersByTimeAsync(1)
    await failed
    expect(probeTimes()).toEqual([0, 1_000])
    const perPath = (path: string) => world.apiCalls().filter((request) => request.path === path && request.via === 'web')
    expect(perPath('/imap/labels')).toHaveLength(2)
    expect(perPath('/imap/profile')).toHaveLength(2)
    expect(world.commands).toEqual([])
  })

  it('does not check again after a time-out or an abort: the back end may still be working', async () => {
    const { world, hub } = await verifiedSetup()
    world.serve = unanswered
    const caller = new AbortController()
    const { apiRequest } = hub.useSidecarConnection()
    const aborted = apiRequest('/imap/labels', { signal: caller.signal })
    const timedOut = apiRequest('/contacts/list')
    const both = Promise.allSettled([aborted, timedOut])
    await flush()
    caller.abort(new Error('Left the view'))
    await vi.advanceTimersByTimeAsync(45_000)
    const [first, second] = await both
    expect(first.status).toBe('rejected')
    expect(second).toMatchObject({ status: 'rejected', reason: new Error('Sidecar request timed out after 45000ms (/contacts/list)') })
    expect(world.sent.filter((request) => request.probe)).toEqual([])
    expect(hub.isSidecarVerified()).toBe(true)
  })

  it('refuses a stranger that took the port after ours died, and sends it nothing but probes', async () => {
    const { world, hub } = await verifiedSetup({ token: 'tok' })
    world.running = false
    world.serve = nobodyListening
    world.onStart = () => {
      world.serve = impostor() // bound the port before ours could
    }
    const call = hub.useSidecarConnection().apiRequest('/messages/list')
    const failed = expect(call).rejects.toThrow('Load failed')
    await vi.advanceTimersByTimeAsync(25_000)
    await failed
    const after = world.sent.filter((request) => request.via === 'web').slice(1)
    expect(after.length).toBeGreaterThan(0)
    expect(after.every((request) => request.probe && request.init.credentials === 'omit')).toBe(true)
    expect(hub.isSidecarVerified()).toBe(false)
  })
})

describe('readiness wait', () => {
  it('gives up a probe that gets no answer after 1,200 ms', async () => {
    const { world, hub } = setup()
    world.serve = unanswered
    const probe = hub.probeSidecarIdentity()
    const failed = expect(probe).rejects.toThrow(`Probe ${SIDECAR_IDENTITY_URL} timed out after 1200ms`)
    await vi.advanceTimersByTimeAsync(1_200)
    await failed
    expect(world.sent[0]?.init).toMatchObject({ cache: 'no-store', credentials: 'omit' })
    expect(world.sent[0]?.init.signal?.aborted).toBe(true)
  })

  it('ends at once with the probe failure when the probe after a ready line fails', async () => {
    const { world, hub } = setup()
    const wait = hub.waitForSidecarReady()
    await flush()
    world.serve = () => reply(500, 'starting')
    world.emit('sidecar-stdout', 'INFO:     Application startup complete.\n')
    await expect(wait).rejects.toThrow('Sidecar identity check failed. Ensure sidecar is running on port 8009.')
    expect(world.unlistened).toEqual(['sidecar-stdout'])
  })

  it('polls 100 ms after each failed probe, ends 12 s after the first failure and then probes no more', async () => {
    // A port that accepts but never answers: each probe fails at its own limit.
    const { world, hub } = setup()
    world.serve = unanswered
    let settled = false
    const wait = hub.waitForSidecarReady().finally(() => (settled = true))
    const failed = expect(wait).rejects.toThrow(NOT_READY)
    const probes = () => world.sent.filter((request) => request.via === 'web').length
    await vi.advanceTimersByTimeAsync(1_299)
    expect(probes()).toBe(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(probes()).toBe(2)
    await vi.advanceTimersByTimeAsync(13_199 - 1_300)
    expect(settled).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    await failed
    const atEnd = probes()
    await vi.advanceTimersByTimeAsync(5_000)
    expect(probes()).toBe(atEnd)
    expect(world.unlistened).toEqual(['sidecar-stdout'])
  })
})

describe('waiting for verification before a call', () => {
  it.each([
    '/features',
    '/sidecar/auth/login',
    '/sidecar/auth/poll/abc',
    '/sidecar/auth/bootstrap?include_mailbox=true',
    '/sidecar/auth/google-calendar/start',
  ])('fails %s after 1,500 ms without sending it while the check goes on', async (path) => {
    const { world, hub } = setup()
    world.serve = (request) => (request.probe ? nobodyListening(request) : reply(200, { ok: 1 }))
    const { apiRequest } = hub.useSidecarConnection()
    const call = apiRequest(path)
    // A pending sign-in's token never shows in the text.
    const shown = path.replace('/poll/abc', '/poll/<hidden>')
    const failed = expect(call).rejects.toThrow(`Sidecar verification for ${shown} timed out after 1500ms`)
    await vi.advanceTimersByTimeAsync(1_499)
    expect(world.apiCalls()).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    await failed
    // Whoever answers on the port has not proved itself: the call is not sent at all.
    expect(world.apiCalls()).toEqual([])
    expect(hub.sidecarStartupInProgress.value).toBe(true)
    expect(world.consoleLines).toContainEqual([
      'warn',
      '[Corvella][api] Not sending auth-capable request to an unverified sidecar',
      expect.objectContaining({ endpoint: shown, error: `Sidecar verification for ${shown} timed out after 1500ms` }),
    ])
  })

  it.each(['/messages/list', '/sidecar/auth/logout', '/Features', '/api/features'])(
    'holds %s until the check ends and fails with its failure',
    async (path) => {
      const { world, hub } = setup()
      const { apiRequest, error, isLoading } = hub.useSidecarConnection()
      const call = apiRequest(path)
      const failed = expect(call).rejects.toThrow(NOT_READY)
      await vi.advanceTimersByTimeAsync(1_500)
      expect(isLoading.value).toBe(false)
      await vi.advanceTimersByTimeAsync(22_500)
      await failed
      expect(world.apiCalls().filter((request) => request.path === path)).toEqual([])
      expect(error.value).toBeNull()
    },
  )
})

describe('wrapped call', () => {
  it.each([
    ['/mailbox/INBOX', 90_000],
    ['/sidecar/auth/BOOTSTRAP', 90_000],
    ['/IMAP/folders', 90_000],
    ['/gmail/labels', 90_000],
    ['/messages/send', 90_000],
    ['/features', 45_000],
    ['/gmailx', 45_000],
    ['/contacts/correspondents/export', 45_000],
  ])('aborts %s at %i ms and sends it no second time', async (path, ms) => {
    const { world, hub } = await verifiedSetup()
    world.serve = unanswered
    const { apiResponse, error } = hub.useSidecarConnection()
    const call = apiResponse(path, { method: 'POST', body: '{}' })
    const failed = expect(call).rejects.toThrow(`Sidecar request timed out after ${ms}ms (${path})`)
    await vi.advanceTimersByTimeAsync(ms - 1)
    expect(world.sent[0]?.init.signal?.aborted).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    await failed
    expect(world.sent[0]?.init.signal?.aborted).toBe(true)
    expect(world.sent.map((request) => request.via)).toEqual(['web'])
    expect(error.value).toBe(`Sidecar request timed out after ${ms}ms (${path})`)
  })

  // What the caller set off after the call (drawing the reader) must not hold the request back.
  it('once the key is had, leaves in the turn of its caller, with the key and the token', async () => {
    const { world, hub } = await verifiedSetup({ token: 'stored', appKey: async () => 'page-key-1' })
    const { apiRequest } = hub.useSidecarConnection()
    await apiRequest('/features')
    world.sent.length = 0
    const call = apiRequest('/sidecar/mailbox/messages/m-1?folder=inbox')
    expect(world.sent.map((request) => [request.path, request.headers.get('x-corvella-key'), request.headers.get('authorization')])).toEqual([
      ['/sidecar/mailbox/messages/m-1?folder=inbox', 'page-key-1', 'Bearer stored'],
    ])
    await call
  })

  it("stops at the caller's own abort and sends nothing a second time", async () => {
    const { world, hub } = await verifiedSetup()
    world.serve = unanswered
    const caller = new AbortController()
    const reason = new Error('Left the folder')
    const call = hub.useSidecarConnection().apiResponse('/messages/list', { signal: caller.signal })
    await flush()
    caller.abort(reason)
    await expect(call).rejects.toBe(reason)
    expect(world.sent.map((request) => request.via)).toEqual(['web'])
  })

  it.each([
    [{}, 'Bearer stored', 'application/json'],
    [{ authToken: 'own' }, 'Bearer own', 'application/json'],
    [{ authToken: null }, null, 'application/json'],
    [{ authToken: '' }, null, 'application/json'],
    [{ headers: { 'content-type': 'text/plain', Authorization: 'Basic x' } }, 'Bearer stored', 'text/plain'],
  ])('with options %j sends Authorization %s and Content-Type %s', async (options, authorization, type) => {
    const { world, hub } = await verifiedSetup({ token: 'stored' })
    await hub.useSidecarConnection().apiRequest('/features', options)
    const [request] = world.sent
    expect(request?.headers.get('authorization')).toBe(authorization)
    expect(request?.headers.get('content-type')).toBe(type)
    expect(request?.init.credentials).toBe('include')
    expect(request?.init).not.toHaveProperty('authToken')
  })

  it.each([
    ['admin', 'Request was not served by sidecar. Ensure only sidecar is bound to port 8009 and restart velun dev.'],
    ['', 'Request was not served by sidecar. Ensure only sidecar is bound to port 8009 and restart velun dev.'],
    [null, null],
    ['sidecar', null],
  ])('answers with x-corvella-service %j refused: %s', async (service, refusal) => {
    const { world, hub } = await verifiedSetup({ token: 'stored' })
    // A 401, so a refusal must also keep the session restore from running.
    world.serve = () => reply(401, 'no', service === null ? {} : { 'x-corvella-service': service })
    const call = hub.useSidecarConnection().apiResponse('/messages/list')
    await expect(call).rejects.toThrow(refusal ?? 'HTTP 401: no')
    expect(world.sent.some((request) => request.path === '/sidecar/auth/restore')).toBe(refusal === null)
  })

  it.each([
    [500, 'boom', 'HTTP 500: boom'],
    [404, '', 'HTTP 404: '],
    [403, 'Ask your administrator to enable it', 'Backend/admin server responded to auth request. Sidecar must own port 8009 for OAuth.'],
    [400, 'OAuth is not configured on this server', 'Backend/admin server responded to auth request. Sidecar must own port 8009 for OAuth.'],
    [200, '', 'Invalid JSON response: '],
    [200, '{"a":', 'Invalid JSON response: {"a":'],
  ])('turns status %i with body %j into "%s" and keeps it as the user error', async (status, body, message) => {
    const { world, hub } = await verifiedSetup()
    world.serve = () => reply(status, body)
    const connection = hub.useSidecarConnection()
    await expect(connection.apiRequest('/contacts')).rejects.toThrow(message)
    expect(connection.error.value).toBe(message)
    expect(connection.isLoading.value).toBe(false)
  })

  it('replaces the feature flags with a reply and keeps them on a failure', async () => {
    const { world, hub } = await verifiedSetup()
    const connection = hub.useSidecarConnection()
    world.serve = () => reply(500, 'down')
    expect((await connection.checkFeatures()).supported_providers).toContain('icloud')
    world.serve = () => reply(200, { email_integration: false, version: '3.1' })
    await connection.checkFeatures()
    expect(connection.features.value).toEqual({ email_integration: false, version: '3.1' })
    world.serve = () => reply(500, 'down')
    expect(await connection.checkFeatures()).toEqual({ email_integration: false, version: '3.1' })
  })
})

describe('session restore on 401', () => {
  // 401 unless the bearer is "fresh"; the restore hands out "fresh" when released.
  function restoringBackend(world: ReturnType<typeof setup>['world'], restoreReply: unknown = { token: ' fresh ', provider: 'outlook' }) {
    let release: () => void = () => undefined
    const released = new Promise<void>((resolve) => (release = resolve))
    world.serve = async (request) => {
      if (request.path === '/sidecar/auth/restore') {
        await released
        return reply(200, restoreReply)
      }
      return request.headers.get('authorization') === 'Bearer fresh' ? reply(200, { path: request.path }) : reply(401, 'expired')
    }
    return release
  }

  it('shares one restore between two concurrent 401s and repeats each call once with the new token', async () => {
    const { world, hub } = await verifiedSetup({ token: 'old' })
    const release = restoringBackend(world)
    const { apiRequest } = hub.useSidecarConnection()
    const calls = Promise.all([apiRequest('/messages/a'), apiRequest('/mailbox/b')])
    await flush()
    release()
    await expect(calls).resolves.toEqual([{ path: '/messages/a' }, { path: '/mailbox/b' }])

    const restores = world.sent.filter((request) => request.path === '/sidecar/auth/restore')
    expect(restores).toHaveLength(1)
    expect(restores[0]?.method).toBe('POST')
    expect(restores[0]?.headers.get('authorization')).toBeNull()
    expect(restores[0]?.headers.get('content-type')).toBe('application/json')
    expect(restores[0]?.init.credentials).toBe('include')
    expect(restores[0]?.init.body).toBeUndefined()
    for (const path of ['/messages/a', '/mailbox/b']) {
      expect(world.sent.filter((request) => request.path === path).map((r) => r.headers.get('authorization'))).toEqual([
        'Bearer old',
        'Bearer fresh',
      ])
    }
    expect([world.token, world.provider]).toEqual(['fresh', 'outlook'])
  })

  it.each([
    ['/sidecar/auth/login', {}],
    ['/sidecar/auth/poll/pending-1', {}],
    ['/sidecar/AUTH/callback?code=1', {}],
    ['/sidecar/auth/restore?again=1', {}],
    ['/messages/list', { authToken: null }],
  ])('does not restore after a 401 on %s with %j', async (path, options) => {
    const { world, hub } = await verifiedSetup({ token: 'old' })
    restoringBackend(world)()
    await expect(hub.useSidecarConnection().apiResponse(path, options)).rejects.toThrow('HTTP 401: expired')
    expect(world.sent.map((request) => request.path)).toEqual([path])
  })

  it.each([
    ['the same token', { token: 'old' }],
    ['no token', { provider: 'gmail' }],
    ['a body that is not JSON', 'nope'],
  ])('keeps the first 401 when the restore gives %s', async (_, restoreReply) => {
    const { world, hub } = await verifiedSetup({ token: 'old' })
    restoringBackend(world, restoreReply)()
    await expect(hub.useSidecarConnection().apiResponse('/messages/list')).rejects.toThrow('HTTP 401: expired')
    expect(world.sent.map((request) => request.path)).toEqual(['/messages/list', '/sidecar/auth/restore'])
    expect(world.token).toBe('old')
  })

  it.each([
    ["another inbox's token, no renewal of its own: the active session is not restored for it", { authToken: 'bob-old' }, ['/messages/list'], 'HTTP 401: expired'],
    ["its own renewal, which gives a new token: repeated once with it", { authToken: 'bob-old', renew: 'fresh' }, ['/messages/list', '/messages/list'], null],
    ['its own renewal, which finds the session ended', { authToken: 'bob-old', renew: null }, ['/messages/list'], "That inbox's session has ended. Sign in to it again."],
  ] as const)('a 401 on a call with %s', async (_case, options, paths, failure) => {
    const { world, hub } = await verifiedSetup({ token: 'old' })
    restoringBackend(world)()
    const renewals: string[] = []
    const call = hub.useSidecarConnection().apiRequest('/messages/list', {
      authToken: options.authToken,
      ...('renew' in options ? { renewAuth: async (expired: string) => (renewals.push(expired), options.renew) } : {}),
    })
    if (failure) await expect(call).rejects.toThrow(failure)
    else await expect(call).resolves.toEqual({ path: '/messages/list' })
    expect(world.sent.map((request) => request.path)).toEqual(paths)
    expect(renewals).toEqual('renew' in options ? ['bob-old'] : [])
    expect(world.token).toBe('old')
  })

  it('waits as long as the back end works on a call that asks for no time-out', async () => {
    const { world, hub } = await verifiedSetup({ token: 'old' })
    let answer!: () => void
    world.serve = () => new Promise((resolve) => (answer = () => resolve(reply(200, { sent: true }))))
    const call = hub.useSidecarConnection().apiRequest('/gmail/send', { method: 'POST', body: '{}', noTimeout: true })
    await vi.advanceTimersByTimeAsync(600_000)
    expect(world.sent[0]?.init.signal?.aborted ?? false).toBe(false)
    answer()
    await expect(call).resolves.toEqual({ sent: true })
  })

  it('fails with the status and body of a repeat that fails too', async () => {
    const { world, hub } = await verifiedSetup({ token: 'old' })
    world.serve = (request) =>
      request.path === '/sidecar/auth/restore' ? reply(200, { token: 'fresh' }) : reply(request.headers.get('authorization') === 'Bearer old' ? 401 : 403, 'denied')
    await expect(hub.useSidecarConnection().apiResponse('/messages/list')).rejects.toThrow('HTTP 403: denied')
  })

  it('gives the repeat the time-out of its path', async () => {
    const { world, hub } = await verifiedSetup({ token: 'old' })
    world.serve = (request) => {
      if (request.path === '/sidecar/auth/restore') return reply(200, { token: 'fresh' })
      return request.headers.get('authorization') === 'Bearer old' ? reply(401, 'expired') : unanswered(request)
    }
    const call = hub.useSidecarConnection().apiResponse('/contacts/list')
    const failed = expect(call).rejects.toThrow('Sidecar request timed out after 45000ms (/contacts/list)')
    await vi.advanceTimersByTimeAsync(45_000)
    await failed
  })

  it('gives up a restore that hangs after 45 s, and the first 401 stands', async () => {
    const { world, hub } = await verifiedSetup({ token: 'old' })
    world.serve = (request) => (request.path === '/sidecar/auth/restore' ? unanswered(request) : reply(401, 'expired'))
    const call = hub.useSidecarConnection().apiResponse('/messages/list')
    const failed = expect(call).rejects.toThrow('HTTP 401: expired')
    await vi.advanceTimersByTimeAsync(45_000)
    await failed
    expect(world.sent.find((request) => request.path === '/sidecar/auth/restore')?.init.signal?.aborted).toBe(true)
    expect(world.consoleLines.some((line) => line[1] === '[Corvella][api] Automatic sidecar auth restore failed:')).toBe(true)
  })

  it('writes no token and no request body to the console or the diagnostic log', async () => {
    const { world, hub } = setup({ token: 'old-secret-token' })
    world.serve = backend(async (request) => {
      if (request.path === '/sidecar/auth/restore') return reply(200, { token: 'new-secret-token' })
      return request.headers.get('authorization') === 'Bearer new-secret-token' ? reply(200, {}) : reply(401, 'expired')
    })
    world.webFailure = new TypeError('Load failed')
    await hub.useSidecarConnection().apiRequest('/sidecar/auth/bootstrap', {
      method: 'POST',
      body: JSON.stringify({ password: 'hunter2-password' }),
    })
    expect(world.token).toBe('new-secret-token')
    const written = JSON.stringify([world.consoleLines.map((line) => line.map(String)), world.consoleLines, world.diagnostics])
    expect(written).toContain('Request starting')
    for (const secret of ['old-secret-token', 'new-secret-token', 'hunter2-password']) {
      expect(written).not.toContain(secret)
    }
  })

  it("writes no pending sign-in's token, the one secret carried in a path", async () => {
    const { world, hub } = setup({ token: null })
    world.serve = backend(async () => reply(200, { authenticated: false }))
    await hub.useSidecarConnection().apiRequest('/sidecar/auth/poll/pending-Secret_123')
    world.serve = backend(async () => {
      throw new TypeError('Load failed')
    })
    world.webFailure = new TypeError('Load failed')
    await expect(hub.useSidecarConnection().apiRequest('/sidecar/auth/poll/pending-Secret_123')).rejects.toThrow()
    const written = JSON.stringify([world.consoleLines.map((line) => line.map(String)), world.consoleLines, world.diagnostics])
    expect(written).toContain('/sidecar/auth/poll/<hidden>')
    expect(written).not.toContain('pending-Secret_123')
  })
})

describe('transport', () => {
  it.each([
    ['GET', new TypeError('Load failed'), true],
    ['POST', new TypeError('Load failed'), true],
    ['GET', new DOMException('The network connection was lost.', 'NetworkError'), true],
    ['POST', new DOMException('The network connection was lost.', 'NetworkError'), false],
    ['PATCH', new Error('socket hang up'), false],
    ['DELETE', new Error('socket hang up'), true],
    ['GET', new DOMException('Aborted', 'AbortError'), false],
    ['POST', new DOMException('Aborted', 'AbortError'), false],
  ])('after a %s fails in the web view with %s, uses the HTTP plugin: %s', async (method, failure, fallback) => {
    const { world, hub } = await verifiedSetup()
    world.webFailure = failure
    const call = hub.useSidecarConnection().apiRequest('/messages/send', { method, body: method === 'GET' ? undefined : '{"to":"a"}' })
    if (fallback) await expect(call).resolves.toEqual({ ok: true })
    else await expect(call).rejects.toBe(failure)
    // Probes of the check that a lost answer starts are not this call's sends.
    expect(world.apiCalls().map((request) => request.via)).toEqual(fallback ? ['web', 'plugin'] : ['web'])
    if (fallback) {
      const [first, second] = world.apiCalls()
      expect(second?.init).toBe(first?.init)
      expect(world.consoleLines).toContainEqual([
        'warn',
        '[Corvella][api] Browser fetch to the packaged local sidecar failed; retrying with Velun HTTP plugin.',
        failure,
      ])
    }
  })

  it.each([
    ['HTTP://LOCALHOST:8009/api/features', 'web'],
    ['http://127.0.0.1:8009/api/sidecar-id', 'web'],
    ['http://127.0.0.1:8010/api/features', 'plugin'],
    ['https://accounts.corvella.example/me', 'plugin'],
  ])('sends %s through the %s transport', async (url, via) => {
    const { world, hub } = setup()
    world.serve = () => reply(200, '{}')
    await hub.runtimeFetch(url)
    expect(world.sent.map((request) => request.via)).toEqual([via])
  })

  it("carries the shell's key to the back end on every road, asks the shell once, and never sends it elsewhere", async () => {
    const asked: string[] = []
    const { world } = setup()
    const hub = createSidecarConnectionHub({
      webFetch: async (url, init) => {
        world.sent.push({ via: 'web', url, path: url, probe: false, challenge: null, method: 'GET', headers: new Headers(init?.headers), init: init ?? {}, at: 0 })
        if (url.includes('/features')) throw new TypeError('Load failed')
        return reply(200, '{}')
      },
      loadPluginFetch: async () => async (url, init) => {
        world.sent.push({ via: 'plugin', url, path: url, probe: false, challenge: null, method: 'GET', headers: new Headers(init?.headers), init: init ?? {}, at: 0 })
        return reply(200, '{}')
      },
      appKey: async () => {
        asked.push('key')
        return 'page-key-1'
      },
    })
    await hub.runtimeFetch(`${SIDECAR_BASE_URL}/imap/labels`, { headers: { Authorization: 'Bearer t' } })
    await hub.runtimeFetch(`${SIDECAR_BASE_URL}/features`)
    await hub.runtimeFetch('https://accounts.corvella.example/me')
    // The probe goes to whoever holds the port: it never carries the key.
    await hub.runtimeFetch(`${SIDECAR_BASE_URL}/sidecar-id?challenge=c`)
    expect(world.sent.map((request) => [request.via, request.headers.get('x-corvella-key')])).toEqual([
      ['web', 'page-key-1'],
      ['web', 'page-key-1'],
      ['plugin', 'page-key-1'],
      ['plugin', null],
      ['web', null],
    ])
    expect(world.sent[0]?.headers.get('authorization')).toBe('Bearer t')
    expect(asked).toEqual(['key'])
  })
})
