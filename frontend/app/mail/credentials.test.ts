import { beforeEach, describe, expect, it, vi, type Mock } from 'vitest'
import { createCredentials, type KeyValueFile, type ProductAccountSession } from './credentials'

const MAIL_TOKEN = 'mail-secret-4242'
const ACCOUNT: ProductAccountSession = {
  token: 'acct-secret-9191',
  sessionId: 'sess-77',
  expiresAt: '2031-01-01T00:00:00Z',
  account: { email: 'ada@example.org' },
}

interface Shell {
  secure: Map<string, string>
  files: Map<string, Map<string, unknown>>
  // "write_secure_store session", "save corvella_auth.json", "open corvella_auth.json" …
  failing: Map<string, Error>
  log: string[]
  opened: [string, unknown][]
  console: { warn: Mock<(...data: unknown[]) => void>; error: Mock<(...data: unknown[]) => void> }
}

function fakeShell(secure: Record<string, unknown> = {}, files: Record<string, Record<string, unknown>> = {}): Shell {
  const shell: Shell = {
    secure: new Map(Object.entries(secure).map(([ns, v]) => [ns, typeof v === 'string' ? v : JSON.stringify(v)])),
    files: new Map(Object.entries(files).map(([name, entries]) => [name, new Map(Object.entries(entries))])),
    failing: new Map(),
    log: [],
    opened: [],
    console: { warn: vi.fn(), error: vi.fn() },
  }
  return shell
}

function check(shell: Shell, step: string) {
  shell.log.push(step)
  const failure = shell.failing.get(step)
  if (failure) throw failure
}

function start(shell: Shell) {
  return createCredentials({
    console: shell.console,
    localStorage: window.localStorage,
    invokeCommand: async <T,>(command: string, args: Record<string, unknown> = {}) => {
      const namespace = String(args.namespace)
      check(shell, `${command} ${namespace}`)
      if (command === 'read_secure_store') return (shell.secure.get(namespace) ?? null) as T
      if (command === 'write_secure_store') shell.secure.set(namespace, String(args.json))
      if (command === 'delete_secure_store') shell.secure.delete(namespace)
      return true as T
    },
    openStoreFile: async (file, options) => {
      check(shell, `open ${file}`)
      shell.opened.push([file, options])
      const entries = shell.files.get(file) ?? new Map<string, unknown>()
      shell.files.set(file, entries)
      const store: KeyValueFile = {
        get: async <T,>(key: string) => entries.get(key) as T | undefined,
        set: async (key, value) => {
          check(shell, `set ${file} ${key}`)
          entries.set(key, value)
        },
        delete: async (key) => {
          check(shell, `delete ${file} ${key}`)
          return entries.delete(key)
        },
        save: async () => check(shell, `save ${file}`),
      }
      return store
    },
  })
}

function stored(shell: Shell, namespace: string): unknown {
  const text = shell.secure.get(namespace)
  return text === undefined ? undefined : JSON.parse(text)
}

function consoleText(shell: Shell): string {
  return JSON.stringify([...shell.console.warn.mock.calls, ...shell.console.error.mock.calls])
}

function secureCalls(shell: Shell): string[] {
  return shell.log.filter((step) => step.includes('_secure_store'))
}

beforeEach(() => {
  window.localStorage.clear()
})

describe('moving the older namespaces', () => {
  it('moves a padded mail_auth token and the old account into "session", then deletes both', async () => {
    const shell = fakeShell({ mail_auth: { token: `  ${MAIL_TOKEN}  ` }, corvella_account: ACCOUNT })
    const creds = start(shell)

    const vault = await creds.loadSessionVault()

    const expected = { mail: { token: MAIL_TOKEN, provider: 'gmail' }, account: ACCOUNT }
    expect(vault).toEqual(expected)
    expect(stored(shell, 'session')).toEqual(expected)
    expect(secureCalls(shell)).toEqual([
      'read_secure_store session',
      'read_secure_store mail_auth',
      'read_secure_store corvella_account',
      'write_secure_store session',
      'delete_secure_store mail_auth',
      'delete_secure_store corvella_account',
    ])

    shell.log.length = 0
    await creds.loadSessionVault()
    expect(shell.log).toEqual([])

    // The next page load finds the moved vault and looks no further.
    await start(shell).loadSessionVault()
    expect(secureCalls(shell)).toEqual(['read_secure_store session'])
  })

  it.each([
    ['a blank mail_auth token and no old account', { mail_auth: { token: '   ', provider: 'outlook' } }],
    ['no documents at all', {}],
    ['an empty "session" object', { session: {} }],
  ])('moves nothing with %s', async (_case, documents) => {
    const shell = fakeShell(documents)
    const before = new Map(shell.secure)

    expect(await start(shell).loadSessionVault()).toEqual({})
    expect(shell.secure).toEqual(before)
    expect(secureCalls(shell).filter((step) => !step.startsWith('read_'))).toEqual([])
  })

  it('takes a "session" text that is not JSON as absent, without echoing it, and moves the old token', async () => {
    const shell = fakeShell({ session: `{"mail":{"token":"${MAIL_TOKEN}"`, mail_auth: { token: 'older-token-1', provider: 'yahoo' } })

    const vault = await start(shell).loadSessionVault()

    expect(vault).toEqual({ mail: { token: 'older-token-1', provider: 'yahoo' } })
    expect(shell.console.warn).toHaveBeenCalledWith(
      '[Corvella] Invalid secure-store payload for namespace',
      'session',
      expect.any(String),
    )
    expect(consoleText(shell)).not.toContain(MAIL_TOKEN)
  })

  it('leaves the older namespaces in place and reports it when the move cannot be written', async () => {
    const shell = fakeShell({ mail_auth: { token: MAIL_TOKEN } })
    shell.failing.set('write_secure_store session', new Error(`disk full while writing ${MAIL_TOKEN}`))

    expect(await start(shell).loadSessionVault()).toEqual({})
    expect(shell.secure.has('mail_auth')).toBe(true)
    expect(shell.console.error).toHaveBeenCalledOnce()
    expect(consoleText(shell)).toContain('disk full')
    expect(consoleText(shell)).not.toContain(MAIL_TOKEN)
  })
})

describe('the vault load', () => {
  it('shares one read between concurrent callers', async () => {
    const shell = fakeShell({ session: { mail: { token: MAIL_TOKEN, provider: 'gmail' } } })
    const creds = start(shell)

    const [a, b] = await Promise.all([creds.loadSessionVault(), creds.loadSessionVault()])

    expect(a).toEqual(b)
    expect(secureCalls(shell)).toEqual(['read_secure_store session'])
  })

  it('passes a failed read on and tries again on the next call', async () => {
    const shell = fakeShell({ session: { account: ACCOUNT } })
    shell.failing.set('read_secure_store session', new Error('Could not read secure-store file'))
    const creds = start(shell)

    await expect(creds.loadSessionVault()).rejects.toThrow('Could not read secure-store file')
    shell.failing.clear()
    expect(await creds.loadSessionVault()).toEqual({ account: ACCOUNT })
  })

  it('keeps every merge when updates overlap', async () => {
    const shell = fakeShell()
    const creds = start(shell)

    creds.setMailToken(MAIL_TOKEN)
    creds.setAccountSession(ACCOUNT)
    await creds.settled()

    expect(stored(shell, 'session')).toEqual({ mail: { token: MAIL_TOKEN, provider: 'gmail' }, account: ACCOUNT })
  })
})

describe('mail credentials', () => {
  it('clears the old plain copies before taking the token from the vault', async () => {
    window.localStorage.setItem('corvella_provider', 'outlook')
    const shell = fakeShell(
      { session: { mail: { token: ` ${MAIL_TOKEN} `, provider: 'outlook' } } },
      { 'corvella_auth.json': { token: 'plain-old-token', provider: 'outlook', other: 1 } },
    )
    const creds = start(shell)
    window.localStorage.setItem('corvella_token', 'plain-old-token')

    expect(creds.getMailToken()).toBeNull()
    expect(creds.getMailProvider()).toBe('gmail')
    await creds.hydrateMailAuth()

    expect(creds.getMailToken()).toBe(MAIL_TOKEN)
    expect(creds.getMailProvider()).toBe('outlook')
    expect(window.localStorage.getItem('corvella_token')).toBeNull()
    expect(window.localStorage.getItem('corvella_provider')).toBeNull()
    expect([...shell.files.get('corvella_auth.json')!.keys()]).toEqual(['other'])
    expect(shell.log).toContain('save corvella_auth.json')
    expect(shell.opened).toEqual([['corvella_auth.json', { defaults: {}, autoSave: 100 }]])
  })

  it('still hydrates from the vault when the old store file cannot be opened', async () => {
    const shell = fakeShell({ session: { mail: { token: MAIL_TOKEN } } })
    shell.failing.set('open corvella_auth.json', new Error('no store plugin'))
    const creds = start(shell)

    await creds.hydrateMailAuth()

    expect(creds.getMailToken()).toBe(MAIL_TOKEN)
    expect(creds.getMailProvider()).toBe('gmail')
    expect(shell.console.warn).toHaveBeenCalledWith('[Corvella] Legacy Velun store unavailable:', 'no store plugin')
  })

  it('forgets both and warns when the vault cannot be read', async () => {
    const shell = fakeShell()
    shell.failing.set('read_secure_store session', new Error('denied'))
    const creds = start(shell)

    await creds.hydrateMailAuth()

    expect(creds.getMailToken()).toBeNull()
    expect(shell.console.warn).toHaveBeenCalledWith('[Corvella] Failed to hydrate mail auth from secure store:', 'denied')
  })

  it.each([
    ['an account session is stored', { mail: { token: MAIL_TOKEN, provider: 'gmail' }, account: ACCOUNT }, { account: ACCOUNT }],
    ['only the mail part is stored', { mail: { token: MAIL_TOKEN, provider: 'gmail' } }, undefined],
  ])('clearMailAuth when %s', async (_case, session, after) => {
    const shell = fakeShell({ session })
    const creds = start(shell)
    await creds.hydrateMailAuth()

    creds.clearMailAuth()
    expect(creds.getMailToken()).toBeNull()
    await creds.settled()

    expect(stored(shell, 'session')).toEqual(after)
  })

  it('writes the provider with the token, and no token ever to local storage or a plain file', async () => {
    const shell = fakeShell()
    const creds = start(shell)
    await creds.hydrateMailAuth()

    creds.setMailProvider('fastmail')
    creds.setMailToken(MAIL_TOKEN)
    creds.setAccountSession(ACCOUNT)
    await creds.settled()

    expect(stored(shell, 'session')).toEqual({ mail: { token: MAIL_TOKEN, provider: 'fastmail' }, account: ACCOUNT })
    const plain = JSON.stringify([{ ...window.localStorage }, [...shell.files.values()].map((m) => [...m.entries()])])
    expect(plain).not.toContain(MAIL_TOKEN)
    expect(plain).not.toContain(ACCOUNT.token)
  })
})

describe('failed background writes', () => {
  type Act = (c: ReturnType<typeof start>) => void
  it.each<[string, Act, string, string]>([
    ['setMailToken', (c) => c.setMailToken('new-mail-secret-1'), '[Corvella] Failed to save mail auth to secure store:', 'new-mail-secret-1'],
    ['clearMailAuth', (c) => c.clearMailAuth(), '[Corvella] Failed to save mail auth to secure store:', MAIL_TOKEN],
    ['setAccountSession', (c) => c.setAccountSession(ACCOUNT), '[Corvella] Failed to persist packaged Corvella account state:', ACCOUNT.token],
  ])('%s keeps memory changed and reports the failure without a secret', async (_name, act, text, secret) => {
    const shell = fakeShell({ session: { mail: { token: MAIL_TOKEN, provider: 'gmail' } } })
    const creds = start(shell)
    await creds.hydrateMailAuth()
    // A failure text that echoes the secret it was given must still not reach the console with it.
    const failure = new Error(`Could not write secure-store file: ${secret}`)
    shell.failing.set('write_secure_store session', failure)
    shell.failing.set('delete_secure_store session', failure)

    act(creds)
    await creds.settled()

    expect(shell.console.error).toHaveBeenCalledWith(text, expect.stringContaining('Could not write secure-store file'))
    expect(consoleText(shell)).not.toContain(secret)
    expect(stored(shell, 'session')).toEqual({ mail: { token: MAIL_TOKEN, provider: 'gmail' } })
  })

  it('still writes the account session when the plain flag file fails to save', async () => {
    const shell = fakeShell()
    const creds = start(shell)
    shell.failing.set('save corvella_account_state.json', new Error('read-only'))

    creds.setAccountSession(ACCOUNT)
    await creds.settled()

    expect(stored(shell, 'session')).toEqual({ account: ACCOUNT })
    expect(shell.console.error).toHaveBeenCalledWith('[Corvella] Failed to persist packaged Corvella account state:', 'read-only')
  })
})

describe('product account state', () => {
  it('reads the flags, deletes and ignores a plain "session" key, and takes the session from the vault only', async () => {
    const shell = fakeShell(
      {},
      { 'corvella_account_state.json': { locked: true, required: 'yes', session: ACCOUNT } },
    )
    const creds = start(shell)

    await creds.hydrateAccountState()

    expect(creds.getStoredCorvellaAccountLocked()).toBe(true)
    expect(creds.getStoredCorvellaAccountRequired()).toBe(false)
    expect(creds.getAccountSession()).toBeNull()
    expect(shell.files.get('corvella_account_state.json')!.has('session')).toBe(false)
    expect(shell.log).toContain('save corvella_account_state.json')
  })

  it.each([
    ['an account without an email', { ...ACCOUNT, account: { fullName: 'Ada' } }],
    ['a blank token', { ...ACCOUNT, token: '  ' }],
  ])('stores null for a session with %s', async (_case, session) => {
    const shell = fakeShell({ session: { account: ACCOUNT } })
    const creds = start(shell)
    await creds.hydrateAccountState()
    expect(creds.getAccountSession()).toEqual(ACCOUNT)

    creds.setAccountSession(session as ProductAccountSession)
    await creds.settled()

    expect(creds.getAccountSession()).toBeNull()
    expect(shell.secure.has('session')).toBe(false)
  })

  it('persists the gate flags to the plain file and the session to the vault', async () => {
    window.localStorage.setItem('corvella_account_locked', 'true')
    window.localStorage.setItem('corvella_onboarding_skipped', 'true')
    const shell = fakeShell()
    const creds = start(shell)

    creds.setAccountLocked(true)
    creds.setAccountGateRequired(true)
    creds.setOnboardingSkipped(true)
    await creds.settled()

    expect(Object.fromEntries(shell.files.get('corvella_account_state.json')!)).toEqual({ locked: true, required: true })
    expect(window.localStorage.length).toBe(0)
    expect(shell.opened.map(([file]) => file)).toEqual(['corvella_account_state.json'])
  })
})

it('removes every older local storage key when the page loads', () => {
  const keys = ['corvella_token', 'corvella_provider', 'corvella_account_session', 'corvella_account_locked', 'corvella_account_required']
  for (const key of keys) window.localStorage.setItem(key, 'old')
  window.localStorage.setItem('accessibility-settings', '{}')

  start(fakeShell())

  expect(Object.keys({ ...window.localStorage })).toEqual(['accessibility-settings'])
})
