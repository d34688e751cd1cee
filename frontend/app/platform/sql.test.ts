import { afterEach, describe, expect, it } from 'vitest'
import Database from './sql'

function fakeShell(answer: (cmd: string, args: Record<string, unknown>) => unknown) {
  const calls: [string, unknown][] = []
  window.__VELUN__ = {
    invoke: <T>(cmd: string, args: Record<string, unknown> = {}) => {
      calls.push([cmd, args])
      try {
        return Promise.resolve(answer(cmd, args) as T)
      } catch (e) {
        return Promise.reject(e)
      }
    },
    listen: () => 1,
    unlisten: () => undefined,
  }
  return calls
}

describe('sql', () => {
  afterEach(() => {
    delete window.__VELUN__
  })

  it('loads by url and sends every query with its values apart from the text', async () => {
    const calls = fakeShell((cmd, args) => {
      if (cmd === 'plugin:sql|load') return args.db
      if (cmd === 'plugin:sql|execute') return [1, 7]
      return true
    })
    const db = await Database.load('sqlite:notes.db')
    const hostile = "x'); DROP TABLE notes; --"
    await expect(db.execute('INSERT INTO notes (body, pinned) VALUES (?, ?)', [hostile, true])).resolves.toEqual({
      rowsAffected: 1,
      lastInsertId: 7,
    })
    await expect(db.close()).resolves.toBe(true)
    expect(calls).toEqual([
      ['plugin:sql|load', { db: 'sqlite:notes.db' }],
      [
        'plugin:sql|execute',
        { db: 'sqlite:notes.db', query: 'INSERT INTO notes (body, pinned) VALUES (?, ?)', values: [hostile, true] },
      ],
      ['plugin:sql|close', { db: 'sqlite:notes.db' }],
    ])
  })

  it('builds row objects in the column order of the query', async () => {
    fakeShell(() => ({
      columns: ['subject', 'id', 'avatar'],
      rows: [
        ['Hello', 2, [0, 255]],
        ['Re: Hello', 3, null],
      ],
    }))
    const rows = await Database.get('sqlite:work_timer.db').select<Record<string, unknown>[]>(
      'SELECT subject, id, avatar FROM m WHERE id > ?',
      [1],
    )
    expect(rows).toEqual([
      { subject: 'Hello', id: 2, avatar: [0, 255] },
      { subject: 'Re: Hello', id: 3, avatar: null },
    ])
    expect(rows.map((r) => Object.keys(r))).toEqual([
      ['subject', 'id', 'avatar'],
      ['subject', 'id', 'avatar'],
    ])
  })

  it("rejects with sqlite's message", async () => {
    fakeShell(() => {
      throw 'no such table: nope'
    })
    await expect(Database.get('sqlite:x.db').select('SELECT * FROM nope')).rejects.toBe('no such table: nope')
  })
})
