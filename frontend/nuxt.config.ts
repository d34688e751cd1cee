// The desktop shell loads these files from its own scheme, so the build is a
// plain client-only bundle with nothing fetched from the network at build or run time.
export default defineNuxtConfig({
  compatibilityDate: '2026-12-01',
  srcDir: 'app/',
  ssr: false,
  telemetry: false,
  devtools: { enabled: false },
  modules: ['@pinia/nuxt'],
  css: ['~/assets/css/base.css'],
  // The default loader animates; a screen reader user gains nothing from it.
  spaLoadingTemplate: false,
  experimental: {
    // Stops the hourly poll for a newer build, which has no meaning inside the shell.
    appManifest: false,
  },
  app: {
    head: {
      htmlAttrs: { lang: 'en' },
      title: 'Corvella',
      meta: [
        { charset: 'utf-8' },
        { name: 'viewport', content: 'width=device-width, initial-scale=1' },
      ],
    },
  },
})
