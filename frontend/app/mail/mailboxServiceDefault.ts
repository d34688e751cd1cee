// The service wired to the real back-end connection, provider and cache;
// kept apart so the service module itself needs no platform at import.
import { useSidecarConnection } from '../startup/sidecarConnection'
import { getMailProvider } from './credentials'
import { mailCache } from './mailCache'
import { createMailboxService, type MailboxService } from './mailboxService'

export function createAppMailboxService(): MailboxService {
  const connection = useSidecarConnection()
  return createMailboxService({
    apiRequest: (path, options) => connection.apiRequest(path, options),
    getProvider: getMailProvider,
    cache: mailCache,
  })
}
