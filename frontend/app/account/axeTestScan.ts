// axe-core over a mounted component in the test DOM. Colour contrast needs a
// laid-out page, which the test DOM has not: the shell's own runs check it.
import axe from 'axe-core'

export async function axeViolations(context: Element): Promise<string[]> {
  const result = await axe.run(context, {
    resultTypes: ['violations'],
    rules: { 'color-contrast': { enabled: false }, region: { enabled: false } },
  })
  return result.violations.map((violation) => `${violation.id}: ${violation.nodes.map((node) => node.html).join(' | ')}`)
}
