// The root view's side of the product-account onboarding dialog: when it shows,
// what it is given from the store, and which store action answers each event.
import type { ProductAccountSession } from '~/mail/credentials'

export interface OnboardingHostStore {
  readonly isAuthenticated: boolean
  readonly showCorvellaAccountOnboarding: boolean
  readonly corvellaAccountOnboardingMode: 'register' | 'login' | 'complete'
  readonly corvellaAccount: ProductAccountSession | null
  readonly corvellaEmailVerificationPending: { email: string; message: string } | null
  readonly activeAccount: { userEmail: string; token?: string } | null
  readonly userEmail: string
  registerCorvellaAccount(details: { email: string; password: string; demographics?: unknown }): Promise<ProductAccountSession | null>
  loginCorvellaAccount(details: { email: string; password: string }): Promise<ProductAccountSession>
  completeCorvellaAccountOnboarding(details: { gender: string; birthday: string }): Promise<ProductAccountSession | null>
  completeCorvellaAccountSignIn(session: ProductAccountSession): Promise<ProductAccountSession> | ProductAccountSession
  cancelCorvellaEmailVerification(): void
  skipCorvellaAccountOnboarding(): Promise<void> | void
  showStatus(message: string, tone: 'info' | 'success' | 'warning' | 'error'): void
}

// In mode "login" without a mail session the sign-in view shows the account
// sign-in instead of the dialog.
export function showsOnboardingModal(store: OnboardingHostStore): boolean {
  return store.showCorvellaAccountOnboarding && (store.corvellaAccountOnboardingMode !== 'login' || store.isAuthenticated)
}

export function forcesAccountSignIn(store: OnboardingHostStore): boolean {
  return store.showCorvellaAccountOnboarding && store.corvellaAccountOnboardingMode === 'login' && !store.isAuthenticated
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : ''
}

export function onboardingDefaults(store: OnboardingHostStore) {
  const account = store.corvellaAccount?.account as
    | { email?: unknown; fullName?: unknown; onboarding?: { demographics?: { gender?: unknown; birthday?: unknown } } }
    | undefined
  const demographics = account?.onboarding?.demographics
  return {
    email: text(account?.email) || store.activeAccount?.userEmail || store.userEmail || '',
    fullName: text(account?.fullName),
    gender: text(demographics?.gender),
    birthday: text(demographics?.birthday),
  }
}

export interface OnboardingHandlerDeps {
  store: OnboardingHostStore
  isModalShown: () => boolean
  openGuideWelcome: () => Promise<void> | void
  console: Pick<Console, 'info' | 'warn'>
}

export function createOnboardingHandlers({ store, isModalShown, openGuideWelcome, console: log }: OnboardingHandlerDeps) {
  // A sign-up that ended in a verification step: welcome the user once the address is verified.
  let welcomeAfterVerification = false

  return {
    get welcomeAfterVerification() {
      return welcomeAfterVerification
    },
    async register(details: { email: string; password: string; demographics?: unknown }): Promise<void> {
      welcomeAfterVerification = false
      log.info('[Corvella][onboarding] Register requested', { email: details.email })
      try {
        const session = await store.registerCorvellaAccount(details)
        if (session) {
          if (!isModalShown()) void openGuideWelcome()
        } else if (store.corvellaEmailVerificationPending) {
          welcomeAfterVerification = true
        }
        log.info('[Corvella][onboarding] Register finished', { session: !!session, verificationPending: !!store.corvellaEmailVerificationPending })
      } catch (error) {
        log.warn('[Corvella] account register failed', error)
      }
    },
    async login(details: { email: string; password: string }): Promise<void> {
      log.info('[Corvella][onboarding] Login requested', { email: details.email })
      try {
        await store.loginCorvellaAccount({ email: details.email, password: details.password })
      } catch {
        // The store shows what went wrong.
      }
    },
    async completeOnboarding(details: { gender: string; birthday: string }): Promise<void> {
      log.info('[Corvella][onboarding] Completing onboarding')
      try {
        const session = await store.completeCorvellaAccountOnboarding(details)
        if (session) void openGuideWelcome()
      } catch {
        // The store shows what went wrong.
      }
    },
    async emailVerified(session: ProductAccountSession): Promise<void> {
      const welcome = welcomeAfterVerification
      welcomeAfterVerification = false
      log.info('[Corvella][onboarding] Email verified')
      await store.completeCorvellaAccountSignIn(session)
      store.showStatus('Email verified. You are signed in to Corvella.', 'success')
      if (welcome && !isModalShown()) void openGuideWelcome()
    },
    cancelEmailVerification(): void {
      welcomeAfterVerification = false
      store.cancelCorvellaEmailVerification()
    },
    async skip(): Promise<void> {
      log.info('[Corvella][onboarding] Skipped')
      // Past a new account's details the account is made all the same: welcome it.
      const accountMade = store.corvellaAccountOnboardingMode === 'complete' && !!store.corvellaAccount
      await store.skipCorvellaAccountOnboarding()
      if (accountMade && !isModalShown()) void openGuideWelcome()
    },
  }
}
