// Sending and saving the open draft through the inbox chosen as sender, and
// the people the user writes to, kept for the recipient suggestions.
import { ref, type Ref } from 'vue'
import type { EmailState, StatusTone } from './emailStoreState'
import {
  collectSentRecipients,
  loadMergedSentContacts,
  mergeContacts,
  saveMergedSentContacts,
  searchContacts,
  type ContactEntry,
  type WireContact,
} from './composeContacts'
import { checkReply, failureDetail, providerRoute, type OutgoingMessage } from './mailboxHelpers'
import type { MailboxService } from './mailboxService'
import { contextFolder, parseAddressList, type ComposeDraft, type MailMessage } from './records'
import { inboxCallOptions } from './inboxToken'
import type { ApiOptions } from './sessions'

export interface OutgoingAttachment {
  filename: string
  mime_type: string
  data: string
}

export interface ComposeSendingDeps {
  state: EmailState
  api: <T>(path: string, options?: ApiOptions) => Promise<T>
  getMailToken(): string | null
  showStatus(message: string, tone?: StatusTone): void
  defaultSendFromMailboxId(): string | null
  // Ends composing with a fresh draft.
  closeDraft(): void
  // Opens a message that came back unsent and unsaved, once no other draft is open.
  returnDraft?(draft: ComposeDraft): void
  refreshFolderCounts(): Promise<unknown>
  openFolder(folder: string): Promise<unknown>
  // A folder not shown whose held copies a send or save made stale.
  folderChanged?(folder: string): void
  // What the store holds of mail: the service, and the rows of the view on screen.
  view(): { service: MailboxService; allInboxes: boolean; filtered: MailMessage[]; merged: MailMessage[] }
  storage?: Pick<Storage, 'getItem' | 'setItem' | 'removeItem'> | null
  // The store's own list, filled here from storage.
  contacts?: Ref<ContactEntry[]>
  setTimer?: (run: () => void, ms: number) => unknown
  clearTimer?: (handle: unknown) => void
}

export const NO_SENDER = 'Choose a mailbox to send from.'
export const SENDER_GONE = 'That mailbox is no longer available.'
export const CONTACT_CHUNK = 1000
export const PIPELINE_DELAY_MS = 1200
// The looks at the export while the back end still walks Sent, then none.
export const EXPORT_LOOK_DELAYS_MS = [3000, 6000, 12000, 24000] as const
// A send still running this long is said to be so; it is never given up on.
export const STILL_SENDING_MS = 10_000
export const STILL_SENDING = 'Still sending your message...'
export const NEITHER_SENT_NOR_SAVED = 'The message was neither sent nor saved to Drafts, so it is open again.'
export const COPY_WAITING = 'The mail server did not take its copy for Sent; this device keeps it and puts it there when the server next answers.'
export const COPY_MISSING = 'The mail server did not take its copy for Sent, and no copy could be kept.'

// "<32 hex digits@the sender's domain>", made once per message.
export function newMessageId(senderAddress: string, random: (bytes: Uint8Array) => Uint8Array = (bytes) => crypto.getRandomValues(bytes)): string {
  const hex = [...random(new Uint8Array(16))].map((byte) => byte.toString(16).padStart(2, '0')).join('')
  const at = senderAddress.lastIndexOf('@')
  const domain = (at >= 0 ? senderAddress.slice(at + 1) : '').trim().toLowerCase()
  return `<${hex}@${/^[a-z0-9.-]+$/.test(domain) ? domain : 'corvella.invalid'}>`
}

// "HTTP 413: {"detail": "..."}" says what the back end said, not the transport.
export function sendFailureText(error: unknown): string {
  const message = error instanceof Error ? error.message : String(error ?? '')
  const http = /^HTTP \d+: ([\s\S]*)$/.exec(message)
  if (!http) return message
  try {
    const body = JSON.parse(http[1]!) as Record<string, unknown>
    const detail = failureDetail(body, '')
    if (detail) return detail
    if (typeof body.error === 'string' && body.error) return body.error
  } catch {
    // Not JSON: the text as it came.
  }
  return message
}

export const uniqueByKey = (rows: readonly (MailMessage | null | undefined)[]): MailMessage[] => {
  const seen = new Set<string>()
  const kept: MailMessage[] = []
  for (const row of rows) {
    if (!row) continue
    const key = `${row.mailbox_account_id ?? ''}|${row.thread_id ?? ''}|${row.id}`
    if (seen.has(key)) continue
    seen.add(key)
    kept.push(row)
  }
  return kept
}

function wireRecipients(draft: { to: string; cc: string; bcc: string }): WireContact[] {
  return [draft.to, draft.cc, draft.bcc].flatMap((line) =>
    parseAddressList(line).map((entry) => ({ email: entry.email, display_name: entry.displayName ?? '' })),
  )
}

export function createComposeSending(deps: ComposeSendingDeps) {
  const { state } = deps
  const storage = deps.storage
  const setTimer = deps.setTimer ?? ((run, ms) => setTimeout(run, ms))
  const clearTimer = deps.clearTimer ?? ((handle) => clearTimeout(handle as ReturnType<typeof setTimeout>))

  const mergedSentContacts = deps.contacts ?? ref<ContactEntry[]>([])
  mergedSentContacts.value = mergeContacts(loadMergedSentContacts(storage), mergedSentContacts.value.map((entry) => ({ email: entry.email, display_name: entry.displayName })))

  function rememberContacts(incoming: readonly WireContact[]): void {
    if (incoming.length === 0) return
    mergedSentContacts.value = mergeContacts(mergedSentContacts.value, incoming)
    saveMergedSentContacts(mergedSentContacts.value, storage)
  }

  function defaultSender(): string {
    if (state.accounts.length === 0) return ''
    if (state.mailboxScope === 'all') return deps.defaultSendFromMailboxId() ?? ''
    const active = state.accounts.find((account) => account.id === state.activeAccountId)
    return active?.id ?? deps.defaultSendFromMailboxId() ?? ''
  }

  // The sender's own token rides on the request, so the active inbox, and
  // every request other views make meanwhile, stay as they are.

  async function postThrough(inboxId: string, path: string, message: OutgoingMessage, fallback: string): Promise<unknown> {
    const inbox = state.accounts.find((account) => account.id === inboxId)
    if (!inbox) throw new Error(SENDER_GONE)
    // The sending inbox's own token and renewal: the active session is left alone.
    const own = await inboxCallOptions(deps, inbox.id)
    const reply = await deps.api(`${providerRoute(inbox.provider)}${path}`, {
      ...own,
      // A send may take longer than any time-out; giving up on it would only
      // hide whether it went.
      noTimeout: path === '/send',
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(message),
    })
    return checkReply(reply, fallback)
  }

  function outgoing(draft: ComposeDraft, sender: string, subject: string, attachments: readonly OutgoingAttachment[]): OutgoingMessage {
    const message: OutgoingMessage = { to: draft.to, subject, body: draft.body, is_html: draft.isHtml }
    if (draft.cc.trim()) message.cc = draft.cc
    if (draft.bcc.trim()) message.bcc = draft.bcc
    if (attachments.length > 0) message.attachments = [...attachments]
    // An id of one inbox means nothing to another's server.
    if (draft.answers?.inboxId === sender) {
      message.answers_id = draft.answers.id
      message.answer = draft.answers.kind
    }
    return message
  }

  function chosenSender(draft: ComposeDraft): string {
    const sender = draft.fromAccountId.trim() || defaultSender()
    if (!sender || !state.accounts.some((account) => account.id === sender)) throw new Error(NO_SENDER)
    return sender
  }

  function refreshAfter(folder: string): void {
    void deps.refreshFolderCounts().catch(() => {})
    if (state.currentFolder === folder) void deps.openFolder(folder).catch(() => {})
    else deps.folderChanged?.(folder)
  }

  // Saving again replaces the copy saved before in the same inbox, so Drafts
  // holds one copy, not one per save. `opened` learns the new copy's id.
  async function saveCopy(draft: ComposeDraft, attachments: readonly OutgoingAttachment[], opened?: ComposeDraft): Promise<void> {
    const sender = chosenSender(draft)
    const message = outgoing(draft, sender, draft.subject.trim() ? draft.subject : '(No subject)', attachments)
    if (draft.savedCopy?.inboxId === sender) message.draft_id = draft.savedCopy.id
    const reply = await postThrough(sender, '/drafts/save', message, 'The draft could not be saved.')
    const id = reply && typeof reply === 'object' ? (reply as { draft_id?: unknown }).draft_id : undefined
    if (opened) opened.savedCopy = typeof id === 'string' && id ? { inboxId: sender, id } : undefined
  }

  // Sent, and where its copy is when the mail server did not take it into Sent.
  function sentText(reply: unknown): string {
    const copy = reply && typeof reply === 'object' ? (reply as { sent_copy?: unknown }).sent_copy : undefined
    if (copy === 'waiting') return `Email sent successfully. ${COPY_WAITING}`
    if (copy === 'missing') return `Email sent successfully. ${COPY_MISSING}`
    return 'Email sent successfully'
  }

  // The start of the back end's answer when a message went to the relay and no answer came back.
  const MAY_HAVE_BEEN_SENT = 'This message may have been sent'

  // What is sent is the draft as it stood when asked; a window closed
  // meanwhile does not change or lose it.
  async function sendEmail(attachments: readonly OutgoingAttachment[] = [], opened: ComposeDraft = state.currentDraft): Promise<boolean> {
    const draft = { ...opened }
    if (!draft.to.trim() || !draft.subject.trim()) {
      deps.showStatus(`Failed to send email: ${!draft.to.trim() ? 'Recipient email is required' : 'Subject is required'}`, 'error')
      return false
    }
    state.loading = true
    const stillSending = setTimer(() => deps.showStatus(STILL_SENDING, 'info'), STILL_SENDING_MS)
    try {
      const sender = chosenSender(draft)
      // One Message-ID for every attempt at this message: a retry after a
      // failure the back end did not really have is answered, not sent again.
      if (!opened.messageId) {
        opened.messageId = newMessageId(state.accounts.find((account) => account.id === sender)?.userEmail ?? '')
      }
      draft.messageId = opened.messageId
      const message = outgoing(draft, sender, draft.subject, attachments)
      message.message_id = draft.messageId
      // The copy saved to Drafts goes once the message has gone.
      if (draft.savedCopy?.inboxId === sender) message.draft_id = draft.savedCopy.id
      const reply = await postThrough(sender, '/send', message, 'The message could not be sent.')
      rememberContacts(wireRecipients(draft))
      if (state.isComposing && state.currentDraft === opened) deps.closeDraft()
      deps.showStatus(sentText(reply), 'success')
      refreshAfter('sent')
      return true
    } catch (error) {
      const reason = sendFailureText(error)
      // The back end could not tell whether the relay took it, and says to ask a recipient
      // first: a Send pressed after that is a new message, not a repeat it would refuse.
      if (reason.includes(MAY_HAVE_BEEN_SENT)) opened.messageId = undefined
      if (state.isComposing && state.currentDraft === opened) {
        // The draft stays open with everything typed.
        deps.showStatus(`Failed to send email: ${reason}`, 'error')
        return false
      }
      // The window was closed while sending: the message goes to Drafts, and
      // when that fails too, back into the composer; it is never just dropped.
      try {
        await saveCopy(draft, attachments)
        deps.showStatus(`Failed to send email: ${reason}. The message was saved to Drafts.`, 'error')
        refreshAfter('drafts')
      } catch {
        deps.returnDraft?.({ ...draft, returnedAttachments: attachments.map((each) => ({ ...each })) })
        deps.showStatus(`Failed to send email: ${reason}. ${NEITHER_SENT_NOR_SAVED}`, 'error')
      }
      return false
    } finally {
      clearTimer(stillSending)
      state.loading = false
    }
  }

  async function saveDraft(attachments: readonly OutgoingAttachment[] = [], opened: ComposeDraft = state.currentDraft): Promise<boolean> {
    state.loading = true
    try {
      await saveCopy({ ...opened }, attachments, opened)
      deps.showStatus('Draft saved', 'success')
      refreshAfter('drafts')
      return true
    } catch (error) {
      deps.showStatus(`Failed to save draft: ${sendFailureText(error)}`, 'error')
      return false
    } finally {
      state.loading = false
    }
  }

  // The messages the suggestions learn from: the page, the search pool of the
  // folder, the rows on screen, All Inboxes' merged rows and the search results.
  function correspondentSourceMessages(): MailMessage[] {
    const { service, allInboxes, filtered, merged } = deps.view()
    const rows: MailMessage[] = [...service.messages]
    if (!allInboxes) {
      void service.searchPoolRevision
      rows.push(...service.getSearchMatchPool(contextFolder({ scope: 'account', activeAccountId: state.activeAccountId, folder: state.currentFolder })))
    }
    rows.push(...filtered)
    if (allInboxes) rows.push(...merged)
    rows.push(...state.searchResults)
    return uniqueByKey(rows)
  }

  function searchSentContactsForCompose(query: string, limit = 8): ContactEntry[] {
    return searchContacts(mergedSentContacts.value, query, limit)
  }

  // ---- the sent-contacts pipeline: one run at a time
  let chain: Promise<void> = Promise.resolve()
  let pending: unknown = null
  // While the back end still walks Sent, only its export is read again, a
  // few times and further apart; asking for another walk would start it over.
  let exportLook: unknown = null
  let exportLooks = 0

  function canRun(): boolean {
    return !state.showCorvellaAccountOnboarding && !!state.activeAccountId && !!deps.getMailToken()
  }

  function cancelExportLook(): void {
    if (exportLook !== null) clearTimer(exportLook)
    exportLook = null
  }

  async function readExport(): Promise<void> {
    try {
      const reply = await deps.api<{ contacts?: WireContact[]; syncing?: boolean }>('/contacts/correspondents/export?limit=50000')
      if (Array.isArray(reply?.contacts)) rememberContacts(reply.contacts)
      if (reply?.syncing === true) scheduleExportLook()
    } catch {
      // The local list still serves.
    }
  }

  function scheduleExportLook(): void {
    cancelExportLook()
    const delay = EXPORT_LOOK_DELAYS_MS[exportLooks]
    if (delay === undefined) return
    exportLooks++
    exportLook = setTimer(() => {
      exportLook = null
      chain = chain.then(() => (canRun() ? readExport() : undefined)).catch(() => {})
    }, delay)
  }

  async function runPipeline(): Promise<void> {
    if (!canRun()) return
    cancelExportLook()
    exportLooks = 0
    const sources = uniqueByKey([...correspondentSourceMessages(), ...deps.view().service.getCachedSentDraftMessagesForCorrespondents()])
    const found = collectSentRecipients(sources)
    rememberContacts(found)
    for (let start = 0; start < found.length; start += CONTACT_CHUNK) {
      try {
        await deps.api('/contacts/correspondents/ingest', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ addresses: found.slice(start, start + CONTACT_CHUNK) }),
        })
      } catch {
        break
      }
    }
    // The back end walks the Sent folder of any kind of account; a walk already running is joined.
    await deps.api('/contacts/correspondents/sync-sent?max_messages=50000', { method: 'POST' }).catch(() => {})
    // What the walk still finds comes with a later look.
    await readExport()
  }

  function runSentContactsPipeline(): Promise<void> {
    chain = chain.then(() => runPipeline()).catch(() => {})
    return chain
  }

  function scheduleSentContactsPipeline(delay = PIPELINE_DELAY_MS): void {
    if (state.showCorvellaAccountOnboarding || !state.activeAccountId) return
    if (pending !== null) clearTimer(pending)
    pending = setTimer(() => {
      pending = null
      void runSentContactsPipeline()
    }, Math.max(0, Math.round(delay)))
  }

  return {
    mergedSentContacts,
    correspondentSourceMessages,
    sendEmail,
    saveDraft,
    searchSentContactsForCompose,
    runSentContactsPipeline,
    scheduleSentContactsPipeline,
    defaultSender,
  }
}

export type ComposeSending = ReturnType<typeof createComposeSending>
