// The application package as the shell knows it.
import { invokePlugin } from './core'

export function getVersion(): Promise<string> {
  return invokePlugin<string>('app', 'version')
}
