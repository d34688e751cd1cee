// The one road to Corvella's account service and to the back end's account
// bridge: base choice, JSON requests with per-path time-outs, one readable text
// per failure, and a diagnostic entry for each failed service call. Sessions are
// kept by the caller; nothing here holds state between calls.
import type { ProductAccount, ProductAccountSession } from '~/mail/credentials'
import { isDesktopRuntime, logDiagnostic, type DiagnosticLevel } from '~/startup/desktopBridge'
import { getSidecarBaseUrl, runtimeFetch } from '~/startup/sidecarConnection'
import {
  builtInSettings,
  chooseAccountApiBase,
  type AccountApiBase,
  type AccountSettings,
} from './accountApiBase'
import { notifySessionExpired } from './sessionExpiry'

export type { ProductAccount, ProductAccountSession }
export {
  ACCOUNT_SETTING_NAMES,
  DEV_ACCOUNT_API_BASE,
  DEV_SHELL_SOURCE,
  HOSTED_ACCOUNT_API_BASE,
  HOSTED_ACCOUNT_ORIGIN,
  IMPLICIT_SOURCE,
  type AccountApiBase,
  type AccountSettingName,
  type AccountSettings,
} from './accountApiBase'

export const DEBUG_SWITCH_KEY = 'corvella.debug.accountApi'
export const DIAGNOSTIC_SOURCE = 'corvella-account-api'

export const REGISTER_TIMEOUT_MS = 45_000
export const LOGIN_TIMEOUT_MS = 30_000
export const DEFAULT_TIMEOUT_MS = 15_000
export const BODY_READ_TIMEOUT_MS = 8_000
export const DIAGNOSTIC_BODY_TIMEOUT_MS = 2_500
export const LOG_TEXT_LIMIT = 500

export const TIMED_OUT_TEXT = 'Corvella account request timed out. Check your internet connection and try again.'

// A non-2xx answer: the message is the text callers show; the status lets them
// tell an ended session (401) from a service that is down.
export class AccountApiError extends Error {
  readonly status: number

  constructor(message: string, status: number) {
    super(message)
    this.name = 'AccountApiError'
    this.status = status
  }
}

export function accountErrorStatus(error: unknown): number | null {
  const status = (error as { status?: unknown } | null)?.status
  return typeof status === 'number' && Number.isInteger(status) ? status : null
}

export interface AccountRequestInit {
  method?: string
  body?: string
  headers?: Record<string, string>
}

export interface AccountResponse {
  status: number
  ok: boolean
  headers: { get(name: string): string | null }
  text(): Promise<string>
}

type Fetcher = (url: string, init: RequestInit) => Promise<AccountResponse>

export interface AccountApiDeps {
  settings: () => AccountSettings
  location: () => { href: string; origin: string } | null
  isDesktopRuntime: () => boolean
  fetch: Fetcher
  loadPluginFetch: () => Promise<Fetcher>
  // The bridge's road to the back end: the web view's fetch with the app's key.
  sidecarFetch: Fetcher
  sidecarBaseUrl: () => string
  notifySessionExpired: () => Promise<void>
  logDiagnostic: (level: DiagnosticLevel, source: string, message: unknown, context?: Record<string, unknown>) => Promise<void>
  localStorage: () => Pick<Storage, 'getItem'> | null
  console: Pick<Console, 'log' | 'info' | 'warn' | 'debug'>
  now: () => number
}

// ---------------------------------------------------------------- pure helpers

export function cutForLog(text: string): string {
  return text.length > LOG_TEXT_LIMIT ? `${text.slice(0, LOG_TEXT_LIMIT)}...` : text
}

// Field names whose values may be a password, a session token, a code or a session id.
const SECRET_FIELD = /password|token|secret|^code$|^sessionid$|^session_id$|^authorization$/i

function redactValue(key: string, value: unknown): unknown {
  if (SECRET_FIELD.test(key) && value !== null && typeof value !== 'object') return '[redacted]'
  if (Array.isArray(value)) return value.map((item) => redactValue('', item))
  if (value !== null && typeof value === 'object') {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, redactValue(k, v)]))
  }
  return value
}

const SECRET_NAMES = 'password|newPassword|currentPassword|[A-Za-z_]*token|[A-Za-z_]*secret|code|sessionId|session_id'
// "name": "value" (escaped quotes inside the value included) and name=value forms.
const QUOTED_SECRET = new RegExp(`("(?:${SECRET_NAMES})"\\s*:\\s*)"(?:[^"\\\\]|\\\\.)*"`, 'gi')
const BARE_SECRET = new RegExp(`("(?:${SECRET_NAMES})"\\s*:\\s*)(?!")[^,}\\]\\s]+`, 'gi')
const PAIR_SECRET = new RegExp(`\\b((?:${SECRET_NAMES})=)[^&\\s"]+`, 'gi')

// Takes every secret-bearing field's value out of a body before any of it is logged.
export function redactSecrets(text: string): string {
  try {
    const parsed: unknown = JSON.parse(text)
    if (parsed !== null && typeof parsed === 'object') return JSON.stringify(redactValue('', parsed))
  } catch {
    // Not JSON (or cut short): the patterns below do what they can.
  }
  return text.replace(QUOTED_SECRET, '$1"[redacted]"').replace(BARE_SECRET, '$1"[redacted]"').replace(PAIR_SECRET, '$1[redacted]')
}

export function bodyForLog(text: string): string {
  return cutForLog(redactSecrets(text))
}

export function describeShape(value: unknown): unknown {
  if (Array.isArray(value)) return { kind: 'array', length: value.length }
  if (value !== null && typeof value === 'object') return { kind: 'object', keys: Object.keys(value).sort() }
  return { type: value === null ? 'null' : typeof value, value: typeof value === 'string' ? cutForLog(redactSecrets(value)) : value }
}

export function formatErrorDetail(detail: unknown): string {
  if (typeof detail === 'string') return detail
  if (Array.isArray(detail)) {
    return detail
      .map((item): string => {
        if (typeof item === 'string') return item
        if (item !== null && typeof item === 'object' && typeof (item as { msg?: unknown }).msg === 'string') {
          const { loc, msg } = item as { loc?: unknown; msg: string }
          const parts = Array.isArray(loc) ? loc.map((part) => String(part ?? '')).filter((part) => part !== '') : []
          return parts.length > 0 ? `${parts.join('.')}: ${msg}` : msg
        }
        return JSON.stringify(item) ?? ''
      })
      .filter((text) => text !== '')
      .join('; ')
  }
  if (detail === undefined || detail === null) return ''
  return typeof detail === 'object' ? JSON.stringify(detail) : String(detail)
}

export function accountTimeoutForPath(path: string): number {
  if (path === '/app-auth/register') return REGISTER_TIMEOUT_MS
  if (path === '/app-auth/login') return LOGIN_TIMEOUT_MS
  return DEFAULT_TIMEOUT_MS
}

function normalisedPath(path: string): string {
  return path.startsWith('/') ? path : `/${path}`
}

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message
  return typeof error === 'string' ? error : String(error ?? '')
}

const LOOPBACK_HOSTS = new Set(['localhost', '[::1]', '::1'])

export function isLoopbackHost(hostname: string): boolean {
  const host = hostname.toLowerCase()
  return LOOPBACK_HOSTS.has(host) || /^127(?:\.\d{1,3}){3}$/.test(host)
}

// Account data (passwords, session tokens) goes only over HTTPS, or plain HTTP
// that never leaves this computer.
export function insecureAddressProblem(url: string): string | null {
  let parsed: URL
  try {
    parsed = new URL(url)
  } catch {
    return `The Corvella account service address "${cutForLog(url)}" is not a valid address.`
  }
  if (parsed.protocol === 'https:') return null
  if (parsed.protocol === 'http:' && isLoopbackHost(parsed.hostname)) return null
  return `The Corvella account service address ${parsed.origin} does not use HTTPS. Account data is sent only over HTTPS, or over plain HTTP to this computer.`
}

// ---------------------------------------------------------------- the client

export function createAccountApiClient(deps: AccountApiDeps) {
  const out = deps.console

  function debugOn(): boolean {
    try {
      return deps.localStorage()?.getItem(DEBUG_SWITCH_KEY) === '1'
    } catch {
      return false
    }
  }

  function debug(prefix: string, text: string, detail?: unknown): void {
    if (!debugOn()) return
    if (detail === undefined) out.debug(`${prefix} ${text}`)
    else out.debug(`${prefix} ${text}`, detail)
  }

  function resolveAccountApiBase(): AccountApiBase {
    let href: string | null = null
    try {
      href = deps.location()?.href ?? null
    } catch {
      // An address that cannot be read is no development shell.
    }
    return chooseAccountApiBase(deps.settings(), href)
  }

  function requestHeaders(init: AccountRequestInit, token?: string | null): Record<string, string> {
    const headers: Record<string, string> = { 'Content-Type': 'application/json', ...(init.headers ?? {}) }
    if (token) headers.Authorization = `Bearer ${token}`
    return headers
  }

  // Waits for the response headers at most the path's time-out; the request
  // itself goes on when the timer wins.
  async function raceHeaders(
    prefix: string,
    path: string,
    sending: Promise<AccountResponse>,
  ): Promise<AccountResponse> {
    const ms = accountTimeoutForPath(path)
    debug(prefix, `Racing fetch with timeout for ${path}...`, { timeoutMs: ms })
    let timer: ReturnType<typeof setTimeout> | null = null
    const timeout = new Promise<never>((_, reject) => {
      timer = setTimeout(() => {
        out.warn(`${prefix} Request timed out for ${path} after ${ms}ms`)
        reject(new Error(TIMED_OUT_TEXT))
      }, ms)
    })
    sending.catch(() => undefined) // a late failure after the timer won is nobody's to handle
    try {
      const response = await Promise.race([
        sending.then((answer) => {
          debug(prefix, `Fetch promise resolved for ${path}: ${answer.status}`)
          return answer
        }),
        timeout,
      ])
      debug(prefix, `Race finished for ${path}: status=${response.status}`)
      if (timer !== null) clearTimeout(timer)
      timer = null
      if (prefix === '[Corvella API]') debug(prefix, `Cleared request timeout after response headers for ${path}`)
      return response
    } finally {
      if (timer !== null) clearTimeout(timer)
    }
  }

  function withLimit<T>(work: Promise<T>, ms: number, onTimeout: () => Error): Promise<T> {
    let timer: ReturnType<typeof setTimeout> | null = null
    const limit = new Promise<never>((_, reject) => {
      timer = setTimeout(() => reject(onTimeout()), ms)
    })
    work.catch(() => undefined)
    return Promise.race([work, limit]).finally(() => {
      if (timer !== null) clearTimeout(timer)
    })
  }

  // The error text of a non-2xx reply, from its body read within the limit.
  async function errorText(bodyText: Promise<string>, status: number): Promise<string> {
    debug('[Corvella API]', `Starting error body parse for HTTP ${status}...`)
    let text: string
    try {
      text = await withLimit(bodyText, BODY_READ_TIMEOUT_MS, () => new Error('error body timed out'))
    } catch {
      out.warn('[Corvella API] Error body parse timed out', { status })
      return `HTTP ${status}`
    }
    debug('[Corvella API]', 'Error body received', { status, length: text.length, body: bodyForLog(text) })
    if (text === '') return `HTTP ${status}`
    try {
      const parsed: unknown = JSON.parse(text)
      const detail = formatErrorDetail((parsed as { detail?: unknown } | null)?.detail)
      debug('[Corvella API]', 'Parsed error detail', bodyForLog(detail))
      return detail !== '' ? detail : text
    } catch {
      return text
    }
  }

  async function parsedBody(response: AccountResponse, path: string): Promise<unknown> {
    debug('[Corvella API]', `Starting response body parse for ${path}...`)
    const text = await withLimit(
      response.text(),
      BODY_READ_TIMEOUT_MS,
      () => new Error(`Corvella account response body read for ${path} timed out after ${BODY_READ_TIMEOUT_MS}ms`),
    )
    // Only the length: a successful reply holds session tokens.
    debug('[Corvella API]', 'Response text body received', { path, length: text.length })
    if (text === '') throw new Error(`Empty response body (HTTP ${response.status})`)
    let parsed: unknown
    try {
      parsed = JSON.parse(text)
    } catch {
      throw new Error(`Invalid JSON response: ${bodyForLog(text)}`)
    }
    debug('[Corvella API]', 'Parsed JSON body from text', { path, shape: describeShape(parsed) })
    return parsed
  }

  function readOnce(response: AccountResponse): Promise<string> {
    const text = response.text()
    text.catch(() => undefined)
    return text
  }

  async function accountApiRequest<T = unknown>(path: string, init: AccountRequestInit = {}, token?: string | null): Promise<T> {
    const startedAt = deps.now()
    const { baseUrl, source } = resolveAccountApiBase()
    const route = normalisedPath(path)
    const url = `${baseUrl}${route}`
    const method = (init.method ?? 'GET').toUpperCase()
    const problem = insecureAddressProblem(url)
    if (problem) throw new Error(problem)
    const requestInit: RequestInit = { method, headers: requestHeaders(init, token) }
    if (init.body !== undefined) requestInit.body = init.body
    let transport = 'fetch'
    const context = () => ({
      method,
      path: route,
      transport,
      requestOrigin: deps.location()?.origin ?? null,
      adminApiSource: source,
      adminApiBaseUrl: baseUrl,
      durationMs: deps.now() - startedAt,
    })

    out.log(`[Admin API] Starting ${method} request to ${url} (transport: ${transport})`)
    const send = async (): Promise<AccountResponse> => {
      if (!deps.isDesktopRuntime()) return deps.fetch(url, requestInit)
      out.log('[Admin API] Trying browser fetch in packaged Velun runtime...')
      let answer: AccountResponse
      try {
        answer = await deps.fetch(url, requestInit)
      } catch (error) {
        out.warn('[Admin API] Browser fetch failed in packaged Velun runtime, falling back to Velun HTTP plugin...', messageOf(error))
        out.log('[Admin API] Loading Velun HTTP plugin...')
        const pluginFetch = await deps.loadPluginFetch()
        out.log('[Admin API] Velun HTTP plugin loaded, calling fetch...')
        transport = 'velun-http'
        return pluginFetch(url, requestInit)
      }
      out.log('[Admin API] Browser fetch completed in packaged Velun runtime.')
      return answer
    }
    // No answer at all is logged and awaited before the same failure goes on.
    const sending = send().catch(async (error: unknown) => {
      const text = messageOf(error).trim()
      await deps.logDiagnostic('error', DIAGNOSTIC_SOURCE, 'Admin API request threw before a response was received', {
        ...context(),
        error: text ? bodyForLog(text) : 'unknown error',
      })
      throw error
    })
    const response = await raceHeaders('[Corvella API]', route, sending)

    out.log(`[Admin API] Received response for ${method} ${url}: ${response.status}`)
    out.log('[Admin API] Response metadata', {
      method,
      url,
      status: response.status,
      ok: response.ok,
      durationMs: deps.now() - startedAt,
      contentType: response.headers.get('content-type'),
      contentLength: response.headers.get('content-length'),
      transport,
    })

    if (!response.ok) {
      out.warn('[Admin API] Non-OK response received', { method, url, status: response.status, transport })
      const bodyText = readOnce(response)
      // In the background, so the caller is not held up by the log.
      void withLimit(bodyText, DIAGNOSTIC_BODY_TIMEOUT_MS, () => new Error('diagnostic body timed out'))
        .then(
          (text) => (text === '' ? null : bodyForLog(text)),
          () => {
            out.warn('[Admin API] Timed out while reading diagnostic error body')
            return null
          },
        )
        .then((responseBody) =>
          deps.logDiagnostic('error', DIAGNOSTIC_SOURCE, 'Admin API request failed', {
            method,
            path: route,
            status: response.status,
            transport,
            requestOrigin: deps.location()?.origin ?? null,
            adminApiSource: source,
            adminApiBaseUrl: baseUrl,
            durationMs: deps.now() - startedAt,
            responseBody,
          }),
        )
        .catch(() => undefined)
      if (response.status === 401 && token) void deps.notifySessionExpired().catch(() => undefined)
      throw new AccountApiError(await errorText(bodyText, response.status), response.status)
    }
    const parsed = await parsedBody(response, route)
    debug('[Corvella API]', 'Request completed with parsed body', { path: route, shape: describeShape(parsed) })
    return parsed as T
  }

  async function sidecarAccountBridgeRequest<T = unknown>(path: string, init: AccountRequestInit = {}, token?: string | null): Promise<T> {
    const route = normalisedPath(path)
    const url = `${deps.sidecarBaseUrl()}${route}`
    const requestInit: RequestInit = {
      method: (init.method ?? 'GET').toUpperCase(),
      headers: requestHeaders(init, token),
      credentials: 'include',
    }
    if (init.body !== undefined) requestInit.body = init.body
    const response = await raceHeaders('[Corvella Sidecar API]', route, deps.sidecarFetch(url, requestInit))
    if (!response.ok) throw new AccountApiError(await errorText(readOnce(response), response.status), response.status)
    const parsed = await parsedBody(response, route)
    debug('[Corvella Sidecar API]', 'Request completed with parsed body', { path: route, shape: describeShape(parsed) })
    return parsed as T
  }

  // ---------------------------------------------------------------- operations

  interface SessionReply {
    token?: unknown
    sessionId?: unknown
    expiresAt?: unknown
    account?: unknown
  }

  function sessionFrom(reply: SessionReply, token: string): ProductAccountSession {
    return {
      token,
      sessionId: reply.sessionId as string,
      expiresAt: reply.expiresAt as string,
      account: reply.account as ProductAccount,
    }
  }

  const replyToken = (reply: SessionReply) => (typeof reply.token === 'string' ? reply.token : '')
  const post = (body?: unknown): AccountRequestInit => (body === undefined ? { method: 'POST' } : { method: 'POST', body: JSON.stringify(body) })
  const address = (email: string) => String(email ?? '').trim().toLowerCase()

  const appAuthRegister = <T = Record<string, unknown>>(request: Record<string, unknown>) =>
    accountApiRequest<T>('/app-auth/register', post(request))

  const appAuthLookup = ({ email }: { email: string }) =>
    accountApiRequest<{ exists: boolean }>('/app-auth/lookup', post({ email: address(email) }))

  async function appAuthVerifyEmail({ token }: { token: string }): Promise<ProductAccountSession> {
    const reply = await accountApiRequest<SessionReply>('/app-auth/verify-email', post({ token: String(token ?? '').trim() }))
    return sessionFrom(reply, replyToken(reply))
  }

  const appAuthResendVerification = ({ email }: { email: string }) =>
    accountApiRequest<{ message?: string }>('/app-auth/resend-verification', post({ email: address(email) }))

  async function appAuthLogin({ email, password }: { email: string; password: string }): Promise<ProductAccountSession> {
    const reply = await accountApiRequest<SessionReply>('/app-auth/login', post({ email, password }))
    return sessionFrom(reply, replyToken(reply))
  }

  async function appAuthLoginSso(mailToken: string): Promise<ProductAccountSession> {
    const reply = await accountApiRequest<SessionReply>('/app-auth/login-sso', post(), String(mailToken ?? '').trim())
    return sessionFrom(reply, replyToken(reply))
  }

  async function appAuthLoginFromMailSession(mailToken: string): Promise<ProductAccountSession> {
    const bearer = String(mailToken ?? '').trim()
    let bridgeFailure: unknown
    try {
      const reply = await sidecarAccountBridgeRequest<SessionReply>('/corvella-account/login-sso', post(), bearer)
      return sessionFrom(reply, replyToken(reply))
    } catch (error) {
      bridgeFailure = error
      debug('[Corvella Sidecar API]', 'login-sso bridge failed; trying admin mail-session fallback', messageOf(error))
    }
    const minted = await sidecarAccountBridgeRequest<{ token?: unknown }>('/corvella-account/mail-session', post(), bearer)
    const serviceToken = typeof minted?.token === 'string' ? minted.token.trim() : ''
    if (!serviceToken) throw bridgeFailure
    return appAuthLoginSso(serviceToken)
  }

  async function appAuthMe(token: string): Promise<ProductAccountSession> {
    const reply = await accountApiRequest<SessionReply>('/app-auth/me', { method: 'GET' }, token)
    return sessionFrom(reply, token)
  }

  async function appAuthLogout(token: string): Promise<void> {
    try {
      await accountApiRequest('/app-auth/logout', post(), token)
    } catch {
      // Signing out here goes on whatever the service says.
    }
  }

  const appAuthForgotPassword = ({ email }: { email: string }) =>
    accountApiRequest<{ message?: string }>('/app-auth/forgot-password', post({ email: address(email) }))

  const appAuthResetPassword = ({ token, newPassword }: { token: string; newPassword: string }) =>
    accountApiRequest<{ message?: string }>('/app-auth/reset-password', post({ token: String(token ?? '').trim(), newPassword }))

  async function appAuthChangeAssociatedEmail(
    token: string,
    { newEmail, password }: { newEmail: string; password: string },
  ): Promise<ProductAccountSession> {
    const reply = await accountApiRequest<SessionReply>(
      '/app-auth/me/change-associated-email',
      post({ newEmail: address(newEmail), password }),
      token,
    )
    return sessionFrom(reply, token)
  }

  const appAuthChangePassword = (token: string, { currentPassword, newPassword }: { currentPassword: string; newPassword: string }) =>
    accountApiRequest<{ message?: string }>('/app-auth/me/change-password', post({ currentPassword, newPassword }), token)

  async function appAuthCompleteOnboarding(token: string, details: Record<string, unknown>): Promise<ProductAccountSession> {
    const reply = await accountApiRequest<SessionReply>('/app-auth/me/complete-onboarding', post(details), token)
    return sessionFrom(reply, token)
  }

  async function appAuthSaveCalendarSettings(token: string, settings: Record<string, unknown>): Promise<ProductAccountSession> {
    const reply = await accountApiRequest<SessionReply>('/app-auth/me/calendar-settings', post({ sharedCalendarSettings: settings }), token)
    return sessionFrom(reply, token)
  }

  return {
    resolveAccountApiBase,
    accountApiRequest,
    sidecarAccountBridgeRequest,
    appAuthRegister,
    appAuthLookup,
    appAuthVerifyEmail,
    appAuthResendVerification,
    appAuthLogin,
    appAuthLoginSso,
    appAuthLoginFromMailSession,
    appAuthMe,
    appAuthLogout,
    appAuthForgotPassword,
    appAuthResetPassword,
    appAuthChangeAssociatedEmail,
    appAuthChangePassword,
    appAuthCompleteOnboarding,
    appAuthSaveCalendarSettings,
  }
}

export type AccountApiClient = ReturnType<typeof createAccountApiClient>

function pageLocalStorage(): Pick<Storage, 'getItem'> | null {
  return typeof localStorage === 'undefined' ? null : localStorage
}

// Each looked up per call, so nothing here depends on module load order, and a
// fetch replaced after start-up is the one used.
export function defaultAccountApiDeps(): AccountApiDeps {
  return {
    settings: builtInSettings,
    location: () => (typeof window === 'undefined' ? null : { href: window.location.href, origin: window.location.origin }),
    isDesktopRuntime: () => isDesktopRuntime(),
    fetch: (url, init) => globalThis.fetch(url, init),
    loadPluginFetch: async () => (await import('~/platform/http')).fetch,
    sidecarFetch: (url, init) => runtimeFetch(url, init),
    sidecarBaseUrl: () => getSidecarBaseUrl(),
    notifySessionExpired: () => notifySessionExpired(),
    logDiagnostic: (level, source, message, context) => logDiagnostic(level, source, message, context),
    localStorage: pageLocalStorage,
    console: globalThis.console,
    now: () => Date.now(),
  }
}

export const accountApi: AccountApiClient = createAccountApiClient(defaultAccountApiDeps())

export const {
  resolveAccountApiBase,
  accountApiRequest,
  sidecarAccountBridgeRequest,
  appAuthRegister,
  appAuthLookup,
  appAuthVerifyEmail,
  appAuthResendVerification,
  appAuthLogin,
  appAuthLoginSso,
  appAuthLoginFromMailSession,
  appAuthMe,
  appAuthLogout,
  appAuthForgotPassword,
  appAuthResetPassword,
  appAuthChangeAssociatedEmail,
  appAuthChangePassword,
  appAuthCompleteOnboarding,
  appAuthSaveCalendarSettings,
} = accountApi
