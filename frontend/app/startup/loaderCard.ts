import { LOADER_ELEMENT_ID } from './documentHead'

// The card in the page itself says "loading" until the root view has rendered;
// from then on the root view's own loading dialog speaks. Its styles go with it.
export function removeLoaderCard(doc: Document = document): void {
  doc.getElementById(LOADER_ELEMENT_ID)?.remove()
}
