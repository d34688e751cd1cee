// Words and lists of the sidebar and the mailbox switcher, kept apart from the
// components so that both name things the same way.
import type { SidebarFolderId } from '~/accessibility/settingsModel'
import type { MailLabel } from '~/mail/records'
import { mailboxFolderTitle } from './messageRows'

const PROVIDER_NAMES: Record<string, string> = {
  gmail: 'Gmail',
  outlook: 'Outlook',
  outlook_graph: 'Outlook',
  yahoo: 'Yahoo',
  apple_mail: 'Apple Mail',
  icloud: 'iCloud',
  proton: 'Proton',
  other: 'Other',
}

export function providerName(provider: string | null | undefined): string {
  const id = provider ?? ''
  return PROVIDER_NAMES[id] ?? id
}

export const OPTIONAL_FOLDERS: Record<SidebarFolderId, { icon: string; label: string }> = {
  starred: { icon: '⭐', label: 'Starred' },
  sent: { icon: '📤', label: 'Sent' },
  drafts: { icon: '📝', label: 'Drafts' },
  unread: { icon: '🔴', label: 'Unread' },
  spam: { icon: '🚫', label: 'Spam' },
  archive: { icon: '🗄️', label: 'Archive' },
  trash: { icon: '🗑️', label: 'Trash' },
}

export const DEFAULT_FOLDER_ORDER = Object.keys(OPTIONAL_FOLDERS) as SidebarFolderId[]

const SYSTEM_LABEL_IDS = new Set(['INBOX', 'SENT', 'DRAFT', 'SPAM', 'TRASH', 'STARRED', 'UNREAD', 'IMPORTANT'])
export const MAX_SIDEBAR_LABELS = 10

export function displayLabels(labels: readonly MailLabel[]): MailLabel[] {
  return labels.filter((label) => label.type === 'user' && !SYSTEM_LABEL_IDS.has(label.id)).slice(0, MAX_SIDEBAR_LABELS)
}

// "inbox" and any folder the settings do not know stay visible.
export function folderVisible(folder: string, visibility: Partial<Record<string, boolean>>): boolean {
  if (!(folder in OPTIONAL_FOLDERS)) return true
  return visibility[folder] !== false
}

// The All Files entry names the folder it draws from; an unknown id reads with blanks.
export function allFilesFolderTitle(folder: string): string {
  const title = mailboxFolderTitle(folder)
  return title === folder ? folder.replace(/_/g, ' ') : title
}
