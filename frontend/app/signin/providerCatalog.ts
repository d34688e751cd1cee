// The mail providers the sign-in offers, in the order of the grid and its arrow keys.
import { providerLogos } from './providerLogos'

export interface ProviderEntry {
  // Sent to the back end as the provider.
  id: string
  name: string
  // Empty when the provider has no picture: its mark is drawn instead.
  iconSrc: string
  gradient: string
  // Drawn white in a 24 by 24 view box where there is no picture.
  svg: readonly MarkShape[]
  placeholder: string
  description: string
}

// One shape of a mark: filled white, or a white outline.
export interface MarkShape {
  tag: 'path' | 'rect'
  attrs: Readonly<Record<string, string>>
  outline?: boolean
}

const filled = (d: string): MarkShape => ({ tag: 'path', attrs: { d } })
const stroked = (d: string): MarkShape => ({ tag: 'path', attrs: { d }, outline: true })

const marks = {
  gmail: [filled('M3 6.5A1.5 1.5 0 0 1 4.5 5h.6L12 10.3 18.9 5h.6A1.5 1.5 0 0 1 21 6.5v11a1.5 1.5 0 0 1-1.5 1.5H18V9.6l-6 4.6-6-4.6V19H4.5A1.5 1.5 0 0 1 3 17.5z')],
  outlook: [
    filled('M3 5.2 13 3.5v17L3 18.8zm5 3.3c-1.7 0-2.8 1.5-2.8 3.5s1.1 3.5 2.8 3.5 2.8-1.5 2.8-3.5S9.7 8.5 8 8.5zm0 1.5c.8 0 1.2.9 1.2 2s-.4 2-1.2 2-1.2-.9-1.2-2 .4-2 1.2-2z'),
    filled('M14 7h6.2c.4 0 .8.4.8.8v8.4c0 .4-.4.8-.8.8H14v-4.3l2.5 1.6 4-2.6V10l-4 2.6L14 11z'),
  ],
  apple_mail: [filled('M7.5 18.5a4.5 4.5 0 0 1-.6-8.96A5.5 5.5 0 0 1 17.5 9a4.75 4.75 0 0 1-.25 9.5z')],
  yahoo: [filled('M4 6h3.6l2.9 5.6L13.4 6H17l-5 9.2V19H9v-3.8zm13.5 0H21l-2.6 7.4h-2.6zm-1.9 9.2h2.8V18h-2.8z')],
  proton: [
    stroked('M4 7.5V17a1.5 1.5 0 0 0 1.5 1.5h13A1.5 1.5 0 0 0 20 17V7.5'),
    stroked('M4 7.5 10.6 13a2.2 2.2 0 0 0 2.8 0L20 7.5V7a1.5 1.5 0 0 0-1.5-1.5h-13A1.5 1.5 0 0 0 4 7z'),
  ],
  other: [
    { tag: 'rect', attrs: { x: '3.5', y: '5.5', width: '17', height: '13', rx: '2' }, outline: true },
    stroked('m4 7 8 6 8-6'),
  ],
} satisfies Record<string, readonly MarkShape[]>

export const ProviderCatalog: readonly ProviderEntry[] = Object.freeze([
  {
    id: 'gmail',
    name: 'Gmail',
    iconSrc: providerLogos.gmail,
    gradient: 'linear-gradient(135deg, #EA4335 0%, #FBBC05 50%, #34A853 75%, #4285F4 100%)',
    svg: marks.gmail,
    placeholder: 'you@gmail.com',
    description: 'Sign in securely with your Google account',
  },
  {
    id: 'outlook',
    name: 'Outlook',
    iconSrc: providerLogos.outlook,
    gradient: 'linear-gradient(135deg, #0078D4, #005A9E)',
    svg: marks.outlook,
    placeholder: 'you@outlook.com',
    description: 'Outlook, Hotmail, and Microsoft 365.',
  },
  {
    id: 'apple_mail',
    name: 'Apple Mail',
    iconSrc: providerLogos.apple_mail,
    gradient: 'linear-gradient(135deg, #5AC8FA, #007AFF)',
    svg: marks.apple_mail,
    placeholder: 'you@icloud.com',
    description: 'iCloud Mail for your Apple ID email.',
  },
  {
    id: 'yahoo',
    name: 'Yahoo',
    iconSrc: providerLogos.yahoo,
    gradient: 'linear-gradient(135deg, #6001D2, #410093)',
    svg: marks.yahoo,
    placeholder: 'you@yahoo.com',
    description: 'Connect your Yahoo Mail account',
  },
  {
    id: 'proton',
    name: 'ProtonMail',
    iconSrc: providerLogos.proton,
    gradient: 'linear-gradient(135deg, #6D4AFF, #8B6CFF)',
    svg: marks.proton,
    placeholder: 'you@proton.me',
    description: 'Requires ProtonMail Bridge running locally',
  },
  {
    id: 'other',
    name: 'Other',
    iconSrc: providerLogos.other,
    gradient: 'linear-gradient(135deg, #6b7280, #4b5563)',
    svg: marks.other,
    placeholder: 'name@example.com',
    description: 'Any IMAP account — we can look up server settings from your email domain',
  },
].map((entry) => Object.freeze(entry)))

export function providerById(id: string | null | undefined): ProviderEntry | null {
  if (!id) return null
  return ProviderCatalog.find((entry) => entry.id === id) ?? null
}

// Gmail and Outlook sign in through the browser; every other provider with a password.
export function isOAuthProvider(entry: ProviderEntry | null | undefined): boolean {
  return entry?.id === 'gmail' || entry?.id === 'outlook'
}

export function oauthProviderFor(entry: ProviderEntry | null | undefined): 'gmail' | 'outlook' {
  return entry?.id === 'outlook' ? 'outlook' : 'gmail'
}

// The word the texts use for the OAuth provider.
export function oauthProviderWord(provider: string): 'Microsoft' | 'Google' {
  return provider === 'outlook' ? 'Microsoft' : 'Google'
}
