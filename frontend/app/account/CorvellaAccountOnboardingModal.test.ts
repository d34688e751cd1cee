// @vitest-environment jsdom
import { enableAutoUnmount, flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { appAuthVerifyEmail } from '~/account/accountApi'
import CorvellaAccountOnboardingModal from './CorvellaAccountOnboardingModal.vue'
import { axeViolations } from './axeTestScan'

const control = vi.hoisted(() => ({ said: [] as string[], trapped: 0, released: 0 }))
vi.mock('~/accessibility/settingsModel', async () => {
  const { createFocusHelpers, trapFocus } = await import('~/accessibility/focus')
  return {
    useAccessibilitySettings: () => ({
      announceToScreenReader: (text: string, politeness = 'polite') => control.said.push(`${politeness}: ${text}`),
      ...createFocusHelpers(),
      trapFocus: (container: HTMLElement) => {
        control.trapped += 1
        const release = trapFocus(container)
        return () => {
          control.released += 1
          release()
        }
      },
    }),
  }
})
vi.mock('~/account/accountApi', () => ({
  appAuthVerifyEmail: vi.fn(),
  appAuthResendVerification: vi.fn(),
}))

const originalRects = Element.prototype.getClientRects
// axe-core's first scan in a busy run takes seconds.
vi.setConfig({ testTimeout: 30_000 })

beforeEach(() => {
  Element.prototype.getClientRects = () => [new DOMRect(0, 0, 10, 10)] as unknown as DOMRectList
  control.said = []
  control.trapped = 0
  control.released = 0
  vi.spyOn(console, 'info').mockImplementation(() => undefined)
})
afterEach(() => {
  Element.prototype.getClientRects = originalRects
  vi.restoreAllMocks()
  document.body.innerHTML = ''
})
enableAutoUnmount(afterEach)

let wrapper: VueWrapper
async function mountModal(props: Record<string, unknown> = {}) {
  wrapper = mount(CorvellaAccountOnboardingModal, { props: { defaultEmail: 'Me@Example.org', ...props }, attachTo: document.body })
  await flushPromises()
  return wrapper
}
const dialog = () => document.querySelector<HTMLElement>('[role="dialog"]')!
const focused = () => document.activeElement as HTMLElement | null
const text = (selector: string) => document.querySelector(selector)?.textContent?.trim() ?? null
const skipButton = () => wrapper.findAll('button').find((each) => each.text() === 'Skip for now')
async function escape() {
  const event = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true })
  ;(focused() ?? dialog()).dispatchEvent(event)
  await flushPromises()
  return event
}

describe('onboarding dialog', () => {
  it('opens as a named modal dialog, traps Tab, focuses the region named by its title and says it opened; gives focus back when it goes', async () => {
    const opener = document.body.appendChild(document.createElement('button'))
    opener.focus()
    await mountModal()
    expect(dialog().getAttribute('aria-modal')).toBe('true')
    expect(document.getElementById(dialog().getAttribute('aria-labelledby')!)?.textContent?.trim()).toBe('Create your Corvella account')
    expect(document.getElementById(dialog().getAttribute('aria-describedby')!)?.textContent?.trim()).toMatch(/^Complete this form to create your Corvella account\./)
    expect(focused()?.tagName).toBe('SECTION')
    expect(focused()?.getAttribute('tabindex')).toBe('-1')
    expect(document.getElementById(focused()!.getAttribute('aria-labelledby')!)?.textContent?.trim()).toBe('Create your Corvella account')
    expect(control.said).toEqual(['assertive: Corvella account setup dialog opened.'])
    expect(control.trapped).toBe(1)
    wrapper.unmount()
    expect(control.released).toBe(1)
    expect(focused()).toBe(opener)
  })

  it.each([
    ['register', 'Create your Corvella account', 'We’ll keep preparing your inbox while you finish creating your Corvella account.', 'Create Account'],
    ['login', 'Sign in to your Corvella account', 'We found an existing Corvella account for this inbox email. Sign in to continue.', 'Sign In'],
    ['complete', 'Complete your onboarding', 'Your account is ready. Add the rest of your onboarding details to continue.', 'Save and Continue'],
  ])('mode %s: its title, banner and form', async (mode, title, detail, submit) => {
    await mountModal({ mode, defaultBirthday: '1988-11-05', defaultGender: 'Woman' })
    expect(text('#corvella-account-title')).toBe(title)
    expect(text('.sync-title')).toBe('Your inbox is getting ready')
    expect(text('.sync-detail')).toBe(detail)
    expect(text('button[type="submit"]')).toBe(submit)
    expect(await axeViolations(wrapper.element)).toEqual([])
  })

  it('login: the inbox address as a card, only a password field, and the subtitle', async () => {
    await mountModal({ mode: 'login' })
    expect(text('.cv-auth-email-card')).toBe('me@example.org')
    expect(Array.from(document.querySelectorAll('input')).map((input) => input.type)).toEqual(['password'])
    expect(wrapper.text()).toContain('This inbox email already has a Corvella account. Sign in instead of creating a new one.')
    expect(wrapper.find('.cv-auth-forgot').exists()).toBe(false)
    await wrapper.get('#corvella-account-password').setValue('secret')
    await wrapper.get('form').trigger('submit')
    expect(wrapper.emitted('login')).toEqual([[{ email: 'me@example.org', password: 'secret' }]])
    expect(wrapper.emitted('register')).toBeUndefined()
  })

  it('register sends the form with its details', async () => {
    await mountModal()
    await wrapper.get('#corvella-account-password').setValue('12345678')
    await wrapper.get('#corvella-account-password-confirm').setValue('12345678')
    await wrapper.get('form').trigger('submit')
    expect(wrapper.emitted('register')).toEqual([[{ email: 'me@example.org', password: '12345678', demographics: { gender: '', birthday: '' } }]])
  })

  it('complete: the stored birthday fills the fields; cleared, an empty birthday is sent', async () => {
    await mountModal({ mode: 'complete', defaultBirthday: '1988-11-05' })
    const fields = ['month', 'day', 'year'].map((part) => wrapper.get(`#corvella-onboarding-birth-${part}`))
    expect(fields.map((field) => (field.element as HTMLInputElement).value)).toEqual(['11', '05', '1988'])
    for (const field of fields) await field.setValue('')
    await wrapper.get('form').trigger('submit')
    await flushPromises()
    expect(wrapper.emitted('complete-onboarding')).toEqual([[{ gender: '', birthday: '' }]])
  })

  it('the sync banner follows the inbox load', async () => {
    await mountModal({ mailboxSyncActive: true, mailboxSyncMessage: 'Loading Sent (2 of 5)' })
    expect([text('.sync-eyebrow'), text('.sync-title'), text('.sync-detail')]).toEqual(['Inbox status', 'Your email is syncing', 'Loading Sent (2 of 5)'])
    expect(wrapper.find('.sync-spinner').exists()).toBe(true)
    await wrapper.setProps({ mailboxSyncMessage: '  ' })
    expect(text('.sync-detail')).toBe('We’ll keep preparing your inbox while you finish creating your Corvella account.')
    await wrapper.setProps({ mailboxSyncActive: false })
    expect([wrapper.find('.sync-spinner').exists(), wrapper.find('.sync-dot').exists()]).toEqual([false, true])
  })

  it('an error from the store moves focus to its banner, which reads it; a new error is drawn anew', async () => {
    await mountModal()
    await wrapper.setProps({ errorMessage: 'Could not create Corvella account: HTTP 500' })
    await flushPromises()
    const banner = document.querySelector<HTMLElement>('.corvella-onboarding-error')!
    expect([banner.getAttribute('role'), banner.textContent?.trim()]).toEqual(['alert', 'Could not create Corvella account: HTTP 500'])
    expect(focused()).toBe(banner)
    expect(await axeViolations(wrapper.element)).toEqual([])
    await wrapper.setProps({ errorMessage: '   ' })
    await flushPromises()
    expect(wrapper.find('.corvella-onboarding-error').exists()).toBe(false)
    await wrapper.setProps({ errorMessage: 'Corvella sign-in failed: Incorrect email or password.' })
    await flushPromises()
    expect(focused()?.textContent?.trim()).toBe('Corvella sign-in failed: Incorrect email or password.')
  })

  it('a pending verification shows the code step whatever the mode; it cancels and hands over the session', async () => {
    const session = { token: 't', sessionId: 's', expiresAt: 'x', account: { email: 'me@example.org' } }
    vi.mocked(appAuthVerifyEmail).mockResolvedValue(session as never)
    await mountModal({ mode: 'complete', verificationPending: { email: 'me@example.org', message: 'Check your email for a verification code.' } })
    expect(wrapper.find('#verify-token').exists()).toBe(true)
    expect(wrapper.find('.corvella-onboarding-details-form').exists()).toBe(false)
    expect(wrapper.text()).toContain('Check your email for a verification code.')
    expect(await axeViolations(wrapper.element)).toEqual([])
    await wrapper.get('#verify-token').setValue('CODE')
    await wrapper.findAll('button').find((each) => each.text() === 'Verify and sign in')!.trigger('click')
    await flushPromises()
    expect(wrapper.emitted('email-verified')).toEqual([[session]])
    await wrapper.findAll('button').find((each) => each.text() === '← Back to registration')!.trigger('click')
    expect(wrapper.emitted('cancel-email-verification')).toHaveLength(1)
  })
})

describe('from sign-up to verification', () => {
  it('focus on the pressed Create Account button goes to the code field when the step replaces the form', async () => {
    await mountModal({ mode: 'register' })
    const submit = wrapper.findAll('button').find((each) => each.text() === 'Create Account')!
    ;(submit.element as HTMLButtonElement).focus()
    expect(focused()).toBe(submit.element)
    await wrapper.setProps({ verificationPending: { email: 'me@example.org', message: 'Check your email for a verification code.' } })
    await flushPromises()
    expect(focused()?.id).toBe('verify-token')
  })
})

describe('from verification to the details', () => {
  it('the verified code step gives way to the details, focus on the region named by the new title', async () => {
    await mountModal({ mode: 'register', verificationPending: { email: 'me@example.org', message: 'Check your email for a verification code.' } })
    wrapper.get<HTMLInputElement>('#verify-token').element.focus()
    await wrapper.setProps({ verificationPending: null, mode: 'complete', defaultBirthday: '1990-03-07' })
    await flushPromises()
    expect(focused()?.id).toBe('corvella-account-heading')
    expect(text('#corvella-account-title')).toBe('Complete your onboarding')
    expect(wrapper.get<HTMLInputElement>('#corvella-onboarding-birth-year').element.value).toBe('1990')
  })
})

describe('skipping', () => {
  it('not allowed: no skip button, and Escape does nothing but stays inside the dialog', async () => {
    await mountModal({ allowSkip: false })
    expect(skipButton()).toBeUndefined()
    const outside = vi.fn()
    document.addEventListener('keydown', outside)
    const event = await escape()
    document.removeEventListener('keydown', outside)
    expect(wrapper.emitted('skip')).toBeUndefined()
    expect(event.defaultPrevented).toBe(true)
    expect(outside).not.toHaveBeenCalled()
  })

  it('allowed: "Skip for now" and Escape both skip, from anywhere in the dialog', async () => {
    await mountModal({ allowSkip: true })
    expect(skipButton()).toBeDefined()
    await skipButton()!.trigger('click')
    expect(wrapper.emitted('skip')).toHaveLength(1)
    wrapper.get<HTMLInputElement>('#corvella-account-password').element.focus()
    await escape()
    expect(wrapper.emitted('skip')).toHaveLength(2)
    expect(await axeViolations(wrapper.element)).toEqual([])
  })

  it('allowed but busy: neither skips while a sign-up runs', async () => {
    await mountModal({ allowSkip: true, loading: true })
    expect(skipButton()!.attributes('disabled')).toBeDefined()
    await escape()
    expect(wrapper.emitted('skip')).toBeUndefined()
  })

  it('Tab stays inside: from the last control it wraps to the first', async () => {
    await mountModal({ allowSkip: true })
    skipButton()!.element.focus()
    const tab = new KeyboardEvent('keydown', { key: 'Tab', bubbles: true, cancelable: true })
    skipButton()!.element.dispatchEvent(tab)
    expect(tab.defaultPrevented).toBe(true)
    expect(focused()?.id).toBe('corvella-account-gender')
  })
})
