import { markRaw, shallowRef, type Component, type ShallowRef } from 'vue'

export interface ViewLoader {
  // Null until the view's chunk has come.
  readonly view: ShallowRef<Component | null>
  // Asks for the chunk once; settles when it has come or failed. A failure is logged
  // and the next call asks again.
  ensure(): Promise<void>
}

export function createViewLoader(
  load: () => Promise<{ default: Component }>,
  log: Pick<Console, 'error'> = console,
): ViewLoader {
  const view = shallowRef<Component | null>(null)
  let pending: Promise<void> | null = null
  return {
    view,
    ensure() {
      pending ??= load().then(
        (module) => {
          view.value = markRaw(module.default)
        },
        (error: unknown) => {
          pending = null
          log.error('Could not load the mailbox view:', error)
        },
      )
      return pending
    },
  }
}

// The mailbox view with the reader and all that only they use is a chunk of its own, so a
// fresh profile's sign-in view does not wait for it. A start with something stored asks for
// it as soon as the road knows, and focus waits for it before it lands on the list.
export const mailboxView = createViewLoader(() => import('~/mailbox/EmailInbox.vue'))
