// The real shell, network and clock behind the back-end connection.
import { getMailToken, setMailProvider, setMailToken } from '~/mail/credentials'
import { listen } from '~/platform/event'
import { invokeCommand, logDiagnostic } from './desktopBridge'
import { encodeChallenge, IDENTITY_CHALLENGE_BYTES } from './sidecarIdentity'
import type { SidecarDeps } from './sidecarDeps'

// Set when the page starts to go (before its loads are cut off) and never cleared: a page
// that went on after a leave it had announced would only start one check fewer.
let leaving = false
if (typeof window !== 'undefined') {
  for (const event of ['beforeunload', 'pagehide']) window.addEventListener(event, () => (leaving = true))
}

export function defaultSidecarDeps(): SidecarDeps {
  return {
    // Looked up per call, so a fetch replaced after start-up is the one used.
    webFetch: (url, init) => globalThis.fetch(url, init),
    loadPluginFetch: async () => (await import('~/platform/http')).fetch,
    // The web view's fetch rejects with a TypeError for a network error where no
    // answer arrived: a refused connection or a request the page may not send.
    isPreSendFailure: (error) => error instanceof TypeError,
    invokeCommand: (command, args) => invokeCommand(command, args),
    newChallenge: () => encodeChallenge(globalThis.crypto.getRandomValues(new Uint8Array(IDENTITY_CHALLENGE_BYTES))),
    expectedProof: async (challenge) => {
      const proof: unknown = await invokeCommand('sidecar_identity_proof', { nonce: challenge })
      if (typeof proof !== 'string') throw new Error('The shell gave no identity proof.')
      return proof
    },
    appKey: async () => {
      const key: unknown = await invokeCommand('sidecar_request_key')
      return typeof key === 'string' && key ? key : null
    },
    // Straight to the script interface: the ready line is only a hint, so a
    // failing listen needs no console error of its own.
    listen: (event, handler) => listen(event, handler),
    logDiagnostic,
    getMailToken,
    setMailToken,
    setMailProvider,
    clock: {
      now: () => Date.now(),
      setTimeout: (run, ms) => globalThis.setTimeout(run, ms),
      clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
    },
    console: globalThis.console,
    pageLeaving: () => leaving,
  }
}
