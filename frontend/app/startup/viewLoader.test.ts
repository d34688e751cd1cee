import { describe, expect, it, vi } from 'vitest'
import { defineComponent } from 'vue'
import { createViewLoader } from './viewLoader'

const View = defineComponent({ name: 'LoadedView', render: () => null })

describe('view loader', () => {
  it('asks for the chunk once however often it is wanted, and holds the view once it has come', async () => {
    const load = vi.fn(async () => ({ default: View }))
    const loader = createViewLoader(load)
    expect(loader.view.value).toBeNull()
    await Promise.all([loader.ensure(), loader.ensure()])
    await loader.ensure()
    expect(load).toHaveBeenCalledTimes(1)
    expect(loader.view.value).toBe(View)
  })

  it('logs a chunk that failed to come, settles, and asks again next time', async () => {
    const log = { error: vi.fn() }
    const load = vi.fn().mockRejectedValueOnce(new Error('Importing a module script failed.')).mockResolvedValue({ default: View })
    const loader = createViewLoader(load, log)
    await expect(loader.ensure()).resolves.toBeUndefined()
    expect(loader.view.value).toBeNull()
    expect(log.error).toHaveBeenCalledWith('Could not load the mailbox view:', expect.any(Error))
    await loader.ensure()
    expect(load).toHaveBeenCalledTimes(2)
    expect(loader.view.value).toBe(View)
  })
})
