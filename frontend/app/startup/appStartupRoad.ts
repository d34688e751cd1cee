// The start-up road with the real shell, back end, credentials and e-mail store.
import { resolveAccountApiBase } from '~/account/accountApiBase'
import { announceToScreenReader } from '~/accessibility/announcer'
import { createCueSounds } from '~/accessibility/cueSounds'
import { primeDesktopNotificationPermission } from '~/settings/desktopNotifications'
import { getAccountSession, getMailToken, hydrateAccountState, hydrateMailAuth } from '~/mail/credentials'
import { useEmailStore, type EmailStore } from '~/mail/emailStore'
import { invokeCommand, logDiagnostic } from '~/startup/desktopBridge'
import { ensureSidecarIsRunning, isSidecarVerified, sidecarStartupInProgress } from '~/startup/sidecarConnection'
import { createStartupRoad, type RoadStore, type StartupRoad } from '~/startup/startupRoad'

export function roadStoreFrom(store: EmailStore): RoadStore {
  return {
    get isAuthenticated() { return store.isAuthenticated },
    get accounts() { return store.accounts },
    get corvellaAccount() { return store.corvellaAccount },
    get userEmail() { return store.userEmail || null },
    get startupPreloading() { return store.startupPreloading },
    get startupPreloadMessage() { return store.startupPreloadMessage },
    hydrateStoredAccounts: () => store.hydrateStoredAccounts(),
    hydrateCorvellaAccountState: () => store.hydrateCorvellaAccountState(),
    checkAuthStatus: (options) => store.checkAuthStatus(options),
    tryRestorePersistedMailboxSession: () => store.tryRestorePersistedMailboxSession(),
    restorePersistedInboxAccounts: () => store.restorePersistedInboxAccounts(),
    openDefaultMailbox: (options) => store.openDefaultMailbox(options),
    resetMailboxLoadingState: () => store.resetMailboxLoadingState(),
    preloadStartupMailbox: () => store.preloadStartupMailbox(),
    showStatus: (message, tone) => store.showStatus(message, tone),
  }
}

function pageLocalStorage(): Pick<Storage, 'removeItem'> | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage
  } catch {
    return null
  }
}

export function useAppStartupRoad(isSoundEnabled: () => boolean, prepareSignedInView?: () => void): StartupRoad {
  const cues = createCueSounds({ isSoundEnabled })
  return createStartupRoad({
    store: roadStoreFrom(useEmailStore()),
    logDiagnostic,
    invokeCommand,
    ensureSidecarIsRunning,
    isSidecarVerified,
    hydrateMailAuth,
    hydrateAccountState,
    getMailToken,
    getAccountSession,
    accountApiBase: resolveAccountApiBase,
    announceToScreenReader,
    playSuccessSound: cues.playSuccessSound,
    playErrorSound: cues.playErrorSound,
    prepareSignedInView,
    primeDesktopNotificationPermission,
    origin: () => window.location.origin,
    localStorage: pageLocalStorage(),
    console,
    sidecarStartupInProgress: () => sidecarStartupInProgress.value,
  })
}
