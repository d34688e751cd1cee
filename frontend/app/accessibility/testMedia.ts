// A page stand-in whose media queries the test can switch.
export interface FakeMedia {
  view: Window & Record<string, unknown>
  set: (query: string, matches: boolean) => void
}

export function fakeMedia(initial: Record<string, boolean> = {}, globals: Record<string, unknown> = {}): FakeMedia {
  const state = new Map(Object.entries(initial))
  const listeners = new Map<string, Set<(event: MediaQueryListEvent) => void>>()
  const matchMedia = (query: string) =>
    ({
      media: query,
      get matches() {
        return state.get(query) ?? false
      },
      addEventListener: (_: string, listener: (event: MediaQueryListEvent) => void) => {
        if (!listeners.has(query)) listeners.set(query, new Set())
        listeners.get(query)!.add(listener)
      },
      removeEventListener: (_: string, listener: (event: MediaQueryListEvent) => void) => {
        listeners.get(query)?.delete(listener)
      },
    }) as unknown as MediaQueryList
  return {
    view: { ...globals, matchMedia } as unknown as Window & Record<string, unknown>,
    set: (query, matches) => {
      state.set(query, matches)
      for (const listener of listeners.get(query) ?? []) listener({ matches, media: query } as MediaQueryListEvent)
    },
  }
}

export const REDUCED_MOTION = '(prefers-reduced-motion: reduce)'
export const HIGH_CONTRAST = '(prefers-contrast: high)'
export const DARK_SCHEME = '(prefers-color-scheme: dark)'
