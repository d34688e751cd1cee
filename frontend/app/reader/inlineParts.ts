// Fetches what a received message shows from the back end: one of its parts (an
// inline picture), or a web picture it names.
import type { MailAttachment, MailMessage } from '~/mail/records'
import { downloadRequestBody } from '~/mailbox/allFilesRows'
import { useSidecarConnection, type SidecarRequestOptions } from '~/startup/sidecarConnection'

// From the message's own inbox and folder, with that inbox's token: in All Inboxes the
// message shown need not be in the active inbox.
export async function downloadInlinePart(
  message: Pick<MailMessage, 'id' | 'mailbox_account_id' | 'mailbox_source_folder'>,
  attachment: MailAttachment,
  position: number,
  currentFolder: string,
  own: Pick<SidecarRequestOptions, 'authToken' | 'renewAuth'> = {},
): Promise<Blob> {
  const response = await useSidecarConnection().apiResponse('/attachments/download', {
    ...own,
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(downloadRequestBody({ message, attachment, attachmentIndex: position }, currentFolder)),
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
