// Files through the shell's fs plugin. Bytes travel as base64 text both ways.
// A path is absolute, or relative to a base directory given as `baseDir`; the
// shell checks every path against what the page may touch.
import { invokePlugin } from './core'
import { BaseDirectory } from './path'

// One set of folder names for the path and fs modules.
export { BaseDirectory }

// The shell's spelling: "$APPDATA", "$DOWNLOAD", … ("$EXE" for Executable).
export function baseDirVariable(dir: BaseDirectory): string {
  return dir === 'Executable' ? '$EXE' : `$${dir.toUpperCase()}`
}

export function bytesToBase64(bytes: Uint8Array): string {
  let binary = ''
  // In slices: spreading a large array into one call overflows the stack.
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000))
  }
  return btoa(binary)
}

export function base64ToBytes(text: string): Uint8Array {
  const binary = atob(text)
  const out = new Uint8Array(binary.length)
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i)
  return out
}

export interface PathOptions {
  baseDir?: BaseDirectory
}

export interface WriteFileOptions extends PathOptions {
  append?: boolean
  create?: boolean
  createNew?: boolean
  mode?: number
}

export interface MkdirOptions extends PathOptions {
  recursive?: boolean
  mode?: number
}

export interface DirEntry {
  name: string
  isDirectory: boolean
  isFile: boolean
  isSymlink: boolean
}

function target(path: string | URL, baseDir?: BaseDirectory): string {
  const text = path instanceof URL ? decodeURIComponent(path.pathname) : path
  return baseDir ? `${baseDirVariable(baseDir)}/${text}` : text
}

// The options the shell reads, without the page-side baseDir.
function shellOptions(options?: PathOptions): Record<string, unknown> {
  const rest: Record<string, unknown> = { ...options }
  delete rest.baseDir
  return rest
}

export async function readFile(path: string | URL, options?: PathOptions): Promise<Uint8Array> {
  const text = await invokePlugin<string>('fs', 'read_file', { path: target(path, options?.baseDir) })
  return base64ToBytes(text)
}

export function readTextFile(path: string | URL, options?: PathOptions): Promise<string> {
  return invokePlugin<string>('fs', 'read_text_file', { path: target(path, options?.baseDir) })
}

// A whole-file write replaces the file at once: a reader never sees half of it.
export async function writeFile(
  path: string | URL,
  data: Uint8Array | ArrayBuffer,
  options?: WriteFileOptions,
): Promise<void> {
  const bytes = data instanceof Uint8Array ? data : new Uint8Array(data)
  await invokePlugin('fs', 'write_file', {
    path: target(path, options?.baseDir),
    data: bytesToBase64(bytes),
    options: shellOptions(options),
  })
}

export function writeTextFile(path: string | URL, text: string, options?: WriteFileOptions): Promise<void> {
  return writeFile(path, new TextEncoder().encode(text), options)
}

export function readDir(path: string | URL, options?: PathOptions): Promise<DirEntry[]> {
  return invokePlugin<DirEntry[]>('fs', 'read_dir', { path: target(path, options?.baseDir) })
}

export function exists(path: string | URL, options?: PathOptions): Promise<boolean> {
  return invokePlugin<boolean>('fs', 'exists', { path: target(path, options?.baseDir) })
}

export async function mkdir(path: string | URL, options?: MkdirOptions): Promise<void> {
  await invokePlugin('fs', 'mkdir', { path: target(path, options?.baseDir), options: shellOptions(options) })
}
