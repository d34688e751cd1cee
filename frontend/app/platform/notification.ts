// Desktop notifications. The desktop asks nobody for permission, so the shell
// answers "granted"; a missing notification service shows when sending fails.
import { invokePlugin } from './core'

export type Permission = 'granted' | 'denied' | 'default'

export interface NotificationOptions {
  title: string
  body?: string
  icon?: string
}

export function isPermissionGranted(): Promise<boolean> {
  return invokePlugin<boolean>('notification', 'is_permission_granted')
}

export function requestPermission(): Promise<Permission> {
  return invokePlugin<Permission>('notification', 'request_permission')
}

// Texts are sent as they are; the shell escapes what the desktop would read as markup.
export function sendNotification(options: NotificationOptions | string): Promise<void> {
  const { title, body, icon } = typeof options === 'string' ? { title: options } : options
  const args: Record<string, unknown> = { title }
  if (body !== undefined) args.body = body
  if (icon !== undefined) args.icon = icon
  return invokePlugin<null>('notification', 'notify', args).then(() => undefined)
}
