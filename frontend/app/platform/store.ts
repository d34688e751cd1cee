// Key-value files in the app's data folder, through the shell's store plugin.
// Loading one file twice gives the same store; changes are saved by the shell
// after a short pause (autoSave) or on save().
import { invokePlugin } from './core'

export interface StoreOptions {
  defaults?: Record<string, unknown>
  // true: 100 ms after the last change; a number: that many ms; false: only on save().
  autoSave?: boolean | number
  // Start from the defaults whatever the file holds.
  createNew?: boolean
}

export class Store {
  constructor(readonly rid: number) {}

  private call<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    return invokePlugin<T>('store', command, { rid: this.rid, ...args })
  }

  async set(key: string, value: unknown): Promise<void> {
    await this.call('set', { key, value: value === undefined ? null : value })
  }

  async get<T>(key: string): Promise<T | undefined> {
    const [value, exists] = await this.call<[T, boolean]>('get', { key })
    return exists ? value : undefined
  }

  has(key: string): Promise<boolean> {
    return this.call<boolean>('has', { key })
  }

  // True when the key was there.
  delete(key: string): Promise<boolean> {
    return this.call<boolean>('delete', { key })
  }

  async clear(): Promise<void> {
    await this.call('clear')
  }

  // Back to the defaults it was loaded with.
  async reset(): Promise<void> {
    await this.call('reset')
  }

  keys(): Promise<string[]> {
    return this.call<string[]>('keys')
  }

  values<T = unknown>(): Promise<T[]> {
    return this.call<T[]>('values')
  }

  entries<T = unknown>(): Promise<[string, T][]> {
    return this.call<[string, T][]>('entries')
  }

  length(): Promise<number> {
    return this.call<number>('length')
  }

  // Reads the file again; unsaved changes are dropped.
  async reload(): Promise<void> {
    await this.call('reload')
  }

  async save(): Promise<void> {
    await this.call('save')
  }
}

// `path` is a plain file name, such as "corvella_auth.json".
export async function load(path: string, options?: StoreOptions): Promise<Store> {
  const rid = await invokePlugin<number>('store', 'load', options === undefined ? { path } : { path, options })
  return new Store(rid)
}

export async function getStore(path: string): Promise<Store | null> {
  const rid = await invokePlugin<number | null>('store', 'get_store', { path })
  return rid === null ? null : new Store(rid)
}
