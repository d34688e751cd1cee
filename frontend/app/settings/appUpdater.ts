// The app's own updates: one record for the whole page, so the settings card, the
// banner and the menu always tell the same story. Nothing checks by itself.
import { computed, reactive, shallowRef, toRefs } from 'vue'
import { announceToScreenReader } from '~/accessibility/announcer'
import { getVersion } from '~/platform/app'
import { check, type DownloadEvent } from '~/platform/updater'
import { invokeCommand } from '~/startup/desktopBridge'
import type { UpdaterStatus } from '~/startup/menuActions'
import { failureMessage } from './failureText'

export const INITIAL_UPDATE_MESSAGE = 'You can check for updates here anytime.'

// What the updater plugin's check hands back: one offered version.
export interface PendingUpdate {
  readonly version: string
  readonly date?: string
  readonly body?: string
  downloadAndInstall(onEvent?: (event: DownloadEvent) => void): Promise<void>
  close(): Promise<void>
}

export interface AppUpdaterDeps {
  getVersion: () => Promise<string>
  check: () => Promise<PendingUpdate | null>
  restart: () => Promise<unknown>
  // The status line is a live region, which the desktop's screen reader does not read:
  // the download's steps are told here, once each, and never its percentages.
  announceStep?: (message: string) => void
}

export interface CheckOptions {
  silentNoUpdate?: boolean
}

// The words are matched as the plugin writes them.
export function friendlyUpdateError(error: unknown): string {
  const text = failureMessage(error)
  if (!text) return 'Corvella cannot look for updates right now.'
  if (text.includes('updater') && text.includes('configured')) return 'This version of Corvella cannot update itself yet.'
  if (text.includes('Signature')) return 'Corvella could not confirm that update.'
  if (text.includes('timeout')) return 'Checking took too long. Please try again.'
  return text
}

const LONG_DATE = new Intl.DateTimeFormat('en-US', { month: 'long', day: 'numeric', year: 'numeric' })

export function publishedLabel(date: string): string {
  if (!date) return ''
  const parsed = new Date(date)
  return Number.isNaN(parsed.getTime()) ? '' : LONG_DATE.format(parsed)
}

export function createAppUpdater(deps: AppUpdaterDeps) {
  const pending = shallowRef<PendingUpdate | null>(null)
  let currentVersionLoad: Promise<string> | null = null

  const state = reactive({
    status: 'idle' as UpdaterStatus,
    message: INITIAL_UPDATE_MESSAGE,
    currentVersion: '',
    latestVersion: '',
    publishedAt: '',
    notes: '',
    progressPercent: null as number | null,
    downloadedBytes: 0,
    totalBytes: null as number | null,
  })
  const isBusy = computed(() => ['checking', 'downloading', 'installing', 'restarting'].includes(state.status))

  // Fields read through it follow the state; the derived ones follow too.
  const record = reactive({
    ...toRefs(state),
    publishedAtLabel: computed(() => publishedLabel(state.publishedAt)),
    isBusy,
    canCheck: computed(() => !isBusy.value),
    canInstall: computed(() => state.status === 'available' && pending.value !== null),
    canRestart: computed(() => state.status === 'ready-to-restart'),
    loadCurrentVersion,
    checkForUpdates,
    downloadAndInstall,
    restartToApply,
    restartApp: restartToApply,
  })

  function resetProgress(): void {
    state.progressPercent = null
    state.downloadedBytes = 0
    state.totalBytes = null
  }

  function settle(status: UpdaterStatus, message: string): void {
    const step = status !== state.status && (status === 'downloading' || status === 'installing')
    state.status = status
    state.message = message
    if (step) deps.announceStep?.(message)
  }

  // A failed query is not kept: the next caller asks again.
  function loadCurrentVersion(): Promise<string> {
    currentVersionLoad ??= deps.getVersion().then(
      (version) => {
        state.currentVersion = version
        return version
      },
      (error: unknown) => {
        currentVersionLoad = null
        throw error
      },
    )
    return currentVersionLoad
  }

  async function forgetPending(): Promise<void> {
    const update = pending.value
    pending.value = null
    if (update) await update.close().catch(() => undefined)
  }

  async function checkForUpdates(options: CheckOptions = {}): Promise<PendingUpdate | null> {
    const current = await loadCurrentVersion()
    resetProgress()
    await forgetPending()
    state.latestVersion = ''
    state.publishedAt = ''
    state.notes = ''
    settle('checking', 'Looking for updates...')
    let update: PendingUpdate | null
    try {
      update = await deps.check()
    } catch (error) {
      settle('error', friendlyUpdateError(error))
      return null
    }
    if (!update) {
      state.latestVersion = current
      settle('up-to-date', options.silentNoUpdate ? 'You already have the latest version.' : 'You already have the latest version of Corvella.')
      return null
    }
    pending.value = update
    state.latestVersion = update.version
    state.publishedAt = update.date ?? ''
    state.notes = (update.body ?? '').trim()
    settle('available', 'A new version of Corvella is ready.')
    return update
  }

  function onProgress(event: DownloadEvent): void {
    if (event.event === 'Started') {
      const length = event.data.contentLength
      state.totalBytes = length ? length : null
      state.downloadedBytes = 0
      state.progressPercent = state.totalBytes ? 0 : null
      state.message = 'Getting your update ready...'
    } else if (event.event === 'Progress') {
      state.downloadedBytes += event.data.chunkLength
      const total = state.totalBytes
      if (total && total > 0) state.progressPercent = Math.min(100, Math.round((100 * state.downloadedBytes) / total))
    } else {
      settle('installing', 'Finishing your update...')
    }
  }

  async function downloadAndInstall(): Promise<boolean> {
    if (!pending.value) {
      const found = await checkForUpdates({ silentNoUpdate: true })
      if (!found || !pending.value) return false
    }
    const update = pending.value
    resetProgress()
    settle('downloading', 'Getting your update ready...')
    try {
      await update.downloadAndInstall(onProgress)
    } catch (error) {
      settle('error', friendlyUpdateError(error))
      return false
    }
    settle('ready-to-restart', 'Your update is ready. Restart Corvella when you are ready.')
    pending.value = null
    return true
  }

  async function restartToApply(): Promise<void> {
    settle('restarting', 'Restarting Corvella...')
    try {
      await deps.restart()
    } catch (error) {
      settle('error', friendlyUpdateError(error))
    }
  }

  return record
}

export type AppUpdater = ReturnType<typeof createAppUpdater>

let shared: AppUpdater | null = null

export function useAppUpdater(): AppUpdater {
  shared ??= createAppUpdater({
    getVersion,
    check,
    restart: () => invokeCommand('restart_app'),
    // At once, as the status line changes: a step told late is dropped once the next is told.
    announceStep: (message) => announceToScreenReader(message, 'polite', 0),
  })
  return shared
}
