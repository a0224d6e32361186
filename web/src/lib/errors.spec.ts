import { describe, expect, it } from 'vitest';
import { errorText } from './errors';

describe('errorText', () => {
  it.each([
    ['Username and password are required.', 'Username and password are required.'],
    [new Error('boom'), 'Error: boom'],
    [new TypeError('Failed to fetch'), 'TypeError: Failed to fetch'],
    [undefined, ''],
    [null, ''],
    [{ message: 'plain object' }, ''],
    [42, '42'],
  ])('%j reads %j', (value, text) => {
    expect(errorText(value)).toBe(text);
  });
});
