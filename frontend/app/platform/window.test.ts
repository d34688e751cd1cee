import { afterEach, expect, it } from 'vitest'
import { availableMonitors, cursorPosition, getAllWindows, getCurrentWindow, getWindow, monitorFromPoint } from './window'

afterEach(() => {
  delete window.__VELUN__
})

it('acts on the calling window unless a label is given', async () => {
  const calls: [string, unknown][] = []
  window.__VELUN__ = {
    invoke: <T>(cmd: string, args?: Record<string, unknown>) => {
      calls.push([cmd, args])
      return cmd === 'plugin:window|minimize' && args?.label === 'gone'
        ? Promise.reject('there is no window labelled gone')
        : Promise.resolve(null as T)
    },
    listen: () => 0,
    unlisten: () => undefined,
  }
  const current = getCurrentWindow()
  await current.isMaximized()
  await current.toggleMaximize()
  await current.innerSize()
  await getWindow('settings').title()
  await expect(getWindow('gone').minimize()).rejects.toBe('there is no window labelled gone')
  await getAllWindows()
  await availableMonitors()
  await monitorFromPoint(10, 20)
  await cursorPosition()
  expect(calls).toEqual([
    ['plugin:window|is_maximized', {}],
    ['plugin:window|toggle_maximize', {}],
    ['plugin:window|inner_size', {}],
    ['plugin:window|title', { label: 'settings' }],
    ['plugin:window|minimize', { label: 'gone' }],
    ['plugin:window|get_all_windows', {}],
    ['plugin:window|available_monitors', {}],
    ['plugin:window|monitor_from_point', { x: 10, y: 20 }],
    ['plugin:window|cursor_position', {}],
  ])
})
