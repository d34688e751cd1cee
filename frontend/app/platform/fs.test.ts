import { afterEach, expect, it } from 'vitest'
import * as fs from './fs'

type Args = Record<string, unknown>

function fakeShell(answer: (cmd: string, args: Args) => unknown) {
  const calls: [string, Args][] = []
  window.__VELUN__ = {
    invoke: <T>(cmd: string, args: Args = {}) => {
      calls.push([cmd, args])
      try {
        return Promise.resolve(answer(cmd, args) as T)
      } catch (e) {
        return Promise.reject(e)
      }
    },
    listen: () => 0,
    unlisten: () => undefined,
  }
  return calls
}

afterEach(() => {
  delete window.__VELUN__
})

it('carries every byte value through base64, also past one slice', () => {
  const bytes = new Uint8Array(70000).map((_, i) => (i * 7) % 256)
  const text = fs.bytesToBase64(bytes)
  expect(text.slice(0, 8)).toBe('AAcOFRwj')
  // Compared as one buffer: element-wise equality of 70,000 values is slow on a busy machine.
  expect(Buffer.compare(fs.base64ToBytes(text), bytes)).toBe(0)
  expect(fs.bytesToBase64(new Uint8Array([102, 111, 111, 98]))).toBe('Zm9vYg==')
})

it('sends paths, base directories and options as the shell reads them', async () => {
  const calls = fakeShell((cmd) => (cmd === 'plugin:fs|read_file' ? 'AP8=' : cmd === 'plugin:fs|exists' ? true : null))
  await expect(fs.readFile('/home/u/Downloads/a.png')).resolves.toEqual(new Uint8Array([0, 255]))
  await fs.readTextFile('notes.txt', { baseDir: fs.BaseDirectory.AppData })
  await fs.writeFile('/tmp/report.pdf', new Uint8Array([1, 2, 3]), { createNew: true })
  await fs.writeFile('log.txt', new Uint8Array([104, 105]).buffer, { baseDir: 'AppLog', append: true })
  await fs.writeTextFile('/tmp/t.txt', 'hé')
  await fs.readDir('bin', { baseDir: 'Executable' })
  await expect(fs.exists(new URL('file:///tmp/My%20File.txt'))).resolves.toBe(true)
  await fs.mkdir('cache', { baseDir: 'Download', recursive: true })
  expect(calls).toEqual([
    ['plugin:fs|read_file', { path: '/home/u/Downloads/a.png' }],
    ['plugin:fs|read_text_file', { path: '$APPDATA/notes.txt' }],
    ['plugin:fs|write_file', { path: '/tmp/report.pdf', data: 'AQID', options: { createNew: true } }],
    ['plugin:fs|write_file', { path: '$APPLOG/log.txt', data: 'aGk=', options: { append: true } }],
    ['plugin:fs|write_file', { path: '/tmp/t.txt', data: 'aMOp', options: {} }],
    ['plugin:fs|read_dir', { path: '$EXE/bin' }],
    ['plugin:fs|exists', { path: '/tmp/My File.txt' }],
    ['plugin:fs|mkdir', { path: '$DOWNLOAD/cache', options: { recursive: true } }],
  ])
})

it('passes the shell refusal on unchanged', async () => {
  fakeShell(() => {
    throw 'forbidden path: /etc/shadow'
  })
  await expect(fs.readFile('/etc/shadow')).rejects.toBe('forbidden path: /etc/shadow')
})
