import { defineNuxtConfig } from 'nuxt/config'
import { documentHead, LOADER_ELEMENT_ID, LOADER_TEMPLATE } from './app/startup/documentHead'

// The desktop shell loads these files from its own scheme, so the build is a
// plain client-only bundle with nothing fetched from the network at build or run time.
export default defineNuxtConfig({
  compatibilityDate: '2026-12-01',
  srcDir: 'app/',
  ssr: false,
  telemetry: false,
  devtools: { enabled: false },
  modules: ['@pinia/nuxt'],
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
  app: {
    head: documentHead,
    // The root view removes the loader after its first render; with this id Nuxt also
    // drops it when its suspense settles, so a failed start shows the error page, not the card.
    spaLoaderAttrs: { id: LOADER_ELEMENT_ID },
    // Nothing is rendered on a server, so there is nothing to teleport into a holder element.
    teleportId: false,
  },
})
