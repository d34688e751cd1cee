// The settings panel's opening and closing movement, on the web view's own
// animation support. Where an element cannot animate, it takes its end state at
// once and the movement counts as finished.

// The curves by their usual names: quartic ease-out is the timeline's default.
export const EASE = {
  power3Out: 'cubic-bezier(0.165, 0.84, 0.44, 1)',
  expoOut: 'cubic-bezier(0.19, 1, 0.22, 1)',
  power2In: 'cubic-bezier(0.55, 0.055, 0.675, 0.19)',
} as const

export interface MotionStep {
  element: HTMLElement
  from: Keyframe
  to: Keyframe
  // Seconds from the start of the timeline.
  at: number
  duration: number
  easing?: string
}

function dialogPose(opacity: number, y: number, scale: number): Keyframe {
  return { opacity, transform: `translateY(${y}px) scale(${scale})` }
}

export function openingSteps(overlay: HTMLElement, dialog: HTMLElement): MotionStep[] {
  const overlayDuration = 0.5
  return [
    { element: overlay, from: { opacity: 0 }, to: { opacity: 1 }, at: 0, duration: overlayDuration },
    {
      element: dialog,
      from: dialogPose(0, 30, 0.94),
      to: dialogPose(1, 0, 1),
      // Starts 0.35 s before the overlay has finished.
      at: overlayDuration - 0.35,
      duration: 0.7,
      easing: EASE.expoOut,
    },
  ]
}

export function closingSteps(overlay: HTMLElement, dialog: HTMLElement): MotionStep[] {
  const dialogDuration = 0.3
  return [
    { element: dialog, from: dialogPose(1, 0, 1), to: dialogPose(0, 20, 0.96), at: 0, duration: dialogDuration, easing: EASE.power2In },
    // Starts 0.1 s before the dialog's movement ends.
    { element: overlay, from: { opacity: 1 }, to: { opacity: 0 }, at: dialogDuration - 0.1, duration: 0.2 },
  ]
}

// Resolves when every step has ended. Each element keeps its end state.
export function playTimeline(steps: readonly MotionStep[]): Promise<void> {
  const runs = steps.map((step) => {
    const { element } = step
    if (typeof element.animate !== 'function') {
      Object.assign(element.style, step.to)
      return Promise.resolve()
    }
    const animation = element.animate([step.from, step.to], {
      delay: step.at * 1000,
      duration: step.duration * 1000,
      easing: step.easing ?? EASE.power3Out,
      fill: 'both',
    })
    return animation.finished.then(
      () => undefined,
      () => undefined,
    )
  })
  return Promise.all(runs).then(() => undefined)
}
