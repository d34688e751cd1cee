// The child-process group as the page uses it: handing a link to the default program.
import { invokePlugin } from './core'

export function open(path: string): Promise<void> {
  return invokePlugin<null>('shell', 'open', { path }).then(() => undefined)
}
