import { describe, expect, it } from 'vitest'
import { createPreparedBodies, type KeptBody } from './preparedBodies'

const body = (name: string, size = 10): KeptBody => ({
  html: name.padEnd(size, '.'),
  sheet: '',
  urls: new Map([[name, `blob:${name}`]]),
})

describe('kept bodies', () => {
  it.each([
    // limit, maxChars, kept in order, then the ones that remain
    ['the count', 2, 1000, ['a', 'b', 'c'], ['b', 'c'], ['blob:a']],
    ['the size', 4, 25, ['a', 'b', 'c'], ['b', 'c'], ['blob:a']],
    ['the size of a huge newest', 4, 25, ['a', 'b', 'huge'], ['huge'], ['blob:a', 'blob:b']],
  ])('go oldest first past %s, their pictures with them', (_what, limit, maxChars, names, left, revoked) => {
    const gone: string[] = []
    const bodies = createPreparedBodies({ limit, maxChars, revoke: (url) => gone.push(url) })
    for (const name of names) bodies.keep(name, body(name, name === 'huge' ? 40 : 10))
    expect(names.filter((name) => bodies.take(name) !== null)).toEqual(left)
    expect(gone).toEqual(revoked)
  })

  it('a body taken again is the newest, and one kept anew under its source lets the old pictures go', () => {
    const gone: string[] = []
    const bodies = createPreparedBodies({ limit: 2, revoke: (url) => gone.push(url) })
    bodies.keep('a', body('a'))
    bodies.keep('b', body('b'))
    expect(bodies.take('a')?.html).toBe('a.........')
    bodies.keep('c', body('c'))
    expect([bodies.take('a') !== null, bodies.take('b'), bodies.take('c') !== null]).toEqual([true, null, true])
    bodies.keep('c', { ...body('c'), urls: new Map([['c', 'blob:c2']]) })
    bodies.clear()
    expect(gone).toEqual(['blob:b', 'blob:c', 'blob:a', 'blob:c2'])
  })
})
