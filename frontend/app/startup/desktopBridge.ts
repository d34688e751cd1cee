// The front end's one way into the shell: commands, events and local file URLs,
// each failure written to the console before the caller sees it. Plus the
// diagnostic log, which also lands in the shell's frontend.log.
import { readonly, ref, type Ref } from 'vue'
import { isDesktopRuntime as hasVelunBridge } from '~/platform/runtime'
import type { EventHandler, UnlistenFn } from '~/platform/event'

export type { EventHandler, UnlistenFn }

export interface VelunOperations {
  invoke: <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>
  listen: <T = unknown>(event: string, handler: EventHandler<T>) => Promise<UnlistenFn>
  convertFileSrc: (filePath: string, protocol?: string) => string
}

// The shell's page interface is window.__VELUN__; the internals name is taken as
// presence too, so a shell that only offers that one is still recognised.
export function isDesktopRuntime(): boolean {
  if (hasVelunBridge()) return true
  return typeof window !== 'undefined' && (window as { __VELUN_INTERNALS__?: unknown }).__VELUN_INTERNALS__ != null
}

interface BridgeStatus {
  isAvailable: Ref<boolean>
  isLoading: Ref<boolean>
  error: Ref<string | null>
}

function newStatus(): BridgeStatus {
  return { isAvailable: ref(false), isLoading: ref(false), error: ref<string | null>(null) }
}

// One copy for the whole front end.
let bridge: VelunOperations | null = null
let initialised = false
const urlCache = new Map<string, string>()
const conversionsInFlight = new Map<string, Promise<string>>()
// Bumped by clearUrlCache, so a conversion that was running then does not refill the cache.
let cacheGeneration = 0
// For callers outside any component; nobody reads it.
const moduleStatus = newStatus()

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message
  return typeof error === 'string' ? error : String(error)
}

async function loadOperations(): Promise<VelunOperations> {
  // Loaded on first use rather than at import time.
  const [core, event, path] = await Promise.all([
    import('~/platform/core'),
    import('~/platform/event'),
    import('~/platform/path'),
  ])
  return { invoke: core.invoke, listen: event.listen, convertFileSrc: path.convertFileSrc }
}

async function initializeWith(status: BridgeStatus): Promise<VelunOperations | null> {
  if (initialised && bridge) {
    status.isAvailable.value = true
    return bridge
  }
  status.isLoading.value = true
  try {
    if (isDesktopRuntime()) {
      // Two first calls may both load; they get the same operations, so either result serves.
      bridge = await loadOperations()
      initialised = true
      status.isAvailable.value = true
      status.error.value = null
    } else {
      console.warn('Not running in Velun context')
      status.isAvailable.value = false
    }
  } catch (error) {
    console.error('Failed to initialize Velun:', error)
    status.error.value = messageOf(error)
    status.isAvailable.value = false
  } finally {
    status.isLoading.value = false
  }
  return initialised ? bridge : null
}

async function invokeWith<T>(status: BridgeStatus, command: string, args: Record<string, unknown>): Promise<T> {
  try {
    const ops = await initializeWith(status)
    if (!ops) throw new Error('Velun invoke not available')
    return await ops.invoke<T>(command, args)
  } catch (error) {
    // Only the name: arguments can hold tokens and passwords.
    console.error(`Failed to invoke command ${command}:`, error)
    throw error
  }
}

async function listenWith<T>(status: BridgeStatus, event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  try {
    const ops = await initializeWith(status)
    if (!ops) throw new Error('Velun listen not available')
    return await ops.listen<T>(event, handler)
  } catch (error) {
    console.error(`Failed to listen to event ${event}:`, error)
    throw error
  }
}

async function convertPath(status: BridgeStatus, filePath: string): Promise<string> {
  const generation = cacheGeneration
  const ops = await initializeWith(status)
  let url = filePath
  if (ops) {
    try {
      url = ops.convertFileSrc(filePath, 'asset')
    } catch (error) {
      console.error('Failed to convert file src:', error)
    }
  }
  if (generation === cacheGeneration) urlCache.set(filePath, url)
  return url
}

function imageUrlWith(status: BridgeStatus, filePath: string): Promise<string> {
  if (!filePath) return Promise.resolve('')
  const cached = urlCache.get(filePath)
  if (cached !== undefined) return Promise.resolve(cached)
  const running = conversionsInFlight.get(filePath)
  if (running) return running
  const pending: Promise<string> = convertPath(status, filePath).finally(() => {
    if (conversionsInFlight.get(filePath) === pending) conversionsInFlight.delete(filePath)
  })
  conversionsInFlight.set(filePath, pending)
  return pending
}

export function clearUrlCache(): void {
  cacheGeneration += 1
  urlCache.clear()
  conversionsInFlight.clear()
}

export function initializeVelun(): Promise<VelunOperations | null> {
  return initializeWith(moduleStatus)
}

export function invokeCommand<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return invokeWith<T>(moduleStatus, command, args)
}

export function addEventListener<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  return listenWith<T>(moduleStatus, event, handler)
}

export function getImageUrl(filePath: string): Promise<string> {
  return imageUrlWith(moduleStatus, filePath)
}

export function isSidecarRunning(): Promise<boolean> {
  return invokeCommand<boolean>('is_sidecar_running')
}

export function startSidecar(): Promise<string> {
  return invokeCommand<string>('start_sidecar')
}

export const DesktopBridge = Object.freeze({
  initializeVelun,
  invokeCommand,
  addEventListener,
  getImageUrl,
  clearUrlCache,
  isSidecarRunning,
  startSidecar,
})

// The shared bridge, with load state of this caller's own.
export function useDesktopBridge() {
  const status = newStatus()
  const invokeOwn = <T = unknown>(command: string, args: Record<string, unknown> = {}) =>
    invokeWith<T>(status, command, args)
  return {
    isAvailable: readonly(status.isAvailable),
    isLoading: readonly(status.isLoading),
    error: readonly(status.error),
    initializeVelun: () => initializeWith(status),
    invokeCommand: invokeOwn,
    addEventListener: <T = unknown>(event: string, handler: EventHandler<T>) => listenWith<T>(status, event, handler),
    getImageUrl: (filePath: string) => imageUrlWith(status, filePath),
    clearUrlCache,
    isSidecarRunning: () => invokeOwn<boolean>('is_sidecar_running'),
    startSidecar: () => invokeOwn<string>('start_sidecar'),
  }
}

// ---------------------------------------------------------------- diagnostic log

export type DiagnosticLevel = 'info' | 'warn' | 'error'

const MESSAGE_LIMIT = 500

function diagnosticMessage(message: unknown): string {
  const text = String(message ?? '').trim()
  if (!text) return 'unknown error'
  // By code point: a cut through a surrogate pair would leave text the shell cannot parse.
  const chars = Array.from(text)
  return chars.length > MESSAGE_LIMIT ? `${chars.slice(0, MESSAGE_LIMIT).join('')}...` : text
}

function diagnosticContext(context: Record<string, unknown> | undefined): string {
  if (!context || Object.keys(context).length === 0) return ''
  try {
    return JSON.stringify(context) ?? ''
  } catch {
    return '[unserializable-context]'
  }
}

// Never fails: a log line that cannot be forwarded must not break what logged it.
export async function logDiagnostic(
  level: DiagnosticLevel,
  source: string,
  message: unknown,
  context?: Record<string, unknown>,
): Promise<void> {
  const text = diagnosticMessage(message)
  const contextText = diagnosticContext(context)
  const line = contextText ? `${text} ${contextText}` : text
  const consoleLine = `[Corvella][${source}] ${line}`
  if (level === 'error') console.error(consoleLine)
  else if (level === 'warn') console.warn(consoleLine)
  else console.info(consoleLine)

  if (!isDesktopRuntime()) return
  try {
    // Straight to the shell: through invokeCommand a failure would log a second, louder line.
    const { invoke } = await import('~/platform/core')
    await invoke('log_message', { level, source, message: text, context: contextText })
  } catch (error) {
    console.warn('[Corvella] Failed to forward diagnostic log to Velun:', error)
  }
}
