// Opening a draft for new mail, a reply or a forward, and discarding it.
// Sending and saving come with the composer.
import { SETTINGS_STORAGE_KEY } from '../accessibility/settingsModel'
import type { EmailState } from './emailStoreState'
import { formatDate, getSenderEmail } from './mailboxService'
import { createComposeDraft, parseAddressEntry, splitAddressList, type ComposeDraft, type MailMessage } from './records'

export interface DraftDeps {
  state: EmailState
  defaultSendFromMailboxId(): string | null
  // The stored accessibility settings as text, or null.
  readSettings?: () => string | null
}

function storedSettings(): string | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage.getItem(SETTINGS_STORAGE_KEY)
  } catch {
    return null
  }
}

function prefersFormatting(raw: string | null): boolean {
  if (!raw) return false
  try {
    const record = JSON.parse(raw) as { defaultComposeMode?: unknown } | null
    return record?.defaultComposeMode === 'formatting'
  } catch {
    return false
  }
}

// Quoted text and addresses in angle brackets stay text in an HTML draft.
export function htmlBodyFromText(body: string): string {
  return body.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/\r\n|\r|\n/g, '<br>')
}

export function newComposeDraft(fields: Partial<Omit<ComposeDraft, 'isHtml'>>, settings: string | null): ComposeDraft {
  const isHtml = prefersFormatting(settings)
  const body = fields.body ?? ''
  return createComposeDraft({ ...fields, body: isHtml ? htmlBodyFromText(body) : body, isHtml })
}

// Reply All copies everyone else the message went to: its other To recipients and its Cc,
// each entry as written, never the user's own inboxes, the sender (already in To) or a
// second copy of an address.
export function replyAllCc(message: Pick<MailMessage, 'from' | 'to' | 'cc'>, ownAddresses: readonly string[]): string {
  const skip = new Set(ownAddresses.map((address) => address.trim().toLowerCase()).filter(Boolean))
  const sender = parseAddressEntry(message.from ?? '')?.email ?? getSenderEmail(message.from ?? '').trim().toLowerCase()
  if (sender) skip.add(sender)
  const kept: string[] = []
  for (const piece of [...splitAddressList(message.to ?? ''), ...splitAddressList(message.cc ?? '')]) {
    const entry = parseAddressEntry(piece)
    if (!entry || skip.has(entry.email)) continue
    skip.add(entry.email)
    kept.push(piece.trim())
  }
  return kept.join(', ')
}

const withPrefix = (subject: string, prefix: string) => (subject.startsWith(prefix) ? subject : `${prefix}${subject}`)

export function createDraftActions(deps: DraftDeps) {
  const { state } = deps
  const readSettings = deps.readSettings ?? storedSettings

  function defaultSender(): string {
    if (state.accounts.length === 0) return ''
    if (state.mailboxScope === 'all') return deps.defaultSendFromMailboxId() ?? ''
    const active = state.accounts.find((account) => account.id === state.activeAccountId)
    return active?.id ?? deps.defaultSendFromMailboxId() ?? ''
  }

  function senderFor(message: MailMessage): string {
    const own = message.mailbox_account_id
    if (own && state.accounts.some((account) => account.id === own)) return own
    return defaultSender()
  }

  // The inbox a message was read from.
  function inboxOf(message: MailMessage): string {
    return message.mailbox_account_id || (state.mailboxScope === 'all' ? '' : (state.activeAccountId ?? ''))
  }

  function answering(message: MailMessage, kind: 'reply' | 'forward'): Pick<ComposeDraft, 'answers'> {
    const inboxId = inboxOf(message)
    return inboxId && message.id ? { answers: { inboxId, id: message.id, kind } } : {}
  }

  function ownAddresses(): string[] {
    return [state.userEmail, ...state.accounts.map((account) => account.userEmail)]
  }

  function open(fields: Partial<Omit<ComposeDraft, 'isHtml'>>): void {
    state.isComposing = true
    state.currentDraft = newComposeDraft(fields, readSettings())
    state.showMessageDetail = false
  }

  function startComposing(to = '', subject = '', body = ''): void {
    open({ to, subject, body, fromAccountId: defaultSender() })
  }

  function startReply(message: MailMessage, replyAll = false): void {
    const quote =
      `\n\n--- Original Message ---\nFrom: ${message.from}\nDate: ${formatDate(message.date)}\n` +
      `Subject: ${message.subject}\n\n${message.body_text ?? ''}`
    open({
      to: getSenderEmail(message.from),
      cc: replyAll ? replyAllCc(message, ownAddresses()) : '',
      subject: withPrefix(message.subject ?? '', 'Re: '),
      body: quote,
      fromAccountId: senderFor(message),
      ...answering(message, 'reply'),
    })
  }

  function startForward(message: MailMessage): void {
    const quote =
      `\n\n--- Forwarded Message ---\nFrom: ${message.from}\nDate: ${formatDate(message.date)}\n` +
      `Subject: ${message.subject}\nTo: ${message.to}\n\n${message.body_text ?? ''}`
    open({
      subject: withPrefix(message.subject ?? '', 'Fwd: '),
      body: quote,
      fromAccountId: senderFor(message),
      ...answering(message, 'forward'),
    })
  }

  // A saved draft opened again for editing. Saving or sending it then replaces
  // that copy in its inbox's Drafts. Its listed files come back from that copy;
  // one whose files are not listed keeps its copy, since they cannot be fetched.
  function startEditingDraft(message: MailMessage): void {
    const inbox = inboxOf(message)
    const known = state.accounts.some((account) => account.id === inbox)
    const fromAccountId = known ? inbox : senderFor(message)
    const listed = message.attachments ?? []
    const unlisted = listed.length === 0 && (message.attachment_count ?? 0) > 0
    const replaces = known && !!message.id && !unlisted
    const html = message.body_html ?? ''
    state.isComposing = true
    state.currentDraft = createComposeDraft({
      to: message.to ?? '',
      cc: message.cc ?? '',
      bcc: message.bcc ?? '',
      subject: message.subject === '(No subject)' ? '' : (message.subject ?? ''),
      body: html || (message.body_text ?? ''),
      isHtml: html !== '',
      fromAccountId,
      ...(replaces ? { savedCopy: { inboxId: inbox, id: message.id } } : {}),
      ...(replaces && listed.length > 0
        ? { savedAttachments: { inboxId: inbox, messageId: message.id, folder: message.mailbox_source_folder || state.currentFolder || 'drafts', attachments: listed.map((each) => ({ ...each })) } }
        : {}),
    })
    state.showMessageDetail = false
  }

  function discardDraft(): void {
    state.isComposing = false
    state.currentDraft = newComposeDraft({}, readSettings())
  }

  return { startComposing, startReply, startForward, startEditingDraft, discardDraft }
}

export type DraftActions = ReturnType<typeof createDraftActions>
