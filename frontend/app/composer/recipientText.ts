// The text work of the recipient fields: putting a chosen address in place of
// the entry under the cursor, and checking what the user typed.
import { addressTokenAtCursor, parseAddressEntry, splitAddressList } from '~/mail/records'

export interface Insertion {
  text: string
  // Where the cursor goes: right after the inserted address.
  cursor: number
}

export function insertAddressAtCursor(value: string, cursor: number, address: string): Insertion {
  const token = addressTokenAtCursor(value, cursor)
  const before = value.slice(0, token.start)
  const after = value.slice(token.end)
  if (before === '') return { text: `${address}${after}`, cursor: address.length }
  const lead = `${before.trimEnd()} `
  return { text: `${lead}${address}${after}`, cursor: lead.length + address.length }
}

// Blank is valid; otherwise each entry must be an address, bare or as
// "Name <address>" (a reply to all copies the names as they came).
export function addressFieldError(value: string): string {
  if (!value.trim()) return ''
  for (const piece of splitAddressList(value)) {
    const part = piece.trim()
    if (part && !parseAddressEntry(part)) return `Invalid email address: ${part}`
  }
  return ''
}
