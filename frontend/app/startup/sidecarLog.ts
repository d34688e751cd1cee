// Mirrors the back end's output lines into the web view's console, at a level
// that matches each line, so its log reads beside the front end's.
import type { EventHandler, UnlistenFn } from '~/platform/event'

export const SIDECAR_LOG_FLAG = '__CORVELLA_SIDECAR_LOG_LISTENERS__'
export const SIDECAR_STDOUT_EVENT = 'sidecar-stdout'
export const SIDECAR_STDERR_EVENT = 'sidecar-stderr'
export const PORT_IN_USE_WARNING =
  '[Corvella] Port 8009 is already in use — another sidecar or Corvella instance is running. Quit it or run: lsof -ti :8009 | xargs kill'

export interface SidecarLogDeps {
  window: Record<string, unknown>
  isDesktopRuntime: () => boolean
  listen: (event: string, handler: EventHandler<unknown>) => Promise<UnlistenFn>
  console: Pick<Console, 'debug' | 'warn' | 'error'>
}

function lineOf(payload: unknown): string {
  return typeof payload === 'string' ? payload.trimEnd() : ''
}

export function writeSidecarStdout(out: SidecarLogDeps['console'], payload: unknown): void {
  const line = lineOf(payload)
  if (line) out.debug('[sidecar]', line)
}

export function writeSidecarStderr(out: SidecarLogDeps['console'], payload: unknown): void {
  const line = lineOf(payload)
  if (!line) return
  const upper = line.toUpperCase()
  if (line.startsWith('Traceback') || upper.startsWith('ERROR:') || upper.startsWith('CRITICAL:')) {
    out.error('[sidecar]', line)
    const lower = line.toLowerCase()
    if (lower.includes('address already in use') || lower.includes('errno 48')) out.warn(PORT_IN_USE_WARNING)
  } else if (upper.startsWith('WARNING:')) {
    out.warn('[sidecar]', line)
  } else {
    out.debug('[sidecar]', line)
  }
}

// Listens once per window: a second run finds the flag and adds nothing.
export function installSidecarLogListeners(deps: SidecarLogDeps): boolean {
  if (!deps.isDesktopRuntime() || deps.window[SIDECAR_LOG_FLAG]) return false
  deps.window[SIDECAR_LOG_FLAG] = true
  const attach = (event: string, write: (out: SidecarLogDeps['console'], payload: unknown) => void) =>
    deps.listen(event, (e) => write(deps.console, e.payload)).catch((error: unknown) => {
      deps.console.warn(`[Corvella] Failed to listen to ${event}:`, error)
    })
  void attach(SIDECAR_STDOUT_EVENT, writeSidecarStdout)
  void attach(SIDECAR_STDERR_EVENT, writeSidecarStderr)
  return true
}
