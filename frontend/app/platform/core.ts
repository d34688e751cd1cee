// The one way into the shell: its own commands by name, platform commands as
// "plugin:<group>|<command>". A refusal rejects with the shell's text.
import { isDesktopRuntime } from './runtime'

export { isDesktopRuntime }

export class DesktopUnavailableError extends Error {
  constructor(cmd: string) {
    super(`Not running in the desktop shell: ${cmd} is unavailable`)
    this.name = 'DesktopUnavailableError'
  }
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = typeof window !== 'undefined' ? window.__VELUN__ : undefined
  if (!bridge) return Promise.reject(new DesktopUnavailableError(cmd))
  return bridge.invoke<T>(cmd, args)
}

export function pluginKey(group: string, command: string): string {
  return `plugin:${group}|${command}`
}

export function invokePlugin<T = unknown>(
  group: string,
  command: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  return invoke<T>(pluginKey(group, command), args)
}
