// @vitest-environment jsdom
import { enableAutoUnmount, flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { useEmailStore } from '~/mail/emailStore'
import { openExternalLink } from '~/platform/externalLink'
import { appAuthResetPassword } from '~/account/accountApi'
import { axeViolations } from '~/account/axeTestScan'
import EmailLogin from './EmailLogin.vue'
import { ProviderCatalog } from './providerCatalog'

const control = vi.hoisted(() => ({
  said: [] as string[],
  sounds: [] as string[],
  // Answers the back end's calls by path.
  api: (path: string, init?: RequestInit): Promise<unknown> => Promise.reject(new Error(`HTTP 404: no ${path} ${init?.method ?? ''}`)),
  calls: [] as Array<[string, unknown]>,
}))

vi.mock('~/accessibility/settingsModel', async () => {
  const { createFocusHelpers } = await import('~/accessibility/focus')
  return {
    useAccessibilitySettings: () => ({
      announceToScreenReader: (text: string, politeness: string = 'polite') => control.said.push(`${politeness}: ${text}`),
      playSuccessSound: () => control.sounds.push('success'),
      playErrorSound: () => control.sounds.push('error'),
      ...createFocusHelpers(),
    }),
  }
})
vi.mock('~/startup/sidecarConnection', () => ({
  useSidecarConnection: () => ({
    apiRequest: (path: string, init?: RequestInit) => {
      control.calls.push([path, init?.body ? JSON.parse(String(init.body)) : undefined])
      return control.api(path, init)
    },
    checkFeatures: () => Promise.reject(new Error('offline')),
  }),
}))
vi.mock('~/platform/externalLink', () => ({ openExternalLink: vi.fn(() => Promise.resolve()) }))
vi.mock('~/account/accountApi', () => ({
  // The store's own client: these tests fake the store's account actions.
  accountApi: {},
  appAuthForgotPassword: vi.fn(),
  appAuthResetPassword: vi.fn(),
}))

const originalRects = Element.prototype.getClientRects
beforeEach(() => {
  setActivePinia(createPinia())
  Element.prototype.getClientRects = () => [new DOMRect(0, 0, 10, 10)] as unknown as DOMRectList
  control.said = []
  control.sounds = []
  control.calls = []
  control.api = (path) => Promise.reject(new Error(`HTTP 404: no ${path}`))
  vi.mocked(openExternalLink).mockClear()
})
afterEach(() => {
  Element.prototype.getClientRects = originalRects
  vi.useRealTimers()
  document.body.innerHTML = ''
})
enableAutoUnmount(afterEach)

const WELCOME = 'polite: Welcome to Corvella. Sign up to choose your email provider and create a new account, or login if you already signed up and made a Corvella account.'
const CHOOSE = 'polite: Choose your email provider. Use arrow keys to move between providers, Enter or Space to select one.'

let wrapper: VueWrapper
async function mountWizard(props: Record<string, unknown> = {}) {
  wrapper = mount(EmailLogin, { props, attachTo: document.body })
  await flushPromises()
  return wrapper
}

const focused = () => document.activeElement as HTMLElement | null
const cards = () => Array.from(document.querySelectorAll<HTMLButtonElement>('.provider-card'))
const card = (name: string) => cards().find((each) => each.getAttribute('aria-label') === `Sign in with ${name}`)!
const heading = () => document.querySelector('h1')?.textContent?.trim()
const dots = () =>
  Array.from(document.querySelectorAll('[aria-label="Onboarding progress"] button')).map(
    (dot) => `${dot.getAttribute('aria-label')}${dot.getAttribute('aria-current') === 'step' ? ' (current)' : ''}`,
  )
const toast = () => {
  const element = document.querySelector('[role="alert"]')
  if (!element) return null
  const link = element.querySelector('a')
  return {
    text: element.querySelector('.status-toast-text')?.textContent,
    live: element.getAttribute('aria-live'),
    link: link ? `${link.textContent} ${link.getAttribute('href')}` : null,
  }
}
async function press(element: Element, key: string) {
  element.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }))
  await flushPromises()
}
async function type(id: string, value: string) {
  await wrapper.get(`#${id}`).setValue(value)
}
async function toProviders() {
  await mountWizard()
  document.querySelector<HTMLButtonElement>('#login-main-action')!.click()
  await flushPromises()
}
async function chooseProvider(name: string) {
  await toProviders()
  card(name).click()
  await flushPromises()
}

describe('steps, dots and focus', () => {
  it('welcome, then the providers with one tab stop, then back', async () => {
    await mountWizard()
    expect(heading()).toBe('Corvella')
    expect(control.said).toEqual([WELCOME])
    expect(focused()?.id).toBe('login-main-action')
    expect(focused()?.getAttribute('aria-label')).toBe('Sign up and choose your email provider')
    expect(dots()).toEqual([])

    focused()!.click()
    await flushPromises()
    expect(heading()).toBe('Choose your provider')
    expect(control.said.at(-1)).toBe(CHOOSE)
    expect(focused()).toBe(card('Gmail'))
    expect(cards().map((each) => each.tabIndex)).toEqual([0, -1, -1, -1, -1, -1])
    expect(dots()).toEqual(['Step 1: Welcome', 'Step 2: Choose Provider (current)', 'Step 3: Login'])

    document.querySelector<HTMLButtonElement>('[aria-label="Go back to welcome"]')!.click()
    await flushPromises()
    expect(heading()).toBe('Corvella')
    expect(control.said.at(-1)).toBe(WELCOME)
    expect(focused()?.id).toBe('login-main-action')
  })

  it('arrow keys, Home and End move the selection round the grid without leaving the step', async () => {
    await toProviders()
    const selected = () => ({ focus: focused()?.textContent?.trim(), checked: cards().filter((each) => each.getAttribute('aria-checked') === 'true').map((each) => each.textContent?.trim()) })
    await press(card('Gmail'), 'ArrowLeft')
    expect(selected()).toEqual({ focus: 'Other', checked: ['Other'] })
    await press(focused()!, 'End')
    await press(focused()!, 'ArrowRight')
    expect(selected()).toEqual({ focus: 'Gmail', checked: ['Gmail'] })
    await press(focused()!, 'ArrowDown')
    await press(focused()!, 'ArrowDown')
    await press(focused()!, 'ArrowDown')
    expect(selected()).toEqual({ focus: 'Yahoo', checked: ['Yahoo'] })
    // Only the selected card is in the Tab order.
    expect(cards().filter((each) => each.tabIndex === 0)).toEqual([card('Yahoo')])
    await press(focused()!, 'Home')
    expect(selected()).toEqual({ focus: 'Gmail', checked: ['Gmail'] })
    const other = new KeyboardEvent('keydown', { key: 'a', bubbles: true, cancelable: true })
    focused()!.dispatchEvent(other)
    expect(other.defaultPrevented).toBe(false)
    expect(heading()).toBe('Choose your provider')
  })

  it.each([
    ['Gmail', 'Login with Gmail. Press the button to login with your Google account.', 'login-oauth-button', 'Login with Google'],
    ['Outlook', 'Login with Outlook. Press the button to login with your Microsoft account.', 'login-oauth-button', 'Login with Microsoft'],
    ['Apple Mail', 'Login with Apple Mail. Use your iCloud email address and an app-specific password from account dot apple dot com, not your Apple ID password.', 'userEmail', null],
    ['Yahoo', 'Login with Yahoo. Enter your email and password.', 'userEmail', null],
    ['Other', 'Login with Other. Enter your email and password.', 'userEmail', null],
  ])('choosing %s: its sign-in step, announced, with focus on what to use', async (name, said, focusId, label) => {
    await chooseProvider(name)
    expect(heading()).toBe(`Login with ${name}`)
    expect(control.said.at(-1)).toBe(`polite: ${said}`)
    expect(focused()?.id).toBe(focusId)
    // Named by what it shows, so voice control finds it by those words.
    if (label) expect([focused()?.getAttribute('aria-label'), focused()?.textContent?.trim()]).toEqual([null, label])
    expect(dots()).toEqual(['Step 1: Welcome', 'Step 2: Choose Provider', 'Step 3: Login (current)'])
    // Outlook signs in with Microsoft only: no password road is offered.
    expect(document.body.textContent).not.toMatch(/password instead/i)
  })

  it.each([
    ['choosing a provider', 'Choose your provider', () => card('Other').click(), 'userEmail'],
    ['going back', 'Login with Other', () => document.querySelector<HTMLButtonElement>('[aria-label="Go back to provider selection"]')!.click(), 'provider-card'],
  ])('%s: focus is in the new step while the old one is still leaving, hidden from assistive technology', async (_label, leavingHeading, act, target) => {
    // The real transition: the old step leaves over frames, not at once.
    wrapper = mount(EmailLogin, { attachTo: document.body, global: { stubs: { transition: false } } })
    await flushPromises()
    const steps = () => Array.from(document.querySelectorAll<HTMLElement>('.login-card'))
    const shown = (title: string) => vi.waitFor(() => expect(steps().map((each) => each.querySelector('h1')?.textContent?.trim())).toEqual([title]))
    document.querySelector<HTMLButtonElement>('#login-main-action')!.click()
    await shown('Choose your provider')
    if (leavingHeading === 'Login with Other') {
      card('Other').click()
      await shown('Login with Other')
    }
    act()
    await flushPromises()
    const [leaving, entering] = steps()
    expect(steps()).toHaveLength(2)
    expect(leaving!.querySelector('h1')?.textContent?.trim()).toBe(leavingHeading)
    expect([leaving!.getAttribute('aria-hidden'), leaving!.hasAttribute('inert')]).toEqual(['true', true])
    expect(entering!.classList.contains('login-card-waiting')).toBe(true)
    expect(entering!.contains(focused())).toBe(true)
    expect(focused()!.id || focused()!.className).toContain(target)
    // Once the old step has gone, the new one takes its place in the layout.
    await vi.waitFor(() => expect(steps()).toEqual([entering]))
    expect(entering!.classList.contains('login-card-waiting')).toBe(false)
    expect(entering!.hasAttribute('aria-hidden')).toBe(false)
  })

  it('changed again before the last change has ended: the step shown last ends up alone, in the layout and heard', async () => {
    wrapper = mount(EmailLogin, { attachTo: document.body, global: { stubs: { transition: false } } })
    await flushPromises()
    const steps = () => Array.from(document.querySelectorAll<HTMLElement>('.login-card'))
    document.querySelector<HTMLButtonElement>('#login-main-action')!.click()
    await vi.waitFor(() => expect(steps()).toHaveLength(1))
    await vi.waitFor(() => expect(steps()[0]!.querySelector('h1')?.textContent?.trim()).toBe('Choose your provider'))
    card('Other').click()
    await flushPromises()
    document.querySelector<HTMLButtonElement>('[aria-label="Go back to provider selection"]')!.click()
    await flushPromises()
    expect(focused()).toBe(card('Other'))
    await vi.waitFor(() => expect(steps()).toHaveLength(1))
    const [shown] = steps()
    expect(shown!.querySelector('h1')?.textContent?.trim()).toBe('Choose your provider')
    expect([shown!.className.includes('login-card-waiting'), shown!.hasAttribute('inert'), shown!.hasAttribute('aria-hidden')]).toEqual([false, false, false])
    expect(focused()).toBe(card('Other'))
  })

  it('a dot goes back only; choosing again empties the form', async () => {
    await chooseProvider('Other')
    await type('userEmail', 'me@example.org')
    await type('userPassword', 'secret')
    await type('imapHost', 'imap.example.org')
    await type('imapPort', '143')
    const dotButtons = () => Array.from(document.querySelectorAll<HTMLButtonElement>('[aria-label="Onboarding progress"] button'))
    dotButtons()[2]!.click()
    await flushPromises()
    expect(heading()).toBe('Login with Other')
    dotButtons()[1]!.click()
    await flushPromises()
    expect(heading()).toBe('Choose your provider')
    expect(focused()).toBe(card('Other'))
    card('Other').click()
    await flushPromises()
    const values = ['userEmail', 'userPassword', 'imapHost', 'imapPort', 'smtpHost', 'smtpPort'].map((id) => (document.getElementById(id) as HTMLInputElement).value)
    expect(values).toEqual(['', '', '', '993', '', '587'])
  })
})

describe('add-inbox mode', () => {
  it('closed while "Connecting...": no browser opens and the sign-in is dropped on the back end', async () => {
    let answer: (reply: unknown) => void = () => undefined
    control.api = (path, init) =>
      init?.method === 'DELETE' ? Promise.resolve({ success: true }) : new Promise((resolve) => (answer = resolve))
    await mountWizard({ mode: 'add-inbox', initialProviderId: 'gmail', autoLaunchOAuth: true })
    wrapper.unmount()
    answer({ success: true, auth_url: 'https://accounts.example.test/auth', pending_token: 'pending-1' })
    await flushPromises()
    expect(openExternalLink).not.toHaveBeenCalled()
    expect(control.calls.map(([path]) => path)).toEqual(['/sidecar/auth/login', '/sidecar/auth/poll/pending-1'])
  })

  it('a preselected Gmail with auto-launch: the sign-in step alone, started at once, closed with the close button', async () => {
    control.api = () => new Promise(() => undefined)
    await mountWizard({ mode: 'add-inbox', initialProviderId: 'gmail', autoLaunchOAuth: true })
    expect(heading()).toBe('Login with Gmail')
    expect(document.querySelector('[aria-label="Go back to provider selection"]')).toBeNull()
    expect(dots()).toEqual(['Step 1: Login (current)'])
    expect(control.calls).toEqual([['/sidecar/auth/login', { provider: 'gmail' }]])
    expect(control.said).toContain('polite: Login with Gmail. Press the button to login with your Google account.')
    expect(wrapper.get('#login-oauth-button').attributes('aria-label')).toBe('Connecting to Google, please wait')
    await wrapper.get('[aria-label="Close add inbox"]').trigger('click')
    expect(wrapper.emitted('close')).toHaveLength(1)
  })

  it('a provider id the catalog does not know opens the provider step, and going back closes', async () => {
    await mountWizard({ mode: 'add-inbox', initialProviderId: 'aol' })
    expect(heading()).toBe('Choose your provider')
    expect(dots()).toEqual(['Step 1: Choose Provider (current)', 'Step 2: Login'])
    await wrapper.get('.back-button').trigger('click')
    expect(wrapper.emitted('close')).toHaveLength(1)
  })
})

describe('password sign-in', () => {
  async function fillOther() {
    await chooseProvider('Other')
    await type('userEmail', 'me@example.org')
    await type('userPassword', 'wrong')
    await type('imapHost', 'imap.example.org')
    await type('smtpHost', 'smtp.example.org')
  }

  it('signs in with the form body and opens the inbox', async () => {
    const store = useEmailStore()
    const opened = vi.spyOn(store, 'handleLoginSuccess').mockResolvedValue()
    control.api = () => Promise.resolve({ success: true, token: 't', user_email: 'me@example.org', provider: 'other', session_id: 's', mailbox: null })
    await fillOther()
    await type('userName', '  Me Myself ')
    await wrapper.get('form').trigger('submit')
    await flushPromises()
    expect(control.calls.at(-1)).toEqual([
      '/sidecar/auth/login',
      { email: 'me@example.org', password: 'wrong', provider: 'other', name: 'Me Myself', imap_server: 'imap.example.org', smtp_server: 'smtp.example.org', imap_port: 993, smtp_port: 587, smtp_starttls: true },
    ])
    expect(opened).toHaveBeenCalledWith('t', 'me@example.org', 'other', 's', null, 'inbox', 25, { promptCorvellaAccountOnboarding: true, connectedAccountSync: 'background' })
    expect(control.said.slice(-2)).toEqual(['polite: Signing in to Other. Please wait.', 'polite: Successfully signed in as me@example.org'])
    expect(control.sounds).toEqual(['success'])
    expect(toast()).toEqual({ text: 'Signed in as me@example.org', live: 'polite', link: null })
  })

  it("a refusal shows the back end's words with its help link, which opens outside; what was typed stays", async () => {
    let refuse: (error: Error) => void = () => undefined
    control.api = () => new Promise((_, reject) => (refuse = reject))
    await fillOther()
    document.getElementById('userPassword')!.focus()
    await wrapper.get('form').trigger('submit')
    await flushPromises()
    // The web view drops focus from a field that is disabled while the sign-in runs.
    expect((document.getElementById('userPassword') as HTMLInputElement).disabled).toBe(true)
    const elsewhere = document.body.appendChild(document.createElement('button'))
    elsewhere.focus()
    elsewhere.remove()
    expect(focused()).toBe(document.body)
    refuse(new Error('HTTP 401: {"detail":"Login refused. Turn on IMAP first: https://help.example.org/imap"}'))
    await flushPromises()
    // Focus goes to the error, so Tab goes on to its link and Dismiss.
    expect(focused()?.classList.contains('status-toast-text')).toBe(true)
    const words = 'Login refused. Turn on IMAP first: https://help.example.org/imap'
    expect(toast()).toEqual({ text: words, live: 'assertive', link: 'Open help page → https://help.example.org/imap' })
    expect(control.said.at(-1)).toBe(`assertive: ${words}`)
    expect(control.sounds).toEqual(['error'])
    const values = ['userEmail', 'userPassword', 'imapHost', 'smtpHost'].map((id) => (document.getElementById(id) as HTMLInputElement).value)
    expect(values).toEqual(['me@example.org', 'wrong', 'imap.example.org', 'smtp.example.org'])
    expect(heading()).toBe('Login with Other')

    const opened = vi.spyOn(window, 'open').mockReturnValue(null)
    const link = document.querySelector<HTMLAnchorElement>('[role="alert"] a')!
    const click = new MouseEvent('click', { bubbles: true, cancelable: true })
    link.dispatchEvent(click)
    await flushPromises()
    expect(openExternalLink).toHaveBeenCalledWith('https://help.example.org/imap', expect.anything())
    expect(click.defaultPrevented).toBe(true)
    expect(opened).not.toHaveBeenCalled()

    // A later check of the form's own has no link.
    await type('userPassword', ' ')
    await wrapper.get('form').trigger('submit')
    await flushPromises()
    expect(toast()).toEqual({ text: 'Please enter your password', live: 'assertive', link: null })
    expect(control.said.at(-1)).toBe('assertive: Error: please enter your password')
    expect(focused()?.id).toBe('userPassword')
    expect(control.sounds).toEqual(['error'])
  })

  it('the server lookup runs when the address is left, and an error after its info stays', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true })
    control.api = (path) =>
      path.startsWith('/sidecar/auth/mail-autoconfig')
        ? Promise.resolve({ ok: true, imap_host: 'imap.example.org', imap_port: 993, smtp_host: 'smtp.example.org', smtp_port: 465, smtp_starttls: false })
        : Promise.reject(new Error('HTTP 401: {"detail":"Authentication failed"}'))
    await chooseProvider('Other')
    await type('userEmail', 'me@example.org')
    await wrapper.get('#userEmail').trigger('blur')
    await flushPromises()
    expect(control.calls.at(-1)).toEqual(['/sidecar/auth/mail-autoconfig?email=me%40example.org', undefined])
    expect(['imapHost', 'imapPort', 'smtpHost', 'smtpPort'].map((id) => (document.getElementById(id) as HTMLInputElement).value)).toEqual(['imap.example.org', '993', 'smtp.example.org', '465'])
    expect((document.getElementById('smtpStartTls') as HTMLInputElement).checked).toBe(false)
    expect(toast()).toEqual({ text: 'Server settings filled in — confirm and login', live: 'polite', link: null })
    expect(control.said.at(-1)).toBe('polite: Mail server settings were filled in automatically.')

    await vi.advanceTimersByTimeAsync(2_000)
    await type('userPassword', 'wrong')
    await wrapper.get('form').trigger('submit')
    await flushPromises()
    await vi.advanceTimersByTimeAsync(3_000)
    expect(toast()?.text).toBe('Authentication failed')
    await vi.advanceTimersByTimeAsync(60_000)
    expect(toast()?.text).toBe('Authentication failed')
    await wrapper.get('[aria-label="Dismiss"]').trigger('click')
    expect(toast()).toBeNull()
  })

  it('a failed lookup on leaving the address is said once for that address; a new address or the button looks up again', async () => {
    control.api = (path) =>
      path.startsWith('/sidecar/auth/mail-autoconfig')
        ? Promise.resolve({ ok: false, message: 'No settings found for example.org' })
        : Promise.reject(new Error('unexpected'))
    const lookups = () => control.calls.filter(([path]) => String(path).startsWith('/sidecar/auth/mail-autoconfig')).length
    const failures = () => control.said.filter((line) => line === 'assertive: No settings found for example.org').length
    await chooseProvider('Other')
    await type('userEmail', 'me@example.org')
    for (let i = 0; i < 3; i++) {
      await wrapper.get('#userEmail').trigger('blur')
      await flushPromises()
    }
    expect([lookups(), failures()]).toEqual([1, 1])

    await type('userEmail', 'you@example.org')
    await wrapper.get('#userEmail').trigger('blur')
    await flushPromises()
    expect([lookups(), failures()]).toEqual([2, 2])

    await wrapper.get('.lookup-button').trigger('click')
    await flushPromises()
    expect([lookups(), failures()]).toEqual([3, 3])
  })

  it('a lookup keeps what the user typed while it ran', async () => {
    let answer: (reply: unknown) => void = () => undefined
    control.api = () => new Promise((resolve) => (answer = resolve))
    await chooseProvider('Other')
    await type('userEmail', 'me@example.org')
    await wrapper.get('.lookup-button').trigger('click')
    await type('imapHost', 'mail.mine.example')
    await type('smtpPort', '2525')
    answer({ ok: true, imap_host: 'imap.example.org', imap_port: 143, smtp_host: 'smtp.example.org', smtp_port: 465, smtp_starttls: false })
    await flushPromises()
    const values = ['imapHost', 'imapPort', 'smtpHost', 'smtpPort'].map((id) => (document.getElementById(id) as HTMLInputElement).value)
    expect(values).toEqual(['mail.mine.example', '143', 'smtp.example.org', '2525'])
  })

  it.each([
    ['nothing typed', 'Yahoo', {}, 'Please enter a valid email address', 'userEmail'],
    ['no password', 'Yahoo', { userEmail: 'me@yahoo.com' }, 'Please enter your password', 'userPassword'],
    ['no servers', 'Other', { userEmail: 'me@example.org', userPassword: 'pw' }, 'Enter IMAP and SMTP server hostnames, or use Look up settings', null],
  ])('%s: the Sign in button stays reachable and pressing it says what is missing', async (_label, provider, typed, text, focus) => {
    await chooseProvider(provider)
    for (const [id, value] of Object.entries(typed)) await type(id, value)
    const button = document.querySelector<HTMLButtonElement>('.signin-form button[type="submit"]')!
    expect(button.disabled).toBe(false)
    expect(button.getAttribute('aria-disabled')).toBe('true')
    button.click()
    await flushPromises()
    expect(toast()?.text).toBe(text)
    expect(control.calls.filter(([path]) => path === '/sidecar/auth/login')).toEqual([])
    if (focus) expect(focused()?.id).toBe(focus)
  })

  it("Apple's account link opens outside, not in a window of the app", async () => {
    await chooseProvider('Apple Mail')
    const link = document.querySelector<HTMLAnchorElement>('[aria-label="Apple Mail setup steps"] a')!
    expect(link.getAttribute('href')).toBe('https://account.apple.com')
    const click = new MouseEvent('click', { bubbles: true, cancelable: true })
    link.dispatchEvent(click)
    await nextTick()
    expect(click.defaultPrevented).toBe(true)
    expect(openExternalLink).toHaveBeenCalledWith('https://account.apple.com', expect.anything())
  })
})

it('the grid offers the providers in their fixed order, the order of its arrow keys', async () => {
  await toProviders()
  // Written out: compared with the catalog itself, a reordered catalog would still pass.
  const order = ['Gmail', 'Outlook', 'Apple Mail', 'Yahoo', 'ProtonMail', 'Other']
  expect(cards().map((each) => each.textContent?.trim())).toEqual(order)
  expect(cards().map((each) => each.getAttribute('role'))).toEqual(order.map(() => 'radio'))
  expect(ProviderCatalog.map((entry) => entry.id)).toEqual(['gmail', 'outlook', 'apple_mail', 'yahoo', 'proton', 'other'])
})

describe('product-account panel', () => {
  // axe-core's first scan in a busy run takes seconds.
  vi.setConfig({ testTimeout: 30_000 })
  const PANEL = 'polite: Corvella account login for people who already signed up and made an account. Enter your Corvella email and password, or go to sign up to choose a provider.'

  async function toPanel() {
    await mountWizard()
    const login = document.querySelector<HTMLButtonElement>('#login-existing-account')!
    expect(login.textContent?.trim()).toBe('Login')
    expect(document.getElementById(login.getAttribute('aria-describedby')!)?.textContent).toBe('Login to an existing Corvella account')
    expect(document.querySelector('[role="note"][aria-label="Existing account login information"]')?.textContent).toMatch(
      /Already have a Corvella account\?\s*Login only if you already signed up and made a Corvella account\./,
    )
    login.click()
    await flushPromises()
  }

  it('opens from welcome with its announcement, focus on the address, no dots; back returns to welcome', async () => {
    const store = useEmailStore()
    store.userEmail = 'me@example.org'
    await toPanel()
    expect(control.said.at(-1)).toBe(PANEL)
    expect(document.querySelector('#login-corvella-heading')?.textContent?.trim()).toBe('Corvella account')
    expect(document.querySelector('#login-region h2')?.textContent?.trim()).toBe('Login to Corvella')
    expect(focused()?.id).toBe('corvella-account-email')
    expect((focused() as HTMLInputElement).value).toBe('me@example.org')
    expect(dots()).toEqual([])
    expect(await axeViolations(wrapper.element)).toEqual([])
    await wrapper.get('.back-button').trigger('click')
    await flushPromises()
    expect(heading()).toBe('Corvella')
    expect(focused()?.id).toBe('login-main-action')
  })

  it('its form signs in through the store; "Need to sign up?" goes on to the providers', async () => {
    const store = useEmailStore()
    const login = vi.spyOn(store, 'loginCorvellaAccount').mockRejectedValue(new Error('Incorrect email or password.'))
    await toPanel()
    await type('corvella-account-email', 'Me@Example.org')
    await type('corvella-account-password', 'secret')
    await wrapper.get('form').trigger('submit')
    await flushPromises()
    expect(login).toHaveBeenCalledWith({ email: 'me@example.org', password: 'secret' })
    store.corvellaAccountAuthLoading = true
    await flushPromises()
    expect(wrapper.get('button[type="submit"]').text()).toBe('Logging in...')
    const elsewhere = document.body.appendChild(document.createElement('button'))
    elsewhere.focus()
    elsewhere.remove()
    store.corvellaAccountAuthLoading = false
    await flushPromises()
    expect(focused()?.id).toBe('corvella-account-password')
    const signUp = wrapper.findAll('button').find((each) => each.text() === 'Need to sign up? Choose a provider')!
    expect(document.getElementById(signUp.attributes('aria-describedby')!)?.textContent).toBe('Sign up instead and choose an email provider')
    await signUp.trigger('click')
    await flushPromises()
    expect(heading()).toBe('Choose your provider')
  })

  it('forgot password: the recovery flow with the typed address; back closes it; a reset ends in a success toast', async () => {
    vi.mocked(appAuthResetPassword).mockResolvedValue({ message: 'Your password was updated. Sign in with your new password.' })
    await toPanel()
    await type('corvella-account-email', '  Someone@Example.ORG ')
    await wrapper.get('.cv-auth-forgot').trigger('click')
    await flushPromises()
    expect(control.said.at(-1)).toBe('polite: Reset your Corvella password')
    expect(focused()?.id).toBe('recovery-email')
    expect((focused() as HTMLInputElement).value).toBe('someone@example.org')
    expect(wrapper.text()).not.toContain('Need to sign up?')
    expect(await axeViolations(wrapper.element)).toEqual([])
    await wrapper.get('.back-button').trigger('click')
    await flushPromises()
    expect(control.said.at(-1)).toBe('polite: Login to Corvella')
    expect(focused()?.id).toBe('corvella-account-email')

    await wrapper.get('.cv-auth-forgot').trigger('click')
    await flushPromises()
    await wrapper.findAll('button').find((each) => each.text() === 'I already have a reset code')!.trigger('click')
    await type('recovery-token', 'CODE')
    await type('recovery-new-pass', '12345678')
    await type('recovery-confirm', '12345678')
    await wrapper.findAll('button').find((each) => each.text() === 'Update password')!.trigger('click')
    await flushPromises()
    expect(toast()).toEqual({ text: 'Your password was updated. Sign in with your new password.', live: 'polite', link: null })
    expect(focused()?.id).toBe('corvella-account-email')
  })

  it.each([
    ['No Corvella account exists for this mailbox. Create an account first.', true],
    ['Please verify your email before signing in.', true],
    ['HTTP 503', false],
  ])('single sign-on: the mailbox OAuth, then the account; a failure "%s" opens onboarding: %s', async (failure, opens) => {
    const store = useEmailStore()
    vi.spyOn(store, 'handleLoginSuccess').mockResolvedValue()
    const sso = vi.spyOn(store, 'loginCorvellaAccountWithSso').mockRejectedValue(new Error(failure))
    const onboard = vi.spyOn(store, 'openCorvellaAccountOnboarding').mockResolvedValue()
    const warned = vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    control.api = (path) =>
      path === '/sidecar/auth/login'
        ? Promise.resolve({ success: true, auth_url: 'https://accounts.example.test/auth', pending_token: 'p1' })
        : Promise.resolve({ authenticated: true, token: 't', user_email: 'me@example.org', provider: 'outlook', session_id: 's', mailbox: null })
    vi.useFakeTimers({ shouldAdvanceTime: true })
    await toPanel()
    await wrapper.findAll('.cv-auth-sso-button')[1]!.trigger('click')
    await flushPromises()
    expect(control.calls[0]).toEqual(['/sidecar/auth/login', { provider: 'outlook' }])
    await vi.advanceTimersByTimeAsync(1_600)
    await flushPromises()
    // An account sign-in asks for no onboarding of its own.
    expect(vi.mocked(store.handleLoginSuccess).mock.calls[0]?.[7]).toEqual({ promptCorvellaAccountOnboarding: false, connectedAccountSync: 'background' })
    expect(sso).toHaveBeenCalledTimes(1)
    expect(onboard.mock.calls).toEqual(opens ? [[{ required: true }]] : [])
    expect(warned).toHaveBeenCalledWith('[Corvella] automatic account SSO after mailbox OAuth failed', { provider: 'outlook', error: failure })
    expect(heading()).not.toBe('Corvella')
  })

  it('forced: opens on the panel, and a force that comes later replaces the welcome step', async () => {
    await mountWizard({ forceCorvellaLogin: true })
    expect(control.said).toEqual([PANEL])
    expect(focused()?.id).toBe('corvella-account-email')
    wrapper.unmount()
    control.said = []
    await mountWizard()
    expect(heading()).toBe('Corvella')
    await wrapper.setProps({ forceCorvellaLogin: true })
    await flushPromises()
    expect(control.said.at(-1)).toBe(PANEL)
    expect(focused()?.id).toBe('corvella-account-email')
  })

  it('with a product account signed in, welcome offers no Login', async () => {
    const store = useEmailStore()
    store.corvellaAccount = { token: 't', sessionId: 's', expiresAt: 'x', account: { email: 'me@example.org' } } as never
    await mountWizard()
    expect(document.querySelector('#login-existing-account')).toBeNull()
    expect(document.querySelector('[aria-label="Existing account login information"]')).toBeNull()
  })
})
