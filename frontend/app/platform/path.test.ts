import { afterEach, expect, it } from 'vitest'
import * as path from './path'

afterEach(() => {
  delete window.__VELUN__
})

function recordCalls() {
  const calls: [string, unknown][] = []
  window.__VELUN__ = {
    invoke: <T>(cmd: string, args?: Record<string, unknown>) => {
      calls.push([cmd, args])
      return Promise.resolve('/answer' as T)
    },
    listen: () => 0,
    unlisten: () => undefined,
  }
  return calls
}

it('sends each function to its command with the argument names the shell reads', async () => {
  const calls = recordCalls()
  const cases: [() => Promise<unknown>, string, Record<string, unknown>][] = [
    [() => path.downloadDir(), 'resolve_directory', { directory: 'Download' }],
    [() => path.appDataDir(), 'resolve_directory', { directory: 'AppData' }],
    [() => path.resolveDirectory('AppLog', 'frontend.log'), 'resolve_directory', { directory: 'AppLog', path: 'frontend.log' }],
    [() => path.resolveResource('icons/a.png'), 'resolve_directory', { directory: 'Resource', path: 'icons/a.png' }],
    [() => path.join('/a', 'b', '../c'), 'join', { paths: ['/a', 'b', '../c'] }],
    [() => path.resolve(), 'resolve', { paths: [] }],
    [() => path.normalize('/a//b'), 'normalize', { path: '/a//b' }],
    [() => path.dirname('/a/b'), 'dirname', { path: '/a/b' }],
    [() => path.extname('a.pdf'), 'extname', { path: 'a.pdf' }],
    [() => path.basename('/a/b.pdf'), 'basename', { path: '/a/b.pdf' }],
    [() => path.basename('/a/b.pdf', '.pdf'), 'basename', { path: '/a/b.pdf', ext: '.pdf' }],
    [() => path.isAbsolute('x'), 'is_absolute', { path: 'x' }],
  ]
  for (const [call] of cases) await expect(call()).resolves.toBe('/answer')
  expect(calls).toEqual(cases.map(([, command, args]) => [`plugin:path|${command}`, args]))
})

it('converts a file path into one encoded address', () => {
  expect(path.convertFileSrc('/home/u/My Pictures/a#1?.png')).toBe(
    'asset://localhost/%2Fhome%2Fu%2FMy%20Pictures%2Fa%231%3F.png',
  )
  expect(path.convertFileSrc('/tmp/ä.png', 'stream')).toBe('stream://localhost/%2Ftmp%2F%C3%A4.png')
})
