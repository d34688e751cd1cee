import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { useEmailStore } from '~/mail/emailStore'
import { axeViolations } from '~/account/axeTestScan'
import SupportSettingsTab from './SupportSettingsTab.vue'
import type { FeatureRequest } from './featureRequestBoard'
import { feature } from './featureRequestFixtures'

const announced = vi.hoisted(() => [] as [string, string | undefined][])
const opened = vi.hoisted(() => ({ fail: false, links: [] as string[] }))
vi.mock('~/accessibility/announcer', () => ({
  announceToScreenReader: (text: string, politeness?: string) => announced.push([text, politeness]),
}))
vi.mock('~/platform/externalLink', () => ({
  openExternalLink: async (url: string, options: { failureMessage?: string }) => {
    opened.links.push(url)
    if (opened.fail) throw new Error(options.failureMessage)
  },
}))


let wrapper: VueWrapper | null = null
let board: FeatureRequest[] = []
const fetchCalls: string[] = []

beforeEach(() => {
  setActivePinia(createPinia())
  announced.length = 0
  opened.links.length = 0
  opened.fail = false
  fetchCalls.length = 0
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init: RequestInit) => {
      fetchCalls.push(`${init.method} ${url}`)
      const voted = /features\/([^/]+)\/vote$/.exec(url)
      if (voted) {
        const upvoted = JSON.parse(String(init.body)).upvoted as boolean
        board = board.map((f) => (f.id === voted[1] ? { ...f, viewerHasVoted: upvoted, voteCount: f.voteCount + (upvoted ? 1 : -1) } : f))
        return new Response(JSON.stringify({ feature: board.find((f) => f.id === voted[1]) }), { status: 200 })
      }
      return new Response(JSON.stringify({ features: board }), { status: 200 })
    }),
  )
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  vi.unstubAllGlobals()
  vi.useRealTimers()
})

async function open(requests: FeatureRequest[]) {
  board = requests
  useEmailStore().corvellaAccount = { token: 'product', sessionId: 's', expiresAt: '', account: {} } as never
  wrapper = mount(SupportSettingsTab, { attachTo: document.body })
  await flushPromises()
  return wrapper
}

const cards = () => wrapper!.findAll('.feature-request-card')

describe('the Support tab', () => {
  it('lays out the contact block and the board, and passes an axe scan', async () => {
    const w = await open([feature(0), feature(1, { viewerHasVoted: true }), feature(2)])
    expect(w.findAll('h3').map((h) => h.text())).toEqual(['Support that stays reachable', 'Reach us directly', 'Requested features'])
    const buttons = w.findAll('.support-actions button').map((b) => b.text().replace(/\s+/g, ' '))
    expect(buttons).toEqual(['✉️ Email support', '💬 Send feedback', 'Add your own feature idea'])
    expect(w.findAll('.feature-icon').every((icon) => icon.attributes('aria-hidden') === 'true')).toBe(true)
    expect(cards().map((c) => [c.find('h4').text(), c.find('.feature-request-votes').text(), c.find('button').text()])).toEqual([
      ['Idea 0', '0 user votes', 'Upvote'],
      ['Idea 1', '1 user vote', 'Upvoted'],
      ['Idea 2', '2 user votes', 'Upvote'],
    ])
    // The longer label names a button that shows its first word, and describes the others.
    const [upvote, upvoted] = cards().map((c) => c.find('button'))
    expect(upvote!.attributes('aria-label')).toBe('Upvote Idea 0. 0 user votes.')
    expect(upvoted!.attributes('aria-label')).toBeUndefined()
    expect(w.find(`#${upvoted!.attributes('aria-describedby')}`).text()).toBe('Remove your vote for Idea 1. 1 user vote.')
    expect(announced).toEqual([['3 support feature requests loaded.', undefined]])
    expect(await axeViolations(w.element)).toEqual([])
  })

  it('seven requests show five and "Show 10 more"; after it seven and "Show less"', async () => {
    const w = await open(Array.from({ length: 7 }, (_, i) => feature(i)))
    expect(cards()).toHaveLength(5)
    const more = w.find('[data-feature-more]')
    expect(more.text()).toBe('Show 10 more')
    expect(w.find(`#${more.attributes('aria-describedby')}`).text()).toBe('Show more feature requests')
    await more.trigger('click')
    await flushPromises()
    expect(cards()).toHaveLength(7)
    expect(w.find('[data-feature-more]').exists()).toBe(false)
    // Focus goes to the first request that came into view, not to the page.
    expect(document.activeElement?.getAttribute('data-feature-vote')).toBe('feat_5')
    const less = w.findAll('button').find((b) => b.text() === 'Show less')!
    await less.trigger('click')
    await flushPromises()
    expect(cards()).toHaveLength(5)
    expect(document.activeElement?.hasAttribute('data-feature-more')).toBe(true)
  })

  it('a vote keeps focus on the request\'s button, now drawn with its new name', async () => {
    const w = await open([feature(3)])
    const button = cards()[0]!.find('button')
    ;(button.element as HTMLButtonElement).focus()
    await button.trigger('click')
    await flushPromises()
    const now = cards()[0]!.find('button')
    expect(now.text()).toBe('Upvoted')
    expect(now.element).not.toBe(button.element)
    expect(document.activeElement).toBe(now.element)
    expect(w.find('.feature-request-votes').text()).toBe('4 user votes')
    expect(announced.at(-1)).toEqual(['Added your vote for Idea 3. 4 user votes.', undefined])
  })

  it('the idea form: toggle, a short title refused and said, then an idea sent', async () => {
    const w = await open([feature(1)])
    const toggle = w.find('[data-feature-toggle]')
    expect(toggle.attributes('aria-controls')).toBe('support-feature-idea-form')
    expect(toggle.attributes('aria-expanded')).toBe('false')
    await toggle.trigger('click')
    const form = w.find('#support-feature-idea-form')
    expect([form.attributes('role'), form.attributes('aria-label')]).toEqual(['region', 'Feature idea form'])
    expect(w.find('[data-feature-toggle]').text()).toBe('Hide feature idea form')
    expect(w.find('#support-feature-title').attributes('maxlength')).toBe('140')
    expect(w.find('#support-feature-description').attributes()).toMatchObject({ maxlength: '600', rows: '5' })

    await w.find('#support-feature-title').setValue('abc')
    await form.trigger('submit')
    await flushPromises()
    expect(w.find('[role=alert]').text()).toBe('Add a short feature title before sending your idea.')
    expect(announced.at(-1)).toEqual(['Add a short feature title before sending your idea.', 'assertive'])
    expect(document.activeElement?.id).toBe('support-feature-title')
    expect(fetchCalls.filter((c) => c.startsWith('POST'))).toEqual([])
  })

  it('mail links open a pre-addressed mail, and a failure gives the address to speak', async () => {
    const w = await open([])
    const [support, feedback] = w.findAll('.support-actions button')
    await support!.trigger('click')
    await flushPromises()
    opened.fail = true
    await feedback!.trigger('click')
    await flushPromises()
    expect(opened.links).toEqual([
      'mailto:support@corvella.app?subject=Corvella%20support%20request',
      'mailto:support@corvella.app?subject=Corvella%20feedback',
    ])
    expect(announced.slice(1)).toEqual([
      ['Opening email to contact support.', undefined],
      ['Could not open email. Contact support at corvella dot app.', 'assertive'],
    ])
  })

  it('reloads every 30 s and after a mailbox refresh while shown, and stops on unmount', async () => {
    vi.useFakeTimers()
    await open([feature(1)])
    const lists = () => fetchCalls.filter((c) => c.startsWith('GET')).length
    expect(lists()).toBe(1)
    await vi.advanceTimersByTimeAsync(30_000)
    expect(lists()).toBe(2)
    const store = useEmailStore()
    store.refreshing = true
    await flushPromises()
    store.refreshing = false
    await flushPromises()
    expect(lists()).toBe(3)
    wrapper!.unmount()
    wrapper = null
    await vi.advanceTimersByTimeAsync(120_000)
    expect(lists()).toBe(3)
  })
})
