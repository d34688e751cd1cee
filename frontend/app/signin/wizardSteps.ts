// The wizard's steps, their progress dots and what is said on entering each.
// The product-account panel is a step of its own ("corvella-login"); it has no
// dot, like the welcome step.
import type { ProviderEntry } from './providerCatalog'

export type WizardStep = 'welcome' | 'provider' | 'signin' | 'corvella-login'
export type WizardMode = 'primary' | 'add-inbox'
export type StepDirection = 'slide-forward' | 'slide-back'

export interface ProgressStep {
  step: WizardStep
  label: string
}

const LABELS: Record<'welcome' | 'provider' | 'signin', string> = {
  welcome: 'Welcome',
  provider: 'Choose Provider',
  signin: 'Login',
}

export function stepList(mode: WizardMode, preselected: boolean): ProgressStep[] {
  const steps: Array<keyof typeof LABELS> =
    mode === 'primary' ? ['welcome', 'provider', 'signin'] : preselected ? ['signin'] : ['provider', 'signin']
  return steps.map((step) => ({ step, label: LABELS[step] }))
}

export function firstStep(mode: WizardMode, preselected: boolean, forceCorvellaLogin: boolean): WizardStep {
  if (forceCorvellaLogin) return 'corvella-login'
  if (mode === 'add-inbox') return preselected ? 'signin' : 'provider'
  return 'welcome'
}

export function showsProgressDots(step: WizardStep): boolean {
  return step === 'provider' || step === 'signin'
}

// The sign-in step is announced by its provider instead.
export function stepAnnouncement(step: WizardStep): string | null {
  switch (step) {
    case 'welcome':
      return 'Welcome to Corvella. Sign up to choose your email provider and create a new account, or login if you already signed up and made a Corvella account.'
    case 'provider':
      return 'Choose your email provider. Use arrow keys to move between providers, Enter or Space to select one.'
    case 'corvella-login':
      return 'Corvella account login for people who already signed up and made an account. Enter your Corvella email and password, or go to sign up to choose a provider.'
    default:
      return null
  }
}

export const APPLE_ACCOUNT_SITE = 'https://account.apple.com'
const APPLE_ACCOUNT_SITE_SPOKEN = 'account dot apple dot com'

export function providerAnnouncement(provider: ProviderEntry | null): string {
  if (!provider) return 'Login. Follow the instructions on this screen.'
  switch (provider.id) {
    case 'gmail':
      return 'Login with Gmail. Press the button to login with your Google account.'
    case 'outlook':
      // Outlook signs in with Microsoft only.
      return 'Login with Outlook. Press the button to login with your Microsoft account.'
    case 'apple_mail':
      return `Login with Apple Mail. Use your iCloud email address and an app-specific password from ${APPLE_ACCOUNT_SITE_SPOKEN}, not your Apple ID password.`
    default:
      return `Login with ${provider.name}. Enter your email and password.`
  }
}

// The card an arrow, Home or End key moves to, or null for any other key.
export function cardIndexForKey(key: string, index: number, count: number): number | null {
  if (count === 0) return null
  switch (key) {
    case 'ArrowRight':
    case 'ArrowDown':
      return (index + 1) % count
    case 'ArrowLeft':
    case 'ArrowUp':
      return (index - 1 + count) % count
    case 'Home':
      return 0
    case 'End':
      return count - 1
    default:
      return null
  }
}
