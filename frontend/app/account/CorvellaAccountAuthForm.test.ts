// @vitest-environment jsdom
import { enableAutoUnmount, flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import CorvellaAccountAuthForm from './CorvellaAccountAuthForm.vue'
import CorvellaOnboardingDetailsForm from './CorvellaOnboardingDetailsForm.vue'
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

// axe-core's first scan in a busy run takes seconds.
vi.setConfig({ testTimeout: 30_000 })

beforeEach(() => {
  said.length = 0
})
afterEach(() => {
  document.body.innerHTML = ''
})
enableAutoUnmount(afterEach)

let wrapper: VueWrapper
async function mountForm(props: Record<string, unknown>) {
  wrapper = mount(CorvellaAccountAuthForm, { props: props as never, attachTo: document.body })
  await flushPromises()
  return wrapper
}
const byId = (id: string) => document.getElementById(id) as HTMLInputElement | null
const focusedId = () => (document.activeElement as HTMLElement | null)?.id
const validation = () => byId('corvella-auth-validation')?.textContent?.trim() ?? null
const invalidIds = () => Array.from(document.querySelectorAll('[aria-invalid="true"]')).map((element) => element.id)
async function typeInto(id: string, value: string) {
  await wrapper.get(`#${id}`).setValue(value)
}
async function submit() {
  await wrapper.get('form').trigger('submit')
  await flushPromises()
}

const REGISTER = { mode: 'register', initialEmail: '  Me@Example.ORG ', showOnboardingFields: true }

describe('checks on submit, the first failing one wins', () => {
  it.each([
    ['register without the inbox address', { ...REGISTER, initialEmail: '  ' }, {}, 'We could not find the connected inbox email for this account setup.', [], 'corvella-auth-validation'],
    ['login without an address typed', { mode: 'login' }, { 'corvella-account-password': 'secret-pass' }, 'Enter your email.', ['corvella-account-email'], 'corvella-account-email'],
    ['login with the inbox address missing', { mode: 'login', useInitialEmailForAuth: true }, {}, 'We could not find the connected inbox email for this account setup.', [], 'corvella-auth-validation'],
    [
      'a birthday that is no date, before the password',
      REGISTER,
      { 'corvella-account-birth-month': '02', 'corvella-account-birth-day': '30', 'corvella-account-birth-year': '1990' },
      'Enter a valid birthday.',
      ['corvella-account-birth-month', 'corvella-account-birth-day', 'corvella-account-birth-year'],
      'corvella-account-birth-month',
    ],
    ['a half-typed birthday', REGISTER, { 'corvella-account-birth-month': '1', 'corvella-account-password': 'long-enough' }, 'Enter a valid birthday.', ['corvella-account-birth-month', 'corvella-account-birth-day', 'corvella-account-birth-year'], 'corvella-account-birth-month'],
    ['no password', REGISTER, {}, 'Enter your password.', ['corvella-account-password'], 'corvella-account-password'],
    // Seven characters are refused before the confirmation is compared.
    ['a password of 7 characters', REGISTER, { 'corvella-account-password': '1234567', 'corvella-account-password-confirm': 'other' }, 'Use at least 8 characters for your password.', ['corvella-account-password'], 'corvella-account-password'],
    ['a confirmation that differs', REGISTER, { 'corvella-account-password': '12345678', 'corvella-account-password-confirm': '12345679' }, 'Passwords do not match yet.', ['corvella-account-password', 'corvella-account-password-confirm'], 'corvella-account-password-confirm'],
    ['login: no password', { mode: 'login', initialEmail: 'me@example.org' }, {}, 'Enter your password.', ['corvella-account-password'], 'corvella-account-password'],
  ])('%s', async (_case, props, typed, message, marked, focus) => {
    await mountForm(props)
    for (const [id, value] of Object.entries(typed)) {
      if (id.includes('birth')) await wrapper.get(`#${id}`).setValue(value)
      else await typeInto(id, value)
    }
    await submit()
    expect(validation()).toBe(message)
    expect(invalidIds()).toEqual(marked)
    for (const id of marked) expect(byId(id)?.getAttribute('aria-errormessage')).toBe('corvella-auth-validation')
    expect(focusedId()).toBe(focus)
    expect(said.at(-1)).toBe(`assertive: ${message}`)
    expect(wrapper.emitted('corvellaAuth')).toBeUndefined()
  })

  it('register: the password fields sit in no named group, so their name is heard once', async () => {
    await mountForm(REGISTER)
    for (const id of ['corvella-account-password', 'corvella-account-password-confirm']) {
      const named: string[] = []
      for (let e = byId(id)?.parentElement; e && e.tagName !== 'FORM'; e = e.parentElement) {
        if (e.hasAttribute('aria-label') || e.hasAttribute('aria-labelledby')) named.push(e.className)
      }
      expect(named, id).toEqual([])
    }
    expect(document.querySelector('label[for="corvella-account-password"]')?.textContent?.trim()).toBe('Password')
  })

  it('a later check clears the marks of the one before', async () => {
    await mountForm(REGISTER)
    await typeInto('corvella-account-password', '12345678')
    await typeInto('corvella-account-password-confirm', 'nope')
    await submit()
    expect(invalidIds()).toEqual(['corvella-account-password', 'corvella-account-password-confirm'])
    await typeInto('corvella-account-password', '123')
    await submit()
    expect(invalidIds()).toEqual(['corvella-account-password'])
    expect(validation()).toBe('Use at least 8 characters for your password.')
  })
})

describe('what it sends', () => {
  it('register: the inbox address in lower case, a chosen gender and an empty birthday', async () => {
    await mountForm(REGISTER)
    await wrapper.get('#corvella-account-gender').setValue('Prefer not to say')
    await typeInto('corvella-account-password', '12345678')
    await typeInto('corvella-account-password-confirm', '12345678')
    await submit()
    expect(validation()).toBeNull()
    expect(wrapper.emitted('corvellaAuth')).toEqual([
      [{ email: 'me@example.org', password: '12345678', demographics: { gender: 'Prefer not to say', birthday: '' } }],
    ])
  })

  it('login: the typed address trimmed and lower-cased, no details', async () => {
    await mountForm({ mode: 'login' })
    await typeInto('corvella-account-email', '  Someone@Example.ORG ')
    await typeInto('corvella-account-password', 'x')
    await submit()
    expect(wrapper.emitted('corvellaAuth')).toEqual([[{ email: 'someone@example.org', password: 'x' }]])
  })

  it('a stored birthday fills the fields and is sent back as it was', async () => {
    await mountForm({ ...REGISTER, initialBirthday: ' 1988-11-05 ', initialGender: 'Woman' })
    expect(['month', 'day', 'year'].map((part) => byId(`corvella-account-birth-${part}`)?.value)).toEqual(['11', '05', '1988'])
    await typeInto('corvella-account-password', 'abcdefgh')
    await typeInto('corvella-account-password-confirm', 'abcdefgh')
    await submit()
    expect(wrapper.emitted('corvellaAuth')?.[0]?.[0]).toMatchObject({ demographics: { gender: 'Woman', birthday: '1988-11-05' } })
  })
})

describe('birthday typing', () => {
  it('keeps digits, moves on after two, and clears its own message', async () => {
    await mountForm(REGISTER)
    const month = wrapper.get('#corvella-account-birth-month')
    ;(month.element as HTMLInputElement).focus()
    await month.setValue('1a2')
    expect(byId('corvella-account-birth-month')?.value).toBe('12')
    expect(focusedId()).toBe('corvella-account-birth-day')
    await wrapper.get('#corvella-account-birth-day').setValue('40')
    expect(focusedId()).toBe('corvella-account-birth-year')
    await wrapper.get('#corvella-account-birth-year').setValue('19x90z1')
    expect(byId('corvella-account-birth-year')?.value).toBe('1990')
    await submit()
    expect(validation()).toBe('Enter a valid birthday.')
    await wrapper.get('#corvella-account-birth-day').setValue('4')
    expect(validation()).toBeNull()
    expect(invalidIds()).toEqual([])
  })

  it('another message stays while the birthday is typed', async () => {
    await mountForm(REGISTER)
    await submit()
    expect(validation()).toBe('Enter your password.')
    await wrapper.get('#corvella-account-birth-month').setValue('0')
    expect(validation()).toBe('Enter your password.')
  })
})

describe('login extras', () => {
  it('forgot password passes the typed address trimmed, in the case typed', async () => {
    const forgot = vi.fn()
    await mountForm({ mode: 'login', onForgotPassword: forgot })
    await typeInto('corvella-account-email', '  Someone@Example.ORG ')
    const button = wrapper.get('.cv-auth-forgot')
    expect(button.text()).toBe('Forgot password?')
    expect(byId(button.attributes('aria-describedby')!)?.textContent).toBe('Forgot password. Opens password reset using the email in the email field.')
    await button.trigger('click')
    expect(forgot).toHaveBeenCalledWith('Someone@Example.ORG')
  })

  it('with the inbox address, forgot password passes it in lower case', async () => {
    const forgot = vi.fn()
    await mountForm({ mode: 'login', useInitialEmailForAuth: true, initialEmail: ' Me@Example.ORG', onForgotPassword: forgot })
    expect(document.querySelector('.cv-auth-email-card')?.textContent?.trim()).toBe('me@example.org')
    expect(byId('corvella-account-email')).toBeNull()
    await wrapper.get('.cv-auth-forgot').trigger('click')
    expect(forgot).toHaveBeenCalledWith('me@example.org')
  })

  it('single sign-on buttons name their provider, and are drawn anew while busy', async () => {
    await mountForm({ mode: 'login', ssoEnabled: true, ssoProviders: ['gmail', 'outlook'] })
    const buttons = () => wrapper.findAll('.cv-auth-sso-button')
    expect(buttons().map((button) => button.text())).toEqual(['Sign in with Google', 'Sign in with Microsoft'])
    await buttons()[1]!.trigger('click')
    expect(wrapper.emitted('corvellaSsoProvider')).toEqual([['outlook']])
    await wrapper.setProps({ loading: true })
    expect(buttons().map((button) => [button.text(), button.attributes('disabled'), button.attributes('aria-busy')])).toEqual([
      ['Opening Google...Opening Google sign-in', '', 'true'],
      ['Opening Microsoft...Opening Microsoft sign-in', '', 'true'],
    ])
    expect(wrapper.get('.cv-auth-submit').text()).toBe('Working...')
  })

  it('no single sign-on in register mode or without providers', async () => {
    await mountForm({ mode: 'login', ssoEnabled: true })
    expect(wrapper.find('.cv-auth-sso').exists()).toBe(false)
    await wrapper.setProps({ mode: 'register', ssoProviders: ['gmail'] })
    expect(wrapper.find('.cv-auth-sso').exists()).toBe(false)
  })

  it('a change of mode empties the passwords and the message', async () => {
    await mountForm({ mode: 'login', initialEmail: 'me@example.org' })
    await typeInto('corvella-account-email', 'me@example.org')
    await submit()
    await typeInto('corvella-account-password', 'typed')
    await wrapper.setProps({ mode: 'register' })
    expect(byId('corvella-account-password')?.value).toBe('')
    expect(validation()).toBeNull()
  })
})

describe('axe-core', () => {
  it.each([
    ['register with details', REGISTER],
    ['login with single sign-on and forgot password', { mode: 'login', title: 'Login to Corvella', subtitle: 'Sub', ssoEnabled: true, ssoProviders: ['gmail', 'outlook'], onForgotPassword: () => undefined }],
    ['login with the inbox address', { mode: 'login', useInitialEmailForAuth: true, initialEmail: 'me@example.org' }],
  ])('finds nothing wrong: %s, also with a message shown', async (_case, props) => {
    await mountForm(props)
    expect(await axeViolations(wrapper.element)).toEqual([])
    await submit()
    expect(validation()).not.toBeNull()
    expect(await axeViolations(wrapper.element)).toEqual([])
  })
})

describe('onboarding details form', () => {
  it('fills from the stored birthday; clearing all three sends an empty birthday', async () => {
    const details = mount(CorvellaOnboardingDetailsForm, { props: { initialBirthday: '1988-11-05', initialGender: 'Man' }, attachTo: document.body })
    expect(['month', 'day', 'year'].map((part) => byId(`corvella-onboarding-birth-${part}`)?.value)).toEqual(['11', '05', '1988'])
    for (const part of ['month', 'day', 'year']) await details.get(`#corvella-onboarding-birth-${part}`).setValue('')
    await details.get('form').trigger('submit')
    await flushPromises()
    expect(details.emitted('submit')).toEqual([[{ gender: 'Man', birthday: '' }]])
    expect(await axeViolations(details.element)).toEqual([])
  })

  it('refuses a birthday that is no date and marks the three fields', async () => {
    const details = mount(CorvellaOnboardingDetailsForm, { attachTo: document.body })
    await details.get('#corvella-onboarding-birth-month').setValue('04')
    await details.get('#corvella-onboarding-birth-day').setValue('31')
    await details.get('#corvella-onboarding-birth-year').setValue('1990')
    await details.get('form').trigger('submit')
    await flushPromises()
    expect(byId('corvella-onboarding-validation')?.textContent?.trim()).toBe('Enter a valid birthday.')
    expect(invalidIds()).toEqual(['corvella-onboarding-birth-month', 'corvella-onboarding-birth-day', 'corvella-onboarding-birth-year'])
    expect(focusedId()).toBe('corvella-onboarding-birth-month')
    expect(details.emitted('submit')).toBeUndefined()
    expect(await axeViolations(details.element)).toEqual([])
    await details.setProps({ loading: true })
    expect(details.get('button[type="submit"]').text()).toBe('Saving...')
  })
})
