// @vitest-environment jsdom
import { describe, expect, it } from 'vitest'
import { createWindowLookKeeper, opaqueHex, pageLook, type WindowLook } from './windowLook'

function page(background: string, classes: string[] = []): Document {
  document.documentElement.className = classes.join(' ')
  document.body.style.background = background
  return document
}

describe('the window look the shell is told', () => {
  it.each([
    ['rgb(11, 15, 20)', '#0b0f14'],
    ['rgba(0, 0, 0, 1)', '#000000'],
    ['rgb(245 248 252)', '#f5f8fc'],
    ['rgba(0, 0, 0, 0)', null],
    ['rgba(255, 255, 255, 0.5)', null],
    ['transparent', null],
    ['rgb(300, 0, 0)', null],
  ])('%s is %s', (colour, hex) => {
    expect(opaqueHex(colour)).toBe(hex)
  })

  it('is the page background and whether the look is dark, told once per change, again after a failure', async () => {
    const told: WindowLook[] = []
    let refuse = false
    const remember = createWindowLookKeeper(async (look) => {
      told.push(look)
      if (refuse) throw new Error('refused')
    })
    remember(page('#0b0f14', ['dark-mode']))
    remember(page('#0b0f14', ['dark-mode', 'high-contrast-mode']))
    remember(page('#000000', ['vel-mora-mode']))
    remember(page('#f7f4ef', ['warm-mode']))
    expect(told).toEqual([
      { background: '#0b0f14', dark: true },
      { background: '#000000', dark: true },
      { background: '#f7f4ef', dark: false },
    ])
    refuse = true
    remember(page('#f5f8fc'))
    await Promise.resolve()
    await Promise.resolve()
    remember(page('#f5f8fc'))
    expect(told.slice(3)).toEqual([
      { background: '#f5f8fc', dark: false },
      { background: '#f5f8fc', dark: false },
    ])
    remember(page('transparent'))
    expect(told).toHaveLength(5)
    // The shell's own start colours are not the page's look.
    document.documentElement.setAttribute('data-start-look', 'dark')
    remember(page('#123456'))
    document.documentElement.removeAttribute('data-start-look')
    expect(told).toHaveLength(5)
  })

  it('is the colour a fading background ends on, not the old look it still shows', () => {
    const body = page('rgb(245, 248, 252)', ['dark-mode']).body as unknown as { getAnimations?: () => unknown[] }
    const fade = (property: string, to: string) => ({
      transitionProperty: property,
      effect: { getKeyframes: () => [{ offset: 0, backgroundColor: 'rgb(245, 248, 252)' }, { offset: 1, backgroundColor: to, color: to }] },
    })
    body.getAnimations = () => [fade('color', 'rgb(1, 2, 3)'), fade('background-color', 'rgb(11, 15, 20)')]
    try {
      expect(pageLook(document)).toEqual({ background: '#0b0f14', dark: true })
      body.getAnimations = () => []
      expect(pageLook(document)).toEqual({ background: '#f5f8fc', dark: true })
    } finally {
      delete body.getAnimations
    }
  })
})
