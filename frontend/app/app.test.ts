// @vitest-environment jsdom
import { enableAutoUnmount, flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { h, nextTick } from 'vue'
import { useEmailStore } from '~/mail/emailStore'
import { useMailboxViewPreferences } from '~/mailbox/viewPreferences'
import App from './app.vue'

const control = vi.hoisted(() => ({
  // A first start by default: the shell says nothing is stored, so the road must not reach the back end.
  hint: (): Promise<unknown> => Promise.resolve({ ready: true, hasCredentials: false }),
  trapped: [] as HTMLElement[],
  released: 0,
  // A shell on this platform: menu events and menu-state sync, no mac title bar.
  desktop: false,
  synced: [] as Record<string, unknown>[],
  menuHandler: null as ((event: { payload: unknown }) => void) | null,
  unlistened: 0,
}))

vi.mock('~/startup/desktopBridge', async (importOriginal) => {
  const real = await importOriginal<typeof import('~/startup/desktopBridge')>()
  return {
    ...real,
    isDesktopRuntime: () => control.desktop,
    invokeCommand: (command: string, args?: Record<string, unknown>) => {
      if (command === 'get_startup_hint') return control.hint()
      if (command === 'sync_desktop_app_menu' && control.desktop) {
        control.synced.push(structuredClone(args?.state as Record<string, unknown>))
        return Promise.resolve(null)
      }
      return real.invokeCommand(command, args)
    },
    addEventListener: async (event: string, handler: (event: { payload: unknown }) => void) => {
      if (event !== 'corvella:menu-action') return real.addEventListener(event, handler)
      control.menuHandler = handler
      return () => {
        control.unlistened += 1
      }
    },
  }
})
vi.mock('~/startup/sidecarConnection', async (importOriginal) => ({
  ...(await importOriginal<typeof import('~/startup/sidecarConnection')>()),
  ensureSidecarIsRunning: async () => undefined,
  isSidecarVerified: () => false,
}))
vi.mock('~/accessibility/focus', async (importOriginal) => {
  const real = await importOriginal<typeof import('~/accessibility/focus')>()
  // Counts the traps the views set and release, around the real ones.
  const trapFocus = (container: HTMLElement) => {
    control.trapped.push(container)
    const release = real.trapFocus(container)
    return () => {
      control.released += 1
      release()
    }
  }
  return {
    ...real,
    trapFocus,
    createFocusHelpers: (doc?: Document) => ({ ...real.createFocusHelpers(doc), trapFocus }),
  }
})
// The list's rows, drawn only once the store says the shown view is loaded.
const listed = vi.hoisted(() => ({ rows: [] as string[] }))
vi.mock('~/mailbox/EmailInbox.vue', async () => {
  const { reactive } = await import('vue')
  const { useEmailStore: store } = await import('~/mail/emailStore')
  listed.rows = reactive([])
  return {
    default: {
      name: 'EmailInbox',
      render: () => {
        const rows = store().currentMailboxLoaded ? listed.rows : []
        return h('section', { id: 'message-list-region', tabindex: -1, 'data-stub': 'inbox' }, [
          'Inbox',
          ...rows.map((name, index) => h('div', { key: name, role: 'option', tabindex: index === 0 ? 0 : -1, 'data-row': name }, name)),
        ])
      },
    },
  }
})
vi.mock('~/accessibility/AccessibleDialogHost.vue', () => ({
  default: { name: 'AccessibleDialogHost', render: () => h('div', { 'data-stub': 'dialog-host' }) },
}))
vi.mock('~/accessibility/dialogService', () => ({
  openDialog: vi.fn(async () => ({ confirmed: true, value: '' })),
  useDialogService: () => ({ state: { open: false, options: null } }),
}))

// jsdom lays nothing out; give every element a box so the focus helpers count it.
const originalRects = Element.prototype.getClientRects
beforeEach(() => {
  Element.prototype.getClientRects = () => [new DOMRect(0, 0, 10, 10)] as unknown as DOMRectList
  control.hint = () => Promise.resolve({ ready: true, hasCredentials: false })
  control.trapped = []
  control.released = 0
  control.desktop = false
  control.synced = []
  control.menuHandler = null
  control.unlistened = 0
  listed.rows.splice(0)
})
afterEach(() => {
  Element.prototype.getClientRects = originalRects
  document.body.innerHTML = ''
})

// The sign-in screen and the onboarding dialog load on first use; transformed once
// here, their first load in a test is as quick as the others.
beforeAll(() => Promise.all([import('~/signin/EmailLogin.vue'), import('~/account/CorvellaAccountOnboardingModal.vue')]), 30_000)

// A failing test must not leave its DOM behind for the next one to trip over.
enableAutoUnmount(afterEach)
beforeEach(() => setActivePinia(createPinia()))

const mountApp = () => mount(App, { attachTo: document.body })
const root = () => document.querySelector<HTMLElement>('[data-corvella-root="true"]')!
const skipTargets = () => Array.from(document.querySelectorAll<HTMLAnchorElement>('nav[aria-label="Skip links"] a.skip-link')).map((a) => a.getAttribute('href'))

async function signedIn() {
  const wrapper = mountApp()
  await vi.waitFor(() => expect(wrapper.attributes('data-startup-view')).toBe('sign-in'))
  const store = useEmailStore()
  store.isAuthenticated = true
  await flushPromises()
  return { wrapper, store }
}

describe('app root', () => {
  it('renders the main landmark under the marked root, in the order the page is read', async () => {
    const wrapper = mountApp()
    expect(root()).toBe(wrapper.element)
    expect(root().classList.contains('email-client-app')).toBe(true)
    // A plain container may not carry a name; the window and document titles name the app.
    expect(root().hasAttribute('aria-label')).toBe(false)
    expect(root().classList.contains('has-native-titlebar')).toBe(false)

    const main = root().querySelector('main#main-content')
    expect(main?.getAttribute('tabindex')).toBe('-1')
    const order = Array.from(root().children).map((child) => child.id || child.className || child.tagName)
    expect(order.slice(0, 2)).toEqual(['skip-links', 'app-font-scale-surface'])
    // The live regions sit beside the root, out of whatever isolates the page.
    for (const id of ['sr-announcements-polite', 'sr-announcements-assertive']) expect(root().contains(document.getElementById(id)), id).toBe(false)
    expect(order.at(-1)).toBe('vel-mora-switch-region')

    await vi.waitFor(() => expect(wrapper.attributes('data-startup-view')).toBe('sign-in'))
    await vi.waitFor(() => expect(main!.querySelectorAll('h1')).toHaveLength(1))
    expect(main!.querySelector('h1')!.textContent?.trim()).toBe('Corvella')
  })

  it.each([
    ['sr-announcements-polite', 'polite'],
    ['sr-announcements-assertive', 'assertive'],
  ])('has an empty, readable %s live region from the first render', (id, politeness) => {
    mountApp()
    const regions = document.querySelectorAll(`#${id}`)
    expect(regions).toHaveLength(1)
    const region = regions[0] as HTMLElement

    expect(region.getAttribute('aria-live')).toBe(politeness)
    expect(region.getAttribute('aria-atomic')).toBe('true')
    expect(region.textContent).toBe('')
    // Any of these would stop a screen reader from hearing the region.
    expect(region.hidden).toBe(false)
    expect(region.getAttribute('aria-hidden')).toBeNull()
    expect(region.closest('[aria-hidden="true"], [hidden], [inert]')).toBeNull()
    expect(region.classList.contains('sr-only')).toBe(true)
  })
})

describe('app root settings', () => {
  it('applies the stored settings to the document root on mount', async () => {
    localStorage.setItem('accessibility-settings', JSON.stringify({ schemaVersion: 3, appearanceMode: 'warm', highContrast: true }))
    // The settings start once per page; a fresh module graph stands for a fresh page.
    vi.resetModules()
    const { default: FreshApp } = await import('./app.vue')
    mount(FreshApp, { attachTo: document.body })
    const root = document.documentElement
    expect(root.classList.contains('warm-mode')).toBe(true)
    expect(root.classList.contains('high-contrast-mode')).toBe(true)
    expect(root.style.getPropertyValue('--accent-color')).toBe('#c2410c')
    localStorage.clear()
  })
})

describe('app root start-up', () => {
  it('shows the sign-in view at once when the shell holds no credentials', async () => {
    const wrapper = mountApp()
    await vi.waitFor(() => expect(wrapper.attributes('data-startup-view')).toBe('sign-in'))
  })
})

describe('loading dialog', () => {
  it('holds focus while it shows, with everything behind it inert, and gives focus back when it goes', async () => {
    let answer: ((hint: unknown) => void) | null = null
    control.hint = () => new Promise((resolve) => (answer = resolve))
    const opener = document.createElement('button')
    opener.textContent = 'Before'
    document.body.append(opener)
    opener.focus()

    const wrapper = mountApp()
    await nextTick()
    await nextTick()
    const dialog = document.querySelector<HTMLElement>('.global-loading')!
    expect(wrapper.attributes('data-startup-view')).toBe('loading')
    expect(dialog.getAttribute('role')).toBe('dialog')
    expect(dialog.getAttribute('aria-modal')).toBe('true')
    expect(dialog.getAttribute('aria-labelledby')).toBe('loading-title')
    expect(document.getElementById('loading-title')?.textContent?.trim()).toBe('Starting…')
    expect(dialog.querySelector('[role="progressbar"]')?.getAttribute('aria-label')).toBe('Loading')
    expect(document.activeElement).toBe(dialog)
    expect(control.trapped).toEqual([dialog])

    const behind = ['nav[aria-label="Skip links"]', '.app-font-scale-surface', '.vel-mora-toggle']
    for (const selector of behind) expect(document.querySelector(selector)!.hasAttribute('inert'), selector).toBe(true)
    // The live regions and the dialog itself stay reachable.
    expect(document.getElementById('sr-announcements-polite')!.closest('[inert]')).toBeNull()
    expect(dialog.closest('[inert]')).toBeNull()

    await vi.waitFor(() => expect(answer).not.toBeNull())
    answer!({ ready: true, hasCredentials: false })
    await vi.waitFor(() => expect(wrapper.attributes('data-startup-view')).toBe('sign-in'))
    await flushPromises()
    expect(document.querySelector('.global-loading')).toBeNull()
    expect(control.released).toBe(1)
    // Focus went back behind the dialog, where the sign-in screen takes it on its main button.
    await vi.waitFor(() => expect(document.activeElement?.id).toBe('login-main-action'))
    for (const selector of behind) expect(document.querySelector(selector)!.hasAttribute('inert'), selector).toBe(false)
  })

  it('releases the trap when the page goes while it still shows', async () => {
    control.hint = () => new Promise(() => undefined)
    const wrapper = mountApp()
    await nextTick()
    await nextTick()
    expect(control.trapped).toHaveLength(1)
    wrapper.unmount()
    expect(control.released).toBe(1)
  })
})

describe('views and skip links', () => {
  it('while loading: an empty element hidden from assistive technology, and only the main-content link', async () => {
    control.hint = () => new Promise(() => undefined)
    mountApp()
    await nextTick()
    const main = document.getElementById('main-content')!
    expect(main.children).toHaveLength(1)
    expect(main.children[0]!.getAttribute('aria-hidden')).toBe('true')
    expect(main.textContent?.trim()).toBe('')
    expect(skipTargets()).toEqual(['#main-content'])
  })

  it('signed out: the sign-in view and one skip link', async () => {
    const wrapper = mountApp()
    await vi.waitFor(() => expect(wrapper.attributes('data-startup-view')).toBe('sign-in'))
    // The wizard loads on first use: a signed-in start never fetches it.
    await vi.waitFor(() => expect(document.querySelector('#main-content h1')?.textContent?.trim()).toBe('Corvella'))
    expect(skipTargets()).toEqual(['#main-content'])
    expect(document.querySelector('.skip-link')?.textContent).toBe('Skip to main content')
  })

  it('with a session: the mailbox, focus on its list, and links that follow the sidebar, the reader and the composer', async () => {
    const { wrapper, store } = await signedIn()
    expect(wrapper.attributes('data-startup-view')).toBe('ready')
    expect(document.querySelector('#main-content [data-stub="inbox"]')).not.toBeNull()
    expect(document.activeElement?.id).toBe('message-list-region')
    expect(skipTargets()).toEqual(['#main-content', '#mailbox-navigation', '#message-list-region'])

    store.showMessageDetail = true
    store.isComposing = true
    await nextTick()
    expect(skipTargets()).toEqual(['#main-content', '#mailbox-navigation', '#message-detail-panel', '#composer-title'])

    store.showSidebar = false
    store.showMessageDetail = false
    await flushPromises()
    expect(skipTargets()).toEqual(['#main-content', '#message-list-region', '#composer-title'])
    // The open message has closed: focus goes back to the list.
    expect(document.activeElement?.id).toBe('message-list-region')

    // The streamlined view has no sidebar to skip to.
    const view = useMailboxViewPreferences()
    store.showSidebar = true
    view.setStreamlinedMode(true)
    await nextTick()
    expect(skipTargets()).toEqual(['#main-content', '#message-list-region', '#composer-title'])
    view.setStreamlinedMode(false)
  })

  it('the add-inbox overlay shows the sign-in view and closes through the store', async () => {
    const { store } = await signedIn()
    const close = vi.spyOn(store, 'closeAddInboxModal')
    store.showAddInboxModal = true
    await nextTick()
    const overlay = document.querySelector('.overlay-shell')!
    await vi.waitFor(() => expect(overlay.querySelector('h1')?.textContent?.trim()).toBe('Choose your provider'))
    overlay.querySelector<HTMLButtonElement>('button[aria-label="Close add inbox"]')!.click()
    expect(close).toHaveBeenCalledTimes(1)
  })

  it('the add-inbox overlay is a named modal dialog: the page behind is inert, Escape closes it and focus goes back', async () => {
    const { store } = await signedIn()
    const opener = document.getElementById('message-list-region')!
    opener.focus()
    store.showAddInboxModal = true
    await flushPromises()
    const overlay = document.querySelector<HTMLElement>('.overlay-shell')!
    expect([overlay.getAttribute('role'), overlay.getAttribute('aria-modal'), overlay.getAttribute('aria-label')]).toEqual(['dialog', 'true', 'Add inbox'])
    const behind = ['.skip-links', '.app-font-scale-surface', '.vel-mora-toggle'].map((selector) => document.querySelector(selector)!.hasAttribute('inert'))
    expect(behind).toEqual([true, true, true])
    await vi.waitFor(() => expect(overlay.querySelector('.provider-card')).not.toBeNull())
    overlay.querySelector<HTMLElement>('.provider-card')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))
    await flushPromises()
    expect(store.showAddInboxModal).toBe(false)
    expect(document.querySelector('.overlay-shell')).toBeNull()
    expect(document.querySelector('.app-font-scale-surface')!.hasAttribute('inert')).toBe(false)
    expect(document.activeElement).toBe(opener)
  })

  it.each([
    ['skippable', false, 1],
    ['required', true, 0],
  ])('the onboarding dialog (%s) shows while the store asks, with the page inert; Escape skips only when allowed', async (_case, required, skips) => {
    const { store } = await signedIn()
    const resolve = vi.spyOn(store, 'autoResolveCorvellaAccountOnboarding').mockResolvedValue('missing')
    const skip = vi.spyOn(store, 'skipCorvellaAccountOnboarding').mockImplementation(() => {
      store.showCorvellaAccountOnboarding = false
    })
    store.corvellaAccountGateRequired = required
    store.userEmail = 'Me@Example.org'
    store.showCorvellaAccountOnboarding = true
    // The dialog loads on first use.
    await vi.waitFor(() => expect(document.querySelector('.corvella-onboarding-overlay')).not.toBeNull())
    await flushPromises()
    const dialog = document.querySelector<HTMLElement>('.corvella-onboarding-overlay')!
    expect(dialog.getAttribute('role')).toBe('dialog')
    expect(document.activeElement?.id).toBe('corvella-account-heading')
    expect(resolve).toHaveBeenCalledWith('Me@Example.org', { authBearer: undefined })
    const behind = ['.skip-links', '.app-font-scale-surface', '.vel-mora-toggle'].map((selector) => document.querySelector(selector)!.hasAttribute('inert'))
    expect(behind).toEqual([true, true, true])
    expect(Array.from(dialog.querySelectorAll('button')).some((button) => button.textContent?.trim() === 'Skip for now')).toBe(!required)
    dialog.querySelector('input')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))
    await flushPromises()
    expect(skip).toHaveBeenCalledTimes(skips)
    expect(!!document.querySelector('.corvella-onboarding-overlay')).toBe(required)
  })

  it('in login mode without a mail session the wizard shows the account sign-in instead of the dialog', async () => {
    const wrapper = mountApp()
    await vi.waitFor(() => expect(wrapper.attributes('data-startup-view')).toBe('sign-in'))
    const store = useEmailStore()
    store.corvellaAccountOnboardingMode = 'login'
    store.showCorvellaAccountOnboarding = true
    await vi.waitFor(() => expect(document.getElementById('corvella-account-email')).not.toBeNull())
    expect(document.querySelector('.corvella-onboarding-overlay')).toBeNull()
  })

  it('after an inbox is added there, focus waits for its list and lands on its first row; a user who moved on keeps their place', async () => {
    const { store } = await signedIn()
    const inbox = (email: string, order: number) => ({ id: `imap:${email}`, userEmail: email, provider: 'imap', addedAt: '', lastUsedAt: '', displayOrder: order })
    const show = (rows: string[]) => {
      listed.rows.splice(0, listed.rows.length, ...rows)
      store.loading = false
      store.loadedMailboxKey = store.currentMailboxKey
    }
    store.accounts = [inbox('ada@example.org', 0)]
    store.activeAccountId = 'imap:ada@example.org'
    show(['Ada row 1', 'Ada row 2'])
    await flushPromises()

    for (const movedOn of [false, true]) {
      document.querySelector<HTMLElement>('[data-row]')!.focus()
      store.showAddInboxModal = true
      await flushPromises()
      // The sign-in made the new inbox the shown one and reset its view before closing.
      const added = inbox(movedOn ? 'cy@example.org' : 'bob@example.org', store.accounts.length)
      store.accounts = [...store.accounts, added]
      store.activeAccountId = added.id
      store.loadedMailboxKey = null
      store.loading = true
      listed.rows.splice(0)
      store.showAddInboxModal = false
      await flushPromises()
      expect(document.querySelector('[data-row]')).toBeNull()
      const skip = document.querySelector<HTMLAnchorElement>('.skip-link')!
      if (movedOn) skip.focus()
      show([`${added.userEmail} row 1`, `${added.userEmail} row 2`])
      await flushPromises()
      expect(document.activeElement, added.userEmail).toBe(movedOn ? skip : document.querySelector(`[data-row="${added.userEmail} row 1"]`))
    }
  })

  it('an inbox added while its list is already there: focus goes to its first row at once', async () => {
    const { store } = await signedIn()
    const opener = document.getElementById('message-list-region')!
    opener.focus()
    store.showAddInboxModal = true
    await flushPromises()
    store.activeAccountId = 'imap:bob@example.org'
    listed.rows.splice(0, listed.rows.length, 'Bob row 1')
    store.loadedMailboxKey = store.currentMailboxKey
    store.showAddInboxModal = false
    await flushPromises()
    expect(document.activeElement).toBe(document.querySelector('[data-row="Bob row 1"]'))
  })

  it('shows no update banner while nothing is offered', async () => {
    await signedIn()
    expect(document.querySelector('[aria-label="App update"]')).toBeNull()
  })
})

describe('screen-curtain switch', () => {
  it('is a switch whose name, state, icon and label follow Vel Mora', async () => {
    const wrapper = mountApp()
    await vi.waitFor(() => expect(wrapper.attributes('data-startup-view')).toBe('sign-in'))
    const explanation =
      'Hides all visual elements. The entire screen goes black while all functionality remains accessible via screen reader and keyboard. Only the toggle button stays visible. Press Alt+Shift+V to toggle from anywhere.'
    const button = () => document.querySelector<HTMLButtonElement>('button.vel-mora-toggle')!
    const read = () => {
      const shown = button()
      return {
        role: shown.getAttribute('role'),
        checked: shown.getAttribute('aria-checked'),
        // The name is the label, or the visible text where there is none.
        name: shown.getAttribute('aria-label') ?? shown.textContent?.trim(),
        description: (shown.getAttribute('aria-describedby') ?? '')
          .split(' ')
          .map((id) => document.getElementById(id)?.textContent?.trim())
          .join(' '),
        // Drawn, not a font glyph: a fresh machine may have no emoji font.
        icon: shown.querySelector('svg[aria-hidden="true"]')?.getAttribute('data-icon'),
        label: shown.textContent?.trim(),
        focused: document.activeElement === shown,
      }
    }
    const off = {
      role: 'switch',
      checked: 'false',
      name: 'Vel Mora',
      // A first-time user is told what the curtain is, in either state.
      description: `Enable Vel Mora mode. Hide all visual elements for screen reader use. ${explanation}`,
      icon: 'lock',
      label: 'Vel Mora',
    }
    expect(read()).toEqual({ ...off, focused: false })
    // Its name is its visible text in both states (the longer label of each state is its
    // description), and focus stays on the switch.
    button().focus()
    button().click()
    await flushPromises()
    expect(read()).toEqual({
      role: 'switch',
      checked: 'true',
      name: 'Show UI',
      description: `Disable Vel Mora mode. Restore visual interface. ${explanation}`,
      icon: 'eye',
      label: 'Show UI',
      focused: true,
    })
    button().click()
    await flushPromises()
    expect(read()).toEqual({ ...off, focused: true })
  })
})

describe('keys on the page', () => {
  it('"?" opens the keyboard help with a session, and Ctrl+1 opens the inbox', async () => {
    const { openDialog } = await import('~/accessibility/dialogService')
    const { store } = await signedIn()
    const openFolder = vi.spyOn(store, 'openFolder').mockResolvedValue(null as never)
    document.dispatchEvent(new KeyboardEvent('keydown', { key: '?', shiftKey: true, bubbles: true }))
    expect(openDialog).toHaveBeenCalledWith(expect.objectContaining({ title: 'Keyboard shortcuts', confirmLabel: 'Close help' }))

    const ctrl1 = new KeyboardEvent('keydown', { key: '1', ctrlKey: true, bubbles: true, cancelable: true })
    document.dispatchEvent(ctrl1)
    expect(ctrl1.defaultPrevented).toBe(true)
    expect(openFolder).toHaveBeenCalledWith('inbox')
  })

  it('stop listening when the page goes', async () => {
    const { wrapper, store } = await signedIn()
    const openFolder = vi.spyOn(store, 'openFolder').mockResolvedValue(null as never)
    wrapper.unmount()
    document.dispatchEvent(new KeyboardEvent('keydown', { key: '1', ctrlKey: true, bubbles: true }))
    expect(openFolder).not.toHaveBeenCalled()
  })
})

describe('desktop menu', () => {
  it('on a mac shell: the native title bar class and a strip to drag the window by', async () => {
    control.desktop = true
    const platform = vi.spyOn(navigator, 'platform', 'get').mockReturnValue('MacIntel')
    try {
      mountApp()
      await nextTick()
      expect(root().classList.contains('has-native-titlebar')).toBe(true)
      expect(root().querySelector('.velun-titlebar-shell > .velun-titlebar-drag-region[data-velun-drag-region]')).not.toBeNull()
    } finally {
      platform.mockRestore()
    }
  })

  it('is not attached outside the shell', async () => {
    await signedIn()
    expect(control.menuHandler).toBeNull()
    expect(control.synced).toEqual([])
  })

  it('in the shell on this platform: listens, sends the state and each change, and every action runs once', async () => {
    control.desktop = true
    const { wrapper, store } = await signedIn()
    expect(control.synced).toHaveLength(1)
    expect(control.synced[0]).toMatchObject({ velMora: false, largeInboxCheckboxes: false, windowScreenshotShortcut: 'Alt + Shift + S' })

    const curtain = document.querySelector<HTMLButtonElement>('button.vel-mora-toggle')!
    curtain.click()
    await nextTick()
    expect(control.synced.at(-1)).toMatchObject({ velMora: true })
    curtain.click()
    await nextTick()
    expect(control.synced.at(-1)).toMatchObject({ velMora: false })

    const openFolder = vi.spyOn(store, 'openFolder').mockResolvedValue(null as never)
    control.menuHandler!({ payload: { action: 'view.folder-sent' } })
    await flushPromises()
    expect(openFolder.mock.calls).toEqual([['sent']])
    // The menu's accelerators are not bound here, so the key is the page's alone.
    document.dispatchEvent(new KeyboardEvent('keydown', { key: '2', ctrlKey: true, bubbles: true, cancelable: true }))
    expect(openFolder.mock.calls).toEqual([['sent'], ['sent']])

    wrapper.unmount()
    expect(control.unlistened).toBe(1)
  })
})
