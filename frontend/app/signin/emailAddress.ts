// Whole text, no blanks, one at sign with something before it, and a dot in
// the part after it with something on both sides.
export function isValidEmailAddress(text: string): boolean {
  return /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(text)
}
