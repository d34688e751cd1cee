import { enableAutoUnmount, flushPromises, mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { openSettingsTab } from '~/startup/rootView'
import SettingsPanelHost from './SettingsPanelHost.vue'

// The panel itself is tested on its own: here only which one is open, on which tab.
const mounted: string[] = []
vi.mock('./GeneralSettings.vue', async () => {
  const { defineComponent, h, onMounted } = await import('vue')
  return {
    __esModule: true,
    default: defineComponent({
      props: { initialTab: { type: String, default: 'account' } },
      emits: ['close'],
      setup(props, { emit }) {
        onMounted(() => mounted.push(props.initialTab))
        return () => h('button', { class: 'panel', onClick: () => emit('close') }, props.initialTab)
      },
    }),
  }
})

enableAutoUnmount(afterEach)
afterEach(() => void mounted.splice(0))

describe('settings panel host', () => {
  it('opens a fresh panel for every request, on its tab, and forgets the tab once closed', async () => {
    const wrapper = mount(SettingsPanelHost)
    openSettingsTab('guide')
    await flushPromises()
    openSettingsTab('accessibility')
    await flushPromises()
    expect(mounted).toEqual(['guide', 'accessibility'])
    expect(wrapper.findAll('.panel').map((panel) => panel.text())).toEqual(['accessibility'])

    await wrapper.get('.panel').trigger('click')
    expect(wrapper.find('.panel').exists()).toBe(false)
    window.dispatchEvent(new CustomEvent('corvella:open-settings', { detail: {} }))
    await flushPromises()
    expect(mounted.at(-1)).toBe('account')
  })

  it('stops listening once it is gone', async () => {
    mount(SettingsPanelHost).unmount()
    openSettingsTab('guide')
    await flushPromises()
    expect(mounted).toEqual([])
  })
})
