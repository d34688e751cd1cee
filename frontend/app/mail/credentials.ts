// Mail and product-account credentials kept between runs. Tokens live only in
// memory and in the shell's secure store (one document, namespace "session");
// the plain copies older front ends left behind are moved or wiped when met.
import { invokeCommand } from '../startup/desktopBridge'
import { load as loadPlatformStore } from '../platform/store'

export interface MailSessionAuth {
  token: string
  provider: string
}

export interface ProductAccount {
  email: string
  fullName?: string
  accountId?: string
  onboarding?: unknown
  [field: string]: unknown
}

export interface ProductAccountSession {
  token: string
  sessionId: string
  expiresAt: string
  account: ProductAccount
}

export interface SessionVault {
  mail?: MailSessionAuth
  account?: ProductAccountSession
}

export type SessionVaultPatch = { mail: MailSessionAuth | null } | { account: ProductAccountSession | null }

// The parts of a platform store file this module touches.
export interface KeyValueFile {
  get<T>(key: string): Promise<T | undefined>
  set(key: string, value: unknown): Promise<void>
  delete(key: string): Promise<boolean>
  save(): Promise<void>
}

export interface CredentialDeps {
  invokeCommand: <T>(command: string, args?: Record<string, unknown>) => Promise<T>
  openStoreFile: (file: string, options: { defaults: Record<string, unknown>; autoSave: number }) => Promise<KeyValueFile>
  localStorage: Pick<Storage, 'removeItem'> | null
  console: Pick<Console, 'warn' | 'error'>
}

export const SESSION_NAMESPACE = 'session'
export const LEGACY_MAIL_NAMESPACE = 'mail_auth'
export const LEGACY_ACCOUNT_NAMESPACE = 'corvella_account'
export const AUTH_STORE_FILE = 'corvella_auth.json'
export const ACCOUNT_STATE_STORE_FILE = 'corvella_account_state.json'
export const DEFAULT_MAIL_PROVIDER = 'gmail'

const LEGACY_MAIL_LOCAL_KEYS = ['corvella_token', 'corvella_provider'] as const
const LEGACY_ACCOUNT_LOCAL_KEYS = [
  'corvella_account_session',
  'corvella_account_locked',
  'corvella_account_required',
] as const
const LEGACY_ONBOARDING_LOCAL_KEY = 'corvella_onboarding_skipped'

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function nonBlank(value: unknown): value is string {
  return typeof value === 'string' && value.trim() !== ''
}

export function isValidAccountSession(value: unknown): value is ProductAccountSession {
  return isRecord(value) && nonBlank(value.token) && isRecord(value.account) && nonBlank(value.account.email)
}

function vaultParts(value: unknown): SessionVault {
  const vault: SessionVault = {}
  if (!isRecord(value)) return vault
  if (isRecord(value.mail)) vault.mail = value.mail as unknown as MailSessionAuth
  if (isRecord(value.account)) vault.account = value.account as unknown as ProductAccountSession
  return vault
}

function isEmptyVault(vault: SessionVault): boolean {
  return vault.mail === undefined && vault.account === undefined
}

// Error texts come from the shell and carry no payload, but a token that
// somehow ends up in one must still never reach the console.
function describeError(error: unknown, secrets: Iterable<string>): string {
  let text = error instanceof Error ? error.message : String(error)
  for (const secret of secrets) text = text.split(secret).join('[redacted]')
  return text
}

// The engine's parse message quotes the start of the text, which may be a token.
function describeParseError(error: unknown): string {
  const name = error instanceof Error ? error.name : 'SyntaxError'
  const position = error instanceof Error ? /position \d+/.exec(error.message) : null
  return position ? `${name} at ${position[0]}` : name
}

export function createCredentials(deps: CredentialDeps) {
  const { invokeCommand, console: out } = deps

  let mailToken: string | null = null
  let mailProvider: string | null = null
  let vault: SessionVault = {}
  let vaultLoaded = false
  let vaultLoad: Promise<SessionVault> | null = null

  let accountSession: ProductAccountSession | null = null
  let accountLocked = false
  let accountRequired = false

  const storeFiles = new Map<string, Promise<KeyValueFile | null>>()
  const background = new Set<Promise<void>>()

  // Every secret this page has held, so that none can slip into a console line.
  const secrets = new Set<string>()

  function remember(...values: unknown[]): void {
    for (const value of values) if (typeof value === 'string' && value.length >= 4) secrets.add(value)
  }

  function rememberVault(value: SessionVault): void {
    remember(value.mail?.token, value.account?.token, value.account?.sessionId)
  }

  function report(level: 'warn' | 'error', text: string, error: unknown): void {
    out[level](text, describeError(error, secrets))
  }

  function removeLocalKeys(keys: readonly string[]): void {
    const storage = deps.localStorage
    if (!storage) return
    for (const key of keys) storage.removeItem(key)
  }

  function removeLocalKeysQuietly(keys: readonly string[]): void {
    try {
      removeLocalKeys(keys)
    } catch {
      // A storage that refuses removal holds nothing we could clean anyway.
    }
  }

  function runInBackground(work: Promise<void>): void {
    background.add(work)
    void work.finally(() => background.delete(work))
  }

  // Opened once per file and shared; a file that cannot be opened counts as absent.
  function openLegacyStore(file: string): Promise<KeyValueFile | null> {
    let pending = storeFiles.get(file)
    if (!pending) {
      pending = deps.openStoreFile(file, { defaults: {}, autoSave: 100 }).catch((error: unknown) => {
        report('warn', '[Corvella] Legacy Velun store unavailable:', error)
        storeFiles.delete(file)
        return null
      })
      storeFiles.set(file, pending)
    }
    return pending
  }

  async function readNamespace(namespace: string): Promise<unknown> {
    const text = await invokeCommand<string | null>('read_secure_store', { namespace })
    if (text === null || text === undefined || text === '') return null
    try {
      return JSON.parse(text) as unknown
    } catch (error) {
      out.warn('[Corvella] Invalid secure-store payload for namespace', namespace, describeParseError(error))
      return null
    }
  }

  async function writeNamespace(namespace: string, value: unknown): Promise<void> {
    await invokeCommand('write_secure_store', { namespace, json: JSON.stringify(value) })
  }

  async function deleteNamespace(namespace: string): Promise<void> {
    await invokeCommand('delete_secure_store', { namespace })
  }

  async function moveOlderNamespaces(): Promise<SessionVault> {
    try {
      const mailAuth = await readNamespace(LEGACY_MAIL_NAMESPACE)
      const account = await readNamespace(LEGACY_ACCOUNT_NAMESPACE)
      const moved: SessionVault = {}
      if (isRecord(mailAuth) && nonBlank(mailAuth.token)) {
        moved.mail = {
          token: mailAuth.token.trim(),
          provider: nonBlank(mailAuth.provider) ? mailAuth.provider : DEFAULT_MAIL_PROVIDER,
        }
      }
      if (isRecord(account)) moved.account = account as unknown as ProductAccountSession
      if (isEmptyVault(moved)) return {}
      rememberVault(moved)
      try {
        await writeNamespace(SESSION_NAMESPACE, moved)
        await deleteNamespace(LEGACY_MAIL_NAMESPACE)
        await deleteNamespace(LEGACY_ACCOUNT_NAMESPACE)
      } catch (error) {
        report('error', '[Corvella] Failed to move older credentials into the secure store:', error)
        return {}
      }
      return moved
    } catch (error) {
      report('warn', '[Corvella] Failed to read older credentials from the secure store:', error)
      return {}
    }
  }

  async function readVault(): Promise<SessionVault> {
    let current = vaultParts(await readNamespace(SESSION_NAMESPACE))
    rememberVault(current)
    if (isEmptyVault(current)) current = await moveOlderNamespaces()
    vault = current
    vaultLoaded = true
    return vault
  }

  function loadSessionVault(): Promise<SessionVault> {
    if (vaultLoaded) return Promise.resolve({ ...vault })
    if (!vaultLoad) {
      // A failed read leaves the vault unloaded, so the next call tries again.
      vaultLoad = readVault().finally(() => {
        vaultLoad = null
      })
    }
    return vaultLoad.then((loaded) => ({ ...loaded }))
  }

  async function updateSessionVault(patch: SessionVaultPatch): Promise<void> {
    await loadSessionVault()
    // Merge over the cache as it is now, not as it was when this update began,
    // so overlapping updates all end up in the last write.
    const next: SessionVault = { ...vault }
    for (const [part, value] of Object.entries(patch) as [keyof SessionVault, unknown][]) {
      if (value === null || value === undefined) delete next[part]
      else (next as Record<string, unknown>)[part] = value
    }
    rememberVault(next)
    vault = next
    vaultLoaded = true
    if (isEmptyVault(next)) await deleteNamespace(SESSION_NAMESPACE)
    else await writeNamespace(SESSION_NAMESPACE, next)
  }

  // ---- mail session ----

  async function clearLegacyMailCopies(): Promise<void> {
    removeLocalKeysQuietly(LEGACY_MAIL_LOCAL_KEYS)
    try {
      const store = await openLegacyStore(AUTH_STORE_FILE)
      if (!store) return
      await store.delete('token')
      await store.delete('provider')
      await store.save()
    } catch (error) {
      report('error', '[Corvella] Failed to clear legacy auth plaintext store:', error)
    }
  }

  async function hydrateMailAuth(): Promise<void> {
    await clearLegacyMailCopies()
    try {
      const loaded = await loadSessionVault()
      const token = loaded.mail?.token
      const provider = loaded.mail?.provider
      if (nonBlank(token)) {
        mailToken = token.trim()
        mailProvider = nonBlank(provider) ? provider : null
      } else {
        mailToken = null
        mailProvider = null
      }
    } catch (error) {
      mailToken = null
      mailProvider = null
      report('warn', '[Corvella] Failed to hydrate mail auth from secure store:', error)
    }
  }

  function persistMailAuth(localKeys: readonly string[]): void {
    removeLocalKeysQuietly(localKeys)
    runInBackground(clearLegacyMailCopies())
    const mail = mailToken ? { token: mailToken, provider: mailProvider ?? DEFAULT_MAIL_PROVIDER } : null
    runInBackground(
      updateSessionVault({ mail }).catch((error: unknown) => {
        report('error', '[Corvella] Failed to save mail auth to secure store:', error)
      }),
    )
  }

  function setMailToken(token: string | null): void {
    mailToken = token === '' ? null : token
    remember(mailToken)
    persistMailAuth(['corvella_token'])
  }

  function setMailProvider(provider: string): void {
    mailProvider = provider
    persistMailAuth(['corvella_provider'])
  }

  function clearMailAuth(): void {
    mailToken = null
    mailProvider = null
    persistMailAuth(LEGACY_MAIL_LOCAL_KEYS)
  }

  // ---- product account ----

  async function clearLegacyAccountCopies(): Promise<void> {
    try {
      removeLocalKeys(LEGACY_ACCOUNT_LOCAL_KEYS)
      const store = await openLegacyStore(ACCOUNT_STATE_STORE_FILE)
      if (!store) return
      await store.delete('session')
      await store.save()
    } catch (error) {
      report('error', '[Corvella] Failed to clear legacy Corvella account plaintext store:', error)
    }
  }

  async function hydrateAccountState(): Promise<void> {
    try {
      const store = await openLegacyStore(ACCOUNT_STATE_STORE_FILE)
      if (store) {
        accountLocked = (await store.get<unknown>('locked')) === true
        accountRequired = (await store.get<unknown>('required')) === true
        // Deleting tells whether it was there without reading the old session into memory.
        if (await store.delete('session')) await store.save()
      }
    } catch (error) {
      report('warn', '[Corvella] Failed to hydrate packaged Corvella account flags:', error)
    }
    try {
      const loaded = await loadSessionVault()
      accountSession = isValidAccountSession(loaded.account) ? loaded.account : null
    } catch (error) {
      accountSession = null
      report('warn', '[Corvella] Failed to hydrate Corvella account session from secure store:', error)
    }
    await clearLegacyAccountCopies()
  }

  async function persistAccountState(): Promise<void> {
    const failed = (error: unknown) => report('error', '[Corvella] Failed to persist packaged Corvella account state:', error)
    try {
      removeLocalKeys(LEGACY_ACCOUNT_LOCAL_KEYS)
    } catch (error) {
      report('error', '[Corvella] Failed to write local Corvella account state:', error)
    }
    // Each step on its own: a broken plain file must not keep the session out of the secure store.
    try {
      const store = await openLegacyStore(ACCOUNT_STATE_STORE_FILE)
      if (store) {
        await store.delete('session')
        await store.set('locked', accountLocked)
        await store.set('required', accountRequired)
        await store.save()
      }
    } catch (error) {
      failed(error)
    }
    try {
      await updateSessionVault({ account: accountSession })
    } catch (error) {
      failed(error)
    }
    await clearLegacyAccountCopies()
  }

  function setAccountSession(session: ProductAccountSession | null): void {
    accountSession = isValidAccountSession(session) ? session : null
    remember(accountSession?.token, accountSession?.sessionId)
    runInBackground(persistAccountState())
  }

  function clearAccountSession(): void {
    accountSession = null
    runInBackground(persistAccountState())
  }

  function setAccountLocked(flag: boolean): void {
    accountLocked = flag
    runInBackground(persistAccountState())
  }

  function setAccountGateRequired(flag: boolean): void {
    accountRequired = flag
    runInBackground(persistAccountState())
  }

  // The flag is no longer kept anywhere; only the older copy is removed.
  const setOnboardingSkipped: (flag: boolean) => void = () => {
    removeLocalKeysQuietly([LEGACY_ONBOARDING_LOCAL_KEY])
  }

  // Page load: nothing is trusted from local storage, and its old copies go.
  removeLocalKeysQuietly(LEGACY_MAIL_LOCAL_KEYS)
  removeLocalKeysQuietly(LEGACY_ACCOUNT_LOCAL_KEYS)

  return {
    loadSessionVault,
    updateSessionVault,
    hydrateMailAuth,
    setMailToken,
    getMailToken: (): string | null => mailToken,
    setMailProvider,
    getMailProvider: (): string => mailProvider ?? DEFAULT_MAIL_PROVIDER,
    clearMailAuth,
    hydrateAccountState,
    getAccountSession: (): ProductAccountSession | null => accountSession,
    setAccountSession,
    clearAccountSession,
    getStoredCorvellaAccountLocked: (): boolean => accountLocked,
    getStoredCorvellaAccountRequired: (): boolean => accountRequired,
    setAccountLocked,
    setAccountGateRequired,
    setOnboardingSkipped,
    // Settles once every write started so far has ended; never rejects.
    settled: async (): Promise<void> => {
      while (background.size > 0) await Promise.allSettled([...background])
    },
  }
}

export type Credentials = ReturnType<typeof createCredentials>

function pageLocalStorage(): Pick<Storage, 'removeItem'> | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage
  } catch {
    return null
  }
}

export const credentials: Credentials = createCredentials({
  invokeCommand,
  openStoreFile: loadPlatformStore,
  localStorage: pageLocalStorage(),
  console,
})

export const {
  loadSessionVault,
  updateSessionVault,
  hydrateMailAuth,
  setMailToken,
  getMailToken,
  setMailProvider,
  getMailProvider,
  clearMailAuth,
  hydrateAccountState,
  getAccountSession,
  setAccountSession,
  clearAccountSession,
  getStoredCorvellaAccountLocked,
  getStoredCorvellaAccountRequired,
  setAccountLocked,
  setAccountGateRequired,
  setOnboardingSkipped,
} = credentials
