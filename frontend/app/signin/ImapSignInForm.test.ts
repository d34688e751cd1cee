// @vitest-environment jsdom
import { mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import ImapSignInForm from './ImapSignInForm.vue'
import { isValidEmailAddress } from './emailAddress'
import { providerById } from './providerCatalog'

const other = providerById('other')
const filled = { email: 'me@example.org', password: 'pw', imapHost: 'imap.example.org', smtpHost: 'smtp.example.org' }

function form(props: Record<string, unknown>) {
  const wrapper = mount(ImapSignInForm, { props: { selectedProvider: other, ...props } })
  const button = (selector: string) => wrapper.get<HTMLButtonElement>(selector).element
  return { wrapper, submit: button('button[type="submit"]'), lookup: () => button('.lookup-button') }
}

describe('isValidEmailAddress', () => {
  it.each([
    ['me@example.org', true],
    ['a.b+c@mail.example.co.uk', true],
    [' me@example.org', false],
    ['me@example.org ', false],
    ['me @example.org', false],
    ['me@example', false],
    ['me@.org', false],
    ['me@example.', false],
    ['@example.org', false],
    ['me@@example.org', false],
    ['me@x@example.org', false],
  ])('%j → %s', (text, valid) => expect(isValidEmailAddress(text)).toBe(valid))
})

describe('the sign-in button', () => {
  it.each([
    ['everything filled', {}, true],
    ['no IMAP server', { imapHost: ' ' }, false],
    ['no SMTP server', { smtpHost: '' }, false],
    ['a blank password', { password: '   ' }, false],
    ['an address that is not valid', { email: 'me@example' }, false],
    ['an address with a blank after it', { email: 'me@example.org ' }, false],
    ['a sign-in running', { loading: true }, false],
  ])('Other, %s: enabled %s, and in the Tab order either way', (_label, change, enabled) => {
    const { submit } = form({ ...filled, ...change })
    expect(submit.getAttribute('aria-disabled')).toBe(enabled ? null : 'true')
    expect(submit.disabled).toBe(false)
  })

  it('pressed while it cannot sign in, it still lets the wizard say what is missing; never while signing in', async () => {
    const wrapper = mount(ImapSignInForm, { props: { selectedProvider: other, email: 'me@example.org' }, attachTo: document.body })
    const submit = wrapper.get<HTMLButtonElement>('button[type="submit"]').element
    submit.click()
    expect(wrapper.emitted('submit')).toHaveLength(1)
    await wrapper.setProps({ loading: true })
    submit.click()
    expect(wrapper.emitted('submit')).toHaveLength(1)
    wrapper.unmount()
  })

  it('needs no server for a provider that knows its own', () => {
    const { wrapper, submit } = form({ selectedProvider: providerById('yahoo'), email: 'me@yahoo.com', password: 'pw' })
    expect(submit.getAttribute('aria-disabled')).toBe(null)
    expect(wrapper.find('#imapHost').exists()).toBe(false)
  })
})

describe('the lookup button', () => {
  it.each([
    ['an address not yet valid', { email: 'me@exa' }, true],
    ['a blank address', { email: '  ' }, false],
    ['a lookup running', { email: 'me@example.org', autoconfigLoading: true }, false],
  ])('%s: enabled %s', (_label, props, enabled) => {
    expect(form(props).lookup().disabled).toBe(!enabled)
  })

  it('while a sign-in runs, every field and both buttons are disabled and the form says it is busy', () => {
    const { wrapper } = form({ ...filled, loading: true })
    const controls = wrapper.findAll('input, button:not([type="submit"])')
    expect(controls.length).toBeGreaterThan(8)
    for (const control of controls) expect((control.element as HTMLInputElement).disabled, control.attributes('id') ?? control.text()).toBe(true)
    expect(wrapper.get('button[type="submit"]').attributes('aria-disabled')).toBe('true')
    expect(wrapper.get('form').attributes('aria-busy')).toBe('true')
    expect(wrapper.get('button[type="submit"]').attributes('aria-label')).toBe('Signing in, Sign in in progress, please wait')
  })
})

describe('texts by provider', () => {
  it.each([
    ['apple_mail', 'iCloud email address', 'App-specific password', 'Connect iCloud Mail', 'Apple Mail sign-in'],
    ['proton', 'Email address', 'Password', 'Sign in', 'ProtonMail sign-in'],
  ])('%s', (id, emailLabel, passwordLabel, buttonText, formLabel) => {
    const { wrapper } = form({ selectedProvider: providerById(id) })
    expect(wrapper.get('label[for="userEmail"]').text()).toBe(emailLabel)
    expect(wrapper.get('label[for="userPassword"]').text()).toBe(passwordLabel)
    expect(wrapper.get('button[type="submit"]').attributes('aria-label')).toBe(buttonText)
    expect(wrapper.get('form').attributes('aria-label')).toBe(formLabel)
  })
})

describe('what a screen reader reads of each field', () => {
  // Name from its own label; a filled field is neither invalid nor read with its placeholder.
  it.each([
    ['userEmail', 'Email address', 'me@example.org'],
    ['userPassword', 'Password', 'pw'],
    ['userName', 'Your name (optional)', 'Me Myself'],
    ['imapHost', 'IMAP server', '127.0.0.1'],
    ['imapPort', 'IMAP port', '10993'],
    ['smtpPort', 'SMTP port', '10465'],
    ['smtpHost', 'SMTP server', '127.0.0.1'],
  ])('%s', (id, name, value) => {
    const model = { userEmail: 'email', userPassword: 'password', userName: 'name', imapHost: 'imapHost', imapPort: 'imapPort', smtpPort: 'smtpPort', smtpHost: 'smtpHost' }[id]!
    const empty = form({}).wrapper.get(`#${id}`)
    const filledIn = form({ [model]: value }).wrapper.get(`#${id}`)
    const label = document.getElementById(filledIn.attributes('aria-labelledby') ?? '') ?? filledIn.element.closest('form')!.querySelector(`#${filledIn.attributes('aria-labelledby')}`)
    expect(label?.textContent?.trim()).toBe(name)
    expect(filledIn.attributes('aria-invalid')).toBe('false')
    expect(filledIn.attributes('placeholder')).toBeUndefined()
    if (id === 'userEmail' || id === 'userPassword') expect(empty.attributes('placeholder')).toBeTruthy()
  })
})

describe('Tab between the fields', () => {
  // jsdom lays nothing out: every element gets a box, as the web view gives the form's.
  const originalRects = Element.prototype.getClientRects
  beforeEach(() => {
    Element.prototype.getClientRects = () => [new DOMRect(0, 0, 10, 10)] as unknown as DOMRectList
  })
  afterEach(() => {
    Element.prototype.getClientRects = originalRects
    document.body.innerHTML = ''
  })

  // Into a field, either way, the form moves focus itself, caret at the end: moved by the
  // key, the web view would first select the whole text, which the screen reader says.
  it.each([
    ['userEmail', 'Tab', 'userPassword', true],
    ['userPassword', 'Tab', 'userName', true],
    ['userPassword', 'Shift+Tab', 'userEmail', true],
    ['userName', 'Shift+Tab', 'userPassword', true],
    ['imapPort', 'Tab', 'smtpPort', true],
    ['smtpPort', 'Shift+Tab', 'imapPort', true],
    // Left to the keys: toward the lookup button, past the form's last control.
    ['userName', 'Tab', null, false],
    ['submit', 'Tab', null, false],
  ])('from %s, %s goes to %s (taken by the form: %s)', (from, key, to, taken) => {
    const wrapper = mount(ImapSignInForm, {
      props: { selectedProvider: other, ...filled, name: 'Me Myself', imapPort: '10993', smtpPort: '10465' },
      attachTo: document.body,
    })
    const start = from === 'submit' ? wrapper.get('button[type="submit"]').element : wrapper.get(`#${from}`).element
    ;(start as HTMLElement).focus()
    // As the web view sends them: Shift+Tab names only its code.
    const back = key === 'Shift+Tab'
    const event = new KeyboardEvent('keydown', { key: back ? 'Unidentified' : 'Tab', code: 'Tab', shiftKey: back, bubbles: true, cancelable: true })
    start.dispatchEvent(event)
    expect(event.defaultPrevented).toBe(taken)
    const field = to ? wrapper.get<HTMLInputElement>(`#${to}`).element : null
    expect(document.activeElement).toBe(field ?? start)
    // (E-mail and password fields offer scripts no caret: the web view keeps theirs.)
    if (field && field.type === 'text') expect([field.selectionStart, field.selectionEnd]).toEqual([field.value.length, field.value.length])
    wrapper.unmount()
  })
})
