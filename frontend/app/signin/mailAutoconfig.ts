// Mail server lookup for an address, the body of an address-and-password
// sign-in, and the back end's words out of an error text.

export type ApiRequest = <T = unknown>(path: string, options?: RequestInit & { authToken?: string | null }) => Promise<T>

export interface MailServerSettings {
  ok: true
  imap_host: string
  imap_port: number
  smtp_host: string
  smtp_port: number
  smtp_starttls: boolean
  message?: string
}

export type AutoconfigResult = MailServerSettings | { ok: false; message: string }

const LOOKUP_FAILED = 'Could not look up mail settings'
const STATUS_PREFIX = /^HTTP\s+\d+:\s*/

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message
  return typeof error === 'string' ? error : String(error ?? '')
}

// The status the request wrapper put in front of a failed reply, or null.
export function statusOfErrorText(text: string): number | null {
  const match = /^HTTP\s+(\d+):/.exec(text)
  return match ? Number(match[1]) : null
}

// The JSON detail of a reply body, when the text after the status is one.
export function jsonDetail(rest: string): string | null {
  try {
    const parsed: unknown = JSON.parse(rest)
    if (parsed === null || typeof parsed !== 'object' || !('detail' in parsed)) return null
    const detail = (parsed as { detail: unknown }).detail
    if (detail === null || detail === undefined) return null
    return typeof detail === 'string' ? detail : JSON.stringify(detail)
  } catch {
    return null
  }
}

export function detailFromErrorText(text: string): string {
  const rest = String(text ?? '').replace(STATUS_PREFIX, '')
  return jsonDetail(rest) ?? rest
}

export async function lookupMailAutoconfig(apiRequest: ApiRequest, address: string): Promise<AutoconfigResult> {
  const email = String(address ?? '').trim()
  if (!email) return { ok: false, message: 'Enter your email address first' }
  try {
    const query = new URLSearchParams({ email }).toString()
    const reply = await apiRequest<Partial<MailServerSettings> & { ok?: unknown; message?: unknown }>(
      `/sidecar/auth/mail-autoconfig?${query}`,
    )
    if (reply && reply.ok === true) return reply as MailServerSettings
    const message = typeof reply?.message === 'string' && reply.message ? reply.message : LOOKUP_FAILED
    return { ok: false, message }
  } catch (error) {
    return { ok: false, message: detailFromErrorText(messageOf(error) || LOOKUP_FAILED) }
  }
}

export interface PasswordLoginFields {
  email: string
  password: string
  providerId: string
  name?: string
  imapHost?: string
  imapPort?: string
  smtpHost?: string
  smtpPort?: string
  smtpStartTls?: boolean
}

export interface PasswordLoginBody {
  email: string
  password: string
  provider: string
  name?: string
  imap_server?: string
  smtp_server?: string
  imap_port?: number
  smtp_port?: number
  smtp_starttls?: boolean
}

export const OUTLOOK_PASSWORD_REFUSED = 'Outlook password sign-in is no longer supported. Use Microsoft sign-in instead.'

function portNumber(text: string | undefined, fallback: number): number {
  const digits = /^\s*(\d+)/.exec(String(text ?? ''))
  const value = digits ? Number(digits[1]) : 0
  return value > 0 ? value : fallback
}

export function buildPasswordLoginBody(fields: PasswordLoginFields): PasswordLoginBody {
  if (fields.providerId === 'outlook') throw new Error(OUTLOOK_PASSWORD_REFUSED)
  const body: PasswordLoginBody = {
    email: fields.email.trim(),
    password: fields.password,
    provider: fields.providerId,
  }
  // Optional: the back end keeps it with the inbox and puts it in From.
  const name = String(fields.name ?? '').trim()
  if (name) body.name = name
  if (fields.providerId !== 'other') return body
  const imapServer = String(fields.imapHost ?? '').trim()
  const smtpServer = String(fields.smtpHost ?? '').trim()
  return {
    ...body,
    imap_server: imapServer,
    smtp_server: smtpServer || imapServer,
    imap_port: portNumber(fields.imapPort, 993),
    smtp_port: portNumber(fields.smtpPort, 587),
    smtp_starttls: fields.smtpStartTls !== false,
  }
}
