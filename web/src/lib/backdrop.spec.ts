import { describe, expect, it } from 'vitest';
import { blurPixels } from './backdrop';

/** An opaque grey image of `width` x `height`, `value` everywhere but where `at` says. */
function image(width: number, height: number, value: number, at: Record<number, number> = {}) {
  const pixels = new Uint8ClampedArray(width * height * 4);
  for (let i = 0; i < width * height; i++) {
    const v = at[i] ?? value;
    pixels.set([v, v, v, 255], i * 4);
  }
  return pixels;
}

describe('blurPixels', () => {
  it('keeps a flat colour flat up to the edges', () => {
    const pixels = image(40, 30, 200);
    blurPixels(pixels, 40, 30, 6);
    expect(new Set(pixels)).toEqual(new Set([200, 255]));
  });

  // Sigma 6 gives boxes of an odd width, sigma 4 of an even one. A bright
  // line across the image, down or across, spreads evenly to both sides of
  // where it was, about sigma wide, and along itself stays even.
  it.each([
    [6, 'down'],
    [6, 'across'],
    [4, 'down'],
    [4, 'across'],
  ])('spreads a bright line by sigma %d (%s)', (sigma, line) => {
    const size = 81;
    const centre = 40;
    const at: Record<number, number> = {};
    for (let i = 0; i < size; i++) at[line === 'down' ? i * size + centre : centre * size + i] = 255;
    const pixels = image(size, size, 0, at);
    blurPixels(pixels, size, size, sigma);
    const across = (row: number) =>
      Array.from({ length: size }, (_, i) => pixels[(line === 'down' ? row * size + i : i * size + row) * 4]);
    const profile = across(centre);
    expect(across(0)).toEqual(profile);
    expect(across(size - 1)).toEqual(profile);
    const total = profile.reduce((a, v) => a + v, 0);
    const mean = profile.reduce((a, v, i) => a + v * i, 0) / total;
    const spread = Math.sqrt(profile.reduce((a, v, i) => a + v * (i - mean) ** 2, 0) / total);
    expect(total).toBeGreaterThan(250);
    expect(total).toBeLessThan(260);
    expect(mean).toBeCloseTo(centre, 1);
    expect(spread).toBeGreaterThan(sigma * 0.85);
    expect(spread).toBeLessThan(sigma * 1.1);
    expect(pixels[3]).toBe(255);
  });
});
