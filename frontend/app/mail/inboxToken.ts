// The mail token of one inbox, for a call made on that inbox's behalf, taken at
// the moment the call goes out; and the renewal of that inbox's own session
// when the back end says its token has ended. Nothing here moves the back
// end's active session or the front end's active inbox: a background inbox is
// renewed by restoring its own session through the device cookie.
import type { EmailState } from './emailStoreState'
import type { ApiOptions } from './sessions'

export interface InboxTokenDeps {
  state: Pick<EmailState, 'accounts' | 'activeAccountId'> & Partial<Pick<EmailState, 'corvellaAccountLocked'>>
  api: <T>(path: string, options?: ApiOptions) => Promise<T>
  getMailToken(): string | null
  // The active inbox's renewed token is also the stored mail token.
  setMailToken?(token: string): void
}

export const MISSING_SESSION = 'That inbox is missing its session. Reconnect it and try again.'
export const SESSION_ENDED = "That inbox's session has ended. Sign in to it again."
export const MAILBOXES_LOCKED = 'Sign in to Corvella to open your inboxes.'
const GONE = 'That inbox is no longer available.'

interface SessionReply {
  token?: string
  session_id?: string
  user_email?: string
}

// One renewal per inbox at a time, per store.
const running = new WeakMap<object, Map<string, Promise<string>>>()

function inboxOf(deps: InboxTokenDeps, inboxId: string) {
  return deps.state.accounts.find((account) => account.id === inboxId) ?? null
}

function heldToken(deps: InboxTokenDeps, inboxId: string): string | null {
  const inbox = inboxOf(deps, inboxId)
  if (!inbox) return null
  if (inbox.id === deps.state.activeAccountId) return deps.getMailToken() || inbox.token || null
  return inbox.token || null
}

// A fresh token of the inbox's own session. `expired` is the token a call was
// refused with: when the inbox already holds another one (a renewal that ran
// meanwhile), that one serves without a second restore.
export function renewInboxToken(deps: InboxTokenDeps, inboxId: string, expired: string | null = null): Promise<string> {
  // Signed out of the product account, no inbox gets a session until it signs in again.
  if (deps.state.corvellaAccountLocked) return Promise.reject(new Error(MAILBOXES_LOCKED))
  const inbox = inboxOf(deps, inboxId)
  if (!inbox) return Promise.reject(new Error(GONE))
  const held = heldToken(deps, inboxId)
  if (expired !== null && held && held !== expired) return Promise.resolve(held)
  let requests = running.get(deps.state)
  if (!requests) running.set(deps.state, (requests = new Map()))
  const pending = requests.get(inboxId)
  if (pending) return pending
  const request = (async () => {
    if (!inbox.sessionId) throw new Error(MISSING_SESSION)
    let reply: SessionReply | null
    try {
      reply = await deps.api<SessionReply>('/sidecar/auth/restore', {
        method: 'POST',
        authToken: null,
        body: JSON.stringify({ session_id: inbox.sessionId }),
      })
    } catch {
      throw new Error(SESSION_ENDED)
    }
    const token = typeof reply?.token === 'string' ? reply.token.trim() : ''
    // A reply for another session never stands in for this inbox's.
    if (!token || (reply?.session_id && reply.session_id !== inbox.sessionId)) throw new Error(SESSION_ENDED)
    deps.state.accounts = deps.state.accounts.map((account) => (account.id === inboxId ? { ...account, token } : account))
    if (deps.state.activeAccountId === inboxId) deps.setMailToken?.(token)
    return token
  })().finally(() => requests.delete(inboxId))
  requests.set(inboxId, request)
  return request
}

export function inboxToken(deps: InboxTokenDeps, inboxId: string): Promise<string> {
  if (deps.state.corvellaAccountLocked) return Promise.reject(new Error(MAILBOXES_LOCKED))
  if (!inboxOf(deps, inboxId)) return Promise.reject(new Error(GONE))
  const held = heldToken(deps, inboxId)
  return held ? Promise.resolve(held) : renewInboxToken(deps, inboxId)
}

// The options of one call on an inbox's behalf: its token now, and its own
// renewal should the back end answer 401.
export async function inboxCallOptions(deps: InboxTokenDeps, inboxId: string): Promise<Pick<ApiOptions, 'authToken' | 'renewAuth'>> {
  return {
    authToken: await inboxToken(deps, inboxId),
    renewAuth: (expired) => renewInboxToken(deps, inboxId, expired),
  }
}
