// Lets the account API client, which cannot reach the store, report that the
// product account's session has ended. Reports that come in while one is being
// handled join that run instead of handling it again.
export type SessionExpiredHandler = () => unknown

export function createSessionExpiryHook() {
  let handler: SessionExpiredHandler | null = null
  let pending: Promise<void> | null = null

  function setSessionExpiredHandler(next: SessionExpiredHandler | null): void {
    handler = next
  }

  function notifySessionExpired(): Promise<void> {
    if (pending) return pending
    const run = (async () => {
      try {
        await handler?.()
      } finally {
        pending = null
      }
    })()
    pending = run
    return run
  }

  return { setSessionExpiredHandler, notifySessionExpired }
}

export type SessionExpiryHook = ReturnType<typeof createSessionExpiryHook>

const shared = createSessionExpiryHook()

export const setSessionExpiredHandler = shared.setSessionExpiredHandler
export const notifySessionExpired = shared.notifySessionExpired
