// The self-updater: ask the feed, then download, verify and install in the shell.
import { invokePlugin } from './core'

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' }

interface UpdateMetadata {
  rid: number
  version: string
  currentVersion: string
  date?: string
  body?: string
}

let nextChannel = 1

// Progress comes as events on a name of this call's own; the shell sends them
// all before it answers, so the listener can go as soon as the call settles.
async function withProgress(
  command: string,
  rid: number,
  onEvent?: (event: DownloadEvent) => void,
): Promise<void> {
  const bridge = typeof window !== 'undefined' ? window.__VELUN__ : undefined
  if (!onEvent || !bridge) {
    await invokePlugin('updater', command, { rid })
    return
  }
  const channel = `updater:progress:${nextChannel++}`
  const id = bridge.listen(channel, (e) => onEvent(e.payload as DownloadEvent))
  try {
    await invokePlugin('updater', command, { rid, channel })
  } finally {
    bridge.unlisten(channel, id)
  }
}

export class Update {
  readonly rid: number
  readonly version: string
  readonly currentVersion: string
  readonly date?: string
  readonly body?: string

  constructor(meta: UpdateMetadata) {
    this.rid = meta.rid
    this.version = meta.version
    this.currentVersion = meta.currentVersion
    this.date = meta.date
    this.body = meta.body
  }

  // Keeps the verified archive in the shell for install().
  download(onEvent?: (event: DownloadEvent) => void): Promise<void> {
    return withProgress('download', this.rid, onEvent)
  }

  install(): Promise<void> {
    return invokePlugin<null>('updater', 'install', { rid: this.rid }).then(() => undefined)
  }

  downloadAndInstall(onEvent?: (event: DownloadEvent) => void): Promise<void> {
    return withProgress('download_and_install', this.rid, onEvent)
  }

  // The shell drops an update by itself when the next check runs.
  close(): Promise<void> {
    return Promise.resolve()
  }
}

export async function check(): Promise<Update | null> {
  const meta = await invokePlugin<UpdateMetadata | null>('updater', 'check')
  return meta ? new Update(meta) : null
}
