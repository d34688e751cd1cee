export interface VelunBridge {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>
}

declare global {
  interface Window {
    // Injected by the desktop shell before the page's scripts run; absent in a plain browser.
    __VELUN__?: VelunBridge
  }
}
