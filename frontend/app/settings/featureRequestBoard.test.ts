import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  createFeatureRequestBoard,
  createFeatureRequestClient,
  failureText,
  spokenAddress,
  supportMailLink,
  voteButtonLabel,
  votesText,
  type FeatureClientDeps,
  type FeatureRequest,
} from './featureRequestBoard'
import { feature } from './featureRequestFixtures'


const bearerOf = (init: RequestInit) => (init.headers as Record<string, string>).Authorization

function clientWith(reply: { status: number; body: string } | Error, tokens: { product?: string | null; mail?: string | null } = {}) {
  const fetch = vi.fn<FeatureClientDeps['fetch']>(async () => {
    if (reply instanceof Error) throw reply
    return { ok: reply.status < 300, status: reply.status, text: async () => reply.body }
  })
  const client = createFeatureRequestClient({
    fetch,
    baseUrl: () => 'http://127.0.0.1:8009/api',
    productToken: () => (tokens.product === undefined ? ' product ' : tokens.product),
    mailToken: () => (tokens.mail === undefined ? 'mail' : tokens.mail),
  })
  return { client, fetch }
}

describe('the client', () => {
  it('lists, adds and votes at the back end with the product account bearer', async () => {
    const { client, fetch } = clientWith({ status: 200, body: JSON.stringify({ features: [feature(2)], feature: feature(3) }) })
    expect(await client.list()).toEqual([feature(2)])
    expect(await client.add({ title: 'Idea 3', description: '' })).toEqual(feature(3))
    expect(await client.vote('feat 3/x', true)).toEqual(feature(3))
    expect(fetch.mock.calls.map(([url, init]) => [url, init.method, init.body, bearerOf(init)])).toEqual([
      ['http://127.0.0.1:8009/api/client-sync/support/features', 'GET', undefined, 'Bearer product'],
      ['http://127.0.0.1:8009/api/client-sync/support/features', 'POST', '{"title":"Idea 3","description":""}', 'Bearer product'],
      ['http://127.0.0.1:8009/api/client-sync/support/features/feat%203%2Fx/vote', 'POST', '{"upvoted":true}', 'Bearer product'],
    ])
  })

  it.each([
    ['features that are not a list', { features: { a: 1 } }, 'list', []],
    ['no created request', {}, 'add', 'Support feature request was not returned.'],
    ['no updated request', { feature: null }, 'vote', 'Updated support feature request was not returned.'],
  ])('a reply with %s', async (_name, body, operation, outcome) => {
    const { client } = clientWith({ status: 200, body: JSON.stringify(body) })
    const run = operation === 'list' ? client.list() : operation === 'add' ? client.add({ title: 'abcd', description: '' }) : client.vote('f', false)
    if (Array.isArray(outcome)) expect(await run).toEqual(outcome)
    else await expect(run).rejects.toThrow(outcome)
  })

  it.each([
    [401, '{"detail":"  Sign in to your Corvella account.  "}', 'Sign in to your Corvella account.'],
    [422, '{"detail":[{"loc":["body","title"],"msg":"Use at least 4 characters."}]}', 'Use at least 4 characters.'],
    [422, '{"detail":[{"loc":["body","title"]}]}', '{"detail":[{"loc":["body","title"]}]}'],
    [500, '{"detail":"   "}', '{"detail":"   "}'],
    [502, 'Bad gateway', 'Bad gateway'],
    [503, '', 'HTTP 503'],
  ])('a failed reply %i %j fails with %j', (status, body, text) => {
    expect(failureText(status, body)).toBe(text)
  })

  it('sends the mail token only without a product account, and nothing without either', async () => {
    const mailOnly = clientWith({ status: 200, body: '{"features":[]}' }, { product: null })
    await mailOnly.client.list()
    expect(bearerOf(mailOnly.fetch.mock.calls[0]![1])).toBe('Bearer mail')
    const none = clientWith({ status: 200, body: '{}' }, { product: '  ', mail: null })
    await expect(none.client.list()).rejects.toThrow('Sign in to Corvella to sync feature requests across devices.')
    expect(none.fetch).not.toHaveBeenCalled()
  })
})

describe('texts', () => {
  it.each([
    [0, '0 user votes'],
    [1, '1 user vote'],
    [2, '2 user votes'],
  ])('%i votes read %j', (count, text) => expect(votesText(count)).toBe(text))

  it('the vote label says what pressing does', () => {
    expect(voteButtonLabel(feature(1))).toBe('Upvote Idea 1. 1 user vote.')
    expect(voteButtonLabel(feature(2, { viewerHasVoted: true }))).toBe('Remove your vote for Idea 2. 2 user votes.')
  })

  it('the support mail and its spoken address', () => {
    expect(supportMailLink('Corvella support request', 'help@corvella.app')).toBe('mailto:help@corvella.app?subject=Corvella%20support%20request')
    expect(spokenAddress('help.desk@corvella.app')).toBe('help dot desk at corvella dot app')
  })
})

describe('the board', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  function setup(requests: FeatureRequest[] = [feature(1)]) {
    const client = {
      list: vi.fn(async () => requests.map((r) => ({ ...r }))),
      add: vi.fn(async (idea: { title: string; description: string }) => feature(99, { title: idea.title })),
      vote: vi.fn(async (id: string, upvoted: boolean) => {
        const r = requests.find((each) => each.id === id)!
        return { ...r, viewerHasVoted: upvoted, voteCount: r.voteCount + (upvoted ? 1 : -1) }
      }),
    }
    const announce = vi.fn()
    return { board: createFeatureRequestBoard({ client, announce }), client, announce }
  }

  it('showing loads, says how many, and reloads every 30 s until stopped', async () => {
    const { board, client, announce } = setup([feature(1), feature(2)])
    await board.show()
    expect(announce.mock.calls).toEqual([['2 support feature requests loaded.']])
    await vi.advanceTimersByTimeAsync(90_000)
    expect(client.list).toHaveBeenCalledTimes(4)
    board.stop()
    await vi.advanceTimersByTimeAsync(90_000)
    expect(client.list).toHaveBeenCalledTimes(4)
    board.mailboxRefreshed()
    expect(client.list).toHaveBeenCalledTimes(4)
  })

  it('one request is counted in the singular; a load that fails keeps the list and says so', async () => {
    const { board, client, announce } = setup([feature(1)])
    await board.show()
    client.list.mockRejectedValueOnce(new Error('HTTP 503'))
    board.mailboxRefreshed()
    await vi.advanceTimersByTimeAsync(0)
    expect(board.state.error).toBe('HTTP 503')
    expect(board.state.requests).toHaveLength(1)
    expect(announce.mock.calls).toEqual([['1 support feature request loaded.'], ['Could not load support feature requests.', 'assertive']])
    client.list.mockRejectedValueOnce(new Error(''))
    await board.load()
    expect(board.state.error).toBe('Could not load support feature requests.')
    board.stop()
  })

  it('seven requests show five, then seven after "Show 10 more", then five again', async () => {
    const { board, announce } = setup(Array.from({ length: 7 }, (_, i) => feature(i)))
    await board.show()
    expect(board.state.visibleCount).toBe(5)
    board.showMore()
    expect(board.state.visibleCount).toBe(7)
    board.showLess()
    expect(board.state.visibleCount).toBe(5)
    expect(announce.mock.calls.slice(1)).toEqual([['Showing 7 feature requests.'], ['Showing 5 feature requests.']])
    board.stop()
  })

  it('a vote sends the opposite of the viewer\'s, replaces the request and says so', async () => {
    const { board, client, announce } = setup([feature(1), feature(2, { viewerHasVoted: true })])
    await board.show()
    const voting = board.vote(board.state.requests[0]!)
    expect(board.state.votingId).toBe('feat_1')
    await voting
    await board.vote(board.state.requests[1]!)
    expect(client.vote.mock.calls).toEqual([['feat_1', true], ['feat_2', false]])
    expect(board.state.requests.map((r) => [r.voteCount, r.viewerHasVoted])).toEqual([[2, true], [1, false]])
    expect(board.state.votingId).toBeNull()
    expect(announce.mock.calls.slice(1)).toEqual([['Added your vote for Idea 1. 2 user votes.'], ['Removed your vote for Idea 2. 1 user vote.']])
    client.vote.mockRejectedValueOnce(new Error('That feature request no longer exists.'))
    await board.vote(board.state.requests[0]!)
    expect(board.state.error).toBe('That feature request no longer exists.')
    expect(announce).toHaveBeenLastCalledWith('Could not update your vote.', 'assertive')
    board.stop()
  })

  it('a title of three characters is refused without a request; a sent idea shows the whole list', async () => {
    const long = Array.from({ length: 12 }, (_, i) => feature(i))
    const { board, client, announce } = setup(long)
    await board.show()
    board.state.title = '  abc  '
    expect(await board.sendIdea()).toBe(false)
    expect(board.state.error).toBe('Add a short feature title before sending your idea.')
    expect(client.add).not.toHaveBeenCalled()

    board.toggleForm()
    board.state.title = '  Spoken dates '
    board.state.details = ' Read them aloud. '
    expect(await board.sendIdea()).toBe(true)
    expect(client.add.mock.calls).toEqual([[{ title: 'Spoken dates', description: 'Read them aloud.' }]])
    expect([board.state.title, board.state.details, board.state.formOpen, board.state.error]).toEqual(['', '', false, ''])
    expect(board.state.visibleCount).toBe(12)
    expect(announce).toHaveBeenLastCalledWith('Sent feature idea Spoken dates.')

    client.add.mockRejectedValueOnce(new Error(''))
    board.state.title = 'Another idea'
    expect(await board.sendIdea()).toBe(false)
    expect(board.state.error).toBe('Could not send your feature idea.')
    expect(board.state.title).toBe('Another idea')
    expect(board.state.sending).toBe(false)
    board.stop()
  })
})
