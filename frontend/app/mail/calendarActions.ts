// The store's calendar section: the calendar settings, the calendar requests
// (each with the token of the inbox whose calendar it reaches, nothing switched),
// invitation answers mailed from the inbox that received them, and keeping the
// settings in step with the product account's shared copy.
import {
  applySharedCalendarSettings,
  calendarRouteForProvider,
  hasSharedCalendarSettings,
  isInviteSourceAllowed,
  normalizeCalendarTargetMap,
  normalizeInviteSourceMap,
  orderCalendarCandidates,
  pickPrimaryCalendar,
  resolveCalendarDestination,
  resolveCalendarTargetId,
  setCalendarTargetForAccount,
  sharedCalendarSettingsFingerprint,
  sharedCalendarSettingsFromLocal,
  sharedCalendarSettingsFromOnboarding,
  supportsCalendar,
  toggleInviteSource,
  type CalendarDestination,
  type CalendarLocalState,
  type ListedCalendar,
  type SharedCalendarSettingsRecord,
} from '../calendar/targets'
import type { CalendarImportReply, RsvpReply } from '../calendar/ics'
import type { ProductAccountSession } from './credentials'
import type { EmailState, StatusTone } from './emailStoreState'
import { checkReply, providerRoute } from './mailboxHelpers'
import type { InboxAccount } from './records'
import type { ApiOptions } from './sessions'

export const NO_CALENDAR_INBOX = 'Choose a mailbox with calendar access in Settings first.'
export const SYNC_OFF = 'Turn on calendar invites in Settings and pick a target calendar.'
export const SOURCE_NOT_ENABLED =
  'This inbox is not enabled for this calendar. Open that calendar in Settings → Account and select it under “Sync with mailbox”.'
export const NO_DESTINATION = 'Choose a calendar mailbox in Settings first.'
export const NO_TARGET = 'Choose a target calendar in Settings first.'
export const NO_ROUTE = 'Calendar import is not available for this account type.'
export const NOT_A_DESTINATION = 'That mailbox cannot be used as a calendar destination.'
export const GOOGLE_ONLY = 'Google Calendar can only be linked for a Gmail mailbox.'
export const LINK_START_FAILED = 'Could not start Google Calendar connection.'
export const LINK_BROWSER_FAILED = 'Could not open Google Calendar permission in your desktop browser.'
export const LINK_OPENED = 'Complete Google sign-in in your browser, then return here.'
export const LINK_TIMED_OUT = 'Google Calendar connection timed out. Close any browser tabs and try again.'
export const LINK_FAILED = 'Google Calendar connection failed.'
// An event removal asked for but not run says why.
export const REMOVAL_NOT_NAMED = 'Corvella does not know which calendar event to remove.'

export const LINK_POLL_LIMIT_MS = 300_000
export const LINK_POLL_PAUSE_MS = 1_500
export const SHARED_PUSH_DELAY_MS = 450

export interface CalendarActionDeps {
  state: EmailState
  api: <T>(path: string, options?: ApiOptions) => Promise<T>
  // The token and renewal of one inbox, for a call on its behalf.
  inboxRequest(inboxId: string): Promise<Pick<ApiOptions, 'authToken' | 'renewAuth'>>
  persistInboxAccounts(): Promise<void>
  showStatus(message: string, tone?: StatusTone): void
  openExternalLink(url: string, options: { failureMessage?: string }): Promise<unknown>
  saveSharedCalendarSettings(token: string, settings: SharedCalendarSettingsRecord): Promise<ProductAccountSession>
  setCorvellaAccountState(session: ProductAccountSession | null, options: { locked?: boolean; required?: boolean }): Promise<unknown>
  now?: () => number
  sleep?: (ms: number) => Promise<void>
  setTimer?: (run: () => void, ms: number) => unknown
  clearTimer?: (handle: unknown) => void
  console?: Pick<Console, 'info' | 'warn'>
}

export interface InviteOptions {
  mailboxAccountId?: string | null
}

export interface CancelOptions extends InviteOptions {
  eventId?: string | null
  icalUid?: string | null
  removeFromCalendar?: boolean
}

export interface RsvpOutcome {
  rsvp_sent: boolean
  rsvp_error?: string
}

export interface CancelOutcome {
  success: true
  rsvp_sent: true
  calendar_removed: boolean
  calendar_error?: string
}

function textOf(error: unknown): string {
  if (error instanceof Error) return error.message
  return typeof error === 'string' ? error : String(error ?? '')
}

function trimmedOrNull(value: unknown): string | null {
  return typeof value === 'string' && value.trim() ? value.trim() : null
}

const CALENDAR_FIELDS = [
  'calendarSyncEnabled',
  'calendarTargetAccountId',
  'calendarTargetId',
  'googleCalendarTargetId',
  'graphCalendarTargetId',
  'icloudCalendarTargetId',
  'calendarTargetsByAccount',
  'calendarInviteSourceAccountIdsByDestination',
] as const

export function inboxListFingerprint(accounts: readonly InboxAccount[]): string {
  return accounts
    .map((account) => `${account.provider}:${account.userEmail.toLowerCase()}`)
    .sort()
    .join('|')
}

export function createCalendarActions(deps: CalendarActionDeps) {
  const { state } = deps
  const now = deps.now ?? (() => Date.now())
  const sleep = deps.sleep ?? ((ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)))
  const setTimer = deps.setTimer ?? ((run, ms) => setTimeout(run, ms))
  const clearTimer = deps.clearTimer ?? ((handle) => clearTimeout(handle as ReturnType<typeof setTimeout>))
  const out = deps.console ?? console

  const inbox = (id: string | null | undefined) => (id ? (state.accounts.find((account) => account.id === id) ?? null) : null)
  const calendarInboxes = () => state.accounts.filter((account) => supportsCalendar(account.provider))

  function localState(): CalendarLocalState {
    return {
      calendarSyncEnabled: state.calendarSyncEnabled,
      calendarTargetAccountId: state.calendarTargetAccountId,
      calendarTargetId: state.calendarTargetId,
      googleCalendarTargetId: state.googleCalendarTargetId,
      graphCalendarTargetId: state.graphCalendarTargetId,
      icloudCalendarTargetId: state.icloudCalendarTargetId,
      calendarTargetsByAccount: state.calendarTargetsByAccount,
      calendarInviteSourceAccountIdsByDestination: state.calendarInviteSourceAccountIdsByDestination,
    }
  }

  // A call on the calendar of one inbox, with that inbox's own token.
  async function asCalendarInbox<T>(inboxId: string | null | undefined, path: string, options: ApiOptions = {}): Promise<T> {
    const target = inbox(trimmedOrNull(inboxId))
    const route = target ? calendarRouteForProvider(target.provider) : null
    if (!target || !route) throw new Error(NO_CALENDAR_INBOX)
    const own = await deps.inboxRequest(target.id)
    return deps.api<T>(path.startsWith('/') && !path.startsWith('/calendar') ? path : `${route}${path}`, { ...options, ...own })
  }

  function postJson(body: unknown): ApiOptions {
    return { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) }
  }

  function getCalendarTargetIdForAccount(inboxId: string | null = state.activeAccountId): string | null {
    const target = inbox(inboxId)
    return resolveCalendarTargetId({ ...localState(), accountId: inboxId, provider: target?.provider ?? null })
  }

  function getConfiguredCalendarDestination(preferredId: string | null = state.activeAccountId): CalendarDestination<InboxAccount> {
    return resolveCalendarDestination({ ...localState(), accounts: calendarInboxes(), preferredAccountId: preferredId })
  }

  function isCalendarInviteSourceAllowed(sourceId: string | null | undefined, destinationId?: string | null): boolean {
    const source = trimmedOrNull(sourceId)
    if (!source) return false
    const destination = trimmedOrNull(destinationId) ?? getConfiguredCalendarDestination().accountId
    return isInviteSourceAllowed(state.calendarInviteSourceAccountIdsByDestination, source, destination)
  }

  async function loadCalendarTargets({ accountId }: { accountId?: string | null } = {}): Promise<ListedCalendar[]> {
    const id = trimmedOrNull(accountId) ?? getConfiguredCalendarDestination().accountId
    const target = inbox(id)
    if (!target || !supportsCalendar(target.provider)) return []
    const reply = await asCalendarInbox<{ calendars?: unknown }>(target.id, '/calendar/list')
    return Array.isArray(reply?.calendars) ? (reply.calendars as ListedCalendar[]) : []
  }

  async function linkGoogleCalendarForGmailAccount(inboxId: string): Promise<void> {
    const target = inbox(inboxId)
    if (!target || target.provider !== 'gmail') throw new Error(GOOGLE_ONLY)
    const started = await asCalendarInbox<{ success?: boolean; auth_url?: string; pending_token?: string }>(
      target.id,
      '/sidecar/auth/google-calendar/start',
      postJson({}),
    )
    if (!started?.success || !started.auth_url || !started.pending_token) throw new Error(LINK_START_FAILED)
    await deps.openExternalLink(started.auth_url, { failureMessage: LINK_BROWSER_FAILED })
    deps.showStatus(LINK_OPENED, 'info')
    const began = now()
    const path = `/sidecar/auth/poll/${encodeURIComponent(started.pending_token)}`
    for (;;) {
      if (now() - began > LINK_POLL_LIMIT_MS) throw new Error(LINK_TIMED_OUT)
      let reply: { pending?: boolean; calendar_connected?: boolean } | null
      try {
        reply = await asCalendarInbox(target.id, path)
      } catch (error) {
        const text = textOf(error)
        if (text.includes('404') || text.includes('Unknown pending')) {
          await sleep(LINK_POLL_PAUSE_MS)
          continue
        }
        throw error
      }
      if (reply?.calendar_connected) return
      if (reply?.pending) {
        await sleep(LINK_POLL_PAUSE_MS)
        continue
      }
      throw new Error(LINK_FAILED)
    }
  }

  // ---------------------------------------------------------------- answers

  // The invitation's own reading and the replies are needed only once one is answered.
  const invitations = () => import('../calendar/ics')

  async function sendInviteReply(icsText: string, answer: 'accepted' | 'declined', inboxId?: string | null): Promise<void> {
    const sender = inbox(trimmedOrNull(inboxId) ?? state.activeAccountId)
    if (!sender) {
      throw new Error(
        answer === 'accepted'
          ? 'Corvella could not find the mailbox that received this invite, so it could not send the acceptance reply.'
          : 'Corvella could not find the mailbox that received this invite, so it could not send the decline reply.',
      )
    }
    const { buildAcceptReply, buildDeclineReply } = await invitations()
    const reply: RsvpReply = answer === 'accepted' ? buildAcceptReply(icsText, sender.userEmail) : buildDeclineReply(icsText, sender.userEmail)
    const own = await deps.inboxRequest(sender.id)
    const sent = await deps.api(`${providerRoute(sender.provider)}/send`, {
      ...own,
      ...postJson({ to: reply.to, subject: reply.subject, body: reply.body, is_html: false, attachments: [reply.attachment] }),
      noTimeout: true,
    })
    checkReply(sent, 'The message could not be sent.')
  }

  // Where an invitation from this inbox goes, or why it cannot.
  function importTarget(sourceId: string | null) {
    if (!state.calendarSyncEnabled) return { error: SYNC_OFF } as const
    const destination = getConfiguredCalendarDestination()
    if (!isCalendarInviteSourceAllowed(sourceId, destination.accountId)) return { error: SOURCE_NOT_ENABLED } as const
    if (!destination.accountId || !destination.account) return { error: NO_DESTINATION } as const
    if (!destination.calendarId) return { error: NO_TARGET } as const
    if (!calendarRouteForProvider(destination.account.provider)) return { error: NO_ROUTE } as const
    return { accountId: destination.accountId, calendarId: destination.calendarId } as const
  }

  async function importInviteToTargetCalendar(
    icsText: string,
    { mailboxAccountId = null }: InviteOptions = {},
  ): Promise<CalendarImportReply & { event: { id: string }; rsvp_sent: boolean; rsvp_error?: string }> {
    const source = trimmedOrNull(mailboxAccountId) ?? state.activeAccountId
    const target = importTarget(source)
    if ('error' in target) throw new Error(target.error)
    const reply = await asCalendarInbox<CalendarImportReply>(target.accountId, '/calendar/import', postJson({ calendar_id: target.calendarId, ics_text: icsText }))
    const imported = (await invitations()).checkCalendarImportResult(reply)
    try {
      await sendInviteReply(icsText, 'accepted', source)
      return { ...imported, rsvp_sent: true }
    } catch (error) {
      return { ...imported, rsvp_sent: false, rsvp_error: textOf(error) }
    }
  }

  async function declineCalendarInvite(icsText: string, { mailboxAccountId = null }: InviteOptions = {}): Promise<{ success: boolean } & RsvpOutcome> {
    try {
      await sendInviteReply(icsText, 'declined', mailboxAccountId)
      return { success: true, rsvp_sent: true }
    } catch (error) {
      return { success: false, rsvp_sent: false, rsvp_error: textOf(error) }
    }
  }

  async function cancelInviteFromTargetCalendar(
    icsText: string,
    { mailboxAccountId = null, eventId = null, icalUid = null, removeFromCalendar = true }: CancelOptions = {},
  ): Promise<CancelOutcome> {
    const source = trimmedOrNull(mailboxAccountId) ?? state.activeAccountId
    let removed = false
    let calendarError: string | undefined
    if (removeFromCalendar !== false) {
      const target = importTarget(source)
      const event = trimmedOrNull(eventId)
      const uid = trimmedOrNull(icalUid) ?? ((await invitations()).inviteUid(icsText) || null)
      if ('error' in target) calendarError = target.error
      else if (!event && !uid) calendarError = REMOVAL_NOT_NAMED
      else {
        try {
          const body: Record<string, string> = { calendar_id: target.calendarId }
          if (event) body.event_id = event
          if (uid) body.ical_uid = uid
          const reply = await asCalendarInbox<{ success?: boolean; calendar_removed?: boolean }>(target.accountId, '/calendar/cancel', postJson(body))
          // The back end says whether the calendar held it; an event already gone is not an error.
          removed = reply?.success !== false && reply?.calendar_removed === true
        } catch (error) {
          calendarError = textOf(error)
        }
      }
    }
    await sendInviteReply(icsText, 'declined', source)
    const outcome: CancelOutcome = { success: true, rsvp_sent: true, calendar_removed: removed }
    if (calendarError) outcome.calendar_error = calendarError
    return outcome
  }

  // ---------------------------------------------------------------- settings

  function persist(): Promise<void> {
    const saving = deps.persistInboxAccounts()
    schedulePush()
    return saving
  }

  async function setCalendarSyncEnabled(enabled: boolean): Promise<void> {
    state.calendarSyncEnabled = enabled === true
    return persist()
  }

  function requireCalendarInbox(id: string | null | undefined): InboxAccount {
    const target = inbox(trimmedOrNull(id))
    if (!target || !supportsCalendar(target.provider)) throw new Error(NOT_A_DESTINATION)
    return target
  }

  async function setCalendarDestinationAccountId(id: string | null): Promise<void> {
    state.calendarTargetAccountId = trimmedOrNull(id) === null ? null : requireCalendarInbox(id).id
    state.calendarTargetId = null
    return persist()
  }

  function setFamilyId(provider: string | null | undefined, id: string | null): void {
    if (provider === 'gmail') state.googleCalendarTargetId = id
    else if (provider === 'outlook_graph') state.graphCalendarTargetId = id
    else if (provider === 'apple_mail' || provider === 'icloud') state.icloudCalendarTargetId = id
  }

  async function setCalendarTargetId(id: string | null): Promise<void> {
    const calendar = trimmedOrNull(id)
    state.calendarTargetId = calendar
    const destination = inbox(state.calendarTargetAccountId) ?? getConfiguredCalendarDestination().account
    if (destination) {
      state.calendarTargetsByAccount = setCalendarTargetForAccount(state.calendarTargetsByAccount, destination.id, calendar)
      setFamilyId(destination.provider, calendar)
    }
    return persist()
  }

  function familySetter(provider: 'gmail' | 'outlook_graph' | 'icloud') {
    return async (id: string | null): Promise<void> => {
      const calendar = trimmedOrNull(id)
      setFamilyId(provider, calendar)
      const active = state.activeAccountId
      if (active) {
        state.calendarTargetsByAccount = setCalendarTargetForAccount(state.calendarTargetsByAccount, active, calendar)
        if (!state.calendarTargetAccountId) {
          state.calendarTargetAccountId = active
          state.calendarTargetId = calendar
        }
      }
      return persist()
    }
  }

  async function disconnectCalendarAccount(inboxId: string): Promise<void> {
    const target = requireCalendarInbox(inboxId)
    const targets = { ...state.calendarTargetsByAccount }
    delete targets[target.id]
    state.calendarTargetsByAccount = targets
    if (state.calendarTargetAccountId === target.id) {
      const next = calendarInboxes().find((each) => each.id !== target.id && Object.hasOwn(targets, each.id)) ?? null
      state.calendarTargetAccountId = next?.id ?? null
      state.calendarTargetId = next ? targets[next.id]! : null
    }
    state.googleCalendarTargetId = null
    state.graphCalendarTargetId = null
    state.icloudCalendarTargetId = null
    const sources = { ...state.calendarInviteSourceAccountIdsByDestination }
    delete sources[target.id]
    state.calendarInviteSourceAccountIdsByDestination = sources
    const destination = inbox(state.calendarTargetAccountId)
    if (destination) {
      // The family ids were cleared just above, so the map entry is what remains.
      state.calendarTargetId = resolveCalendarTargetId({ ...localState(), accountId: destination.id, provider: destination.provider, calendarTargetId: null })
    }
    return persist()
  }

  async function toggleCalendarInviteMailboxForDestination(destinationId: string, sourceId: string): Promise<void> {
    const destination = inbox(trimmedOrNull(destinationId))
    const source = inbox(trimmedOrNull(sourceId))
    if (!destination || !source || !supportsCalendar(destination.provider)) return
    state.calendarInviteSourceAccountIdsByDestination = toggleInviteSource(
      state.calendarInviteSourceAccountIdsByDestination,
      destination.id,
      source.id,
      state.accounts.map((account) => account.id),
    )
    return persist()
  }

  // After the product account signs in: a destination with a calendar, when none is set.
  async function autoConnectCalendarDestination({ preferredAccountId = null, onlyIfUnset = true }: { preferredAccountId?: string | null; onlyIfUnset?: boolean } = {}): Promise<boolean> {
    const configured = getConfiguredCalendarDestination(preferredAccountId)
    if (onlyIfUnset && state.calendarTargetAccountId && configured.calendarId) return false
    const ids = orderCalendarCandidates(calendarInboxes(), { preferredAccountId, configuredAccountId: state.calendarTargetAccountId })
    for (const id of ids) {
      const candidate = calendarInboxes().find((each) => each.id === id)
      if (!candidate) continue
      let calendarId = getCalendarTargetIdForAccount(candidate.id)
      if (!calendarId) {
        try {
          calendarId = pickPrimaryCalendar(await loadCalendarTargets({ accountId: candidate.id }))?.id ?? null
        } catch (error) {
          out.info('[Corvella] Calendar auto-connect skipped for account', { accountId: candidate.id, provider: candidate.provider, message: textOf(error) })
          continue
        }
      }
      if (!calendarId) continue
      if (!state.calendarSyncEnabled) state.calendarSyncEnabled = true
      if (state.calendarTargetAccountId !== candidate.id) state.calendarTargetAccountId = candidate.id
      await setCalendarTargetId(calendarId)
      return true
    }
    return false
  }

  // ---------------------------------------------------------------- shared settings

  let sharedToken: string | null = null
  let sharedSettings: SharedCalendarSettingsRecord | null = null
  let sharedFingerprint = ''
  let inboxFingerprint = ''
  let pushTimer: unknown = null
  let pushChain: Promise<void> = Promise.resolve()

  function cancelPush(): void {
    if (pushTimer !== null) clearTimer(pushTimer)
    pushTimer = null
  }

  function schedulePush(): void {
    const token = state.corvellaAccount?.token ?? null
    if (!token || token !== sharedToken) return
    cancelPush()
    pushTimer = setTimer(() => {
      pushTimer = null
      pushChain = pushChain.then(() => push(token)).catch(() => {})
    }, SHARED_PUSH_DELAY_MS)
  }

  async function push(token: string): Promise<void> {
    if ((state.corvellaAccount?.token ?? null) !== token || sharedToken !== token) return
    const local = sharedCalendarSettingsFromLocal(localState(), state.accounts, sharedSettings)
    if (sharedFingerprint && sharedCalendarSettingsFingerprint(local) === sharedFingerprint) return
    try {
      const session = await deps.saveSharedCalendarSettings(token, local)
      const returned = sharedCalendarSettingsFromOnboarding(session.account?.onboarding)
      sharedSettings = returned
      sharedFingerprint = sharedCalendarSettingsFingerprint(returned)
      inboxFingerprint = inboxListFingerprint(state.accounts)
      if ((state.corvellaAccount?.token ?? null) === token) await deps.setCorvellaAccountState(session, { locked: false, required: false })
    } catch (error) {
      out.warn('[Corvella] Shared calendar sync push failed:', textOf(error))
    }
  }

  // Runs when the account token, its onboarding record or the inbox list changes.
  async function pullSharedCalendarSettings(): Promise<void> {
    const session = state.corvellaAccount
    const token = session?.token ?? null
    if (!token) {
      sharedToken = null
      sharedSettings = null
      sharedFingerprint = ''
      inboxFingerprint = ''
      cancelPush()
      return
    }
    const record = sharedCalendarSettingsFromOnboarding(session?.account?.onboarding)
    sharedToken = token
    sharedSettings = record
    const fingerprint = sharedCalendarSettingsFingerprint(record)
    const inboxes = inboxListFingerprint(state.accounts)
    if (fingerprint === sharedFingerprint && inboxes === inboxFingerprint) return
    sharedFingerprint = fingerprint
    inboxFingerprint = inboxes
    if (!hasSharedCalendarSettings(record)) return
    const applied = applySharedCalendarSettings(localState(), state.accounts, record)
    const ids = state.accounts.map((account) => account.id)
    for (const field of CALENDAR_FIELDS) (state as unknown as Record<string, unknown>)[field] = applied[field]
    state.calendarTargetsByAccount = normalizeCalendarTargetMap(applied.calendarTargetsByAccount, ids)
    state.calendarInviteSourceAccountIdsByDestination = normalizeInviteSourceMap(applied.calendarInviteSourceAccountIdsByDestination, {
      mailboxAccountIds: ids,
      calendarDestinationAccountIds: calendarInboxes().map((account) => account.id),
    })
    await deps.persistInboxAccounts().catch(() => {})
  }

  function calendarFieldsSnapshot(): string {
    return JSON.stringify([CALENDAR_FIELDS.map((field) => state[field]), inboxListFingerprint(state.accounts), state.corvellaAccount?.token ?? null])
  }

  return {
    getCalendarTargetIdForAccount,
    getConfiguredCalendarDestination,
    loadCalendarTargets,
    linkGoogleCalendarForGmailAccount,
    importInviteToTargetCalendar,
    declineCalendarInvite,
    cancelInviteFromTargetCalendar,
    isCalendarInviteSourceAllowed,
    toggleCalendarInviteMailboxForDestination,
    setCalendarSyncEnabled,
    setCalendarDestinationAccountId,
    setCalendarTargetId,
    disconnectCalendarAccount,
    setGoogleCalendarTargetId: familySetter('gmail'),
    setGraphCalendarTargetId: familySetter('outlook_graph'),
    setIcloudCalendarTargetId: familySetter('icloud'),
    autoConnectCalendarDestination,
    pullSharedCalendarSettings,
    scheduleSharedCalendarPush: schedulePush,
    calendarFieldsSnapshot,
    flushSharedCalendarPush: () => pushChain,
  }
}

export type CalendarActions = ReturnType<typeof createCalendarActions>
