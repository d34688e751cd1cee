// Types of the cache and the mailbox service; the mail records themselves
// come from the shared records module.
import type { MailLabel, MailMessage, MailProfile } from './records'

export type {
  CalendarInvite,
  InviteTime,
  MailAttachment,
  MailboxSnapshot,
  MailContext,
  MailLabel,
  MailMessage,
  MailProfile,
  MessageListReply,
} from './records'

export type CachedMessage = MailMessage

// One page cache of one folder or search, kept in memory and on disk.
export interface ContextSnapshot {
  cachedAt: number
  profile: MailProfile | null
  labels: MailLabel[]
  pageSize: number
  currentPage: number
  knownLastPage: number | null
  resultSizeEstimate: number
  pageCache: Record<number, MailMessage[]>
  pageStartTokens: Record<number, string | null>
}
