// Hands a web, mail or telephone link to the user's own programs. Each way can
// fail on a given machine (no handler, a refused scheme, a call that hangs), so
// they are tried in turn, each for a bounded time. A way that answers only after
// its time still opened the link: once that is known, no further way is started
// and the attempt answers at once, so a slow machine does not get the page twice.
import { invoke } from './core'
import { openUrl } from './opener'
import { open as shellOpen } from './shell'

export const WAY_LIMIT_MS = 2_500

export interface ExternalLinkOptions {
  failureMessage?: string
}

export interface ExternalLinkDeps {
  openExternalUrl: (url: string) => Promise<unknown>
  openerOpenUrl: (url: string) => Promise<unknown>
  shellOpen: (url: string) => Promise<unknown>
  // Absent where the page has no window object.
  windowOpen: ((url: string, target: string, features: string) => unknown) | null
  console: Pick<Console, 'info' | 'warn'>
}

interface Way {
  label: string
  trying: string
  failed: string
  run: (url: string) => Promise<unknown>
}

const WEB_LINK = /^https?:\/\//i
// What the shell's access rules let out: web, mail and telephone links.
const OPENABLE_LINK = /^(https?:\/\/|mailto:|tel:)/i

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message
  return typeof error === 'string' ? error : String(error ?? '')
}

// Query and fragment can carry tokens; the console gets the rest.
function forLog(url: string): string {
  return url.replace(/[?#].*$/s, '')
}

function defaultDeps(): ExternalLinkDeps {
  return {
    openExternalUrl: (url) => invoke('open_external_url', { url }),
    openerOpenUrl: (url) => openUrl(url),
    shellOpen: (url) => shellOpen(url),
    windowOpen:
      typeof window === 'undefined' || typeof window.open !== 'function'
        ? null
        : (url, target, features) => window.open(url, target, features),
    console,
  }
}

export function createExternalLinkOpener(overrides: Partial<ExternalLinkDeps> = {}) {
  const deps = () => ({ ...defaultDeps(), ...overrides })

  return async function openExternalLink(url: string, options: ExternalLinkOptions = {}): Promise<void> {
    const target = String(url ?? '').trim()
    if (!target) throw new Error('Missing link to open.')
    if (!OPENABLE_LINK.test(target)) throw new Error('Only web, mail and telephone links can be opened.')
    const d = deps()
    const ways: Way[] = [
      {
        label: 'native open_external_url',
        trying: '[Corvella][open-url] Trying native open_external_url',
        failed: '[Corvella] native open_external_url failed, trying plugin-opener',
        run: (link) =>
          WEB_LINK.test(link) ? d.openExternalUrl(link) : Promise.reject(new Error('Only http and https URLs are supported')),
      },
      {
        label: 'plugin-opener openUrl',
        trying: '[Corvella][open-url] Trying plugin-opener openUrl',
        failed: '[Corvella] plugin-opener openUrl failed, trying plugin-shell',
        run: (link) => d.openerOpenUrl(link),
      },
      {
        label: 'plugin-shell open',
        trying: '[Corvella][open-url] Trying plugin-shell open',
        failed: '[Corvella] plugin-shell open failed, trying window.open',
        run: (link) => d.shellOpen(link),
      },
    ]

    let finished = false
    let openedLate = false
    // Ends the wait on the running way when an abandoned one answers success.
    let wake: (() => void) | null = null
    let lastFailure: unknown

    try {
      for (const way of ways) {
        if (openedLate) return
        d.console.info(way.trying, forLog(target))
        let started: Promise<unknown>
        try {
          started = Promise.resolve(way.run(target))
        } catch (error) {
          started = Promise.reject(error)
        }
        const outcome = await new Promise<'opened' | 'opened-late' | Error>((resolve) => {
          const timer = setTimeout(() => {
            // Abandoned, but still listened to: a late success ends the attempt.
            started.then(
              () => {
                if (finished || openedLate) return
                openedLate = true
                wake?.()
              },
              () => undefined,
            )
            resolve(new Error(`${way.label} timed out`))
          }, WAY_LIMIT_MS)
          wake = () => {
            clearTimeout(timer)
            resolve('opened-late')
          }
          started.then(
            () => {
              clearTimeout(timer)
              resolve('opened')
            },
            (error: unknown) => {
              clearTimeout(timer)
              resolve(error instanceof Error ? error : new Error(messageOf(error)))
            },
          )
        })
        wake = null
        if (outcome === 'opened' || outcome === 'opened-late') return
        lastFailure = outcome
        d.console.warn(way.failed, outcome)
      }
      if (openedLate) return

      if (!d.windowOpen) {
        lastFailure = new Error('Browser opening is not available in this environment.')
      } else {
        // A view that refuses the window answers with none (null) rather than a throw; our
        // shell never opens a second view, so from here the link is not known to be open.
        let opened: unknown = null
        try {
          opened = d.windowOpen(target, '_blank', 'noopener,noreferrer')
        } catch {
          opened = null
        }
        if (opened) return
        lastFailure = new Error('Could not open the browser window.')
      }
    } finally {
      finished = true
    }

    if (options.failureMessage) throw new Error(options.failureMessage)
    const last = messageOf(lastFailure)
    throw new Error(last ? `Could not open the browser. ${last}` : 'Could not open the browser.')
  }
}

export const openExternalLink = createExternalLinkOpener()
