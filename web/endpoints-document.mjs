// The endpoints document that the page is built and tested with: the build's
// configured one (LAUNCHER_ENDPOINTS_DOCUMENT, which CMake sets to the copy
// with the build's site origin), or, for a hand-run build or test, the
// launcher's own (launcher/src/config/endpoints.json), whose origin is the
// project's site.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

export const endpointsDocumentFile =
  process.env.LAUNCHER_ENDPOINTS_DOCUMENT || fileURLToPath(new URL('../launcher/src/config/endpoints.json', import.meta.url));

/** The document, parsed: {siteOrigin, paths: {name: path}}. */
export function readEndpointsDocument() {
  return JSON.parse(readFileSync(endpointsDocumentFile, 'utf8'));
}
