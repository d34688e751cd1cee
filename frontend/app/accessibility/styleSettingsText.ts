// What the appearance screen lists: the three looks, the six colour schemes as
// the editor names them, the colour rows in their display order and the display
// helpers. The model's own announcement labels live in appearance.ts.
import type { AppearanceHelperKey, AppearanceMode, ColorKey, PaletteKey } from './appearance'

export interface ModeOption {
  id: AppearanceMode
  label: string
  // The swatch shows the look's page colour and accent, whatever look is in use.
  background: string
  accent: string
}

export const MODE_OPTIONS: readonly ModeOption[] = [
  { id: 'light', label: 'Light', background: '#f5f8fc', accent: '#1f6feb' },
  { id: 'warm', label: 'Warm', background: '#f7f4ef', accent: '#2563eb' },
  { id: 'dark', label: 'Dark', background: '#131920', accent: '#4f9cf7' },
]

export interface SchemeOption {
  id: PaletteKey
  label: string
  description: string
}

export const SCHEME_OPTIONS: readonly SchemeOption[] = [
  { id: 'light', label: 'Light', description: 'Standard colors for regular light mode.' },
  { id: 'warm', label: 'Warm', description: 'Soft paper neutrals and blue accent, aligned with the Corvella website.' },
  { id: 'dark', label: 'Dark', description: 'Standard colors for regular dark mode.' },
  { id: 'lightHighContrast', label: 'Light High Contrast', description: 'Stronger selection and focus colors for light high contrast mode.' },
  { id: 'warmHighContrast', label: 'Warm High Contrast', description: 'High contrast on warm paper tones with orange complementary accents.' },
  { id: 'darkHighContrast', label: 'Dark High Contrast', description: 'Stronger selection and focus colors for dark high contrast mode.' },
]

export function schemeLabel(id: PaletteKey): string {
  return SCHEME_OPTIONS.find((option) => option.id === id)?.label ?? 'Light'
}

export interface ColorRow {
  key: ColorKey
  label: string
  help: string
}

export interface ColorRowGroup {
  id: 'general' | 'selected' | 'list'
  // Sub-sections carry a heading and an introduction; the general list has neither.
  heading: string | null
  rows: ColorRow[]
}

export const COLOR_ROW_GROUPS: readonly ColorRowGroup[] = [
  {
    id: 'general',
    heading: null,
    rows: [
      { key: 'accentColor', label: 'Accent', help: 'Used for main actions, links, and interactive emphasis.' },
      { key: 'accentHover', label: 'Accent Hover', help: 'Used when accent-colored controls are hovered or pressed.' },
      { key: 'focusColor', label: 'Focus Ring', help: 'Used for keyboard focus outlines and glow.' },
      { key: 'hoverEmailBg', label: 'Hovered Email Background', help: 'Used when an email row is hovered in the message list.' },
      { key: 'scrollbarThumb', label: 'Scrollbar', help: 'Used for the scrollbar thumb across the app.' },
      { key: 'selectedBg', label: 'Selection Background', help: 'Used for selected rows, active sidebar items, and active chips.' },
      { key: 'selectedText', label: 'Selected UI Text', help: 'Used for selected sidebar items, tabs, chips, and other active controls.' },
    ],
  },
  {
    id: 'selected',
    heading: 'Message list — selected or focused row',
    rows: [
      { key: 'selectedEmailBg', label: 'Row background', help: 'Background when the row has keyboard focus or is the selected message (reading pane).' },
      { key: 'selectedEmailSenderText', label: 'Sender', help: 'Sender (semibold) on the focused or selected row.' },
      { key: 'selectedEmailSubjectText', label: 'Subject', help: 'Subject (semibold) on the focused or selected row.' },
      { key: 'selectedEmailPreviewText', label: 'Preview snippet (base)', help: 'Base color for the snippet; on this row it is blended slightly darker than the subject.' },
      { key: 'selectedEmailTimeText', label: 'Time', help: 'Timestamp on the right for the focused or selected row.' },
    ],
  },
  {
    id: 'list',
    heading: 'Message list — other rows',
    rows: [
      { key: 'listEmailRowBg', label: 'Row background', help: 'Background for normal list rows (not the selected/focused row). Unread tint still applies on top.' },
      { key: 'listEmailSenderText', label: 'Sender', help: 'Sender name (semibold) on normal rows.' },
      { key: 'listEmailSubjectText', label: 'Subject', help: 'Subject line (semibold) on normal rows.' },
      { key: 'listEmailPreviewText', label: 'Preview snippet', help: 'Snippet line under the subject on normal rows.' },
      { key: 'listEmailTimeText', label: 'Time', help: 'Timestamp on the right for normal rows.' },
    ],
  },
]

export interface HelperOption {
  key: AppearanceHelperKey
  label: string
  help: string
}

export const HELPER_OPTIONS: readonly HelperOption[] = [
  { key: 'largerControls', label: 'Larger Controls', help: 'Makes buttons, fields, and tabs taller and easier to target.' },
  { key: 'strongerBorders', label: 'Stronger Borders', help: 'Adds more visible borders around controls and panels.' },
  { key: 'reduceTransparency', label: 'Reduce Transparency', help: 'Uses solid surfaces and removes blur behind overlays and headers.' },
]

// Arrow keys of a horizontal radio group: Right and Left wrap, Home and End go
// to the ends. Any other key answers null and is left alone.
export function radioKeyTarget(key: string, index: number, count: number): number | null {
  switch (key) {
    case 'ArrowRight':
      return (index + 1) % count
    case 'ArrowLeft':
      return (index - 1 + count) % count
    case 'Home':
      return 0
    case 'End':
      return count - 1
    default:
      return null
  }
}
