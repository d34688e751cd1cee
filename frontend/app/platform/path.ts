// Folders and path text, worked out by the shell so the page and the shell
// always agree. Paths use '/', as everywhere on this platform.
import { invokePlugin } from './core'

export const sep = '/'
export const delimiter = ':'

export const BaseDirectory = {
  Audio: 'Audio',
  Cache: 'Cache',
  Config: 'Config',
  Data: 'Data',
  LocalData: 'LocalData',
  Document: 'Document',
  Download: 'Download',
  Picture: 'Picture',
  Public: 'Public',
  Video: 'Video',
  Resource: 'Resource',
  Temp: 'Temp',
  AppConfig: 'AppConfig',
  AppData: 'AppData',
  AppLocalData: 'AppLocalData',
  AppCache: 'AppCache',
  AppLog: 'AppLog',
  Desktop: 'Desktop',
  Executable: 'Executable',
  Font: 'Font',
  Home: 'Home',
  Runtime: 'Runtime',
  Template: 'Template',
} as const
export type BaseDirectory = (typeof BaseDirectory)[keyof typeof BaseDirectory]

// The folder, or `path` below it; the shell refuses a path that climbs out.
export function resolveDirectory(directory: BaseDirectory, path?: string): Promise<string> {
  return invokePlugin<string>('path', 'resolve_directory', path === undefined ? { directory } : { directory, path })
}

const dir = (directory: BaseDirectory) => () => resolveDirectory(directory)

export const audioDir = dir('Audio')
export const cacheDir = dir('Cache')
export const configDir = dir('Config')
export const dataDir = dir('Data')
export const localDataDir = dir('LocalData')
export const documentDir = dir('Document')
export const downloadDir = dir('Download')
export const pictureDir = dir('Picture')
export const publicDir = dir('Public')
export const videoDir = dir('Video')
export const resourceDir = dir('Resource')
export const tempDir = dir('Temp')
export const appConfigDir = dir('AppConfig')
export const appDataDir = dir('AppData')
export const appLocalDataDir = dir('AppLocalData')
export const appCacheDir = dir('AppCache')
export const appLogDir = dir('AppLog')
export const desktopDir = dir('Desktop')
export const executableDir = dir('Executable')
export const fontDir = dir('Font')
export const homeDir = dir('Home')
export const runtimeDir = dir('Runtime')
export const templateDir = dir('Template')

export function resolveResource(path: string): Promise<string> {
  return resolveDirectory('Resource', path)
}

export function normalize(path: string): Promise<string> {
  return invokePlugin<string>('path', 'normalize', { path })
}

export function join(...paths: string[]): Promise<string> {
  return invokePlugin<string>('path', 'join', { paths })
}

export function resolve(...paths: string[]): Promise<string> {
  return invokePlugin<string>('path', 'resolve', { paths })
}

export function dirname(path: string): Promise<string> {
  return invokePlugin<string>('path', 'dirname', { path })
}

// With the dot: ".pdf"; "" when there is none.
export function extname(path: string): Promise<string> {
  return invokePlugin<string>('path', 'extname', { path })
}

export function basename(path: string, ext?: string): Promise<string> {
  return invokePlugin<string>('path', 'basename', ext === undefined ? { path } : { path, ext })
}

export function isAbsolute(path: string): Promise<boolean> {
  return invokePlugin<boolean>('path', 'is_absolute', { path })
}

// The address under which the web view would load a local file. The shell
// serves no such scheme today; nothing in the app loads these addresses.
export function convertFileSrc(filePath: string, protocol = 'asset'): string {
  return `${protocol}://localhost/${encodeURIComponent(filePath)}`
}
