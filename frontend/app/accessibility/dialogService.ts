// One modal dialog at a time for the whole page, answered through promises, so
// stores and views never fall back on the web view's own alert/confirm/prompt.
// The host component draws whatever this state holds.
import { reactive, readonly, type DeepReadonly } from 'vue'

export type DialogPriority = 'default' | 'info' | 'warning' | 'danger'
export type DialogVariant = 'dialog' | 'alertdialog'

export interface DialogSection {
  title: string
  items: string[]
}

export interface DialogInput {
  label: string
  placeholder?: string
  type?: string
  required?: boolean
  value?: string
}

export interface DialogOptions {
  title?: string
  description?: string
  confirmLabel?: string
  cancelLabel?: string | null
  // A third answer, beside confirming and cancelling.
  alternativeLabel?: string | null
  confirmFirst?: boolean
  dismissible?: boolean
  priority?: DialogPriority
  variant?: DialogVariant
  searchable?: boolean
  details?: string[]
  sections?: DialogSection[]
  input?: DialogInput
}

// The options of the open dialog, every default filled in.
export interface ResolvedDialogOptions {
  title: string
  description: string
  confirmLabel: string
  cancelLabel: string | null
  alternativeLabel: string | null
  confirmFirst: boolean
  dismissible: boolean
  priority: DialogPriority
  variant: DialogVariant
  searchable: boolean
  details: string[]
  sections: DialogSection[]
  input: DialogInput | null
}

export interface DialogResult {
  confirmed: boolean
  value: string
  // The third answer was chosen.
  alternative?: boolean
}

export type DialogChoice = 'confirm' | 'alternative' | 'cancel'

export interface DialogState {
  open: boolean
  options: ResolvedDialogOptions | null
}

export interface DialogService {
  readonly state: DeepReadonly<DialogState>
  openDialog: (options: DialogOptions) => Promise<DialogResult>
  closeDialog: (result: DialogResult) => void
  cancelDialog: () => void
  alertDialog: (message: string | DialogOptions) => Promise<void>
  confirmAction: (options: DialogOptions) => Promise<boolean>
  chooseAction: (options: DialogOptions) => Promise<DialogChoice>
  promptForValue: (options: DialogOptions) => Promise<string | null>
}

export const DEFAULT_CONFIRM_LABEL = 'Continue'
export const DEFAULT_CANCEL_LABEL = 'Cancel'
export const ALERT_TITLE = 'Corvella'
export const HTTP_ERROR_TITLE = 'Something went wrong'
const HTTP_ERROR_PATTERN = /^HTTP \d+:/

function cancelled(): DialogResult {
  return { confirmed: false, value: '' }
}

export function resolveDialogOptions(options: DialogOptions): ResolvedDialogOptions {
  const cancelLabel = options.cancelLabel === undefined ? DEFAULT_CANCEL_LABEL : options.cancelLabel
  // Spelling the field out with no value ties dismissing to having a cancel button.
  let dismissible = true
  if (options.dismissible !== undefined) dismissible = options.dismissible
  else if ('dismissible' in options) dismissible = cancelLabel !== null
  return {
    title: options.title ?? '',
    description: options.description ?? '',
    confirmLabel: options.confirmLabel ?? DEFAULT_CONFIRM_LABEL,
    cancelLabel,
    alternativeLabel: options.alternativeLabel || null,
    confirmFirst: options.confirmFirst ?? false,
    dismissible,
    priority: options.priority ?? 'default',
    variant: options.variant ?? 'dialog',
    searchable: options.searchable ?? false,
    // Copies, so a caller changing its own lists later does not redraw an open dialog.
    details: [...(options.details ?? [])],
    sections: (options.sections ?? []).map((section) => ({ title: section.title, items: [...section.items] })),
    input: options.input ? { ...options.input } : null,
  }
}

export function alertOptionsFromText(text: string): DialogOptions {
  const isHttpError = HTTP_ERROR_PATTERN.test(text.trim())
  return {
    title: isHttpError ? HTTP_ERROR_TITLE : ALERT_TITLE,
    priority: isHttpError ? 'danger' : 'default',
    description: text,
    confirmLabel: 'OK',
  }
}

export function createDialogService(): DialogService {
  const state = reactive<DialogState>({ open: false, options: null })
  let pending: ((result: DialogResult) => void) | null = null

  function settle(result: DialogResult): void {
    const deliver = pending
    pending = null
    deliver?.(result)
  }

  function openDialog(options: DialogOptions): Promise<DialogResult> {
    // No queue: whoever waits on the dialog being replaced hears "cancelled".
    settle(cancelled())
    const resolved = resolveDialogOptions(options)
    return new Promise<DialogResult>((resolve) => {
      pending = resolve
      state.options = resolved
      state.open = true
    })
  }

  function closeDialog(result: DialogResult): void {
    state.open = false
    state.options = null
    settle({ confirmed: result.confirmed, value: result.value, ...(result.alternative ? { alternative: true } : {}) })
  }

  function cancelDialog(): void {
    closeDialog(cancelled())
  }

  async function alertDialog(message: string | DialogOptions): Promise<void> {
    const options = typeof message === 'string' ? alertOptionsFromText(message) : message
    // Only its own button may close an alert.
    await openDialog({ ...options, cancelLabel: null, variant: 'alertdialog', dismissible: false })
  }

  async function confirmAction(options: DialogOptions): Promise<boolean> {
    const result = await openDialog({ ...options, variant: 'alertdialog' })
    return result.confirmed
  }

  async function chooseAction(options: DialogOptions): Promise<DialogChoice> {
    const result = await openDialog({ ...options, variant: 'alertdialog' })
    if (result.confirmed) return 'confirm'
    return result.alternative ? 'alternative' : 'cancel'
  }

  async function promptForValue(options: DialogOptions): Promise<string | null> {
    const result = await openDialog({ ...options, variant: 'dialog' })
    return result.confirmed ? result.value : null
  }

  return {
    state: readonly(state),
    openDialog,
    closeDialog,
    cancelDialog,
    alertDialog,
    confirmAction,
    chooseAction,
    promptForValue,
  }
}

let shared: DialogService | null = null

export function useDialogService(): DialogService {
  shared ??= createDialogService()
  return shared
}

// Cleared in place rather than replaced, so a host already on the page keeps
// drawing the same state; a caller still waiting gets the cancel result.
export function resetDialogService(): void {
  shared?.cancelDialog()
}

export function openDialog(options: DialogOptions): Promise<DialogResult> {
  return useDialogService().openDialog(options)
}

export function closeDialog(result: DialogResult): void {
  useDialogService().closeDialog(result)
}

export function cancelDialog(): void {
  useDialogService().cancelDialog()
}

export function alertDialog(message: string | DialogOptions): Promise<void> {
  return useDialogService().alertDialog(message)
}

export function confirmAction(options: DialogOptions): Promise<boolean> {
  return useDialogService().confirmAction(options)
}

export function chooseAction(options: DialogOptions): Promise<DialogChoice> {
  return useDialogService().chooseAction(options)
}

export function promptForValue(options: DialogOptions): Promise<string | null> {
  return useDialogService().promptForValue(options)
}
