// The desktop's screen reader keeps the first name it read of an element, so a
// button whose name changes is drawn anew (keyed by its name). Focus on such a
// button would fall to the page: this puts it back on the new button that
// carries the same `data-nav` value.
import { onBeforeUpdate, onUpdated, type Ref } from 'vue'

export function useKeptFocus(root: Ref<HTMLElement | null>): void {
  let focused: string | null = null
  onBeforeUpdate(() => {
    const active = document.activeElement
    focused = active instanceof HTMLElement && root.value?.contains(active) ? (active.dataset.nav ?? null) : null
  })
  onUpdated(() => {
    if (!focused) return
    const active = document.activeElement
    if (active && active !== document.body && active.isConnected) return
    const again = [...(root.value?.querySelectorAll<HTMLElement>('[data-nav]') ?? [])].find((el) => el.dataset.nav === focused)
    again?.focus({ preventScroll: true })
  })
}
