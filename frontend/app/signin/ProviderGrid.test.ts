// @vitest-environment jsdom
import { mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'
import ProviderGrid from './ProviderGrid.vue'
import { ProviderCatalog, providerById } from './providerCatalog'

const grid = (selectedProvider: string | null, providers = ProviderCatalog) =>
  mount(ProviderGrid, { props: { providers, selectedProvider: providerById(selectedProvider) } })

describe('ProviderGrid', () => {
  it.each([
    [null, 'Sign in with Gmail', []],
    ['yahoo', 'Sign in with Yahoo', ['Sign in with Yahoo']],
  ])('selected %s: one tab stop, and only the selected card checked', (selected, tabStop, checked) => {
    const cards = grid(selected).findAll('.provider-card')
    expect(cards.filter((card) => card.attributes('tabindex') === '0').map((card) => card.attributes('aria-label'))).toEqual([tabStop])
    expect(cards.filter((card) => card.attributes('aria-checked') === 'true').map((card) => card.attributes('aria-label'))).toEqual(checked)
    expect(cards.filter((card) => card.classes('active')).map((card) => card.attributes('aria-label'))).toEqual(checked)
  })

  it('is a labelled radio group whose cards say what they are and hand their keys up', async () => {
    const wrapper = grid(null)
    expect(wrapper.get('[role="radiogroup"]').attributes('aria-label')).toBe('Email provider selection')
    const yahoo = wrapper.findAll('.provider-card')[3]!
    await yahoo.trigger('click')
    await yahoo.trigger('keydown', { key: 'ArrowUp' })
    expect(wrapper.emitted('select')).toEqual([[providerById('yahoo')]])
    expect(wrapper.emitted('cardKeydown')?.[0]?.[1]).toBe(3)
    // The logo is decoration: the name is written beside it.
    expect(yahoo.get('.provider-logo').attributes('aria-hidden')).toBe('true')
    expect(yahoo.get('img').attributes('alt')).toBe('')
  })

  it('an entry without a picture shows its mark', () => {
    const plain = { ...providerById('proton')!, iconSrc: '' }
    const tile = grid(null, [plain]).get('.provider-logo')
    expect(tile.find('img').exists()).toBe(false)
    expect(tile.findAll('svg path')).toHaveLength(2)
    expect(tile.attributes('style')).toContain('linear-gradient')
  })
})
