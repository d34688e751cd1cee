// SQLite databases in the application's configuration folder ("sqlite:<file>").
// Values are always bound as parameters ("?" or "?1", "?2"...), never written into the query.
import { invokePlugin } from './core'

export type SqlValue = null | boolean | number | string

export interface QueryResult {
  rowsAffected: number
  lastInsertId: number
}

// The shell answers a select as columns and rows of values, so that each row
// object here keeps the column order of the query. Blobs arrive as byte arrays.
interface SelectAnswer {
  columns: string[]
  rows: unknown[][]
}

export default class Database {
  readonly path: string

  constructor(path: string) {
    this.path = path
  }

  // Opens the database (creating it and applying its migrations) once.
  static async load(path: string): Promise<Database> {
    const db = await invokePlugin<string>('sql', 'load', { db: path })
    return new Database(db)
  }

  // For a database the shell already has open (a preloaded one).
  static get(path: string): Database {
    return new Database(path)
  }

  async execute(query: string, bindValues: SqlValue[] = []): Promise<QueryResult> {
    const [rowsAffected, lastInsertId] = await invokePlugin<[number, number]>('sql', 'execute', {
      db: this.path,
      query,
      values: bindValues,
    })
    return { rowsAffected, lastInsertId }
  }

  async select<T = Record<string, unknown>[]>(query: string, bindValues: SqlValue[] = []): Promise<T> {
    const { columns, rows } = await invokePlugin<SelectAnswer>('sql', 'select', {
      db: this.path,
      query,
      values: bindValues,
    })
    return rows.map((row) => {
      const out: Record<string, unknown> = {}
      columns.forEach((name, i) => {
        out[name] = row[i]
      })
      return out
    }) as T
  }

  close(): Promise<boolean> {
    return invokePlugin<boolean>('sql', 'close', { db: this.path })
  }
}
