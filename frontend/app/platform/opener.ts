// Links and files handed to the user's own programs.
import { invokePlugin } from './core'

// The shell opens web, mail and telephone links only; others are refused
// with "Not allowed to open url <url>".
export function openUrl(url: string): Promise<void> {
  return invokePlugin('opener', 'open_url', { url })
}

// Shows existing files (absolute paths) in their folder.
export function revealItemInDir(path: string | string[]): Promise<void> {
  return invokePlugin('opener', 'reveal_item_in_dir', { paths: Array.isArray(path) ? path : [path] })
}
