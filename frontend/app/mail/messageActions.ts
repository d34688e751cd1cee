// Read, star, archive, spam and delete. Read and star are shown at once, in every
// copy the store keeps, and put back if the back end refuses them; a removal
// waits for the back end (through the service, which corrects its own pages),
// then leaves every other copy, so each list shows it without a reload.
import { allInboxesProfile, storedMessage, type InboxSnapshots } from './allInboxes'
import type { EmailState, StatusTone } from './emailStoreState'
import type { InboxCalls } from './inboxCalls'
import { newestFirst } from './emailStoreState'
import type { MailboxService } from './mailboxService'
import type { MessageOptions, NavigationActions } from './navigation'
import { messageMatchesQuery, normalizeSearchQuery, type FolderCounts, type MailboxSnapshot, type MailMessage } from './records'

type CountedFolder = 'inbox' | 'sent' | 'drafts' | 'starred' | 'unread' | 'spam' | 'trash'
const COUNTED_FOLDERS: readonly CountedFolder[] = ['inbox', 'sent', 'drafts', 'starred', 'unread', 'spam', 'trash']

const upperLabels = (message: MailMessage) => (message.labels ?? []).map((label) => label.toUpperCase())

// Whether a message belongs in a folder's list; null for a list membership cannot be read from.
export function belongsToFolder(message: MailMessage, folder: string): boolean | null {
  const labels = upperLabels(message)
  switch (folder) {
    case 'inbox':
      return labels.includes('INBOX')
    case 'sent':
      return labels.includes('SENT')
    case 'drafts':
      return labels.includes('DRAFT') || labels.includes('DRAFTS')
    case 'starred':
      return message.is_starred === true || labels.includes('STARRED')
    case 'unread':
      return message.is_unread === true || labels.includes('UNREAD')
    case 'spam':
      return labels.includes('SPAM') || labels.includes('JUNK')
    case 'trash':
      return labels.includes('TRASH')
    default:
      return null
  }
}

export function labelsWith(message: MailMessage, label: string, present: boolean): string[] {
  const rest = (message.labels ?? []).filter((name) => name.toUpperCase() !== label)
  return present ? [...rest, label] : rest
}

export function readPatch(message: MailMessage, unread: boolean): Partial<MailMessage> {
  return { is_unread: unread, labels: labelsWith(message, 'UNREAD', unread) }
}

export function starPatch(message: MailMessage, starred: boolean): Partial<MailMessage> {
  return { is_starred: starred, labels: labelsWith(message, 'STARRED', starred) }
}

// A list after one message changed: replaced, removed, appended or, when nothing applies, null.
export function listAfterChange(
  list: readonly MailMessage[],
  changed: MailMessage,
  folder: string,
  same: (row: MailMessage) => boolean,
): MailMessage[] | null {
  const index = list.findIndex(same)
  const member = belongsToFolder(changed, folder)
  if (index >= 0 && member !== false) return newestFirst(list.map((row, i) => (i === index ? changed : row)))
  if (index >= 0) return newestFirst(list.filter((_, i) => i !== index))
  if (member === true) return newestFirst([...list, changed])
  return null
}

export function estimateAfter(oldEstimate: number, oldLength: number, newLength: number): number {
  return Math.max(newLength, oldEstimate + (newLength - oldLength))
}

export interface MessageActionDeps {
  state: EmailState
  service: () => MailboxService
  navigation: Pick<NavigationActions, 'messageInbox' | 'shownRow' | 'servedByView' | 'closeMessage'>
  // Actions on a message the service's view does not hold, with its inbox's own token.
  inboxCalls: Pick<InboxCalls, 'act'>
  inboxSnapshots: InboxSnapshots
  mergedSnapshots: ReadonlyMap<string, MailboxSnapshot>
  setMergedSnapshot(folder: string, snapshot: MailboxSnapshot | null): void
  // Drops a folder's All Inboxes list so that its next build reads the inbox copies again.
  dropMergedSnapshot(folder: string): void
  showStatus(message: string, tone?: StatusTone): void
  now?: () => number
}

type PatchKind = 'read' | 'unread' | 'star' | 'unstar'
type RemoveKind = 'archive' | 'spam' | 'delete'

const FAILURES: Record<PatchKind | RemoveKind, string> = {
  read: 'Failed to mark as read',
  unread: 'Failed to mark as unread',
  star: 'Failed to star message',
  unstar: 'Failed to unstar message',
  archive: 'Failed to archive message',
  spam: 'Failed to mark message as spam',
  delete: 'Failed to delete message',
}

const SUCCESSES: Record<RemoveKind, string> = {
  archive: 'Message archived',
  spam: 'Message marked as spam',
  delete: 'Message deleted',
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error)
}

function patchCall(kind: PatchKind, service: MailboxService, messageId: string): Promise<unknown> {
  if (kind === 'read') return service.markAsRead(messageId)
  if (kind === 'unread') return service.markAsUnread(messageId)
  if (kind === 'star') return service.starMessage(messageId)
  return service.unstarMessage(messageId)
}

export function createMessageActions(deps: MessageActionDeps) {
  const { state, navigation, inboxSnapshots } = deps
  const now = deps.now ?? (() => Date.now())

  const allInboxesSearchShown = () =>
    state.mailboxScope === 'all' && state.mailboxListTab === 'messages' && state.searchQuery.trim() !== ''

  function step(folder: keyof FolderCounts, by: number): void {
    state.folderEstimates[folder] = Math.max(0, state.folderEstimates[folder] + by)
  }

  // A message of the INBOX read or marked unread here moves its inbox's count at once.
  function stepInboxUnread(inboxId: string | null, row: MailMessage, by: number): void {
    const inInbox = (row.mailbox_source_folder ?? state.currentFolder) === 'inbox' || row.labels?.some((label) => label.toUpperCase() === 'INBOX')
    const held = inboxId ? state.inboxUnread[inboxId] : undefined
    if (!inboxId || !inInbox || typeof held !== 'number') return
    state.inboxUnread = { ...state.inboxUnread, [inboxId]: Math.max(0, held + by) }
  }

  function isSelected(messageId: string, inboxId: string | null): boolean {
    return (
      state.selectedMessageId === messageId &&
      (!state.selectedMessageAccountId || !inboxId || state.selectedMessageAccountId === inboxId)
    )
  }

  // -------- copies the store keeps

  // While a change is shown ahead of the server's answer: how to put back each copy it
  // replaced, if that copy is still the one it wrote (a list loaded since is left alone).
  let restores: Array<() => void> | null = null

  function updateInboxSnapshots(inboxId: string | null, changed: MailMessage): void {
    if (!inboxId) return
    const stored = storedMessage(changed)
    for (const [folder, snapshot] of inboxSnapshots.foldersOf(inboxId)) {
      const next = listAfterChange(snapshot.messages, stored, folder, (row) => row.id === changed.id)
      if (!next) continue
      const written = {
        ...snapshot,
        messages: next,
        resultSizeEstimate: estimateAfter(snapshot.resultSizeEstimate, snapshot.messages.length, next.length),
        cachedAt: now(),
      }
      inboxSnapshots.set(inboxId, folder, written)
      restores?.push(() => {
        if (inboxSnapshots.get(inboxId, folder) === written) inboxSnapshots.set(inboxId, folder, snapshot)
      })
    }
  }

  function updateMergedSnapshots(inboxId: string | null, changed: MailMessage): void {
    if (!inboxId) return
    const stored = { ...storedMessage(changed), mailbox_account_id: inboxId }
    for (const [folder, snapshot] of [...deps.mergedSnapshots]) {
      const next = listAfterChange(snapshot.messages, stored, folder, (row) => row.id === changed.id && row.mailbox_account_id === inboxId)
      if (!next) continue
      const estimate = estimateAfter(snapshot.resultSizeEstimate, snapshot.messages.length, next.length)
      deps.setMergedSnapshot(folder, { ...snapshot, messages: next, resultSizeEstimate: estimate, profile: allInboxesProfile(estimate), cachedAt: now() })
      const written = deps.mergedSnapshots.get(folder)
      restores?.push(() => {
        if (deps.mergedSnapshots.get(folder) === written) deps.setMergedSnapshot(folder, snapshot)
      })
    }
  }

  function holdSearchPage(): void {
    const size = Math.max(1, state.searchPageSize)
    const query = normalizeSearchQuery(state.searchQuery)
    const shown = state.searchResults.filter((row) => messageMatchesQuery(row, query)).length
    const pages = Math.max(1, Math.ceil(shown / size))
    state.searchCurrentPage = Math.min(Math.max(1, state.searchCurrentPage), pages)
  }

  function updateSearchResults(inboxId: string | null, changed: MailMessage): void {
    if (!inboxId || !allInboxesSearchShown()) return
    const stored = { ...storedMessage(changed), mailbox_account_id: inboxId }
    const old = state.searchResults
    const next = listAfterChange(old, stored, state.currentFolder, (row) => row.id === changed.id && row.mailbox_account_id === inboxId)
    if (!next) return
    const oldEstimate = state.searchResultSizeEstimate
    state.searchResults = next
    state.searchResultSizeEstimate = estimateAfter(oldEstimate, old.length, next.length)
    holdSearchPage()
    const written = state.searchResults
    restores?.push(() => {
      if (state.searchResults !== written) return
      state.searchResults = old
      state.searchResultSizeEstimate = oldEstimate
      holdSearchPage()
    })
  }

  function applyChange(messageId: string, inboxId: string | null, row: MailMessage, patch: Partial<MailMessage>): void {
    const changed = { ...row, ...patch }
    const preview = state.selectedMessagePreview
    if (preview?.id === messageId && (!preview.mailbox_account_id || !inboxId || preview.mailbox_account_id === inboxId)) {
      state.selectedMessagePreview = { ...preview, ...patch }
    }
    updateInboxSnapshots(inboxId, changed)
    updateMergedSnapshots(inboxId, changed)
    updateSearchResults(inboxId, changed)
  }

  // Also how a message opened for reading shows read at once.
  function setLocalReadState(messageId: string, inboxId: string | null, unread: boolean, fallback: MailMessage | null): void {
    const row = navigation.shownRow(messageId, inboxId) ?? fallback
    if (row) applyReadState(messageId, inboxId, unread, row)
  }

  // The row is the message as it was before the change; the counts follow from it.
  function applyReadState(messageId: string, inboxId: string | null, unread: boolean, row: MailMessage, patch = readPatch(row, unread)): void {
    if (row.is_unread !== unread) {
      step('unread', unread ? 1 : -1)
      stepInboxUnread(inboxId ?? state.activeAccountId, row, unread ? 1 : -1)
    }
    // The service's pages hold the active inbox; another inbox's row is not in them.
    if (!inboxId || inboxId === state.activeAccountId) deps.service().patchShownMessage(messageId, patch)
    applyChange(messageId, inboxId, row, patch)
    if (unread) deps.dropMergedSnapshot('unread')
  }

  function setLocalStarState(messageId: string, inboxId: string | null, starred: boolean, row: MailMessage, patch = starPatch(row, starred)): void {
    if (row.is_starred !== starred) step('starred', starred ? 1 : -1)
    if (!inboxId || inboxId === state.activeAccountId) deps.service().patchShownMessage(messageId, patch)
    applyChange(messageId, inboxId, row, patch)
    if (starred) deps.dropMergedSnapshot('starred')
  }

  function removeLocally(messageId: string, inboxId: string | null): void {
    if (inboxId) {
      for (const [folder, snapshot] of inboxSnapshots.foldersOf(inboxId)) {
        const kept = snapshot.messages.filter((row) => row.id !== messageId)
        if (kept.length === snapshot.messages.length) continue
        inboxSnapshots.set(inboxId, folder, {
          ...snapshot,
          messages: kept,
          resultSizeEstimate: estimateAfter(snapshot.resultSizeEstimate, snapshot.messages.length, kept.length),
          cachedAt: now(),
        })
      }
    }
    const same = (row: MailMessage) => row.id === messageId && (!inboxId || row.mailbox_account_id === inboxId)
    for (const [folder, snapshot] of [...deps.mergedSnapshots]) {
      const kept = snapshot.messages.filter((row) => !same(row))
      if (kept.length === snapshot.messages.length) continue
      const estimate = estimateAfter(snapshot.resultSizeEstimate, snapshot.messages.length, kept.length)
      deps.setMergedSnapshot(folder, { ...snapshot, messages: kept, resultSizeEstimate: estimate, profile: allInboxesProfile(estimate), cachedAt: now() })
    }
    if (allInboxesSearchShown()) {
      const old = state.searchResults
      const kept = old.filter((row) => !same(row))
      if (kept.length !== old.length) {
        state.searchResults = kept
        state.searchResultSizeEstimate = Math.max(kept.length, state.searchResultSizeEstimate - (old.length - kept.length))
        holdSearchPage()
      }
    }
  }

  function countRemoval(kind: RemoveKind, row: MailMessage | null, inboxId: string | null): void {
    if (kind === 'spam') {
      step('spam', 1)
      if (inboxId) inboxSnapshots.set(inboxId, 'spam', null)
      deps.dropMergedSnapshot('spam')
    }
    if (!row) return
    if (kind === 'archive') {
      if (belongsToFolder(row, 'inbox')) step('inbox', -1)
    } else if (kind === 'spam') {
      if (belongsToFolder(row, 'inbox')) step('inbox', -1)
      if (belongsToFolder(row, 'unread')) step('unread', -1)
    } else {
      for (const folder of COUNTED_FOLDERS) if (belongsToFolder(row, folder)) step(folder, -1)
    }
  }

  // -------- the actions

  interface Outcome {
    ok: boolean
    result: unknown
  }

  async function run(
    kind: RemoveKind,
    messageId: string,
    options: MessageOptions,
    call: (service: MailboxService) => Promise<unknown>,
    local: (inboxId: string | null, row: MailMessage | null) => void,
  ): Promise<Outcome> {
    const inboxId = navigation.messageInbox(messageId, options.mailboxAccountId)
    const row = navigation.shownRow(messageId, inboxId)
    try {
      // Nothing is made current first: the call names its inbox by its token.
      const result =
        inboxId === null || navigation.servedByView(inboxId)
          ? await call(deps.service())
          : await deps.inboxCalls.act(kind, messageId, inboxId, row)
      local(inboxId, row ? { ...row } : null)
      return { ok: true, result }
    } catch (error) {
      deps.showStatus(`${FAILURES[kind]}: ${errorText(error)}`, 'error')
      if (kind === 'delete') throw error
      return { ok: false, result: undefined }
    }
  }

  const isReadKind = (kind: PatchKind) => kind === 'read' || kind === 'unread'

  // Sets the row's read or star state in every copy; the row is the message as it is shown now.
  function setFlag(kind: PatchKind, messageId: string, inboxId: string | null, on: boolean, row: MailMessage, patch?: Partial<MailMessage>): void {
    if (isReadKind(kind)) applyReadState(messageId, inboxId, on, row, patch)
    else setLocalStarState(messageId, inboxId, on, row, patch)
  }

  // Shown everywhere before the back end answers, so that what says it need not wait for the
  // server; put back as it was if the server refuses.
  const patchAction = (kind: PatchKind) => async (messageId: string, options: MessageOptions = {}): Promise<Outcome> => {
    const inboxId = navigation.messageInbox(messageId, options.mailboxAccountId)
    const shown = navigation.shownRow(messageId, inboxId)
    const before = shown ? { ...shown } : null
    const putBack: Array<() => void> = []
    if (before) {
      restores = putBack
      try {
        setFlag(kind, messageId, inboxId, kind === 'unread' || kind === 'star', before)
      } finally {
        restores = null
      }
    }
    try {
      const result =
        inboxId === null || navigation.servedByView(inboxId)
          ? await patchCall(kind, deps.service(), messageId)
          : await deps.inboxCalls.act(kind, messageId, inboxId, before)
      return { ok: true, result }
    } catch (error) {
      if (before) {
        for (const restore of putBack.reverse()) restore()
        // The counts and the rows shown, with the fields exactly as they were.
        const was = isReadKind(kind) ? before.is_unread : before.is_starred
        const fields = isReadKind(kind) ? { is_unread: before.is_unread, labels: before.labels } : { is_starred: before.is_starred, labels: before.labels }
        setFlag(kind, messageId, inboxId, was === true, { ...(navigation.shownRow(messageId, inboxId) ?? before) }, fields)
      }
      deps.showStatus(`${FAILURES[kind]}: ${errorText(error)}`, 'error')
      return { ok: false, result: undefined }
    }
  }

  const removeAction = (kind: RemoveKind) => async (messageId: string, options: MessageOptions = {}) =>
    run(
      kind,
      messageId,
      options,
      (service) => {
        if (kind === 'archive') return service.archiveMessage(messageId)
        if (kind === 'spam') return service.markAsSpam(messageId)
        return service.deleteMessage(messageId)
      },
      (inboxId, row) => {
        countRemoval(kind, row, inboxId)
        removeLocally(messageId, inboxId)
        if (isSelected(messageId, inboxId)) navigation.closeMessage()
        if (!options.quiet) deps.showStatus(SUCCESSES[kind], 'success')
      },
    )

  // A failure that is not passed on answers false, so that callers acting on many
  // messages at once can tell which ones did not go through.
  const answer =
    (action: (messageId: string, options?: MessageOptions) => Promise<Outcome>) =>
    async (messageId: string, options: MessageOptions = {}): Promise<unknown> => {
      const outcome = await action(messageId, options)
      return outcome.ok ? (outcome.result ?? true) : false
    }

  const star = patchAction('star')
  const unstar = patchAction('unstar')

  async function toggleStarred(messageId: string, options: MessageOptions = {}): Promise<unknown> {
    const inboxId = navigation.messageInbox(messageId, options.mailboxAccountId)
    const wasStarred = navigation.shownRow(messageId, inboxId)?.is_starred === true
    const outcome = await (wasStarred ? unstar : star)(messageId, { mailboxAccountId: inboxId })
    if (!outcome.ok) return false
    if (wasStarred && state.currentFolder === 'starred' && isSelected(messageId, inboxId)) navigation.closeMessage()
    return outcome.result ?? true
  }

  // The saved copy of a draft just sent is gone from the server's Drafts: from the lists too.
  async function forgetSentDraft(messageId: string, inboxId: string): Promise<void> {
    if (navigation.servedByView(inboxId)) await deps.service().forgetMessage(messageId)
    removeLocally(messageId, inboxId)
    if (isSelected(messageId, inboxId)) navigation.closeMessage()
  }

  return {
    forgetSentDraft,
    markAsRead: answer(patchAction('read')),
    markAsUnread: answer(patchAction('unread')),
    starMessage: answer(star),
    unstarMessage: answer(unstar),
    archiveMessage: answer(removeAction('archive')),
    markAsSpam: answer(removeAction('spam')),
    deleteMessage: answer(removeAction('delete')),
    toggleStarred,
    setLocalReadState,
  }
}

export type MessageActions = ReturnType<typeof createMessageActions>
