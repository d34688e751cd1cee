import { rememberWindowLook } from '~/platform/windowLook'
import { LOADER_ELEMENT_ID } from './documentHead'

// The shell's marks of the look it painted the window in before the page had its own.
const START_LOOK_ATTRIBUTE = 'data-start-look'
const START_BACKGROUND_PROPERTIES = ['--cv-start-background', '--bg-primary', 'background-color']

// The card in the page itself says "loading" until the root view has rendered;
// from then on the root view's own loading dialog speaks. Its styles go with it,
// and so do the shell's marks: by then the page's own look has been applied.
export function removeLoaderCard(doc: Document = document): void {
  doc.getElementById(LOADER_ELEMENT_ID)?.remove()
  doc.documentElement.removeAttribute(START_LOOK_ATTRIBUTE)
  for (const property of START_BACKGROUND_PROPERTIES) doc.documentElement.style.removeProperty(property)
  // Only now is the page's background its own.
  rememberWindowLook(doc)
}
