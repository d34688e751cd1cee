// File choosers and message boxes, modal to the window that asks.
import { invokePlugin } from './core'

export interface DialogFilter {
  name: string
  extensions: string[] // without the dot
}

export interface OpenDialogOptions {
  title?: string
  directory?: boolean
  multiple?: boolean
  defaultPath?: string
  filters?: DialogFilter[]
  canCreateDirectories?: boolean
}

export interface SaveDialogOptions {
  title?: string
  defaultPath?: string
  filters?: DialogFilter[]
  canCreateDirectories?: boolean
}

export type MessageKind = 'info' | 'warning' | 'error'

export interface MessageDialogOptions {
  title?: string
  kind?: MessageKind
  okLabel?: string
}

// Options left out are not sent, so the shell's defaults apply.
function defined(options: object): Record<string, unknown> {
  return Object.fromEntries(Object.entries(options).filter(([, v]) => v !== undefined))
}

// null when the user cancelled.
export function open(options: OpenDialogOptions & { multiple: true }): Promise<string[] | null>
export function open(options?: OpenDialogOptions): Promise<string | null>
export function open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invokePlugin('dialog', 'open', defined(options))
}

export function save(options: SaveDialogOptions = {}): Promise<string | null> {
  return invokePlugin('dialog', 'save', defined(options))
}

export function message(text: string, options: string | MessageDialogOptions = {}): Promise<boolean> {
  const opts = typeof options === 'string' ? { title: options } : options
  return invokePlugin('dialog', 'message', defined({ ...opts, message: text }))
}
