import { mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'
import EmailInboxPagination from './EmailInboxPagination.vue'

const base = { currentPage: 2, totalPages: 3, totalMessagesEstimate: 60, hasMoreMessages: true }

function render(props: Partial<InstanceType<typeof EmailInboxPagination>['$props']> = {}) {
  const wrapper = mount(EmailInboxPagination, { props: { ...base, ...props } })
  const previous = wrapper.get<HTMLButtonElement>('button[aria-label="Go to previous page"]')
  const next = wrapper.get<HTMLButtonElement>('button[aria-label="Go to next page"]')
  return { wrapper, previous, next, disabled: [previous.element.disabled, next.element.disabled] }
}

describe('message list pagination', () => {
  it.each([
    ['a middle page', {}, [false, false]],
    ['page 1', { currentPage: 1 }, [true, false]],
    ['the last page', { currentPage: 3, hasMoreMessages: false }, [false, true]],
    ['a load running', { loading: true }, [true, true]],
  ])('on %s the buttons are disabled as %o', (_, props, disabled) => {
    expect(render(props).disabled).toEqual(disabled)
  })

  it('emits previous and next, and nothing from a disabled button', async () => {
    const { wrapper, previous, next } = render({ currentPage: 1 })
    await next.trigger('click')
    await previous.trigger('click')
    expect(wrapper.emitted('next')).toHaveLength(1)
    expect(wrapper.emitted('previous')).toBeUndefined()
  })

  it.each<[string, { totalMessagesEstimate?: number; simplified?: boolean }, string]>([
    ['with an estimate', {}, 'Page 2 of 3, 60 total messages'],
    ['with an estimate of 0', { totalMessagesEstimate: 0 }, 'Page 2 of 3'],
    ['in the streamlined form', { simplified: true }, 'Page 2 of 3'],
  ])('summary %s', (_, props, text) => {
    const { wrapper } = render(props)
    expect(wrapper.get('.pagination-summary').text().replace(/\s+/g, ' ')).toBe(text)
    expect(wrapper.classes('streamlined')).toBe(props.simplified === true)
  })

  it('names the region and the unit as the attachment list asks', () => {
    const { wrapper } = render({ totalUnit: 'attachments', navigationAriaLabel: 'Attachment list pagination' })
    const nav = wrapper.get('nav')
    expect(nav.attributes('aria-label')).toBe('Attachment list pagination')
    expect(nav.text()).toContain('60 total attachments')
    expect(render().wrapper.get('nav').attributes('aria-label')).toBe('Message pagination')
  })
})
