import { describe, expect, it } from 'vitest';
import { formatBytes } from './format';

describe('formatBytes', () => {
  it.each([
    [1536, '1.5 KB'],
    [1048576, '1.0 MB'],
    [1023, '1023 B'],
    [0, '0 B'],
    [undefined, '0 B'],
    ['12', '0 B'],
    [Number.NaN, '0 B'],
    [1024, '1.0 KB'],
    // Just under one megabyte rounds up within the KB band.
    [1048575, '1024.0 KB'],
    [1153434, '1.1 MB'],
    [3.5 * 1048576, '3.5 MB'],
  ])('%s gives %s', (value, text) => {
    expect(formatBytes(value)).toBe(text);
  });
});
