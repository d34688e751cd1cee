// What the back-end connection needs from outside, so tests can stand in for
// the shell, the network and the clock.

// The parts of a response this connection and its callers read; the web view's
// Response and the HTTP plugin's answer both have them.
export interface SidecarResponse {
  readonly status: number
  readonly ok: boolean
  readonly headers: Headers
  text(): Promise<string>
  json(): Promise<unknown>
  arrayBuffer(): Promise<ArrayBuffer>
  blob(): Promise<Blob>
}

export type SidecarFetch = (url: string, init?: RequestInit) => Promise<SidecarResponse>

export type DiagnosticLevel = 'info' | 'warn' | 'error'

export interface SidecarClock {
  now(): number
  setTimeout(run: () => void, ms: number): unknown
  clearTimeout(handle: unknown): void
}

export interface SidecarDeps {
  // The web view's own fetch.
  webFetch: SidecarFetch
  // The HTTP plugin's fetch, loaded on first use.
  loadPluginFetch: () => Promise<SidecarFetch>
  // Whether a failure of the web view's fetch happened before the request left
  // the page, so that even a POST may go out once more.
  isPreSendFailure: (error: unknown) => boolean
  invokeCommand: <T>(command: string, args?: Record<string, unknown>) => Promise<T>
  // A fresh challenge for each identity probe: random, base64url, never reused.
  newChallenge: () => string
  // The proof our own back end must give for the challenge, worked out by the shell from the
  // secret only the user's processes can read. Without the shell it fails, and nothing is trusted.
  expectedProof: (challenge: string) => Promise<string>
  // What the page sends in X-Corvella-Key with each request to the back end, from the shell.
  appKey: () => Promise<string | null>
  listen: (event: string, handler: (event: { payload: unknown }) => void) => Promise<() => void>
  logDiagnostic: (
    level: DiagnosticLevel,
    source: string,
    message: string,
    context?: Record<string, unknown>,
  ) => Promise<void> | void
  getMailToken: () => string | null | Promise<string | null>
  setMailToken: (token: string) => unknown
  setMailProvider: (provider: string) => unknown
  clock: SidecarClock
  console: Pick<Console, 'info' | 'warn' | 'error'>
  // Whether the page is on its way out (a reload): its probes then fail because they are cut
  // off, which says nothing of the back end, and the next page checks for itself.
  pageLeaving: () => boolean
}
