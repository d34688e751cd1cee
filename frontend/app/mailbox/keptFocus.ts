// The desktop's screen reader keeps the first name it read of an element, so a
// button whose name changes is drawn anew (keyed by its name). Focus on such a
// button would fall to the page: this puts it back on the new button that
// carries the same `data-nav` value. When no element carries it any more, the
// optional `fallback` names the element to take the focus instead.
import { onBeforeUpdate, onUpdated, type Ref } from 'vue'
import { focusHasFallen } from '~/accessibility/focus'

export interface KeptFocusOptions {
  fallback?: () => HTMLElement | null | undefined
}

export function useKeptFocus(root: Ref<HTMLElement | null>, options: KeptFocusOptions = {}): void {
  let focused: string | null = null
  let wasInside = false
  onBeforeUpdate(() => {
    const active = document.activeElement
    wasInside = active instanceof HTMLElement && (root.value?.contains(active) ?? false)
    focused = wasInside ? ((active as HTMLElement).dataset.nav ?? null) : null
  })
  onUpdated(() => {
    if (!wasInside) return
    if (!focusHasFallen()) return
    const again = focused === null
      ? undefined
      : [...(root.value?.querySelectorAll<HTMLElement>('[data-nav]') ?? [])].find((el) => el.dataset.nav === focused)
    ;(again ?? options.fallback?.())?.focus({ preventScroll: true })
  })
}
