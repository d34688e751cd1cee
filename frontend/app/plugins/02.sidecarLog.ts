// The back end's output, line by line, in the web view's console.
import { defineNuxtPlugin } from '#app'
import { addEventListener, isDesktopRuntime } from '~/startup/desktopBridge'
import { installSidecarLogListeners } from '~/startup/sidecarLog'

export default defineNuxtPlugin({
  name: 'corvella:sidecar-log',
  dependsOn: ['corvella:session-expiry'],
  setup() {
    installSidecarLogListeners({
      window: window as unknown as Record<string, unknown>,
      isDesktopRuntime,
      listen: addEventListener,
      console,
    })
  },
})
