import { enableAutoUnmount, mount } from '@vue/test-utils'
import { afterEach, describe, expect, it } from 'vitest'
import { defineComponent, h, nextTick, ref, type PropType } from 'vue'
import { useKeptFocus } from './keptFocus'

enableAutoUnmount(afterEach)

// Buttons keyed by their names, as the views draw them; `spot` is the one that
// takes the focus when the focused one is gone.
const Buttons = defineComponent({
  props: {
    items: { type: Array as PropType<{ nav: string, name: string }[]>, required: true },
    spot: { type: Number, default: 0 },
    withFallback: { type: Boolean, default: false },
  },
  setup(props) {
    const root = ref<HTMLElement | null>(null)
    useKeptFocus(root, props.withFallback
      ? { fallback: () => root.value?.querySelectorAll<HTMLElement>('button')[props.spot] }
      : {})
    return () => h('div', { ref: root }, [
      ...props.items.map((item) => h('button', { key: `${item.nav}\n${item.name}`, 'data-nav': item.nav }, item.name)),
    ])
  },
})

const outside = () => {
  const el = document.createElement('button')
  document.body.appendChild(el)
  return el
}

describe('useKeptFocus', () => {
  const items = [{ nav: 'a', name: 'A' }, { nav: 'b', name: 'B' }, { nav: 'c', name: 'C' }]
  const focused = () => document.activeElement?.textContent

  it('puts the focus on the new element of the same data-nav, with or without a fallback', async () => {
    for (const withFallback of [false, true]) {
      const wrapper = mount(Buttons, { props: { items, withFallback }, attachTo: document.body })
      ;(wrapper.findAll('button')[1]!.element as HTMLElement).focus()
      await wrapper.setProps({ items: [items[0]!, { nav: 'b', name: 'B, 3 unread' }, items[2]!], spot: 2 })
      await nextTick()
      expect(focused()).toBe('B, 3 unread')
      wrapper.unmount()
    }
  })

  // The focused row is gone: the fallback, when given, names who takes the focus;
  // focus that was outside the list is left where it is.
  const cases: [string, boolean, 'row' | 'outside', string | null][] = [
    ['fallback given', true, 'row', 'C'],
    ['no fallback', false, 'row', null],
    ['focus outside', true, 'outside', 'outside'],
  ]
  it.each(cases)('when the focused row goes: %s', async (_name, withFallback, where, expected) => {
    const wrapper = mount(Buttons, { props: { items, withFallback }, attachTo: document.body })
    const away = outside()
    away.textContent = 'outside'
    if (where === 'outside') away.focus()
    else (wrapper.findAll('button')[1]!.element as HTMLElement).focus()
    await wrapper.setProps({ items: [items[0]!, items[2]!], spot: 1 })
    await nextTick()
    if (expected === null) expect(wrapper.element.contains(document.activeElement)).toBe(false)
    else expect(focused()).toBe(expected)
    away.remove()
  })
})
