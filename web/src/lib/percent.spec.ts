import { describe, expect, it } from 'vitest';
import { clampPercent } from './percent';

describe('clampPercent', () => {
  it.each([
    [150, 100],
    [-5, 0],
    ['50', 0],
    [Number.NaN, 0],
    [42.5, 42.5],
  ])('%j draws %d', (value, width) => {
    expect(clampPercent(value)).toBe(width);
  });
});
