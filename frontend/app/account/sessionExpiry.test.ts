import { describe, expect, it, vi } from 'vitest'
import { createSessionExpiryHook } from './sessionExpiry'

function deferred() {
  let resolve!: () => void
  let reject!: (error: Error) => void
  const promise = new Promise<void>((ok, fail) => {
    resolve = ok
    reject = fail
  })
  return { promise, resolve, reject }
}

describe('session-expiry hook', () => {
  it('joins concurrent reports into one run and runs again after it ended', async () => {
    const hook = createSessionExpiryHook()
    const gate = deferred()
    const handler = vi.fn(() => gate.promise)
    hook.setSessionExpiredHandler(handler)

    const first = hook.notifySessionExpired()
    const second = hook.notifySessionExpired()
    expect(second).toBe(first)
    gate.resolve()
    await Promise.all([first, second])
    expect(handler).toHaveBeenCalledTimes(1)

    await hook.notifySessionExpired()
    expect(handler).toHaveBeenCalledTimes(2)
  })

  it('clears the pending run after a failing handler, passing the failure on', async () => {
    const hook = createSessionExpiryHook()
    const handler = vi.fn().mockRejectedValueOnce(new Error('store gone')).mockResolvedValueOnce(undefined)
    hook.setSessionExpiredHandler(handler)
    await expect(hook.notifySessionExpired()).rejects.toThrow('store gone')
    await hook.notifySessionExpired()
    expect(handler).toHaveBeenCalledTimes(2)
  })

  it('completes without effect while no handler is stored, and uses the latest one', async () => {
    const hook = createSessionExpiryHook()
    await expect(hook.notifySessionExpired()).resolves.toBeUndefined()
    const old = vi.fn()
    const latest = vi.fn()
    hook.setSessionExpiredHandler(old)
    hook.setSessionExpiredHandler(latest)
    await hook.notifySessionExpired()
    expect(old).not.toHaveBeenCalled()
    expect(latest).toHaveBeenCalledTimes(1)
  })
})
