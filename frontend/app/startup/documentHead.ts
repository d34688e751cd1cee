// The head of the window's one HTML page. Plain data: nuxt.config.ts reads it at
// build time, so nothing here may touch the DOM.

export const LOADER_ELEMENT_ID = 'cv-loader'
// Relative to the source folder (app/); Nuxt places it after the mount element.
export const LOADER_TEMPLATE = 'startup/loader-card.html'

export const LIGHT_PAGE_BACKGROUND = '#f5f8fc'
export const DARK_PAGE_BACKGROUND = '#0b0f14'

// Inline so the first frame already has the right colour, before the style sheet loads.
export const EARLY_STYLE =
  `html,body{background:${LIGHT_PAGE_BACKGROUND}}` +
  `@media (prefers-color-scheme: dark){html,body{background:${DARK_PAGE_BACKGROUND}}}`

export const documentHead = {
  htmlAttrs: { lang: 'en' },
  title: 'Corvella - Accessible Email Client',
  meta: [
    { charset: 'utf-8' },
    { name: 'viewport', content: 'width=device-width, initial-scale=1' },
    {
      name: 'description',
      content:
        'Corvella: Hyper-accessible email client with Vel Mora mode, screen reader optimization, keyboard navigation, and WCAG AAA compliance.',
    },
    // Keys keep the two colours apart; otherwise the head manager keeps only one.
    { key: 'theme-color-light', name: 'theme-color', content: '#ffffff', media: '(prefers-color-scheme: light)' },
    { key: 'theme-color-dark', name: 'theme-color', content: DARK_PAGE_BACKGROUND, media: '(prefers-color-scheme: dark)' },
    { name: 'color-scheme', content: 'light dark' },
    { name: 'apple-mobile-web-app-status-bar-style', content: 'default' },
  ],
  style: [{ key: 'early-background', innerHTML: EARLY_STYLE }],
}
