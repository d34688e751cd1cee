import { afterEach, describe, expect, it } from 'vitest'
import { isDesktopRuntime } from './runtime'

const bridge = {
  invoke: () => Promise.resolve(undefined as never),
  listen: () => 1,
  unlisten: () => undefined,
}

describe('isDesktopRuntime', () => {
  afterEach(() => {
    delete window.__VELUN__
  })

  it('follows the bridge being injected and removed after import', () => {
    expect(isDesktopRuntime()).toBe(false)
    window.__VELUN__ = bridge
    expect(isDesktopRuntime()).toBe(true)
    delete window.__VELUN__
    expect(isDesktopRuntime()).toBe(false)
  })

  it('does not take a null placeholder for the bridge', () => {
    ;(window as { __VELUN__?: unknown }).__VELUN__ = null
    expect(isDesktopRuntime()).toBe(false)
  })
})
