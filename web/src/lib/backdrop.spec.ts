import { describe, expect, it } from 'vitest';
import { blurPixels, bmpFile } from './backdrop';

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

/** RGBA pixels, one [r, g, b] a pixel, alpha opaque. */
function rgba(colours: [number, number, number][]) {
  return new Uint8ClampedArray(colours.flatMap(([r, g, b]) => [r, g, b, 255]));
}

describe('bmpFile', () => {
  // Widths of 1 and 2 pixels pad each row of 3 and 6 bytes to 4 and 8; a
  // width of 4 needs no padding.
  it.each([
    [1, 2],
    [2, 2],
    [4, 1],
  ])('writes %d x %d pixels top row first, BGR, rows padded to 4 bytes', (width, height) => {
    const colours = Array.from({ length: width * height }, (_, i) => [i * 10 + 1, i * 10 + 2, i * 10 + 3] as [number, number, number]);
    const file = bmpFile(rgba(colours), width, height);
    const view = new DataView(file.buffer);
    const rowBytes = Math.ceil((width * 3) / 4) * 4;
    expect(String.fromCharCode(file[0], file[1])).toBe('BM');
    expect(view.getUint32(2, true)).toBe(file.length);
    expect(file.length).toBe(54 + rowBytes * height);
    expect(view.getUint32(10, true)).toBe(54);
    expect([view.getInt32(18, true), view.getInt32(22, true)]).toEqual([width, -height]);
    expect([view.getUint16(28, true), view.getUint32(30, true)]).toEqual([24, 0]);
    for (let y = 0; y < height; y++)
      for (let x = 0; x < width; x++) {
        const at = 54 + y * rowBytes + x * 3;
        const [r, g, b] = colours[y * width + x];
        expect([file[at], file[at + 1], file[at + 2]]).toEqual([b, g, r]);
      }
  });
});
