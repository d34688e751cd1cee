// @vitest-environment jsdom
import { enableAutoUnmount, flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { appAuthForgotPassword, appAuthResendVerification, appAuthResetPassword, appAuthVerifyEmail } from '~/account/accountApi'
import CorvellaEmailVerificationFlow from './CorvellaEmailVerificationFlow.vue'
import CorvellaPasswordRecoveryFlow from './CorvellaPasswordRecoveryFlow.vue'
import { axeViolations } from './axeTestScan'

const said = vi.hoisted(() => [] as string[])
vi.mock('~/accessibility/settingsModel', async () => {
  const { createFocusHelpers } = await import('~/accessibility/focus')
  return {
    useAccessibilitySettings: () => ({
      announceToScreenReader: (text: string, politeness = 'polite') => said.push(`${politeness}: ${text}`),
      ...createFocusHelpers(),
    }),
  }
})
vi.mock('~/account/accountApi', () => ({
  appAuthVerifyEmail: vi.fn(),
  appAuthResendVerification: vi.fn(),
  appAuthForgotPassword: vi.fn(),
  appAuthResetPassword: vi.fn(),
}))

const SESSION = { token: 't', sessionId: 's', expiresAt: '2030-01-01T00:00:00Z', account: { email: 'me@example.org' } }

// axe-core's first scan in a busy run takes seconds.
vi.setConfig({ testTimeout: 30_000 })

beforeEach(() => {
  said.length = 0
  vi.mocked(appAuthVerifyEmail).mockReset()
  vi.mocked(appAuthResendVerification).mockReset()
  vi.mocked(appAuthForgotPassword).mockReset()
  vi.mocked(appAuthResetPassword).mockReset()
})
afterEach(() => {
  document.body.innerHTML = ''
})
enableAutoUnmount(afterEach)

let wrapper: VueWrapper
const byId = (id: string) => document.getElementById(id) as HTMLInputElement | null
const focusedId = () => (document.activeElement as HTMLElement | null)?.id
const alertText = () => document.querySelector('[role="alert"]')?.textContent?.trim() ?? null
const button = (text: string) => wrapper.findAll('button').find((each) => each.text() === text)!

describe('e-mail verification', () => {
  async function mountFlow(props: Record<string, unknown> = {}) {
    wrapper = mount(CorvellaEmailVerificationFlow, { props: { email: ' Me@Example.ORG ', ...props }, attachTo: document.body })
    await flushPromises()
  }

  it('a blank code is refused without a call', async () => {
    await mountFlow()
    await wrapper.get('#verify-token').setValue('   ')
    await button('Verify and sign in').trigger('click')
    await flushPromises()
    expect(alertText()).toBe('Paste the verification code from your email.')
    expect(focusedId()).toBe('verify-token')
    expect(byId('verify-token')?.getAttribute('aria-errormessage')).toBe('verify-error')
    expect(appAuthVerifyEmail).not.toHaveBeenCalled()
  })

  it.each([
    ['a JSON detail at the end', 'HTTP 400: {"detail":"That verification code is not valid or has expired."}', 'That verification code is not valid or has expired.'],
    ['plain words from the client', 'That verification code is not valid or has expired.', 'That verification code is not valid or has expired.'],
    ['JSON without a detail', 'HTTP 500: {"error":"boom"}', 'HTTP 500: {"error":"boom"}'],
  ])('a failure with %s shows its words; focus stays on the pressed button, the field marked', async (_case, message, shown) => {
    vi.mocked(appAuthVerifyEmail).mockRejectedValue(new Error(message))
    await mountFlow()
    await wrapper.get('#verify-token').setValue(' ABCD-EFGH ')
    const typedInto = byId('verify-token')
    const pressed = button('Verify and sign in').element as HTMLButtonElement
    pressed.focus()
    await button('Verify and sign in').trigger('click')
    await flushPromises()
    expect(appAuthVerifyEmail).toHaveBeenCalledWith({ token: 'ABCD-EFGH' })
    expect(alertText()).toBe(shown)
    expect(document.activeElement).toBe(pressed)
    // A new field, holding what was typed.
    const field = byId('verify-token')!
    expect(field).not.toBe(typedInto)
    expect(field.getAttribute('aria-invalid')).toBe('true')
    expect(field.getAttribute('aria-errormessage')).toBe('verify-error')
    expect(said.filter((each) => each.includes(shown))).toEqual([`assertive: ${shown}`])
    expect(field.value).toBe(' ABCD-EFGH ')
    expect(wrapper.emitted('verified')).toBeUndefined()
  })

  it('while a code is checked both buttons wait; a good code hands over the session', async () => {
    let answer: (session: typeof SESSION) => void = () => undefined
    vi.mocked(appAuthVerifyEmail).mockImplementation(() => new Promise((resolve) => (answer = resolve as never)))
    await mountFlow({ introMessage: '  Check your email for a verification code.  ' })
    expect(wrapper.text()).toContain('Check your email for a verification code.')
    expect(document.querySelector('.verify-sent')?.textContent?.replace(/\s+/g, ' ').trim()).toBe('Code sent to Me@Example.ORG')
    await wrapper.get('#verify-token').setValue('CODE')
    ;(button('Verify and sign in').element as HTMLButtonElement).focus()
    await button('Verify and sign in').trigger('click')
    // The field stays enabled (a disabled field loses the screen reader's focus), only read-only.
    const field = byId('verify-token')!
    expect([field.disabled, field.readOnly]).toEqual([false, true])
    // The pressed button keeps focus and waits; a second press starts no second check.
    expect(focusedId()).not.toBe('verify-token')
    const verifying = button('Verifying…')
    expect(verifying.element).toBe(document.activeElement)
    expect([verifying.attributes('aria-disabled'), verifying.attributes('aria-busy')]).toEqual(['true', 'true'])
    await verifying.trigger('click')
    expect(appAuthVerifyEmail).toHaveBeenCalledTimes(1)
    expect(button('Resend email').attributes('disabled')).toBeDefined()
    answer(SESSION)
    await flushPromises()
    expect(wrapper.emitted('verified')).toEqual([[SESSION]])
  })

  it('resend asks for the address in lower case and says what the service did; back raises cancel', async () => {
    vi.mocked(appAuthResendVerification).mockResolvedValue({ message: 'If that address is waiting for verification, we sent a new code.' })
    await mountFlow()
    expect(wrapper.text()).toContain('We sent a message with a verification code. Check your spam folder if you do not see it within a few minutes.')
    await button('Resend email').trigger('click')
    await flushPromises()
    expect(appAuthResendVerification).toHaveBeenCalledWith({ email: 'me@example.org' })
    expect(document.querySelector('[role="status"]')?.textContent?.trim()).toBe('If that address is waiting for verification, we sent a new code.')
    await button('← Back to registration').trigger('click')
    expect(wrapper.emitted('cancel')).toHaveLength(1)
    expect(await axeViolations(wrapper.element)).toEqual([])
  })

  it('a failed resend shows its words', async () => {
    vi.mocked(appAuthResendVerification).mockRejectedValue(new Error('Too many attempts. Wait a few minutes and try again.'))
    await mountFlow()
    await button('Resend email').trigger('click')
    await flushPromises()
    expect(alertText()).toBe('Too many attempts. Wait a few minutes and try again.')
    expect(await axeViolations(wrapper.element)).toEqual([])
  })
})

describe('password recovery', () => {
  async function mountFlow(initialEmail = '  Me@Example.ORG ') {
    wrapper = mount(CorvellaPasswordRecoveryFlow, { props: { initialEmail }, attachTo: document.body })
    await flushPromises()
  }

  it('takes the address trimmed and in lower case, also when it changes', async () => {
    await mountFlow()
    expect(byId('recovery-email')?.value).toBe('me@example.org')
    await wrapper.setProps({ initialEmail: ' Other@Example.ORG' })
    expect(byId('recovery-email')?.value).toBe('other@example.org')
  })

  it('an empty address is refused; a sent code leaves the flow on its step with the reply as info', async () => {
    vi.mocked(appAuthForgotPassword).mockResolvedValue({ message: 'If an account exists for this address, we sent a reset code.' })
    await mountFlow('')
    await button('Send reset code').trigger('click')
    await flushPromises()
    expect(alertText()).toBe('Enter your email.')
    expect(focusedId()).toBe('recovery-email')
    expect(appAuthForgotPassword).not.toHaveBeenCalled()
    await wrapper.get('#recovery-email').setValue(' Me@Example.ORG ')
    await button('Send reset code').trigger('click')
    await flushPromises()
    expect(appAuthForgotPassword).toHaveBeenCalledWith({ email: 'me@example.org' })
    expect(alertText()).toBeNull()
    expect(document.querySelector('[role="status"]')?.textContent?.trim()).toBe('If an account exists for this address, we sent a reset code.')
    expect(wrapper.text()).toContain('Reset your password')
    expect(await axeViolations(wrapper.element)).toEqual([])
  })

  it.each([
    ['with words', new Error('Too many attempts. Wait a few minutes and try again.'), 'Too many attempts. Wait a few minutes and try again.'],
    ['without words', new Error(''), 'Could not send reset request.'],
  ])('a failed request %s', async (_case, failure, shown) => {
    vi.mocked(appAuthForgotPassword).mockRejectedValue(failure)
    await mountFlow()
    await button('Send reset code').trigger('click')
    await flushPromises()
    expect(alertText()).toBe(shown)
    expect(byId('recovery-email')?.value).toBe('me@example.org')
  })

  it.each([
    ['a blank code', { 'recovery-token': '  ', 'recovery-new-pass': '12345678', 'recovery-confirm': '12345678' }, 'Paste the reset code from your email.', 'recovery-token'],
    // Seven characters are refused before the two passwords are compared.
    ['7 characters', { 'recovery-token': 'CODE', 'recovery-new-pass': '1234567', 'recovery-confirm': 'x' }, 'Use at least 8 characters for your new password.', 'recovery-new-pass'],
    ['a confirmation that differs', { 'recovery-token': 'CODE', 'recovery-new-pass': '12345678', 'recovery-confirm': '1234567' }, 'Passwords do not match yet.', 'recovery-confirm'],
  ])('the reset step refuses %s', async (_case, typed, message, focus) => {
    await mountFlow()
    await button('I already have a reset code').trigger('click')
    await flushPromises()
    expect(focusedId()).toBe('recovery-token')
    for (const [id, value] of Object.entries(typed)) await wrapper.get(`#${id}`).setValue(value)
    await button('Update password').trigger('click')
    await flushPromises()
    expect(alertText()).toBe(message)
    expect(focusedId()).toBe(focus)
    expect(byId(focus)?.getAttribute('aria-invalid')).toBe('true')
    expect(appAuthResetPassword).not.toHaveBeenCalled()
  })

  it('8 characters are enough: the trimmed code is sent, then the service words go back to sign-in', async () => {
    vi.mocked(appAuthResetPassword).mockResolvedValue({ message: 'Your password was updated. Sign in with your new password.' })
    await mountFlow()
    await button('I already have a reset code').trigger('click')
    await wrapper.get('#recovery-token').setValue('  ABCD-EFGH  ')
    await wrapper.get('#recovery-new-pass').setValue('12345678')
    await wrapper.get('#recovery-confirm').setValue('12345678')
    expect(await axeViolations(wrapper.element)).toEqual([])
    await button('Update password').trigger('click')
    await flushPromises()
    expect(appAuthResetPassword).toHaveBeenCalledWith({ token: 'ABCD-EFGH', newPassword: '12345678' })
    expect(wrapper.emitted('reset-complete')).toEqual([['Your password was updated. Sign in with your new password.']])
    expect(wrapper.emitted('back-to-login')).toHaveLength(1)
  })

  it('a failed reset keeps what was typed; "Need a new code?" goes back with the error still shown', async () => {
    vi.mocked(appAuthResetPassword).mockRejectedValue(new Error(''))
    await mountFlow()
    await button('I already have a reset code').trigger('click')
    await wrapper.get('#recovery-token').setValue('CODE')
    await wrapper.get('#recovery-new-pass').setValue('12345678')
    await wrapper.get('#recovery-confirm').setValue('12345678')
    await button('Update password').trigger('click')
    await flushPromises()
    expect(alertText()).toBe('Reset failed.')
    expect(byId('recovery-new-pass')?.value).toBe('12345678')
    expect(wrapper.emitted('back-to-login')).toBeUndefined()
    await button('Need a new code?').trigger('click')
    await flushPromises()
    expect(byId('recovery-email')?.value).toBe('me@example.org')
    expect(alertText()).toBe('Reset failed.')
    // None of its buttons submits a form.
    expect(wrapper.findAll('button').map((each) => each.attributes('type'))).toEqual(['button', 'button', 'button'])
  })
})
