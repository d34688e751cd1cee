export interface VelunEvent<T = unknown> {
  event: string
  id: number
  payload: T
}

export interface VelunBridge {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>
  listen(event: string, handler: (event: VelunEvent) => void): number
  unlisten(event: string, id: number): void
}

declare global {
  interface Window {
    // Injected by the desktop shell before the page's scripts run; absent in a plain browser.
    __VELUN__?: VelunBridge
  }
}
