// What the process on port 8009 says about itself, and whether we may use it.

export const EXPECTED_SIDECAR_SERVICE = 'corvella-sidecar'
export const ACCEPTED_SIDECAR_MARKER = '2026-03-28-prod-bootstrap-fix-v2'
export const ACCEPTED_RUNTIME_ENV = 'production'

export const FOREIGN_SERVICE_MESSAGE =
  'Port 8009 is not the Corvella sidecar API. Stop backend/admin server on 8009 and restart.'

export const IDENTITY_CHALLENGE_BYTES = 32

// base64url without padding, as the back end and the shell expect a challenge.
export function encodeChallenge(bytes: Uint8Array): string {
  let binary = ''
  for (const byte of bytes) binary += String.fromCharCode(byte)
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '')
}

// Compares a proof the peer sent with the one expected, taking the same time wherever they differ.
export function proofsMatch(sent: unknown, expected: string): boolean {
  if (typeof sent !== 'string' || expected === '') return false
  let difference = sent.length ^ expected.length
  for (let i = 0; i < expected.length; i++) {
    difference |= (i < sent.length ? sent.charCodeAt(i) : 0) ^ expected.charCodeAt(i)
  }
  return difference === 0
}

// The reply of GET /sidecar-id, field names as the back end sends them.
export interface SidecarIdentity {
  service?: string
  marker?: string
  pid?: number
  port?: number
  packaged?: boolean
  runtime_env?: string
  admin_backend_url?: string
  env_sources?: string[]
  // Only when asked with a challenge: the keyed proof of it.
  proof?: string
}

export interface NormalisedSidecarIdentity {
  service: string | null
  marker: string | null
  pid: number | string | null
  port: number | string | null
  packaged: boolean
  runtimeEnv: string | null
  adminBackendUrl: string | null
  envSources: unknown[]
}

type Reply = Record<string, unknown>

// Anything that is not a JSON object reads as an empty record.
export function asReply(value: unknown): Reply {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Reply) : {}
}

function text(value: unknown): string {
  return typeof value === 'string' ? value.trim() : ''
}

function present(value: unknown): boolean {
  if (value === null || value === undefined) return false
  return typeof value === 'string' ? value.trim() !== '' : true
}

function presentOrNull<T>(value: unknown): T | null {
  return present(value) ? (value as T) : null
}

export function normaliseSidecarIdentity(value: unknown): NormalisedSidecarIdentity {
  const reply = asReply(value)
  return {
    service: presentOrNull<string>(reply.service),
    marker: presentOrNull<string>(reply.marker),
    pid: presentOrNull<number | string>(reply.pid),
    port: presentOrNull<number | string>(reply.port),
    packaged: reply.packaged === true,
    runtimeEnv: presentOrNull<string>(reply.runtime_env),
    adminBackendUrl: presentOrNull<string>(reply.admin_backend_url),
    envSources: Array.isArray(reply.env_sources) ? [...reply.env_sources] : [],
  }
}

export function isExpectedService(value: unknown): boolean {
  return text(asReply(value).service) === EXPECTED_SIDECAR_SERVICE
}

// The refusal text for a reply, or null when the process may be used.
export function sidecarCompatibilityProblem(value: unknown): string | null {
  const reply = asReply(value)
  const envSources = Array.isArray(reply.env_sources) ? reply.env_sources : []
  const identifying =
    ['service', 'marker', 'pid', 'port', 'runtime_env', 'admin_backend_url'].some((key) => present(reply[key])) ||
    envSources.length > 0
  if (!identifying) return null

  const service = text(reply.service)
  const marker = text(reply.marker)
  const runtimeEnv = text(reply.runtime_env).toLowerCase()
  const adminUrl = text(reply.admin_backend_url)
  const pidPart = present(reply.pid) ? ` (pid ${String(reply.pid)})` : ''
  const envPart = envSources.length > 0 ? ` Loaded env files: ${envSources.join(', ')}.` : ''

  if (service && service !== EXPECTED_SIDECAR_SERVICE) return FOREIGN_SERVICE_MESSAGE
  if (marker && marker !== ACCEPTED_SIDECAR_MARKER) {
    return (
      `An incompatible sidecar (version ${marker}) is already using port 8009${pidPart}. ` +
      "Please quit that process or run 'lsof -ti :8009 | xargs kill' and restart Corvella."
    )
  }
  if (reply.packaged !== true) {
    return (
      `A development Corvella sidecar is already using port 8009${pidPart}. ` +
      `Quit the debug sidecar before opening the production app.${envPart}`
    )
  }
  if (runtimeEnv && runtimeEnv !== ACCEPTED_RUNTIME_ENV) {
    return (
      `The sidecar on port 8009${pidPart} is running with CORVELLA_ENV=${runtimeEnv}. ` +
      `Quit that process and reopen the production app.${envPart}`
    )
  }
  if (adminUrl && !/^https:\/\/./i.test(adminUrl)) {
    return (
      `The sidecar on port 8009${pidPart} is pointed at a non-production admin backend: ${adminUrl}. ` +
      `Quit that process and reopen the production app.${envPart}`
    )
  }
  return null
}
