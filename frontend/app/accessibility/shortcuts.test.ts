import { describe, expect, it } from 'vitest'
import {
  eventMatchesShortcut,
  formatShortcut,
  parseShortcut,
  reservedShortcuts,
  shortcutFromKeyEvent,
  speechRateValue,
  validateScreenshotShortcut,
} from './shortcuts'

const press = (key: string, held: Partial<Record<'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey', boolean>> = {}) => ({
  key,
  ctrlKey: false,
  metaKey: false,
  altKey: false,
  shiftKey: false,
  ...held,
})

describe('formatShortcut', () => {
  it.each([
    ['shift + ctrl + k', 'Ctrl + Shift + K'],
    ['Option+Command+f5', 'Cmd + Alt + F5'],
    ['control+meta+alt+shift+esc', 'Ctrl + Cmd + Alt + Shift + Escape'],
    ['alt + page up', 'Alt + PageUp'],
    ['ctrl + left', 'Ctrl + ArrowLeft'],
    ['ctrl + spacebar', 'Ctrl + Space'],
    ['Alt + MediaPlayPause', 'Alt + MediaPlayPause'],
    ['ctrl + a + b', 'Alt + Shift + S'],
    ['Alt', 'Alt + Shift + S'],
    ['Q', 'Alt + Shift + S'],
    ['ctrl + +', 'Alt + Shift + S'],
    ['', 'Alt + Shift + S'],
    ['ctrl + ThisKeyNameIsFarTooLongToKeep', 'Alt + Shift + S'],
  ])('%j → %j', (text, expected) => {
    expect(formatShortcut(text)).toBe(expected)
  })

  it('parses modifiers into flags with the canonical key', () => {
    expect(parseShortcut('cmd + shift + return')).toEqual({ ctrlKey: false, metaKey: true, altKey: false, shiftKey: true, key: 'Enter' })
  })
})

describe('shortcutFromKeyEvent', () => {
  it.each([
    [press('Shift', { shiftKey: true }), null],
    [press('Control', { ctrlKey: true }), null],
    [press('s'), null],
    [press('', { altKey: true }), null],
    [press(' ', { ctrlKey: true }), 'Ctrl + Space'],
    [press('s', { altKey: true, shiftKey: true }), 'Alt + Shift + S'],
    [press('!', { shiftKey: true }), 'Shift + !'],
    [press('ArrowUp', { metaKey: true, ctrlKey: true }), 'Ctrl + Cmd + ArrowUp'],
    [press('F5', { altKey: true }), 'Alt + F5'],
  ])('%j → %j', (event, expected) => {
    expect(shortcutFromKeyEvent(event)).toBe(expected)
  })
})

describe('eventMatchesShortcut', () => {
  it.each([
    [press('S', { altKey: true, shiftKey: true }), 'alt+shift+s', true],
    [press('s', { altKey: true, shiftKey: true, ctrlKey: true }), 'Alt + Shift + S', false],
    [press('s', { altKey: true }), 'Alt + Shift + S', false],
    [press('p', { altKey: true, shiftKey: true }), 'Alt + Shift + S', false],
    [press('s', { altKey: true, shiftKey: true }), 'S', false],
    [press('', { altKey: true, shiftKey: true }), 'Alt + Shift + S', false],
  ])('%j against %j is %s', (event, text, expected) => {
    expect(eventMatchesShortcut(event, text)).toBe(expected)
  })
})

describe('validateScreenshotShortcut', () => {
  const conflict = 'Choose a shortcut that does not conflict with Corvella controls.'
  it.each([
    ['alt+shift+v', conflict],
    ['Cmd + 3', conflict],
    ['shift + ctrl + r', conflict],
    ['Ctrl + Alt + P', null],
    // The screen curtain's second key.
    ['ctrl+alt+v', conflict],
    // The list's Control forms of D and X.
    ['ctrl+d', conflict],
    ['Ctrl + Space', conflict],
    ['Q', null],
  ])('%j → %j', (text, expected) => {
    expect(validateScreenshotShortcut(text)).toBe(expected)
  })

  it('refuses every reserved text and the list has 33 distinct entries in canonical form', () => {
    expect(new Set(reservedShortcuts).size).toBe(33)
    for (const text of reservedShortcuts) {
      expect(formatShortcut(text)).toBe(text)
      expect(validateScreenshotShortcut(text)).toBe(conflict)
    }
  })
})

describe('speechRateValue', () => {
  it.each([
    ['slow', 0.9],
    ['normal', 1],
    ['fast', 1.15],
    ['warp', 1],
    [undefined, 1],
    ['toString', 1],
  ])('%j → %s', (setting, rate) => {
    expect(speechRateValue(setting)).toBe(rate)
  })
})
