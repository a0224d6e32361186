import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { distDir, launcherSuite } from '../support/harness.mjs';

const suite = await launcherSuite();

describe('built page', () => {
  test('the entry page holds one module script, one stylesheet and the empty mount element', () => {
    const html = readFileSync(join(distDir, 'launcher.html'), 'utf8');
    assert.match(html, /^<!doctype html>\s*<html lang="en">/i);
    assert.match(html, /<meta charset="UTF-8" \/>/);
    assert.match(html, /<meta name="viewport" content="width=device-width, initial-scale=1.0" \/>/);
    assert.match(html, /<title>Tolvar Quenn Launcher<\/title>/);
    const scripts = [...html.matchAll(/<script\b[^>]*>/g)].map((m) => m[0]);
    assert.equal(scripts.length, 1);
    assert.match(scripts[0], /^<script type="module" crossorigin src="\/assets\/launcher-[\w-]+\.js">$/);
    const styles = [...html.matchAll(/<link\b[^>]*>/g)].map((m) => m[0]);
    assert.equal(styles.length, 1);
    assert.match(styles[0], /^<link rel="stylesheet" crossorigin href="\/assets\/launcher-[\w-]+\.css">$/);
    assert.match(html, /<body>\s*<div id="app"><\/div>\s*<\/body>/);
  });

  test('the images have their sizes and the fonts load from their paths', async () => {
    const l = await suite.open({ bridge: false });
    const sizes = await l.page.evaluate(async () => {
      const paths = ['/images/launcher/background.webp', '/images/launcher/logo.webp', '/images/progress.webp', '/images/support.webp'];
      return Promise.all(
        paths.map(
          (src) =>
            new Promise((ok) => {
              const img = new Image();
              img.onload = () => ok([src, img.naturalWidth, img.naturalHeight]);
              img.onerror = () => ok([src, 0, 0]);
              img.src = src;
            }),
        ),
      );
    });
    assert.deepEqual(sizes, [
      ['/images/launcher/background.webp', 1536, 880],
      ['/images/launcher/logo.webp', 1171, 518],
      ['/images/progress.webp', 960, 640],
      ['/images/support.webp', 960, 640],
    ]);
    // The logo keeps its transparency: a corner pixel is see-through.
    const cornerAlpha = await l.page.evaluate(async () => {
      const img = new Image();
      img.src = '/images/launcher/logo.webp';
      await img.decode();
      const canvas = document.createElement('canvas');
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      const g = canvas.getContext('2d');
      g.drawImage(img, 0, 0);
      return g.getImageData(2, 2, 1, 1).data[3];
    });
    assert.equal(cornerAlpha, 0);
    const fonts = await l.page.evaluate(async () => {
      await document.fonts.ready;
      const faces = ['400 13px "Noto Sans"', '500 13px "Noto Sans"', '700 13px "Noto Sans"', '400 13px Forum'];
      await Promise.all(faces.map((f) => document.fonts.load(f)));
      return [...document.fonts].filter((f) => f.status === 'loaded').map((f) => `${f.family} ${f.weight}`).sort();
    });
    assert.deepEqual(fonts, ['Forum 400', 'Noto Sans 400', 'Noto Sans 500', 'Noto Sans 700']);
    const served = suite.server.requests.filter((r) => r.startsWith('/fonts/')).sort();
    assert.deepEqual(served, [
      '/fonts/forum-v19-latin-regular.woff2',
      '/fonts/noto-sans-v42-latin-500.woff2',
      '/fonts/noto-sans-v42-latin-700.woff2',
      '/fonts/noto-sans-v42-latin-regular.woff2',
    ]);
    await l.close();
  });
});
