import { defineNuxtConfig } from 'nuxt/config'
import { documentHead, LOADER_ELEMENT_ID, LOADER_TEMPLATE } from './app/startup/documentHead'

// The account service's address is fixed when the front end is generated (the
// build passes CMake's CORVELLA_ACCOUNT_API_BASE through); empty means the hosted one.
const HOSTED_ACCOUNT_API_BASE = 'https://accounts.corvella.app/api'
const accountApiBase = process.env.CORVELLA_ACCOUNT_API_BASE?.trim() || HOSTED_ACCOUNT_API_BASE
const accountSettings = {
  CORVELLA_ADMIN_API_URL: process.env.CORVELLA_ADMIN_API_URL?.trim() ?? '',
  CORVELLA_ACCOUNT_API_BASE: accountApiBase,
  CORVELLA_SYNC_API_BASE: process.env.CORVELLA_SYNC_API_BASE?.trim() || accountApiBase,
  // The makers' support mailbox the Support tab writes to.
  CORVELLA_SUPPORT_EMAIL: process.env.CORVELLA_SUPPORT_EMAIL?.trim() || 'support@corvella.app',
}

// The desktop shell loads these files from its own scheme, so the build is a
// plain client-only bundle with nothing fetched from the network at build or run time.
export default defineNuxtConfig({
  compatibilityDate: '2026-12-01',
  srcDir: 'app/',
  ssr: false,
  telemetry: false,
  devtools: { enabled: false },
  modules: ['@pinia/nuxt'],
  vite: {
    // Nuxt's composables come in as one module list through its '#app' entry; those the
    // app never calls (data fetching and its key hashing) are dropped when nothing uses them.
    build: {
      rollupOptions: {
        treeshake: { moduleSideEffects: (id: string) => !/\/node_modules\/nuxt\/dist\/app\/composables\//.test(id) },
      },
    },
    define: Object.fromEntries(
      Object.entries(accountSettings).map(([name, value]) => [`import.meta.env.${name}`, JSON.stringify(value)]),
    ),
  },
  // Tokens first, then the modes that read them, then the curtain, which must win.
  css: ['~/assets/css/base.css', '~/assets/css/tokens.css', '~/assets/css/modes.css', '~/assets/css/velMora.css'],
  // The loader card is in the page itself, so a screen reader hears it before any script runs.
  spaLoadingTemplate: LOADER_TEMPLATE,
  experimental: {
    // Stops the hourly poll for a newer build, which has no meaning inside the shell.
    appManifest: false,
    // Beside the mount element rather than inside it, so the root view decides when it goes.
    spaLoadingTemplateLocation: 'body',
  },
  hooks: {
    // The page's own script and style sheet come from the shell's scheme one request after
    // another; hints for what loads only on first use would go first and hold them up. The
    // provider logos stay hinted: the sign-in view shows them.
    'build:manifest': (manifest) => {
      for (const chunk of Object.values(manifest)) {
        if (/\.(?:js|css)$/.test(chunk.file)) chunk.prefetch = false
      }
    },
  },
  app: {
    head: documentHead,
    // The root view removes the loader after its first render; with this id Nuxt also
    // drops it when its suspense settles, so a failed start shows the error page, not the card.
    spaLoaderAttrs: { id: LOADER_ELEMENT_ID },
    // Nothing is rendered on a server, so there is nothing to teleport into a holder element.
    teleportId: false,
  },
})
