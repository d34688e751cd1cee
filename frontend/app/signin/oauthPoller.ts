// Google and Microsoft sign-in: the back end hands out an authorisation address
// and a pending token, the system browser opens the address, and the back end is
// asked every 1.5 s whether the sign-in has completed, for at most five minutes.
import type { Ref } from 'vue'
import type { AccountSync } from '~/mail/sessions'
import type { MailboxSnapshot } from '~/mail/records'
import { openExternalLink as platformOpenExternalLink, type ExternalLinkOptions } from '~/platform/externalLink'
import type { ApiRequest } from './mailAutoconfig'
import { jsonDetail, statusOfErrorText } from './mailAutoconfig'
import { oauthProviderWord } from './providerCatalog'
import type { ExtractedError, StatusTone } from './statusToast'

export const POLL_PERIOD_MS = 1_500
export const POLL_LIMIT_MS = 300_000
export const START_LIMIT_MS = 90_000

export const BROWSER_OPEN_FAILED = 'Could not open the sign-in page in your desktop browser.'

export interface LoginStartReply {
  success?: boolean
  auth_url?: string
  pending_token?: string
}

export interface PollReply {
  authenticated?: boolean
  token?: string
  user_email?: string
  provider?: string
  session_id?: string
  mailbox?: MailboxSnapshot | null
}

export interface LoginSuccessStore {
  handleLoginSuccess(
    token: string,
    email: string,
    provider: string,
    sessionId: string,
    mailbox: MailboxSnapshot | null,
    folder?: string,
    pageSize?: number,
    options?: { connectedAccountSync?: AccountSync; promptCorvellaAccountOnboarding?: boolean },
  ): Promise<void>
}

export interface OAuthPollerOptions {
  apiRequest: ApiRequest
  busy: Ref<boolean>
  store: LoginSuccessStore
  isAddInboxMode: () => boolean
  promptCorvellaAccountOnboarding?: () => boolean | undefined
  showStatus: (text: string, tone: StatusTone, helpLink?: string | null) => void
  announceToScreenReader: (text: string, politeness?: 'polite' | 'assertive') => void
  playErrorSound: () => void
  playSuccessSound: () => void
  extractErrorText: (error: unknown) => ExtractedError
  onConnected: () => void
  // Read at each use: the wizard's selection can change between sign-ins.
  oauthProvider: () => 'gmail' | 'outlook'
  afterAuthenticated?: (reply: PollReply) => Promise<void> | void
  onFailure?: () => void
  openExternalLink?: (url: string, options?: ExternalLinkOptions) => Promise<void>
  now?: () => number
  console?: Pick<Console, 'info' | 'error'>
}

export function createOAuthSignInPoller(options: OAuthPollerOptions) {
  const now = options.now ?? (() => Date.now())
  const log = options.console ?? console
  const openLink = options.openExternalLink ?? platformOpenExternalLink

  let timer: ReturnType<typeof setInterval> | null = null
  let pollingSince = 0
  let started = false
  // Bumped by every start and stop, so an answer of an earlier round is dropped.
  let round = 0
  let inFlightRound: number | null = null
  // Bumped by every sign-in started and every one given up, so a start request that
  // answers after its sign-in was given up opens no browser and polls nothing.
  let signIn = 0
  // The pending token of the sign-in waiting in the browser, until it ends.
  let pending: string | null = null

  const word = () => oauthProviderWord(options.oauthProvider())

  function stopPolling(): void {
    if (timer !== null) clearInterval(timer)
    timer = null
    round += 1
    inFlightRound = null
  }

  function endSignIn(): void {
    stopPolling()
    started = false
    pending = null
    options.busy.value = false
  }

  // Tells the back end to drop a sign-in, so a browser that finishes it later adds no inbox.
  function forgetOnBackEnd(pendingToken: string): void {
    options
      .apiRequest(`/sidecar/auth/poll/${encodeURIComponent(pendingToken)}`, { method: 'DELETE' })
      .catch(() => undefined)
  }

  // The wizard was closed, or a new sign-in replaces this one: all of it ends, quietly.
  function cancel(): void {
    const waiting = pending
    signIn += 1
    endSignIn()
    if (waiting) forgetOnBackEnd(waiting)
  }

  function reportError(text: string, helpLink: string | null = null): void {
    options.showStatus(text, 'error', helpLink)
    options.playErrorSound()
    options.announceToScreenReader(text, 'assertive')
  }

  function reportFailure(error: unknown): void {
    const { text, helpLink } = options.extractErrorText(error)
    reportError(text, helpLink)
  }

  function fail(text: string, helpLink: string | null = null): void {
    endSignIn()
    options.onFailure?.()
    reportError(text, helpLink)
  }

  async function completeSignIn(reply: PollReply): Promise<void> {
    const addMode = options.isAddInboxMode()
    const prompt = options.promptCorvellaAccountOnboarding?.() ?? !addMode
    try {
      await options.store.handleLoginSuccess(
        reply.token ?? '',
        reply.user_email ?? '',
        reply.provider ?? options.oauthProvider(),
        reply.session_id ?? '',
        reply.mailbox ?? null,
        'inbox',
        undefined,
        { promptCorvellaAccountOnboarding: prompt, connectedAccountSync: addMode ? 'blocking' : 'background' },
      )
    } catch (error) {
      // The inbox did not open: saying nothing would leave the user waiting.
      options.onFailure?.()
      reportFailure(error)
      return
    }
    if (options.afterAuthenticated) {
      try {
        await options.afterAuthenticated(reply)
      } catch (error) {
        reportFailure(error)
      }
    }
    if (addMode) options.onConnected()
    const address = reply.user_email ?? ''
    options.showStatus(`Signed in as ${address}`, 'success')
    options.playSuccessSound()
    options.announceToScreenReader(`Successfully signed in as ${address}`)
  }

  async function poll(pendingToken: string, ofRound: number): Promise<void> {
    if (ofRound !== round) return
    if (now() - pollingSince > POLL_LIMIT_MS) {
      fail('Sign-in timed out. Please try again.')
      return
    }
    if (inFlightRound === ofRound) return
    inFlightRound = ofRound
    let reply: PollReply
    try {
      reply = await options.apiRequest<PollReply>(`/sidecar/auth/poll/${encodeURIComponent(pendingToken)}`)
    } catch (error) {
      if (ofRound !== round) return
      inFlightRound = null
      // Sorted by the reply's status only: a body may mention any number.
      const message = error instanceof Error ? error.message : String(error)
      const status = statusOfErrorText(message)
      if (status === 401) {
        // The browser page sends the user back here to read why.
        const reason = jsonDetail(message.replace(/^HTTP\s+\d+:\s*/, ''))
        const { helpLink } = options.extractErrorText(error)
        fail(reason ? `${word()} sign-in failed. ${reason}` : `${word()} sign-in failed. Please try again.`, reason ? helpLink : null)
      } else if (status === 404) fail('Sign-in session expired. Please try again.')
      return
    }
    if (ofRound !== round) return
    inFlightRound = null
    if (reply?.authenticated !== true) return
    endSignIn()
    await completeSignIn(reply)
  }

  function startPolling(pendingToken: string): void {
    stopPolling()
    pollingSince = now()
    const ofRound = round
    timer = setInterval(() => void poll(pendingToken, ofRound), POLL_PERIOD_MS)
    void poll(pendingToken, ofRound)
  }

  function startRequest(provider: string): Promise<LoginStartReply> {
    let limit: ReturnType<typeof setTimeout> | null = null
    const timedOut = new Promise<never>((_, reject) => {
      limit = setTimeout(() => reject(new Error(`${word()} sign-in start timed out`)), START_LIMIT_MS)
    })
    const request = options.apiRequest<LoginStartReply>('/sidecar/auth/login', {
      method: 'POST',
      body: JSON.stringify({ provider }),
    })
    return Promise.race([request, timedOut]).finally(() => {
      if (limit !== null) clearTimeout(limit)
    })
  }

  async function initiateOAuth(): Promise<void> {
    if (options.busy.value) return
    // A sign-in left waiting in the browser gives way to the new one.
    if (started) cancel()
    const ofSignIn = ++signIn
    started = true
    options.busy.value = true
    const provider = options.oauthProvider()
    options.announceToScreenReader(`Opening ${word()} sign-in. Please wait.`)
    log.info('[Corvella][oauth] Starting desktop OAuth request', { provider })
    const startedAt = now()

    let reply: LoginStartReply
    try {
      reply = await startRequest(provider)
    } catch (error) {
      if (ofSignIn !== signIn) return
      log.error('[Corvella][oauth] Desktop OAuth request failed before browser open', error)
      endSignIn()
      options.onFailure?.()
      reportFailure(error)
      return
    }

    if (ofSignIn !== signIn) {
      if (reply?.pending_token) forgetOnBackEnd(reply.pending_token)
      return
    }
    if (!reply?.success || !reply.auth_url || !reply.pending_token) {
      endSignIn()
      options.showStatus(`Could not start ${word()} sign-in. Please try again.`, 'error')
      options.onFailure?.()
      options.playErrorSound()
      options.announceToScreenReader(`${word()} sign-in failed. Please try again.`, 'assertive')
      return
    }

    // Never the pending token: it is the key to the session being made.
    log.info('[Corvella][oauth] Sidecar returned desktop OAuth payload', {
      provider,
      hasAuthUrl: Boolean(reply.auth_url),
      elapsedMs: now() - startedAt,
    })
    pending = reply.pending_token
    startPolling(reply.pending_token)
    const ofRound = round
    options.busy.value = false
    options.showStatus(`Opening ${word()} sign-in in your browser...`, 'info')
    options.announceToScreenReader(`Opening ${word()} sign-in in your browser. Complete sign-in there, then return to this app.`)
    try {
      await openLink(reply.auth_url, { failureMessage: BROWSER_OPEN_FAILED })
    } catch (error) {
      if (ofRound !== round) return
      log.error('[Corvella][oauth] Failed to open desktop browser for OAuth', error)
      endSignIn()
      options.onFailure?.()
      reportFailure(error)
      return
    }
    // A sign-in that has already ended keeps its own words.
    if (ofRound !== round) return
    log.info('[Corvella][oauth] Desktop browser open request completed', { provider })
    options.showStatus(`${word()} sign-in opened in your browser — complete it there`, 'info')
  }

  return {
    initiateOAuth,
    stopPolling,
    cancel,
    isStarted: () => started,
  }
}

export type OAuthSignInPoller = ReturnType<typeof createOAuthSignInPoller>
