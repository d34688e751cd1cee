import { describe, expect, it } from 'vitest'
import { buildKeyboardShortcutGroups } from './keyboardHelp'
import { parseShortcut } from './shortcuts'

describe('keyboard help groups', () => {
  it('has five titled groups in order, each item naming its own group', () => {
    const groups = buildKeyboardShortcutGroups()
    expect(groups.map((group) => [group.title, group.items.length])).toEqual([
      ['Global', 8],
      ['Mailbox', 10],
      ['Message List', 8],
      ['Message Detail', 5],
      ['Composer', 6],
    ])
    for (const group of groups) for (const item of group.items) expect(item.group).toBe(group.title)
  })

  it('lists search and settings by their keys', () => {
    const items = buildKeyboardShortcutGroups().flatMap((group) => group.items)
    expect(items.filter((item) => item.key === 'Ctrl/Cmd + F').map((item) => item.action)).toEqual(['Search the current folder'])
    expect(items.filter((item) => item.action === 'Open settings')).toEqual([{ group: 'Global', key: 'Ctrl/Cmd + ,', action: 'Open settings' }])
  })

  it.each([
    [undefined, 'Alt + Shift + S'],
    ['shift+alt+p', 'Alt + Shift + P'],
    ['nonsense', 'Alt + Shift + S'],
  ])('screenshot shortcut %j shows as %j in the second row', (shortcut, key) => {
    const [global] = buildKeyboardShortcutGroups(shortcut)
    expect(global!.items[1]).toEqual({ group: 'Global', key, action: 'Save a screenshot of the current Corvella window' })
    expect(global!.items[0]).toEqual({ group: 'Global', key: 'Alt + Shift + V', action: 'Toggle Vel Mora mode' })
  })

  // Orca keeps Alt+Shift+V for itself: the curtain's second key is listed too.
  it('lists both keys of the screen curtain', () => {
    const items = buildKeyboardShortcutGroups().flatMap((group) => group.items)
    expect(items.filter((item) => item.action === 'Toggle Vel Mora mode').map((item) => item.key)).toEqual([
      'Alt + Shift + V',
      'Ctrl + Alt + V',
    ])
  })

  // A screen reader may take single letters for its own navigation before the page sees them.
  it('gives every single-letter key a form with a modifier for the same action', () => {
    const items = buildKeyboardShortcutGroups().flatMap((group) => group.items)
    const letters = items.filter((item) => /^[A-Z]$/.test(item.key))
    expect(letters.map((item) => item.key)).toEqual(['D', 'X'])
    for (const letter of letters) {
      const twins = items.filter((item) => item.action === letter.action && item !== letter)
      expect([letter.key, twins.some((twin) => parseShortcut(twin.key.replace('Ctrl/Cmd', 'Ctrl')) !== null)]).toEqual([letter.key, true])
    }
  })
})
