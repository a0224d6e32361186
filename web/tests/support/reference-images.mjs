// Screenshots compared with the reference images kept in tests/references/,
// one folder per browser engine (chromium: the flow tests' headless browser;
// webkit: the real launcher window under Xvfb). Text antialiasing can differ
// by a shade between runs, so a pixel counts as different only past
// pixelmatch's colour threshold, and a few such pixels are allowed.
//
// LAUNCHER_RENEW_REFERENCES=1 writes each screenshot over its reference
// instead of comparing (README: "Reference images").
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import pixelmatch from 'pixelmatch';
import { PNG } from 'pngjs';

const here = dirname(fileURLToPath(import.meta.url));
export const referencesDir = resolve(here, '../references');

/** Colour distance (0 to 1, pixelmatch's YIQ measure) below which two pixels count as equal. */
export const PIXEL_THRESHOLD = 0.1;
/** How many pixels past the threshold a screenshot may have. */
export const MAX_DIFF_PIXELS = 40;

export const renewing = () => process.env.LAUNCHER_RENEW_REFERENCES === '1';

/**
 * Compares a PNG (bytes) with the reference `engine/name.png`. Answers null
 * when they match (or the reference was renewed), else the failure text; on a
 * failure the screenshot, the reference and a diff image (differing pixels in
 * red) are written to `artifactsDir`.
 */
export function compareWithReference(png, { engine, name, artifactsDir }) {
  const referencePath = join(referencesDir, engine, `${name}.png`);
  if (renewing()) {
    mkdirSync(dirname(referencePath), { recursive: true });
    writeFileSync(referencePath, png);
    return null;
  }
  const stem = join(artifactsDir, `${engine}-${name}`);
  mkdirSync(artifactsDir, { recursive: true });
  if (!existsSync(referencePath)) {
    writeFileSync(`${stem}.actual.png`, png);
    return `Screenshot ${engine}/${name}: no reference image ${referencePath} (screenshot in ${stem}.actual.png)`;
  }
  const actual = PNG.sync.read(png);
  const expected = PNG.sync.read(readFileSync(referencePath));
  if (actual.width !== expected.width || actual.height !== expected.height) {
    writeFileSync(`${stem}.actual.png`, png);
    return (
      `Screenshot ${engine}/${name}: ${actual.width}x${actual.height}, ` +
      `its reference ${expected.width}x${expected.height} (screenshot in ${stem}.actual.png)`
    );
  }
  const { width, height } = actual;
  const diff = new PNG({ width, height });
  const differing = pixelmatch(actual.data, expected.data, diff.data, width, height, { threshold: PIXEL_THRESHOLD });
  if (differing <= MAX_DIFF_PIXELS) return null;
  writeFileSync(`${stem}.actual.png`, png);
  writeFileSync(`${stem}.expected.png`, PNG.sync.write(expected));
  writeFileSync(`${stem}.diff.png`, PNG.sync.write(diff));
  return (
    `Screenshot ${engine}/${name} differs from its reference in ${differing} pixels ` +
    `(at most ${MAX_DIFF_PIXELS} may); diff image ${stem}.diff.png${missingFonts()}`
  );
}

/**
 * The references are drawn with the test session's fonts (the harness's
 * fonts.conf): when the page's system font is not the one they were drawn
 * with, the failure says so, since no change of the code will mend it.
 */
function missingFonts() {
  let arial;
  try {
    arial = execFileSync('fc-match', ['-f', '%{family[0]}', 'Arial'], { encoding: 'utf8' });
  } catch {
    return '';
  }
  if (arial === 'Liberation Sans') return '';
  const config = process.env.FONTCONFIG_FILE ? ` (fonts from ${process.env.FONTCONFIG_FILE})` : ' (not in the test session: no FONTCONFIG_FILE)';
  return `\nArial is "${arial}" here${config}, but the references were drawn with Liberation Sans: scripts/setup.sh installs fonts-liberation`;
}

// As a program, for the tests in other languages:
//   node reference-images.mjs ENGINE NAME SCREENSHOT.png ARTIFACTS_DIR
// prints the failure text and exits with 1 when the screenshot differs.
if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const [engine, name, screenshot, artifactsDir] = process.argv.slice(2);
  if (!artifactsDir) {
    console.error('usage: reference-images.mjs ENGINE NAME SCREENSHOT.png ARTIFACTS_DIR');
    process.exit(2);
  }
  const failure = compareWithReference(readFileSync(screenshot), { engine, name, artifactsDir });
  if (failure) {
    console.log(failure);
    process.exit(1);
  }
}
