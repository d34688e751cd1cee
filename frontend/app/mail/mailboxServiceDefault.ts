// The service wired to the real back-end connection, provider and cache;
// kept apart so the service module itself needs no platform at import.
import { useSidecarConnection, type SidecarRequestOptions } from '../startup/sidecarConnection'
import { getMailProvider } from './credentials'
import { mailCache } from './mailCache'
import { createMailboxService, type MailboxService } from './mailboxService'

// `ownInbox` adds, to each call as it is made, how the inbox the service shows
// renews its own session after a 401.
export function createAppMailboxService(ownInbox: () => Pick<SidecarRequestOptions, 'renewAuth'> = () => ({})): MailboxService {
  const connection = useSidecarConnection()
  return createMailboxService({
    apiRequest: (path, options) => connection.apiRequest(path, { ...ownInbox(), ...options }),
    getProvider: getMailProvider,
    cache: mailCache,
  })
}
