// Which account service the page talks to. Kept apart from the client so the
// start-up road can name the address in its first diagnostic without loading it.
export const HOSTED_ACCOUNT_ORIGIN = 'https://accounts.corvella.app'
export const HOSTED_ACCOUNT_API_BASE = `${HOSTED_ACCOUNT_ORIGIN}/api`
export const DEV_ACCOUNT_API_BASE = 'http://127.0.0.1:8011/api'
export const DEV_SHELL_SOURCE = 'desktop-loopback-admin(dev-shell)'
export const IMPLICIT_SOURCE = 'velun-implicit-production'

// The build-time settings, in the order they are tried; the name is the source label.
export const ACCOUNT_SETTING_NAMES = ['CORVELLA_ADMIN_API_URL', 'CORVELLA_ACCOUNT_API_BASE', 'CORVELLA_SYNC_API_BASE'] as const
export type AccountSettingName = (typeof ACCOUNT_SETTING_NAMES)[number]
export type AccountSettings = Partial<Record<AccountSettingName, string | undefined>>

export interface AccountApiBase {
  baseUrl: string
  source: string
}

// Replaced at generate time with the values the build was given.
export function builtInSettings(): AccountSettings {
  return {
    CORVELLA_ADMIN_API_URL: import.meta.env.CORVELLA_ADMIN_API_URL as string | undefined,
    CORVELLA_ACCOUNT_API_BASE: import.meta.env.CORVELLA_ACCOUNT_API_BASE as string | undefined,
    CORVELLA_SYNC_API_BASE: import.meta.env.CORVELLA_SYNC_API_BASE as string | undefined,
  }
}

function isDevShellPage(href: string | null): boolean {
  try {
    if (!href) return false
    const url = new URL(href)
    const host = url.hostname.toLowerCase()
    if (host !== '127.0.0.1' && host !== 'localhost' && host !== '[::1]') return false
    const port = url.port || (url.protocol === 'https:' ? '443' : url.protocol === 'http:' ? '80' : '')
    return url.searchParams.has('velun-dev') || port === '3140'
  } catch {
    return false
  }
}

export function chooseAccountApiBase(settings: AccountSettings, href: string | null): AccountApiBase {
  if (isDevShellPage(href)) return { baseUrl: DEV_ACCOUNT_API_BASE, source: DEV_SHELL_SOURCE }
  for (const name of ACCOUNT_SETTING_NAMES) {
    const raw = settings[name]
    if (typeof raw !== 'string' || raw.trim() === '') continue
    let base = raw.trim().replace(/\/+$/, '')
    if (!base.endsWith('/api')) base = `${base}/api`
    // A path relative to the page would reach the mail back end, not the service.
    if (base === '/api' || base.startsWith('/api/')) return { baseUrl: HOSTED_ACCOUNT_API_BASE, source: `${name}->hosted-admin` }
    return { baseUrl: base, source: name }
  }
  return { baseUrl: HOSTED_ACCOUNT_API_BASE, source: IMPLICIT_SOURCE }
}

// The page's own choice, as the account client makes it.
export function resolveAccountApiBase(): AccountApiBase {
  return chooseAccountApiBase(builtInSettings(), typeof window === 'undefined' ? null : window.location.href)
}
