// Saving one attachment of a message to a place the user picks: the part is
// fetched from the message's own inbox and folder with that inbox's token, and
// the chooser is offered a name a stranger cannot turn into a path.
import type { StatusTone } from '~/mail/emailStoreState'
import type { MailAttachment, MailMessage } from '~/mail/records'
import { save } from '~/platform/dialog'
import { writeFile } from '~/platform/fs'
import { useSidecarConnection, type SidecarRequestOptions } from '~/startup/sidecarConnection'
import { downloadErrorText, downloadRequestBody, fileExtension, safeFileName } from './allFilesRows'

export interface AttachmentSaveStore {
  currentFolder: string
  inboxRequest(inboxId: string): Promise<Pick<SidecarRequestOptions, 'authToken' | 'renewAuth'>>
  showStatus(message: string, tone?: StatusTone): void
}

export interface SavedPart {
  message: MailMessage
  attachment: MailAttachment
  attachmentIndex: number
  // The inbox the message is in; null only when no inbox is known at all.
  inboxId: string | null
}

export async function saveAttachment(store: AttachmentSaveStore, part: SavedPart): Promise<void> {
  const name = part.attachment.filename || 'attachment'
  try {
    const own = part.inboxId ? await store.inboxRequest(part.inboxId) : {}
    const response = await useSidecarConnection().apiResponse('/attachments/download', {
      ...own,
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(downloadRequestBody(part, store.currentFolder)),
    })
    const bytes = new Uint8Array(await response.arrayBuffer())
    const offered = safeFileName(part.attachment.filename)
    const extension = fileExtension(offered)
    const path = await save({
      defaultPath: offered,
      ...(extension ? { filters: [{ name: 'Attachment', extensions: [extension] }] } : {}),
    })
    if (!path) return
    await writeFile(path, bytes)
    // The status line speaks it.
    store.showStatus(`Downloaded ${name}.`, 'success')
  } catch (error) {
    store.showStatus(`Failed to download attachment: ${downloadErrorText(error)}`, 'error')
  }
}
