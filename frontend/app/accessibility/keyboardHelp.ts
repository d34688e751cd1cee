// The grouped table of the application's keys, shown by the help dialog and
// the accessibility screen. Only the table lives here; the keys are handled elsewhere.
import { defaultScreenshotShortcut, formatShortcut } from './shortcuts'

export interface KeyboardShortcutItem {
  group: string
  key: string
  action: string
}

export interface KeyboardShortcutGroup {
  title: string
  items: KeyboardShortcutItem[]
}

export function buildKeyboardShortcutGroups(screenshotShortcut: string = defaultScreenshotShortcut): KeyboardShortcutGroup[] {
  const rows: Array<[string, string, string]> = [
    ['Global', 'Alt + Shift + V', 'Toggle Vel Mora mode'],
    ['Global', formatShortcut(screenshotShortcut), 'Save a screenshot of the current Corvella window'],
    ['Global', 'Ctrl + Alt + V', 'Toggle Vel Mora mode'],
    ['Global', 'Ctrl/Cmd + ,', 'Open settings'],
    ['Global', 'Ctrl/Cmd + /', 'Open keyboard shortcuts help from the menu bar'],
    ['Global', 'F1 or ?', 'Open keyboard shortcuts help'],
    ['Global', 'Escape', 'Close dialogs or return to the previous view'],
    ['Global', 'Tab / Shift + Tab', 'Move through interactive controls'],
    ['Mailbox', 'Ctrl/Cmd + R', 'Refresh messages'],
    ['Mailbox', 'Ctrl/Cmd + N', 'Compose a new email'],
    ['Mailbox', 'Ctrl/Cmd + F', 'Search the current folder'],
    ['Mailbox', 'Enter or Arrow Down in the search box', 'Go to the first result'],
    ['Mailbox', 'Escape in the search box', 'Clear the search'],
    ['Mailbox', 'Ctrl/Cmd + 1', 'Go to Inbox'],
    ['Mailbox', 'Ctrl/Cmd + 2', 'Go to Sent'],
    ['Mailbox', 'Ctrl/Cmd + 3', 'Go to Drafts'],
    ['Mailbox', 'Ctrl/Cmd + 4', 'Go to Starred'],
    ['Mailbox', 'Ctrl/Cmd + 5', 'Go to All Inboxes when available'],
    ['Message List', 'Arrow Up / Arrow Down', 'Move between message rows'],
    ['Message List', 'Home / End', 'Jump to the first or last message row'],
    ['Message List', 'Enter or Space', 'Open the focused message'],
    ['Message List', 'Ctrl/Cmd + S', 'Star or unstar the focused message'],
    ['Message List', 'D', 'Delete the focused message with confirmation'],
    ['Message List', 'Ctrl/Cmd + D', 'Delete the focused message with confirmation'],
    ['Message List', 'X', 'Select or clear the focused message for bulk actions'],
    ['Message List', 'Ctrl + Space', 'Select or clear the focused message for bulk actions'],
    ['Message Detail', 'Ctrl/Cmd + Shift + R', 'Reply to the selected message'],
    ['Message Detail', 'Ctrl/Cmd + Alt + Shift + R', 'Reply to all recipients on the selected message'],
    ['Message Detail', 'Ctrl/Cmd + Shift + F', 'Forward the selected message'],
    ['Message Detail', 'Tab', 'Move between message actions and content'],
    ['Message Detail', 'Arrow Keys on attachment tabs', 'Switch attachment analysis views'],
    ['Composer', 'Ctrl/Cmd + Enter', 'Send the current draft'],
    ['Composer', 'Ctrl/Cmd + S', 'Save the current draft'],
    ['Composer', 'Ctrl/Cmd + B', 'Apply bold formatting in the HTML composer'],
    ['Composer', 'Ctrl/Cmd + I', 'Apply italic formatting in the HTML composer'],
    ['Composer', 'Ctrl/Cmd + U', 'Apply underline formatting in the HTML composer'],
    ['Composer', 'Escape', 'Close or minimize the composer'],
  ]
  const groups: KeyboardShortcutGroup[] = []
  for (const [group, key, action] of rows) {
    let target = groups[groups.length - 1]
    if (!target || target.title !== group) {
      target = { title: group, items: [] }
      groups.push(target)
    }
    target.items.push({ group, key, action })
  }
  return groups
}
