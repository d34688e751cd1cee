import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  createAccountApiClient,
  DEV_ACCOUNT_API_BASE,
  HOSTED_ACCOUNT_API_BASE,
  TIMED_OUT_TEXT,
  type AccountApiDeps,
  type AccountResponse,
  type AccountSettings,
} from './accountApi'

interface Reply {
  status?: number
  body?: string
  headersAfterMs?: number
  bodyAfterMs?: number
  contentType?: string
}

function answer({ status = 200, body = '{}', bodyAfterMs = 0, contentType = 'application/json' }: Reply): AccountResponse {
  return {
    status,
    ok: status >= 200 && status < 300,
    headers: { get: (name: string) => (name === 'content-type' ? contentType : null) },
    text: () => new Promise((resolve) => setTimeout(() => resolve(body), bodyAfterMs)),
  }
}

function respond(reply: Reply): Promise<AccountResponse> {
  return new Promise((resolve) => setTimeout(() => resolve(answer(reply)), reply.headersAfterMs ?? 0))
}

interface Sent {
  url: string
  init: RequestInit
}

function setUp(options: {
  settings?: AccountSettings
  href?: string
  desktop?: boolean
  replies?: (url: string, init: RequestInit) => Promise<AccountResponse>
  sidecar?: (url: string, init: RequestInit) => Promise<AccountResponse>
  plugin?: (url: string, init: RequestInit) => Promise<AccountResponse>
  debug?: boolean
} = {}) {
  const sent: Sent[] = []
  const bridged: Sent[] = []
  const plugged: Sent[] = []
  const diagnostics: { level: string; message: string; context: Record<string, unknown> }[] = []
  const out = { log: vi.fn(), info: vi.fn(), warn: vi.fn(), debug: vi.fn() }
  const notifySessionExpired = vi.fn(async () => undefined)
  const deps: AccountApiDeps = {
    settings: () => options.settings ?? { CORVELLA_ACCOUNT_API_BASE: 'https://accounts.example.org' },
    location: () => {
      const href = options.href ?? 'velun://localhost/index.html'
      return { href, origin: new URL(href).origin }
    },
    isDesktopRuntime: () => options.desktop ?? false,
    fetch: (url, init) => {
      sent.push({ url, init })
      return (options.replies ?? (() => respond({})))(url, init)
    },
    loadPluginFetch: async () => (url, init) => {
      plugged.push({ url, init })
      return (options.plugin ?? (() => respond({})))(url, init)
    },
    sidecarFetch: (url, init) => {
      bridged.push({ url, init })
      return (options.sidecar ?? (() => respond({})))(url, init)
    },
    sidecarBaseUrl: () => 'http://127.0.0.1:8009/api',
    notifySessionExpired,
    logDiagnostic: async (level, _source, message, context) => {
      diagnostics.push({ level, message: String(message), context: context ?? {} })
    },
    localStorage: () => ({ getItem: (key: string) => (options.debug && key === 'corvella.debug.accountApi' ? '1' : null) }),
    console: out,
    now: () => Date.now(),
  }
  return { client: createAccountApiClient(deps), sent, bridged, plugged, diagnostics, out, notifySessionExpired }
}

const SESSION = JSON.stringify({
  token: 'tok-new',
  sessionId: 'sid-1',
  expiresAt: '2030-01-01T00:00:00Z',
  account: { email: 'ada@example.org', fullName: 'Ada' },
})

beforeEach(() => {
  vi.useFakeTimers()
})

afterEach(() => {
  vi.useRealTimers()
})

async function settled<T>(work: Promise<T>): Promise<{ value?: T; error?: Error }> {
  const result = work.then(
    (value) => ({ value }),
    (error: Error) => ({ error }),
  )
  await vi.runAllTimersAsync()
  return result
}

describe('base choice', () => {
  it.each([
    ['the first non-blank setting, by name', { CORVELLA_ADMIN_API_URL: '  ', CORVELLA_ACCOUNT_API_BASE: 'https://a.example.org', CORVELLA_SYNC_API_BASE: 'https://s.example.org' }, 'https://a.example.org/api', 'CORVELLA_ACCOUNT_API_BASE'],
    ['trailing slashes dropped before /api', { CORVELLA_ADMIN_API_URL: 'https://admin.example.org//' }, 'https://admin.example.org/api', 'CORVELLA_ADMIN_API_URL'],
    ['a base already ending in /api', { CORVELLA_SYNC_API_BASE: ' https://s.example.org/api/ ' }, 'https://s.example.org/api', 'CORVELLA_SYNC_API_BASE'],
    ['a page-relative /api/', { CORVELLA_ACCOUNT_API_BASE: '/api/' }, HOSTED_ACCOUNT_API_BASE, 'CORVELLA_ACCOUNT_API_BASE->hosted-admin'],
    ['a page-relative /api/v2', { CORVELLA_ACCOUNT_API_BASE: '/api/v2' }, HOSTED_ACCOUNT_API_BASE, 'CORVELLA_ACCOUNT_API_BASE->hosted-admin'],
    ['nothing set', {}, HOSTED_ACCOUNT_API_BASE, 'velun-implicit-production'],
  ])('%s', (_name, settings, baseUrl, source) => {
    expect(setUp({ settings }).client.resolveAccountApiBase()).toEqual({ baseUrl, source })
  })

  it.each([
    ['http://127.0.0.1:3140/', true],
    ['http://localhost/?velun-dev=1', true],
    ['https://[::1]:3140/index.html', true],
    ['http://localhost/', false],
    ['https://localhost:3140x/', false],
    ['http://example.org:3140/?velun-dev', false],
    ['velun://localhost/index.html', false],
  ])('page %s is a development shell: %s', (href, dev) => {
    const { baseUrl, source } = setUp({ href }).client.resolveAccountApiBase()
    expect(baseUrl === DEV_ACCOUNT_API_BASE && source === 'desktop-loopback-admin(dev-shell)').toBe(dev)
  })

  it('refuses plain http to another computer before anything is sent, and allows loopback', async () => {
    const remote = setUp({ settings: { CORVELLA_ACCOUNT_API_BASE: 'http://accounts.example.org' } })
    await expect(remote.client.appAuthLogin({ email: 'a@b.c', password: 'pw-secret' })).rejects.toThrow(
      'The Corvella account service address http://accounts.example.org does not use HTTPS.',
    )
    expect(remote.sent).toEqual([])

    const local = setUp({ settings: { CORVELLA_ACCOUNT_API_BASE: 'http://127.0.0.1:8011/api' }, replies: () => respond({ body: SESSION }) })
    await settled(local.client.appAuthLogin({ email: 'a@b.c', password: 'pw' }))
    expect(local.sent[0]!.url).toBe('http://127.0.0.1:8011/api/app-auth/login')
  })
})

describe('failure texts', () => {
  it.each([
    ['a list detail with loc and msg', 422, '{"detail":[{"loc":["body","email"],"msg":"field required"}]}', 'body.email: field required'],
    ['list items of every kind', 422, '{"detail":["first",{"loc":["", null],"msg":"no place"},{"x":1},""]}', 'first; no place; {"x":1}'],
    ['a text detail', 401, '{"detail":"Incorrect email or password."}', 'Incorrect email or password.'],
    ['an empty detail gives the body', 400, '{"detail":""}', '{"detail":""}'],
    ['a body that is not JSON', 502, 'Bad gateway', 'Bad gateway'],
    ['an empty body', 503, '', 'HTTP 503'],
    ['a numeric detail', 400, '{"detail":7}', '7'],
  ])('%s', async (_name, status, body, text) => {
    const { client } = setUp({ replies: () => respond({ status, body }) })
    const { error } = await settled(client.appAuthLogin({ email: 'a@b.c', password: 'pw' }))
    expect(error?.message).toBe(text)
    expect((error as { status?: number }).status).toBe(status)
  })

  it.each([
    ['an empty 2xx body', '', 'Empty response body (HTTP 200)'],
    ['a 2xx body that is not JSON', 'not json', 'Invalid JSON response: not json'],
  ])('%s', async (_name, body, text) => {
    const { client } = setUp({ replies: () => respond({ body }) })
    expect((await settled(client.appAuthMe('tok'))).error?.message).toBe(text)
  })

  it('raises the session-expiry notice only for a 401 to a call that carried a token', async () => {
    const unauthorized = () => respond({ status: 401, body: '{"detail":"Not authenticated."}' })
    const me = setUp({ replies: unauthorized })
    expect((await settled(me.client.appAuthMe('tok-old'))).error?.message).toBe('Not authenticated.')
    expect(me.notifySessionExpired).toHaveBeenCalledTimes(1)
    expect(me.sent[0]!.init.headers).toMatchObject({ Authorization: 'Bearer tok-old', 'Content-Type': 'application/json' })

    const login = setUp({ replies: unauthorized })
    await settled(login.client.appAuthLogin({ email: 'a@b.c', password: 'pw' }))
    expect(login.notifySessionExpired).not.toHaveBeenCalled()
  })

  it('never fails a logout', async () => {
    const { client } = setUp({ replies: () => Promise.reject(new TypeError('Load failed')) })
    expect(await settled(client.appAuthLogout('tok'))).toEqual({ value: undefined })
  })
})

describe('time-outs', () => {
  it('counts only the wait for headers against the path limit; the body has its own', async () => {
    const slowBody = setUp({ replies: () => respond({ body: SESSION, headersAfterMs: 14_000, bodyAfterMs: 7_000 }) })
    const { value } = await settled(slowBody.client.appAuthMe('tok-kept'))
    expect(value).toEqual({ token: 'tok-kept', sessionId: 'sid-1', expiresAt: '2030-01-01T00:00:00Z', account: { email: 'ada@example.org', fullName: 'Ada' } })

    const slowHeaders = setUp({ replies: () => respond({ body: SESSION, headersAfterMs: 16_000 }) })
    expect((await settled(slowHeaders.client.appAuthMe('tok'))).error?.message).toBe(TIMED_OUT_TEXT)
    expect(slowHeaders.out.warn).toHaveBeenCalledWith('[Corvella API] Request timed out for /app-auth/me after 15000ms')

    const bodyStuck = setUp({ replies: () => respond({ body: SESSION, bodyAfterMs: 9_000 }) })
    expect((await settled(bodyStuck.client.appAuthMe('tok'))).error?.message).toBe(
      'Corvella account response body read for /app-auth/me timed out after 8000ms',
    )
  })

  it.each([
    ['/app-auth/register', 44_000, 46_000],
    ['/app-auth/login', 29_000, 31_000],
    ['/app-auth/lookup', 14_000, 16_000],
  ])('%s waits under its limit and gives up past it', async (path, within, past) => {
    for (const [after, fails] of [[within, false], [past, true]] as const) {
      const { client } = setUp({ replies: () => respond({ body: '{"ok":true}', headersAfterMs: after }) })
      const { error } = await settled(client.accountApiRequest(path, { method: 'POST', body: '{}' }))
      expect(error?.message === TIMED_OUT_TEXT).toBe(fails)
    }
  })

  it('gives "HTTP <status>" when an error body does not come within the limit', async () => {
    const { client, out } = setUp({ replies: () => respond({ status: 500, body: '{"detail":"late"}', bodyAfterMs: 9_000 }) })
    expect((await settled(client.appAuthMe('tok'))).error?.message).toBe('HTTP 500')
    expect(out.warn).toHaveBeenCalledWith('[Corvella API] Error body parse timed out', { status: 500 })
  })
})

describe('transport and diagnostics', () => {
  it('falls back to the HTTP plugin in the shell when the web view fetch throws', async () => {
    const { client, plugged, out } = setUp({
      desktop: true,
      replies: () => Promise.reject(new TypeError('Load failed')),
      plugin: () => respond({ body: SESSION }),
    })
    const { value } = await settled(client.appAuthLogin({ email: 'a@b.c', password: 'pw' }))
    expect(value?.token).toBe('tok-new')
    expect(plugged).toHaveLength(1)
    const lines = out.log.mock.calls.map((call) => call[0])
    expect(lines).toContain('[Admin API] Loading Velun HTTP plugin...')
    expect(out.log).toHaveBeenCalledWith('[Admin API] Response metadata', expect.objectContaining({ transport: 'velun-http', status: 200 }))
  })

  it('logs a call that got no answer and passes the same failure on', async () => {
    const failure = new TypeError('Load failed')
    const { client, diagnostics } = setUp({ replies: () => Promise.reject(failure) })
    const { error } = await settled(client.appAuthLookup({ email: 'A@B.c' }))
    expect(error).toBe(failure)
    expect(diagnostics).toEqual([
      expect.objectContaining({
        level: 'error',
        message: 'Admin API request threw before a response was received',
        context: expect.objectContaining({ method: 'POST', path: '/app-auth/lookup', transport: 'fetch', error: 'Load failed', adminApiSource: 'CORVELLA_ACCOUNT_API_BASE' }),
      }),
    ])
  })

  it('cuts every secret out of an error body before it is logged', async () => {
    const body = JSON.stringify({
      detail: 'Incorrect email or password.',
      echo: { password: 'hunter22-pass', newPassword: 'next-pass-77', token: 'tok-9f2e', code: 'ABCD-EFGH', sessionId: 'sid-7c1' },
      filler: 'x'.repeat(600),
    })
    const { client, diagnostics, out } = setUp({ replies: () => respond({ status: 401, body }), debug: true })
    await settled(client.appAuthLogin({ email: 'a@b.c', password: 'hunter22-pass' }))
    const failed = diagnostics.find((entry) => entry.message === 'Admin API request failed')!
    const logged = String(failed.context.responseBody)
    expect(logged).toContain('Incorrect email or password.')
    expect(logged.endsWith('...')).toBe(true)
    expect(logged.length).toBe(503)
    const everything = JSON.stringify([diagnostics, out.debug.mock.calls, out.log.mock.calls, out.warn.mock.calls])
    for (const secret of ['hunter22-pass', 'next-pass-77', 'tok-9f2e', 'ABCD-EFGH', 'sid-7c1']) expect(everything).not.toContain(secret)
  })

  it('keeps secrets out of a body that is not JSON, and never logs a successful body', async () => {
    const broken = 'oops "token": "tok-abc123", "password":"pw-xyz" code=C0DE-1234'
    const { client, diagnostics } = setUp({ replies: () => respond({ status: 500, body: broken }) })
    await settled(client.appAuthMe('tok'))
    const logged = String(diagnostics[0]!.context.responseBody)
    for (const secret of ['tok-abc123', 'pw-xyz', 'C0DE-1234']) expect(logged).not.toContain(secret)

    const ok = setUp({ replies: () => respond({ body: SESSION }), debug: true })
    await settled(ok.client.appAuthLogin({ email: 'a@b.c', password: 'pw' }))
    expect(JSON.stringify(ok.out.debug.mock.calls)).not.toContain('tok-new')
  })
})

describe('operations', () => {
  it('shapes the bodies and bearers of the service paths', async () => {
    const { client, sent } = setUp({ replies: () => respond({ body: SESSION }) })
    await settled(client.appAuthLookup({ email: '  Ada@Example.ORG ' }))
    await settled(client.appAuthVerifyEmail({ token: ' ABCD-EFGH ' }))
    await settled(client.appAuthChangeAssociatedEmail('tok-a', { newEmail: ' New@Example.org', password: 'pw' }))
    await settled(client.appAuthSaveCalendarSettings('tok-a', { shared: true }))
    await settled(client.appAuthLoginSso('  mail-session-tok  '))
    expect(sent.map((each) => [each.url.replace('https://accounts.example.org/api', ''), each.init.body ?? null])).toEqual([
      ['/app-auth/lookup', '{"email":"ada@example.org"}'],
      ['/app-auth/verify-email', '{"token":"ABCD-EFGH"}'],
      ['/app-auth/me/change-associated-email', '{"newEmail":"new@example.org","password":"pw"}'],
      ['/app-auth/me/calendar-settings', '{"sharedCalendarSettings":{"shared":true}}'],
      ['/app-auth/login-sso', null],
    ])
    expect(sent[4]!.init.headers).toMatchObject({ Authorization: 'Bearer mail-session-tok' })
  })

  it('signs in from the mail session through the bridge, falling back to a service token', async () => {
    const direct = setUp({ sidecar: () => respond({ body: SESSION }) })
    expect((await settled(direct.client.appAuthLoginFromMailSession(' mail-tok '))).value?.token).toBe('tok-new')
    expect(direct.bridged.map((each) => each.url)).toEqual(['http://127.0.0.1:8009/api/corvella-account/login-sso'])
    expect(direct.bridged[0]!.init).toMatchObject({ method: 'POST', credentials: 'include', headers: { Authorization: 'Bearer mail-tok' } })

    const fallback = setUp({
      sidecar: (url) =>
        url.endsWith('/login-sso')
          ? respond({ status: 502, body: '{"detail":"The Corvella account service cannot be reached right now."}' })
          : respond({ body: '{"token":" svc-tok ","expiresAt":"x","email":"ada@example.org"}' }),
      replies: () => respond({ body: SESSION }),
    })
    expect((await settled(fallback.client.appAuthLoginFromMailSession('mail-tok'))).value?.token).toBe('tok-new')
    expect(fallback.sent[0]!.url).toBe('https://accounts.example.org/api/app-auth/login-sso')
    expect(fallback.sent[0]!.init.headers).toMatchObject({ Authorization: 'Bearer svc-tok' })
  })

  it('reports the login-sso failure when the mail-session bridge answers without a token', async () => {
    const { client, sent } = setUp({
      sidecar: (url) =>
        url.endsWith('/login-sso')
          ? respond({ status: 404, body: '{"detail":"No Corvella account exists for this mailbox. Create an account first."}' })
          : respond({ body: '{"token":"  "}' }),
    })
    const { error } = await settled(client.appAuthLoginFromMailSession('mail-tok'))
    expect(error?.message).toBe('No Corvella account exists for this mailbox. Create an account first.')
    expect(sent).toEqual([])
  })

  it('times a bridge call out with its own warning', async () => {
    const { client, out } = setUp({ sidecar: () => respond({ body: SESSION, headersAfterMs: 16_000 }) })
    const { error } = await settled(client.sidecarAccountBridgeRequest('/corvella-account/mail-session', { method: 'POST' }, 'mail'))
    expect(error?.message).toBe(TIMED_OUT_TEXT)
    expect(out.warn).toHaveBeenCalledWith('[Corvella Sidecar API] Request timed out for /corvella-account/mail-session after 15000ms')
  })
})
