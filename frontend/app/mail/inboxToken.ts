// The mail token of an inbox other than the active one, for a call made on that inbox's
// behalf (a send, a download) while the active inbox stays as it is.
import type { EmailState } from './emailStoreState'
import type { ApiOptions } from './sessions'

export interface InboxTokenDeps {
  state: Pick<EmailState, 'accounts' | 'activeAccountId'>
  api: <T>(path: string, options?: ApiOptions) => Promise<T>
  getMailToken(): string | null
}

const MISSING_SESSION = 'That inbox is missing its session. Reconnect it and try again.'
// One request per inbox at a time, per store.
const running = new WeakMap<object, Map<string, Promise<string>>>()

export function inboxToken(deps: InboxTokenDeps, inboxId: string): Promise<string> {
  const { state } = deps
  const inbox = state.accounts.find((account) => account.id === inboxId)
  if (!inbox) return Promise.reject(new Error('That inbox is no longer available.'))
  if (inbox.id === state.activeAccountId) {
    const token = deps.getMailToken() ?? inbox.token
    if (token) return Promise.resolve(token)
  }
  if (inbox.token) return Promise.resolve(inbox.token)
  let requests = running.get(state)
  if (!requests) running.set(state, (requests = new Map()))
  const pending = requests.get(inboxId)
  if (pending) return pending
  const request = (async () => {
    if (!inbox.sessionId) throw new Error(MISSING_SESSION)
    const active = deps.getMailToken()
    if (!active) throw new Error('No active mail session. Sign in again.')
    const reply = await deps.api<{ token?: string }>(`/sidecar/auth/switch/${encodeURIComponent(inbox.sessionId)}?include_mailbox=false`, {
      method: 'POST',
      authToken: active,
    })
    // Issuing the token made that inbox the back end's active one; the active inbox's own
    // token puts it back.
    await deps.api('/sidecar/auth/bootstrap', { method: 'POST', authToken: active }).catch(() => {})
    if (!reply?.token) throw new Error(MISSING_SESSION)
    const token = reply.token
    state.accounts = state.accounts.map((account) => (account.id === inboxId ? { ...account, token } : account))
    return token
  })().finally(() => requests.delete(inboxId))
  requests.set(inboxId, request)
  return request
}
