// Fetches one part of a received message (an inline picture) from the back end.
import type { MailAttachment, MailMessage } from '~/mail/records'
import { useSidecarConnection } from '~/startup/sidecarConnection'

export async function downloadInlinePart(
  message: Pick<MailMessage, 'id'>,
  attachment: MailAttachment,
  position: number,
  folder: string,
): Promise<Blob> {
  // Keys in the order the back end documents; an empty id is left out.
  const body = {
    message_id: message.id,
    ...(attachment.attachment_id ? { attachment_id: attachment.attachment_id } : {}),
    attachment_index: typeof attachment.attachment_index === 'number' ? attachment.attachment_index : position,
    filename: attachment.filename,
    folder,
  }
  const response = await useSidecarConnection().apiResponse('/attachments/download', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  })
  return response.blob()
}
