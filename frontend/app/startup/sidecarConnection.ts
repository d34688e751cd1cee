// The front end's road to the local back end on 127.0.0.1:8009: make sure the
// right process answers (it must prove it holds the user's own secret), start it
// through the shell when nobody does, and wrap every mail call (token, cookies,
// time-out, foreign-server refusal, one session restore on 401, and a new check
// with one repeat of a read when the back end stopped answering).
import { readonly, ref, type Ref } from 'vue'
import {
  FOREIGN_SERVICE_MESSAGE,
  isExpectedService,
  proofsMatch,
  normaliseSidecarIdentity,
  sidecarCompatibilityProblem,
  type NormalisedSidecarIdentity,
  type SidecarIdentity,
} from './sidecarIdentity'
import { defaultSidecarDeps } from './sidecarDefaults'
import type { SidecarDeps, SidecarFetch, SidecarResponse } from './sidecarDeps'

export { sidecarCompatibilityProblem }
export type { NormalisedSidecarIdentity, SidecarIdentity }
export type { SidecarDeps, SidecarFetch, SidecarResponse }

export const SIDECAR_BASE_URL = 'http://127.0.0.1:8009/api'
export const SIDECAR_IDENTITY_URL = `${SIDECAR_BASE_URL}/sidecar-id`
export const PROBE_LIMIT_MS = 1_200
export const READY_WAIT_MS = 12_000
export const READY_POLL_MS = 100
export const SHORT_WAIT_MS = 1_500
export const MAILBOX_TIMEOUT_MS = 90_000
export const DEFAULT_TIMEOUT_MS = 45_000
// A back end that stopped answering is checked again at most this often.
export const RECHECK_SPACING_MS = 1_000

const IDENTITY_CHECK_FAILED = 'Sidecar identity check failed. Ensure sidecar is running on port 8009.'
const NO_PROOF_FROM_SHELL = 'Corvella could not check which program answers on port 8009.'
const FAILED_AFTER_SIGNAL = 'Sidecar identity check failed after startup signal.'
const STARTUP_TIMED_OUT = 'Sidecar not ready yet: Sidecar startup timed out.'
const PAGE_LEAVING = 'The page is going: the next page checks for the back end itself.'
const NOT_SERVED_BY_SIDECAR =
  'Request was not served by sidecar. Ensure only sidecar is bound to port 8009 and restart velun dev.'
const ADMIN_ANSWERED = 'Backend/admin server responded to auth request. Sidecar must own port 8009 for OAuth.'
const FALLBACK_WARNING =
  '[Corvella][api] Browser fetch to the packaged local sidecar failed; retrying with Velun HTTP plugin.'

export const APP_KEY_HEADER = 'X-Corvella-Key'
const isIdentityUrl = (url: string) => /^http:\/\/(?:127\.0\.0\.1|localhost):8009\/api\/sidecar-id(?:[?#]|$)/i.test(url)
const SIDECAR_URL = /^http:\/\/(?:127\.0\.0\.1|localhost):8009\//i
const READY_LINES = ['Application startup complete', 'Uvicorn running on']
const TRACED_PATHS = ['/sidecar/auth/bootstrap', '/sidecar/auth/login', '/sidecar/auth/poll/', '/sidecar-id']

// A pending browser sign-in's token is in its poll path; whoever reads it could take
// the session. Logs and error texts show the path without it.
export function loggablePath(text: string): string {
  return text.replace(/(\/sidecar\/auth\/poll\/)[^/?#\s)]+/g, '$1<hidden>')
}
const SHORT_WAIT_PATHS = [
  '/sidecar/auth/bootstrap',
  '/sidecar/auth/login',
  '/sidecar/auth/poll/',
  '/sidecar/auth/google-calendar/start',
  '/features',
]
const LONG_TIMEOUT_PARTS = ['/sidecar/auth/bootstrap', '/mailbox', '/messages', '/gmail/', '/graph/', '/imap/', '/apple/']
const NO_RESTORE_PARTS = ['/auth/login', '/auth/poll/', '/auth/restore', '/auth/callback']
const RESTORE_PATH = '/sidecar/auth/restore'
// Methods a server may receive twice without a second effect.
const IDEMPOTENT_METHODS = new Set(['GET', 'HEAD', 'OPTIONS', 'TRACE', 'PUT', 'DELETE'])
// Calls repeated once after a back end that had gone is back: reads only.
const REPEATABLE_METHODS = new Set(['GET', 'HEAD'])

export interface FeatureFlags {
  email_integration: boolean
  gmail_integration: boolean
  gmail_oauth_configured: boolean
  microsoft_graph_integration: boolean
  outlook_oauth_configured: boolean
  attachments_integration: boolean
  contacts_integration: boolean
  imap_integration: boolean
  supported_providers: string[]
  version: string | null
  [flag: string]: unknown
}

export function defaultFeatureFlags(): FeatureFlags {
  return {
    email_integration: true,
    gmail_integration: false,
    gmail_oauth_configured: false,
    microsoft_graph_integration: false,
    outlook_oauth_configured: false,
    attachments_integration: false,
    contacts_integration: false,
    imap_integration: true,
    supported_providers: ['gmail', 'outlook', 'yahoo', 'apple_mail', 'icloud', 'proton', 'other'],
    version: null,
  }
}

// Options of the web view's fetch, plus the bearer token of this one call:
// present and null or empty means no Authorization header at all. A call on an
// inbox's behalf brings `renewAuth`, which renews that inbox's own session after
// a 401 (null: it has ended). `noTimeout` keeps waiting for as long as the back
// end works (a send: giving up would only hide whether it went).
export type SidecarRequestOptions = RequestInit & {
  authToken?: string | null
  renewAuth?: (expired: string) => Promise<string | null>
  noTimeout?: boolean
}

export const INBOX_SESSION_ENDED = "That inbox's session has ended. Sign in to it again."

export interface SidecarConnection {
  readonly isLoading: Readonly<Ref<boolean>>
  readonly error: Readonly<Ref<string | null>>
  readonly features: Readonly<Ref<FeatureFlags>>
  apiResponse(path: string, options?: SidecarRequestOptions): Promise<SidecarResponse>
  apiRequest<T = unknown>(path: string, options?: SidecarRequestOptions): Promise<T>
  checkFeatures(): Promise<FeatureFlags>
  getSidecarBaseUrl(): string
  isSidecarVerified(): boolean
  ensureSidecarIsRunning(): Promise<void>
}

export function sidecarTimeoutForPath(path: string): number {
  const lower = path.toLowerCase()
  return LONG_TIMEOUT_PARTS.some((part) => lower.includes(part)) ? MAILBOX_TIMEOUT_MS : DEFAULT_TIMEOUT_MS
}

export function isShortWaitPath(path: string): boolean {
  return SHORT_WAIT_PATHS.some((prefix) => path.startsWith(prefix))
}

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message
  return typeof error === 'string' ? error : String(error ?? '')
}

function asError(error: unknown): Error {
  return error instanceof Error ? error : new Error(messageOf(error))
}

// Carries the reply a probe read, so the start-up check can tell a wrong
// process (never start over it, never send it anything) from one that is not there.
class SidecarProbeError extends Error {
  readonly refused: boolean
  constructor(
    message: string,
    readonly reply: unknown,
    refused = false,
  ) {
    super(message)
    this.name = 'SidecarProbeError'
    this.refused = refused || sidecarCompatibilityProblem(reply) !== null
  }
}

export function createSidecarConnectionHub(overrides: Partial<SidecarDeps> = {}) {
  const deps: SidecarDeps = { ...defaultSidecarDeps(), ...overrides }
  const clock = () => deps.clock
  const log = () => deps.console

  let verified = false
  const startupInProgress = ref(false)
  let startupCheck: Promise<void> | null = null
  let lastIdentity: NormalisedSidecarIdentity | null = null
  let traceCounter = 0
  let restoreInFlight: Promise<string | null> | null = null
  let pluginFetch: Promise<SidecarFetch> | null = null
  let recheck: Promise<void> | null = null
  let lastRecheckAt = Number.NEGATIVE_INFINITY

  function diagnostic(level: 'info' | 'warn' | 'error', message: string, extra: Record<string, unknown> = {}) {
    const context = { ...(lastIdentity ?? {}), ...extra }
    try {
      void Promise.resolve(deps.logDiagnostic(level, 'sidecar-startup', message, context)).catch(() => undefined)
    } catch {
      // The diagnostic log never fails the check it describes.
    }
  }

  // Settles with the task, or with `message` when `ms` pass first; the task's
  // signal is aborted then, and whenever the caller's own signal aborts.
  function withTimeout<T>(
    ms: number,
    message: string,
    task: (signal: AbortSignal) => Promise<T>,
    outer?: AbortSignal | null,
  ): Promise<T> {
    const controller = new AbortController()
    const forward = () => controller.abort(outer?.reason)
    if (outer?.aborted) forward()
    else outer?.addEventListener('abort', forward, { once: true })
    return new Promise<T>((resolve, reject) => {
      const timer = clock().setTimeout(() => {
        reject(new Error(message))
        controller.abort()
      }, ms)
      task(controller.signal)
        .then(resolve, reject)
        .finally(() => {
          clock().clearTimeout(timer)
          outer?.removeEventListener('abort', forward)
        })
    })
  }

  function loadPluginFetch(): Promise<SidecarFetch> {
    pluginFetch ??= deps.loadPluginFetch().catch((error: unknown) => {
      pluginFetch = null
      throw error
    })
    return pluginFetch
  }

  function isAbort(error: unknown): boolean {
    return error instanceof DOMException && (error.name === 'AbortError' || error.name === 'TimeoutError')
  }

  // A second send is safe only when the first cannot have had an effect: never
  // after an abort (the caller or the time-out gave up, the server may be
  // working on it), and for a non-idempotent method only when the web view
  // failed before anything went out.
  function mayResend(error: unknown, init: RequestInit): boolean {
    if (init.signal?.aborted || isAbort(error)) return false
    const method = (init.method ?? 'GET').toUpperCase()
    return IDEMPOTENT_METHODS.has(method) || deps.isPreSendFailure(error)
  }

  // The back end answers only requests that carry the value the shell derives from the secret
  // it handed the back end at launch. Each new back end gets a new secret, so the value is asked
  // for again once a back end has proved itself; it never goes to a process that has not.
  let appKey: Promise<string | null> | null = null
  // The value once it is had: a call then goes out in its caller's own turn.
  let heldAppKey: string | null = null
  function loadAppKey(): Promise<string | null> {
    if (appKey) return appKey
    const asked: Promise<string | null> = deps
      .appKey()
      .then((key) => (typeof key === 'string' && key ? key : null))
      .catch(() => null)
      .then((key) => {
        if (appKey !== asked) return key
        if (key === null) appKey = null // asked again next time
        else heldAppKey = key
        return key
      })
    appKey = asked
    return asked
  }

  async function runtimeFetch(url: string, init: RequestInit = {}): Promise<SidecarResponse> {
    if (!SIDECAR_URL.test(url)) return (await loadPluginFetch())(url, init)
    const key = isIdentityUrl(url) ? null : (heldAppKey ?? (await loadAppKey()))
    if (key) {
      const headers = new Headers(init.headers)
      headers.set(APP_KEY_HEADER, key)
      init = { ...init, headers: Object.fromEntries(headers.entries()) }
    }
    try {
      return await deps.webFetch(url, init)
    } catch (error) {
      if (!mayResend(error, init)) throw error
      log().warn(FALLBACK_WARNING, error)
      return (await loadPluginFetch())(url, init)
    }
  }

  function markVerified() {
    verified = true
    appKey = null
    heldAppKey = null
  }

  async function probeSidecarIdentity(): Promise<SidecarIdentity> {
    lastIdentity = null
    const url = SIDECAR_IDENTITY_URL
    const startedAt = clock().now()
    log().info('[Corvella][sidecar-probe] Starting probe', { url, timeoutMs: PROBE_LIMIT_MS })
    try {
      const { reply, status } = await withTimeout(
        PROBE_LIMIT_MS,
        `Probe ${url} timed out after ${PROBE_LIMIT_MS}ms`,
        async (signal) => {
          const challenge = deps.newChallenge()
          // No cookie goes to a process that has not proved itself yet.
          const response = await runtimeFetch(`${url}?challenge=${challenge}`, {
            method: 'GET',
            cache: 'no-store',
            credentials: 'omit',
            signal,
          })
          if (!response.ok) throw new Error(IDENTITY_CHECK_FAILED)
          const body = await response.text()
          let parsed: unknown
          try {
            parsed = JSON.parse(body)
          } catch {
            parsed = {}
          }
          lastIdentity = normaliseSidecarIdentity(parsed)
          if (!isExpectedService(parsed)) throw new SidecarProbeError(FOREIGN_SERVICE_MESSAGE, parsed)
          const problem = sidecarCompatibilityProblem(parsed)
          if (problem !== null) throw new SidecarProbeError(problem, parsed)
          // The public fields can be copied by anyone; only our back end knows the proof.
          let proof: string
          try {
            proof = await deps.expectedProof(challenge)
          } catch (failure) {
            throw new SidecarProbeError(messageOf(failure) || NO_PROOF_FROM_SHELL, parsed, true)
          }
          const { proof: sent, ...identity } = parsed as SidecarIdentity
          if (!proofsMatch(sent, proof)) throw new SidecarProbeError(FOREIGN_SERVICE_MESSAGE, parsed, true)
          return { reply: identity, status: response.status }
        },
      )
      log().info('[Corvella][sidecar-probe] Probe succeeded', {
        url,
        status,
        durationMs: clock().now() - startedAt,
      })
      return reply
    } catch (error) {
      log().warn('[Corvella][sidecar-probe] Probe failed', { url, timeoutMs: PROBE_LIMIT_MS, error: messageOf(error) })
      throw asError(error)
    }
  }

  async function waitForSidecarReady(): Promise<void> {
    if (verified) return
    const startedAt = clock().now()
    const trace = (message: string, extra: Record<string, unknown> = {}) =>
      log().info(message, { ...extra, elapsedMs: clock().now() - startedAt, ...(lastIdentity ?? {}) })
    try {
      await probeSidecarIdentity()
      markVerified()
      trace('[Corvella][sidecar-probe] Sidecar already up on first probe')
      return
    } catch {
      // Not up yet: wait for its ready line or the next poll.
    }

    await new Promise<void>((resolve, reject) => {
      let ended = false
      let pollTimer: unknown = null
      let stopListening: (() => void) | null = null

      const end = (error?: Error) => {
        if (ended) return
        ended = true
        clock().clearTimeout(limitTimer)
        if (pollTimer !== null) clock().clearTimeout(pollTimer)
        stopListening?.()
        if (error) reject(error)
        else resolve()
      }
      const verifiedBy = (how: string) => {
        if (ended) return
        markVerified()
        trace(`[Corvella][sidecar-probe] Sidecar identity verified via ${how}`)
        end()
      }
      const poll = () => {
        pollTimer = null
        probeSidecarIdentity().then(
          () => verifiedBy('fallback poll'),
          () => {
            if (!ended && clock().now() - startedAt < READY_WAIT_MS) pollTimer = clock().setTimeout(poll, READY_POLL_MS)
          },
        )
      }

      const limitTimer = clock().setTimeout(() => end(new Error(STARTUP_TIMED_OUT)), READY_WAIT_MS)
      pollTimer = clock().setTimeout(poll, READY_POLL_MS)

      const onLine = (event: { payload: unknown }) => {
        const line = typeof event.payload === 'string' ? event.payload : ''
        if (ended || !READY_LINES.some((marker) => line.includes(marker))) return
        trace('[Corvella][sidecar-probe] Detected uvicorn ready signal, probing now', { line: line.trim() })
        probeSidecarIdentity().then(
          () => verifiedBy('stdout trigger'),
          (error: unknown) => end(new Error(messageOf(error) || FAILED_AFTER_SIGNAL)),
        )
      }
      let listening: Promise<() => void>
      try {
        listening = Promise.resolve(deps.listen('sidecar-stdout', onLine))
      } catch (error) {
        listening = Promise.reject(error)
      }
      listening.then(
        (stop) => {
          if (ended) stop()
          else stopListening = stop
        },
        () => undefined, // without the line, the poll and the limit still decide
      )
    })
  }

  async function shellCommand<T>(name: string): Promise<T> {
    try {
      return await deps.invokeCommand<T>(name, {})
    } catch (error) {
      throw asError(error)
    }
  }

  async function runStartupCheck(): Promise<void> {
    try {
      await probeSidecarIdentity()
      markVerified()
      diagnostic('info', 'Reusing sidecar already listening on port 8009')
      return
    } catch (error) {
      const message = messageOf(error)
      if (error instanceof SidecarProbeError && error.refused) {
        // Something else holds the port; starting ours would only collide with it.
        diagnostic('error', 'Refusing to reuse incompatible sidecar already on port 8009', { error: message })
        throw error
      }
      if (deps.pageLeaving()) throw new Error(PAGE_LEAVING, { cause: error })
      diagnostic('warn', 'No reusable sidecar detected on port 8009; attempting bundled sidecar startup', {
        error: message,
      })
    }

    let running: boolean
    try {
      running = (await deps.invokeCommand<boolean>('is_sidecar_running', {})) === true
    } catch {
      running = false
    }
    if (!running) await shellCommand<string>('start_sidecar')

    try {
      await waitForSidecarReady()
      diagnostic('info', 'Bundled sidecar is ready')
      return
    } catch {
      // One more start: the first child may have died before it listened.
    }
    try {
      await shellCommand<string>('start_sidecar')
    } catch {
      // The second wait decides.
    }
    await waitForSidecarReady()
    diagnostic('info', 'Bundled sidecar became ready after recovery start')
  }

  function ensureSidecarIsRunning(): Promise<void> {
    if (verified) return Promise.resolve()
    if (!startupCheck) {
      startupInProgress.value = true
      startupCheck = runStartupCheck().finally(() => {
        startupInProgress.value = false
        startupCheck = null
      })
    }
    return startupCheck
  }

  // A verified back end stopped answering: it may have died. Check again (which
  // starts a missing one), the first time at once, then at most once a second.
  function recheckAfterTransportFailure(): Promise<void> {
    verified = false
    if (!recheck) {
      const wait = Math.max(0, lastRecheckAt + RECHECK_SPACING_MS - clock().now())
      const spaced = wait > 0 ? new Promise<void>((resolve) => clock().setTimeout(resolve, wait)) : Promise.resolve()
      recheck = spaced
        .then(() => {
          lastRecheckAt = clock().now()
          return ensureSidecarIsRunning()
        })
        .finally(() => {
          recheck = null
        })
    }
    return recheck
  }

  async function restoreOnce(): Promise<string | null> {
    try {
      const timeoutMs = sidecarTimeoutForPath(RESTORE_PATH)
      const body = await withTimeout(
        timeoutMs,
        `Sidecar request timed out after ${timeoutMs}ms (${RESTORE_PATH})`,
        async (signal) => {
          const response = await runtimeFetch(SIDECAR_BASE_URL + RESTORE_PATH, {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            credentials: 'include',
            signal,
          })
          return response.ok ? await response.text() : null
        },
      )
      if (body === null) return null
      let reply: Record<string, unknown>
      try {
        const parsed: unknown = JSON.parse(body)
        reply = parsed !== null && typeof parsed === 'object' ? (parsed as Record<string, unknown>) : {}
      } catch {
        return null
      }
      const token = typeof reply.token === 'string' ? reply.token.trim() : ''
      if (!token) return null
      await deps.setMailToken(token)
      const provider = typeof reply.provider === 'string' ? reply.provider.trim() : ''
      if (provider) await deps.setMailProvider(provider)
      return token
    } catch (error) {
      log().warn('[Corvella][api] Automatic sidecar auth restore failed:', error)
      return null
    }
  }

  function restoreSidecarAuth(): Promise<string | null> {
    if (!restoreInFlight) {
      restoreInFlight = restoreOnce().finally(() => {
        restoreInFlight = null
      })
    }
    return restoreInFlight
  }

  function raceLimit<T>(task: Promise<T>, ms: number, message: string): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      const timer = clock().setTimeout(() => reject(new Error(message)), ms)
      task.then(resolve, reject).finally(() => clock().clearTimeout(timer))
    })
  }

  async function verifyBeforeCall(traceId: number, path: string, traced: boolean): Promise<void> {
    if (traced) log().info('[Corvella][api] Waiting for sidecar verification before request', { traceId, endpoint: loggablePath(path) })
    const verification = (async () => {
      await ensureSidecarIsRunning()
      if (!verified) await waitForSidecarReady()
    })()
    if (!isShortWaitPath(path)) {
      await verification
      return
    }
    verification.catch(() => undefined) // still settles after the limit; nobody waits for it then
    try {
      await raceLimit(verification, SHORT_WAIT_MS, `Sidecar verification for ${loggablePath(path)} timed out after ${SHORT_WAIT_MS}ms`)
    } catch (error) {
      // These calls carry passwords and tokens: never to a process that has not proved itself.
      log().warn('[Corvella][api] Not sending auth-capable request to an unverified sidecar', {
        traceId,
        endpoint: loggablePath(path),
        error: messageOf(error),
      })
      ensureSidecarIsRunning().catch((later: unknown) =>
        log().warn('[Corvella][api] Background sidecar verification still failing', {
          traceId,
          endpoint: loggablePath(path),
          error: messageOf(later),
        }),
      )
      throw error
    }
  }

  function requestHeaders(callerHeaders: HeadersInit | undefined, bearer: string | null): Headers {
    const headers = new Headers({ 'Content-Type': 'application/json' })
    new Headers(callerHeaders).forEach((value, name) => headers.set(name, value))
    if (bearer) headers.set('Authorization', `Bearer ${bearer}`)
    return headers
  }

  async function resolveToken(options: SidecarRequestOptions): Promise<string | null> {
    return (await heldToken(options)) || null
  }

  // The token without a wait when it is at hand, so the request is not put behind
  // the work its caller set off.
  function heldToken(options: SidecarRequestOptions): string | null | Promise<string | null> {
    if ('authToken' in options) return options.authToken || null
    return deps.getMailToken()
  }

  interface UserState {
    isLoading: Ref<boolean>
    error: Ref<string | null>
  }

  async function apiResponse(
    user: UserState,
    path: string,
    options: SidecarRequestOptions = {},
  ): Promise<SidecarResponse> {
    const traceId = ++traceCounter
    const traced = TRACED_PATHS.some((part) => path.includes(part))
    // These keys are ours, not the transport's.
    const init: RequestInit = { ...options }
    delete (init as SidecarRequestOptions).authToken
    delete (init as SidecarRequestOptions).renewAuth
    delete (init as SidecarRequestOptions).noTimeout
    const method = (init.method ?? 'GET').toUpperCase()
    const startedAt = clock().now()
    if (traced) {
      log().info('[Corvella][api] Request starting', {
        traceId,
        endpoint: loggablePath(path),
        method,
        authTokenPresent: (await resolveToken(options)) !== null,
        hasBody: init.body != null,
      })
    }

    if (!verified) await verifyBeforeCall(traceId, path, traced)

    user.isLoading.value = true
    user.error.value = null
    try {
      const url = SIDECAR_BASE_URL + path
      const timeoutMs = options.noTimeout ? null : sidecarTimeoutForPath(path)
      // The failure of the transport itself (no answer on either fetch path), as opposed to
      // a time-out or an abort, where the back end may still be working on the request.
      let transportFailure: unknown = undefined
      const send = async (bearer: string | null): Promise<SidecarResponse> => {
        if (traced) log().info('[Corvella][api] Dispatching runtimeFetch', { traceId, endpoint: loggablePath(path), url: loggablePath(url), method })
        const sentAt = clock().now()
        const fetchWith = (signal: AbortSignal | null | undefined) =>
          runtimeFetch(url, {
            ...init,
            headers: requestHeaders(init.headers, bearer),
            credentials: 'include',
            signal,
          }).catch((error: unknown) => {
            if (!signal?.aborted && !isAbort(error)) transportFailure = error
            throw error
          })
        const response =
          timeoutMs === null
            ? await fetchWith(init.signal)
            : await withTimeout(timeoutMs, `Sidecar request timed out after ${timeoutMs}ms (${loggablePath(path)})`, fetchWith, init.signal)
        const serviceHeader = response.headers.get('x-corvella-service')
        if (traced) {
          log().info('[Corvella][api] Response received', {
            traceId,
            endpoint: loggablePath(path),
            url: loggablePath(url),
            status: response.status,
            ok: response.ok,
            durationMs: clock().now() - sentAt,
            serviceHeader,
          })
        }
        if (serviceHeader !== null && serviceHeader !== 'sidecar') throw new Error(NOT_SERVED_BY_SIDECAR)
        return response
      }

      const attempt = async (): Promise<SidecarResponse> => {
        const held = heldToken(options)
        const token = (typeof held === 'string' || held === null ? held : await held) || null
        const response = await send(token)
        const lowerPath = path.toLowerCase()
        if (response.status === 401 && token && !NO_RESTORE_PARTS.some((part) => lowerPath.includes(part))) {
          // Only the call's own inbox's session may answer for it: a call that named its
          // own token renews through its inbox, or not at all; the device's active
          // session may belong to another inbox.
          const own = options.renewAuth
          let fresh: string | null = null
          if (own) {
            fresh = await own(token)
            if (!fresh || fresh === token) throw new Error(INBOX_SESSION_ENDED)
          } else if (!('authToken' in options) || token === ((await deps.getMailToken()) || null)) {
            fresh = await restoreSidecarAuth()
          }
          if (fresh && fresh !== token) {
            const repeat = await send(fresh)
            if (repeat.ok) return repeat
            if (traced) {
              log().warn('[Corvella][api] Retry after sidecar auth restore still failed', {
                traceId,
                endpoint: loggablePath(path),
                status: repeat.status,
              })
            }
            throw new Error(`HTTP ${repeat.status}: ${await repeat.text()}`)
          }
        }
        if (!response.ok) {
          const body = await response.text()
          if (body.includes('Ask your administrator') || body.includes('configured on this server')) {
            throw new Error(ADMIN_ANSWERED)
          }
          throw new Error(`HTTP ${response.status}: ${body}`)
        }
        return response
      }

      try {
        return await attempt()
      } catch (error) {
        if (transportFailure === undefined || error !== transportFailure) throw error
        // Nobody answered: the back end may have died. The check starts a new one; a read is
        // repeated once it is back, anything else keeps its failure (it may have been done).
        const check = recheckAfterTransportFailure()
        if (!REPEATABLE_METHODS.has(method)) {
          check.catch(() => undefined)
          throw error
        }
        try {
          await check
        } catch {
          throw error
        }
        if (init.signal?.aborted) throw error
        transportFailure = undefined
        return await attempt()
      }
    } catch (error) {
      user.error.value = messageOf(error)
      if (traced) {
        log().error('[Corvella][api] Request failed', {
          traceId,
          endpoint: loggablePath(path),
          durationMs: clock().now() - startedAt,
          error: messageOf(error),
        })
      }
      throw error
    } finally {
      user.isLoading.value = false
    }
  }

  async function apiRequest<T>(user: UserState, path: string, options?: SidecarRequestOptions): Promise<T> {
    const response = await apiResponse(user, path, options)
    const body = await response.text()
    try {
      return JSON.parse(body) as T
    } catch {
      const error = new Error(`Invalid JSON response: ${body}`)
      user.error.value = error.message
      throw error
    }
  }

  function useSidecarConnection(): SidecarConnection {
    const isLoading = ref(false)
    const error = ref<string | null>(null)
    const features = ref<FeatureFlags>(defaultFeatureFlags())
    const user: UserState = { isLoading, error }
    return {
      isLoading: readonly(isLoading),
      error: readonly(error),
      features: readonly(features) as Readonly<Ref<FeatureFlags>>,
      apiResponse: (path, options) => apiResponse(user, path, options),
      apiRequest: <T>(path: string, options?: SidecarRequestOptions) => apiRequest<T>(user, path, options),
      async checkFeatures() {
        try {
          features.value = await apiRequest<FeatureFlags>(user, '/features')
        } catch {
          // The defaults (or the last reply) stay; callers only read flags.
        }
        return features.value
      },
      getSidecarBaseUrl: () => SIDECAR_BASE_URL,
      isSidecarVerified: () => verified,
      ensureSidecarIsRunning,
    }
  }

  return {
    runtimeFetch,
    probeSidecarIdentity,
    waitForSidecarReady,
    ensureSidecarIsRunning,
    restoreSidecarAuth,
    useSidecarConnection,
    isSidecarVerified: () => verified,
    lastSidecarIdentity: () => lastIdentity,
    sidecarStartupInProgress: readonly(startupInProgress),
    // Lets the start-up wiring hand in what is not known at import time.
    configure(more: Partial<SidecarDeps>) {
      Object.assign(deps, more)
    },
  }
}

export type SidecarConnectionHub = ReturnType<typeof createSidecarConnectionHub>

// One copy for the whole front end.
const shared = createSidecarConnectionHub()

export function configureSidecarConnection(deps: Partial<SidecarDeps>): void {
  shared.configure(deps)
}

// True while a start-up check runs.
export const sidecarStartupInProgress: Readonly<Ref<boolean>> = shared.sidecarStartupInProgress

export const getSidecarBaseUrl = (): string => SIDECAR_BASE_URL
export const isSidecarVerified = (): boolean => shared.isSidecarVerified()
export const getLastSidecarIdentity = (): NormalisedSidecarIdentity | null => shared.lastSidecarIdentity()
export const runtimeFetch = (url: string, init?: RequestInit): Promise<SidecarResponse> => shared.runtimeFetch(url, init)
export const probeSidecarIdentity = (): Promise<SidecarIdentity> => shared.probeSidecarIdentity()
export const waitForSidecarReady = (): Promise<void> => shared.waitForSidecarReady()
export const ensureSidecarIsRunning = (): Promise<void> => shared.ensureSidecarIsRunning()
export const restoreSidecarAuth = (): Promise<string | null> => shared.restoreSidecarAuth()
export const useSidecarConnection = (): SidecarConnection => shared.useSidecarConnection()
