// Read on every call rather than once at import, so nothing depends on module load order.
export function isDesktopRuntime(): boolean {
  return typeof window !== 'undefined' && window.__VELUN__ != null
}
