import { enableAutoUnmount, mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { buildKeyboardShortcutGroups } from '~/accessibility/keyboardHelp'
import { axeViolations } from '~/account/axeTestScan'
import AppOverviewSettings from './AppOverviewSettings.vue'
import { GUIDE_QUESTIONS, GUIDE_TOPICS } from './overviewGuide'

// axe-core's first scan in a busy run takes seconds.
vi.setConfig({ testTimeout: 30_000 })
enableAutoUnmount(afterEach)
afterEach(() => {
  document.body.innerHTML = ''
})

const show = (mode: 'guide' | 'qa') => mount(AppOverviewSettings, { props: { mode }, attachTo: document.body })

describe('guide and questions', () => {
  it.each([
    ['guide', 'overview-settings-title', 'Corvella guide', 'This guide is written from the perspective', 'If you feel lost, come back to Guide.'],
    ['qa', 'overview-settings-qa-title', 'Corvella Q&A', 'Use this tab when you want quicker recovery answers', 'If one answer is not enough,'],
  ] as const)('in %s mode the section is named by its own heading and ends with its tip', (mode, titleId, title, intro, tip) => {
    const wrapper = show(mode)
    const section = wrapper.get('section')
    expect(section.attributes('aria-labelledby')).toBe(titleId)
    expect(wrapper.get(`#${titleId}`).element.localName).toBe('h3')
    expect(wrapper.get(`#${titleId}`).text()).toBe(title)
    expect(wrapper.get('.overview-eyebrow').text()).toBe('Screen reader guide')
    expect(wrapper.get('.overview-intro').text()).toMatch(new RegExp(`^${intro}`))
    const note = wrapper.get('[aria-label="Orientation tip"]')
    expect(note.text()).toMatch(new RegExp(`^${tip.replace('?', '\\?')}`))
    expect(wrapper.findAll('[aria-label="Orientation tip"]')).toHaveLength(1)
  })

  it('the guide lists each topic as a named card of numbered points, each heard as one piece', () => {
    const wrapper = show('guide')
    const cards = wrapper.findAll('section section')
    expect(cards.map((card) => card.attributes('aria-labelledby'))).toEqual(GUIDE_TOPICS.map((topic) => `${topic.id}-title`))
    expect(cards.map((card) => card.get('h4').text())).toEqual([
      '1. Overall structure',
      '2. Sidebar map',
      '3. Center region: lists and selection',
      '4. Message detail view',
      '5. Dialogs and temporary layers',
      '6. Features that change navigation behavior',
    ])
    for (const [index, card] of cards.entries()) {
      const items = card.findAll('ol > li')
      expect(items).toHaveLength(GUIDE_TOPICS[index]!.points.length)
      for (const item of items) expect(item.get('p').attributes('role')).toBe('text')
    }
    expect(wrapper.find('details').exists()).toBe(false)
  })

  it('the questions start closed and each opens on its own', async () => {
    const wrapper = show('qa')
    const items = wrapper.findAll('details')
    expect(items.map((item) => item.get('summary .overview-faq-question').text())).toEqual(GUIDE_QUESTIONS.map((entry) => entry.question))
    expect(items.every((item) => !(item.element as HTMLDetailsElement).open)).toBe(true)
    // Only the question is named: the plus and minus are drawing.
    expect(items[0]!.get('.overview-faq-marker').attributes('aria-hidden')).toBe('true')
    expect(items[0]!.get('.overview-faq-answer').attributes('role')).toBe('text')

    const opened = () => items.map((item) => (item.element as HTMLDetailsElement).open)
    await items[0]!.get('summary').trigger('click')
    await items[2]!.get('summary').trigger('click')
    expect(opened()).toEqual([true, false, true, false, false, false, false, false, false])
    await items[2]!.get('summary').trigger('click')
    expect(opened()).toEqual([true, false, false, false, false, false, false, false, false])
    expect(wrapper.get('#guide-faq-title').text()).toBe('Questions and answers')
  })

  // What the guide says about keys must be what the app does.
  it('every key combination the guide names is one of the app’s keys', () => {
    const keys = buildKeyboardShortcutGroups().flatMap((group) => group.items.map((item) => item.key))
    const named = GUIDE_TOPICS.flatMap((topic) => topic.points).join(' ').match(/\b(?:Ctrl|Alt|Shift)(?: \+ \w+)+/g) ?? []
    expect(named.length).toBeGreaterThan(0)
    for (const combo of named) expect(keys.some((key) => key.includes(combo)), combo).toBe(true)
  })

  it.each(['guide', 'qa'] as const)('axe finds nothing in %s mode with the questions open', async (mode) => {
    const wrapper = show(mode)
    for (const item of wrapper.findAll('details')) (item.element as HTMLDetailsElement).open = true
    expect(await axeViolations(wrapper.element)).toEqual([])
  })
})
