// Calls on one message of an inbox that the mailbox service's view does not
// hold (a row of All Inboxes, a message of an inbox in the background): each
// carries that inbox's own token, taken as it goes out, and nothing is switched
// first. Actions started together on rows of several inboxes are the normal case.
import type { EmailState } from './emailStoreState'
import { checkReply, folderFromLabels, PREVIEW_ERROR, providerRoute } from './mailboxHelpers'
import { realFolder, type MailMessage } from './records'
import type { ApiOptions } from './sessions'

export type InboxActionKind = 'read' | 'unread' | 'star' | 'unstar' | 'archive' | 'spam' | 'delete'

const ACTION_PATHS: Record<Exclude<InboxActionKind, 'delete'>, string> = {
  read: 'mark-read',
  unread: 'mark-unread',
  star: 'star',
  unstar: 'unstar',
  archive: 'archive',
  spam: 'spam',
}

export interface InboxCallDeps {
  state: Pick<EmailState, 'accounts' | 'currentFolder'>
  api: <T>(path: string, options?: ApiOptions) => Promise<T>
  inboxRequest(inboxId: string): Promise<Pick<ApiOptions, 'authToken' | 'renewAuth'>>
}

const carriesBody = (reply: unknown): reply is Record<string, unknown> => {
  const raw = reply as { body_text?: unknown; body_html?: unknown } | null
  return !!raw && [raw.body_text, raw.body_html].some((part) => typeof part === 'string' && part.trim() !== '')
}

export function createInboxCalls(deps: InboxCallDeps) {
  const { state } = deps

  function inboxOf(inboxId: string) {
    const inbox = state.accounts.find((account) => account.id === inboxId)
    if (!inbox) throw new Error('That mailbox is no longer available.')
    return inbox
  }

  // The folder shown, else the one the message's labels name.
  function actionFolder(row: MailMessage | null): string | null {
    if (state.currentFolder) return realFolder(state.currentFolder)
    return row ? folderFromLabels(row) : null
  }

  async function act(kind: InboxActionKind, messageId: string, inboxId: string, row: MailMessage | null): Promise<unknown> {
    const inbox = inboxOf(inboxId)
    const folder = actionFolder(row)
    const route = providerRoute(inbox.provider)
    const own = await deps.inboxRequest(inboxId)
    if (kind === 'delete') {
      const query = folder ? `?folder=${encodeURIComponent(folder)}` : ''
      const reply = await deps.api(`${route}/messages/${encodeURIComponent(messageId)}${query}`, { ...own, method: 'DELETE' })
      return checkReply(reply, 'The message could not be deleted.')
    }
    const body: Record<string, string> = { message_id: messageId }
    if (folder) body.folder = folder
    const reply = await deps.api(`${route}/messages/${ACTION_PATHS[kind]}`, {
      ...own,
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    })
    return checkReply(reply, 'The message could not be updated.')
  }

  // The whole message from its own inbox: the neutral route with the folder,
  // then the provider's route.
  async function fetchMessage(messageId: string, inboxId: string, row: MailMessage | null): Promise<Record<string, unknown>> {
    const inbox = inboxOf(inboxId)
    const folder = actionFolder(row)
    const id = encodeURIComponent(messageId)
    const own = await deps.inboxRequest(inboxId)
    let fetched: unknown = null
    try {
      fetched = await deps.api(`/sidecar/mailbox/messages/${id}${folder ? `?folder=${encodeURIComponent(folder)}` : ''}`, own)
    } catch (error) {
      const text = error instanceof Error ? error.message.toLowerCase() : ''
      if (text.includes('message not found') || text.includes('session has ended')) throw error
    }
    if (!carriesBody(fetched)) fetched = await deps.api(`${providerRoute(inbox.provider)}/messages/${id}`, own)
    if (!carriesBody(fetched)) throw new Error(PREVIEW_ERROR)
    return { ...fetched, id: typeof fetched.id === 'string' && fetched.id ? fetched.id : messageId }
  }

  return { act, fetchMessage }
}

export type InboxCalls = ReturnType<typeof createInboxCalls>
