// The feature-request board of the Support tab: the back end's feature
// endpoints, called with the web view's own fetch and a bearer of their own, and
// the board's view logic (paging, voting, adding an idea, its refresh timer).
import { reactive } from 'vue'
import type { Politeness } from '~/accessibility/announcer'

export const FEATURES_PATH = '/client-sync/support/features'
export const REFRESH_MS = 30_000
export const FIRST_SHOWN = 5
export const SHOW_MORE_STEP = 10
export const TITLE_MIN = 4
export const TITLE_MAX = 140
export const DETAILS_MAX = 600

export const NO_TOKEN_TEXT = 'Sign in to Corvella to sync feature requests across devices.'

export interface FeatureRequest {
  id: string
  title: string
  description: string
  voteCount: number
  viewerHasVoted: boolean
}

type FetchLike = (url: string, init: RequestInit) => Promise<Pick<Response, 'ok' | 'status' | 'text'>>

export interface FeatureClientDeps {
  fetch: FetchLike
  baseUrl(): string
  productToken(): string | null | undefined
  mailToken(): string | null | undefined
}

function featureOf(value: unknown): FeatureRequest | null {
  if (typeof value !== 'object' || value === null) return null
  const f = value as Record<string, unknown>
  const count = Number(f.voteCount)
  return {
    id: String(f.id ?? ''),
    title: typeof f.title === 'string' ? f.title : '',
    description: typeof f.description === 'string' ? f.description : '',
    voteCount: Number.isFinite(count) ? count : 0,
    viewerHasVoted: f.viewerHasVoted === true,
  }
}

// The reply's detail when it is JSON with one, else its text, else the status.
export function failureText(status: number, body: string): string {
  try {
    const parsed: unknown = JSON.parse(body)
    const detail = (parsed as { detail?: unknown } | null)?.detail
    if (typeof detail === 'string' && detail.trim()) return detail.trim()
    // A field the service refused comes as a list of messages: those, not the reply's JSON.
    const messages = Array.isArray(detail) ? detail.map((item) => (item as { msg?: unknown } | null)?.msg) : []
    if (messages.length > 0 && messages.every((msg) => typeof msg === 'string' && msg.trim())) {
      return messages.map((msg) => (msg as string).trim()).join(' ')
    }
  } catch {
    // Not JSON: the text itself says what went wrong.
  }
  return body.trim() ? body : `HTTP ${status}`
}

export function createFeatureRequestClient(deps: FeatureClientDeps) {
  // The product account holds the board; an inbox's token is sent only without one,
  // and the back end then says that a Corvella account is needed.
  function bearer(): string {
    const token = deps.productToken()?.trim() || deps.mailToken()?.trim()
    if (!token) throw new Error(NO_TOKEN_TEXT)
    return token
  }

  async function call(path: string, init: { method: 'GET' | 'POST'; body?: unknown }): Promise<Record<string, unknown>> {
    const reply = await deps.fetch(`${deps.baseUrl()}${path}`, {
      method: init.method,
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${bearer()}` },
      ...(init.body === undefined ? {} : { body: JSON.stringify(init.body) }),
    })
    const text = await reply.text().catch(() => '')
    if (!reply.ok) throw new Error(failureText(reply.status, text))
    try {
      const parsed: unknown = JSON.parse(text)
      return typeof parsed === 'object' && parsed !== null ? (parsed as Record<string, unknown>) : {}
    } catch {
      return {}
    }
  }

  async function list(): Promise<FeatureRequest[]> {
    const { features } = await call(FEATURES_PATH, { method: 'GET' })
    return Array.isArray(features) ? features.map(featureOf).filter((f): f is FeatureRequest => f !== null) : []
  }

  async function add(idea: { title: string; description: string }): Promise<FeatureRequest> {
    const feature = featureOf((await call(FEATURES_PATH, { method: 'POST', body: idea })).feature)
    if (!feature) throw new Error('Support feature request was not returned.')
    return feature
  }

  async function vote(id: string, upvoted: boolean): Promise<FeatureRequest> {
    const path = `${FEATURES_PATH}/${encodeURIComponent(id)}/vote`
    const feature = featureOf((await call(path, { method: 'POST', body: { upvoted } })).feature)
    if (!feature) throw new Error('Updated support feature request was not returned.')
    return feature
  }

  return { list, add, vote }
}

export type FeatureRequestClient = ReturnType<typeof createFeatureRequestClient>

// -------- texts

export const votesText = (count: number) => `${count} user vote${count === 1 ? '' : 's'}`

export function voteButtonText(request: FeatureRequest, saving: boolean): string {
  if (saving) return 'Saving...'
  return request.viewerHasVoted ? 'Upvoted' : 'Upvote'
}

export function voteButtonLabel(request: FeatureRequest): string {
  const tail = `${request.title}. ${votesText(request.voteCount)}.`
  return request.viewerHasVoted ? `Remove your vote for ${tail}` : `Upvote ${tail}`
}

const messageOf = (error: unknown) => (error instanceof Error ? error.message : typeof error === 'string' ? error : '')

// -------- the board

export interface FeatureBoardDeps {
  client: Pick<FeatureRequestClient, 'list' | 'add' | 'vote'>
  announce(text: string, politeness?: Politeness): void
}

export function createFeatureRequestBoard(deps: FeatureBoardDeps) {
  const state = reactive({
    requests: [] as FeatureRequest[],
    loading: false,
    error: '',
    visibleCount: FIRST_SHOWN,
    votingId: null as string | null,
    formOpen: false,
    title: '',
    details: '',
    sending: false,
  })
  let timer: ReturnType<typeof setInterval> | null = null
  let shown = false

  async function load(): Promise<void> {
    state.loading = true
    state.error = ''
    try {
      state.requests = await deps.client.list()
      const n = state.requests.length
      if (shown) deps.announce(`${n} support feature request${n === 1 ? '' : 's'} loaded.`)
    } catch (error) {
      state.error = messageOf(error) || 'Could not load support feature requests.'
      if (shown) deps.announce('Could not load support feature requests.', 'assertive')
    } finally {
      state.loading = false
    }
  }

  function stop(): void {
    shown = false
    if (timer !== null) clearInterval(timer)
    timer = null
  }

  // The tab is shown (or its account changed while shown): from the first requests again.
  function show(): Promise<void> {
    stop()
    shown = true
    state.visibleCount = FIRST_SHOWN
    timer = setInterval(() => void load(), REFRESH_MS)
    return load()
  }

  // The store's mailbox refresh has ended.
  function mailboxRefreshed(): void {
    if (shown) void load()
  }

  async function vote(request: FeatureRequest): Promise<FeatureRequest | null> {
    const id = request.id
    state.votingId = id
    state.error = ''
    try {
      const updated = await deps.client.vote(id, !request.viewerHasVoted)
      state.requests = state.requests.map((each) => (each.id === id ? updated : each))
      const tail = `${updated.title}. ${votesText(updated.voteCount)}.`
      deps.announce(updated.viewerHasVoted ? `Added your vote for ${tail}` : `Removed your vote for ${tail}`)
      return updated
    } catch (error) {
      state.error = messageOf(error) || 'Could not update your vote.'
      deps.announce('Could not update your vote.', 'assertive')
      return null
    } finally {
      if (state.votingId === id) state.votingId = null
    }
  }

  async function sendIdea(): Promise<boolean> {
    const title = state.title.trim()
    const description = state.details.trim()
    if (title.length < TITLE_MIN) {
      state.error = 'Add a short feature title before sending your idea.'
      return false
    }
    state.sending = true
    state.error = ''
    try {
      await deps.client.add({ title, description })
      state.title = ''
      state.details = ''
      state.formOpen = false
      await load()
      state.visibleCount = state.requests.length
      deps.announce(`Sent feature idea ${title}.`)
      return true
    } catch (error) {
      state.error = messageOf(error) || 'Could not send your feature idea.'
      deps.announce('Could not send your feature idea.', 'assertive')
      return false
    } finally {
      state.sending = false
    }
  }

  function showMore(): void {
    state.visibleCount = Math.min(state.requests.length, state.visibleCount + SHOW_MORE_STEP)
    deps.announce(`Showing ${state.visibleCount} feature requests.`)
  }

  function showLess(): void {
    state.visibleCount = FIRST_SHOWN
    deps.announce(`Showing ${FIRST_SHOWN} feature requests.`)
  }

  function toggleForm(): void {
    state.formOpen = !state.formOpen
    deps.announce(state.formOpen ? 'Feature idea form expanded.' : 'Feature idea form collapsed.')
  }

  return { state, load, show, stop, mailboxRefreshed, vote, sendIdea, showMore, showLess, toggleForm }
}

export type FeatureRequestBoard = ReturnType<typeof createFeatureRequestBoard>

// -------- the support address

export const SUPPORT_EMAIL: string =
  (import.meta.env.CORVELLA_SUPPORT_EMAIL as string | undefined)?.trim() || 'support@corvella.app'

// The address as a screen reader should say it: "support at corvella dot app".
export function spokenAddress(address: string): string {
  return address.replace(/@/g, ' at ').replace(/\./g, ' dot ').replace(/\s+/g, ' ').trim()
}

export function supportMailLink(subject: string, address: string = SUPPORT_EMAIL): string {
  return `mailto:${address}?subject=${encodeURIComponent(subject)}`
}
