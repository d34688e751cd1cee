// The app's windows. Without a label the shell acts on the window that calls.
import { invokePlugin } from './core'

export interface PhysicalSize {
  width: number
  height: number
}

export interface PhysicalPosition {
  x: number
  y: number
}

export interface Monitor {
  name: string | null
  position: PhysicalPosition
  size: PhysicalSize
  workArea: { position: PhysicalPosition; size: PhysicalSize }
  scaleFactor: number
}

export type Theme = 'light' | 'dark'

export class AppWindow {
  // undefined: the calling window.
  constructor(readonly label?: string) {}

  private call<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    return invokePlugin<T>('window', command, this.label === undefined ? args : { ...args, label: this.label })
  }

  title(): Promise<string> {
    return this.call('title')
  }
  isMaximized(): Promise<boolean> {
    return this.call('is_maximized')
  }
  isMinimized(): Promise<boolean> {
    return this.call('is_minimized')
  }
  isFullscreen(): Promise<boolean> {
    return this.call('is_fullscreen')
  }
  isFocused(): Promise<boolean> {
    return this.call('is_focused')
  }
  isVisible(): Promise<boolean> {
    return this.call('is_visible')
  }
  isResizable(): Promise<boolean> {
    return this.call('is_resizable')
  }
  innerSize(): Promise<PhysicalSize> {
    return this.call('inner_size')
  }
  outerSize(): Promise<PhysicalSize> {
    return this.call('outer_size')
  }
  innerPosition(): Promise<PhysicalPosition> {
    return this.call('inner_position')
  }
  outerPosition(): Promise<PhysicalPosition> {
    return this.call('outer_position')
  }
  scaleFactor(): Promise<number> {
    return this.call('scale_factor')
  }
  theme(): Promise<Theme | null> {
    return this.call('theme')
  }
  currentMonitor(): Promise<Monitor | null> {
    return this.call('current_monitor')
  }
  minimize(): Promise<void> {
    return this.call('minimize')
  }
  toggleMaximize(): Promise<void> {
    return this.call('toggle_maximize')
  }
  close(): Promise<void> {
    return this.call('close')
  }
  startDragging(): Promise<void> {
    return this.call('start_dragging')
  }
}

export function getCurrentWindow(): AppWindow {
  return new AppWindow()
}

export function getWindow(label: string): AppWindow {
  return new AppWindow(label)
}

export function getAllWindows(): Promise<string[]> {
  return invokePlugin<string[]>('window', 'get_all_windows')
}

export function primaryMonitor(): Promise<Monitor | null> {
  return invokePlugin<Monitor | null>('window', 'primary_monitor')
}

export function availableMonitors(): Promise<Monitor[]> {
  return invokePlugin<Monitor[]>('window', 'available_monitors')
}

export function monitorFromPoint(x: number, y: number): Promise<Monitor | null> {
  return invokePlugin<Monitor | null>('window', 'monitor_from_point', { x, y })
}

export function cursorPosition(): Promise<PhysicalPosition> {
  return invokePlugin<PhysicalPosition>('window', 'cursor_position')
}
