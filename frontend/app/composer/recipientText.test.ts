import { describe, expect, it } from 'vitest'
import { addressFieldError, insertAddressAtCursor } from './recipientText'

describe('putting a suggestion in place of the entry under the cursor', () => {
  // "|" marks the cursor; in the expected text it marks where the cursor goes.
  it.each([
    ['an|', 'ann@x.org|'],
    ['bo@x.org, an|', 'bo@x.org, ann@x.org|'],
    ['bo@x.org,an|', 'bo@x.org, ann@x.org|'],
    ['an|, bo@x.org', 'ann@x.org|, bo@x.org'],
    ['bo@x.org,   an|  , cy@x.org', 'bo@x.org, ann@x.org|, cy@x.org'],
    // The address already appears earlier: the cursor still goes after the new one.
    ['ann@x.org, an|', 'ann@x.org, ann@x.org|'],
    ['ann@x.org.uk, bo@x.org, a|', 'ann@x.org.uk, bo@x.org, ann@x.org|'],
  ])('%s gives %s', (typed, expected) => {
    const cursor = typed.indexOf('|')
    const result = insertAddressAtCursor(typed.replace('|', ''), cursor, 'ann@x.org')
    expect(result.text.slice(0, result.cursor) + '|' + result.text.slice(result.cursor)).toBe(expected)
  })
})

describe('checking a recipient line', () => {
  it.each([
    ['', ''],
    ['   ', ''],
    ['ann@x.org, bo@x.org cy@x.org', 'Invalid email address: bo@x.org cy@x.org'],
    ['ann@x.org,  bo@x.org ,', ''],
    ['Ann Lee <ann@x.org>, "Lee, Bo" <bo@x.org>', ''],
    ['Ann Lee <ann@x>, bo@x.org', 'Invalid email address: Ann Lee <ann@x>'],
    ['ann@x.org, bob', 'Invalid email address: bob'],
  ])('"%s" gives "%s"', (value, error) => {
    expect(addressFieldError(value)).toBe(error)
  })
})
