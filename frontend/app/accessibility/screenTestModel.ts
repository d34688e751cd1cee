// Fresh settings and view-preference models for the settings screens' tests,
// on the test page's local storage, with every announcement and cue recorded.
import { vi } from 'vitest'
import { createMailboxViewPreferences, VIEW_PREFERENCES_STORAGE_KEY } from '~/mailbox/viewPreferences'
import { createFocusHelpers } from './focus'
import { createAccessibilitySettingsModel, SETTINGS_STORAGE_KEY } from './settingsModel'
import { fakeMedia } from './testMedia'

export interface ScreenModels {
  model: ReturnType<typeof createAccessibilitySettingsModel>
  preferences: ReturnType<typeof createMailboxViewPreferences>
  announce: ReturnType<typeof vi.fn>
  cues: Record<'playSuccessSound' | 'playErrorSound' | 'playNavigationSound' | 'playPageChangeSound', ReturnType<typeof vi.fn>>
}

export const current: { models: ScreenModels | null } = { models: null }

// `pageGlobals` stand for what a screen reader leaves on the page (NVDA, orca, …).
export function freshScreenModels(pageGlobals: Record<string, unknown> = {}): ScreenModels {
  localStorage.clear()
  const announce = vi.fn()
  const cues = {
    playSuccessSound: vi.fn(),
    playErrorSound: vi.fn(),
    playNavigationSound: vi.fn(),
    playPageChangeSound: vi.fn(),
  }
  const model = createAccessibilitySettingsModel({
    view: () => fakeMedia({}, pageGlobals).view,
    storage: () => localStorage,
    announce,
    cues,
  })
  model.startAccessibilitySettings()
  const preferences = createMailboxViewPreferences({ storage: () => localStorage, announce: (text) => announce(text) })
  announce.mockClear()
  current.models = { model, preferences, announce, cues }
  return current.models
}

export function useTestAccessibilitySettings() {
  const { startAccessibilitySettings: _start, ...offered } = current.models!.model
  void _start
  return { ...offered, ...createFocusHelpers() }
}

export function useTestViewPreferences() {
  const { load: _load, ...offered } = current.models!.preferences
  void _load
  return offered
}

export function storedSettings(): Record<string, unknown> {
  return JSON.parse(localStorage.getItem(SETTINGS_STORAGE_KEY) ?? '{}')
}

export function storedViewPreferences(): Record<string, unknown> {
  return JSON.parse(localStorage.getItem(VIEW_PREFERENCES_STORAGE_KEY) ?? '{}')
}

// happy-dom lays nothing out: give every element a box unless it or an ancestor
// is not displayed, so the focus rules can tell shown from hidden.
export function layOutBoxes(): () => void {
  const original = Element.prototype.getClientRects
  Element.prototype.getClientRects = function (this: Element) {
    for (let node = this as Element | null; node; node = node.parentElement) {
      if (getComputedStyle(node).display === 'none') return [] as unknown as DOMRectList
    }
    return [new DOMRect(0, 0, 10, 10)] as unknown as DOMRectList
  }
  return () => {
    Element.prototype.getClientRects = original
  }
}
