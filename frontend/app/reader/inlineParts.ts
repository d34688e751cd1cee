// Fetches what a received message shows from the back end: one of its parts (an
// inline picture), or a web picture it names.
import type { MailAttachment, MailMessage } from '~/mail/records'
import { useSidecarConnection, type SidecarRequestOptions } from '~/startup/sidecarConnection'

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

// A web picture the page may not load itself (http), fetched by the back end under
// its rules, with the token of the inbox the message is in.
export async function fetchRemotePicture(
  url: string,
  own: Pick<SidecarRequestOptions, 'authToken' | 'renewAuth'>,
): Promise<Blob> {
  const response = await useSidecarConnection().apiResponse('/remote-pictures/fetch', {
    ...own,
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ url }),
  })
  return response.blob()
}
