import { describe, expect, it, vi } from 'vitest'
import type { DownloadEvent } from '~/platform/updater'
import { createAppUpdater, friendlyUpdateError, INITIAL_UPDATE_MESSAGE, type PendingUpdate } from './appUpdater'

function deferred() {
  let resolve!: () => void
  let reject!: (error: unknown) => void
  const promise = new Promise<void>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

// An offered update whose download the test drives event by event.
function offered(version = '0.2.0', extra: Partial<PendingUpdate> = {}) {
  let send: (event: DownloadEvent) => void = () => undefined
  const finish = deferred()
  const update: PendingUpdate = {
    version,
    date: '2026-03-05T10:00:00Z',
    body: '  Calmer reading view.\n',
    downloadAndInstall: vi.fn((onEvent?: (event: DownloadEvent) => void) => {
      send = onEvent ?? (() => undefined)
      return finish.promise
    }),
    close: vi.fn(async () => undefined),
    ...extra,
  }
  return { update, send: (event: DownloadEvent) => send(event), finish }
}

function updaterWith(checks: Array<PendingUpdate | null | Error | string>, restart = vi.fn(async () => 'Restart requested')) {
  const getVersion = vi.fn(async () => '0.1.3')
  const check = vi.fn(async () => {
    const next = checks.shift() ?? null
    if (next instanceof Error || typeof next === 'string') throw next
    return next
  })
  const announceStep = vi.fn()
  return { updater: createAppUpdater({ getVersion, check, restart, announceStep }), getVersion, check, restart, announceStep }
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0))

describe('app updater', () => {
  it('starts idle and asks the platform for the installed version once', async () => {
    const { updater, getVersion } = updaterWith([])
    expect([updater.status, updater.message, updater.canCheck]).toEqual(['idle', INITIAL_UPDATE_MESSAGE, true])
    await updater.loadCurrentVersion()
    await updater.loadCurrentVersion()
    expect(updater.currentVersion).toBe('0.1.3')
    expect(getVersion).toHaveBeenCalledTimes(1)
  })

  it('a failed version query starts no check and is asked again next time', async () => {
    const { updater, getVersion, check } = updaterWith([null])
    getVersion.mockRejectedValueOnce('no version')
    await expect(updater.checkForUpdates()).rejects.toBe('no version')
    expect([updater.status, updater.message, check.mock.calls.length]).toEqual(['idle', INITIAL_UPDATE_MESSAGE, 0])
    await updater.checkForUpdates()
    expect(getVersion).toHaveBeenCalledTimes(2)
    expect(updater.status).toBe('up-to-date')
  })

  it('a check that finds nothing takes the installed version as the latest', async () => {
    const { updater } = updaterWith([null, null])
    expect(await updater.checkForUpdates()).toBeNull()
    expect([updater.status, updater.latestVersion, updater.message]).toEqual([
      'up-to-date',
      '0.1.3',
      'You already have the latest version of Corvella.',
    ])
    await updater.checkForUpdates({ silentNoUpdate: true })
    expect(updater.message).toBe('You already have the latest version.')
  })

  it('a check that finds a version keeps it, with its date and trimmed notes, and is busy meanwhile', async () => {
    const { update } = offered()
    const gate = deferred()
    const { updater, check } = updaterWith([])
    check.mockImplementationOnce(async () => {
      await gate.promise
      return update
    })
    const running = updater.checkForUpdates()
    await flush()
    expect([updater.status, updater.message, updater.canCheck, updater.isBusy]).toEqual(['checking', 'Looking for updates...', false, true])
    gate.resolve()
    expect(await running).toBe(update)
    expect(updater.status).toBe('available')
    expect(updater.message).toBe('A new version of Corvella is ready.')
    expect([updater.latestVersion, updater.publishedAtLabel, updater.notes, updater.canInstall]).toEqual([
      '0.2.0',
      'March 5, 2026',
      'Calmer reading view.',
      true,
    ])
  })

  it.each([
    ['', ''],
    ['not a date', ''],
    [undefined, ''],
  ])('a feed date of %j gives the label %j', async (date, label) => {
    const { update } = offered('0.2.0', { date })
    const { updater } = updaterWith([update])
    await updater.checkForUpdates()
    expect(updater.publishedAtLabel).toBe(label)
  })

  it('every check lets go of the update it found before, even when letting go fails', async () => {
    const first = offered('0.2.0', { close: vi.fn(async () => Promise.reject(new Error('gone'))) })
    const { updater } = updaterWith([first.update, null])
    await updater.checkForUpdates()
    await updater.checkForUpdates()
    expect(first.update.close).toHaveBeenCalledTimes(1)
    expect([updater.status, updater.canInstall, updater.notes]).toEqual(['up-to-date', false, ''])
  })

  it('download progress follows the announced size and never passes 100; only its steps are told', async () => {
    const { update, send, finish } = offered()
    const { updater, announceStep } = updaterWith([update])
    await updater.checkForUpdates()
    const installing = updater.downloadAndInstall()
    await flush()
    expect([updater.status, updater.message, updater.progressPercent]).toEqual(['downloading', 'Getting your update ready...', null])
    send({ event: 'Started', data: { contentLength: 200 } })
    expect([updater.totalBytes, updater.progressPercent]).toEqual([200, 0])
    const seen: Array<number | null> = []
    for (const chunk of [50, 100, 100]) {
      send({ event: 'Progress', data: { chunkLength: chunk } })
      seen.push(updater.progressPercent)
    }
    expect(seen).toEqual([25, 75, 100])
    expect(updater.downloadedBytes).toBe(250)
    send({ event: 'Finished' })
    expect([updater.status, updater.message]).toEqual(['installing', 'Finishing your update...'])
    finish.resolve()
    expect(await installing).toBe(true)
    expect([updater.status, updater.message, updater.canRestart, updater.canInstall]).toEqual([
      'ready-to-restart',
      'Your update is ready. Restart Corvella when you are ready.',
      true,
      false,
    ])
    expect(announceStep.mock.calls).toEqual([['Getting your update ready...'], ['Finishing your update...']])
  })

  it.each([{}, { contentLength: 0 }])('without a size (%j) there is no percentage, only bytes', async (data) => {
    const { update, send, finish } = offered()
    const { updater } = updaterWith([update])
    await updater.checkForUpdates()
    const installing = updater.downloadAndInstall()
    await flush()
    send({ event: 'Started', data })
    send({ event: 'Progress', data: { chunkLength: 4096 } })
    send({ event: 'Progress', data: { chunkLength: 4096 } })
    expect([updater.progressPercent, updater.totalBytes, updater.downloadedBytes]).toEqual([null, null, 8192])
    finish.resolve()
    await installing
  })

  it('installing without a known update runs a quiet check first', async () => {
    const { update, finish } = offered()
    const { updater, check } = updaterWith([null, update])
    expect(await updater.downloadAndInstall()).toBe(false)
    expect([updater.status, updater.message]).toEqual(['up-to-date', 'You already have the latest version.'])
    finish.resolve()
    expect(await updater.downloadAndInstall()).toBe(true)
    expect(check).toHaveBeenCalledTimes(2)
    expect(update.downloadAndInstall).toHaveBeenCalledTimes(1)
  })

  it('a refused download is an error in friendly words', async () => {
    const { update, finish } = offered()
    const { updater } = updaterWith([update])
    await updater.checkForUpdates()
    finish.reject('Signature refused: the file does not match its signature')
    expect(await updater.downloadAndInstall()).toBe(false)
    expect([updater.status, updater.message, updater.canCheck]).toEqual(['error', 'Corvella could not confirm that update.', true])
  })

  it('a failed check is an error in friendly words', async () => {
    const { updater } = updaterWith(['timeout: https://updates.example/linux.json did not answer in time'])
    expect(await updater.checkForUpdates()).toBeNull()
    expect([updater.status, updater.message]).toEqual(['error', 'Checking took too long. Please try again.'])
  })

  it('restarting asks the shell, and a refusal becomes the error', async () => {
    const restart = vi.fn(async () => 'Restart requested')
    const { updater } = updaterWith([], restart)
    await updater.restartToApply()
    expect([updater.status, updater.message, restart.mock.calls.length]).toEqual(['restarting', 'Restarting Corvella...', 1])
    restart.mockRejectedValueOnce('')
    await updater.restartApp()
    expect([updater.status, updater.message]).toEqual(['error', 'Corvella cannot look for updates right now.'])
  })
})

describe('friendly update errors', () => {
  it.each([
    ['', 'Corvella cannot look for updates right now.'],
    ['   ', 'Corvella cannot look for updates right now.'],
    [undefined, 'Corvella cannot look for updates right now.'],
    ['the updater is not configured with a public key, so it installs no update', 'This version of Corvella cannot update itself yet.'],
    ['Updater is not configured', 'Updater is not configured'],
    [new Error('Signature refused: it was made with the key 01, not with the trusted key 02'), 'Corvella could not confirm that update.'],
    ['signature missing', 'signature missing'],
    [{ message: ' timeout: the feed did not answer ' }, 'Checking took too long. Please try again.'],
    ['  the update server answered status 500  ', 'the update server answered status 500'],
  ])('%j reads %j', (failure, text) => {
    expect(friendlyUpdateError(failure)).toBe(text)
  })
})
