import { describe, expect, it, vi } from 'vitest'
import { createOnboardingHandlers, forcesAccountSignIn, onboardingDefaults, showsOnboardingModal, type OnboardingHostStore } from './onboardingHost'

const SESSION = { token: 't', sessionId: 's', expiresAt: 'x', account: { email: 'me@example.org' } } as never

function fakeStore(overrides: Partial<Record<keyof OnboardingHostStore, unknown>> = {}) {
  const store = {
    isAuthenticated: true,
    showCorvellaAccountOnboarding: true,
    corvellaAccountOnboardingMode: 'register',
    corvellaAccount: null,
    corvellaEmailVerificationPending: null,
    activeAccount: null,
    userEmail: '',
    registerCorvellaAccount: vi.fn(async () => null),
    loginCorvellaAccount: vi.fn(async () => SESSION),
    completeCorvellaAccountOnboarding: vi.fn(async () => SESSION),
    completeCorvellaAccountSignIn: vi.fn(async () => SESSION),
    cancelCorvellaEmailVerification: vi.fn(),
    skipCorvellaAccountOnboarding: vi.fn(),
    showStatus: vi.fn(),
    ...overrides,
  }
  return store as unknown as OnboardingHostStore & { [K in keyof typeof store]: (typeof store)[K] }
}

describe('when the dialog shows', () => {
  it.each([
    ['register with a mail session', { corvellaAccountOnboardingMode: 'register' }, true, false],
    ['register without one', { corvellaAccountOnboardingMode: 'register', isAuthenticated: false }, true, false],
    ['login with a mail session', { corvellaAccountOnboardingMode: 'login' }, true, false],
    ['login without one: the wizard signs in instead', { corvellaAccountOnboardingMode: 'login', isAuthenticated: false }, false, true],
    ['not asked for', { showCorvellaAccountOnboarding: false, isAuthenticated: false, corvellaAccountOnboardingMode: 'login' }, false, false],
  ])('%s', (_case, state, modal, wizard) => {
    const store = fakeStore(state)
    expect([showsOnboardingModal(store), forcesAccountSignIn(store)]).toEqual([modal, wizard])
  })

  it('its defaults: the account first, then the active inbox, then the store address', () => {
    const account = { email: 'acct@example.org', fullName: 'Ada', onboarding: { demographics: { gender: 'Woman', birthday: '1988-11-05' } } }
    expect(onboardingDefaults(fakeStore({ corvellaAccount: { ...(SESSION as object), account }, activeAccount: { userEmail: 'inbox@example.org' } }))).toEqual({
      email: 'acct@example.org', fullName: 'Ada', gender: 'Woman', birthday: '1988-11-05',
    })
    expect(onboardingDefaults(fakeStore({ activeAccount: { userEmail: 'inbox@example.org' }, userEmail: 'user@example.org' })).email).toBe('inbox@example.org')
    expect(onboardingDefaults(fakeStore({ userEmail: 'user@example.org' }))).toEqual({ email: 'user@example.org', fullName: '', gender: '', birthday: '' })
  })
})

describe('its events', () => {
  const quiet = { info: () => undefined, warn: vi.fn() }

  it('a sign-up that needs verification, then the verified address: the status, then the welcome once the dialog is gone', async () => {
    const store = fakeStore()
    let shown = true
    const welcome = vi.fn()
    vi.mocked(store.registerCorvellaAccount).mockImplementation(async () => {
      Object.assign(store, { corvellaEmailVerificationPending: { email: 'me@example.org', message: 'Check your email for a verification code.' } })
      return null
    })
    vi.mocked(store.completeCorvellaAccountSignIn).mockImplementation(async () => {
      shown = false
      return SESSION
    })
    const handlers = createOnboardingHandlers({ store, isModalShown: () => shown, openGuideWelcome: welcome, console: quiet })
    await handlers.register({ email: 'me@example.org', password: '12345678' })
    expect(handlers.welcomeAfterVerification).toBe(true)
    expect(welcome).not.toHaveBeenCalled()
    await handlers.emailVerified(SESSION)
    expect(store.completeCorvellaAccountSignIn).toHaveBeenCalledWith(SESSION)
    expect(store.showStatus).toHaveBeenCalledWith('Email verified. You are signed in to Corvella.', 'success')
    expect(welcome).toHaveBeenCalledTimes(1)
    expect(handlers.welcomeAfterVerification).toBe(false)
  })

  it('a sign-up with a session welcomes at once unless the dialog still shows; a failure is only logged', async () => {
    const welcome = vi.fn()
    const store = fakeStore({ registerCorvellaAccount: vi.fn(async () => SESSION) })
    await createOnboardingHandlers({ store, isModalShown: () => false, openGuideWelcome: welcome, console: quiet }).register({ email: 'a', password: 'b' })
    await createOnboardingHandlers({ store, isModalShown: () => true, openGuideWelcome: welcome, console: quiet }).register({ email: 'a', password: 'b' })
    expect(welcome).toHaveBeenCalledTimes(1)
    const failing = fakeStore({ registerCorvellaAccount: vi.fn(async () => Promise.reject(new Error('HTTP 500'))) })
    await expect(createOnboardingHandlers({ store: failing, isModalShown: () => true, openGuideWelcome: welcome, console: quiet }).register({ email: 'a', password: 'b' })).resolves.toBeUndefined()
    expect(quiet.warn).toHaveBeenCalledWith('[Corvella] account register failed', expect.any(Error))
  })

  it('cancel clears the welcome; skip and login go to the store; completed onboarding welcomes', async () => {
    const welcome = vi.fn()
    const store = fakeStore({ loginCorvellaAccount: vi.fn(async () => Promise.reject(new Error('no'))) })
    const handlers = createOnboardingHandlers({ store, isModalShown: () => true, openGuideWelcome: welcome, console: quiet })
    Object.assign(store, { corvellaEmailVerificationPending: { email: 'x', message: '' } })
    await handlers.register({ email: 'a', password: 'b' })
    handlers.cancelEmailVerification()
    expect([handlers.welcomeAfterVerification, vi.mocked(store.cancelCorvellaEmailVerification).mock.calls.length]).toEqual([false, 1])
    await expect(handlers.login({ email: 'a', password: 'b' })).resolves.toBeUndefined()
    await handlers.skip()
    expect(store.skipCorvellaAccountOnboarding).toHaveBeenCalledTimes(1)
    await handlers.completeOnboarding({ gender: '', birthday: '' })
    expect(welcome).toHaveBeenCalledTimes(1)
  })

  it("skipping a new account's details still welcomes it once the dialog is gone; skipping the sign-up does not", async () => {
    for (const [mode, account, welcomed] of [['complete', SESSION, 1], ['register', null, 0]] as const) {
      const welcome = vi.fn()
      let shown = true
      const store = fakeStore({ corvellaAccountOnboardingMode: mode, corvellaAccount: account })
      vi.mocked(store.skipCorvellaAccountOnboarding).mockImplementation(() => void (shown = false))
      await createOnboardingHandlers({ store, isModalShown: () => shown, openGuideWelcome: welcome, console: quiet }).skip()
      expect(welcome).toHaveBeenCalledTimes(welcomed)
    }
  })
})
