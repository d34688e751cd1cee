// The files of a saved draft opened again, fetched from the server's copy with
// the token of the inbox that holds it.
import type { ComposeDraft } from '~/mail/records'
import type { ApiOptions } from '~/mail/sessions'
import { useSidecarConnection } from '~/startup/sidecarConnection'

export type SavedAttachments = NonNullable<ComposeDraft['savedAttachments']>

export interface SavedFile {
  name: string
  file: File | null
  // Why the file did not come back.
  failure: string
}

function failureText(error: unknown): string {
  const text = error instanceof Error ? error.message : String(error ?? '')
  const json = text.indexOf('{')
  if (json >= 0) {
    try {
      const detail = (JSON.parse(text.slice(json)) as { detail?: unknown }).detail
      if (typeof detail === 'string' && detail) return detail
    } catch {
      // Not JSON: the text as it came.
    }
  }
  return text || 'The file could not be fetched.'
}

export async function fetchSavedAttachments(
  saved: SavedAttachments,
  inboxRequest: (inboxId: string) => Promise<Pick<ApiOptions, 'authToken' | 'renewAuth'>>,
): Promise<SavedFile[]> {
  return Promise.all(
    saved.attachments.map(async (attachment, position): Promise<SavedFile> => {
      const name = attachment.filename || 'attachment'
      try {
        const own = await inboxRequest(saved.inboxId)
        const response = await useSidecarConnection().apiResponse('/attachments/download', {
          ...own,
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({
            message_id: saved.messageId,
            ...(attachment.attachment_id ? { attachment_id: attachment.attachment_id } : {}),
            attachment_index: typeof attachment.attachment_index === 'number' ? attachment.attachment_index : position,
            filename: attachment.filename,
            folder: saved.folder,
            mailbox_account_id: saved.inboxId,
          }),
        })
        const bytes = await response.blob()
        return { name, file: new File([bytes], name, { type: attachment.mime_type || bytes.type }), failure: '' }
      } catch (error) {
        return { name, file: null, failure: failureText(error) }
      }
    }),
  )
}
