import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ref } from 'vue'
import { POLL_LIMIT_MS, POLL_PERIOD_MS, createOAuthSignInPoller, type PollReply } from './oauthPoller'
import type { ApiRequest } from './mailAutoconfig'
import { extractErrorText } from './statusToast'

const PENDING = 'pending-token-of-the-back-end'
const DONE: PollReply = { authenticated: true, token: 'mail-token', user_email: 'me@gmail.com', provider: 'gmail', session_id: 's-1', mailbox: null }

interface Setup {
  provider?: 'gmail' | 'outlook'
  addInbox?: boolean
  login?: () => Promise<unknown>
  // Answers the n-th poll (from 0).
  poll?: (n: number) => Promise<unknown>
  handleLoginSuccess?: () => Promise<void>
  open?: () => Promise<void>
}

function setup({ provider = 'gmail', addInbox = false, login, poll = () => Promise.resolve({ authenticated: false }), handleLoginSuccess, open }: Setup = {}) {
  const said: string[] = []
  const logged: unknown[][] = []
  const polls: string[] = []
  const forgotten: string[] = []
  let logins = 0
  const api = vi.fn((path: string, init?: RequestInit) => {
    if (path === '/sidecar/auth/login') {
      logins += 1
      // The first sign-in's token is PENDING, later ones are numbered.
      const token = logins === 1 ? PENDING : `${PENDING}-${logins}`
      return login ? login() : Promise.resolve({ success: true, auth_url: 'https://accounts.example.test/auth?state=s', pending_token: token })
    }
    if (init?.method === 'DELETE') {
      forgotten.push(path)
      return Promise.resolve({ success: true })
    }
    polls.push(path)
    return poll(polls.length - 1)
  })
  const store = { handleLoginSuccess: vi.fn(handleLoginSuccess ?? (() => Promise.resolve())) }
  const busy = ref(false)
  const connected = vi.fn()
  const failed = vi.fn()
  const record = (kind: string) => (...args: unknown[]) => {
    said.push([kind, ...args].filter((part) => part !== undefined && part !== null).join(' | '))
  }
  const openLink = vi.fn(open ?? (() => Promise.resolve()))
  const poller = createOAuthSignInPoller({
    apiRequest: api as unknown as ApiRequest,
    busy,
    store,
    isAddInboxMode: () => addInbox,
    showStatus: record('status'),
    announceToScreenReader: record('say'),
    playErrorSound: record('error sound'),
    playSuccessSound: record('success sound'),
    extractErrorText,
    onConnected: connected,
    oauthProvider: () => provider,
    onFailure: failed,
    openExternalLink: openLink,
    console: { info: (...args: unknown[]) => logged.push(args), error: (...args: unknown[]) => logged.push(args) },
  })
  return { poller, api, store, busy, said, logged, polls, forgotten, openLink, connected, failed, logins: () => logins }
}

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

describe('starting a sign-in', () => {
  it('asks the back end, opens the address, polls, and never logs the pending token', async () => {
    const s = setup()
    await s.poller.initiateOAuth()
    expect(s.api).toHaveBeenCalledWith('/sidecar/auth/login', { method: 'POST', body: JSON.stringify({ provider: 'gmail' }) })
    expect(s.said).toEqual([
      'say | Opening Google sign-in. Please wait.',
      'status | Opening Google sign-in in your browser... | info',
      'say | Opening Google sign-in in your browser. Complete sign-in there, then return to this app.',
      'status | Google sign-in opened in your browser — complete it there | info',
    ])
    expect(s.polls).toEqual([`/sidecar/auth/poll/${PENDING}`])
    expect(s.busy.value).toBe(false)
    expect(JSON.stringify(s.logged)).not.toContain(PENDING)
  })

  it('a press while the browser sign-in waits starts a new one and ends the old one', async () => {
    const s = setup()
    await s.poller.initiateOAuth()
    await s.poller.initiateOAuth()
    expect(s.logins()).toBe(2)
    expect(s.openLink).toHaveBeenCalledTimes(2)
    expect(s.forgotten).toEqual([`/sidecar/auth/poll/${PENDING}`])
    await vi.advanceTimersByTimeAsync(POLL_PERIOD_MS * 2)
    // Only the new sign-in is polled from now on.
    expect(s.polls.slice(1).every((path) => path === `/sidecar/auth/poll/${PENDING}-2`)).toBe(true)
    expect(s.polls.length).toBeGreaterThan(2)
  })

  it('given up while "Connecting...", it opens no browser, polls nothing and drops the back end\'s sign-in', async () => {
    let answer: (reply: unknown) => void = () => undefined
    const s = setup({ login: () => new Promise((resolve) => (answer = resolve)) })
    const started = s.poller.initiateOAuth()
    expect(s.busy.value).toBe(true)
    s.poller.cancel()
    expect(s.busy.value).toBe(false)
    answer({ success: true, auth_url: 'https://accounts.example.test/auth?state=s', pending_token: PENDING })
    await started
    await vi.advanceTimersByTimeAsync(POLL_PERIOD_MS * 3)
    expect(s.openLink).not.toHaveBeenCalled()
    expect(s.polls).toEqual([])
    expect(s.forgotten).toEqual([`/sidecar/auth/poll/${PENDING}`])
    expect(s.said).toEqual(['say | Opening Google sign-in. Please wait.'])
  })

  it('given up while waiting in the browser, polling stops and a late success is dropped', async () => {
    let answer: (reply: unknown) => void = () => undefined
    const s = setup({ poll: () => new Promise((resolve) => (answer = resolve)) })
    await s.poller.initiateOAuth()
    s.poller.cancel()
    answer(DONE)
    await vi.advanceTimersByTimeAsync(POLL_PERIOD_MS * 3)
    expect(s.polls).toHaveLength(1)
    expect(s.forgotten).toEqual([`/sidecar/auth/poll/${PENDING}`])
    expect(s.store.handleLoginSuccess).not.toHaveBeenCalled()
  })

  it.each([
    ['a reply without a pending token', () => Promise.resolve({ success: true, auth_url: 'https://a.test/' }), ['status | Could not start Microsoft sign-in. Please try again. | error', 'error sound', 'say | Microsoft sign-in failed. Please try again. | assertive']],
    ['a refused start', () => Promise.reject(new Error('HTTP 503: {"detail":"Microsoft sign-in is not set up in this build of Corvella. Sign in with an app password under Other instead."}')), ['status | Microsoft sign-in is not set up in this build of Corvella. Sign in with an app password under Other instead. | error', 'error sound', 'say | Microsoft sign-in is not set up in this build of Corvella. Sign in with an app password under Other instead. | assertive']],
  ])('%s: an error, and the button works again', async (_label, login, tail) => {
    const s = setup({ provider: 'outlook', login })
    await s.poller.initiateOAuth()
    expect(s.said.slice(1)).toEqual(tail)
    expect(s.failed).toHaveBeenCalledTimes(1)
    expect(s.busy.value).toBe(false)
    await s.poller.initiateOAuth()
    expect(s.logins()).toBe(2)
  })

  it('a browser that cannot be opened stops the polling', async () => {
    const s = setup({ open: () => Promise.reject(new Error('Could not open the sign-in page in your desktop browser.')) })
    await s.poller.initiateOAuth()
    expect(s.said.slice(-3)).toEqual([
      'status | Could not open the sign-in page in your desktop browser. | error',
      'error sound',
      'say | Could not open the sign-in page in your desktop browser. | assertive',
    ])
    await vi.advanceTimersByTimeAsync(POLL_PERIOD_MS * 3)
    expect(s.polls).toHaveLength(1)
  })
})

describe('polling', () => {
  it('gives up after five minutes and can start again', async () => {
    const s = setup()
    await s.poller.initiateOAuth()
    await vi.advanceTimersByTimeAsync(POLL_LIMIT_MS)
    expect(s.said.at(-1)).toBe('status | Google sign-in opened in your browser — complete it there | info')
    await vi.advanceTimersByTimeAsync(POLL_PERIOD_MS)
    expect(s.said.slice(-3)).toEqual(['status | Sign-in timed out. Please try again. | error', 'error sound', 'say | Sign-in timed out. Please try again. | assertive'])
    const polled = s.polls.length
    await vi.advanceTimersByTimeAsync(POLL_PERIOD_MS * 4)
    expect(s.polls).toHaveLength(polled)
    await s.poller.initiateOAuth()
    expect(s.logins()).toBe(2)
  })

  it('gives up on time with a poll still in flight, and its late answer is dropped', async () => {
    let answer: (reply: unknown) => void = () => undefined
    const s = setup({ poll: (n) => (n === 0 ? Promise.resolve({ authenticated: false }) : new Promise((resolve) => (answer = resolve))) })
    await s.poller.initiateOAuth()
    await vi.advanceTimersByTimeAsync(POLL_LIMIT_MS + POLL_PERIOD_MS)
    expect(s.polls).toHaveLength(2)
    expect(s.said.at(-1)).toBe('say | Sign-in timed out. Please try again. | assertive')
    answer(DONE)
    await vi.advanceTimersByTimeAsync(0)
    expect(s.store.handleLoginSuccess).not.toHaveBeenCalled()
  })

  it('a poll that takes 5 s starts no other meanwhile', async () => {
    const s = setup({ poll: (n) => (n === 0 ? new Promise((resolve) => setTimeout(() => resolve({ authenticated: false }), 5_000)) : Promise.resolve({ authenticated: false })) })
    await s.poller.initiateOAuth()
    await vi.advanceTimersByTimeAsync(4_999)
    expect(s.polls).toHaveLength(1)
    // The answer comes at 5 s; the tick at 6 s polls again.
    await vi.advanceTimersByTimeAsync(1_001)
    expect(s.polls).toHaveLength(2)
  })

  it.each([
    ['gmail', 'HTTP 404: {"detail":"Unknown or expired sign-in"}', 'Sign-in session expired. Please try again.'],
    // The reason the back end gives is the one the browser page sends the user back to read.
    ['gmail', 'HTTP 401: {"detail":"The mail server refused the sign-in. See https://help.example.test/imap"}', 'Google sign-in failed. The mail server refused the sign-in. See https://help.example.test/imap | https://help.example.test/imap'],
    ['outlook', 'HTTP 401: {"detail":"Microsoft sign-in was cancelled or refused. Try again."}', 'Microsoft sign-in failed. Microsoft sign-in was cancelled or refused. Try again.'],
    ['gmail', 'HTTP 401: refused', 'Google sign-in failed. Please try again.'],
  ] as const)('%s, %s: stops with its text', async (provider, failure, text) => {
    const s = setup({ provider, poll: () => Promise.reject(new Error(failure)) })
    await s.poller.initiateOAuth()
    const [shown, link] = text.split(' | ')
    expect(s.said.slice(-3)).toEqual([[`status | ${shown} | error`, link].filter(Boolean).join(' | '), 'error sound', `say | ${shown} | assertive`])
    expect(s.failed).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(POLL_PERIOD_MS * 3)
    expect(s.polls).toHaveLength(1)
  })

  it.each([
    'HTTP 500: {"detail":"upstream answered 404 for /token"}',
    'HTTP 502: proxy error 401',
    'Sidecar request timed out after 45000ms (/sidecar/auth/poll/404)',
  ])('%s: a passing failure, polled again', async (failure) => {
    const s = setup({ poll: (n) => (n === 0 ? Promise.reject(new Error(failure)) : Promise.resolve(DONE)) })
    await s.poller.initiateOAuth()
    await vi.advanceTimersByTimeAsync(POLL_PERIOD_MS)
    expect(s.failed).not.toHaveBeenCalled()
    expect(s.store.handleLoginSuccess).toHaveBeenCalledTimes(1)
  })
})

describe('completing', () => {
  it.each([
    [false, undefined, 'background'],
    [true, false, 'blocking'],
  ] as const)('add-inbox %s: the inbox opens, once, and the success is said', async (addInbox, prompt, sync) => {
    const s = setup({ addInbox, poll: () => Promise.resolve(DONE) })
    await s.poller.initiateOAuth()
    await vi.advanceTimersByTimeAsync(POLL_PERIOD_MS * 3)
    expect(s.store.handleLoginSuccess).toHaveBeenCalledTimes(1)
    expect(s.store.handleLoginSuccess).toHaveBeenCalledWith('mail-token', 'me@gmail.com', 'gmail', 's-1', null, 'inbox', undefined, {
      promptCorvellaAccountOnboarding: prompt ?? true,
      connectedAccountSync: sync,
    })
    expect(s.connected).toHaveBeenCalledTimes(addInbox ? 1 : 0)
    expect(s.said.slice(-3)).toEqual(['status | Signed in as me@gmail.com | success', 'success sound', 'say | Successfully signed in as me@gmail.com'])
  })

  it('an inbox that fails to open after the sign-in is said, as an error', async () => {
    const s = setup({ poll: () => Promise.resolve(DONE), handleLoginSuccess: () => Promise.reject(new Error('No active mail session. Sign in again.')) })
    await s.poller.initiateOAuth()
    await vi.advanceTimersByTimeAsync(0)
    expect(s.said.slice(-3)).toEqual([
      'status | No active mail session. Sign in again. | error',
      'error sound',
      'say | No active mail session. Sign in again. | assertive',
    ])
    expect(s.busy.value).toBe(false)
    await s.poller.initiateOAuth()
    expect(s.logins()).toBe(2)
  })
})
