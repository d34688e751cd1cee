import { describe, expect, it } from 'vitest'
import { composeBirthday, isValidBirthday, keepDigits, splitBirthday } from './birthdayHelpers'

describe('birthday helpers', () => {
  it.each([
    ['1a2', 2, '12'],
    ['12345', 4, '1234'],
    [' 0 7 ', 2, '07'],
    ['abc', 2, ''],
  ])('keepDigits(%j, %i) is %j', (text, n, kept) => {
    expect(keepDigits(text, n)).toBe(kept)
  })

  it.each([
    [{ month: '03', day: '07', year: '1990' }, '1990-03-07'],
    [{ month: '3', day: '07', year: '1990' }, ''],
    [{ month: '03', day: '7', year: '1990' }, ''],
    [{ month: '03', day: '07', year: '90' }, ''],
    [{ month: '0x3', day: '0-7', year: '19 90' }, '1990-03-07'],
    [{ month: '', day: '', year: '' }, ''],
  ])('composeBirthday(%j) is %j', (fields, composed) => {
    expect(composeBirthday(fields)).toBe(composed)
  })

  it.each([
    ['  1990-03-07 ', { month: '03', day: '07', year: '1990' }],
    ['1990-3-7', { month: '', day: '', year: '' }],
    ['07/03/1990', { month: '', day: '', year: '' }],
    ['', { month: '', day: '', year: '' }],
  ])('splitBirthday(%j)', (text, fields) => {
    expect(splitBirthday(text)).toEqual(fields)
  })

  // A fixed "today": 10 June 2025, in the user's own calendar.
  const now = new Date(2025, 5, 10, 15, 30)
  it.each([
    ['2001-02-29', false, 'not a leap year'],
    ['2000-02-29', true, 'a leap day'],
    ['1990-04-31', false, '31 April'],
    ['1990-13-01', false, 'month 13'],
    ['1899-12-31', false, 'before 1900'],
    ['2020-06-11', false, 'less than 5 years ago'],
    ['2020-06-10', true, 'exactly 5 years ago'],
    ['1905-06-10', true, 'exactly 120 years ago'],
    ['1905-06-09', false, 'more than 120 years ago'],
    [' 1988-11-05 ', true, 'blanks around'],
    ['1988-11-5', false, 'one-digit day'],
    ['', false, 'empty'],
  ])('isValidBirthday(%j) is %s (%s)', (text, valid) => {
    expect(isValidBirthday(text, now)).toBe(valid)
  })

  it('on 29 February the day five years before is the 28th', () => {
    const leapDay = new Date(2028, 1, 29, 9)
    expect(isValidBirthday('2023-02-28', leapDay)).toBe(true)
    expect(isValidBirthday('2023-03-01', leapDay)).toBe(false)
  })
})
