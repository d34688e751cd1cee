// Who the user has written to: telling people from automated and
// machine-made addresses, collecting recipients from sent mail and drafts,
// merging the local and the back end's lists, and keeping the merged list.
import { parseAddressList, type MailMessage } from './records'

export interface ContactEntry {
  email: string
  displayName: string
}

// The back end's form of the same record.
export interface WireContact {
  email: string
  display_name: string
}

export const MERGED_SENT_CONTACTS_KEY = 'corvella_merged_sent_contacts_v1'

const RESERVED_LOCAL_PARTS = new Set(['mailer-daemon', 'postmaster', 'nobody', 'root', 'daemon', 'uploader', 'anonymous'])

const AUTOMATED_LOCAL_PART =
  /noreply|no-?reply|donotreply|do-?not-?reply|mailer-daemon|^postmaster(?:\.|$)|\bbounces?\b|newsletters?|\b(?:bulk|promo|promotions|marketing|mailing|automated|automation|campaign|transactional)\b|list-(?:un)?subscribe/i

const AUTOMATED_NAME_PHRASES = [
  'no reply',
  'do not reply',
  'donotreply',
  'automated message',
  'automated email',
  'mailing list',
  'newsletter',
  'do not respond',
]

// Their notification mail is real work correspondence.
const DEVELOPER_TOOL_DOMAINS = [
  'github.com',
  'gitlab.com',
  'slack.com',
  'atlassian.net',
  'notion.so',
  'figma.com',
  'linear.app',
  'asana.com',
]

const BULK_MAIL_DOMAIN_FRAGMENTS = [
  'mailchimp',
  'mcsv.net',
  'rsgsv.net',
  'list-manage.com',
  'sendgrid.net',
  'mailgun.org',
  'amazonses.com',
  'sparkpostmail.com',
  'mandrillapp.com',
  'constantcontact.com',
  'exacttarget.com',
  'sailthru.com',
  'klaviyomail.com',
  'hubspotemail.net',
]

const TAGGED_COMMAND = /^(?:unsubscribe|optout|opt[_-]out|leave|bounce|confirm|notifications?)[-_+](.*)$/i

const ALL_DIGITS = /^\d+$/
const HEX = /^[0-9a-f]+$/i

function digitCount(value: string): number {
  let count = 0
  for (const char of value) if (char >= '0' && char <= '9') count++
  return count
}

export function hexShare(value: string): number {
  if (value.length === 0) return 0
  let count = 0
  for (const char of value) if (/[0-9a-f]/i.test(char)) count++
  return count / value.length
}

export function looksLikeToken(value: string, separators: boolean): boolean {
  if (!(separators ? /^[A-Za-z0-9_-]+$/ : /^[A-Za-z0-9]+$/).test(value)) return false
  const n = value.length
  if (n < 42) return false
  const d = digitCount(value)
  const r = d / n
  return n > 63 || (n >= 52 && d >= 8 && r >= 0.07 && r <= 0.55) || (d >= 11 && r >= 0.11 && r <= 0.53)
}

export function looksLikeMixedToken(value: string): boolean {
  if (!/^[A-Za-z0-9_-]{18,}$/.test(value)) return false
  const d = digitCount(value)
  const r = d / value.length
  return d >= 4 && r >= 0.03 && r <= 0.55
}

export function looksLikePrefixedToken(value: string): boolean {
  const match = /^[A-Za-z]{3,18}[-_]([A-Za-z0-9_-]+)$/.exec(value)
  if (!match) return false
  const rest = match[1]!
  if (rest.length < 18) return false
  return looksLikeToken(rest, true) || (rest.length >= 28 && rest.length < 42 && looksLikeMixedToken(rest))
}

const dottedParts = (value: string) => value.split('.').filter(Boolean)

export function looksLikeNumericDottedId(value: string): boolean {
  if (value.length < 10 || !value.includes('.')) return false
  const parts = dottedParts(value)
  if (parts.length === 2 && parts.every((part) => ALL_DIGITS.test(part)) && parts.some((part) => part.length >= 12)) return true
  if (parts.length < 3) return false
  const numeric = parts.filter((part) => ALL_DIGITS.test(part))
  if (numeric.length < 2) return false
  const m = Math.max(...numeric.map((part) => part.length))
  const s = numeric.reduce((sum, part) => sum + part.length, 0)
  const k = numeric.length
  const p = parts.length
  const last = parts[p - 1]!
  const h = /^[0-9a-f]{4,16}$/i.test(last) && /[a-f]/i.test(last)
  return m >= 12 || (k >= 3 && s >= 15) || (m >= 9 && s >= 12 && p >= 4) || (m >= 15 && h) || (m >= 10 && h && p >= 4)
}

export function looksLikeDottedHex(value: string): boolean {
  if (value.length < 12 || !value.includes('.')) return false
  const parts = dottedParts(value)
  if (parts.length < 5) return false
  if (!parts.every((part) => /^[0-9a-f]{2,16}$/i.test(part))) return false
  const q = parts.filter((part) => /[a-f]/i.test(part)).length
  return (parts.length >= 6 && q >= 1) || q >= 2
}

export function isTaggedCommandAddress(localPart: string): boolean {
  const match = TAGGED_COMMAND.exec(localPart)
  if (!match) return false
  const rest = match[1]!
  if (!/^[A-Za-z0-9._-]{10,}$/.test(rest)) return false
  if (looksLikeNumericDottedId(rest) || looksLikeDottedHex(rest)) return true
  if (rest.length < 16) return false
  const stripped = rest.replace(/[._-]/g, '')
  if (stripped.length < 14) return false
  if (looksLikeToken(stripped, false) || looksLikeToken(rest.replace(/\./g, ''), true)) return true
  return looksLikeMixedToken(rest.replace(/[._]/g, '')) && rest.length >= 20
}

function onDomain(domain: string, base: string): boolean {
  return domain === base || domain.endsWith(`.${base}`)
}

export function isAutomatedSender(address: string, displayName = ''): boolean {
  const email = address.trim().toLowerCase()
  const at = email.lastIndexOf('@')
  if (at < 0) return true
  const local = email.slice(0, at)
  const domain = email.slice(at + 1)
  const name = displayName.trim().toLowerCase()
  if (RESERVED_LOCAL_PARTS.has(local) || AUTOMATED_LOCAL_PART.test(local)) return true
  if (name && AUTOMATED_NAME_PHRASES.some((phrase) => name.includes(phrase))) return true
  if (local.includes('notification') && !DEVELOPER_TOOL_DOMAINS.some((base) => onDomain(domain, base))) return true
  return BULK_MAIL_DOMAIN_FRAGMENTS.some((fragment) => domain.includes(fragment))
}

export function isMachineGeneratedAddress(address: string): boolean {
  const email = address.trim().toLowerCase()
  const at = email.lastIndexOf('@')
  if (at <= 0) return true
  const local = email.slice(0, at)
  const plus = local.indexOf('+')
  const base = plus < 0 ? local : local.slice(0, plus)
  const tag = plus < 0 ? '' : local.slice(plus + 1)
  if (base === '' || looksLikePrefixedToken(base) || isTaggedCommandAddress(local)) return true
  if (tag) {
    if (looksLikeNumericDottedId(tag) || looksLikeDottedHex(tag) || looksLikeToken(tag, true)) return true
    if (tag.includes('+')) {
      const joined = tag.replace(/\+/g, '')
      if (/^[a-z0-9_-]{42,}$/.test(joined) && looksLikeToken(joined, true)) return true
    }
  }
  if (looksLikeToken(base, false) || local.includes('=')) return true
  if (/^\d{1,8}\.[a-z0-9]{24,}$/.test(base) || /^[a-z0-9]{2,14}-\d{8,}$/.test(base) || /^[a-z]{3,8}-[a-z0-9]{16,}\.\d{4,}$/.test(base))
    return true
  const dotted = base.split(/[.=]+/)
  if (dotted.length >= 4 && /^[a-z0-9]{20,}$/.test(dotted[0]!) && dotted.slice(1).every((part) => ALL_DIGITS.test(part))) return true
  if (base.length >= 12 && HEX.test(base)) return true
  const pieces = base.split(/[-._]+/)
  if (pieces.some((part) => /^\d{8,}$/.test(part) || /^[0-9a-f]{12,}$/.test(part) || (part.length >= 16 && hexShare(part) >= 0.85)))
    return true
  return /^[a-z][a-z0-9_-]{0,28}-[0-9a-f]{10,}$/.test(base) || (base.length > 48 && hexShare(base) > 0.75)
}

export function isLikelyPersonalAddress(address: string, displayName = ''): boolean {
  return !isAutomatedSender(address, displayName) && !isMachineGeneratedAddress(address)
}

type RecipientSource = Pick<MailMessage, 'labels' | 'to' | 'cc'>

export function collectSentRecipients(messages: readonly RecipientSource[]): WireContact[] {
  const seen = new Set<string>()
  const found: WireContact[] = []
  for (const message of messages) {
    const labels = (message.labels ?? []).map((label) => String(label).toUpperCase())
    if (labels.includes('SPAM') || labels.includes('TRASH')) continue
    if (!labels.some((label) => label === 'SENT' || label === 'DRAFT' || label === 'DRAFTS')) continue
    for (const line of [message.to, message.cc]) {
      if (!line) continue
      for (const entry of parseAddressList(line)) {
        const name = entry.displayName ?? ''
        if (seen.has(entry.email) || !isLikelyPersonalAddress(entry.email, name)) continue
        seen.add(entry.email)
        found.push({ email: entry.email, display_name: name })
      }
    }
  }
  return found
}

type ContactStorage = Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>

function pageStorage(): ContactStorage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage
  } catch {
    return null
  }
}

export function loadMergedSentContacts(storage: ContactStorage | null = pageStorage()): ContactEntry[] {
  try {
    const parsed: unknown = JSON.parse(storage?.getItem(MERGED_SENT_CONTACTS_KEY) ?? 'null')
    if (!Array.isArray(parsed)) return []
    const entries: ContactEntry[] = []
    for (const item of parsed) {
      if (!item || typeof item !== 'object') continue
      const record = item as Record<string, unknown>
      const email = typeof record.email === 'string' ? record.email.trim().toLowerCase() : ''
      const displayName = typeof record.displayName === 'string' ? record.displayName.trim() : ''
      // A rule tightened since the list was stored drops what it now refuses.
      if (!email.includes('@') || !isLikelyPersonalAddress(email, displayName)) continue
      entries.push({ email, displayName })
    }
    return entries
  } catch {
    return []
  }
}

export function saveMergedSentContacts(list: readonly ContactEntry[], storage: ContactStorage | null = pageStorage()): void {
  try {
    storage?.setItem(MERGED_SENT_CONTACTS_KEY, JSON.stringify(list))
  } catch {
    // A full or refused storage only costs the suggestions of the next start.
  }
}

export function clearMergedSentContacts(storage: ContactStorage | null = pageStorage()): void {
  try {
    storage?.removeItem(MERGED_SENT_CONTACTS_KEY)
  } catch {
    // Nothing to keep.
  }
}

export function mergeContacts(local: readonly ContactEntry[], incoming: readonly WireContact[]): ContactEntry[] {
  const byAddress = new Map<string, ContactEntry>()
  for (const entry of local) {
    const email = (entry.email ?? '').trim().toLowerCase()
    const displayName = (entry.displayName ?? '').trim()
    if (email && isLikelyPersonalAddress(email, displayName)) byAddress.set(email, { email, displayName })
  }
  for (const entry of incoming) {
    const email = (entry.email ?? '').trim().toLowerCase()
    const name = (entry.display_name ?? '').trim()
    if (!email || !email.includes('@') || !isLikelyPersonalAddress(email, name)) continue
    const known = byAddress.get(email)
    if (!known) byAddress.set(email, { email, displayName: name })
    // The longer name is the fuller one: "Ann" never replaces "Ann Lee".
    else if (name && name.length > known.displayName.length) known.displayName = name
  }
  return [...byAddress.values()].sort((a, b) => a.email.localeCompare(b.email))
}

export function searchContacts(list: readonly ContactEntry[], query: string, limit = 8): ContactEntry[] {
  const needle = query.trim().toLowerCase()
  if (!needle) return []
  const found: ContactEntry[] = []
  for (const entry of list) {
    if (found.length >= limit) break
    if (!isLikelyPersonalAddress(entry.email, entry.displayName)) continue
    if (entry.email.includes(needle) || entry.displayName.toLowerCase().includes(needle)) found.push(entry)
  }
  return found
}
