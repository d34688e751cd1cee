// A product-account request answered 401 ends the stored account session.
import { defineNuxtPlugin } from '#app'
import type { Pinia } from 'pinia'
import { setSessionExpiredHandler } from '~/account/sessionExpiry'
import { useEmailStore } from '~/mail/emailStore'

export default defineNuxtPlugin({
  name: 'corvella:session-expiry',
  setup(nuxtApp) {
    setSessionExpiredHandler(() => useEmailStore(nuxtApp.$pinia as Pinia).invalidateCorvellaAccountSession())
  },
})
